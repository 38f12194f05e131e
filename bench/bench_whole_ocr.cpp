// Whole-document OCR of a 20-page A4 scan made here, with the time of each run split into
// rendering, language choice (orientation and script detection included), the Tesseract PDF
// passes, assembly (pages, information, outline, saving, activation) and the index rebuild.
// Needs the tesseract command with eng and osd.
//   cmake --build build --target bench_whole_ocr && build/bench/bench_whole_ocr [runs] [pages] [sideways]
// With "sideways" every page is fed in a quarter turn clockwise, on a landscape A4 page. With the
// path of a PDF instead, the scan is made of that document's first pages (a real text set in its
// own fonts, e.g. a manual from /usr/share/doc), drawn at 150 dpi in grey as a scanner would:
//   build/bench/bench_whole_ocr 3 12 /usr/share/doc/libtasn1-doc/libtasn1.pdf
// With "sizes" it instead reports the searchable copy's size against the scan's for two-page A4
// scans stored as grey JPEG, one-bit G4 and colour JPEG at 200 dpi:
//   build/bench/bench_whole_ocr sizes
#include "core/ocr_processor.h"

#include "app_paths.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

int PAGES = 20; // the second argument, when given
bool SIDEWAYS = false; // the third argument is "sideways"
QString PRINTED; // the third argument when it names a PDF: its pages are what the scan shows
const QString WORDS = QStringLiteral(
    "the quick brown fox jumps over a lazy dog while researchers read scanned sources and "
    "collect citations from every chapter of the book before the library closes tonight");

// An A4 scan: text drawn into a 150 dpi image per page, with an outline and information.
void make_document(const QString& path)
{
    const QString drawn = path + QStringLiteral(".qt.pdf");
    {
        QPdfWriter writer(drawn);
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QPageSize::A4));
        if (SIDEWAYS)
            writer.setPageOrientation(QPageLayout::Landscape);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter pdf(&writer);
        const QStringList words = WORDS.split(QLatin1Char(' '));
        for (int page = 0; page < PAGES; ++page) {
            QImage image(1240, 1754, QImage::Format_RGB888);
            image.fill(Qt::white);
            {
                QPainter p(&image);
                QFont font(QStringLiteral("DejaVu Serif"));
                font.setPixelSize(30);
                p.setFont(font);
                p.setPen(Qt::black);
                for (int line = 0; line < 36; ++line) {
                    QStringList text;
                    for (int w = 0; w < 9; ++w)
                        text << words.at((page * 7 + line * 9 + w) % words.size());
                    p.drawText(QPointF(110, 150 + line * 42), text.join(QLatin1Char(' ')));
                }
            }
            if (page > 0)
                writer.newPage();
            if (SIDEWAYS)
                pdf.drawImage(QRectF(0, 0, 842, 595), image.transformed(QTransform().rotate(90)));
            else
                pdf.drawImage(QRectF(0, 0, 595, 842), image);
        }
    }
    pdf::PdfWriter writer;
    writer.append_pages(drawn);
    pdf::PdfMetadata metadata;
    metadata.title = QStringLiteral("Benchmark scan");
    metadata.author = QStringLiteral("Bench");
    writer.set_metadata(metadata);
    std::vector<pdf::OutlineEntry> outline;
    for (int page = 0; page < PAGES; page += 5)
        outline.push_back({1, QStringLiteral("Chapter %1").arg(page / 5 + 1), page});
    writer.set_outline(outline);
    writer.close_sources();
    writer.save(path);
    QFile::remove(drawn);
}

// A scan of the printed document's first pages: each page drawn at 150 dpi, in grey, as the only
// content of a page of the same size.
void make_document_from_printed(const QString& path)
{
    const pdf::PdfDocument printed = pdf::PdfDocument::open(PRINTED);
    PAGES = std::min(PAGES, printed.page_count());
    const QString drawn = path + QStringLiteral(".qt.pdf");
    {
        QPdfWriter writer(drawn);
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setPageSize(QPageSize(printed.page(0).rect().size(), QPageSize::Point));
        QPainter pdf(&writer);
        for (int page = 0; page < PAGES; ++page) {
            const pdf::PdfPage source = printed.page(page);
            const QSizeF size = source.rect().size();
            if (page > 0) {
                writer.setPageSize(QPageSize(size, QPageSize::Point));
                writer.newPage();
            }
            pdf.drawImage(QRectF(QPointF(0, 0), size), source.render(150.0 / 72.0).convertToFormat(QImage::Format_Grayscale8));
        }
    }
    pdf::PdfWriter writer;
    writer.append_pages(drawn);
    pdf::PdfMetadata metadata;
    metadata.title = QStringLiteral("Scanned manual");
    writer.set_metadata(metadata);
    writer.close_sources();
    writer.save(path);
    QFile::remove(drawn);
}

