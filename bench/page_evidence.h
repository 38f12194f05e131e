#pragma once

// A document's pages read as the viewer reads a page and its neighbours to tell its running heads:
// the page's units in reading order, its edge rows and its printed number by the page labels
// (the page-number vote is not read), and what the two pages on either side tell of it. Pages
// are kept while the pages near them are asked about, in page order.

#include "../tests/fixtures/core/passage_pdfs.h"

#include "core/page_detector.h"
#include "core/text_selection.h"
#include "pdf/pdf_document.h"

#include <map>

namespace velmoran::bench {

struct PageRead {
    TextUnits ordered;
    int height = 0;
    std::vector<text_selection::EdgeRow> rows;
    std::vector<int> printed;
};

class PageEvidence {
public:
    PageEvidence(const pdf::PdfDocument& document, double scale) : _document(document), _scale(scale) {}

    // The page as read (empty when it cannot be); pages three or more before it are let go.
    const PageRead& page(int index)
    {
        _read.erase(index - 3);
        return read(index);
    }

    text_selection::RunningHeadEvidence evidence(int index)
    {
        text_selection::RunningHeadEvidence told;
        told.page = index;
        told.printed_numbers = read(index).printed;
        for (int other = index - 2; other <= index + 2; ++other) {
            if (other == index || other < 0 || other >= _document.page_count())
                continue;
            const PageRead& near = read(other);
            told.nearby_rows.insert(told.nearby_rows.end(), near.rows.begin(), near.rows.end());
            if (!near.rows.empty())
                for (const int number : near.printed)
                    told.nearby_printed_numbers.emplace_back(other, number);
        }
        return told;
    }

private:
    const PageRead& read(int index)
    {
        if (const auto found = _read.find(index); found != _read.end())
            return found->second;
        PageRead r;
        try {
            const pdf::PdfPage p = _document.page(index);
            r.ordered = text_selection::ordered_units(test::units_of_page(p, _scale));
            r.height = int(p.rect().height() * _scale);
            r.rows = text_selection::edge_rows(r.ordered, r.height);
            for (text_selection::EdgeRow& row : r.rows)
                row.page = index;
            if (const std::optional<PageLocator> label = PageNumberResolver::_detect_locator_from_page_labels(_document, index))
                if (const std::optional<int> number = label->numeric_value())
                    r.printed.push_back(*number);
        } catch (const std::exception&) {
        }
        return _read.emplace(index, std::move(r)).first->second;
    }

    const pdf::PdfDocument& _document;
    double _scale = 1.0;
    std::map<int, PageRead> _read;
};

} // namespace velmoran::bench
