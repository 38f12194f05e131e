// Time of one copy of a passage, from the selected characters to the text of the copy event.
//
//   bench_copy [rounds]
//
// Writes a six-page A4 PDF of body text (46 lines a page, running head and page number), takes
// the text units of page 1 at 97 DPI (fit width at 100 %), selects from the third line to the
// middle of the last body line, and times `rounds` (200) copies: the selected text built line by
// line, normalised and continued from the following pages of the open document. Two cases: the
// next page finishes the sentence (typical), and three following pages without a sentence end
// (the most a copy reads). Reports the median, the 95th percentile and the slowest copy.

#include "../tests/fixtures/core/page_number_pdfs.h"
#include "../tests/fixtures/core/passage_pdfs.h"

#include "core/passage_copy.h"
#include "core/text_selection.h"
#include "pdf/pdf_document.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

test::FixturePage body_page(int page_number, bool sentence_ends)
{
    test::FixturePage page;
    page.texts.push_back({72, 40, QStringLiteral("Journal of Bench Studies 12(3), 45-67"), 9});
    for (int line = 0; line < 46; ++line) {
        QString text = QStringLiteral("line %1 of page %2 with ordinary words of a long argument that goes on").arg(line).arg(page_number);
        if (sentence_ends && line == 1)
            text += QLatin1Char('.');
        page.texts.push_back({72, 90.0 + 15.0 * line, text, 10});
    }
    page.texts.push_back({290, 810, QString::number(page_number + 1), 9});
    return page;
}

struct Timing {
    double median_ms = 0.0;
    double p95_ms = 0.0;
    double max_ms = 0.0;
    QString text;
};

Timing time_copies(const pdf::PdfDocument& document, int rounds)
{
    const double scale = 97.0 / 72.0;
    const TextUnits ordered = text_selection::ordered_units(test::units_of_page(document.page(0), scale));
    const int height = static_cast<int>(842 * scale);
    // One page on its own: nothing nearby bears a running head out.
    const std::vector<int> heads = text_selection::running_head_positions(ordered, height, {});
    const int anchor = *text_selection::first_selectable_unit_index(ordered, height, heads) + 150;
    const int current = *text_selection::last_selectable_unit_index(ordered, height, heads) - 30;
    const TextUnits selected = text_selection::selection_from_indices(ordered, anchor, current);
    std::vector<double> samples;
    Timing timing;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const QString text = text_selection::selected_text(selected);
        const QString copied = passage_copy::normalize_copied_text(passage_copy::extend_selection_with_next_pages(
            text, 0, document.page_count(), [&](int page) -> std::optional<QString> {
                return passage_copy::extract_next_page_continuation(&document, page, {}, 0);
            }));
        samples.push_back(timer.nsecsElapsed() / 1e6);
        timing.text = copied;
    }
    std::sort(samples.begin(), samples.end());
    timing.median_ms = samples[samples.size() / 2];
    timing.p95_ms = samples[samples.size() * 95 / 100];
    timing.max_ms = samples.back();
    return timing;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    QTemporaryDir dir;
    std::vector<test::FixturePage> typical;
    std::vector<test::FixturePage> longest;
    for (int page = 0; page < 6; ++page) {
        typical.push_back(body_page(page, true));
        longest.push_back(body_page(page, false));
    }
    const QString typical_path = test::make_pdf(dir.path(), QStringLiteral("typical.pdf"), typical);
    const QString longest_path = test::make_pdf(dir.path(), QStringLiteral("longest.pdf"), longest);
    if (typical_path.isEmpty() || longest_path.isEmpty()) {
        std::fprintf(stderr, "mutool create failed\n");
        return 1;
    }
    const pdf::PdfDocument typical_document = pdf::PdfDocument::open(typical_path);
    const pdf::PdfDocument longest_document = pdf::PdfDocument::open(longest_path);
    const Timing a = time_copies(typical_document, rounds);
    const Timing b = time_copies(longest_document, rounds);
    std::printf("copy, next page ends the sentence: median %.2f ms, 95th percentile %.2f ms, slowest %.2f ms (%lld characters)\n",
                a.median_ms, a.p95_ms, a.max_ms, static_cast<long long>(a.text.size()));
    std::printf("copy, three pages without an end:  median %.2f ms, 95th percentile %.2f ms, slowest %.2f ms (%lld characters)\n",
                b.median_ms, b.p95_ms, b.max_ms, static_cast<long long>(b.text.size()));
    return 0;
}
