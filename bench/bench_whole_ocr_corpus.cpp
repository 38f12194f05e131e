// Whole-document OCR over a list of PDFs, each copied into a fresh library as a source needing
// OCR and converted twice: once as imported, and once more after its copy is marked as needing
// OCR again (as "Apply OCR" on a converted source does). For every file and run it writes what
// each page of the file the source then points to holds: the run's status for the page, the
// length and a digest of its text with the text's start, and a digest of its images as the file
// stores them (read with mutool, encoded). Run 0 is the source as it was. The rows of two builds
// are compared line by line.
//   cmake --build build --target bench_whole_ocr_corpus
//   build/bench/bench_whole_ocr_corpus <list> <output.tsv> [shard count]
#include "app_paths.h"
#include "core/ocr_processor.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "pdf_list.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace velmoran;

namespace {

QByteArray digest(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(12);
}

QByteArray stored_image(const QString& path, int xref)
{
    QProcess mutool;
    mutool.start(QStringLiteral("mutool"), {QStringLiteral("show"), QStringLiteral("-be"), path, QString::number(xref)});
    mutool.waitForFinished(120000);
    return mutool.readAllStandardOutput();
}

// One row per page of `path`: file, run, page, status, text length, text digest, images digest,
// the text's start.
void write_pages(QFile& out, const QString& name, int run, const QString& path, const QStringList& statuses)
{
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        for (int i = 0; i < document.page_count(); ++i) {
            QString text;
            QByteArray images;
            QString failure;
            try {
                const pdf::PdfPage page = document.page(i);
                text = page.text();
                for (const pdf::PageImage& image : page.images())
                    images += stored_image(path, image.xref);
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            const QString prefix = QStringLiteral("Page %1 of ").arg(i + 1);
            QString status;
            for (const QString& line : statuses)
                if (line.startsWith(prefix))
                    status = line.mid(line.indexOf(QLatin1Char('(')));
            const QString collapsed = text.simplified();
            out.write(QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8\n")
                          .arg(name)
                          .arg(run)
                          .arg(i + 1)
                          .arg(bench::one_line(status))
                          .arg(collapsed.size())
                          .arg(QString::fromLatin1(digest(collapsed.toUtf8())))
                          .arg(images.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(digest(images)))
                          .arg(failure.isEmpty() ? bench::one_line(collapsed.left(60)) : QStringLiteral("! ") + failure)
                          .toUtf8());
        }
    } catch (const std::exception& error) {
        out.write(QStringLiteral("%1\t%2\t-\tunreadable: %3\n").arg(name).arg(run).arg(QString::fromUtf8(error.what())).toUtf8());
    }
    out.flush();
}

QString file_path_of(qint64 source)
{
    return DatabaseManager::connect()
        ->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {source})
        .fetchone()
        ->value(QStringLiteral("file_path"))
        .toString();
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
    std::optional<bench::CorpusRun> corpus = bench::corpus_run(argc, argv, "bench_whole_ocr_corpus");
    if (!corpus)
        return 2;
    DatabaseManager::initialize_schema();
    QDir().mkpath(get_paths().library_dir);
    QFile& out = *corpus->output;
    int n = 0;
    for (const QString& original : corpus->paths) {
        const QString name = QFileInfo(original).fileName();
        const QString copy = QDir(get_paths().library_dir).filePath(QStringLiteral("source_%1.pdf").arg(++n));
        QFile::copy(original, copy);
        write_pages(out, name, 0, copy, {});
        const auto connection = DatabaseManager::connect();
        const qint64 source = connection
                                  ->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language, "
                                                           "ocr_required) VALUES (?, 'book', 'Scan', 'en', 1)"),
                                            {copy})
                                  .lastrowid();
        connection->commit();
        for (int run = 1; run <= 2; ++run) {
            QStringList statuses;
            QElapsedTimer clock;
            clock.start();
            const bool ok = process_ocr(source, {}, {}, [&](const QString& line) { statuses << line; });
            const double seconds = double(clock.elapsed()) / 1000.0;
            const QString message = get_last_error().value_or(QString());
            out.write(QStringLiteral("%1\t%2\t-\t%3\t%4 s\t%5\n")
                          .arg(name)
                          .arg(run)
                          .arg(ok ? QStringLiteral("ok") : QStringLiteral("failed"))
                          .arg(seconds, 0, 'f', 1)
                          .arg(bench::one_line(message))
                          .toUtf8());
            std::printf("%s run %d: %s in %.1f s %s\n", qPrintable(name), run, ok ? "ok" : "failed", seconds,
                        qPrintable(message));
            write_pages(out, name, run, file_path_of(source), statuses);
            if (!ok)
                break;
            connection->execute(QStringLiteral("UPDATE sources SET ocr_required = 1 WHERE id = ?"), {source});
            connection->commit();
        }
    }
    return 0;
}
