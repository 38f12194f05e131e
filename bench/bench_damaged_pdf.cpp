// Damaged and hostile PDFs through the entry points that read every page or many of them, each
// mode in a process of its own so that /usr/bin/time -v gives its peak memory:
//
//   bench_damaged_pdf count PAGES CLAIM   a tree of PAGES pages whose nodes claim CLAIM: open, the
//                                         page sizes, and a look at every page's images as
//                                         whole-document OCR takes them (stopped after 60 s)
//   bench_damaged_pdf text PAGES          PAGES pages each drawing a form 2^40 times, but for one
//                                         page of text in the middle: every page's text, as
//                                         exact-search indexing reads it
//   bench_damaged_pdf copy PAGES          the same file: page-number detection of one copy from
//                                         its last page, as the clipboard assistant makes it
//   bench_damaged_pdf viewer PAGES|CLAIM  the viewer opening the file (with "viewer 1 150000"
//                                         the lying tree), until every page shows an image or
//                                         is marked damaged (stopped after 300 s); pages laid out
//   bench_damaged_pdf longtext GLYPHS     one page whose one text operator shows GLYPHS letters (a
//                                         kilobyte for a million): the page's text, as import reads it
//   bench_damaged_pdf jpeg W H [C]        one page drawing a progressive JPEG whose frame declares
//                                         W x H with C components (1 by default): the page drawn at
//                                         300 dpi as OCR draws it, then its text
//   bench_damaged_pdf jpx W H [C]         the same with a JPEG 2000 codestream (3 components by default)
//   bench_damaged_pdf picture FILE        page 1 of a PDF made elsewhere (a poster whose picture is
//                                         too large to decode whole): drawn at 300 dpi as OCR draws
//                                         it, with the share of its pixels that are not white
//   bench_damaged_pdf repeated LISTINGS   one page listed LISTINGS times in the page tree, then a
//                                         second page: open, the page sizes, every page's text
//   bench_damaged_pdf viewer-repeated LISTINGS   the viewer opening that file, as viewer does
//   bench_damaged_pdf large FILLS         three pages, the first painting FILLS half-transparent
//                                         fills over itself: drawn at 1200 % until it runs out,
//                                         then its text on this and another handle, it and page 2
//                                         at 100 %, and it at 1200 % again
//   bench_damaged_pdf ahead LEVELS        a line of text, then forms drawing each other twice a
//                                         level, LEVELS deep: the page's text on two handles
//   bench_damaged_pdf reindex LEVELS      the same page with a phrase after the forms and a second
//                                         page with the phrase: indexed with a 300 s budget, page
//                                         1 drawn at 300 % with a 100 ms budget, indexed again;
//                                         the phrase's hits after each
//   bench_damaged_pdf next                three pages, the first two each drawing a form 2^40
//                                         times: page 1 at 100 % until it runs out, then page 2
//                                         at 100 % and at 200 % on another handle (what each was
//                                         given shows in its message), and page 3
//   bench_damaged_pdf honest PAGES        PAGES page objects in object streams sharing one content
//                                         stream (ten bytes a page): open, the page sizes and the
//                                         first page's text; page-number detection of a copy from
//                                         page 1; exact-search indexing; peak memory at the end
//   bench_damaged_pdf viewer-honest PAGES the viewer opening that file, until page 1 shows
//                                         (stopped after 300 s); peak memory at the end
//
// The files are made here (a few kilobytes). Times are wall-clock from the call of the step.

#include "../tests/support/process_memory.h"
#include "../tests/support/raw_pdf.h"

#include "core/page_detector.h"
#include "core/search_engine.h"
#include "database/db_manager.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

using namespace velmoran;

