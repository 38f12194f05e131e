// Find in document and passage focus on long and dense documents.
//
//   bench_viewer_find [file.pdf] [--query TEXT]
//
// Without a file, a document of about 500 pages is made by merging copies of a Debian
// documentation PDF (libtasn1-doc) with mutool. Measured:
// 1. find: the viewer scans the whole document for the query ("the" by default) in its timed
//    slices; reported are the longest slice, the median slice and the whole scan's time;
// 2. passage focus: on the page with the most characters, a passage of about 160 characters with
//    every 29th letter damaged (so no exact hit: the approximate search runs) is placed among the
//    page's units 30 times; reported are the median and the longest attempt, and whether it was
//    placed.

#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/pdf_viewer_passage_focus.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

const QString DEBIAN_PDF = QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");

QString make_long_pdf(const QString& folder, int pages)
{
    int copy_pages = 36;
    try {
        copy_pages = std::max(1, pdf::PdfDocument::open(DEBIAN_PDF).page_count());
    } catch (const std::exception&) {
    }
    const QString out = folder + QStringLiteral("/long.pdf");
    QStringList arguments{QStringLiteral("merge"), QStringLiteral("-o"), out};
    for (int copy = 0; copy < std::max(1, (pages + copy_pages - 1) / copy_pages); ++copy)
        arguments << DEBIAN_PDF;
    QProcess process;
    process.start(QStringLiteral("mutool"), arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return {};
    return out;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times every tick of a timer's handlers by delivering the tick itself.
class TickTimer : public QObject {
public:
    std::vector<double> ticks_ms;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Timer)
            return false;
        QElapsedTimer clock;
        clock.start();
        watched->removeEventFilter(this);
        QCoreApplication::sendEvent(watched, event);
        watched->installEventFilter(this);
        ticks_ms.push_back(clock.nsecsElapsed() / 1e6);
        return true;
    }
};

void bench_find(const QString& file, const QString& query)
{
    PDFViewer viewer;
    viewer.resize(1000, 800);
    viewer.show();
    viewer.load_pdf(file, 1, 1);
    std::printf("find: %d pages, query \"%s\"\n", viewer.page_count, qPrintable(query));
    TickTimer ticks;
    viewer._pdf_search_scan_timer->installEventFilter(&ticks);
    QElapsedTimer whole;
    bool started = false;
    QObject::connect(viewer._pdf_search_scan_timer, &QTimer::timeout, &viewer, [&]() {
        if (!started) {
            started = true;
            whole.start();
        }
    });
    viewer.search_input->setText(query);
    QElapsedTimer limit;
    limit.start();
    while ((!started || viewer._pdf_search_scan_timer->isActive()) && limit.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double total_ms = whole.nsecsElapsed() / 1e6;
    const double longest = ticks.ticks_ms.empty() ? 0.0 : *std::max_element(ticks.ticks_ms.begin(), ticks.ticks_ms.end());
    std::printf("  %zu slices, longest %.2f ms, median %.2f ms; whole scan %.0f ms; %lld matches\n",
                ticks.ticks_ms.size(), longest, median(ticks.ticks_ms), total_ms,
                static_cast<long long>(viewer._pdf_search_matches.size()));
}

void bench_focus(const QString& file)
{
    const pdf::PdfDocument document = pdf::PdfDocument::open(file);
    TextUnits densest;
    for (int page = 0; page < document.page_count(); ++page) {
        TextUnits units = PageRenderWorker::_extract_char_units(document.page(page), 132 / 72.0);
        if (units.size() > densest.size())
            densest = std::move(units);
    }
    PDFPageLabel canvas(0);
    canvas.words = densest;
    const TextUnits& ordered = canvas._ordered_units();
    QString page_text;
    for (const TextUnit& unit : ordered)
        page_text += unit.text;
    // A passage from the middle of the page, damaged so that it has no exact hit.
    const QString clean = text::mid(page_text, text::length(page_text) / 2, 160);
    QString damaged;
    int letters = 0;
    for (const QString& character : text::split_code_points(clean)) {
        const bool letter = character.size() == 1 && character[0].isLetter();
        damaged += letter && ++letters % 29 == 0 ? QStringLiteral("#") : character;
    }
    std::vector<double> attempts;
    std::optional<std::pair<int, int>> placed;
    for (int run = 0; run < 30; ++run) {
        QElapsedTimer clock;
        clock.start();
        placed = _find_focus_unit_range(ordered, damaged);
        attempts.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::printf("passage focus: page of %lld units, passage of %lld characters (%lld normalised)\n",
                static_cast<long long>(ordered.size()), static_cast<long long>(text::length(damaged)),
                static_cast<long long>(text::length(_normalize_focus_text(damaged))));
    std::printf("  approximate search: median %.2f ms, longest %.2f ms; placed: %s\n", median(attempts),
                *std::max_element(attempts.begin(), attempts.end()), placed ? "yes" : "no");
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
    QString query = QStringLiteral("the");
    if (const int at = arguments.indexOf(QStringLiteral("--query")); at >= 0 && at + 1 < arguments.size()) {
        query = arguments[at + 1];
        arguments.remove(at, 2);
    }
    QTemporaryDir work;
    QString file = arguments.value(0);
    if (file.isEmpty())
        file = make_long_pdf(work.path(), 500);
    if (file.isEmpty()) {
        std::fprintf(stderr, "no document\n");
        return 1;
    }
    bench_find(file, query);
    bench_focus(file);
    return 0;
}
