// The pages of many real PDFs whose margins hold a column of line numbers, as the copy rules find
// them, with the lines those numbers stand beside, for reading what each build leaves out.
//
//   bench_line_numbers <list of PDF paths> <output.tsv> [shard count]
//
// Pages are read at 2 pixels per point, as the viewer reads them. For every page where numbers
// are left out writes one row, "<file>\t<page>\t<numbers>\t<lines>": how many numbers, and each
// line that held one, its number in brackets before or after the rest of the line, joined by
// " | ". Prints the pages read, the pages with numbers left out and the time taken.
//
// It calls only functions both builds have, so that one binary can run against either build's
// library (LD_LIBRARY_PATH).

#include "../tests/fixtures/core/passage_pdfs.h"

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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<bench::CorpusRun> run = bench::corpus_run(argc, argv, "bench_line_numbers");
    if (!run)
        return 2;
    QTextStream out(run->output.get());
    QElapsedTimer timer;
    timer.start();
    qint64 pages_read = 0;
    qint64 pages_numbered = 0;
    for (const QString& path : run->paths) {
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
                    continue;
                }
                ++pages_read;
                const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered);
                const std::vector<int> numbers = text_selection::margin_line_number_positions(ordered, lines, height);
                if (numbers.empty())
                    continue;
                ++pages_numbered;
                QStringList shown;
                int count = 0;
                for (const text_selection::VisualLine& line : lines) {
                    TextUnits number;
                    for (int p = line.first; p <= line.last; ++p)
                        if (std::binary_search(numbers.begin(), numbers.end(), p))
                            number.append(ordered[p]);
                    if (number.isEmpty())
                        continue;
                    ++count;
                    std::stable_sort(number.begin(), number.end(),
                                     [](const TextUnit& a, const TextUnit& b) { return a.rect.left() < b.rect.left(); });
                    const TextUnits rest = text_selection::line_units_without(ordered, line, numbers);
                    const QString bracketed = QLatin1Char('[') + text_selection::units_to_text(number) + QLatin1Char(']');
                    const bool before = rest.isEmpty() || number.front().rect.left() < rest.front().rect.left();
                    const QString text = text_selection::units_to_text(rest);
                    shown << (before ? bracketed + QLatin1Char(' ') + text : text + QLatin1Char(' ') + bracketed);
                }
                out << path << '\t' << page << '\t' << count << '\t' << one_line(shown.join(QStringLiteral(" | "))) << '\n';
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), e.what());
        }
        out.flush();
    }
    std::printf("%lld pages, %lld with line numbers left out, in %.1f s\n", static_cast<long long>(pages_read),
                static_cast<long long>(pages_numbered), timer.elapsed() / 1000.0);
    return 0;
}