// A two-page A4 scan drawn at 200 dpi and stored as a scanner would store it.
void make_stored_scan(const QString& path, pdf::PageImageEncoding encoding, bool colour)
{
    const QString blank = path + QStringLiteral(".blank.pdf");
    {
        QPdfWriter writer(blank);
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        writer.newPage();
    }
    pdf::PdfWriter writer;
    writer.append_pages(blank);
    const QStringList words = WORDS.split(QLatin1Char(' '));
    for (int page = 0; page < 2; ++page) {
        QImage image(1654, 2339, QImage::Format_RGB888);
        image.fill(colour ? QColor(250, 246, 236) : QColor(Qt::white));
        {
            QPainter p(&image);
            QFont font(QStringLiteral("DejaVu Serif"));
            font.setPixelSize(38);
            p.setFont(font);
            p.setPen(Qt::black);
            for (int line = 0; line < 40; ++line) {
                QStringList text;
                for (int w = 0; w < 9; ++w)
                    text << words.at((page * 7 + line * 9 + w) % words.size());
                p.drawText(QPointF(150, 200 + line * 52), text.join(QLatin1Char(' ')));
            }
            if (colour)
                p.fillRect(QRectF(1250, 60, 300, 110), QColor(190, 40, 50));
        }
        writer.underlay_page_image(page, colour ? image : image.convertToFormat(QImage::Format_Grayscale8), encoding, 75);
    }
    writer.close_sources();
    writer.save(path);
    QFile::remove(blank);
}

