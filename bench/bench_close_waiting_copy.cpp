// The window's thread when a document is closed while a copy waits for the pages that tell its
// running heads, and those pages are slow to read.
//
//   bench_close_waiting_copy [--close-button] [N ...]
//
// A generated file of six letter pages: a running head, thirty body lines and, at each page's
// foot, a form of 1,000 small glyphs drawn N times, or with N = -D forms that draw one another
// ten times over, D deep (a few KB, slow to read; -6 and 30 without arguments).
// The viewer (1100 x 850) is opened anew for every round with pages 2 and 3 shown; a drag from
// page 2's last body line onto page 3's fourth, then the copy keys, then at once the document is
// closed: unloaded, or with --close-button by the viewer's close button, which leaves it loaded
// as the left pane of the window does. Reported per N over 3 rounds: the close's stall of the
// event loop (median and worst), and whether the copy came before the close, at it, in the 30 s
// after it, or not at all.

#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/components/pdf_viewer.h"
#include "ui/theme.h"

#include "bench_timing.h"
#include "viewer_bench_app.h"
#include "event_loop_stalls.h"
#include "viewer_pointer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;
using velmoran::bench::copy_keys;
using velmoran::bench::send_mouse;
using velmoran::bench::wait_for;

namespace {

constexpr int PAGES = 6;
constexpr int BODY_LINES = 30;
constexpr double BODY_TOP = 110;  // baseline of the first body line, from the page's top
constexpr double PITCH = 18;

QString body_line(int page, int line)
{
    return QStringLiteral("page %1 line %2 tells of merchants who kept their ledgers and").arg(page + 1).arg(line + 1);
}

// Writes the PDF by hand: mutool's page descriptions name no forms. With `draws` -D the foot
// holds no glyphs but forms that draw one another ten times over, D deep: the page is slow to
// read however little it shows.
QString make_slow_pdf(const QString& folder, int draws)
{
    const bool nested = draws < 0;
    const int DEPTH = nested ? -draws : 0;
    QByteArray form;
    form += "BT /F1 1.5 Tf\n";
    for (int glyph = 0; glyph < 1000; ++glyph)
        form += QByteArray("1 0 0 1 ") + QByteArray::number(40 + (glyph % 100) * 5) + ' '
                + QByteArray::number(14 + (glyph / 100) * 2) + " Tm (x) Tj\n";
    form += "ET\n";

    std::vector<QByteArray> objects;  // object i + 1
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    QByteArray kids;
    for (int page = 0; page < PAGES; ++page)
        kids += QByteArray::number(5 + 2 * page) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(PAGES) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    if (nested) {
        // Object 4 draws object 4 + PAGES * 2 + 1, which draws the next, and so on; the last strokes a line.
        form = QByteArray("q /Fn Do Q\n").repeated(10);
    }
    const int first_nested = 5 + 2 * PAGES;
    objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 60] /Resources << /Font << /F1 3 0 R >> "
                      + (nested ? "/XObject << /Fn " + QByteArray::number(first_nested) + " 0 R >> " : QByteArray())
                      + ">> /Length " + QByteArray::number(form.size()) + " >>\nstream\n" + form + "endstream");
    for (int page = 0; page < PAGES; ++page) {
        QByteArray content = "BT /F1 9 Tf 1 0 0 1 72 740 Tm (A Report on Slow Pages) Tj ET\n";
        content += "BT /F1 9 Tf 1 0 0 1 520 740 Tm (" + QByteArray::number(page + 1) + ") Tj ET\n";
        for (int line = 0; line < BODY_LINES; ++line)
            content += "BT /F1 10 Tf 1 0 0 1 72 " + QByteArray::number(792 - BODY_TOP - PITCH * line) + " Tm ("
                       + body_line(page, line).toLatin1() + ") Tj ET\n";
        for (int draw = 0; draw < std::max(1, draws); ++draw)
            content += "q /Fm Do Q\n";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                          "/XObject << /Fm 4 0 R >> >> /Contents "
                          + QByteArray::number(6 + 2 * page) + " 0 R >>");
        objects.push_back("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    for (int level = 0; nested && level < DEPTH; ++level) {
        const bool last = level == DEPTH - 1;
        const QByteArray body = last ? QByteArray("0 0 m 1 1 l S\n") : QByteArray("q /Fn Do Q\n").repeated(10);
        objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 60] "
                          + (last ? QByteArray() : "/Resources << /XObject << /Fn " + QByteArray::number(first_nested + level + 1) + " 0 R >> >> ")
                          + "/Length " + QByteArray::number(body.size()) + " >>\nstream\n" + body + "endstream");
    }
    QByteArray out = "%PDF-1.4\n";
    std::vector<qsizetype> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += QByteArray::number(qsizetype(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(qsizetype(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(qsizetype(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    const QString path = folder + (nested ? QStringLiteral("/nested_%1.pdf").arg(DEPTH) : QStringLiteral("/slow_%1.pdf").arg(draws));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size())
        return {};
    return path;
}

// A body line's start (or end) on the page's canvas, in the canvas's pixels.
QPoint line_point(const PDFPageLabel* canvas, int line, bool end)
{
    const double scale = canvas->width() / 612.0;
    const double x = end ? 72 + 290 : 70;
    return QPoint(int(x * scale), int((BODY_TOP + PITCH * line - 3) * scale));
}

struct Round {
    double close_ms = 0.0;
    QString when;  // "before the close", "at the close", "after the close", "not made"
    QString copied;
};

std::optional<Round> run_round(const QString& file, bool close_button)
{
    constexpr int PAGE = 1;
    PDFViewer viewer;
    viewer.resize(1100, 850);
    viewer.show();
    if (!wait_for([&] { return viewer.windowHandle() && viewer.windowHandle()->isExposed(); }, 60000))
        return std::nullopt;
    viewer.load_pdf(file, 1, 1);
    if (!wait_for([&] { return !viewer.is_opening() && viewer.page_count == PAGES; }, 60000))
        return std::nullopt;
    viewer.scroll_to_page(PAGE);
    PDFPageLabel* from = nullptr;
    PDFPageLabel* to = nullptr;
    if (!wait_for([&] {
            from = viewer.page_widgets.value(PAGE);
            to = viewer.page_widgets.value(PAGE + 1);
            return from && to && !from->words.isEmpty() && !to->words.isEmpty() && from->has_rendered_pixmap()
                   && to->has_rendered_pixmap();
        }, 120000))
        return std::nullopt;
    Round round;
    enum { BEFORE, CLOSING, CLOSED } stage = BEFORE;
    round.when = QStringLiteral("not made");
    QObject::connect(&viewer, &PDFViewer::copy_event, &viewer, [&](const QString& text) {
        round.copied = text;
        round.when = stage == CLOSING  ? QStringLiteral("at the close")
                     : stage == CLOSED ? QStringLiteral("after the close")
                                       : QStringLiteral("before the close");
    });
    const QPoint press = from->mapToGlobal(line_point(from, BODY_LINES - 1, false));
    const QPoint release = to->mapToGlobal(line_point(to, 3, true));
    send_mouse(from, QEvent::MouseButtonPress, press);
    send_mouse(from, QEvent::MouseMove, (press + release) / 2);
    send_mouse(from, QEvent::MouseMove, release);
    send_mouse(from, QEvent::MouseButtonRelease, release);
    copy_keys(viewer);
    QCoreApplication::processEvents();
    const bench::StallFigures figures = bench::measure_stalls(
        [&] {
            stage = CLOSING;
            if (close_button)
                viewer.close_button->click();
            else
                viewer.clear_pdf();
            stage = CLOSED;
        },
        [] { return true; }, 600000);
    round.close_ms = figures.longest_ms;
    // A copy the close left waiting would come when the pages it waits for have been read.
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < 30000 && round.when == QStringLiteral("not made"))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return round;
}

} // namespace

int main(int argc, char** argv)
{
    bench::ViewerBenchApp app(argc, argv);

    std::vector<int> draws;
    bool close_button = false;
    for (const QString& argument : app.arguments().mid(1)) {
        if (argument == QStringLiteral("--close-button"))
            close_button = true;
        else
            draws.push_back(argument.toInt());
    }
    if (draws.empty())
        draws = {-6, 30};
    QTemporaryDir work;
    for (const int n : draws) {
        const QString file = make_slow_pdf(work.path(), n);
        if (file.isEmpty())
            return 1;
        std::vector<double> stalls;
        QStringList whens;
        QString copied;
        for (int round = 0; round < 3; ++round) {
            const std::optional<Round> result = run_round(file, close_button);
            if (!result) {
                std::printf("N = %d: the pages did not show\n", n);
                break;
            }
            stalls.push_back(result->close_ms);
            whens << result->when;
            copied = result->copied;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            PDFViewer::clear_runtime_caches();
        }
        if (stalls.empty())
            continue;
        std::sort(stalls.begin(), stalls.end());
        std::printf("N = %d (%lld bytes): close's stall median %.0f ms, worst %.0f ms; copy %s\n", n,
                    qlonglong(QFile(file).size()), stalls[stalls.size() / 2], stalls.back(),
                    qPrintable(whens.join(QStringLiteral(", "))));
        std::printf("  copied: %s\n", qPrintable(copied.right(200)));
        std::fflush(stdout);
    }
    return 0;
}
