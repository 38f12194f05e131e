// The viewer's page pipeline on a long document.
//
//   bench_viewer [file.pdf] [--screenshot out.png]
//
// Without a file, a document of 504 pages is made by merging a Debian documentation PDF
// (libtasn1-doc) 14 times with mutool. Measured, with an empty render cache:
// 1. load to first page: from the call of load_pdf until page 1 shows its image (best of 3);
// 2. reading scroll: the view moves one page at a time through the first 120 pages, each step
//    waiting until the page in view shows its image; reported as pages rendered per second;
// 3. fling scroll: the scroll bar runs from top to bottom in 40 steps of 16 ms, then the
//    viewer settles; reported as the time to settle and the pages it rendered on the way.
// With --screenshot the viewer is shown on the file at 75 %, scrolled into page 2, and grabbed.

#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/components/pdf_viewer.h"
#include "ui/theme.h"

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

#include <cstdio>

using namespace velmoran;

namespace {

const QString DEBIAN_PDF = QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");

QString make_long_pdf(const QString& folder)
{
    const QString out = folder + QStringLiteral("/long.pdf");
    QStringList arguments{QStringLiteral("merge"), QStringLiteral("-o"), out};
    for (int copy = 0; copy < 14; ++copy)
        arguments << DEBIAN_PDF;
    QProcess process;
    process.start(QStringLiteral("mutool"), arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return {};
    return out;
}

bool wait_for(const std::function<bool()>& condition, int timeout_ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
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
    // Nothing runs once every page near the view has its image and the queue is served.
    const auto [first, last] = viewer._visible_page_range();
    for (int page = std::max(0, first - 2); page <= std::min(viewer.page_count - 1, last + 2); ++page)
        if (!viewer.page_widgets[page]->has_rendered_pixmap() || viewer.page_widgets[page]->words.isEmpty())
            return false;
    return true;
}

int screenshot(const QString& file, const QString& out)
{
    PDFViewer viewer;
    viewer.resize(1300, 860);
    viewer.show();
    if (!exposed(viewer))
        return 1;
    viewer.load_pdf(file, 1, 1);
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
    QTemporaryDir home;
    qputenv("VELMORAN_HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    DatabaseManager::initialize_schema();
    ThemeManager::apply_theme(app);
    I18n::instance().load(QStringLiteral("en"));

    QStringList arguments = app.arguments().mid(1);
    QString screenshot_path;
    if (const int at = arguments.indexOf(QStringLiteral("--screenshot")); at >= 0 && at + 1 < arguments.size()) {
        screenshot_path = arguments[at + 1];
        arguments.remove(at, 2);
    }
    QTemporaryDir work;
    QString file = arguments.value(0);
    if (!screenshot_path.isEmpty())
        return screenshot(file.isEmpty() ? DEBIAN_PDF : file, screenshot_path);
    if (file.isEmpty())
        file = make_long_pdf(work.path());
    if (file.isEmpty()) {
        std::fprintf(stderr, "no PDF to measure\n");
        return 1;
    }

    {
        QElapsedTimer timer;
        timer.start();
        const pdf::PdfDocument document = pdf::PdfDocument::open(file);
        const double open_ms = timer.nsecsElapsed() / 1e6;
        for (int page = 0; page < document.page_count(); ++page)
            document.page_size(page);
        std::printf("PDF layer alone: open %.1f ms, open and all page sizes %.1f ms\n", open_ms,
                    timer.nsecsElapsed() / 1e6);
    }

    PDFViewer viewer;
    viewer.resize(1100, 850);
    viewer.show();
    exposed(viewer);

    double best_first_page = 1e9;
    for (int round = 0; round < 3; ++round) {
        viewer.clear_pdf();
        PDFViewer::clear_runtime_caches();
        wait_for([&]() { return true; });
        QElapsedTimer timer;
        timer.start();
        viewer.load_pdf(file, 1, 1);
        const double opened_ms = timer.nsecsElapsed() / 1e6;
        if (!wait_for([&]() { return viewer.page_widgets.value(0) && viewer.page_widgets[0]->has_rendered_pixmap(); }))
            return 1;
        const double first_ms = timer.nsecsElapsed() / 1e6;
        best_first_page = std::min(best_first_page, first_ms);
        std::printf("round %d: %d pages, load_pdf returned after %.1f ms, first page shown after %.1f ms\n", round + 1,
                    viewer.page_count, opened_ms, first_ms);
    }
    std::printf("load to first page shown: %.1f ms (best of 3)\n", best_first_page);

    // Reading scroll, page by page.
    wait_for([&]() { return idle(viewer); });
    PDFViewer::clear_runtime_caches();
    viewer.clear_pdf();
    viewer.load_pdf(file, 1, 1);
    wait_for([&]() { return idle(viewer); });
    const int before = int(viewer.loaded_page_indexes().size());
    QElapsedTimer reading;
    reading.start();
    const int steps = std::min(120, viewer.page_count - 1);
    for (int page = 1; page <= steps; ++page) {
        viewer.scroll_to_page(page);
        if (!wait_for([&]() { return viewer.page_widgets[page]->has_rendered_pixmap(); }))
            return 1;
    }
    const double reading_s = reading.nsecsElapsed() / 1e9;
    const int rendered = int(viewer.loaded_page_indexes().size()) - before;
    std::printf("reading scroll: %d steps in %.2f s, %d pages rendered, %.1f pages/s\n", steps, reading_s, rendered,
                rendered / reading_s);

    // Fling to the end.
    viewer.scroll_to_page(0);
    wait_for([&]() { return idle(viewer); });
    const int before_fling = int(viewer.loaded_page_indexes().size());
    QElapsedTimer fling;
    fling.start();
    QScrollBar* bar = scroll_bar(viewer);
    for (int step = 1; step <= 40; ++step) {
        bar->setValue(bar->maximum() * step / 40);
        pause_ms(16);
    }
    wait_for([&]() { return idle(viewer); });
    std::printf("fling scroll over %d pages: settled after %.0f ms, %d pages rendered on the way\n", viewer.page_count,
                fling.nsecsElapsed() / 1e6, int(viewer.loaded_page_indexes().size()) - before_fling);
    viewer.close();
    return 0;
}
