// Scripted drags over the pages of real PDFs, for reading old and new selection rules side by side.
//
//   bench_column_drags <list of PDF paths> [pages per file] [random drags per page]
//
// Reads the first pages (3) of every file in the list at the viewer's 100 % scale, and on each
// page that column_gutter finds set in two columns makes these drags, by reading-order position:
// from the page's first selectable character to the end of the right column's first line ("top"),
// from the middle of every line across the gutter above the right column's first line to that
// line's end ("across"), and a number (20) of drags between two characters drawn at random with a
// seed of the page ("random"). Writes one row per drag to stdout: file, page, kind, anchor,
// current, the selected text with its line breaks written as " | ". Run it on two builds and
// compare the rows; the last line on stderr counts pages, gutter pages and drags.

#include "core/text_selection.h"
#include "pdf/pdf_document.h"
#include "ui/components/pdf_viewer.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTextStream>

#include <cstdio>

using namespace velmoran;

namespace {

constexpr double VIEWER_SCALE = 97.0 / 72.0;

void write_row(QTextStream& out, const QString& path, int page, const QString& kind, int anchor, int current,
               const TextUnits& ordered)
{
    const QString text = text_selection::selected_text(text_selection::selection_from_indices(ordered, anchor, current));
    out << path << '\t' << page << '\t' << kind << '\t' << anchor << '\t' << current << '\t'
        << QString(text).replace(QLatin1Char('\n'), QStringLiteral(" | ")) << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_column_drags <list of PDF paths> [pages per file] [random drags per page]\n");
        return 2;
    }
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const int pages_per_file = argc > 2 ? std::atoi(argv[2]) : 3;
    const int random_drags = argc > 3 ? std::atoi(argv[3]) : 20;
    QTextStream out(stdout);
    qint64 pages = 0;
    qint64 gutter_pages = 0;
    qint64 drags = 0;
    while (!list.atEnd()) {
        const QString path = QString::fromLocal8Bit(list.readLine()).trimmed();
        if (path.isEmpty())
            continue;
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            for (int page_index = 0; page_index < std::min(pages_per_file, document.page_count()); ++page_index) {
                const pdf::PdfPage page = document.page(page_index);
                const TextUnits ordered =
                    text_selection::ordered_units(PageRenderWorker::_extract_char_units(page, VIEWER_SCALE));
                ++pages;
                const std::optional<text_selection::ColumnGutter> gutter = text_selection::column_gutter(ordered);
                if (!gutter)
                    continue;
                ++gutter_pages;
                const int height = static_cast<int>(page.rect().height() * VIEWER_SCALE);
                const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered);
                const auto box_of = [](const text_selection::VisualLine& line) {
                    QRect box = line.units.front().rect;
                    for (const TextUnit& unit : line.units)
                        box = box.united(unit.rect);
                    return box;
                };
                const text_selection::VisualLine* right_top = nullptr;
                for (const text_selection::VisualLine& line : lines) {
                    const QRect box = box_of(line);
                    if (line.units.size() >= 8 && box.left() > gutter->right
                        && (!right_top || box.top() < box_of(*right_top).top()))
                        right_top = &line;
                }
                if (right_top) {
                    const std::optional<int> first = text_selection::first_selectable_unit_index(ordered, height, {});
                    if (first) {
                        write_row(out, path, page_index, QStringLiteral("top"), *first, right_top->last, ordered);
                        ++drags;
                    }
                    for (const text_selection::VisualLine& line : lines) {
                        const QRect box = box_of(line);
                        if (line.units.size() > 4 && box.left() < gutter->left && box.right() > gutter->right
                            && box.bottom() < box_of(*right_top).top()) {
                            write_row(out, path, page_index, QStringLiteral("across"), (line.first + line.last) / 2,
                                      right_top->last, ordered);
                            ++drags;
                        }
                    }
                }
                QRandomGenerator random(quint32(qHash(path) ^ quint32(page_index)));
                for (int drag = 0; drag < random_drags; ++drag) {
                    const int anchor = int(random.bounded(quint32(ordered.size())));
                    const int current = int(random.bounded(quint32(ordered.size())));
                    write_row(out, path, page_index, QStringLiteral("random"), anchor, current, ordered);
                    ++drags;
                }
            }
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), failure.what());
        }
        out.flush();
    }
    std::fprintf(stderr, "pages %lld, in two columns %lld, drags %lld\n", static_cast<long long>(pages),
                 static_cast<long long>(gutter_pages), static_cast<long long>(drags));
    return 0;
}
