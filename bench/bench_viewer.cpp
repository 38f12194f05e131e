// The viewer's page pipeline on a long document.
//
//   bench_viewer [file.pdf] [--pages N] [--through] [--screenshot out.png]
//
// Without a file, a document of 504 pages (or of N pages with --pages) is made by merging a Debian
// documentation PDF (libtasn1-doc) with mutool. Measured, with an empty render cache:
// 1. load to first page: from the call of load_pdf until page 1 shows its image (median of 3);
// 2. reading scroll: the view moves one page at a time through the first 120 pages, each step
//    waiting until the page in view shows its image; reported as pages rendered per second;
// 3. fling scroll: the scroll bar runs from top to bottom in 40 steps of 16 ms, then the
//    viewer settles: every page near the view shows its image (a blank page gets no text, so
//    the text is not waited for); reported as the time to settle;
// 4. with --through: the view moves one page at a time through the whole document, each step
//    waiting for the page's image; reported with the canvases still holding images and the
//    process's peak resident memory (VmHWM).
// With --screenshot the viewer is shown on the file at 75 %, scrolled into page 2, and grabbed.

#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/components/pdf_viewer.h"
#include "ui/theme.h"

#include "bench_timing.h"
#include "viewer_bench_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;
using velmoran::bench::wait_for;

