// The words a copy takes from every page of many real PDFs, for comparing two builds of the rules
// that read a page's characters as text.
//
//   bench_copy_text <list of PDF paths> <output.tsv> [shard count]
//
// For every page of every listed file (or of the files whose place in the list is `shard` modulo
// `count`) writes four records, "<file>\t<page>\t<kind>\t<text>": "page", the page's text as a
// selection of all of it is read, line by line (joined by " / "); "copy", the same as a copy
// takes it, the line numbers in its margins left out and its lines cleaned and joined;
// "numbers", each line whose margin number is left out, that number in brackets before or after
// the rest of the line, joined by " | " (empty when there is none); "cont",
// the text a copy cut at the foot of the page before takes from this page (its first body
// sentence, read from the document's words). Pages are read at 2 pixels per point, as the viewer
// reads them. Prints the pages read and the time taken. Compare two outputs with `diff`: they are
// in the order of the list.
//
// It calls only functions both builds have, so that one binary can run against either build's
// library (LD_LIBRARY_PATH); a build whose copies keep a numbered line as it stands is told by
// how its normalisation reads a marked line.

#include "../tests/fixtures/core/passage_pdfs.h"

#include "core/passage_copy.h"
#include "core/text_selection.h"
#include "pdf/pdf_document.h"

#include "pdf_list.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

using namespace velmoran;
using bench::one_line;

namespace {

constexpr double SCALE = 2.0;

// The mark a copy's text puts before a line whose margin number was left out, in the builds that
// read it.
constexpr char16_t NUMBERED_LINE_MARK = u'\uFDD0';

// The page's text as a copy of all of it takes it: as the viewer's canvas builds it.
QString copied_page(const TextUnits& ordered, int height, bool marks)
{
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered);
    const std::vector<int> numbers = text_selection::margin_line_number_positions(ordered, lines, height);
    TextUnits kept;
    std::vector<int> number_heights;
    for (int k = 0; k < ordered.size(); ++k) {
        if (std::binary_search(numbers.begin(), numbers.end(), k))
            number_heights.push_back(ordered[k].rect.center().y());
        else
            kept.append(ordered[k]);
    }
    QStringList texts;
    for (const text_selection::VisualLine& line : text_selection::visual_lines(text_selection::units_in_line_order(kept))) {
        QString text = text_selection::units_to_text(line.units);
        if (text.isEmpty())
            continue;
        int top = line.units.front().rect.top();
        int bottom = line.units.front().rect.bottom();
        for (const TextUnit& unit : line.units) {
            top = std::min(top, unit.rect.top());
            bottom = std::max(bottom, unit.rect.bottom());
        }
        if (marks && std::any_of(number_heights.begin(), number_heights.end(), [&](int y) { return top <= y && y <= bottom; }))
            text.prepend(QChar(NUMBERED_LINE_MARK));
        texts << text;
    }
    return passage_copy::normalize_copied_text(texts.join(QLatin1Char('\n')));
}

// The lines whose margin numbers a copy leaves out, each with its number in brackets.
QString numbered_lines(const TextUnits& ordered, int height)
{
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered);
    const std::vector<int> numbers = text_selection::margin_line_number_positions(ordered, lines, height);
    QStringList shown;
    for (const text_selection::VisualLine& line : lines) {
        TextUnits number;
        for (int p = line.first; p <= line.last; ++p)
            if (std::binary_search(numbers.begin(), numbers.end(), p))
                number.append(ordered[p]);
        if (number.isEmpty())
            continue;
        std::stable_sort(number.begin(), number.end(),
                         [](const TextUnit& a, const TextUnit& b) { return a.rect.left() < b.rect.left(); });
        const TextUnits rest = text_selection::line_units_without(ordered, line, numbers);
        const QString bracketed = QLatin1Char('[') + text_selection::units_to_text(number) + QLatin1Char(']');
        const QString text = text_selection::units_to_text(rest);
        const bool before = rest.isEmpty() || number.front().rect.left() < rest.front().rect.left();
        shown << (before ? bracketed + QLatin1Char(' ') + text : text + QLatin1Char(' ') + bracketed);
    }
    return shown.join(QStringLiteral(" | "));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<bench::CorpusRun> run = bench::corpus_run(argc, argv, "bench_copy_text");
    if (!run)
        return 2;
    const QStringList& paths = run->paths;
    QTextStream out(run->output.get());
    QElapsedTimer timer;
    timer.start();
    qint64 pages_read = 0;
    const bool marks = passage_copy::normalize_copied_text(QChar(NUMBERED_LINE_MARK) + QStringLiteral("#2")) == QStringLiteral("#2");
    for (const QString& path : paths) {
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            for (int page = 0; page < document.page_count(); ++page) {
                TextUnits ordered;
                int height = 0;
                try {
                    const pdf::PdfPage p = document.page(page);
                    ordered = text_selection::ordered_units(test::units_of_page(p, SCALE));
                    height = int(p.rect().height() * SCALE);
                } catch (const std::exception&) {
                }
                const QString where = path + QLatin1Char('\t') + QString::number(page) + QLatin1Char('\t');
                out << where << "page\t" << one_line(text_selection::selected_text(ordered)) << '\n';
                out << where << "copy\t" << one_line(copied_page(ordered, height, marks)) << '\n';
                out << where << "numbers\t" << one_line(numbered_lines(ordered, height)) << '\n';
                out << where << "cont\t"
                    << one_line(passage_copy::extract_next_page_continuation(&document, page, ordered, height)) << '\n';
                ++pages_read;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), e.what());
        }
        out.flush();
    }
    std::printf("%lld pages in %.1f s\n", static_cast<long long>(pages_read), timer.elapsed() / 1000.0);
    return 0;
}
