#include "core/ocr_processor.h"

#include "app_paths.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/ocr_core.h"
#include "core/page_ocr_test_support.h"
#include "core/search_engine.h"
#include "core/semantic_services.h"
#include "database/db_manager.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"
#include "support/poster_fixtures.h"
#include "support/process_memory.h"
#include "support/raw_pdf.h"
#include "support/temp_storage.h"
#include "util/text.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <mutex>

using namespace velmoran;

namespace {

const QString SYSTEM_TESSERACT = QStringLiteral("/usr/bin/tesseract");
const QString SYSTEM_MODELS = QStringLiteral("/usr/share/tesseract-ocr/5/tessdata");

// One scanned page: lines of text drawn into an image that fills a page of that size.
struct ScanPage {
    QSizeF size_pt;
    QStringList lines;
};

// A scanned PDF: image-only pages made with Qt, gathered by the PDF layer into a document that
// has exactly the information and outline asked for (none unless given).
void make_scan(const QString& path, const std::vector<ScanPage>& pages, const pdf::PdfMetadata& metadata = {},
               const std::vector<pdf::OutlineEntry>& outline = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString drawn = path + QStringLiteral(".qt.pdf");
    {
        QPdfWriter writer(drawn);
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setPageSize(QPageSize(pages.front().size_pt, QPageSize::Point));
        QPainter painter(&writer);
        for (size_t p = 0; p < pages.size(); ++p) {
            const ScanPage& page = pages[p];
            if (p > 0) {
                writer.setPageSize(QPageSize(page.size_pt, QPageSize::Point));
                writer.newPage();
            }
            const double dpi = 150;
            QImage image(static_cast<int>(page.size_pt.width() * dpi / 72), static_cast<int>(page.size_pt.height() * dpi / 72),
                         QImage::Format_RGB888);
            image.fill(Qt::white);
            {
                QPainter ink(&image);
                QFont font(QStringLiteral("DejaVu Sans"));
                font.setPixelSize(static_cast<int>(16 * dpi / 72));
                ink.setFont(font);
                ink.setPen(Qt::black);
                for (qsizetype i = 0; i < page.lines.size(); ++i)
                    ink.drawText(QPointF(12 * dpi / 72, (30 + 30 * i) * dpi / 72), page.lines[i]);
            }
            painter.drawImage(QRectF(QPointF(0, 0), page.size_pt), image);
        }
    }
    pdf::PdfWriter writer;
    writer.append_pages(drawn);
    if (!metadata.is_empty())
        writer.set_metadata(metadata);
    if (!outline.empty())
        writer.set_outline(outline);
    writer.close_sources();
    writer.save(path);
    QFile::remove(drawn);
}

// A one-page scan stored as a scanner would store it: the lines drawn at 200 dpi, fed in turned
// clockwise by `turn`, kept as a grey or colour JPEG or a one-bit G4 image. Returns where the
// words lie on the page (fractions of the page as shown).
std::vector<test::DrawnWord> make_stored_scan(const QString& path, pdf::PageImageEncoding encoding, bool colour, int turn)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString drawn_pdf = path + QStringLiteral(".drawn.pdf");
    const auto drawn = test::make_scanned_pdf(drawn_pdf,
                                              {QStringLiteral("Reading scanned pages"), QStringLiteral("with Tesseract works"),
                                               QStringLiteral("even when turned around")},
                                              360, QStringLiteral("DejaVu Sans"), 16, 200, turn);
    const pdf::PdfPage drawn_page = pdf::PdfDocument::open(drawn_pdf).page(0);
    const QSizeF size = drawn_page.rect().size();
    QImage image = drawn_page.render(200.0 / 72.0);
    if (colour) {
        QPainter stamp(&image);
        stamp.fillRect(QRectF(image.width() * 0.82, image.height() * 0.05, image.width() * 0.1, image.height() * 0.1),
                       QColor(200, 30, 40));
    } else {
        image = image.convertToFormat(QImage::Format_Grayscale8);
    }
    const QString blank = path + QStringLiteral(".blank.pdf");
    {
        QPdfWriter writer(blank);
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setPageSize(QPageSize(size, QPageSize::Point));
        QPainter painter(&writer);
    }
    pdf::PdfWriter writer;
    writer.append_pages(blank);
    writer.underlay_page_image(0, image, encoding, 75);
    writer.close_sources();
    writer.save(path);
    QFile::remove(drawn_pdf);
    QFile::remove(blank);
    return drawn;
}

const ScanPage SMALL_PAGE{QSizeF(240, 70), {QStringLiteral("Lantern harbour")}};

// A page of a scan as damaged files hold it: a grey JPEG of `lines` at 200 dpi, 420 x 140
// points, drawn by `draw` (its "%W %H" the picture's size) on a page of media box `box`.
struct BoxedScanPage {
    QByteArray box;
    QByteArray draw;
    QStringList lines;
};

QByteArray boxed_scan_pdf(const std::vector<BoxedScanPage>& pages)
{
    constexpr double WIDTH = 420, HEIGHT = 140, DPI = 200;
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", {}};
    QByteArray kids;
    for (const BoxedScanPage& page : pages) {
        QImage image(int(WIDTH * DPI / 72), int(HEIGHT * DPI / 72), QImage::Format_Grayscale8);
        image.fill(Qt::white);
        {
            QPainter ink(&image);
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPixelSize(int(16 * DPI / 72));
            ink.setFont(font);
            ink.setPen(Qt::black);
            for (qsizetype i = 0; i < page.lines.size(); ++i)
                ink.drawText(QPointF(12 * DPI / 72, (30 + 30 * i) * DPI / 72), page.lines[i]);
        }
        QByteArray jpeg;
        QBuffer sink(&jpeg);
        sink.open(QIODevice::WriteOnly);
        image.save(&sink, "JPEG", 90);
        const qsizetype first = objects.size() + 1;
        kids += QByteArray::number(first) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [" + page.box + "] /Contents " + QByteArray::number(first + 1)
                       + " 0 R /Resources << /XObject << /Im " + QByteArray::number(first + 2) + " 0 R >> >> >>";
        QByteArray draw = page.draw;
        draw.replace("%W", QByteArray::number(WIDTH)).replace("%H", QByteArray::number(HEIGHT));
        objects << test::pdf_stream({}, draw);
        objects << test::pdf_stream("/Type /XObject /Subtype /Image /Width " + QByteArray::number(image.width())
                                        + " /Height " + QByteArray::number(image.height())
                                        + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode",
                                    jpeg);
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(qsizetype(pages.size())) + " >>";
    return test::pdf_from_objects(objects);
}

// What a stand-in pass hands back in place of Tesseract's page: one page with one word on it.
void write_read_page(const QString& path)
{
    QPdfWriter writer(path);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 12));
    painter.drawText(QPointF(200, 400), QStringLiteral("Read"));
}

// One page of `size_pt` made with Qt: a scan of `scanned` lines drawn as a picture into `picture`
// (none when empty), and `lines` written over it as text at `font_pt` points.
void make_page(const QString& path, QSizeF size_pt, const QStringList& lines, double font_pt,
               const QRectF& picture = {}, const QStringList& scanned = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(size_pt, QPageSize::Point));
    QPainter painter(&writer);
    if (!picture.isEmpty()) {
        const double dpi = 150;
        QImage image(int(picture.width() * dpi / 72), int(picture.height() * dpi / 72), QImage::Format_RGB888);
        image.fill(QColor(250, 248, 240));
        QPainter ink(&image);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(int(16 * dpi / 72));
        ink.setFont(font);
        ink.setPen(Qt::black);
        for (qsizetype i = 0; i < scanned.size(); ++i)
            ink.drawText(QPointF(12 * dpi / 72, (30 + 30 * i) * dpi / 72), scanned[i]);
        ink.end();
        painter.drawImage(picture, image);
    }
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(font_pt);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter.drawText(QPointF(20, 20 + font_pt * 1.25 * double(i + 1)), lines[i]);
}

// `count` lines of `words` words each, taken in turn from `vocabulary`.
QStringList word_lines(const QStringList& vocabulary, int count, int words)
{
    QStringList lines;
    for (int line = 0, next = 0; line < count; ++line) {
        QStringList taken;
        for (int w = 0; w < words; ++w, ++next)
            taken << vocabulary[next % vocabulary.size()];
        lines << taken.join(QLatin1Char(' '));
    }
    return lines;
}

// The images that page `page` (0-based) of `path` draws, as the file stores them (still encoded).
QList<QByteArray> stored_images(const QString& path, int page)
{
    QList<QByteArray> stored;
    for (const pdf::PageImage& image : pdf::PdfDocument::open(path).page(page).images()) {
        QProcess mutool;
        mutool.start(QStringLiteral("mutool"), {QStringLiteral("show"), QStringLiteral("-be"), path, QString::number(image.xref)});
        mutool.waitForFinished(30000);
        stored << mutool.readAllStandardOutput();
    }
    return stored;
}

QString pdftotext(const QString& path, int page)
{
    QProcess process;
    process.start(QStringLiteral("pdftotext"), {QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"),
                                                QString::number(page), path, QStringLiteral("-")});
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

qint64 insert(const QString& sql, const QVariantList& parameters = {})
{
    const auto connection = DatabaseManager::connect();
    const qint64 id = connection->execute(sql, parameters).lastrowid();
    connection->commit();
    return id;
}

void execute(const QString& sql, const QVariantList& parameters = {})
{
    const auto connection = DatabaseManager::connect();
    connection->execute(sql, parameters);
    connection->commit();
}

QVariantMap source_row(qint64 id)
{
    const auto row = DatabaseManager::connect()->execute(QStringLiteral("SELECT * FROM sources WHERE id = ?"), {id}).fetchone();
    return row ? row->to_map() : QVariantMap{};
}

// Stale marks as the semantic services receive them; a listed link fails.
struct RecordingSemantics : SemanticServices {
    std::mutex lock;
    QList<qint64> marked;
    QList<qint64> failing;
    void mark_project_source_stale(qint64 project_source_id) override
    {
        std::lock_guard guard(lock);
        marked << project_source_id;
        if (failing.contains(project_source_id))
            throw Error(QStringLiteral("semantic state store unavailable"));
    }
};

// Records written while it lives.
struct LogCapture {
    QStringList lines;
    std::mutex lock;
    LogCapture()
    {
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString&) {
            std::lock_guard guard(lock);
            lines << log_level_name(level) + QLatin1Char(' ') + message;
        });
    }
    ~LogCapture() { logging::detach_sink(); }
    bool has(const QString& line)
    {
        std::lock_guard guard(lock);
        return lines.contains(line);
    }
};

struct Outcome {
    bool ok = false;
    std::optional<QString> error;
    QList<std::pair<int, int>> progress;
    QStringList statuses;
};

} // namespace

