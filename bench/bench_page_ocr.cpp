// Page OCR timings on A4 scans made here: cache hits, one recognition of each kind, and how page
// OCR scales over threads. Needs the tesseract command with eng and osd.
//   cmake --build build --target bench_page_ocr && build/bench/bench_page_ocr
// With --reading-order, the recognised words of every page the viewer would recognise, as the
// viewer reads them: its character units in reading order, printed line by line. Run it from two
// builds and compare the outputs.
//   build/bench/bench_page_ocr --reading-order <dpi> <file.pdf>...
#include "core/ocr_cache.h"
#include "core/ocr_core.h"
#include "core/text_selection.h"
#include "pdf/pdf_document.h"
#include "ui/components/pdf_viewer.h"
#include "util/text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace velmoran;

namespace {

// Eight divides evenly by the thread counts main compares: one thread takes all 8 pages, four take
// 2 each, so no thread runs out of work early by design.
constexpr int PAGES = 8;
const QString WORDS = QStringLiteral(
    "the quick brown fox jumps over a lazy dog while researchers read scanned sources and "
    "collect citations from every chapter of the book before the library closes tonight");

// An A4 document of scanned pages: text drawn into a 150 dpi image per page.
void make_document(const QString& path)
{
    QPdfWriter writer(path);
    // At 72 dots an inch one painter unit is one point, so the 595 x 842 rectangle below covers
    // A4. Resolution, page size and zero margins are set before the painter opens on the writer.
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter pdf(&writer);
    const QStringList words = WORDS.split(QLatin1Char(' '));
    for (int page = 0; page < PAGES; ++page) {
        // A4 is 8.27 x 11.69 inches, which at 150 dpi gives 1240 x 1754 pixels. A new QImage holds
        // undefined pixels, hence the white fill.
        QImage image(1240, 1754, QImage::Format_RGB888);
        image.fill(Qt::white);
        {
            // This painter lives in its own block so that it has finished with the image before
            // the image is drawn into the PDF.
            QPainter p(&image);
            QFont font(QStringLiteral("DejaVu Serif"));
            font.setPixelSize(30);
            p.setFont(font);
            p.setPen(Qt::black);
            // The last baseline is 150 + 35 * 42 = 1620, still inside the 1754 rows.
            for (int line = 0; line < 36; ++line) {
                QStringList text;
                for (int w = 0; w < 9; ++w)
                    text << words.at((page * 7 + line * 9 + w) % words.size());
                p.drawText(QPointF(110, 150 + line * 42), text.join(QLatin1Char(' ')));
            }
        }
        // The writer already starts on a page, so a break before page 0 would leave an empty first
        // one.
        if (page > 0)
            writer.newPage();
        // The page gets only the picture and no text of its own, so its words can come only from
        // recognition.
        pdf.drawImage(QRectF(0, 0, 595, 842), image);
    }
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count averages the middle
// two: for 1000 samples, those at 499 and 500. No samples give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Recognises `pages` with viewer_fast words on `threads` threads, each with its own document.
double pages_on_threads(const QString& path, int threads)
{
    // The time covers starting the threads, opening each document and waiting for the slowest
    // thread, not recognition alone.
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the thread may not have started
        // yet. The references stay valid because every thread is waited for before the function
        // returns.
        workers.emplace_back(QThread::create([&, t] {
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            // Pages are dealt out by stride: with 4 threads, thread 1 reads pages 1 and 5. No page
            // is read twice in a run.
            for (int page = t; page < PAGES; page += threads) {
                const pdf::PdfPage p = document.page(page);
                extract_page_ocr_word_ratios(&p, std::nullopt, std::nullopt, QStringLiteral("en"), 20.0, 3.1,
                                             QStringLiteral("viewer_fast"));
            }
        }));
        workers.back()->start();
    }
    for (auto& w : workers)
        w->wait();
    return clock.elapsed() / 1000.0;
}

// Every page of the files that the viewer recognises (a raster image and fewer than 120
// characters), read at `dpi` as the viewer reads them, without the page's own characters.
int reading_order(int dpi, const QStringList& files)
{
    int pages = 0;
    for (const QString& file : files) {
        // A failure ends only the file it occurs in. Pages already printed stay in the output and
        // the next file follows.
        try {
            const pdf::PdfDocument document = pdf::PdfDocument::open(file);
            for (int index = 0; index < document.page_count(); ++index) {
                const pdf::PdfPage page = document.page(index);
                if (!should_ocr_page(&page, std::nullopt, std::nullopt, 120))
                    continue;
                const double render_scale = dpi / 72.0;
                // The size of the page in pixels at `dpi`, never below 1: 595 points at 144 dpi
                // give 1190. The recognised words are laid out on this size, whatever scale
                // recognition itself uses.
                const int width = std::max(1, int(std::nearbyint(page.rect().width() * render_scale)));
                const int height = std::max(1, int(std::nearbyint(page.rect().height() * render_scale)));
                // Recognition runs at 1.5 times the render scale, kept within 2.2 to 3.1: 72 dpi
                // gives 2.2, 144 dpi gives 3.0 and 200 dpi gives 3.1.
                const PageOCRResult result =
                    extract_page_ocr_word_ratios(&page, file, index, std::nullopt, 20.0,
                                                 std::clamp(render_scale * 1.5, 2.2, 3.1), QStringLiteral("viewer_fast"));
                const auto units = OCREnrichmentWorker::_ratio_words_to_char_units(result.words, width, height).first;
                std::printf("== %s p. %d: %zu words\n", qPrintable(file), index + 1, result.words.size());
                for (const text_selection::VisualLine& line :
                     text_selection::visual_lines(text_selection::ordered_units(units)))
                    std::printf("%s\n", qPrintable(text::collapse_whitespace(text_selection::units_to_text(line.units))));
                std::fflush(stdout);
                ++pages;
            }
        } catch (const std::exception& failure) {
            std::printf("== %s: unreadable (%s)\n", qPrintable(file), failure.what());
        }
    }
    // The count goes to stderr so that stdout holds only the text to compare.
    std::fprintf(stderr, "%d pages\n", pages);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && QByteArray(argv[1]) == "--reading-order") {
        QTemporaryDir home;
        qputenv("VELMORAN_HOME", home.path().toUtf8());
        // Qt picks its platform when the application object is made, so this must come first. A
        // platform the caller has chosen is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        QStringList files;
        for (int i = 3; i < argc; ++i)
            files << QString::fromLocal8Bit(argv[i]);
        return reading_order(QByteArray(argv[2]).toInt(), files);
    }