int report_sizes()
{
    const auto connection = DatabaseManager::connect();
    struct Kind {
        const char* name;
        pdf::PageImageEncoding encoding;
        bool colour;
    };
    const Kind kinds[] = {{"grey JPEG", pdf::PageImageEncoding::Jpeg, false},
                          {"bilevel G4", pdf::PageImageEncoding::Bilevel, false},
                          {"colour JPEG", pdf::PageImageEncoding::Jpeg, true}};
    int n = 0;
    for (const Kind& kind : kinds) {
        const QString scan = QDir(get_paths().library_dir).filePath(QStringLiteral("kind_%1.pdf").arg(++n));
        make_stored_scan(scan, kind.encoding, kind.colour);
        const qint64 scan_bytes = QFileInfo(scan).size();
        const qint64 source = connection
                                  ->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language) "
                                                           "VALUES (?, 'book', 'Scan', 'en')"),
                                            {scan})
                                  .lastrowid();
        connection->commit();
        if (!process_ocr(source)) {
            std::printf("%s failed: %s\n", kind.name, qPrintable(get_last_error().value_or(QString())));
            return 1;
        }
        const QString copy = connection->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {source})
                                 .fetchone()
                                 ->value(QStringLiteral("file_path"))
                                 .toString();
        const qint64 copy_bytes = QFileInfo(copy).size();
        std::printf("%-12s scan %8lld bytes, searchable copy %8lld bytes, ratio %.2f (goal <= 1.5)\n", kind.name,
                    static_cast<long long>(scan_bytes), static_cast<long long>(copy_bytes),
                    static_cast<double>(copy_bytes) / static_cast<double>(scan_bytes));
    }
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir home;
    qputenv("VELMORAN_HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const bool sizes = argc > 1 && QString::fromLocal8Bit(argv[1]) == QLatin1String("sizes");
    const int runs = argc > 1 && !sizes ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;
    if (argc > 2 && !sizes)
        PAGES = std::max(1, QString::fromLocal8Bit(argv[2]).toInt());
    SIDEWAYS = argc > 3 && QString::fromLocal8Bit(argv[3]) == QLatin1String("sideways");
    if (argc > 3 && !SIDEWAYS)
        PRINTED = QString::fromLocal8Bit(argv[3]);

    DatabaseManager::initialize_schema();
    QDir().mkpath(get_paths().library_dir);
    if (sizes)
        return report_sizes();
    const QString original = QDir(home.path()).filePath(QStringLiteral("scan.pdf"));
    if (PRINTED.isEmpty())
        make_document(original);
    else
        make_document_from_printed(original);
    const auto connection = DatabaseManager::connect();
    const qint64 project = connection->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Bench')")).lastrowid();
    connection->commit();

    std::vector<double> total, rendering, language, osd, osd_share, tesseract, assembly, reindex, rest_share;
    for (int run = 0; run < runs; ++run) {
        // Each run gets a fresh library copy: a successful run replaces the file it read.
        const QString copy = QDir(get_paths().library_dir).filePath(QStringLiteral("scan_%1.pdf").arg(run));
        QFile::copy(original, copy);
        const qint64 source = connection
                                  ->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language) "
                                                           "VALUES (?, 'book', 'Scan', 'en')"),
                                            {copy})
                                  .lastrowid();
        connection->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                            {project, source});
        connection->commit();

        ocr_processor_detail::WholeOcrTimings t;
        QElapsedTimer clock;
        clock.start();
        const bool ok = ocr_processor_detail::process_ocr_timed(source, {}, {}, {}, &t);
        const double all = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (!ok) {
            std::printf("run %d failed: %s\n", run + 1, qPrintable(get_last_error().value_or(QString())));
            return 1;
        }
        // The Tesseract runs: the PDF passes and the orientation-and-script detection children.
        const double rest = all - t.tesseract_ms - t.language_tesseract_ms;
        std::printf("run %d: total %.0f ms | preflight %.0f, rendering %.0f, language %.0f (tesseract osd %.0f, %.1f %% "
                    "of the run; %d pages detected on their own), tesseract pdf %.0f, assembly %.0f, index rebuild "
                    "%.0f | all but the tesseract runs %.1f %%\n",
                    run + 1, all, t.preflight_ms, t.rendering_ms, t.language_ms, t.language_tesseract_ms,
                    100.0 * t.language_tesseract_ms / all, t.detections, t.tesseract_ms, t.assembly_ms, t.reindex_ms,
                    100.0 * rest / all);
        // The recognised text, to compare between builds: a digest of every page's text in order.
        {
            const QString output = connection->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {source})
                                       .fetchone()
                                       ->value(QStringLiteral("file_path"))
                                       .toString();
            const pdf::PdfDocument result = pdf::PdfDocument::open(output);
            QCryptographicHash digest(QCryptographicHash::Sha256);
            for (int page = 0; page < result.page_count(); ++page)
                digest.addData(result.page(page).text().toUtf8() + '\f');
            std::printf("run %d: text of %d pages, SHA-256 %s\n", run + 1, result.page_count(),
                        digest.result().toHex().left(16).constData());
        }
        total.push_back(all);
        rendering.push_back(t.rendering_ms);
        language.push_back(t.language_ms);
        osd.push_back(t.language_tesseract_ms);
        osd_share.push_back(100.0 * t.language_tesseract_ms / all);
        tesseract.push_back(t.tesseract_ms);
        assembly.push_back(t.assembly_ms);
        reindex.push_back(t.reindex_ms);
        rest_share.push_back(100.0 * rest / all);
    }
    std::printf("median of %d runs, %d %s pages: total %.0f ms | rendering %.0f, language %.0f (tesseract osd %.0f, "
                "%.1f %% of the run; goal < 10 %%), tesseract pdf %.0f, assembly %.0f, index rebuild %.0f | all but the "
                "tesseract runs %.1f %% (goal < 10 %%)\n",
                runs, PAGES,
                PRINTED.isEmpty() ? (SIDEWAYS ? "sideways A4" : "A4") : qPrintable(QFileInfo(PRINTED).fileName() + QStringLiteral(" scan")),
                median(total), median(rendering), median(language), median(osd), median(osd_share),
                median(tesseract), median(assembly), median(reindex), median(rest_share));
    return 0;
}