class TestOcrProcessorDocument : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _outside; // a folder outside the storage root
    QString _control;       // steers the stand-in command
    QString _stand_in;
    std::shared_ptr<RecordingSemantics> _semantics = std::make_shared<RecordingSemantics>();
    qint64 _project_a = 0;
    qint64 _project_b = 0;

    QString library(const QString& name) const { return QDir(get_paths().library_dir).filePath(name); }

    void control(const QString& name, const QByteArray& value) const
    {
        QFile file(QDir(_control).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(value);
    }
    void clear_control() const
    {
        for (const QString& name : QDir(_control).entryList(QDir::Files))
            QFile::remove(QDir(_control).filePath(name));
    }
    // A model folder holding `models` copied from the system's, plus `broken` as unreadable files.
    QString model_folder(const QString& name, const QStringList& models, const QStringList& broken = {}) const
    {
        const QString folder = QDir(_outside.path()).filePath(QStringLiteral("models/") + name);
        QDir().mkpath(folder);
        for (const QString& model : models)
            QFile::copy(QDir(SYSTEM_MODELS).filePath(model + QStringLiteral(".traineddata")),
                        QDir(folder).filePath(model + QStringLiteral(".traineddata")));
        for (const QString& model : broken) {
            QFile file(QDir(folder).filePath(model + QStringLiteral(".traineddata")));
            file.open(QIODevice::WriteOnly);
            file.write("not a model");
        }
        QFile::copy(QDir(SYSTEM_MODELS).filePath(QStringLiteral("pdf.ttf")), QDir(folder).filePath(QStringLiteral("pdf.ttf")));
        return folder;
    }

    qint64 add_source(const QString& path, const QVariant& language = QStringLiteral("en"))
    {
        return insert(QStringLiteral("INSERT INTO sources (file_path, file_hash, source_type, title, language, ocr_required, "
                                     "updated_at) VALUES (?, 'digest-of-import', 'book', 'Scan', ?, 1, "
                                     "'2001-02-03 04:05:06')"),
                      {path, language});
    }
    qint64 link(qint64 source_id, qint64 project_id)
    {
        return insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                      {project_id, source_id});
    }

    Outcome run(qint64 source_id, const std::function<bool()>& cancel = {},
                const std::function<void(const QString&)>& on_status = {})
    {
        Outcome out;
        out.ok = process_ocr(
            source_id, [&](int current, int total) { out.progress << std::pair{current, total}; }, cancel,
            [&](const QString& message) {
                out.statuses << message;
                if (on_status)
                    on_status(message);
            });
        out.error = get_last_error();
        return out;
    }

    static bool real_tesseract() { return QFileInfo::exists(SYSTEM_TESSERACT); }

    // A source whose file holds `bytes`, written at `path` first.
    qint64 add_written_source(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        file.close();
        return add_source(path);
    }
    // A run that was refused left the source's row and file as they were.
    void check_source_kept(qint64 id, const QVariantMap& before, const QString& path, const QByteArray& bytes)
    {
        QCOMPARE(source_row(id), before);
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), bytes);
    }
    // A run that read no word kept the file and its bytes, and left the row as it was but for the
    // note that a run has been through it, every page unread: processed, still offering OCR.
    void check_nothing_read_noted(qint64 id, const QVariantMap& before, const QString& path, const QByteArray& bytes)
    {
        QVariantMap noted = before;
        noted[QStringLiteral("ocr_processed")] = qlonglong(1);
        noted[QStringLiteral("ocr_required")] = qlonglong(1);
        check_source_kept(id, noted, path, bytes);
    }

    // The pages of `parts`, in order, as one PDF at `path`.
    static QString joined(const QString& path, const QStringList& parts)
    {
        pdf::PdfWriter writer;
        for (const QString& part : parts)
            writer.append_pages(part);
        writer.close_sources();
        writer.save(path);
        return path;
    }
    // The stand-in command's calls since "calls" was last emptied, one a line.
    QString calls() const
    {
        QFile log(QDir(_control).filePath(QStringLiteral("calls")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(_outside.isValid());
        DatabaseManager::initialize_schema();
        QDir().mkpath(get_paths().library_dir);
        _project_a = insert(QStringLiteral("INSERT INTO projects (name) VALUES ('A')"));
        _project_b = insert(QStringLiteral("INSERT INTO projects (name) VALUES ('B')"));
        install_semantic_services(_semantics);
        // Refusals and notices of a run are the interface's texts.
        I18n::instance().load(QStringLiteral("en"));
        // Indexing runs over the searchable PDF's own text layer; its page OCR would only add time.
        SearchEngine::set_page_ocr([](const QString&, int, const QString&, const CancelCallback&) { return PageOcrText{}; });

        // The command every run resolves: the storage root's runtime folder comes before the
        // search path. It hands everything to Debian's tesseract unless its control files say
        // otherwise: "models" names the model folder, "broken" fails every call, "calls" collects
        // the arguments of every call, "osd" (or "osd.N" for the Nth) is the report orientation
        // and script detection gives, "fail.N" fails the Nth PDF pass and "tsv.N" is the words'
        // table it writes, "sleep" makes the PDF pass hang for that many seconds (its process id
        // goes to "pid"), "output" names a PDF that the PDF pass
        // hands back instead of its own, and with "gate" the Nth PDF pass waits (at most 30 s) for
        // a file "open.N" before it goes on, noting in "calls" when it gave up waiting.
        _control = QDir(_outside.path()).filePath(QStringLiteral("control"));
        QDir().mkpath(_control);
        QDir().mkpath(get_paths().tesseract_runtime_dir);
        _stand_in = QDir(get_paths().tesseract_runtime_dir).filePath(QStringLiteral("tesseract"));
        QFile script(_stand_in);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nD='" + _control.toUtf8() + "'\n"
                     "[ -f \"$D/models\" ] && export TESSDATA_PREFIX=\"$(cat \"$D/models\")\"\n"
                     "[ -f \"$D/broken\" ] && { echo 'cannot run' >&2; exit 3; }\n"
                     "[ -f \"$D/calls\" ] && echo \"$*\" >> \"$D/calls\"\n"
                     "case \"$*\" in *'--psm 0'*) if [ -f \"$D/osd\" ]; then"
                     " n=$(( $(cat \"$D/osd_n\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$D/osd_n\";"
                     " f=\"$D/osd.$n\"; [ -f \"$f\" ] || f=\"$D/osd\"; cp \"$f\" \"$2.osd\"; exit 0; fi;; esac\n"
                     "case \"$*\" in *' pdf') n=$(( $(cat \"$D/pass_n\" 2>/dev/null || echo 0) + 1 ));"
                     " echo $n > \"$D/pass_n\"; [ -f \"$D/fail.$n\" ] && { echo 'recognition failed' >&2; exit 1; };"
                     " if [ -f \"$D/gate\" ]; then i=0; while [ ! -f \"$D/open.$n\" ] && [ $i -lt 600 ]; do sleep 0.05;"
                     " i=$((i+1)); done; [ -f \"$D/open.$n\" ] || echo \"gate $n stayed shut\" >> \"$D/calls\"; fi;"
                     " [ -f \"$D/tsv.$n\" ] && cp \"$D/tsv.$n\" \"$2.tsv\";; esac\n"
                     "if [ -f \"$D/sleep\" ]; then case \"$*\" in *' pdf') echo $$ > \"$D/pid\"; exec sleep \"$(cat \"$D/sleep\")\";; esac; fi\n"
                     "if [ -f \"$D/output\" ]; then case \"$*\" in *' pdf') cp \"$(cat \"$D/output\")\" \"$2.pdf\"; exit 0;; esac; fi\n"
                     "exec " + SYSTEM_TESSERACT.toUtf8() + " \"$@\"\n");
        script.close();
        QFile::setPermissions(_stand_in, QFile::permissions(_stand_in) | QFile::ExeOwner);
        reset_tesseract_runtime_cache();
    }

    void init()
    {
        if (!real_tesseract())
            QSKIP("tesseract is not installed");
        clear_control();
        // The controls change what the stand-in answers without changing the file: each case
        // starts from a command whose version and models were not asked yet, as after the
        // installer changed them.
        reset_tesseract_runtime_cache();
        _semantics->marked.clear();
        _semantics->failing.clear();
    }

    // Failures before the source is touched; for "no command" the stand-in and the search path
    // are taken away during the run.
    void preflight_failures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no command") << "missing"
                                    << "OCR requires Tesseract. See Help > FAQ for installation instructions.";
        QTest::newRow("command fails") << "broken"
                                       << "OCR requires Tesseract. See Help > FAQ for installation instructions.";
        QTest::newRow("no model") << "empty"
                                  << "Tesseract is installed but no OCR language packs were found.\n"
                                     "Please install language data. See Help > FAQ for instructions.";
        QTest::newRow("only osd") << "osd"
                                  << "No supported OCR language packs were found.\n"
                                     "Please install one of: eng, tur, spa, deu, fra, rus, jpn, chi_sim.";
    }
    void preflight_failures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, expected);
        const QString path = library(QStringLiteral("preflight_%1.pdf").arg(QTest::currentDataTag()).replace(' ', '_'));
        make_scan(path, {SMALL_PAGE});
        const qint64 id = add_source(path);
        const QVariantMap before = source_row(id);
        const QByteArray saved_path = qgetenv("PATH");
        if (setup == QLatin1String("missing")) {
            QVERIFY(QFile::rename(_stand_in, _stand_in + QStringLiteral(".away")));
            qputenv("PATH", _outside.path().toUtf8());
            reset_tesseract_runtime_cache();
        } else if (setup == QLatin1String("broken")) {
            control(QStringLiteral("broken"), "1");
        } else if (setup == QLatin1String("empty")) {
            control(QStringLiteral("models"), model_folder(QStringLiteral("empty"), {}).toUtf8());
        } else {
            control(QStringLiteral("models"), model_folder(QStringLiteral("osd"), {QStringLiteral("osd")}).toUtf8());
        }
        const Outcome out = run(id);
        if (setup == QLatin1String("missing")) {
            qputenv("PATH", saved_path);
            QVERIFY(QFile::rename(_stand_in + QStringLiteral(".away"), _stand_in));
            reset_tesseract_runtime_cache();
        }
        QVERIFY(!out.ok);
        QCOMPARE(out.error.value_or(QStringLiteral("<none>")), QString(expected));
        QCOMPARE(source_row(id), before);
        QVERIFY(out.progress.isEmpty());
        QCOMPARE(QDir(get_paths().library_dir).entryList({QStringLiteral("preflight_*_ocr*")}, QDir::Files), QStringList{});
    }

    // Several runs, the availability probe and page OCR's model listing in one process ask the
    // command for its version and its models once; a replaced command is asked again, once.
    void the_command_is_asked_for_its_version_and_models_once()
    {
        control(QStringLiteral("calls"), {});
        const auto asked = [&] {
            const QStringList lines = calls().split(QLatin1Char('\n'));
            return std::pair{int(lines.count(QStringLiteral("--version"))), int(lines.count(QStringLiteral("--list-langs")))};
        };
        const auto runs = [&](const QString& name, int count) {
            for (int n = 0; n < count; ++n) {
                const QString path = library(QStringLiteral("asked_%1_%2.pdf").arg(name).arg(n));
                make_scan(path, {SMALL_PAGE});
                const Outcome out = run(add_source(path));
                QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
                QVERIFY(is_tesseract_available());
                QVERIFY(ocr_detail::list_installed_models().contains(QStringLiteral("eng")));
            }
        };
        runs(QStringLiteral("first"), 3);
        QCOMPARE(asked(), (std::pair{1, 1}));

        // A new build of the command in place of the old one (a new file, same bytes).
        const QString replacement = _stand_in + QStringLiteral(".new");
        QVERIFY(QFile::copy(_stand_in, replacement));
        QVERIFY(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(_stand_in).constData()) == 0);
        runs(QStringLiteral("replaced"), 2);
        QCOMPARE(asked(), (std::pair{2, 2}));
    }

    // The next page is drawn while Tesseract reads this one: each page's pass waits, at a gate,
    // until the drawing of the page after it has begun. Pages keep their order in the copy.
    void the_next_page_is_drawn_while_this_one_is_read()
    {
        const int pages = 4;
        const QString output = QDir(_outside.path()).filePath(QStringLiteral("gate_page.pdf"));
        write_read_page(output);
        control(QStringLiteral("output"), output.toUtf8());
        control(QStringLiteral("calls"), {});
        control(QStringLiteral("gate"), "1");
        // The last page has no next page to wait for.
        control(QStringLiteral("open.%1").arg(pages), "1");
        std::mutex lock;
        QStringList order;
        ocr_processor_detail::set_drawing_observer([&](int index) {
            {
                std::lock_guard guard(lock);
                order << QStringLiteral("draw %1").arg(index + 1);
            }
            // Drawing page index i (i >= 1) opens the gate of the pass of the page before it.
            if (index > 0)
                control(QStringLiteral("open.%1").arg(index), "1");
        });
        const auto detach = qScopeGuard([] { ocr_processor_detail::set_drawing_observer({}); });
        std::vector<ScanPage> scan;
        for (int page = 0; page < pages; ++page)
            scan.push_back({QSizeF(200 + 20 * page, 70), {QStringLiteral("Page %1").arg(page + 1)}});
        const QString path = library(QStringLiteral("drawn_ahead.pdf"));
        make_scan(path, scan);
        const qint64 id = add_source(path);
        const Outcome out = run(id, {}, [&](const QString& status) {
            std::lock_guard guard(lock);
            order << status.section(QLatin1Char(' '), 0, 1).toLower();
        });
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        QVERIFY2(!calls().contains(QStringLiteral("stayed shut")), qPrintable(calls()));
        // Drawing n + 1 began before page n was done, and no page was drawn twice.
        for (int page = 1; page < pages; ++page)
            QVERIFY2(order.indexOf(QStringLiteral("draw %1").arg(page + 1)) < order.indexOf(QStringLiteral("page %1").arg(page)),
                     qPrintable(order.join(QStringLiteral(", "))));
        QCOMPARE(order.filter(QStringLiteral("draw ")).size(), pages);
        // The stand-in hands back one blank page for each; the page images show which page is where:
        // the scan's pages grow wider, and so do their images.
        const pdf::PdfDocument result = pdf::PdfDocument::open(source_row(id).value("file_path").toString());
        QCOMPARE(result.page_count(), pages);
        int width = 0;
        for (int page = 0; page < pages; ++page) {
            const std::vector<pdf::PageImage> images = result.page(page).images();
            QCOMPARE(int(images.size()), 1);
            QVERIFY2(images[0].width > width, qPrintable(QString::number(images[0].width)));
            width = images[0].width;
        }
    }

    // The whole road: three pages of different sizes, an outline and document information, two
    // projects, a semantic seam whose first mark fails.
    void scanned_source_becomes_searchable()
    {
        const QString path = library(QStringLiteral("x.pdf"));
        pdf::PdfMetadata metadata;
        metadata.title = QStringLiteral("Field notes");
        metadata.author = QStringLiteral("Ada Example");
        metadata.subject = QStringLiteral("Harbours");
        metadata.keywords = QStringLiteral("sea, light");
        metadata.creator = QStringLiteral("Scanner");
        metadata.producer = QStringLiteral("Scan station");
        metadata.creation_date = QStringLiteral("D:20200102030405Z");
        metadata.modification_date = QStringLiteral("D:20210102030405Z");
        metadata.trapped = QStringLiteral("False");
        const std::vector<pdf::OutlineEntry> outline = {
            {1, QStringLiteral("Part one"), 0}, {2, QStringLiteral("Details"), 1}, {1, QStringLiteral("Part two"), 2}};
        make_scan(path,
                  {{QSizeF(300, 110), {QStringLiteral("Alpha harbour lighthouse")}},
                   {QSizeF(340, 90), {QStringLiteral("Bravo meadow orchard")}},
                   {QSizeF(280, 130), {QStringLiteral("Charlie canyon river")}}},
                  metadata, outline);
        const qint64 id = add_source(path);
        const qint64 link_a = link(id, _project_a);
        const qint64 link_b = link(id, _project_b);
        _semantics->failing << link_a;
        const QVariantMap before = source_row(id);
        const std::vector<QSizeF> sizes = pdf::PdfDocument::open(path).page_sizes();

        LogCapture log;
        const Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        QVERIFY(!out.error);

        const QString output = QFileInfo(library(QStringLiteral("x_ocr.pdf"))).canonicalFilePath();
        QVERIFY(!output.isEmpty());
        const pdf::PdfDocument result = pdf::PdfDocument::open(output);
        QCOMPARE(result.page_count(), 3);
        for (int i = 0; i < 3; ++i) {
            const QSizeF size = result.page_size(i);
            QVERIFY2(std::abs(size.width() - sizes[i].width()) <= 1 && std::abs(size.height() - sizes[i].height()) <= 1,
                     qPrintable(QStringLiteral("page %1: %2x%3").arg(i).arg(size.width()).arg(size.height())));
        }
        QVERIFY2(pdftotext(output, 1).contains(QStringLiteral("lighthouse")), qPrintable(pdftotext(output, 1)));
        QVERIFY2(pdftotext(output, 2).contains(QStringLiteral("orchard")), qPrintable(pdftotext(output, 2)));
        QVERIFY2(pdftotext(output, 3).contains(QStringLiteral("canyon")), qPrintable(pdftotext(output, 3)));
        QCOMPARE(result.metadata(), metadata);
        QCOMPARE(result.outline(), outline);

        // The row points at the new file; only the four activation columns changed.
        QVariantMap after = source_row(id);
        QCOMPARE(after.value("file_path").toString(), output);
        QCOMPARE(after.value("ocr_processed").toInt(), 1);
        QCOMPARE(after.value("ocr_required").toInt(), 0);
        QVERIFY(after.value("updated_at").toString() != before.value("updated_at").toString());
        QVariantMap expected = before;
        for (const char* column : {"file_path", "ocr_processed", "ocr_required", "updated_at"})
            expected[column] = after.value(column);
        QCOMPARE(after, expected);
        QCOMPARE(after.value("file_hash").toString(), QStringLiteral("digest-of-import"));

        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(out.progress, (QList<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
        QVERIFY(out.statuses.size() >= 3);
        for (int i = 0; i < 3; ++i) {
            const QString status = out.statuses[i];
            const QString prefix = QStringLiteral("Page %1 of 3 (").arg(i + 1);
            QVERIFY2(status.startsWith(prefix) && status.endsWith(QLatin1Char(')')), qPrintable(status));
            const QStringList models = status.mid(prefix.size()).chopped(1).split(QLatin1Char('+'));
            for (const QString& model : models)
                QVERIFY2(QStringList({"eng", "tur", "deu"}).contains(model), qPrintable(status));
        }

        // Every link was marked stale and indexed again, the failing mark only logged.
        QCOMPARE(_semantics->marked, (QList<qint64>{link_a, link_b}));
        QVERIFY(log.has(QStringLiteral("ERROR Could not invalidate semantic index after OCR for project_source_id=%1").arg(link_a)));
        QVERIFY(log.has(QStringLiteral("INFO OCR completed successfully for source_id=%1").arg(id)));
        // Result pages count from 0.
        for (const qint64 project : {_project_a, _project_b}) {
            const auto hits = SearchEngine::search_exact(QStringLiteral("orchard"), project);
            QVERIFY2(std::any_of(hits.begin(), hits.end(),
                                 [&](const ExactSearchResult& r) { return r.source_id == id && r.page_number == 1; }),
                     qPrintable(QString::number(project)));
        }
    }

    // The free name is the first of _ocr, _ocr_2, _ocr_3 ...; a processed source converted again
    // takes the number after its own instead of gaining another "_ocr", even where a lower
    // number is free again. A user's file whose name only looks like a numbered copy is no copy.
    void output_names_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << "paper.pdf" << QStringList{} << "paper_ocr.pdf";
        QTest::newRow("first taken") << "paper.pdf" << QStringList{"paper_ocr.pdf"} << "paper_ocr_2.pdf";
        QTest::newRow("two taken") << "paper.pdf" << QStringList{"paper_ocr.pdf", "paper_ocr_2.pdf"} << "paper_ocr_3.pdf";
        QTest::newRow("a link dangles") << "paper.pdf" << QStringList{"@paper_ocr.pdf"} << "paper_ocr_2.pdf";
        QTest::newRow("a user's name with a year") << "thesis_ocr_2019.pdf" << QStringList{} << "thesis_ocr_2019_ocr.pdf";
    }
    void output_names()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, taken);
        QFETCH(QString, expected);
        const QString folder = library(QStringLiteral("names_%1").arg(QTest::currentDataTag()).replace(' ', '_').remove('\''));
        const QString path = QDir(folder).filePath(source);
        make_scan(path, {SMALL_PAGE});
        for (const QString& name : taken) {
            if (name.startsWith(QLatin1Char('@'))) {
                QVERIFY(QFile::link(QDir(folder).filePath(QStringLiteral("nowhere")), QDir(folder).filePath(name.mid(1))));
            } else {
                QFile file(QDir(folder).filePath(name));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("someone else's file");
            }
        }
        const qint64 id = add_source(path);
        QVERIFY(run(id).ok);
        const QString output = QDir(folder).filePath(expected);
        QCOMPARE(source_row(id).value("file_path").toString(), QFileInfo(output).canonicalFilePath());
        QCOMPARE(pdf::PdfDocument::open(output).page_count(), 1);
        for (const QString& name : taken)
            if (!name.startsWith(QLatin1Char('@')))
                QCOMPARE(QFile(QDir(folder).filePath(name)).size(), qint64(19));
        // No temporary file is left beside it.
        QCOMPARE(QDir(folder).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".tmp")), QStringList{});

        if (taken.isEmpty()) {
            // Converted again, the copy counts on from its own name.
            const QString stem = QFileInfo(expected).completeBaseName();
            for (const QString& next : {stem + QStringLiteral("_2.pdf"), stem + QStringLiteral("_3.pdf")}) {
                const QString before = source_row(id).value("file_path").toString();
                QVERIFY(run(id).ok);
                QCOMPARE(QFileInfo(source_row(id).value("file_path").toString()).fileName(), next);
                QVERIFY(!QFileInfo::exists(before));
            }
        }
    }

    // Only a copy the row says a run made counts on, and only from a name the runs themselves
    // make: "_ocr" alone or with a number from 2. A user's name that looks like one is the user's.
    void output_candidates_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("converted");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "paper.pdf" << false << 1 << "paper_ocr.pdf";
        QTest::newRow("plain, third") << "paper.pdf" << false << 3 << "paper_ocr_3.pdf";
        QTest::newRow("a copy") << "paper_ocr.pdf" << true << 1 << "paper_ocr_2.pdf";
        QTest::newRow("a numbered copy") << "paper_ocr_2.pdf" << true << 1 << "paper_ocr_3.pdf";
        QTest::newRow("a numbered copy, taken") << "paper_ocr_9.pdf" << true << 2 << "paper_ocr_11.pdf";
        QTest::newRow("a copy of a copy made before") << "paper_ocr_2_ocr.pdf" << true << 1 << "paper_ocr_2_ocr_2.pdf";
        QTest::newRow("not a number of ours: 1") << "paper_ocr_1.pdf" << true << 1 << "paper_ocr_1_ocr.pdf";
        QTest::newRow("not a number of ours: 02") << "paper_ocr_02.pdf" << true << 1 << "paper_ocr_02_ocr.pdf";
        QTest::newRow("not at the end") << "paper_ocr_2b.pdf" << true << 1 << "paper_ocr_2b_ocr.pdf";
        QTest::newRow("no suffix") << "paper_ocr_4" << true << 1 << "paper_ocr_5";
        QTest::newRow("a user's name with a year") << "thesis_ocr_2019.pdf" << false << 1 << "thesis_ocr_2019_ocr.pdf";
        QTest::newRow("a user's name with a year, taken") << "thesis_ocr_2019.pdf" << false << 2 << "thesis_ocr_2019_ocr_2.pdf";
        QTest::newRow("a user's name ending in _ocr") << "scan_ocr.pdf" << false << 1 << "scan_ocr_ocr.pdf";
    }
    void output_candidates()
    {
        QFETCH(QString, source);
        QFETCH(bool, converted);
        QFETCH(int, n);
        QFETCH(QString, expected);
        const QString folder = QStringLiteral("/nowhere/library");
        QCOMPARE(ocr_processor_detail::output_candidate(QDir(folder).filePath(source), n, converted),
                 QDir(folder).filePath(expected));
    }

    // A file name near the file system's limit: the run's temporary file still gets a name.
    void a_source_with_a_long_name_is_processed()
    {
        const QString folder = library(QStringLiteral("long_name"));
        const QString stem(246, QLatin1Char('p'));
        const QString path = QDir(folder).filePath(stem + QStringLiteral(".pdf"));
        const QString short_name = QDir(folder).filePath(QStringLiteral("scan.pdf"));
        make_scan(short_name, {SMALL_PAGE});
        QVERIFY(QFile::rename(short_name, path));
        const qint64 id = add_source(path);
        QVERIFY(run(id).ok);
        const QString output = QDir(folder).filePath(stem + QStringLiteral("_ocr.pdf"));
        QCOMPARE(source_row(id).value("file_path").toString(), QFileInfo(output).canonicalFilePath());
        QCOMPARE(pdf::PdfDocument::open(output).page_count(), 1);
        QCOMPARE(QDir(folder).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".tmp")), QStringList{});
    }

    // Two runs at once never share a name, whatever their caller allows.
    void concurrent_runs_write_separate_files()
    {
        const QString folder = library(QStringLiteral("concurrent"));
        const QString path = QDir(folder).filePath(QStringLiteral("paper.pdf"));
        make_scan(path, {SMALL_PAGE, SMALL_PAGE});
        const qint64 id = add_source(path);
        bool ok[2] = {false, false};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back(QThread::create([&, t] {
                ok[t] = process_ocr(id);
                DatabaseManager::close_current_thread();
            }));
            threads.back()->start();
        }
        for (const auto& thread : threads)
            QVERIFY(thread->wait(120000));
        QVERIFY(ok[0] && ok[1]);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("paper_ocr.pdf"), QStringLiteral("paper_ocr_2.pdf")}));
        for (const QString& name : {QStringLiteral("paper_ocr.pdf"), QStringLiteral("paper_ocr_2.pdf")})
            QCOMPARE(pdf::PdfDocument::open(QDir(folder).filePath(name)).page_count(), 2);
        QVERIFY(QFileInfo(source_row(id).value("file_path").toString()).fileName().startsWith(QStringLiteral("paper_ocr")));
    }

    // Where the old file lies decides whether it goes: only inside the library for real.
    void old_file_deletion_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("in the library") << "library" << true;
        QTest::newRow("outside the storage root") << "outside" << false;
        QTest::newRow("leaves through ..") << "dotdot" << false;
        QTest::newRow("link out of the library") << "link" << false;
        QTest::newRow("library reached through ..") << "dotdot-in" << true;
    }
    void old_file_deletion()
    {
        QFETCH(QString, layout);
        QFETCH(bool, deleted);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const QString data_dir = QFileInfo(get_paths().library_dir).absolutePath();
        QString file; // the real file
        QString stored;
        if (layout == QLatin1String("library")) {
            file = stored = library(tag + QStringLiteral(".pdf"));
        } else if (layout == QLatin1String("outside")) {
            file = stored = QDir(_outside.path()).filePath(tag + QStringLiteral(".pdf"));
        } else if (layout == QLatin1String("dotdot")) {
            file = QDir(data_dir).filePath(QStringLiteral("elsewhere/") + tag + QStringLiteral(".pdf"));
            stored = get_paths().library_dir + QStringLiteral("/../elsewhere/") + tag + QStringLiteral(".pdf");
        } else if (layout == QLatin1String("dotdot-in")) {
            file = library(QStringLiteral("sub/") + tag + QStringLiteral(".pdf"));
            stored = get_paths().library_dir + QStringLiteral("/sub/../sub/") + tag + QStringLiteral(".pdf");
        } else {
            file = QDir(_outside.path()).filePath(tag + QStringLiteral(".pdf"));
            stored = library(tag + QStringLiteral(".pdf"));
            QVERIFY(QFile::link(file, stored));
        }
        make_scan(file, {SMALL_PAGE});
        const qint64 id = add_source(stored);
        const Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        QCOMPARE(!QFileInfo::exists(file), deleted);
        QVERIFY(QFileInfo(source_row(id).value("file_path").toString()).isFile());
    }

    // Runs whose output could not stand in for the source: the source keeps its file, its row and
    // every byte, and no output is left beside it.
    void replacements_that_would_lose_the_source_are_refused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        const QString unusable = QStringLiteral("OCR produced a document that lacks pages or page images of the source. "
                                                "The source file is kept unchanged.");
        QTest::newRow("a page tree without kids")
            << "unwalkable"
            << "The PDF has no pages that can be read, so OCR cannot run on it. The file is kept unchanged.";
        QTest::newRow("output with a page too many") << "two" << unusable;
    }
    void replacements_that_would_lose_the_source_are_refused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        const QString path = library(QStringLiteral("refused_%1.pdf").arg(kind));
        if (kind != QLatin1String("unwalkable")) {
            make_scan(path, {SMALL_PAGE});
            // What the stand-in hands back: empty pages, as many as the case asks. (A page without
            // its image cannot come out of a run any more: the scan's own image is placed under the
            // recognised text layer by the program itself.)
            const QString output = QDir(_outside.path()).filePath(QStringLiteral("output_%1.pdf").arg(kind));
            {
                QPdfWriter writer(output);
                QPainter painter(&writer);
                if (kind == QLatin1String("two"))
                    writer.newPage();
            }
            control(QStringLiteral("output"), output.toUtf8());
        } else {
            make_scan(path, {SMALL_PAGE});
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QByteArray bytes = file.readAll();
            file.close();
            // The same length, so the cross-reference table still holds.
            QVERIFY(bytes.contains("/Kids"));
            bytes.replace("/Kids", "/Kidz");
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
            file.close();
            QCOMPARE(pdf::PdfDocument::open(path).page_count(), 0);
        }
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        original.close();
        const qint64 id = add_source(path);
        const QVariantMap before = source_row(id);

        const Outcome out = run(id);
        QVERIFY(!out.ok);
        QCOMPARE(out.error.value_or(QStringLiteral("<none>")), expected);
        QVariantMap after = source_row(id);
        if (kind == QLatin1String("unwalkable")) {
            // Said once: the source no longer counts as a scan waiting for OCR.
            QCOMPARE(after.value("unreadable").toInt(), 1);
            QCOMPARE(after.value("ocr_required").toInt(), 0);
            QCOMPARE(after.value("unreadable_error").toString(), expected);
            for (const char* column : {"unreadable", "ocr_required", "unreadable_error"})
                after[QLatin1String(column)] = before.value(QLatin1String(column));
        }
        QCOMPARE(after, before);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), bytes);
        QCOMPARE(QDir(get_paths().library_dir).entryList({QStringLiteral("refused_*_ocr*"), QStringLiteral(".refused_*")},
                                                         QDir::Files | QDir::Hidden),
                 QStringList{});
    }

    void no_document_information_stays_none()
    {
        const QString path = library(QStringLiteral("bare.pdf"));
        make_scan(path, {SMALL_PAGE});
        QVERIFY(pdf::PdfDocument::open(path).metadata().is_empty());
        const qint64 id = add_source(path, QVariant()); // no language: chosen as `other`
        const Outcome out = run(id);
        QVERIFY(out.ok);
        const pdf::PdfDocument result = pdf::PdfDocument::open(source_row(id).value("file_path").toString());
        QCOMPARE(result.metadata(), pdf::PdfMetadata{});
        QVERIFY(result.outline().empty());
    }

    // The searchable copy keeps each page image's colour kind in a compression suited to it, and a
    // page fed in turned comes out upright, its invisible words over the words shown.
    void page_images_keep_their_kind_and_turn_data()
    {
        QTest::addColumn<int>("encoding");
        QTest::addColumn<bool>("colour");
        QTest::addColumn<int>("turn");
        QTest::addColumn<QString>("colorspace");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("filter");
        const int jpeg = int(pdf::PageImageEncoding::Jpeg), bilevel = int(pdf::PageImageEncoding::Bilevel);
        QTest::newRow("grey") << jpeg << false << 0 << "DeviceGray" << 8 << "DCTDecode";
        QTest::newRow("bilevel") << bilevel << false << 0 << "DeviceGray" << 1 << "CCITTFaxDecode";
        QTest::newRow("colour") << jpeg << true << 0 << "DeviceRGB" << 8 << "DCTDecode";
        QTest::newRow("grey turned 90") << jpeg << false << 90 << "DeviceGray" << 8 << "DCTDecode";
        QTest::newRow("bilevel turned 180") << bilevel << false << 180 << "DeviceGray" << 1 << "CCITTFaxDecode";
    }
    void page_images_keep_their_kind_and_turn()
    {
        QFETCH(int, encoding);
        QFETCH(bool, colour);
        QFETCH(int, turn);
        QFETCH(QString, colorspace);
        QFETCH(int, bits);
        QFETCH(QString, filter);
        const QString path = library(QStringLiteral("kind_%1.pdf").arg(QTest::currentDataTag()).replace(' ', '_'));
        const auto drawn = make_stored_scan(path, pdf::PageImageEncoding(encoding), colour, turn);
        const qint64 scan_bytes = QFileInfo(path).size();
        const QSizeF size = pdf::PdfDocument::open(path).page_size(0);
        const qint64 id = add_source(path);
        const Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));

        const QString output = source_row(id).value("file_path").toString();
        const pdf::PdfDocument result = pdf::PdfDocument::open(output);
        QCOMPARE(result.page_count(), 1);
        QCOMPARE(result.page_rotation(0), 0);
        const QSizeF shown = turn % 180 == 0 ? size : size.transposed();
        QVERIFY(std::abs(result.page_size(0).width() - shown.width()) <= 1
                && std::abs(result.page_size(0).height() - shown.height()) <= 1);
        const std::vector<pdf::PageImage> images = result.page(0).images();
        QCOMPARE(images.size(), size_t(1));
        QCOMPARE(images[0].colorspace, colorspace);
        QCOMPARE(images[0].bits_per_component, bits);
        QCOMPARE(images[0].filter, filter);
        const qint64 copy_bytes = QFileInfo(output).size();
        // The text layer with its font adds about two kilobytes whatever the page; on a page this
        // small that would hide what the image costs.
        QVERIFY2(copy_bytes <= scan_bytes * 3 / 2 + 2048,
                 qPrintable(QStringLiteral("%1 -> %2").arg(scan_bytes).arg(copy_bytes)));

        QVERIFY2(pdftotext(output, 1).contains(QStringLiteral("scanned pages")), qPrintable(pdftotext(output, 1)));
        // Found words lie where they are seen on the page.
        int placed = 0;
        for (const test::DrawnWord& word : drawn) {
            const std::vector<pdf::SearchHit> hits = result.page(0).search(word.text);
            if (hits.size() != 1 || word.text.size() < 5)
                continue;
            const QRectF box = hits[0].bounds();
            QVERIFY2(box.width() > box.height(), qPrintable(word.text)); // along an upright line
            // From the upright page back to the page as it was fed in, turned clockwise.
            const QPointF upright(box.center().x() / shown.width(), box.center().y() / shown.height());
            const QPointF centre = turn == 90    ? QPointF(1 - upright.y(), upright.x())
                                   : turn == 180 ? QPointF(1 - upright.x(), 1 - upright.y())
                                   : turn == 270 ? QPointF(upright.y(), 1 - upright.x())
                                                 : upright;
            QVERIFY2(word.box.adjusted(-0.02, -0.02, 0.02, 0.02).contains(centre),
                     qPrintable(QStringLiteral("%1 at %2,%3").arg(word.text).arg(centre.x()).arg(centre.y())));
            ++placed;
        }
        QVERIFY2(placed >= 3, qPrintable(QString::number(placed)));
    }

    // The orientation and script detections one run makes over a four-page scan (the first page
    // decides for the document) and a nine-page one (the first two decide): pages of one script
    // are read on the document's choice, a page whose reading lies across the page, reads with
    // low confidence or fails is detected on its own and read again when its detection chooses
    // otherwise; detections that disagree leave every page to its own.
    void one_language_choice_per_document_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<QStringList>("setup"); // control files: name=content
        QTest::addColumn<int>("detections");
        QTest::addColumn<QStringList>("pass_languages");
        QTest::addColumn<QString>("error");
        const QString latin = QStringLiteral("Rotate: 0\nOrientation confidence: 9.0\nScript: Latin\nScript confidence: 20.0\n");
        const QString cyrillic =
            QStringLiteral("Rotate: 0\nOrientation confidence: 9.0\nScript: Cyrillic\nScript confidence: 20.0\n");
        const QString sideways = QStringLiteral("Rotate: 90\nOrientation confidence: 9.0\nScript: Latin\nScript confidence: 20.0\n");
        const QString header = QStringLiteral("level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n");
        const QString down_the_page = header + QStringLiteral("4\t1\t1\t1\t1\t0\t10\t10\t30\t300\t-1\t\n"
                                                              "5\t1\t1\t1\t1\t1\t10\t10\t30\t120\t95.0\tLantern\n");
        const QString unsure = header + QStringLiteral("4\t1\t1\t1\t1\t0\t10\t10\t300\t30\t-1\t\n"
                                                       "5\t1\t1\t1\t1\t1\t10\t10\t120\t30\t21.0\tJlnvtcrn\n");
        const QString sure = header + QStringLiteral("4\t1\t1\t1\t1\t0\t10\t10\t300\t30\t-1\t\n"
                                                     "5\t1\t1\t1\t1\t1\t10\t10\t120\t30\t93.0\tLantern\n");
        const QStringList eng4{"eng", "eng", "eng", "eng"};
        QTest::newRow("one script") << 4 << QStringList{"osd=" + latin, "tsv.2=" + sure, "tsv.3=" + sure} << 1 << eng4
                                    << QString();
        QTest::newRow("a page lying sideways")
            << 4 << QStringList{"osd=" + latin, "tsv.3=" + down_the_page, "osd.2=" + sideways} << 2
            << QStringList{"eng", "eng", "eng", "eng", "eng"} << QString();
        QTest::newRow("a page in another script")
            << 4 << QStringList{"osd=" + latin, "tsv.2=" + unsure, "osd.2=" + cyrillic} << 2
            << QStringList{"eng", "eng", "rus+eng", "eng", "eng"} << QString();
        QTest::newRow("an unsure reading its detection confirms")
            << 4 << QStringList{"osd=" + latin, "tsv.4=" + unsure} << 2 << eng4 << QString();
        QTest::newRow("a failed reading of a sideways page")
            << 4 << QStringList{"osd=" + latin, "fail.2=", "osd.2=" + sideways} << 2
            << QStringList{"eng", "eng", "eng", "eng", "eng"} << QString();
        QTest::newRow("a failed reading its detection confirms")
            << 4 << QStringList{"osd=" + latin, "fail.3="} << 2 << QStringList{"eng", "eng", "eng"}
            << QStringLiteral("recognition failed");
        QTest::newRow("two scripts among the first pages")
            << 9 << QStringList{"osd=" + latin, "osd.2=" + cyrillic} << 9
            << QStringList{"eng", "rus+eng", "eng", "eng", "eng", "eng", "eng", "eng", "eng"} << QString();
        // The first page's turn goes with its languages: the other pages are read turned at once.
        QTest::newRow("a scan lying sideways") << 4 << QStringList{"osd=" + sideways} << 1 << eng4 << QString();
        QTest::newRow("nine pages of one script")
            << 9 << QStringList{"osd=" + latin} << 2 << QStringList(9, QStringLiteral("eng")) << QString();
    }
    void one_language_choice_per_document()
    {
        QFETCH(int, pages);
        QFETCH(QStringList, setup);
        QFETCH(int, detections);
        QFETCH(QStringList, pass_languages);
        QFETCH(QString, error);
        // Every pass hands back a page of one word; "rus" is listed among the models without being one.
        const QString output = QDir(_outside.path()).filePath(QStringLiteral("one_page.pdf"));
        write_read_page(output);
        control(QStringLiteral("output"), output.toUtf8());
        control(QStringLiteral("models"),
                model_folder(QStringLiteral("eng_rus"), {QStringLiteral("eng"), QStringLiteral("osd")}, {QStringLiteral("rus")})
                    .toUtf8());
        control(QStringLiteral("calls"), {});
        for (const QString& item : setup)
            control(item.section(QLatin1Char('='), 0, 0), item.section(QLatin1Char('='), 1).toUtf8());
        reset_tesseract_runtime_cache();

        const QString path = library(QStringLiteral("choice_%1.pdf").arg(QTest::currentDataTag()).replace(' ', '_'));
        make_scan(path, std::vector<ScanPage>(pages, SMALL_PAGE));
        const qint64 id = add_source(path);
        const Outcome out = run(id);
        QCOMPARE(out.error.value_or(QString()), error);

        QFile log(QDir(_control).filePath(QStringLiteral("calls")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        int osd_calls = 0;
        QStringList languages;
        for (const QString& call : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList arguments = call.split(QLatin1Char(' '));
            if (call.contains(QLatin1String("--psm 0")))
                ++osd_calls;
            else if (arguments.endsWith(QStringLiteral("pdf")))
                languages << arguments.value(arguments.indexOf(QStringLiteral("-l")) + 1);
        }
        QCOMPARE(osd_calls, detections);
        QCOMPARE(languages, pass_languages);
        if (!out.ok)
            return;
        const pdf::PdfDocument result = pdf::PdfDocument::open(source_row(id).value("file_path").toString());
        QCOMPARE(result.page_count(), pages);
        // Turned pages come out upright.
        for (int page = 0; page < pages; ++page)
            QCOMPARE(result.page(page).rotation(), 0);
        reset_tesseract_runtime_cache();
    }

    // With the real Tesseract: the second page of a scan, fed in turned, is read on the document's
    // choice first; its reading gives it away, and it comes out upright like a page detected alone.
    void a_turned_page_after_the_first_is_found()
    {
        const QString upright = QDir(_outside.path()).filePath(QStringLiteral("two_upright.pdf"));
        const QString turned = QDir(_outside.path()).filePath(QStringLiteral("two_turned.pdf"));
        make_stored_scan(upright, pdf::PageImageEncoding::Jpeg, false, 0);
        make_stored_scan(turned, pdf::PageImageEncoding::Jpeg, false, 90);
        const QString path = library(QStringLiteral("two_pages_one_turned.pdf"));
        const qint64 id = add_source(joined(path, {upright, turned}));
        control(QStringLiteral("calls"), {});
        const Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        QCOMPARE(calls().count(QStringLiteral("--psm 0")), 2);
        const QString output = source_row(id).value("file_path").toString();
        const pdf::PdfDocument result = pdf::PdfDocument::open(output);
        QCOMPARE(result.page(0).rotation(), 0);
        QCOMPARE(result.page(1).rotation(), 0);
        QCOMPARE(result.page_size(1), result.page_size(0));
        QVERIFY2(pdftotext(output, 2).contains(QStringLiteral("scanned pages")), qPrintable(pdftotext(output, 2)));
    }

    // With the real Tesseract: a scan fed in sideways, every page. The first page's detection
    // serves the others, each page is read once, turned, and every page comes out upright: its
    // lines run across the page and read and copy like any text.
    void a_sideways_scan_is_read_once_per_page_and_comes_out_upright()
    {
        const QString turned = QDir(_outside.path()).filePath(QStringLiteral("one_turned.pdf"));
        make_stored_scan(turned, pdf::PageImageEncoding::Jpeg, false, 90);
        const QSizeF fed = pdf::PdfDocument::open(turned).page_size(0);
        const QString path = library(QStringLiteral("three_pages_sideways.pdf"));
        const qint64 id = add_source(joined(path, {turned, turned, turned}));
        control(QStringLiteral("calls"), {});
        const Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        const QString made = calls();
        QVERIFY2(made.count(QStringLiteral("--psm 0")) == 1, qPrintable(made));
        QVERIFY2(made.count(QRegularExpression(QStringLiteral(" pdf$"), QRegularExpression::MultilineOption)) == 3,
                 qPrintable(made));
        const QString output = source_row(id).value("file_path").toString();
        const pdf::PdfDocument result = pdf::PdfDocument::open(output);
        QCOMPARE(result.page_count(), 3);
        for (int page = 0; page < 3; ++page) {
            QCOMPARE(result.page_rotation(page), 0);
            QVERIFY(std::abs(result.page_size(page).width() - fed.height()) <= 1);
            const std::vector<pdf::SearchHit> hits = result.page(page).search(QStringLiteral("Reading"));
            QCOMPARE(int(hits.size()), 1);
            QVERIFY(hits[0].bounds().width() > 2 * hits[0].bounds().height());
            QVERIFY2(result.page(page).text().contains(QStringLiteral("with Tesseract works")),
                     qPrintable(result.page(page).text()));
        }
    }

    // A scan whose page tree claims 150,000 pages holds one: the run looks at that one page and
    // its searchable copy replaces the source.
    void a_scan_claiming_more_pages_than_it_holds()
    {
        const QString path = library(QStringLiteral("claims_150000.pdf"));
        {
            const QString drawn = path + QStringLiteral(".drawn.pdf");
            make_scan(drawn, {SMALL_PAGE});
            const pdf::PdfDocument scan = pdf::PdfDocument::open(drawn);
            const QImage image = scan.page(0).render(1.0).convertToFormat(QImage::Format_Grayscale8);
            QByteArray pixels;
            for (int y = 0; y < image.height(); ++y)
                pixels += QByteArray(reinterpret_cast<const char*>(image.constScanLine(y)), image.width());
            const QByteArray size = QByteArray::number(image.width()) + " 0 0 " + QByteArray::number(image.height());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(test::pdf_from_objects(
                {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 150000 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(image.width()) + " "
                     + QByteArray::number(image.height()) + "] /Contents 4 0 R /Resources << /XObject << /Im 5 0 R >> >> >>",
                 test::pdf_stream({}, "q " + size + " 0 0 cm /Im Do Q"),
                 test::pdf_stream("/Type /XObject /Subtype /Image /Width " + QByteArray::number(image.width()) + " /Height "
                                      + QByteArray::number(image.height()) + " /ColorSpace /DeviceGray /BitsPerComponent 8",
                                  pixels)}));
            file.close();
            QFile::remove(drawn);
        }
        const qint64 id = add_source(path);
        const Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        QCOMPARE(out.progress, (QList<std::pair<int, int>>{{1, 1}}));
        const pdf::PdfDocument result = pdf::PdfDocument::open(source_row(id).value("file_path").toString());
        QCOMPARE(result.page_count(), 1);
        QVERIFY2(result.page(0).text().contains(QStringLiteral("Lantern")), qPrintable(result.page(0).text()));
    }

    // A page that cannot be drawn in time fails only itself: it stays as it is, named in its
    // status line, while the page after it is drawn with a budget of its own and recognised, and
    // the searchable copy replaces the source.
    void a_page_past_its_budget_fails_only_itself()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        pdf::set_page_time_budget(std::chrono::milliseconds(3000));
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const QString first = QDir(_outside.path()).filePath(QStringLiteral("budget_first.pdf"));
        const QString costly = QDir(_outside.path()).filePath(QStringLiteral("budget_costly.pdf"));
        const QString last = QDir(_outside.path()).filePath(QStringLiteral("budget_last.pdf"));
        make_scan(first, {SMALL_PAGE});
        make_scan(last, {ScanPage{QSizeF(240, 70), {QStringLiteral("Quiet meadow")}}});
        QFile bomb(costly);
        QVERIFY(bomb.open(QIODevice::WriteOnly));
        bomb.write(test::doubling_text_forms_pdf(1, 40));
        bomb.close();
        const QString path = joined(library(QStringLiteral("budget_scan.pdf")), {first, costly, last});
        const qint64 id = add_source(path);

        const Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        QCOMPARE(out.progress, (QList<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
        QVERIFY2(out.statuses.contains(QStringLiteral("Page 2 of 3 (kept as it is: The page took more than 3000 ms to read)")),
                 qPrintable(out.statuses.join(QLatin1Char('|'))));
        const QString output = source_row(id).value("file_path").toString();
        QVERIFY(output != path);
        const pdf::PdfDocument result = pdf::PdfDocument::open(output);
        QCOMPARE(result.page_count(), 3);
        QVERIFY2(result.page(0).text().contains(QStringLiteral("Lantern")), qPrintable(result.page(0).text()));
        QCOMPARE(result.page(1).rect(), QRectF(0, 0, 420, 595));
        QVERIFY2(result.page(2).text().contains(QStringLiteral("meadow")), qPrintable(result.page(2).text()));
        // The run says how many pages it kept unread and which. The source now is its copy, which
        // nothing converts again unasked; the pages kept unread stay noted.
        const QString notice = text::format_named(I18n::instance().t(QStringLiteral("ocr_pages_kept_unread")),
                                                  {{QStringLiteral("kept"), QStringLiteral("1")},
                                                   {QStringLiteral("total"), QStringLiteral("3")},
                                                   {QStringLiteral("pages"), QStringLiteral("2")}})
                                   .value_or(QString());
        QCOMPARE(out.error.value_or(QString()), notice);
        QCOMPARE(out.statuses.value(out.statuses.size() - 1), notice);
        QCOMPARE(source_row(id).value("ocr_required").toInt(), 1);
        QCOMPARE(source_row(id).value("ocr_processed").toInt(), 1);
    }

    // A run that could draw no page recognised nothing: it fails, names each page and why, and
    // leaves the source its file, noting only that the run has been through it.
    void a_run_that_reads_no_page_keeps_the_file()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        pdf::set_page_time_budget(std::chrono::milliseconds(1000));
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const QString path = library(QStringLiteral("unread_scan.pdf"));
        const QByteArray bytes = test::doubling_text_forms_pdf(2, 40);
        {
            QFile bomb(path);
            QVERIFY(bomb.open(QIODevice::WriteOnly));
            bomb.write(bytes);
        }
        const qint64 id = add_source(path);
        const QVariantMap before = source_row(id);

        const Outcome out = run(id);
        QVERIFY(!out.ok);
        const QString error = out.error.value_or(QString());
        QVERIFY2(error.contains(QStringLiteral("1 (The page took more than 1000 ms to read)"))
                     && error.contains(QStringLiteral("2 (")),
                 qPrintable(error));
        check_nothing_read_noted(id, before, path, bytes);
        QCOMPARE(QDir(get_paths().library_dir).entryList({QStringLiteral("unread_scan_ocr*"), QStringLiteral(".unread_scan*")},
                                                         QDir::Files | QDir::Hidden),
                 QStringList{});
    }

    void scans_in_absurd_page_boxes_data()
    {
        QTest::addColumn<QList<QByteArray>>("draws"); // one page each, in a box of 14,400,000 points
        QTest::addColumn<bool>("recognised");
        const QByteArray corner = "q %W 0 0 %H 0 0 cm /Im Do Q";
        const QByteArray middle = "q %W 0 0 %H 7000000 3000000 cm /Im Do Q";
        QTest::newRow("one page, the scan in a corner") << QList<QByteArray>{corner} << true;
        QTest::newRow("one page, the scan in the middle") << QList<QByteArray>{middle} << true;
        QTest::newRow("three pages") << QList<QByteArray>{corner, middle, corner} << true;
        // A drawing as large as its box cannot be drawn at a resolution that keeps the picture.
        QTest::newRow("the scan stretched over the box")
            << QList<QByteArray>{"q 14400000 0 0 14400000 0 0 cm /Im Do Q"} << false;
    }

    // A scan drawn at its size inside a page box of 14,400,000 points (a damage of real files) is
    // read where it draws: each page keeps its box, with the picture and its words where the
    // picture lay. One that cannot be drawn at a resolution that keeps its picture is refused
    // before anything changes.
    void scans_in_absurd_page_boxes()
    {
        QFETCH(QList<QByteArray>, draws);
        QFETCH(bool, recognised);
        const QStringList words{QStringLiteral("Harbour"), QStringLiteral("lantern"), QStringLiteral("meadow")};
        std::vector<BoxedScanPage> pages;
        for (qsizetype i = 0; i < draws.size(); ++i)
            pages.push_back({"0 0 14400000 14400000", draws[i],
                             {words[i % words.size()] + QStringLiteral(" reading room ") + QString::number(i + 1),
                              QStringLiteral("printed in the year 1887")}});
        const QString path = library(QStringLiteral("boxed_%1.pdf").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
        const QByteArray bytes = boxed_scan_pdf(pages);
        const qint64 id = add_written_source(path, bytes);
        const QVariantMap before = source_row(id);

        const Outcome out = run(id);
        if (!recognised) {
            QVERIFY(!out.ok);
            const QString pattern = I18n::instance().t(QStringLiteral("ocr_refused_page_too_large"));
            QCOMPARE(out.error.value_or(QString()),
                     text::format_named(pattern, {{QStringLiteral("page"), QStringLiteral("1")}}).value_or(pattern));
            check_source_kept(id, before, path, bytes);
            return;
        }
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        const QString output = source_row(id).value("file_path").toString();
        QVERIFY(output != path);
        const pdf::PdfDocument result = pdf::PdfDocument::open(output);
        QCOMPARE(result.page_count(), int(draws.size()));
        for (int i = 0; i < result.page_count(); ++i) {
            const pdf::PdfPage page = result.page(i);
            QCOMPARE(page.rect(), QRectF(0, 0, 14400000, 14400000));
            const QString read = page.text();
            QVERIFY2(read.contains(words[i % words.size()]) && read.contains(QStringLiteral("1887")), qPrintable(read));
            // The picture and its words lie where the source drew the scan.
            const QRectF drawn = page.drawn_area();
            const QRectF expected = draws[i].contains("7000000") ? QRectF(7000000, 14400000 - 3000140, 420, 140)
                                                                 : QRectF(0, 14400000 - 140, 420, 140);
            QVERIFY2(std::abs(drawn.left() - expected.left()) < 4 && std::abs(drawn.top() - expected.top()) < 4
                         && std::abs(drawn.width() - expected.width()) < 4 && std::abs(drawn.height() - expected.height()) < 4,
                     qPrintable(QStringLiteral("page %1 draws at %2 %3 %4 %5")
                                    .arg(i + 1)
                                    .arg(drawn.left(), 0, 'f', 1)
                                    .arg(drawn.top(), 0, 'f', 1)
                                    .arg(drawn.width(), 0, 'f', 1)
                                    .arg(drawn.height(), 0, 'f', 1)));
            const std::vector<pdf::Word> found = page.words();
            QVERIFY(!found.empty());
            QVERIFY(drawn.adjusted(-4, -4, 4, 4).contains(found.front().bbox));
        }
    }

    void runs_that_recognise_nothing_keep_the_source_data()
    {
        QTest::addColumn<QList<QByteArray>>("draws"); // one A5-sized page each
        QTest::addColumn<bool>("recognised");
        const QByteArray drawn = "q %W 0 0 %H 0 400 cm /Im Do Q";
        // Damaged page streams: the picture is named by a name the page does not hold, its
        // drawing is cut off before it is drawn, or it is drawn with no area.
        const QByteArray wrong_name = "q %W 0 0 %H 0 400 cm /Im0 Do Q";
        const QByteArray cut_off = "q %W 0 0 %H 0 400 cm";
        const QByteArray flattened = "q %W 0 0 0 0 400 cm /Im Do Q";
        QTest::newRow("a picture under a wrong name") << QList<QByteArray>{wrong_name} << false;
        QTest::newRow("three pages, each damaged otherwise") << QList<QByteArray>{wrong_name, cut_off, flattened} << false;
        QTest::newRow("one damaged page beside a readable one") << QList<QByteArray>{cut_off, drawn} << true;
    }

    // A run whose pages give no word (their pictures no longer draw) leaves the source its file
    // and says that nothing could be recognised; one page with words is enough for the copy to
    // replace the source.
    void runs_that_recognise_nothing_keep_the_source()
    {
        QFETCH(QList<QByteArray>, draws);
        QFETCH(bool, recognised);
        std::vector<BoxedScanPage> pages;
        for (const QByteArray& draw : draws)
            pages.push_back({"0 0 420 595", draw, {QStringLiteral("Harbour lantern reading room"), QStringLiteral("printed in 1887")}});
        const QString name = QStringLiteral("undrawn_%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        const QString path = library(name + QStringLiteral(".pdf"));
        const QByteArray bytes = boxed_scan_pdf(pages);
        const qint64 id = add_written_source(path, bytes);
        const QVariantMap before = source_row(id);

        const Outcome out = run(id);
        if (recognised) {
            QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
            const pdf::PdfDocument result = pdf::PdfDocument::open(source_row(id).value("file_path").toString());
            QCOMPARE(result.page_count(), int(draws.size()));
            QVERIFY2(result.page(1).text().contains(QStringLiteral("lantern")), qPrintable(result.page(1).text()));
            return;
        }
        QVERIFY(!out.ok);
        QCOMPARE(out.error.value_or(QString()), I18n::instance().t(QStringLiteral("ocr_nothing_recognised")));
        check_nothing_read_noted(id, before, path, bytes);
        QCOMPARE(QDir(get_paths().library_dir).entryList({name + QStringLiteral("_ocr*"), QLatin1Char('.') + name + QLatin1Char('*')},
                                                         QDir::Files | QDir::Hidden),
                 QStringList{});
    }

    void a_run_that_reads_no_word_is_noted_for_its_file_data()
    {
        QTest::addColumn<bool>("marked");      // the import marked it as a scan
        QTest::addColumn<bool>("repointed");   // the row names another file by the run's end
        QTest::newRow("marked as a scan") << true << false;
        QTest::newRow("found to be a scan on opening") << false << false;
        QTest::newRow("the row names another file by the end") << true << true;
    }
    // The note that a run read no word is what keeps later openings from running it again: it is
    // made also for a source that only the opening found to be a scan, and holds only for the file
    // the run read. A run asked for afterwards still runs, ends the same way and changes no more.
    void a_run_that_reads_no_word_is_noted_for_its_file()
    {
        QFETCH(bool, marked);
        QFETCH(bool, repointed);
        const QString name = QStringLiteral("blank_%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        const QString path = library(name + QStringLiteral(".pdf"));
        make_scan(path, {{QSizeF(200, 60), {}}});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        const qint64 id = add_source(path);
        if (!marked)
            execute(QStringLiteral("UPDATE sources SET ocr_required = 0 WHERE id = ?"), {id});
        const QString other = library(name + QStringLiteral("_replacement.pdf"));
        make_scan(other, {SMALL_PAGE});
        QVariantMap before = source_row(id);
        // Another writer gives the source a new file while the page is being read.
        const auto repoint = [&](const QString&) {
            if (!repointed || source_row(id).value("file_path").toString() == other)
                return;
            execute(QStringLiteral("UPDATE sources SET file_path = ? WHERE id = ?"), {other, id});
        };

        const Outcome out = run(id, {}, repoint);
        QVERIFY(!out.ok);
        QCOMPARE(out.error.value_or(QString()), I18n::instance().t(QStringLiteral("ocr_nothing_recognised")));
        if (repointed) {
            before[QStringLiteral("file_path")] = other;
            QCOMPARE(source_row(id), before);
            return;
        }
        check_nothing_read_noted(id, before, path, bytes);
        const Outcome asked = run(id);
        QVERIFY(!asked.ok);
        QCOMPARE(asked.progress, (QList<std::pair<int, int>>{{1, 1}}));
        QCOMPARE(asked.error, out.error);
        check_nothing_read_noted(id, before, path, bytes);
        QCOMPARE(QDir(get_paths().library_dir).entryList({name + QStringLiteral("_ocr*"), QLatin1Char('.') + name + QLatin1Char('*')},
                                                         QDir::Files | QDir::Hidden),
                 QStringList{});
    }

    // A scan with a page of its own text: that page goes into the searchable copy as it was, its
    // words and pictures as the source has them, while the scanned page is read. A page whose
    // text is too short to stand for it (a stamp on a scan) is read like any scan.
    void pages_with_their_own_text_are_kept_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<double>("font_pt");
        QTest::addColumn<QRectF>("picture");
        QTest::addColumn<QByteArray>("raw"); // the page's own file instead, when given
        QTest::addColumn<bool>("kept");
        const QStringList greek = word_lines({QStringLiteral("ανάλυση"), QStringLiteral("πίνακας"), QStringLiteral("σχήμα"),
                                              QStringLiteral("εξίσωση"), QStringLiteral("θεώρημα"), QStringLiteral("απόδειξη"),
                                              QStringLiteral("συνάρτηση"), QStringLiteral("μεταβλητή"), QStringLiteral("παράγωγος")},
                                             45, 12);
        const QStringList tiny = word_lines({QStringLiteral("harbour"), QStringLiteral("lantern"), QStringLiteral("meadow"),
                                             QStringLiteral("orchard"), QStringLiteral("canyon"), QStringLiteral("river")},
                                            400, 43);
        QTest::newRow("a born-digital page in a script no model reads")
            << QSizeF(595, 842) << greek << 8.0 << QRectF() << QByteArray() << true;
        QTest::newRow("120,000 characters of 1-point text")
            << QSizeF(595, 842) << tiny << 1.0 << QRectF() << QByteArray() << true;
        QTest::newRow("text beside a picture")
            << QSizeF(595, 842) << greek.mid(0, 10) << 8.0 << QRectF(20, 400, 400, 200) << QByteArray() << true;
        QTest::newRow("a stamp on a scan") << QSizeF(420, 200) << QStringList{QStringLiteral("Digitised 2019")} << 6.0
                                           << QRectF(0, 0, 420, 200) << QByteArray() << false;
        // 160 glyphs of a font that maps its codes to no character: MuPDF reads each as U+FFFD.
        const QByteArray unmapped = test::pdf_from_objects(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 200] /Contents 4 0 R /Resources << /Font << /T 5 0 R >> >> >>",
             test::pdf_stream({}, "BT /T 12 Tf 20 100 Td <" + QByteArray("0101010201030104").repeated(40) + "> Tj ET"),
             "<< /Type /Font /Subtype /Type0 /BaseFont /Unmapped /Encoding /Identity-H /DescendantFonts [6 0 R] >>",
             "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Unmapped /CIDSystemInfo << /Registry (Adobe) /Ordering "
             "(Identity) /Supplement 0 >> /DW 500 >>"});
        QTest::newRow("glyphs that map to no character")
            << QSizeF() << QStringList() << 0.0 << QRectF() << unmapped << false;
    }
    void pages_with_their_own_text_are_kept()
    {
        QFETCH(QSizeF, size);
        QFETCH(QStringList, lines);
        QFETCH(double, font_pt);
        QFETCH(QRectF, picture);
        QFETCH(QByteArray, raw);
        QFETCH(bool, kept);
        const QString scan = QDir(_outside.path()).filePath(QStringLiteral("own_scan.pdf"));
        const QString own = QDir(_outside.path()).filePath(QStringLiteral("own_page.pdf"));
        make_scan(scan, {SMALL_PAGE});
        if (raw.isEmpty()) {
            make_page(own, size, lines, font_pt, picture, {QStringLiteral("Quiet meadow orchard")});
        } else {
            QFile file(own);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(raw);
        }
        const QString path = joined(library(QStringLiteral("own_text.pdf")), {scan, own});
        const pdf::PdfPage before = pdf::PdfDocument::open(path).page(1);
        const QString own_text = before.text();
        const qsizetype own_images = before.images().size();
        const qint64 id = add_source(path);

        const Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        const QString output = source_row(id).value("file_path").toString();
        QVERIFY(output != path);
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(source_row(id).value("ocr_required").toInt(), 0);
        const pdf::PdfDocument result = pdf::PdfDocument::open(output);
        QCOMPARE(result.page_count(), 2);
        QVERIFY2(result.page(0).text().contains(QStringLiteral("Lantern")), qPrintable(result.page(0).text()));
        const QString status = out.statuses.value(1);
        if (kept) {
            QCOMPARE(result.page(1).text(), own_text);
            QCOMPARE(result.page(1).images().size(), own_images);
            QCOMPARE(status, QStringLiteral("Page 2 of 2 (kept as it is: its own text)"));
        } else {
            QVERIFY2(!status.contains(QStringLiteral("kept")), qPrintable(status));
            if (!picture.isEmpty())
                QVERIFY2(result.page(1).text().contains(QStringLiteral("meadow")), qPrintable(result.page(1).text()));
        }
    }

    // A source converted before and asked to be converted again (pages added to it since, or none)
    // keeps every page an earlier run read as it is, picture byte for byte and words alike, also
    // where that run read a few words or none; only a page not read yet is read.
    void a_converted_source_keeps_the_pages_read_before_data()
    {
        QTest::addColumn<bool>("page_added");
        QTest::newRow("converted again") << false;
        QTest::newRow("a scanned page added") << true;
    }
    void a_converted_source_keeps_the_pages_read_before()
    {
        QFETCH(bool, page_added);
        const QString path = library(QStringLiteral("again.pdf"));
        make_scan(path, {SMALL_PAGE, {QSizeF(240, 70), {}},
                         {QSizeF(300, 110), {QStringLiteral("Alpha harbour lighthouse"), QStringLiteral("Bravo meadow orchard")}}});
        const qint64 id = add_source(path);
        Outcome out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        QString converted = source_row(id).value("file_path").toString();
        if (page_added) {
            const QString added = QDir(_outside.path()).filePath(QStringLiteral("added_scan.pdf"));
            make_scan(added, {{QSizeF(280, 130), {QStringLiteral("Charlie canyon river")}}});
            const QString first = converted;
            converted = joined(library(QStringLiteral("again_more.pdf")), {first, added});
            QFile::remove(first);
        }
        execute(QStringLiteral("UPDATE sources SET file_path = ?, ocr_required = 1 WHERE id = ?"), {converted, id});
        const pdf::PdfDocument earlier = pdf::PdfDocument::open(converted);
        std::vector<QList<QByteArray>> images;
        QStringList texts;
        for (int i = 0; i < 3; ++i) {
            images.push_back(stored_images(converted, i));
            texts << earlier.page(i).text();
            QCOMPARE(images.back().size(), 1);
        }
        QCOMPARE(texts.value(1).trimmed(), QString());

        out = run(id);
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        const QString output = source_row(id).value("file_path").toString();
        QVERIFY(output != converted);
        const pdf::PdfDocument result = pdf::PdfDocument::open(output);
        QCOMPARE(result.page_count(), page_added ? 4 : 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(stored_images(output, i), images[size_t(i)]);
            QCOMPARE(result.page(i).text(), texts[i]);
            QCOMPARE(out.statuses.value(i), QStringLiteral("Page %1 of %2 (kept as it is: recognised before)")
                                                .arg(i + 1)
                                                .arg(result.page_count()));
        }
        if (page_added)
            QVERIFY2(result.page(3).text().contains(QStringLiteral("canyon")), qPrintable(result.page(3).text()));
    }

    void oversized_pictures_are_recognised_only_in_full_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("budget_mb");
        QTest::addColumn<bool>("recognised");
        // The words are read back (the Lab colours are not plain ones, and lose more to the
        // output's JPEG encoding: the drawing is compared with a wider margin).
        QTest::addColumn<bool>("words");
        QTest::addColumn<QStringList>("lines"); // words of the page's own text that the copy keeps
        // 2400 x 2400 pictures on a 4-inch page; under the budget the document draws the JPEG
        // 2000 one from 1200 x 1200 samples (300 dpi, as pages are read) or 600 x 600, the JPEG
        // one from 300 x 300.
        QTest::newRow("JPEG 2000 kept at 300 dpi") << "poster_jpx.pdf" << 48 << true << true << QStringList();
        QTest::newRow("JPEG 2000 kept at 150 dpi") << "poster_jpx.pdf" << 24 << false << false << QStringList();
        QTest::newRow("progressive JPEG kept at 75 dpi") << "poster_jpeg.pdf" << 24 << false << false << QStringList();
        // 4000 x 4000 progressive JPEG pictures drawn from 500 x 500 samples (jpeg_posters()):
        // 300 dpi on a page of 120 points, 150 on one of 240.
        QTest::newRow("grey in an ink, kept at 300 dpi") << "grey_ink.pdf" << 16 << true << true << QStringList();
        QTest::newRow("colour in an ICC-based space, kept at 300 dpi") << "colour_profiled.pdf" << 16 << true << false << QStringList();
        QTest::newRow("inline, kept at 300 dpi") << "colour_inline.pdf" << 16 << true << true << QStringList();
        QTest::newRow("inline, kept at 150 dpi") << "colour_inline_large.pdf" << 16 << false << false << QStringList();
        // Two lines of words drawn after the picture in its content stream, below it.
        QTest::newRow("inline, with two lines after it")
            << "inline_two_lines.pdf" << 16 << true << true << QStringList{QStringLiteral("morning"), QStringLiteral("lamps")};
    }

    // Files showing the 4000 x 4000 posters in colour spaces of their own, or inline.
    static QString jpeg_posters(const QString& posters)
    {
        const auto poster = [](const char* picture, const char* colours, bool inline_image, int side) {
            test::JpegPoster made;
            made.picture = QString::fromLatin1(picture);
            made.colours = colours;
            made.inline_image = inline_image;
            made.side = side;
            return made;
        };
        // Full tint is black; the decoding turns it back, so the words stay dark on light.
        test::JpegPoster ink = poster("poster_grey.jpg", "Ink", false, 120);
        ink.decode = "[1 0]";
        const std::pair<const char*, test::JpegPoster> files[] = {
            {"grey_ink.pdf", ink},
            {"colour_profiled.pdf", poster("poster_colour.jpg", "Profiled", false, 120)},
            {"colour_inline.pdf", poster("poster_colour.jpg", "DeviceRGB", true, 120)},
            {"colour_inline_large.pdf", poster("poster_colour.jpg", "DeviceRGB", true, 240)},
        };
        for (const auto& [name, made] : files) {
            const QString failure = test::write_jpeg_poster(posters, QString::fromLatin1(name), made);
            if (!failure.isEmpty())
                return failure;
        }
        return test::write_inline_layout(posters, QStringLiteral("inline_two_lines.pdf"), test::InlineLayout::TwoLinesBelow);
    }

    // A picture too large to decode whole is read from its reduced decoding only when that keeps
    // the resolution pages are read at; otherwise the run is refused before any page is read,
    // and the source keeps its file. What it makes is compared with mutool's drawing of the source.
    void oversized_pictures_are_recognised_only_in_full()
    {
        QFETCH(QString, file);
        QFETCH(int, budget_mb);
        QFETCH(bool, recognised);
        QFETCH(bool, words);
        QFETCH(QStringList, lines);
        const QString posters = QDir(_outside.path()).filePath(QStringLiteral("posters"));
        if (!QFileInfo::exists(QDir(posters).filePath(file))) {
            QString failure = test::make_posters(posters);
            if (failure.isEmpty())
                failure = jpeg_posters(posters);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        const QString stem = QStringLiteral("poster_%1_%2").arg(budget_mb).arg(QFileInfo(file).completeBaseName());
        const QString path = library(stem + QStringLiteral(".pdf"));
        QVERIFY(QFile::copy(QDir(posters).filePath(file), path));
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        original.close();
        const QImage reference = test::mutool_drawn(path, 1, 72);
        QVERIFY(!reference.isNull());
        const qint64 usual = pdf::document_memory_budget();
        pdf::set_document_memory_budget(qint64(budget_mb) << 20);
        const auto restore = qScopeGuard([usual] { pdf::set_document_memory_budget(usual); });
        const qint64 id = add_source(path);
        const QVariantMap before = source_row(id);
        control(QStringLiteral("calls"), {});

        // What the run takes: a picture it would decode whole shows here (the peak is reset
        // first; the recognition itself runs in processes of its own).
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        const qint64 start_kb = test::process_status_kb("VmRSS:");
        const Outcome out = run(id);
        const qint64 rise_kb = test::process_status_kb("VmHWM:") - start_kb;
        QVERIFY2(rise_kb < qint64(budget_mb) * 1024 + 32 * 1024, qPrintable(QString::number(rise_kb)));
        if (recognised) {
            QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
            const QVariantMap after = source_row(id);
            QCOMPARE(after.value("ocr_processed").toInt(), 1);
            const QString output = after.value("file_path").toString();
            const QString read = pdftotext(output, 1);
            QVERIFY2(!words || (read.contains(QStringLiteral("Lantern")) && read.contains(QStringLiteral("harbour"))),
                     qPrintable(read));
            for (const QString& word : lines)
                QVERIFY2(read.contains(word), qPrintable(read));
            const double difference = test::mean_difference(test::mutool_drawn(output, 1, 72), reference);
            QVERIFY2(difference >= 0 && difference < (words ? 6 : 9), qPrintable(QString::number(difference)));
            return;
        }
        QVERIFY(!out.ok);
        const QString pattern = I18n::instance().t(QStringLiteral("ocr_refused_reduced_image"));
        QCOMPARE(out.error.value_or(QString()),
                 text::format_named(pattern, {{QStringLiteral("page"), QStringLiteral("1")}}).value_or(pattern));
        QCOMPARE(source_row(id), before);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), bytes);
        QVERIFY2(!calls().contains(QStringLiteral(" pdf")), qPrintable(calls()));
        QCOMPARE(QDir(get_paths().library_dir).entryList({stem + QStringLiteral("_ocr*")}, QDir::Files), QStringList{});
    }

    void a_file_with_pages_left_out_is_refused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("read");
        // 120 KB: room for the ten thousand pages every file is granted, not for twelve thousand.
        QTest::newRow("page objects past what the file holds") << test::honest_pages_pdf(12'000) << 10'000;
        // Page 1 listed 2,000 times, then page 2: read once each.
        QTest::newRow("one page listed over and over") << test::repeated_page_pdf(2'000) << 2;
        // One page named ten million times through nodes that each name the next ten times.
        QTest::newRow("nodes named over and over") << test::shared_node_tree_pdf(7, 10) << 10;
    }

    // A document that reads fewer pages than its file lists would be replaced by a copy without
    // the rest: the run is refused before any page is read, and the source keeps its file.
    void a_file_with_pages_left_out_is_refused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, read);
        const QString stem = QStringLiteral("listed_%1").arg(read);
        const QString path = library(stem + QStringLiteral(".pdf"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        }
        QCOMPARE(pdf::PdfDocument::open(path).page_count(), read);
        const qint64 id = add_source(path);
        const QVariantMap before = source_row(id);
        control(QStringLiteral("calls"), {});

        // A run that got past the refusal stops before its first page, not after ten thousand.
        const Outcome out = run(id, [] { return true; });
        QVERIFY(!out.ok);
        const QString pattern = I18n::instance().t(QStringLiteral("ocr_refused_pages_left_out"));
        QVERIFY(pattern != QLatin1String("ocr_refused_pages_left_out"));
        QCOMPARE(out.error.value_or(QString()),
                 text::format_named(pattern, {{QStringLiteral("pages"), QString::number(read)}}).value_or(pattern));
        QVERIFY(out.progress.isEmpty());
        QCOMPARE(source_row(id), before);
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), bytes);
        QVERIFY2(!calls().contains(QStringLiteral(" pdf")), qPrintable(calls()));
        const QStringList made = {stem + QStringLiteral("_ocr*"), QStringLiteral(".") + stem + QStringLiteral("*")};
        QCOMPARE(QDir(get_paths().library_dir).entryList(made, QDir::Files | QDir::Hidden), QStringList{});
    }

    // A blank page shows no script: the source language alone decides, and `other` adds nothing.
    // It gives no word either, so the run keeps the source.
    void source_language_in_the_choice_data()
    {
        QTest::addColumn<QVariant>("language");
        QTest::addColumn<QString>("status");
        QTest::newRow("empty is other") << QVariant() << "Page 1 of 1 (eng+tur+deu)";
        QTest::newRow("other") << QVariant(QStringLiteral("other")) << "Page 1 of 1 (eng+tur+deu)";
        QTest::newRow("german") << QVariant(QStringLiteral("de")) << "Page 1 of 1 (deu)";
    }
    void source_language_in_the_choice()
    {
        QFETCH(QVariant, language);
        QFETCH(QString, status);
        const QString path = library(QStringLiteral("blank_%1.pdf").arg(QTest::currentDataTag()).replace(' ', '_'));
        make_scan(path, {{QSizeF(200, 60), {}}});
        const qint64 id = add_source(path, language);
        const Outcome out = run(id);
        QVERIFY(!out.ok);
        QCOMPARE(out.error.value_or(QString()), I18n::instance().t(QStringLiteral("ocr_nothing_recognised")));
        QCOMPARE(out.statuses.value(0), status);
    }

    void source_failures_data()
    {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no row") << "no row" << "Source file could not be found for OCR.";
        QTest::newRow("empty path") << "empty path" << "Source file could not be found for OCR.";
        QTest::newRow("not on disk") << "not on disk" << "The source PDF could not be found on disk.";
        QTest::newRow("a folder") << "a folder" << "The source PDF could not be found on disk.";
    }
    void source_failures()
    {
        QFETCH(QString, case_name);
        QFETCH(QString, expected);
        qint64 id = 987654;
        if (case_name == QLatin1String("empty path"))
            id = add_source(QStringLiteral("  "));
        else if (case_name == QLatin1String("not on disk"))
            id = add_source(library(QStringLiteral("gone.pdf")));
        else if (case_name == QLatin1String("a folder"))
            id = add_source(get_paths().library_dir);
        const QVariantMap before = source_row(id);
        LogCapture log;
        const Outcome out = run(id);
        QVERIFY(!out.ok);
        QCOMPARE(out.error.value_or(QStringLiteral("<none>")), QString(expected));
        QCOMPARE(source_row(id), before);
        QVERIFY(log.has(QStringLiteral("WARNING OCR failed for source_id=%1: %2").arg(id).arg(expected)));
    }

    // Runs that end before activation leave neither a file nor a changed row.
    void abandoned_runs_leave_no_trace_data()
    {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cancel before page 2") << "cancel" << "OCR cancelled.";
        QTest::newRow("row deleted while recognising") << "deleted" << "The source was removed while OCR was running.";
        QTest::newRow("a model that cannot load") << "fra" << "Tesseract language pack not found for: fra.\n"
                                                              "Please install the missing language data. See Help > "
                                                              "FAQ for instructions.";
    }
    void abandoned_runs_leave_no_trace()
    {
        QFETCH(QString, case_name);
        QFETCH(QString, expected);
        const QString folder = library(QStringLiteral("abandoned_") + case_name);
        const QString path = QDir(folder).filePath(QStringLiteral("scan.pdf"));
        make_scan(path, {SMALL_PAGE, SMALL_PAGE});
        const qint64 id = add_source(path, case_name == QLatin1String("fra") ? QStringLiteral("fr") : QStringLiteral("en"));
        if (case_name == QLatin1String("fra"))
            control(QStringLiteral("models"),
                    model_folder(QStringLiteral("fra"), {QStringLiteral("osd")}, {QStringLiteral("fra")}).toUtf8());
        const QVariantMap before = source_row(id);
        LogCapture log;
        bool page_done = false;
        const Outcome out = run(
            id, [&] { return case_name == QLatin1String("cancel") && page_done; },
            [&](const QString&) {
                page_done = true;
                if (case_name == QLatin1String("deleted"))
                    execute(QStringLiteral("DELETE FROM sources WHERE id = ?"), {id});
            });
        QVERIFY(!out.ok);
        QCOMPARE(out.error.value_or(QStringLiteral("<none>")), QString(expected));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("scan.pdf")});
        if (case_name == QLatin1String("deleted")) {
            QVERIFY(source_row(id).isEmpty());
        } else {
            QCOMPARE(source_row(id), before);
        }
        if (case_name == QLatin1String("cancel")) {
            QCOMPARE(out.progress, (QList<std::pair<int, int>>{{1, 2}}));
            QVERIFY(log.has(QStringLiteral("INFO OCR cancelled for source_id=%1").arg(id)));
        }
    }

    // The library's count of changes is written last in the activation's transaction; when it
    // fails (a trigger stands in: RAISE(ROLLBACK) ends the transaction as a full disk or an I/O
    // error may, RAISE(ABORT) refuses only the statement) the run fails with it: the row still
    // names the source's own file, which stays as it was, and no output is left. Once the count
    // can be written, the next run replaces the file.
    void a_run_whose_change_cannot_be_counted_fails_data()
    {
        QTest::addColumn<QString>("raise");
        QTest::newRow("the transaction ended") << "ROLLBACK";
        QTest::newRow("the statement refused") << "ABORT";
    }
    void a_run_whose_change_cannot_be_counted_fails()
    {
        QFETCH(QString, raise);
        const QString folder = library(QStringLiteral("uncounted_") + raise.toLower());
        const QString path = QDir(folder).filePath(QStringLiteral("scan.pdf"));
        make_scan(path, {SMALL_PAGE});
        const auto content = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray bytes = content();
        const qint64 id = add_source(path);
        link(id, _project_a);
        const QVariantMap before = source_row(id);
        execute(QStringLiteral("CREATE TRIGGER count_fails BEFORE INSERT ON library_ledger "
                               "WHEN NEW.key = 'generation' BEGIN SELECT RAISE(%1, 'database or disk is full'); END")
                    .arg(raise));
        const Outcome failed = run(id);
        execute(QStringLiteral("DROP TRIGGER count_fails"));
        const QString named = source_row(id).value("file_path").toString();
        QCOMPARE(QStringLiteral("%1; the row names %2 (%3); files: %4")
                     .arg(failed.ok ? QStringLiteral("done") : failed.error.value_or(QStringLiteral("<none>")),
                          QFileInfo(named).fileName(),
                          QFileInfo::exists(named) ? QStringLiteral("present") : QStringLiteral("missing"),
                          QDir(folder).entryList(QDir::Files | QDir::Hidden).join(QStringLiteral(", "))),
                 QStringLiteral("database or disk is full; the row names scan.pdf (present); files: scan.pdf"));
        QCOMPARE(source_row(id), before);
        QCOMPARE(content(), bytes);
        QVERIFY(_semantics->marked.isEmpty());

        const Outcome again = run(id);
        QVERIFY2(again.ok, qPrintable(again.error.value_or(QString())));
        const QString output = QDir(folder).filePath(QStringLiteral("scan_ocr.pdf"));
        QCOMPARE(source_row(id).value("file_path").toString(), QFileInfo(output).canonicalFilePath());
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("scan_ocr.pdf")});
    }

    // A cancel while the page's Tesseract runs ends the child at once, also on the last page.
    void cancel_ends_a_running_tesseract()
    {
        const QString folder = library(QStringLiteral("sleeping"));
        const QString path = QDir(folder).filePath(QStringLiteral("scan.pdf"));
        make_scan(path, {SMALL_PAGE});
        const qint64 id = add_source(path);
        const QVariantMap before = source_row(id);
        // The recognition sleeps an hour: only the cancel ends this run.
        control(QStringLiteral("sleep"), "3600");
        const QString pid_file = QDir(_control).filePath(QStringLiteral("pid"));
        bool asked = false;
        const Outcome out = run(id, [&] {
            if (!QFileInfo::exists(pid_file) || QFileInfo(pid_file).size() == 0)
                return false;
            asked = true;
            return true;
        });
        QVERIFY(asked);
        QVERIFY(!out.ok);
        QCOMPARE(out.error.value_or(QStringLiteral("<none>")), QString(QStringLiteral("OCR cancelled.")));
        QFile file(pid_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const pid_t child = static_cast<pid_t>(file.readAll().trimmed().toLongLong());
        QVERIFY(child > 0);
        QVERIFY(::kill(child, 0) != 0 && errno == ESRCH);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("scan.pdf")});
        QCOMPARE(source_row(id), before);
        QVERIFY(out.progress.isEmpty());
    }

    // After the last page a cancel stops only the re-indexing; the run still succeeds.
    void cancel_during_reindexing_keeps_the_result()
    {
        const QString path = library(QStringLiteral("reindex.pdf"));
        make_scan(path, {SMALL_PAGE});
        const qint64 id = add_source(path);
        const qint64 link_id = link(id, _project_a);
        LogCapture log;
        bool recognised = false;
        const Outcome out = run(id, [&] { return recognised; }, [&](const QString&) { recognised = true; });
        QVERIFY2(out.ok, qPrintable(out.error.value_or(QString())));
        QVERIFY(!out.error);
        QVERIFY(log.has(QStringLiteral("ERROR Could not rebuild exact index after OCR for project_source_id=%1").arg(link_id)));
        QVERIFY(!SearchEngine::is_project_source_indexed(id, link_id));
        QCOMPARE(_semantics->marked, QList<qint64>{link_id});
        QCOMPARE(source_row(id).value("ocr_processed").toInt(), 1);
        QVERIFY(!QFileInfo::exists(path));
    }

    // The last error belongs to the thread that ran.
    void last_error_is_per_thread()
    {
        const qint64 missing_file = add_source(library(QStringLiteral("never-there.pdf")));
        std::optional<QString> first, second;
        QThread* a = QThread::create([&] {
            process_ocr(876543);
            QThread::msleep(200);
            first = get_last_error();
            DatabaseManager::close_current_thread();
        });
        QThread* b = QThread::create([&] {
            process_ocr(missing_file);
            QThread::msleep(200);
            second = get_last_error();
            DatabaseManager::close_current_thread();
        });
        a->start();
        b->start();
        QVERIFY(a->wait(60000));
        QVERIFY(b->wait(60000));
        delete a;
        delete b;
        QCOMPARE(first.value_or(QString()), QStringLiteral("Source file could not be found for OCR."));
        QCOMPARE(second.value_or(QString()), QStringLiteral("The source PDF could not be found on disk."));
    }

    void missing_languages_from_error_text_data()
    {
        QTest::addColumn<QString>("error_text");
        QTest::addColumn<QStringList>("codes");
        QTest::newRow("tesseract 5") << "Error opening data file /x/fra.traineddata\nPlease make sure the TESSDATA_PREFIX "
                                        "environment variable is set to your \"tessdata\" directory.\nFailed loading "
                                        "language 'fra'\nTesseract couldn't load any languages!\nCould not initialize "
                                        "tesseract."
                                     << QStringList{"fra"};
        QTest::newRow("several, repeated, sorted, osd dropped")
            << "Failed loading language 'rus'\nFailed loading language deu\nFailed loading language 'rus'\n"
               "Failed loading language 'osd'"
            << QStringList{"deu", "rus"};
        QTest::newRow("joined codes") << "Failed loading language \"jpn+chi_sim\"" << QStringList{"chi_sim", "jpn"};
        QTest::newRow("labelled") << "error: lang: spa\nlanguage   tur" << QStringList{"spa", "tur"};
        QTest::newRow("none named") << "Tesseract couldn't load any languages!\nError during processing."
                                    << QStringList{};
    }
    void missing_languages_from_error_text()
    {
        QFETCH(QString, error_text);
        QFETCH(QStringList, codes);
        QCOMPARE(ocr_processor_detail::missing_languages(error_text), codes);
    }

    void cleanupTestCase()
    {
        install_semantic_services(nullptr);
        SearchEngine::set_page_ocr({});
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestOcrProcessorDocument test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ocr_processor_document.moc"