namespace {

const QString DEBIAN_PDF = QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");

// About `pages` pages (whole copies of the Debian PDF, at least one).
QString make_long_pdf(const QString& folder, int pages)
{
    int copy_pages = 36;
    try {
        copy_pages = std::max(1, pdf::PdfDocument::open(DEBIAN_PDF).page_count());
    } catch (const std::exception&) {
    }
    const QString out = folder + QStringLiteral("/long.pdf");
    QStringList arguments{QStringLiteral("merge"), QStringLiteral("-o"), out};
    for (int copy = 0; copy < std::max(1, (pages + copy_pages / 2) / copy_pages); ++copy)
        arguments << DEBIAN_PDF;
    QProcess process;
    process.start(QStringLiteral("mutool"), arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return {};
    return out;
}


void pause_ms(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

bool exposed(QWidget& widget)
{
    return wait_for([&]() { return widget.windowHandle() && widget.windowHandle()->isExposed(); }, 5000);
}

// The friend test class of the viewer is not linked here; the scroll area is found by name.
QScrollBar* scroll_bar(PDFViewer& viewer)
{
    return viewer.findChild<QScrollArea*>(QStringLiteral("pdfScrollArea"))->verticalScrollBar();
}

bool idle(PDFViewer& viewer)
{
    // Settled once every page near the view shows its image.
    const auto [first, last] = viewer._visible_page_range();
    for (int page = std::max(0, first - 2); page <= std::min(viewer.page_count - 1, last + 2); ++page)
        if (!viewer.page_widgets[page]->has_rendered_pixmap())
            return false;
    return true;
}

QString status_line(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return QString::fromLatin1(line.mid(int(qstrlen(key)))).simplified();
    return QStringLiteral("?");
}

int screenshot(const QString& file, const QString& out)
{
    PDFViewer viewer;
    viewer.resize(1300, 860);
    viewer.show();
    if (!exposed(viewer))
        return 1;
    viewer.load_pdf(file, 1, 1);
    if (!wait_for([&]() { return !viewer.is_opening(); }))
        return 1;
    viewer._set_zoom_percentage(75);
    viewer.scroll_to_page(1);
    scroll_bar(viewer)->setValue(scroll_bar(viewer)->value() + 300);
    pause_ms(100);
    if (!wait_for([&]() { return idle(viewer); }))
        return 1;
    pause_ms(200);
    if (!viewer.grab().save(out))
        return 1;
    std::printf("screenshot of %s: %s (page %d of %d, zoom %d%%)\n", qPrintable(file), qPrintable(out),
                viewer.get_current_page() + 1, viewer.page_count, viewer.zoom_percentage);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bench::ViewerBenchApp app(argc, argv);

    QStringList arguments = app.arguments().mid(1);
    QString screenshot_path;
    if (const int at = arguments.indexOf(QStringLiteral("--screenshot")); at >= 0 && at + 1 < arguments.size()) {
        screenshot_path = arguments[at + 1];
        arguments.remove(at, 2);
    }
    int wanted_pages = 504;
    if (const int at = arguments.indexOf(QStringLiteral("--pages")); at >= 0 && at + 1 < arguments.size()) {
        wanted_pages = std::max(1, arguments[at + 1].toInt());
        arguments.remove(at, 2);
    }
    const bool through = arguments.removeAll(QStringLiteral("--through")) > 0;
    QTemporaryDir work;
    QString file = arguments.value(0);
    if (!screenshot_path.isEmpty())
        return screenshot(file.isEmpty() ? DEBIAN_PDF : file, screenshot_path);
    if (file.isEmpty())
        file = make_long_pdf(work.path(), wanted_pages);
    if (file.isEmpty()) {
        std::fprintf(stderr, "no PDF to measure\n");
        return 1;
    }

    {
        QElapsedTimer timer;
        timer.start();
        const pdf::PdfDocument document = pdf::PdfDocument::open(file);
        const double open_ms = timer.nsecsElapsed() / 1e6;
        const std::size_t sizes = document.page_sizes().size();
        std::printf("PDF layer alone: open %.1f ms, open and all %zu page sizes %.1f ms\n", open_ms, sizes,
                    timer.nsecsElapsed() / 1e6);
    }

    PDFViewer viewer;
    viewer.resize(1100, 850);
    viewer.show();
    exposed(viewer);

    std::vector<double> first_page_ms;
    for (int round = 0; round < 3; ++round) {
        viewer.clear_pdf();
        PDFViewer::clear_runtime_caches();
        // The old canvases go with deferred deletes, which no event loop of this program runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QElapsedTimer timer;
        timer.start();
        viewer.load_pdf(file, 1, 1);
        const double opened_ms = timer.nsecsElapsed() / 1e6;
        if (!wait_for([&]() { return viewer.page_widgets.value(0) && viewer.page_widgets[0]->has_rendered_pixmap(); }))
            return 1;
        const double first_ms = timer.nsecsElapsed() / 1e6;
        first_page_ms.push_back(first_ms);
        std::printf("round %d: %d pages, load_pdf returned after %.1f ms, first page shown after %.1f ms\n", round + 1,
                    viewer.page_count, opened_ms, first_ms);
    }
    std::sort(first_page_ms.begin(), first_page_ms.end());
    std::printf("load to first page shown: median %.1f ms, best %.1f ms (3 rounds; %d pages, page 1 at %g dpi)\n",
                first_page_ms[1], first_page_ms[0], viewer.page_count, viewer._current_dpi(0));

    // Reading scroll, page by page.
    wait_for([&]() { return idle(viewer); });
    PDFViewer::clear_runtime_caches();
    viewer.clear_pdf();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    viewer.load_pdf(file, 1, 1);
    wait_for([&]() { return !viewer.is_opening() && idle(viewer); });
    QElapsedTimer reading;
    reading.start();
    const int steps = std::min(120, viewer.page_count - 1);
    for (int page = 1; page <= steps; ++page) {
        viewer.scroll_to_page(page);
        if (!wait_for([&]() { return viewer.page_widgets[page]->has_rendered_pixmap(); }))
            return 1;
    }
    const double reading_s = reading.nsecsElapsed() / 1e9;
    std::printf("reading scroll: %d steps in %.2f s, %.1f pages/s\n", steps, reading_s, steps / reading_s);

    // Fling to the end.
    viewer.scroll_to_page(0);
    wait_for([&]() { return idle(viewer); });
    QElapsedTimer fling;
    fling.start();
    QScrollBar* bar = scroll_bar(viewer);
    for (int step = 1; step <= 40; ++step) {
        bar->setValue(bar->maximum() * step / 40);
        pause_ms(16);
    }
    const double flung_ms = fling.nsecsElapsed() / 1e6;
    if (!wait_for([&]() { return idle(viewer); })) {
        std::printf("fling scroll over %d pages: did not settle within 30 s\n", viewer.page_count);
        return 1;
    }
    std::printf("fling scroll over %d pages: settled after %.0f ms (%.0f ms after the last step), %d canvases "
                "holding images\n",
                viewer.page_count, fling.nsecsElapsed() / 1e6, fling.nsecsElapsed() / 1e6 - flung_ms,
                int(viewer.loaded_page_indexes().size()));

    if (through) {
        viewer.scroll_to_page(0);
        wait_for([&]() { return idle(viewer); });
        QElapsedTimer timer;
        timer.start();
        int held_most = 0;
        for (int page = 1; page < viewer.page_count; ++page) {
            viewer.scroll_to_page(page);
            if (!wait_for([&]() { return viewer.page_widgets[page]->has_rendered_pixmap(); })) {
                std::printf("scroll through: page %d did not show within 30 s\n", page + 1);
                return 1;
            }
            held_most = std::max(held_most, int(viewer.loaded_page_indexes().size()));
        }
        std::printf("scroll through %d pages at %g dpi: %.1f s, at most %d canvases holding images, "
                    "peak resident %s, resident now %s\n",
                    viewer.page_count, viewer._current_dpi(0), timer.nsecsElapsed() / 1e9, held_most,
                    qPrintable(status_line("VmHWM:")), qPrintable(status_line("VmRSS:")));
    }
    viewer.close();
    return 0;
}