namespace {

QString write_file(const QString& folder, const QByteArray& bytes)
{
    const QString path = folder + QStringLiteral("/bench.pdf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

double seconds(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

int count_mode(const QString& folder, int pages, qint64 claim)
{
    const QString path = write_file(folder, test::lying_page_tree_pdf(pages, claim, pages > 3 ? 3 : 1));
    QElapsedTimer clock;
    clock.start();
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    const int count = document.page_count();
    std::size_t sizes = 0;
    try {
        sizes = document.page_sizes().size();
    } catch (const std::exception& failure) {
        std::printf("page sizes failed: %s\n", failure.what());
    }
    std::printf("open: page count %d, %zu page sizes, %.3f s\n", count, sizes, seconds(clock));
    clock.restart();
    int looked = 0, with_images = 0;
    for (int page = 0; page < count && clock.elapsed() < 60000; ++page, ++looked) {
        try {
            if (!document.page(page).images().empty())
                ++with_images;
        } catch (const pdf::PdfError&) {
            ++with_images; // as whole-document OCR counts a page it cannot look at
        }
    }
    std::printf("image look-up: %d of %d pages in %.3f s%s\n", looked, count, seconds(clock),
                looked < count ? " (stopped)" : "");
    return 0;
}

int text_mode(const QString& folder, int pages)
{
    const QString path = write_file(folder, test::doubling_text_forms_pdf(pages, 40, {pages / 2}));
    QElapsedTimer clock;
    clock.start();
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    int read = 0;
    for (int page = 0; page < document.page_count(); ++page) {
        // What the indexer should do: a page that cannot be read is skipped, the rest are read.
        try {
            if (!document.page(page).text().isEmpty())
                ++read;
        } catch (const std::exception& failure) {
            std::printf("page %d: %s\n", page + 1, failure.what());
        }
    }
    std::printf("text of %d pages: %d read, %.3f s\n", document.page_count(), read, seconds(clock));
    return 0;
}

int copy_mode(const QString& folder, int pages)
{
    const QString path = write_file(folder, test::doubling_text_forms_pdf(pages, 40, {pages / 2}));
    DatabaseManager::initialize_schema();
    auto connection = DatabaseManager::connect();
    connection->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'book', 'Bench')"),
                        {path});
    const qint64 source_id = connection->execute(QStringLiteral("SELECT last_insert_rowid()")).fetchone()->value(0).toLongLong();
    connection->commit();
    QElapsedTimer clock;
    clock.start();
    PageNumberResolver resolver(pdf::PdfDocument::open(path), source_id);
    const PageNumberResolution result = resolver.resolve(pages - 1);
    std::printf("page-number detection of one copy from page %d of %d: %.3f s\n", pages, pages, seconds(clock));
    Q_UNUSED(result);
    return 0;
}

int long_text_mode(const QString& folder, int glyphs)
{
    const QString path = write_file(folder, test::long_text_operator_pdf(glyphs));
    QElapsedTimer clock;
    clock.start();
    const pdf::PageTextResult text = pdf::PdfDocument::open(path).page_text(0);
    std::printf("text of one operator of %d glyphs: %s, %lld letters, %.3f s\n", glyphs,
                text.read ? "read" : qPrintable(text.failure), static_cast<long long>(text.text.count(QLatin1Char('a'))),
                seconds(clock));
    return 0;
}

int image_mode(const QString& folder, const QByteArray& bytes)
{
    const QString path = write_file(folder, bytes);
    QElapsedTimer clock;
    clock.start();
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    try {
        const QImage image = document.page(0).render(300.0 / 72.0);
        std::printf("drawn at 300 dpi: %dx%d, the image %s, %.3f s\n", image.width(), image.height(),
                    image.pixel(image.width() / 2, image.height() / 2) == qRgb(255, 255, 255) ? "left out" : "drawn",
                    seconds(clock));
    } catch (const std::exception& failure) {
        std::printf("drawing failed: %s, %.3f s\n", failure.what(), seconds(clock));
    }
    clock.restart();
    const pdf::PageTextResult text = document.page_text(0);
    std::printf("text: %s, %.3f s\n", text.read ? qPrintable(text.text.trimmed()) : qPrintable(text.failure),
                seconds(clock));
    return 0;
}

int picture_mode(const QString& path)
{
    QElapsedTimer clock;
    clock.start();
    try {
        const QImage image = pdf::PdfDocument::open(path).page(0).render(300.0 / 72.0);
        qint64 inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            const uchar* row = image.constScanLine(y);
            for (int x = 0; x < 3 * image.width(); x += 3)
                inked += row[x] != 255 || row[x + 1] != 255 || row[x + 2] != 255;
        }
        std::printf("drawn at 300 dpi: %dx%d, %.1f %% not white, %.3f s\n", image.width(), image.height(),
                    100.0 * double(inked) / (double(image.width()) * image.height()), seconds(clock));
    } catch (const std::exception& failure) {
        std::printf("drawing failed: %s, %.3f s\n", failure.what(), seconds(clock));
    }
    return 0;
}

int repeated_mode(const QString& folder, int listings)
{
    const QString path = write_file(folder, test::repeated_page_pdf(listings));
    QElapsedTimer clock;
    clock.start();
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    const std::size_t sizes = document.page_sizes().size();
    std::printf("open: page count %d, %zu page sizes, %.3f s\n", document.page_count(), sizes, seconds(clock));
    clock.restart();
    int read = 0;
    for (int page = 0; page < document.page_count() && clock.elapsed() < 60000; ++page)
        read += document.page_text(page).read ? 1 : 0;
    std::printf("text of every page: %d read, %.3f s\n", read, seconds(clock));
    return 0;
}

// The viewer opening the file: until every page shows an image or is marked damaged, or with
// `first_page_only` until page 1 shows (stopped after 300 s).
int viewer_mode(const QString& folder, const QByteArray& bytes, bool first_page_only = false)
{
    const QString path = write_file(folder, bytes);
    DatabaseManager::initialize_schema();
    PDFViewer viewer;
    viewer.resize(1366, 768);
    viewer.show();
    QElapsedTimer clock;
    clock.start();
    viewer.load_pdf(path, 1, 1);
    const double loaded = seconds(clock);
    // The document opens on a worker; its pages are laid out when it is there.
    bool opened = false;
    viewer.when_opened([&opened] { opened = true; });
    while (!opened && clock.elapsed() < 300000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (first_page_only) {
        const auto shown = [&] {
            return !viewer.page_widgets.isEmpty() && viewer.page_widgets[0] != nullptr
                   && viewer.page_widgets[0]->has_rendered_pixmap();
        };
        while (!shown() && clock.elapsed() < 300000)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        std::printf("viewer: load_pdf returned in %.3f s; %d pages; page 1 %s %.3f s; peak memory %lld MB\n", loaded,
                    viewer.page_count, shown() ? "shown after" : "not shown after", seconds(clock),
                    static_cast<long long>(test::process_status_kb("VmHWM:") / 1024));
        viewer.close();
        return 0;
    }
    const auto settled = [&]() {
        if (viewer.page_widgets.size() < viewer.page_count)
            return false;
        for (int page = 0; page < viewer.page_count; ++page) {
            viewer.scroll_to_page(page);
            const PDFPageLabel* canvas = viewer.page_widgets[page];
            if (!canvas->has_rendered_pixmap() && !canvas->is_damaged())
                return false;
        }
        return true;
    };
    bool done = false;
    while (!(done = settled()) && clock.elapsed() < 300000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("viewer: load_pdf returned in %.3f s; %d pages, %lld laid out; every page drawn or marked damaged "
                "%s %.3f s\n",
                loaded, viewer.page_count, static_cast<long long>(viewer.page_widgets.size()),
                done ? "after" : "not yet after", seconds(clock));
    viewer.close();
    return 0;
}

// Runs `step` and prints how long it took and how it ended.
void timed(const char* name, const std::function<QString()>& step)
{
    QElapsedTimer clock;
    clock.start();
    QString outcome;
    try {
        outcome = step();
    } catch (const std::exception& failure) {
        outcome = QStringLiteral("failed: ") + QString::fromUtf8(failure.what());
    }
    std::printf("%-36s %8.3f s  %s\n", name, seconds(clock), qPrintable(outcome.left(100)));
}

int large_mode(const QString& folder, int fills)
{
    const QString path = write_file(folder, test::costly_when_large_pdf(fills));
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    const pdf::PdfDocument other = pdf::PdfDocument::open(path);
    const auto drawn = [](const pdf::PdfDocument& handle, int page, double scale) {
        const QImage image = handle.page(page).render(scale);
        return QStringLiteral("%1 x %2").arg(image.width()).arg(image.height());
    };
    const auto text = [](const pdf::PdfDocument& handle, int page) {
        const pdf::PageTextResult result = handle.page_text(page);
        return result.read ? result.text.trimmed() : QStringLiteral("not read: ") + result.failure;
    };
    timed("page 1 at 1200 %", [&] { return drawn(document, 0, 12.0); });
    timed("page 1 text", [&] { return text(document, 0); });
    timed("page 1 text, another handle", [&] { return text(other, 0); });
    timed("page 1 at 100 %, another handle", [&] { return drawn(other, 0, 1.0); });
    timed("page 2 at 100 %", [&] { return drawn(document, 1, 1.0); });
    timed("page 1 at 1200 % again", [&] { return drawn(other, 0, 12.0); });
    return 0;
}

int ahead_mode(const QString& folder, int levels)
{
    const QString path = write_file(folder, test::text_around_costly_forms_pdf("Lantern harbour before the forms",
                                                                               "After the forms", levels));
    const auto text = [&] {
        const pdf::PageTextResult result = pdf::PdfDocument::open(path).page_text(0);
        return QStringLiteral("%1 characters%2, starting \"%3\"")
            .arg(result.text.size())
            .arg(result.read ? QString() : QStringLiteral(" (") + result.failure + u')')
            .arg(result.text.left(32).trimmed());
    };
    timed("text of the page", text);
    timed("text of the page, another handle", text);
    return 0;
}

// A project holding one source of the file, in a fresh database.
struct LinkedSource {
    qint64 project;
    qint64 source;
    qint64 link;
};

LinkedSource add_linked_source(const QString& path)
{
    DatabaseManager::initialize_schema();
    auto connection = DatabaseManager::connect();
    const auto insert = [&](const QString& sql, const QVariantList& values) {
        connection->execute(sql, values);
        const qint64 id = connection->execute(QStringLiteral("SELECT last_insert_rowid()")).fetchone()->value(0).toLongLong();
        connection->commit();
        return id;
    };
    const qint64 project = insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Bench')"), {});
    const qint64 source
        = insert(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language) VALUES (?, 'book', 'Bench', 'en')"),
                 {path});
    const qint64 link = insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                               {project, source});
    return {project, source, link};
}

int reindex_mode(const QString& folder, int levels)
{
    const QString path = write_file(folder, test::text_around_costly_forms_pdf("Opening line of the page", "Signal lamp phrase",
                                                                               levels, "Signal lamp phrase once more"));
    const auto [project, source, link] = add_linked_source(path);
    const auto hits = [&] {
        return QStringLiteral("%1 hits").arg(SearchEngine::search_exact(QStringLiteral("signal lamp phrase"), project).size());
    };
    pdf::set_page_time_budget(std::chrono::seconds(300));
    timed("index", [&] {
        SearchEngine::index_source(source, link);
        return hits();
    });
    pdf::set_page_time_budget(std::chrono::milliseconds(100));
    timed("page 1 at 300 %, 100 ms budget", [&] {
        const QImage image = pdf::PdfDocument::open(path).page(0).render(3.0);
        return QStringLiteral("%1 x %2").arg(image.width()).arg(image.height());
    });
    timed("index again", [&] {
        SearchEngine::index_source(source, link);
        return hits();
    });
    SearchEngine::clear_exact_search_memory_caches();
    timed("search from the stored files", hits);
    return 0;
}

int next_page_mode(const QString& folder)
{
    const QString path = write_file(folder, test::doubling_text_forms_pdf(3, 40, {2}));
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    const pdf::PdfDocument other = pdf::PdfDocument::open(path);
    const auto drawn = [](const pdf::PdfDocument& handle, int page, double scale) {
        const QImage image = handle.page(page).render(scale);
        return QStringLiteral("%1 x %2").arg(image.width()).arg(image.height());
    };
    timed("page 1 at 100 %", [&] { return drawn(document, 0, 1.0); });
    timed("page 2 at 100 %, another handle", [&] { return drawn(other, 1, 1.0); });
    timed("page 2 at 200 %, another handle", [&] { return drawn(other, 1, 2.0); });
    timed("page 3 at 100 %", [&] { return drawn(document, 2, 1.0); });
    return 0;
}

int honest_mode(const QString& folder, int pages)
{
    const QByteArray bytes = test::honest_pages_pdf(pages);
    const QString path = write_file(folder, bytes);
    std::printf("%d page objects in %lld bytes\n", pages, static_cast<long long>(bytes.size()));
    timed("open, page sizes, page 1 text", [&] {
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        const std::size_t sizes = document.page_sizes().size();
        return QStringLiteral("%1 pages, %2 sizes, \"%3\"").arg(document.page_count()).arg(sizes).arg(document.page_text(0).text.trimmed());
    });
    const auto [project, source, link] = add_linked_source(path);
    timed("page-number detection, copy of page 1", [&] {
        PageNumberResolver resolver(pdf::PdfDocument::open(path), source);
        resolver.resolve(0);
        return QString();
    });
    timed("index", [&] {
        SearchEngine::index_source(source, link);
        return QStringLiteral("%1 hits").arg(SearchEngine::search_exact(QStringLiteral("same words"), project).size());
    });
    std::printf("peak memory %lld MB\n", static_cast<long long>(test::process_status_kb("VmHWM:") / 1024));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir home;
    qputenv("VELMORAN_HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const int pages = argc > 2 ? std::max(1, atoi(argv[2])) : 8;
    const qint64 claim = argc > 3 ? QByteArray(argv[3]).toLongLong() : 0;
    QTemporaryDir files;
    if (mode == QLatin1String("count"))
        return count_mode(files.path(), pages, claim > 0 ? claim : 150000);
    if (mode == QLatin1String("text"))
        return text_mode(files.path(), pages);
    if (mode == QLatin1String("copy"))
        return copy_mode(files.path(), pages);
    if (mode == QLatin1String("viewer"))
        return viewer_mode(files.path(), claim > 0 ? test::lying_page_tree_pdf(pages, claim)
                                                   : test::doubling_text_forms_pdf(pages, 40, {pages / 2}));
    if (mode == QLatin1String("longtext"))
        return long_text_mode(files.path(), pages);
    if (mode == QLatin1String("picture") && argc > 2)
        return picture_mode(QString::fromLocal8Bit(argv[2]));
    const int components = argc > 4 ? std::max(1, atoi(argv[4])) : 0;
    if (mode == QLatin1String("jpeg"))
        return image_mode(files.path(), test::progressive_jpeg_pdf(pages, int(claim), components > 0 ? components : 1));
    if (mode == QLatin1String("jpx"))
        return image_mode(files.path(), test::jpx_pdf(pages, int(claim), components > 0 ? components : 3));
    if (mode == QLatin1String("repeated"))
        return repeated_mode(files.path(), pages);
    if (mode == QLatin1String("viewer-repeated"))
        return viewer_mode(files.path(), test::repeated_page_pdf(pages));
    if (mode == QLatin1String("large"))
        return large_mode(files.path(), argc > 2 ? pages : 600);
    if (mode == QLatin1String("ahead"))
        return ahead_mode(files.path(), argc > 2 ? pages : 40);
    if (mode == QLatin1String("reindex"))
        return reindex_mode(files.path(), argc > 2 ? pages : 18);
    if (mode == QLatin1String("next"))
        return next_page_mode(files.path());
    if (mode == QLatin1String("honest"))
        return honest_mode(files.path(), argc > 2 ? pages : 300000);
    if (mode == QLatin1String("viewer-honest"))
        return viewer_mode(files.path(), test::honest_pages_pdf(argc > 2 ? pages : 300000), true);
    std::fprintf(stderr, "usage: bench_damaged_pdf count|text|copy|viewer PAGES [CLAIM] | longtext GLYPHS | "
                         "jpeg|jpx W H [C] | repeated|viewer-repeated LISTINGS | large FILLS | ahead LEVELS | "
                         "reindex LEVELS | next | honest|viewer-honest PAGES\n");
    return 2;
}
