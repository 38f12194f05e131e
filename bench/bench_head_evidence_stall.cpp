// The window's thread when a drag or a copy first meets pages whose running heads are not told
// yet: the heads of a page are told by the pages around it, which have to be read.
//
//   bench_head_evidence_stall [file.pdf [page]]
//
// Without arguments: memman.pdf (TeX Live's memoir manual, where Debian's documentation has it),
// dragged from page 121 and copied from page 132, and a generated document whose third page holds
// about 23 KB of text in small type, both from its second page.
// The viewer (1100 x 850, fit width) is opened anew for every round and the page and the next
// one are shown; as soon as both are drawn, one of:
// 1. drag: pressed in the page's last body line, released over the fourth line of the next page;
//    done when the next page holds a selection and the viewer has gone quiet for 400 ms;
// 2. copy: a selection of the page's last two body lines released below them, copied with the
//    copy keys; it goes on onto the next page; done when the copy arrives.
// Reported per case over 5 rounds: the longest pass of the event loop (the stall a user feels),
// median and worst, and the median time until done.

#include "core/i18n.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "ui/components/pdf_viewer.h"
#include "ui/theme.h"

#include "bench_timing.h"
#include "viewer_bench_app.h"
#include "event_loop_stalls.h"
#include "viewer_pointer.h"

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

using namespace velmoran;
using velmoran::bench::copy_keys;
using velmoran::bench::scroll_area;
using velmoran::bench::send_mouse;
using velmoran::bench::wait_for;

