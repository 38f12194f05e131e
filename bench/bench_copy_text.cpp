// The words a copy takes from every page of many real PDFs, for comparing two builds of the rules
// that read a page's characters as text.
//
//   bench_copy_text <list of PDF paths> <output.tsv> [shard count]
//
// For every page of every listed file (or of the files whose place in the list is `shard` modulo
// `count`) writes two records, "<file>\t<page>\t<kind>\t<text>": "page", the page's text as a
// selection of all of it is copied, line by line (joined by " / "); "cont", the text a copy cut
// at the foot of the page before takes from this page (its first body sentence, read from the
// document's words). Pages are read at 2 pixels per point, as the viewer reads them. Prints the
// pages read and the time taken. Compare two outputs with `diff`: they are in the order of the list.

#include "../tests/fixtures/core/passage_pdfs.h"

#include "core/passage_copy.h"
#include "core/text_selection.h"
#include "pdf/pdf_document.h"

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
    const std::optional<bench::CorpusRun> run = bench::corpus_run(argc, argv, "bench_copy_text");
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
