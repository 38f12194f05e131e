// The margin rule (which lines in a page's top or bottom 8 % carry on its text) over many real
// PDFs, told by text_selection::margin_lines_in_body and by comparing every pair of lines, for
// reading every page where the two differ.
//
//   bench_margin_rule <list of PDF paths> [shard count]
//
// Every page of every listed file (or of the files whose place in the list is `shard` modulo
// `count`) is read at 2 pixels per point, as the viewer reads the pages around one, and at the
// viewer's 100 % scale; the rule is told by each line's centre and by its top edge. Writes one
// row per line told differently to stdout ("<file>\t<page>\t<scale>\t<by top edge>\t<line>\t
// <pairwise>\t<rule>\t<text>"), and to stderr the pages, lines and margin lines read, the lines
// told as carrying on the text, the differences and the time each way took.

#include "../tests/fixtures/core/margin_rule_pairwise.h"
#include "../tests/fixtures/core/passage_pdfs.h"

#include "core/text_selection.h"
#include "pdf/pdf_document.h"

#include "pdf_list.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <cstdio>

using namespace velmoran;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_margin_rule <list> [shard count]\n");
        return 2;
    }
    const std::optional<QStringList> paths = bench::listed_pdfs(argc, argv, 1, 2);
    if (!paths)
        return 2;
    QTextStream out(stdout);
    qint64 pages = 0;
    qint64 lines_read = 0;
    qint64 margin_lines = 0;
    qint64 in_body_lines = 0;
    qint64 differences = 0;
    qint64 rule_ns = 0;
    qint64 pairwise_ns = 0;
    QElapsedTimer clock;
    for (const QString& path : *paths) {
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            for (int page = 0; page < document.page_count(); ++page) {
                try {
                    const pdf::PdfPage p = document.page(page);
                    ++pages;
                    for (const double scale : {2.0, 97.0 / 72.0}) {
                        const TextUnits ordered = text_selection::ordered_units(test::units_of_page(p, scale));
                        const int height = int(p.rect().height() * scale);
                        const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered);
                        lines_read += qint64(lines.size());
                        for (const text_selection::VisualLine& line : lines)
                            margin_lines += text_selection::line_in_margin(line.units, height) ? 1 : 0;
                        for (const bool by_top_edge : {false, true}) {
                            clock.start();
                            const std::vector<bool> rule = text_selection::margin_lines_in_body(lines, height, by_top_edge);
                            rule_ns += clock.nsecsElapsed();
                            clock.start();
                            const std::vector<bool> pairwise = test::margin_lines_told_pairwise(lines, height, by_top_edge);
                            pairwise_ns += clock.nsecsElapsed();
                            for (size_t i = 0; i < lines.size(); ++i) {
                                in_body_lines += rule[i] ? 1 : 0;
                                if (rule[i] == pairwise[i])
                                    continue;
                                ++differences;
                                out << path << '\t' << page << '\t' << scale << '\t' << int(by_top_edge) << '\t' << i << '\t'
                                    << int(pairwise[i]) << '\t' << int(rule[i]) << '\t'
                                    << text_selection::units_to_text(lines[i].units) << '\n';
                            }
                        }
                    }
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), e.what());
        }
        out.flush();
    }
    std::fprintf(stderr,
                 "%lld pages, %lld lines, %lld in the margins, %lld told as carrying on the text; %lld differences; "
                 "rule %.1f s, pairwise %.1f s\n",
                 static_cast<long long>(pages), static_cast<long long>(lines_read), static_cast<long long>(margin_lines),
                 static_cast<long long>(in_body_lines), static_cast<long long>(differences), rule_ns / 1e9,
                 pairwise_ns / 1e9);
    return 0;
}
