// The window's thread during a drag from one page onto the next and a copy of it, on pages whose
// foot holds a form of 1,000 small glyphs drawn many times over (a stamp or a crop-mark form
// that a producer repeats): every glyph stands alone on its printed line, so the page's margin
// holds tens or hundreds of thousands of lines.
//
//   bench_foot_form_stall [copies ...] [--rounds N]
//
// Without arguments: 30, 100 and 300 copies (30,000, 100,000 and 300,000 glyphs per page), over
// a generated document of three pages, each with 40 body lines above its foot. The viewer (1100 x
// 850, fit width) is opened anew for every round and pages 1 and 2 are shown; as soon as both are
// drawn:
// 1. drag: pressed in the middle of page 1's last body line, moved in eight steps onto the fourth
//    line of page 2 and released, each event in a pass of the event loop of its own as a pointer
//    sends them; done when page 2 holds a selection and the viewer has gone quiet for 400 ms;
// 2. copy: the copy keys pressed on that selection; done when the copy arrives.
// Reported per size: the longest pass of the event loop (the stall a user feels) in each part,
// median and worst over the rounds (3), and the median time until done; for the drag also the
// time of the move that first reached page 2 and of the longest event after it.

#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/components/pdf_viewer.h"
#include "ui/theme.h"

#include "bench_timing.h"
#include "viewer_bench_app.h"
#include "event_loop_stalls.h"
#include "viewer_pointer.h"

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace velmoran;
using velmoran::bench::copy_keys;
using velmoran::bench::scroll_area;
using velmoran::bench::send_mouse;
using velmoran::bench::wait_for;

namespace {

constexpr int PAGES = 3;

QByteArray stream_object(const QByteArray& dictionary, const QByteArray& content)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
           + "\nendstream";
}

// The form: 20 rows of 50 glyphs in 1.6 pt type, drawn column by column, so that each glyph
// opens a printed line of its own.
QByteArray form_content()
{
    QByteArray out = "BT /F1 1.6 Tf\n";
    int glyph = 0;
    for (int column = 0; column < 50; ++column)
        for (int row = 0; row < 20; ++row, ++glyph)
            out += "1 0 0 1 " + QByteArray::number(40 + column * 10) + ' ' + QByteArray::number(4 + row * 2) + " Tm ("
                   + QByteArray(1, char('a' + glyph % 26)) + ") Tj\n";
    return out + "ET";
}

QByteArray page_content(int page, int copies)
{
    QByteArray out;
    for (int line = 0; line < 40; ++line) {
        QByteArray text;
        while (text.size() < 80)
            text += "words of page " + QByteArray::number(page) + " line " + QByteArray::number(line) + " run on ";
        out += "BT /F1 10 Tf 1 0 0 1 60 " + QByteArray::number(730 - line * 16) + " Tm (" + text + ") Tj ET\n";
    }
    // The copies are set a little apart, all in the bottom 8 % of the page.
    for (int copy = 0; copy < copies; ++copy)
        out += "q 1 0 0 1 " + QByteArray::number((copy % 7) * 0.9, 'f', 1) + ' '
               + QByteArray::number((copy % 5) * 1.1, 'f', 1) + " cm /Fm0 Do Q\n";
    return out;
}

