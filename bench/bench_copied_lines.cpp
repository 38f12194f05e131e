// What copies take from each page's lines, over many real PDFs, for comparing two builds of the
// rules that clean a copy line by line.
//
//   bench_copied_lines <list of PDF paths> <output.tsv>
//
// For every page of every listed file writes two records, "<file>\t<page>\t<kind>\t<text>":
// "lines", the page's first 36 body lines as a copy's continuation reads them from the page's
// units, joined by " | "; "cont", the text a copy cut at the foot of the page before takes from
// this page. The rules are told the page labels and the edge rows of the two pages on either
// side, as the viewer tells them. Pages are read at 2 pixels per point. Prints the pages read and
// the time taken; with BENCH_TIME_FURNITURE set, also the time the page's kept furniture (worked
// out where the viewer reads a page's words) took in all.
//
// It calls only functions both builds have, so that one binary can run against either build's
// library (LD_LIBRARY_PATH).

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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<bench::CorpusRun> run = bench::corpus_run(argc, argv, "bench_copied_lines");
    if (!run)
        return 2;
    const QStringList& paths = run->paths;
    QTextStream out(run->output.get());
    QElapsedTimer timer;
    timer.start();
    qint64 furniture_ns = 0;
    const bool time_furniture = qEnvironmentVariableIsSet("BENCH_TIME_FURNITURE");
    qint64 pages_read = 0;
    for (const QString& path : paths) {
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            bench::PageEvidence pages(document, SCALE);
            for (int page = 0; page < document.page_count(); ++page) {
                const bench::PageRead& own = pages.page(page);
                const text_selection::RunningHeadEvidence evidence = pages.evidence(page);
                // The kept furniture's layout differs between the builds: timed only when asked.
                if (time_furniture) {
                    QElapsedTimer furniture;
                    furniture.start();
                    [[maybe_unused]] const text_selection::PageFurniture kept = text_selection::page_furniture(own.ordered, own.height);
                    furniture_ns += furniture.nsecsElapsed();
                }
                const QString where = path + QLatin1Char('\t') + QString::number(page) + QLatin1Char('\t');
                out << where << "lines\t"
                    << one_line(passage_copy::candidates_from_units(own.ordered, own.height, evidence).join(QStringLiteral(" | ")))
                    << '\n';
                out << where << "cont\t"
                    << one_line(passage_copy::extract_next_page_continuation(&document, page, own.ordered, own.height, false, evidence))
                    << '\n';
                ++pages_read;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), e.what());
        }
        out.flush();
    }
    std::printf("%lld pages in %.1f s, furniture %.1f s\n", static_cast<long long>(pages_read), timer.elapsed() / 1000.0,
                furniture_ns / 1e9);
    return 0;
}
