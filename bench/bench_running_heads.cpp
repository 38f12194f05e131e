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
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_running_heads <list> <output.tsv> [shard count]\n");
        return 2;
    }
    const int shard = argc > 4 ? std::atoi(argv[3]) : 0;
    const int count = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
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
    qint64 pages_read = 0;
    for (int index = 0; index < paths.size(); ++index) {
        if (index % count != shard)
            continue;
        const QString& path = paths[index];
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            std::map<int, PageRead> read;
            const auto page_read = [&](int page) -> const PageRead& {
                auto found = read.find(page);
                if (found != read.end())
                    return found->second;
                PageRead r;
                try {
                    const pdf::PdfPage p = document.page(page);
                    r.ordered = text_selection::ordered_units(test::units_of_page(p, SCALE));
                    r.height = int(p.rect().height() * SCALE);
                    r.rows = text_selection::edge_rows(r.ordered, r.height);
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
