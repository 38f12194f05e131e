// Find in document and passage focus on long and dense documents.
//
//   bench_viewer_find [file.pdf] [--query TEXT]
//
// Without a file, a document of about 500 pages is made by merging copies of a Debian
// documentation PDF (libtasn1-doc) with mutool. Measured:
// 1. find: the viewer scans the whole document for the query ("the" by default) on its worker;
//    reported are the longest time the GUI thread went without its event loop meanwhile and the
//    whole scan's time;
// 2. passage focus: on the page with the most characters, a passage of about 160 characters with
//    every 29th letter damaged (so no exact hit: the approximate search runs) is placed among the
//    page's units 30 times; reported are the median and the longest attempt, and whether it was
//    placed.
// With --screenshots DIR, instead: the split view with marks in both panes and the active match,
// a scanned page while it is recognised (its badge) and a focused passage, grabbed to PNG files.

#include "event_loop_stalls.h"
#include "viewer_bench_app.h"

#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/pdf_viewer_passage_focus.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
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

void bench_find(const QString& file, const QString& query)
{
    PDFViewer viewer;
    viewer.resize(1000, 800);
    viewer.show();
    viewer.load_pdf(file, 1, 1);
    QElapsedTimer opening;
    opening.start();
    while (viewer.is_opening() && opening.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::printf("find: %d pages, query \"%s\"\n", viewer.page_count, qPrintable(query));
    const bench::StallFigures figures = bench::measure_stalls(
        [&] {
            const QSignalBlocker no_debounce(viewer.search_input);
            viewer.search_input->setText(query);
            viewer._run_pdf_search();
        },
        [&] { return !viewer._pdf_search_scanning; }, 600000);
    std::printf("  longest stall %.2f ms; whole scan %.0f ms; %lld matches\n", figures.longest_ms, figures.total_ms,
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

void wait_until(const std::function<bool()>& done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeout_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void settle(int ms)
{
    wait_until([] { return false; }, ms);
}

QString make_scanned_pdf(const QString& folder)
{
    const QString page = folder + QStringLiteral("/scan.txt");
    QFile text(folder + QStringLiteral("/text.txt"));
    if (!text.open(QIODevice::WriteOnly))
        return {};
    text.write("%%MediaBox 0 0 595 842\n%%Font HE Helvetica\n"
               "BT /HE 26 Tf 60 720 Td (A scanned page of a book) Tj ET\n"
               "BT /HE 16 Tf 60 680 Td (Its words exist only as pixels until they are recognised.) Tj ET\n");
    text.close();
    QProcess process;
    process.start(QStringLiteral("mutool"), {QStringLiteral("create"), QStringLiteral("-o"), folder + QStringLiteral("/text.pdf"),
                                             folder + QStringLiteral("/text.txt")});
    process.waitForFinished(60000);
    process.start(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("120"),
                                             QStringLiteral("-o"), folder + QStringLiteral("/scan.png"),
                                             folder + QStringLiteral("/text.pdf"), QStringLiteral("1")});
    process.waitForFinished(60000);
    QFile content(page);
    if (!content.open(QIODevice::WriteOnly))
        return {};
    content.write(QStringLiteral("%%MediaBox 0 0 595 842\n%%Image Im1 %1/scan.png\nq 595 0 0 842 0 0 cm /Im1 Do Q\n")
                      .arg(folder)
                      .toUtf8());
    content.close();
    process.start(QStringLiteral("mutool"), {QStringLiteral("create"), QStringLiteral("-o"), folder + QStringLiteral("/scan.pdf"), page});
    process.waitForFinished(60000);
    return folder + QStringLiteral("/scan.pdf");
}

int screenshots(const QString& folder, const QString& work)
{
    {
        SplitPDFViewer view;
        view.resize(1500, 900);
        view.show();
        view.load_pdf(DEBIAN_PDF, 1, 1);
        view.open_second_viewer(DEBIAN_PDF, 2, 1);
        settle(600);
        view.shared_tools->search_input->setText(QStringLiteral("ASN.1"));
        wait_until([&] { return !view.primary_viewer->_pdf_search_matches.isEmpty()
                                && !view.secondary_viewer->_pdf_search_scanning
                                && !view.primary_viewer->_pdf_search_scanning; },
                   20000);
        settle(300);
        view.shared_tools->next_button->click();
        view.shared_tools->next_button->click();
        settle(1500);
        view.grab().save(folder + QStringLiteral("/split_find.png"));
    }
    {
        const QString scan = make_scanned_pdf(work);
        PDFViewer viewer;
        viewer.resize(900, 800);
        viewer.show();
        viewer.load_pdf(scan, 3, 1);
        // The badge sits at the page's bottom: the whole page in view.
        viewer._set_zoom_percentage(50);
        wait_until([&] { return !viewer.page_widgets.isEmpty() && viewer.page_widgets[0]->ocr_processing(); }, 20000);
        settle(150);
        viewer.grab().save(folder + QStringLiteral("/scanned_badge.png"));
        wait_until([&] { return !viewer.page_widgets[0]->ocr_processing(); }, 60000);
        // The fast profile's second pass may read every word again: the anchor picks the first reading.
        PassageAnchor first;
        first.character_offset = 0;
        const bool selected = viewer.page_widgets[0]->select_passage(QStringLiteral("Its words exist only as pixels"), first);
        std::fprintf(stderr, "recognised page: %lld units, passage selected: %d\n",
                     static_cast<long long>(viewer.page_widgets[0]->words.size()), int(selected));
        settle(200);
        viewer.grab().save(folder + QStringLiteral("/scanned_recognised.png"));
    }
    {
        PDFViewer viewer;
        viewer.resize(1000, 850);
        viewer.show();
        viewer.load_pdf(DEBIAN_PDF, 4, 1);
        settle(500);
        SemanticOpenTarget target;
        target.project_id = 1;
        target.source_id = 4;
        target.page_number = 6;
        target.passage = QStringLiteral("the library");
        const pdf::PdfDocument document = pdf::PdfDocument::open(DEBIAN_PDF);
        const QString page_text = document.page(6).text();
        target.passage = text::mid(text::collapse_whitespace(page_text), 200, 120);
        viewer.focus_passage(target);
        wait_until([&] { return viewer.page_widgets[6]->has_selection(); }, 8000);
        settle(500);
        viewer.grab().save(folder + QStringLiteral("/focused_passage.png"));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bench::ViewerBenchApp app(argc, argv);

    QStringList arguments = app.arguments().mid(1);
    QString query = QStringLiteral("the");
    if (const int at = arguments.indexOf(QStringLiteral("--query")); at >= 0 && at + 1 < arguments.size()) {
        query = arguments[at + 1];
        arguments.remove(at, 2);
    }
    QTemporaryDir work;
    if (const int at = arguments.indexOf(QStringLiteral("--screenshots")); at >= 0 && at + 1 < arguments.size())
        return screenshots(arguments[at + 1], work.path());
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
