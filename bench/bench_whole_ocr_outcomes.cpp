// Whole-document OCR over a list of PDFs, one row each: what the run answered, and what the file
// the source then points at holds, page by page (size in points, words of its text, images), so
// two builds' rows can be compared file by file. Each file is copied into a fresh library first;
// the list's files are never touched. Needs the tesseract command.
//   cmake --build build --target bench_whole_ocr_outcomes
//   build/bench/bench_whole_ocr_outcomes <list> <output.tsv> [shard count]
// Columns: file, outcome (ok / failed), message, milliseconds, pages of the source, the source's
// words, whether the copied original is still there, pages of the file pointed at, and for each
// of its pages "width x height / words / images"; then whether the import's test takes the file
// for a scan, and the source's row after the run ("processed/required", and "same bytes" when the
// row still names the copied original and it is byte for byte the listed file). With
// BENCH_SCANNED_ONLY set, files the import's test does not take for scans are left out.
#include "core/ocr_processor.h"

#include "app_paths.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "pdf_list.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace velmoran;

namespace {

qint64 words_of(const QString& text)
{
    qint64 words = 0;
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        if (std::any_of(word.begin(), word.end(), [](QChar c) { return c.isLetterOrNumber(); }))
            ++words;
    return words;
}

struct Pages {
    int count = -1;
    qint64 words = 0;
    QStringList each;
};

Pages pages_of(const QString& path)
{
    Pages out;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        out.count = document.page_count();
        for (int i = 0; i < out.count; ++i) {
            try {
                const pdf::PdfPage page = document.page(i);
                const qint64 words = words_of(page.text());
                out.words += words;
                out.each << QStringLiteral("%1x%2/%3/%4")
                                .arg(std::lround(page.rect().width()))
                                .arg(std::lround(page.rect().height()))
                                .arg(words)
                                .arg(page.images().size());
            } catch (const std::exception& failure) {
                out.each << QStringLiteral("unread(%1)").arg(bench::one_line(QString::fromUtf8(failure.what())));
            }
        }
    } catch (const std::exception& failure) {
        out.each << QStringLiteral("unopened(%1)").arg(bench::one_line(QString::fromUtf8(failure.what())));
    }
    return out;
}

bool same_bytes(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    return first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly) && first.readAll() == second.readAll();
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
    std::optional<bench::CorpusRun> run = bench::corpus_run(argc, argv, "bench_whole_ocr_outcomes");
    if (!run)
        return 2;
    DatabaseManager::initialize_schema();
    QDir().mkpath(get_paths().library_dir);
    const auto connection = DatabaseManager::connect();
    int n = 0;
    for (const QString& listed : run->paths) {
        const QString copy = QDir(get_paths().library_dir).filePath(QStringLiteral("source_%1.pdf").arg(++n));
        QFile::remove(copy);
        if (!QFile::copy(listed, copy)) {
            run->output->write(QStringLiteral("%1\tuncopied\n").arg(listed).toUtf8());
            continue;
        }
        const bool scanned = is_scanned_pdf(copy);
        if (!scanned && qEnvironmentVariableIsSet("BENCH_SCANNED_ONLY")) {
            QFile::remove(copy);
            continue;
        }
        const Pages before = pages_of(copy);
        const qint64 source = connection
                                  ->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, language, "
                                                           "ocr_required) VALUES (?, 'book', 'Scan', 'en', 1)"),
                                            {copy})
                                  .lastrowid();
        connection->commit();
        QElapsedTimer clock;
        clock.start();
        const bool ok = process_ocr(source);
        const qint64 elapsed = clock.elapsed();
        const QString message = get_last_error().value_or(QString());
        const auto stored = connection->execute(QStringLiteral("SELECT file_path, ocr_processed, ocr_required FROM sources "
                                                               "WHERE id = ?"),
                                                {source})
                                .fetchone();
        const QString pointed = stored->value(QStringLiteral("file_path")).toString();
        const Pages after = pages_of(pointed);
        QString state = QStringLiteral("%1/%2").arg(stored->value(QStringLiteral("ocr_processed")).toInt())
                            .arg(stored->value(QStringLiteral("ocr_required")).toInt());
        if (pointed == copy && same_bytes(copy, listed))
            state += QStringLiteral(" same bytes");
        const QString row = QStringList{listed,
                                        ok ? QStringLiteral("ok") : QStringLiteral("failed"),
                                        bench::one_line(message),
                                        QString::number(elapsed),
                                        QString::number(before.count),
                                        QString::number(before.words),
                                        QFileInfo::exists(copy) ? QStringLiteral("original kept")
                                                                : QStringLiteral("original gone"),
                                        QString::number(after.count),
                                        after.each.join(QLatin1Char(' ')),
                                        scanned ? QStringLiteral("scanned") : QStringLiteral("not scanned"),
                                        state}
                                .join(QLatin1Char('\t'));
        run->output->write(row.toUtf8() + '\n');
        run->output->flush();
        std::printf("%s\n", qPrintable(row));
    }
    return 0;
}
