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

#include "../tests/fixtures/core/passage_pdfs.h"

#include "core/page_detector.h"
#include "core/passage_copy.h"
#include "core/text_selection.h"
#include "pdf/pdf_document.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <map>

using namespace velmoran;

namespace {

constexpr double SCALE = 2.0;

struct PageRead {
    TextUnits ordered;
    int height = 0;
    std::vector<text_selection::EdgeRow> rows;
    std::vector<int> printed;
};

QString one_line(QString text)
{
    return text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QStringLiteral(" / "));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_copied_lines <list> <output.tsv>\n");
        return 2;
    }
    QFile list(QString::fromLocal8Bit(argv[1]));
    QFile output(QString::fromLocal8Bit(argv[2]));
    if (!list.open(QIODevice::ReadOnly) || !output.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot open the list or the output\n");
        return 2;
    }
    QTextStream out(&output);
    const QStringList paths = QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QElapsedTimer timer;
    timer.start();
    qint64 furniture_ns = 0;
    const bool time_furniture = qEnvironmentVariableIsSet("BENCH_TIME_FURNITURE");
    qint64 pages_read = 0;
    for (const QString& path : paths) {
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            std::map<int, PageRead> read;
            const auto page_read = [&](int page) -> const PageRead& {
                if (const auto found = read.find(page); found != read.end())
                    return found->second;
                PageRead r;
                try {
                    const pdf::PdfPage p = document.page(page);
                    r.ordered = text_selection::ordered_units(test::units_of_page(p, SCALE));
                    r.height = int(p.rect().height() * SCALE);
                    r.rows = text_selection::edge_rows(r.ordered, r.height);
                    // The kept furniture's layout differs between the builds: timed only when asked.
                    if (time_furniture) {
                        QElapsedTimer furniture;
                        furniture.start();
                        [[maybe_unused]] const text_selection::PageFurniture kept = text_selection::page_furniture(r.ordered, r.height);
                        furniture_ns += furniture.nsecsElapsed();
                    }
                    for (text_selection::EdgeRow& row : r.rows)
                        row.page = page;
                    if (const std::optional<PageLocator> label = PageNumberResolver::_detect_locator_from_page_labels(document, page))
                        if (const std::optional<int> number = label->numeric_value())
                            r.printed.push_back(*number);
                } catch (const std::exception&) {
                }
                return read.emplace(page, std::move(r)).first->second;
            };
            for (int page = 0; page < document.page_count(); ++page) {
                read.erase(page - 3);
                const PageRead& own = page_read(page);
                text_selection::RunningHeadEvidence evidence;
                evidence.page = page;
                evidence.printed_numbers = own.printed;
                for (int other = page - 2; other <= page + 2; ++other) {
                    if (other == page || other < 0 || other >= document.page_count())
                        continue;
                    const PageRead& near = page_read(other);
                    evidence.nearby_rows.insert(evidence.nearby_rows.end(), near.rows.begin(), near.rows.end());
                    if (!near.rows.empty())
                        for (const int number : near.printed)
                            evidence.nearby_printed_numbers.emplace_back(other, number);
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