    QTemporaryDir home;
    qputenv("VELMORAN_HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must exist before make_document, since drawing text with QFont needs a QGuiApplication.
    QGuiApplication app(argc, argv);
    const QString path = QDir(home.path()).filePath(QStringLiteral("scan.pdf"));
    make_document(path);
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    const pdf::PdfPage page = document.page(0);

    // The two timings that follow have to be real recognitions, so nothing cached may answer them.
    clear_ocr_analysis_cache(true);
    QElapsedTimer clock;
    clock.start();
    // The hit loops below repeat these arguments exactly. Change them together, or the loops may
    // time a recognition instead of a hit.
    const PageOCRResult text =
        extract_page_ocr_text(&page, path, 0, QStringLiteral("en"), 3.1, QStringLiteral("balanced"));
    const double text_s = clock.elapsed() / 1000.0;
    clock.restart();
    const PageOCRResult words =
        extract_page_ocr_word_ratios(&page, path, 0, QStringLiteral("en"), 20.0, 3.1, QStringLiteral("viewer_fast"));
    const double words_s = clock.elapsed() / 1000.0;
    std::printf("balanced text, A4 at 3.1: %.2f s (%lld characters)\n", text_s,
                static_cast<long long>(text.ocr_text.size()));
    std::printf("viewer_fast words, A4 at 3.1: %.2f s (%zu words)\n", words_s, words.words.size());

    std::vector<double> memory, disk;
    for (int i = 0; i < 1000; ++i) {
        QElapsedTimer t;
        t.start();
        extract_page_ocr_text(&page, path, 0, QStringLiteral("en"), 3.1, QStringLiteral("balanced"));
        memory.push_back(t.nsecsElapsed() / 1e6);
    }
    for (int i = 0; i < 50; ++i) {
        // Cleared before the timer starts, and on each pass, because the previous pass would
        // otherwise leave its result in memory. The false leaves the disk copy that is being
        // timed.
        clear_ocr_analysis_cache(false);
        QElapsedTimer t;
        t.start();
        const PageOCRResult hit = extract_page_ocr_text(&page, path, 0, QStringLiteral("en"), 3.1, QStringLiteral("balanced"));
        disk.push_back(t.nsecsElapsed() / 1e6);
        // Compared after the time is taken, so the check does not count towards it.
        if (hit.ocr_text != text.ocr_text)
            std::printf("disk hit differs!\n");
    }
    std::printf("memory hit: median %.3f ms\n", median(memory));
    std::printf("disk hit: median %.3f ms\n", median(disk));

    // Both runs read the same pages, so the ratio compares equal work: 8 s against 2.5 s prints as
    // 3.20x.
    const double one = pages_on_threads(path, 1);
    const double four = pages_on_threads(path, 4);
    std::printf("%d pages, viewer_fast words: 1 thread %.2f s, 4 threads %.2f s, speed-up %.2fx\n", PAGES, one, four,
                one / four);
    return 0;
}