// A PDF of three pages, written object by object with its cross-reference table.
QString make_foot_form_pdf(const QString& folder, int copies)
{
    std::vector<QByteArray> objects;  // object n is objects[n - 1]
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    QByteArray kids;
    for (int page = 0; page < PAGES; ++page)
        kids += QByteArray::number(5 + 2 * page) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(PAGES) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objects.push_back(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 612 80] /Resources << /Font << /F1 3 0 R >> >>",
                                    form_content()));
    for (int page = 0; page < PAGES; ++page) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                          "/XObject << /Fm0 4 0 R >> >> /Contents "
                          + QByteArray::number(6 + 2 * page) + " 0 R >>");
        objects.push_back(stream_object({}, page_content(page + 1, copies)));
    }
    QByteArray pdf = "%PDF-1.4\n";
    std::vector<qsizetype> offsets;
    for (size_t n = 0; n < objects.size(); ++n) {
        offsets.push_back(pdf.size());
        pdf += QByteArray::number(qsizetype(n + 1)) + " 0 obj\n" + objects[n] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(qsizetype(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(qsizetype(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    const QString path = folder + QStringLiteral("/foot_form_%1.pdf").arg(copies);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    return path;
}

// The middle of the `line`-th printed line of the canvas (from the top), in canvas pixels.
std::optional<QPoint> line_point(const PDFPageLabel* canvas, int line)
{
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(canvas->_ordered_units());
    if (line >= int(lines.size()) || lines[size_t(line)].units.isEmpty())
        return std::nullopt;
    const TextUnits& units = lines[size_t(line)].units;
    return QPoint((units.first().rect.left() + units.last().rect.right()) / 2, units.first().rect.center().y());
}

struct Round {
    bench::StallFigures drag;
    bench::StallFigures copy;
    int foot_lines = 0;
    // The event that first brought the drag onto page 2, and the longest of those after it.
    double crossing_ms = 0.0;
    double later_moves_ms = 0.0;
    QString copied;
};

std::optional<Round> run_round(const QString& file)
{
    PDFViewer viewer;
    viewer.resize(1100, 850);
    viewer.show();
    if (!wait_for([&] { return viewer.windowHandle() && viewer.windowHandle()->isExposed(); }, 60000))
        return std::nullopt;
    viewer.load_pdf(file, 1, 1);
    if (!wait_for([&] { return !viewer.is_opening() && viewer.page_count == PAGES; }, 60000))
        return std::nullopt;
    QScrollBar* bar = scroll_area(viewer)->verticalScrollBar();
    PDFPageLabel* from = nullptr;
    PDFPageLabel* to = nullptr;
    if (!wait_for([&] {
            from = viewer.page_widgets.value(0);
            to = viewer.page_widgets.value(1);
            if (!from || !to)
                return false;
            // The foot of page 1 in the middle of the view.
            const int foot = from->mapTo(viewer.window(), QPoint(0, from->height())).y();
            const int middle = scroll_area(viewer)->viewport()->mapTo(viewer.window(), QPoint(0, 0)).y()
                               + scroll_area(viewer)->viewport()->height() / 2;
            if (std::abs(foot - middle) > 40)
                bar->setValue(bar->value() + foot - middle);
            return !from->words.isEmpty() && !to->words.isEmpty() && from->has_rendered_pixmap()
                   && to->has_rendered_pixmap();
        }, 300000))
        return std::nullopt;
    const std::optional<QPoint> press = line_point(from, 39);
    const std::optional<QPoint> release = line_point(to, 3);
    if (!press || !release)
        return std::nullopt;
    Round round;
    round.foot_lines = int(text_selection::visual_lines(to->_ordered_units()).size()) - 40;
    QElapsedTimer quiet;
    QObject::connect(&viewer, &PDFViewer::selection_available_changed, &viewer, [&] { quiet.restart(); });
    const QPoint global_press = from->mapToGlobal(*press);
    const QPoint global_release = to->mapToGlobal(*release);
    // Each event from a pass of the event loop of its own, a few milliseconds after the last one
    // was handled, as a pointer sends them.
    constexpr int STEPS = 8;
    int step = 0;
    bool released = false;
    std::function<void()> next_event = [&] {
        const bool before = to->has_selection();
        QElapsedTimer event_clock;
        event_clock.start();
        if (step == 0)
            send_mouse(from, QEvent::MouseButtonPress, global_press);
        else if (step <= STEPS)
            send_mouse(from, QEvent::MouseMove, global_press + (global_release - global_press) * step / STEPS);
        else
            send_mouse(from, QEvent::MouseButtonRelease, global_release);
        const double ms = double(event_clock.nsecsElapsed()) / 1e6;
        if (!before && to->has_selection())
            round.crossing_ms = ms;
        else if (before)
            round.later_moves_ms = std::max(round.later_moves_ms, ms);
        if (step++ <= STEPS) {
            QTimer::singleShot(5, Qt::PreciseTimer, &viewer, next_event);
        } else {
            released = true;
            quiet.start();
        }
    };
    round.drag = bench::measure_stalls(next_event, [&] { return released && to->has_selection() && quiet.elapsed() > 400; },
                                       3600000);
    bool copied = false;
    QObject::connect(&viewer, &PDFViewer::copy_event, &viewer, [&](const QString& text) {
        round.copied = text;
        copied = true;
    });
    round.copy = bench::measure_stalls([&] { copy_keys(viewer); }, [&] { return copied; }, 3600000);
    return round;
}

void report(int copies, const QString& file, int rounds)
{
    std::vector<double> drag_longest;
    std::vector<double> copy_longest;
    std::vector<double> drag_total;
    std::vector<double> copy_total;
    std::vector<double> drag_cpu;
    std::vector<double> copy_cpu;
    std::vector<double> crossing;
    std::vector<double> later_moves;
    Round last;
    for (int round = 0; round < rounds; ++round) {
        const std::optional<Round> result = run_round(file);
        if (!result) {
            std::printf("%d glyphs: the pages did not show\n", copies * 1000);
            return;
        }
        drag_longest.push_back(result->drag.longest_ms);
        copy_longest.push_back(result->copy.longest_ms);
        drag_total.push_back(result->drag.total_ms);
        copy_total.push_back(result->copy.total_ms);
        drag_cpu.push_back(result->drag.longest_cpu_ms);
        copy_cpu.push_back(result->copy.longest_cpu_ms);
        crossing.push_back(result->crossing_ms);
        later_moves.push_back(result->later_moves_ms);
        last = *result;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        PDFViewer::clear_runtime_caches();
    }
    std::printf("%d glyphs a page (%d printed lines in the foot of page 2)\n", copies * 1000, last.foot_lines);
    std::printf("  drag onto page 2: longest stall median %.0f ms (%.0f ms of CPU), worst %.0f ms; done after %.0f ms%s\n",
                bench::median(drag_longest), bench::median(drag_cpu),
                *std::max_element(drag_longest.begin(), drag_longest.end()), bench::median(drag_total),
                last.drag.finished ? "" : " (timed out)");
    std::printf("    the move onto page 2 took %.0f ms, the longest event after it %.0f ms (medians)\n",
                bench::median(crossing), bench::median(later_moves));
    std::printf("  copy: longest stall median %.0f ms (%.0f ms of CPU), worst %.0f ms; done after %.0f ms%s\n",
                bench::median(copy_longest), bench::median(copy_cpu),
                *std::max_element(copy_longest.begin(), copy_longest.end()), bench::median(copy_total),
                last.copy.finished ? "" : " (timed out)");
    std::printf("  copied: %s\n", qPrintable(last.copied.left(60) + QStringLiteral(" ... ") + last.copied.right(60)));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    bench::ViewerBenchApp app(argc, argv);

    QStringList arguments = app.arguments().mid(1);
    int rounds = 3;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--rounds")); at >= 0 && at + 1 < arguments.size()) {
        rounds = std::max(1, arguments[at + 1].toInt());
        arguments.remove(at, 2);
    }
    std::vector<int> sizes;
    for (const QString& argument : arguments)
        if (argument.toInt() > 0)
            sizes.push_back(argument.toInt());
    if (sizes.empty())
        sizes = {30, 100, 300};
    QTemporaryDir work;
    for (const int copies : sizes) {
        const QString file = make_foot_form_pdf(work.path(), copies);
        if (file.isEmpty())
            continue;
        report(copies, file, rounds);
    }
    return 0;
}