namespace {

const QString MEMMAN = QStringLiteral("/usr/share/doc/texlive-doc/latex/memoir/memman.pdf");


// Five pages with a running head; the third holds about 23 KB of text in 4 pt type.
QString make_dense_pdf(const QString& folder)
{
    QStringList arguments{QStringLiteral("create"), QStringLiteral("-o"), folder + QStringLiteral("/dense.pdf")};
    for (int page = 1; page <= 5; ++page) {
        QString out = QStringLiteral("%%MediaBox 0 0 612 792\n%%Font HE Helvetica\n");
        out += QStringLiteral("BT /HE 9 Tf 1 0 0 1 72 740 Tm (A Report on Dense Pages) Tj ET\n");
        out += QStringLiteral("BT /HE 9 Tf 1 0 0 1 300 40 Tm (%1) Tj ET\n").arg(page);
        const bool dense = page == 3;
        const int lines = dense ? 160 : 40;
        const double size = dense ? 4 : 10;
        for (int line = 0; line < lines; ++line) {
            QString text;
            while (text.size() < (dense ? 145 : 80))
                text += QStringLiteral("words of line %1 run on ").arg(line);
            out += QStringLiteral("BT /HE %1 Tf 1 0 0 1 40 %2 Tm (%3) Tj ET\n")
                       .arg(size)
                       .arg(720 - line * (dense ? 4.2 : 16.5))
                       .arg(text);
        }
        const QString description = folder + QStringLiteral("/page%1.txt").arg(page);
        QFile file(description);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(out.toLatin1());
        arguments << description;
    }
    return QProcess::execute(QStringLiteral("mutool"), arguments) == 0 ? folder + QStringLiteral("/dense.pdf") : QString();
}

// The middle of the first unit of the `line`-th visual line of the canvas's body (counted from
// the bottom when negative), in canvas pixels.
std::optional<QPoint> line_point(const PDFPageLabel* canvas, int line, bool line_end)
{
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(canvas->_ordered_units());
    const int index = line < 0 ? int(lines.size()) + line : line;
    if (index < 0 || index >= int(lines.size()) || lines[size_t(index)].units.isEmpty())
        return std::nullopt;
    const TextUnits& units = lines[size_t(index)].units;
    const QRect box = line_end ? units.last().rect : units.first().rect;
    return QPoint(line_end ? box.right() + 1 : box.left() - 2, box.center().y());
}

struct Round {
    bench::StallFigures figures;
    QString copied;
};

// One round in a newly opened viewer; nothing when the pages never showed.
std::optional<Round> run_round(const QString& file, int page, bool copy)
{
    PDFViewer viewer;
    viewer.resize(1100, 850);
    viewer.show();
    if (!wait_for([&] { return viewer.windowHandle() && viewer.windowHandle()->isExposed(); }, 60000))
        return std::nullopt;
    viewer.load_pdf(file, 1, 1);
    if (!wait_for([&] { return !viewer.is_opening() && viewer.page_count > page + 1; }, 60000))
        return std::nullopt;
    viewer.scroll_to_page(page);
    QScrollBar* bar = scroll_area(viewer)->verticalScrollBar();
    PDFPageLabel* from = nullptr;
    PDFPageLabel* to = nullptr;
    if (!wait_for([&] {
            from = viewer.page_widgets.value(page);
            to = viewer.page_widgets.value(page + 1);
            if (!from || !to)
                return false;
            // The foot of the page in the middle of the view.
            const int foot = from->mapTo(viewer.window(), QPoint(0, from->height())).y();
            const int middle = scroll_area(viewer)->viewport()->mapTo(viewer.window(), QPoint(0, 0)).y()
                               + scroll_area(viewer)->viewport()->height() / 2;
            if (std::abs(foot - middle) > 40)
                bar->setValue(bar->value() + foot - middle);
            return !from->words.isEmpty() && !to->words.isEmpty() && from->has_rendered_pixmap()
                   && to->has_rendered_pixmap();
        }, 60000))
        return std::nullopt;
    // The page's last two body lines (its last line is its page number).
    const std::optional<QPoint> press = line_point(from, copy ? -3 : -2, false);
    const std::optional<QPoint> release = copy ? line_point(from, -2, true) : line_point(to, 4, true);
    if (!press || !release)
        return std::nullopt;
    Round round;
    bool copied = false;
    QObject::connect(&viewer, &PDFViewer::copy_event, &viewer, [&](const QString& text) {
        round.copied = text;
        copied = true;
    });
    QElapsedTimer quiet;
    QObject::connect(&viewer, &PDFViewer::selection_available_changed, &viewer, [&] { quiet.restart(); });
    PDFPageLabel* over = copy ? from : to;
    const QPoint global_press = from->mapToGlobal(*press);
    // Released under the last line, past the page's foot, the copy goes on with the next page.
    const QPoint global_release = over->mapToGlobal(*release + QPoint(0, copy ? from->height() / 40 : 0));
    round.figures = bench::measure_stalls(
        [&] {
            send_mouse(from, QEvent::MouseButtonPress, global_press);
            send_mouse(from, QEvent::MouseMove, (global_press + global_release) / 2);
            send_mouse(from, QEvent::MouseMove, global_release);
            send_mouse(from, QEvent::MouseButtonRelease, global_release);
            quiet.start();
            if (copy)
                copy_keys(viewer);
        },
        [&] { return copy ? copied : (to->has_selection() && quiet.elapsed() > 400); }, 120000);
    return round;
}

void report(const char* label, const QString& file, int page, bool copy)
{
    std::vector<double> longest;
    std::vector<double> total;
    QString copied;
    for (int round = 0; round < 5; ++round) {
        const std::optional<Round> result = run_round(file, page, copy);
        if (!result) {
            std::printf("%s: the pages did not show\n", label);
            return;
        }
        longest.push_back(result->figures.longest_ms);
        total.push_back(result->figures.total_ms);
        copied = result->copied;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        PDFViewer::clear_runtime_caches();
    }
    std::sort(longest.begin(), longest.end());
    std::sort(total.begin(), total.end());
    std::printf("%s: longest stall median %.0f ms, worst %.0f ms; done after %.0f ms (median)\n", label, longest[2],
                longest.back(), total[2]);
    if (copy)
        std::printf("  copied: %s\n", qPrintable(copied.right(160)));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    bench::ViewerBenchApp app(argc, argv);

    const QStringList arguments = app.arguments().mid(1);
    QTemporaryDir work;
    // The file, the page dragged from and the page copied from (0-based).
    QList<std::tuple<QString, int, int>> cases;
    if (!arguments.isEmpty()) {
        const int page = arguments.value(1, QStringLiteral("1")).toInt() - 1;
        cases.append({arguments[0], page, page});
    } else {
        // memman p. 132 ends in the middle of a sentence.
        if (QFile::exists(MEMMAN))
            cases.append({MEMMAN, 120, 131});
        cases.append({make_dense_pdf(work.path()), 1, 1});
    }
    for (const auto& [file, drag_page, copy_page] : cases) {
        if (file.isEmpty())
            continue;
        std::printf("%s\n", qPrintable(file));
        report(qPrintable(QStringLiteral("drag from page %1 onto the next").arg(drag_page + 1)), file, drag_page, false);
        report(qPrintable(QStringLiteral("copy of page %1's foot going on onto the next").arg(copy_page + 1)), file,
               copy_page, true);
    }
    return 0;
}
