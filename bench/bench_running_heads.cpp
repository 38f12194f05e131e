// What the page furniture rules leave out of a page, over many real PDFs, for comparing two
// builds of the rules line by line.
//
//   bench_running_heads <list of PDF paths> <output.tsv> [shard count]
//
// For every page of every listed file (or of the files whose place in the list is `shard` modulo
// `count`) writes four records, "<file>\t<page>\t<kind>\t<text>": "top" and "bottom", the lines a
// drag across pages leaves out before the page's first and after its last selectable character
// (the running head and foot, margin lines and page numbers), joined by " | "; "cont", the text
// a copy cut at the foot of the page before takes from this page; "entry", the rest of a
// labelled entry cut by the page break that it takes instead. The rules are told what the viewer
// tells them: the page labels and the edge rows of the two pages on either side (the page-number
// vote is not read). Pages are read at 2 pixels per point, as the viewer reads its neighbours.
// Prints the pages read and the time taken; with BENCH_SHOW_ROWS set, every page's edge rows and
// their verdicts go to the standard error.

#include "page_evidence.h"

#include "core/passage_copy.h"

#include "pdf_list.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <cstdio>

using namespace velmoran;
using bench::one_line;

namespace {

constexpr double SCALE = 2.0;

QString lines_text(const std::vector<text_selection::VisualLine>& lines, std::size_t from, std::size_t to)
{
    QStringList texts;
    for (std::size_t i = from; i < to; ++i)
        texts << text_selection::units_to_text(lines[i].units);
    return texts.join(QStringLiteral(" | "));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<bench::CorpusRun> run = bench::corpus_run(argc, argv, "bench_running_heads");
    if (!run)
        return 2;
    const QStringList& paths = run->paths;
    QTextStream out(run->output.get());
    QElapsedTimer timer;
    timer.start();
    qint64 pages_read = 0;
    for (const QString& path : paths) {
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            bench::PageEvidence pages(document, SCALE);
            for (int page = 0; page < document.page_count(); ++page) {
                const bench::PageRead& own = pages.page(page);
                const text_selection::RunningHeadEvidence evidence = pages.evidence(page);
                const QString where = path + QLatin1Char('\t') + QString::number(page) + QLatin1Char('\t');
                if (qEnvironmentVariableIsSet("BENCH_SHOW_ROWS"))
                    for (const text_selection::EdgeRow& row : own.rows)
                        std::fprintf(stderr, "%d %s middle %.4f size %.4f body %.4f head %d: %s\n", page, row.top ? "top" : "bottom",
                                     row.middle, row.size, row.body_size, int(text_selection::is_running_head(row, evidence)),
                                     qPrintable(row.text));
                QString top;
                QString bottom;
                if (!own.ordered.isEmpty()) {
                    const std::vector<int> heads = text_selection::running_head_positions(own.ordered, own.height, evidence);
                    const int first = *text_selection::first_selectable_unit_index(own.ordered, own.height, heads);
                    const int last = *text_selection::last_selectable_unit_index(own.ordered, own.height, heads);
                    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(own.ordered);
                    std::size_t first_line = 0;
                    while (first_line < lines.size() && lines[first_line].last < first)
                        ++first_line;
                    std::size_t last_line = lines.size();
                    while (last_line > 0 && lines[last_line - 1].first > last)
                        --last_line;
                    top = lines_text(lines, 0, first_line);
                    bottom = lines_text(lines, std::max(first_line, last_line), lines.size());
                }
                out << where << "top\t" << one_line(top) << '\n';
                out << where << "bottom\t" << one_line(bottom) << '\n';
                out << where << "cont\t"
                    << one_line(passage_copy::extract_next_page_continuation(&document, page, own.ordered, own.height, false, evidence))
                    << '\n';
                out << where << "entry\t"
                    << one_line(passage_copy::extract_next_page_continuation(&document, page, own.ordered, own.height, true, evidence))
                    << '\n';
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
