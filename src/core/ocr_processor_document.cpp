#include "core/ocr_processor.h"

#include "app_paths.h"
#include "core/file_cleanup.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/ocr_core.h"
#include "core/search_engine.h"
#include "core/semantic_services.h"
#include "core/startup_sweep.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

const Logger ocr_processor_document_log(QStringLiteral("core.ocr_processor"));

// Tesseract reads the resolution from the PNG and sizes each PDF page from it, so the page keeps
// the source page's size only when the image says 300 dpi.
constexpr double RENDER_DPI = 300.0;
constexpr double DETECTION_DPI = 200.0;
constexpr int POLL_MS = 50;
constexpr int DOCUMENT_VERSION_TIMEOUT_MS = 10000;
constexpr int LISTING_TIMEOUT_MS = 10000;
constexpr int START_TIMEOUT_MS = 10000;
// Light PNG compression: the file only carries the page to the child, and strong deflate of a
// 300 dpi page costs more than Tesseract's reading it back.
constexpr int PNG_QUALITY = 80;
// The page image of the searchable copy: JPEG at this quality for grey and colour scans, stored
// at the scan's own resolution (never above the render's) rather than at 300 dpi.
constexpr int OUTPUT_JPEG_QUALITY = 75;
constexpr double MIN_OUTPUT_DPI = 72.0;
// A raster covering at least this share of the page is the scan whose resolution the copy keeps.
constexpr double SCAN_COVERAGE = 0.5;

// The workspace matches these texts exactly; they are never translated.
const QString MSG_REQUIRES_TESSERACT =
    QStringLiteral("OCR requires Tesseract. See Help > FAQ for installation instructions.");
const QString MSG_NO_MODELS = QStringLiteral("Tesseract is installed but no OCR language packs were found.\n"
                                             "Please install language data. See Help > FAQ for instructions.");
const QString MSG_NO_SUPPORTED_MODELS =
    QStringLiteral("No supported OCR language packs were found.\n"
                   "Please install one of: eng, tur, spa, deu, fra, rus, jpn, chi_sim.");
const QString MSG_NO_SOURCE = QStringLiteral("Source file could not be found for OCR.");
const QString MSG_NOT_ON_DISK = QStringLiteral("The source PDF could not be found on disk.");
const QString MSG_LANGUAGES_MISSING = QStringLiteral("Tesseract language pack not found for: %1.\n"
                                                     "Please install the missing language data. See Help > FAQ for "
                                                     "instructions.");
const QString MSG_SOURCE_REMOVED = QStringLiteral("The source was removed while OCR was running.");
const QString MSG_CANCELLED = QStringLiteral("OCR cancelled.");
const QString MSG_NO_PAGES =
    QStringLiteral("The PDF has no pages that can be read, so OCR cannot run on it. The file is kept unchanged.");
const QString MSG_OUTPUT_UNUSABLE = QStringLiteral(
    "OCR produced a document that lacks pages or page images of the source. The source file is kept unchanged.");

// A failure whose message is meant for the user.
class OCRProcessingError : public Error {
public:
    using Error::Error;
};

// Ends a run on request.
class OCRCancelledError : public Error {
public:
    OCRCancelledError() : Error(MSG_CANCELLED) {}
};

thread_local std::optional<QString> t_last_error;

// Remembers a true answer, so that every later question in the run agrees with it and a cancel
// callable that throws counts as "go on".
class CancelLatch {
public:
    explicit CancelLatch(const OcrCancelCallback& ask) : _ask(ask) {}
    bool operator()()
    {
        if (!_hit && _ask) {
            try {
                _hit = _ask();
            } catch (...) {
                _hit = false;
            }
        }
        return _hit;
    }
    bool hit() const { return _hit; }

private:
    const OcrCancelCallback& _ask;
    bool _hit = false;
};

class Stopwatch {
public:
    explicit Stopwatch(double* total) : _total(total) { _clock.start(); }
    ~Stopwatch()
    {
        if (_total)
            *_total += static_cast<double>(_clock.nsecsElapsed()) / 1e6;
    }

private:
    double* _total;
    QElapsedTimer _clock;
};

QString real_path(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

bool lies_inside(const QString& child, const QString& folder)
{
    if (child.isEmpty() || folder.isEmpty())
        return false;
    return child.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

bool entry_exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

void sync_path(const QString& path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// ---- preflight ----

QStringList preflight(double* elapsed)
{
    const Stopwatch watch(elapsed);
    QStringList models;
    try {
        _configure_tesseract_command();
        if (tesseract_version_answer(DOCUMENT_VERSION_TIMEOUT_MS).exit_code != 0)
            throw OCRProcessingError(MSG_REQUIRES_TESSERACT);
        const CompletedProcess listing = tesseract_listing_answer(LISTING_TIMEOUT_MS);
        if (listing.exit_code != 0)
            throw OCRProcessingError(MSG_REQUIRES_TESSERACT);
        models = ocr_detail::parse_model_listing(listing.stdout_text + QLatin1Char('\n') + listing.stderr_text);
    } catch (const std::exception&) {
        throw OCRProcessingError(MSG_REQUIRES_TESSERACT);
    }
    if (models.isEmpty())
        throw OCRProcessingError(MSG_NO_MODELS);
    if (std::none_of(MULTI_SCRIPT_FALLBACK_MODELS.begin(), MULTI_SCRIPT_FALLBACK_MODELS.end(),
                     [&](const QString& model) { return models.contains(model); }))
        throw OCRProcessingError(MSG_NO_SUPPORTED_MODELS);
    return models;
}

// ---- one page through Tesseract ----

// Runs Tesseract's PDF output for the image at `image_path`, writing `<base>.pdf`. Polls the
// cancel callable while the child runs and ends the child when it answers true.
void run_pdf_pass(const QString& image_path, const QString& base, const QString& lang, CancelLatch& cancel,
                  bool with_words = false)
{
    const TesseractInvocation invocation = tesseract_invocation();
    QProcess process;
    process.setProcessEnvironment(invocation.environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // Its own process group, so that ending it also ends whatever a wrapper script started.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    // Only the invisible text comes from Tesseract; the page image is placed by the writer in the
    // kind and compression that suit it.
    // The words' table, when asked for, comes from the same reading at no cost of its own.
    QStringList arguments{image_path, base, QStringLiteral("-l"), lang, QStringLiteral("-c"), QStringLiteral("textonly_pdf=1")};
    if (with_words)
        arguments << QStringLiteral("tsv");
    arguments << QStringLiteral("pdf");
    process.start(invocation.command, arguments);
    if (!process.waitForStarted(START_TIMEOUT_MS))
        throw OCRProcessingError(QStringLiteral("Tesseract could not be started: %1").arg(process.errorString()));
    bool cancelled = false;
    {
        const ocr_detail::RegisteredTesseractChild registration(process.processId());
        while (!process.waitForFinished(POLL_MS)) {
            if (process.state() == QProcess::NotRunning)
                break;
            if (cancel()) {
                cancelled = true;
#ifdef Q_OS_UNIX
                if (process.processId() > 0)
                    ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
#endif
                process.kill();
                process.waitForFinished(-1);
                break;
            }
        }
    }
    if (cancelled)
        throw OCRCancelledError();
    const QString error_text = text::strip(QString::fromUtf8(process.readAllStandardError()));
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QStringList missing = ocr_processor_detail::missing_languages(error_text);
        if (!missing.isEmpty())
            throw OCRProcessingError(MSG_LANGUAGES_MISSING.arg(missing.join(QStringLiteral(", "))));
        if (!error_text.isEmpty())
            throw OCRProcessingError(error_text);
        if (process.exitStatus() != QProcess::NormalExit)
            throw OCRProcessingError(QStringLiteral("Tesseract ended abnormally."));
        throw OCRProcessingError(QStringLiteral("Tesseract failed with exit code %1.").arg(process.exitCode()));
    }
    if (!QFileInfo(base + QStringLiteral(".pdf")).isFile())
        throw OCRProcessingError(QStringLiteral("Tesseract wrote no PDF output."));
}

// Whether a page read with the document's language choice may have been read wrongly: most of
// its lines run down the page (Tesseract reads a page lying sideways that way, and its turn is then
// unknown), or its words were read with low confidence (a page upside down, or in another script).
// A page without words, or without the table, gives no reason to doubt.
bool reading_is_doubtful(const QString& tsv_path)
{
    constexpr double LOW_MEAN_CONFIDENCE = 60.0;
    QFile file(tsv_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    int lines = 0, upright_lines = 0, words = 0;
    double confidence = 0;
    const QList<QByteArray> rows = file.readAll().split('\n');
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> cells = rows[i].split('\t');
        if (cells.size() < 12)
            continue;
        const int level = cells[0].toInt();
        if (level == 4) {
            ++lines;
            if (cells[8].toInt() >= cells[9].toInt())
                ++upright_lines;
        } else if (level == 5 && !cells[11].trimmed().isEmpty()) {
            bool ok = false;
            const double value = cells[10].toDouble(&ok);
            if (ok && value >= 0) {
                ++words;
                confidence += value;
            }
        }
    }
    if (words == 0)
        return false;
    return 2 * upright_lines < lines || confidence / words < LOW_MEAN_CONFIDENCE;
}

// ---- the page image of the output ----

bool is_neutral(const QImage& rgb)
{
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar* row = rgb.constScanLine(y);
        for (int x = 0; x < rgb.width(); ++x)
            if (row[3 * x] != row[3 * x + 1] || row[3 * x] != row[3 * x + 2])
                return false;
    }
    return true;
}

struct OutputImage {
    QImage image;
    pdf::PageImageEncoding encoding = pdf::PageImageEncoding::Jpeg;
};

// The page as the searchable copy shows it: a scan keeps its colour kind (grey stays grey,
// bilevel stays one bit) and its own resolution; a page without a raster keeps the render,
// losslessly, since JPEG would blur its lines. `area` is the part of the page the render shows.
OutputImage output_image(const pdf::PdfPage& page, const QImage& rendered, const QRectF& area)
{
    const QImage rgb = rendered.convertToFormat(QImage::Format_RGB888);
    std::optional<pdf::TextPage> structure;
    try {
        structure = page.text_page();
    } catch (const std::exception&) {
    }
    const pdf::TextBlock* scan = nullptr;
    double page_area = 0;
    if (structure) {
        page_area = std::max(0.0, area.width()) * std::max(0.0, area.height());
        for (const pdf::TextBlock& block : structure->blocks)
            if (block.type == pdf::BlockType::Image
                && (!scan || block.bbox.width() * block.bbox.height() > scan->bbox.width() * scan->bbox.height()))
                scan = &block;
    }
    const bool grey = is_neutral(rgb);
    if (!scan || !(page_area > 0) || scan->bbox.width() * scan->bbox.height() < SCAN_COVERAGE * page_area)
        return {grey ? rgb.convertToFormat(QImage::Format_Grayscale8) : rgb, pdf::PageImageEncoding::Lossless};

    bool bilevel = false;
    try {
        const std::vector<pdf::PageImage> images = page.images();
        bilevel = !images.empty() && std::all_of(images.begin(), images.end(), [](const pdf::PageImage& image) {
            return image.bits_per_component == 1 || image.filter == QLatin1String("CCITTFaxDecode")
                   || image.filter == QLatin1String("JBIG2Decode");
        });
    } catch (const std::exception&) {
    }
    const double dpi = std::max(scan->image_width * 72.0 / std::max(1.0, scan->bbox.width()),
                                scan->image_height * 72.0 / std::max(1.0, scan->bbox.height()));
    QImage kept = rgb;
    if (std::isfinite(dpi) && dpi < RENDER_DPI * 0.98) {
        const double factor = std::max(MIN_OUTPUT_DPI, dpi) / RENDER_DPI;
        kept = rgb.scaled(std::max(1, int(std::lround(rgb.width() * factor))),
                          std::max(1, int(std::lround(rgb.height() * factor))), Qt::IgnoreAspectRatio,
                          Qt::SmoothTransformation);
    }
    if (bilevel)
        return {kept.convertToFormat(QImage::Format_Grayscale8), pdf::PageImageEncoding::Bilevel};
    return {grey ? kept.convertToFormat(QImage::Format_Grayscale8) : kept, pdf::PageImageEncoding::Jpeg};
}

// Why the page cannot be recognised as the file shows it: an image of it that this document left
// out, or draws from fewer samples than a page read at RENDER_DPI shows, because decoding it whole
// would take more memory than the document's budget leaves. A copy made from such a drawing would
// replace the picture by less of it, for good.
std::optional<QString> image_shortfall(const pdf::PdfPage& page)
{
    for (const pdf::ReducedImage& image : page.reduced_images()) {
        const QString declared = (image.inline_image ? QStringLiteral("an inline image of object %1 (%2 x %3)")
                                                     : QStringLiteral("image object %1 (%2 x %3)"))
                                     .arg(image.xref)
                                     .arg(image.size.width())
                                     .arg(image.size.height());
        if (image.kept.isEmpty())
            return declared + QStringLiteral(" is left out");
        if (image.dpi < RENDER_DPI * 0.98)
            return declared + QStringLiteral(" is drawn from %1 x %2 samples, %3 dpi on the page")
                                  .arg(image.kept.width())
                                  .arg(image.kept.height())
                                  .arg(std::lround(image.dpi));
    }
    return std::nullopt;
}

// The words of a text: runs of anything but white space that hold a letter or a digit (on a page
// without writing, Tesseract's specks come back as stray marks). `words_in` counts those of the
// page Tesseract wrote to `path`; a page that cannot be read holds none.
qint64 words_of(const QString& text)
{
    qint64 words = 0;
    for (const QString& word : text::collapse_whitespace(text).split(QLatin1Char(' ')))
        if (std::any_of(word.begin(), word.end(), [](QChar c) { return c.isLetterOrNumber(); }))
            ++words;
    return words;
}

qint64 words_in(const QString& path)
{
    try {
        qint64 words = 0;
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        for (int i = 0; i < document.page_count(); ++i)
            words += words_of(document.page(i).text());
        return words;
    } catch (const std::exception&) {
        return 0;
    }
}

// The media box, in the space of a page made from the drawing of `area` of a page of size `page`
// (points, as shown, y downwards) turned by `turn` degrees clockwise, that gives the made page
// the size of the page turned, with the drawing where it lay. The made page spans (0, 0) to its
// size, `height` high, in its own space (y upwards).
QRectF box_around(const QSizeF& page, const QRectF& area, int turn, double height)
{
    const double w = page.width(), h = page.height();
    QRectF turned = area;
    QSizeF size = page;
    switch (((turn % 360) + 360) % 360) {
    case 90:
        turned = QRectF(QPointF(h - area.bottom(), area.left()), QPointF(h - area.top(), area.right()));
        size = page.transposed();
        break;
    case 180:
        turned = QRectF(QPointF(w - area.right(), h - area.bottom()), QPointF(w - area.left(), h - area.top()));
        break;
    case 270:
        turned = QRectF(QPointF(area.top(), w - area.right()), QPointF(area.bottom(), w - area.left()));
        size = page.transposed();
        break;
    default:
        break;
    }
    return QRectF(QPointF(-turned.left(), height - (size.height() - turned.top())),
                  QPointF(size.width() - turned.left(), height + turned.top()));
}

// Why the page goes into the searchable copy as the source has it, unread: Tesseract read it in an
// earlier run (reading it again would only encode its picture once more), or it holds text of its
// own, as much as indexing takes for a page's text without reading its picture. Tesseract's
// reading of such a page would stand in for text the page already has, in scripts no installed
// model may know or at sizes no rendering shows. A page whose text could not be read to its end
// is no such evidence: it is drawn and read as before (and kept unread when that fails too).
// Glyphs that the file maps to no character read as U+FFFD, or as their raw codes (control
// characters, private or unassigned code points): they are not text of the page's own, and a page
// of them is read from its picture as before. `native` is the page's text, read before. Nothing
// for a page to read.
std::optional<QString> kept_as_it_is(const pdf::PdfPage& page, const QString& native)
{
    if (page.is_recognised_scan())
        return QStringLiteral("recognised before");
    QString own;
    for (const char32_t c : native.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (c != 0xFFFD && (c == U' ' || (category != QChar::Other_Control && category != QChar::Other_Format
                                          && category != QChar::Other_Surrogate && category != QChar::Other_PrivateUse
                                          && category != QChar::Other_NotAssigned)))
            own.append(QString::fromUcs4(&c, 1));
    }
    own = text::collapse_whitespace(own);
    if (!own.isEmpty() && page.text_stop().isEmpty() && !should_ocr_page(&page, own))
        return QStringLiteral("its own text");
    return std::nullopt;
}

// ---- the output file ----

// A file the run saves into before it is moved to its final name; removed unless moved.
class TemporaryBeside {
public:
    explicit TemporaryBeside(const QString& target) : _path(fs::temporary_path_for(target))
    {
        const QByteArray name = QFile::encodeName(_path);
        // The name holds this process's and thread's ids: an entry under it is a leftover of a
        // process that reused them, never another run's.
        ::unlink(name.constData());
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw IoError(QStringLiteral("Cannot create %1: %2").arg(_path, QString::fromLocal8Bit(std::strerror(errno))));
        ::close(fd);
    }
    ~TemporaryBeside()
    {
        if (!_moved)
            ::unlink(QFile::encodeName(_path).constData());
    }
    TemporaryBeside(const TemporaryBeside&) = delete;
    TemporaryBeside& operator=(const TemporaryBeside&) = delete;

    const QString& path() const { return _path; }

    // Moves the file to the first free name that `candidate` gives (n = 1, 2, ...), never
    // replacing a file: two runs can never end up with one name. Returns the name taken.
    // `before_move` learns each name right before the file may appear under it.
    QString move_to_free_name(const std::function<QString(int)>& candidate,
                              const std::function<void(const QString&)>& before_move)
    {
        const QByteArray from = QFile::encodeName(_path);
        for (int n = 1;; ++n) {
            const QString target = candidate(n);
            if (entry_exists(target))
                continue;
            before_move(target);
            const QByteArray to = QFile::encodeName(target);
            if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
                _moved = true;
                return target;
            }
            if (errno == EEXIST)
                continue;
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
                throw IoError(QStringLiteral("Cannot move %1 to %2: %3")
                                  .arg(_path, target, QString::fromLocal8Bit(std::strerror(errno))));
            // A file system without the no-replace rename: a hard link fails on an existing name
            // just as well.
            if (::link(from.constData(), to.constData()) == 0) {
                ::unlink(from.constData());
                _moved = true;
                return target;
            }
            if (errno == EEXIST)
                continue;
            throw IoError(QStringLiteral("Cannot move %1 to %2: %3")
                              .arg(_path, target, QString::fromLocal8Bit(std::strerror(errno))));
        }
    }

private:
    QString _path;
    bool _moved = false;
};

// ---- drawing ahead ----

std::mutex& drawing_observer_lock()
{
    static std::mutex lock;
    return lock;
}

std::function<void(int)>& drawing_observer()
{
    static std::function<void(int)> observer;
    return observer;
}

// A page as the drawing thread prepared it. Besides the drawing, what depends on the page alone
// is made there too, for the page as drawn (the usual case; a page that must be turned has them
// made again from its turned drawing): its native text, the image Tesseract reads, written to
// a file, and the image the searchable copy shows.
struct DrawnPage {
    int index = 0;
    QImage image;
    QRectF area; // the part of the page `image` shows: the page, or the area its drawing covers
    std::optional<QString> too_large; // a drawing the image shows only at a resolution that loses it
    std::exception_ptr failure; // the drawing's; nothing else is set with it
    std::optional<QString> native;
    std::optional<QString> image_file;
    std::optional<OutputImage> shown;
    std::optional<QString> shortfall; // image_shortfall of the page as this drawing made it
    std::optional<QString> kept;      // kept_as_it_is: the page is neither drawn nor read
};

// Draws the pages of one document in order on a thread of its own, one page ahead of the
// recognition: while Tesseract reads page i, page i + 1 is drawn and prepared, and it is ready
// when its turn comes. The thread opens the file with a handle of its own (a handle serves one
// thread at a time), so every drawing runs under the same per-page and per-file budgets as before,
// and a page that cannot be drawn fails only itself. At most one prepared page waits to be taken,
// so the run holds the images of the page it recognises and of the next one, never more.
class PagesDrawnAhead {
public:
    PagesDrawnAhead(const QString& path, int total, double scale, const QString& work_dir)
        : _path(path), _total(total), _scale(scale), _work_dir(work_dir)
    {
        _thread.reset(QThread::create([this] { draw_all(); }));
        _thread->setObjectName(QStringLiteral("velmoran-ocr-draw"));
        _thread->start();
    }
    ~PagesDrawnAhead()
    {
        {
            std::lock_guard lock(_lock);
            _stop = true;
        }
        _changed.notify_all();
        // The drawing under way sees the stop at its next check and ends at once.
        _thread->wait();
    }
    PagesDrawnAhead(const PagesDrawnAhead&) = delete;
    PagesDrawnAhead& operator=(const PagesDrawnAhead&) = delete;

    // Page i, waiting for it; throws its drawing's failure. Pages are taken in order. When the
    // thread could not open the file, `here` (the caller's handle of the page) draws it.
    DrawnPage take(int i, const pdf::PdfPage& here)
    {
        std::unique_lock lock(_lock);
        _changed.wait(lock, [&] { return _unavailable || (_drawn && _drawn->index == i); });
        if (_unavailable) {
            lock.unlock();
            DrawnPage drawn;
            drawn.index = i;
            drawn.native = native_text(here);
            drawn.kept = kept_as_it_is(here, drawn.native.value_or(QString()));
            if (!drawn.kept) {
                draw(drawn, here, {});
                drawn.shortfall = image_shortfall(here);
            }
            return drawn;
        }
        DrawnPage drawn = std::move(*_drawn);
        _drawn.reset();
        lock.unlock();
        _changed.notify_all();
        if (drawn.failure)
            std::rethrow_exception(drawn.failure);
        return drawn;
    }

private:
    void draw_all()
    {
        std::optional<pdf::PdfDocument> document;
        try {
            document = pdf::PdfDocument::open(_path);
        } catch (const std::exception&) {
        }
        if (!document) {
            {
                std::lock_guard lock(_lock);
                _unavailable = true;
            }
            _changed.notify_all();
            return;
        }
        // Asked from the budget's watching thread.
        const auto stopped = [this] { return _stop.load(); };
        for (int i = 0; i < _total; ++i) {
            {
                std::unique_lock lock(_lock);
                _changed.wait(lock, [&] { return _stop || !_drawn; });
                if (_stop)
                    return;
            }
            {
                std::lock_guard lock(drawing_observer_lock());
                if (drawing_observer())
                    drawing_observer()(i);
            }
            DrawnPage drawn = prepare(*document, i, stopped);
            {
                std::lock_guard lock(_lock);
                if (_stop) {
                    if (drawn.image_file)
                        QFile::remove(*drawn.image_file);
                    return;
                }
                _drawn = std::move(drawn);
            }
            _changed.notify_all();
        }
    }

    // The page's native text; nothing when it cannot be read, which the recognition then tries.
    static std::optional<QString> native_text(const pdf::PdfPage& page)
    {
        try {
            return text::collapse_whitespace(page.text());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    DrawnPage prepare(const pdf::PdfDocument& document, int i, const std::function<bool()>& stopped) const
    {
        DrawnPage drawn;
        drawn.index = i;
        std::optional<pdf::PdfPage> page;
        try {
            page = document.page(i);
            drawn.native = native_text(*page);
            drawn.kept = kept_as_it_is(*page, drawn.native.value_or(QString()));
            if (drawn.kept)
                return drawn;
            draw(drawn, *page, stopped);
        } catch (...) {
            drawn.failure = std::current_exception();
            return drawn;
        }
        try {
            drawn.shortfall = image_shortfall(*page);
        } catch (const std::exception&) {
            drawn.shortfall = QStringLiteral("its images could not be looked at");
        }
        // What fails from here on is left to the recognition, which makes it again itself.
        try {
            drawn.shown = output_image(*page, drawn.image, drawn.area);
        } catch (const std::exception&) {
        }
        const QString file = QDir(_work_dir).filePath(QStringLiteral("drawn_%1.png").arg(i));
        if (drawn.image.save(file, "PNG", PNG_QUALITY))
            drawn.image_file = file;
        return drawn;
    }

    // A page whose box is far larger than what it draws is drawn only where it draws, so that the
    // drawing keeps the resolution it is read at; one that still cannot keep a resolution that
    // shows its picture is refused rather than copied as a blur.
    void draw(DrawnPage& drawn, const pdf::PdfPage& page, const std::function<bool()>& stopped) const
    {
        pdf::AreaImage made = page.render_drawn(_scale, stopped);
        drawn.image = std::move(made.image);
        drawn.area = made.area;
        const double dpi = drawn.image.dotsPerMeterX() * 0.0254;
        if (dpi < MIN_OUTPUT_DPI * 0.98 && !page.drawn_area(stopped).isEmpty())
            drawn.too_large = QStringLiteral("its drawing of %1 x %2 points is drawn at %3 dpi")
                                  .arg(std::lround(drawn.area.width()))
                                  .arg(std::lround(drawn.area.height()))
                                  .arg(dpi, 0, 'g', 3);
    }

    const QString _path;
    const int _total;
    const double _scale;
    const QString _work_dir;
    std::mutex _lock;
    std::condition_variable _changed;
    std::optional<DrawnPage> _drawn; // prepared, not yet taken
    bool _unavailable = false;
    std::atomic<bool> _stop = false;
    std::unique_ptr<QThread> _thread;
};

// ---- one run ----

struct SourceRow {
    QString file_path;
    QString language;
    bool ocr_processed = false;
};

SourceRow read_source(qint64 source_id)
{
    const auto connection = DatabaseManager::connect();
    const auto row = connection->execute(QStringLiteral("SELECT file_path, language, ocr_processed FROM sources WHERE id = ?"),
                                         {source_id})
                         .fetchone();
    if (!row)
        throw OCRProcessingError(MSG_NO_SOURCE);
    SourceRow source;
    source.file_path = row->value(QStringLiteral("file_path")).toString();
    source.language = text::strip(row->value(QStringLiteral("language")).toString());
    source.ocr_processed = row->value(QStringLiteral("ocr_processed")).toLongLong() != 0;
    if (text::strip(source.file_path).isEmpty())
        throw OCRProcessingError(MSG_NO_SOURCE);
    if (source.language.isEmpty())
        source.language = QStringLiteral("other");
    if (!QFileInfo(source.file_path).isFile())
        throw OCRProcessingError(MSG_NOT_ON_DISK);
    return source;
}

// The language choice of a whole document, from the detections of its first pages.
class DocumentLanguageChoice {
public:
    // Counts a page's own detection towards the sample; pages that disagree end the sampling
    // for good, and every later page is detected on its own.
    void sampled(const OCRLanguageSelection& selection, int sample_size)
    {
        // A blank page shows no script and says nothing about the others.
        if (_mixed || settled() || selection.detected_scripts.isEmpty())
            return;
        if (_count > 0 && selection.lang_string != _selection.lang_string) {
            _mixed = true;
            return;
        }
        // The sample's turn goes with its languages: a scan fed in sideways is sideways on every
        // page, and reading its pages upright first only to find them doubtful cost a second
        // reading and a detection for each.
        if (_count == 0)
            _selection = selection;
        else if (selection.rotate != _selection.rotate)
            _selection.rotate = 0;
        _settled = ++_count >= sample_size;
    }
    bool settled() const { return _settled && !_mixed; }
    const OCRLanguageSelection& selection() const { return _selection; }

private:
    OCRLanguageSelection _selection;
    int _count = 0;
    bool _settled = false;
    bool _mixed = false;
};

class Run {
public:
    Run(qint64 source_id, const OcrProgressCallback& progress, const OcrCancelCallback& cancel,
        const OcrStatusCallback& status, ocr_processor_detail::WholeOcrTimings& timings)
        : _source_id(source_id), _progress(progress), _cancel(cancel), _status(status), _timings(timings)
    {
    }

    ~Run()
    {
        // A run that ends before activation leaves no file behind.
        if (_output && !_activated)
            ::unlink(QFile::encodeName(*_output).constData());
    }

    void execute()
    {
        const QStringList installed = preflight(&_timings.preflight_ms);
        const SourceRow source = read_source(_source_id);
        try {
            const QString output = recognise(source, installed);
            check_replacement(output);
            check_recognised(source);
            activate(output);
            finish(source);
        } catch (const OCRProcessingError&) {
            throw;
        } catch (const OCRCancelledError&) {
            throw;
        } catch (const std::exception& failure) {
            throw OCRProcessingError(QString::fromUtf8(failure.what()));
        }
    }

    bool activated() const { return _activated; }
    // What a successful run has to tell: how many pages it kept unread; nothing when it read all.
    std::optional<QString> notice() const
    {
        if (_kept_unread.empty())
            return std::nullopt;
        return pages_kept_notice();
    }

private:
    QString recognise(const SourceRow& source, const QStringList& installed)
    {
        CancelLatch cancel(_cancel);
        pdf::PdfWriter writer;
        const pdf::PdfDocument document = pdf::PdfDocument::open(source.file_path);
        // A copy of the pages read would stand in for a file that shows more of them.
        if (document.pages_left_out())
            refuse(QStringLiteral("the page tree lists pages past the %1 read").arg(document.page_count()),
                   QStringLiteral("ocr_refused_pages_left_out"), QStringLiteral("pages"), document.page_count());
        const pdf::PdfMetadata metadata = document.metadata();
        const std::vector<pdf::OutlineEntry> outline = document.outline();
        const int total = document.page_count();
        // A tree MuPDF cannot walk reads as no pages while the page images are all still in the
        // file: such a document is unreadable, never a scan to replace by an empty one.
        if (total <= 0) {
            mark_unreadable();
            throw OCRProcessingError(MSG_NO_PAGES);
        }
        _input_pages = total;
        QTemporaryDir work(startup_sweep::work_folder_template(QStringLiteral("ocr")));
        if (!work.isValid())
            throw OCRProcessingError(QStringLiteral("Cannot create a temporary folder: %1").arg(work.errorString()));
        // The first page is drawn while the pages' images are looked through.
        PagesDrawnAhead ahead(source.file_path, total, RENDER_DPI / 72.0, work.path());
        _image_pages = pages_with_images(document);
        const OcrCancel ask = [&cancel] { return cancel(); };
        // Orientation and script detection costs a Tesseract run of its own per page. The pages of
        // most scans share one script, so the first few pages that show none in their own text
        // are detected one by one and, when they agree, their choice serves the rest; each later
        // page's reading is then checked for signs of another turn or script.
        DocumentLanguageChoice choice;
        const int sample_size = std::clamp((static_cast<int>(_image_pages.size()) + 7) / 8, 1, 3);

        for (int i = 0; i < total; ++i) {
            if (cancel())
                throw OCRCancelledError();
            const pdf::PdfPage page = document.page(i);
            const QString image_path = work.filePath(QStringLiteral("page.png"));
            const QString base = work.filePath(QStringLiteral("page"));
            // One page at a time (and the next one drawn ahead): its render, and the turned copy
            // Tesseract may read, live until the page is placed in the result.
            QImage upright;
            DrawnPage drawn;
            std::optional<QString> stopped;
            {
                const Stopwatch watch(&_timings.rendering_ms);
                try {
                    drawn = ahead.take(i, page);
                    upright = std::exchange(drawn.image, QImage());
                } catch (const pdf::PdfError& failure) {
                    // A page that cannot be drawn (damaged, or past its budget) is no reason to
                    // give up the others: it stays as it is, unrecognised.
                    if (failure.kind() != pdf::PdfErrorKind::Damaged)
                        throw;
                    stopped = failure.message();
                }
            }
            if (stopped) {
                keep_unread_page(writer, source.file_path, i, total, *stopped);
                continue;
            }
            if (drawn.kept) {
                keep_page(writer, source.file_path, i, total, *drawn.kept);
                _words_recognised += words_of(drawn.native.value_or(QString()));
                continue;
            }
            if (drawn.shortfall)
                refuse_for_images(i, *drawn.shortfall);
            if (drawn.too_large)
                refuse(QStringLiteral("on page %1, %2").arg(i + 1).arg(*drawn.too_large),
                       QStringLiteral("ocr_refused_page_too_large"), QStringLiteral("page"), i + 1);
            const QImage rendered = upright;
            // Orientation detection misreads sideways A4 pages at 144 dpi (confidence below 1, the
            // wrong turn) and reads them at 200 dpi; the page is rendered once for both.
            const auto detection_image = [&] {
                const Stopwatch watch(&_timings.rendering_ms);
                QImage scaled = rendered.scaled(std::max(1, int(std::lround(rendered.width() * DETECTION_DPI / RENDER_DPI))),
                                                std::max(1, int(std::lround(rendered.height() * DETECTION_DPI / RENDER_DPI))),
                                                Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                const int dots_per_metre = int(std::lround(DETECTION_DPI / 0.0254));
                scaled.setDotsPerMeterX(dots_per_metre);
                scaled.setDotsPerMeterY(dots_per_metre);
                return scaled;
            };
            QString native = drawn.native.value_or(QString());
            if (!drawn.native) {
                try {
                    native = text::collapse_whitespace(page.text());
                } catch (const std::exception&) {
                }
            }
            const auto detect = [&] {
                const Stopwatch watch(&_timings.language_ms);
                const double waited_before = ocr_detail::thread_tesseract_child_ms();
                const OCRLanguageSelection found = detect_page_langs(&page, source.file_path, i, source.language, installed,
                                                                     native, detection_image(), ask);
                _timings.language_tesseract_ms += ocr_detail::thread_tesseract_child_ms() - waited_before;
                if (cancel.hit())
                    throw OCRCancelledError();
                return found;
            };
            // A page whose own text shows its script is chosen for from that text, as before.
            const bool shows_script = !ocr_detail::score_native_scripts(native).detected_scripts.isEmpty();
            const bool on_document_choice = !shows_script && choice.settled();
            OCRLanguageSelection selection = on_document_choice ? choice.selection() : detect();
            if (!shows_script && !on_document_choice) {
                ++_timings.detections;
                choice.sampled(selection, sample_size);
            }
            const auto lang_of = [](const OCRLanguageSelection& chosen) {
                const QString lang = text::strip(chosen.lang_string);
                return lang.isEmpty() ? QStringLiteral("eng") : lang;
            };
            QString lang = lang_of(selection);
            const auto recognise_page = [&](bool check) {
                QString read = image_path;
                {
                    const Stopwatch watch(&_timings.rendering_ms);
                    // Tesseract reads a turned page upright, and the page comes out that way.
                    upright = ocr_detail::rotated_upright(rendered, selection.rotate);
                    if (selection.rotate == 0 && drawn.image_file)
                        read = *drawn.image_file;
                    else if (!upright.save(image_path, "PNG", PNG_QUALITY))
                        throw OCRProcessingError(QStringLiteral("Cannot write the image of page %1.").arg(i + 1));
                }
                const Stopwatch watch(&_timings.tesseract_ms);
                run_pdf_pass(read, base, lang, cancel, check);
            };
            if (!on_document_choice) {
                recognise_page(false);
            } else {
                // The document's choice stands unless the reading casts doubt on it or fails; then
                // the page gets its own detection, and a second reading when that chooses otherwise.
                std::exception_ptr failure;
                bool doubtful = false;
                try {
                    recognise_page(true);
                    doubtful = reading_is_doubtful(base + QStringLiteral(".tsv"));
                } catch (const OCRCancelledError&) {
                    throw;
                } catch (const OCRProcessingError&) {
                    failure = std::current_exception();
                }
                QFile::remove(base + QStringLiteral(".tsv"));
                if (failure || doubtful) {
                    const OCRLanguageSelection own = detect();
                    ++_timings.detections;
                    if (own.rotate != selection.rotate || lang_of(own) != lang) {
                        selection = own;
                        lang = lang_of(own);
                        recognise_page(false);
                    } else if (failure) {
                        std::rethrow_exception(failure);
                    }
                }
            }
            {
                const Stopwatch watch(&_timings.assembly_ms);
                writer.append_pages(base + QStringLiteral(".pdf"));
                writer.close_sources();
                const int placed = writer.page_count() - 1;
                const OutputImage shown =
                    selection.rotate == 0 && drawn.shown ? *std::exchange(drawn.shown, std::nullopt)
                                                         : output_image(page, upright, drawn.area);
                upright = QImage();
                // A turned page comes out upright, image and words alike, so it reads, selects and
                // copies like any other page.
                writer.underlay_page_image(placed, shown.image, shown.encoding, OUTPUT_JPEG_QUALITY);
                // A page read only where it draws keeps its size, with the drawing where it was.
                if (drawn.area != page.rect())
                    writer.set_page_box(placed, box_around(page.rect().size(), drawn.area, selection.rotate,
                                                           writer.page_size(placed).height()));
                _words_recognised += words_in(base + QStringLiteral(".pdf"));
                QFile::remove(image_path);
                if (drawn.image_file)
                    QFile::remove(*drawn.image_file);
                QFile::remove(base + QStringLiteral(".pdf"));
            }
            if (_progress)
                _progress(i + 1, total);
            if (_status)
                _status(QStringLiteral("Page %1 of %2 (%3)").arg(i + 1).arg(total).arg(lang));
        }

        if (_kept_unread.size() == static_cast<size_t>(total)) {
            remember_nothing_read(source);
            throw OCRProcessingError(no_page_recognised());
        }
        const Stopwatch watch(&_timings.assembly_ms);
        if (!metadata.is_empty())
            writer.set_metadata(metadata);
        if (!outline.empty())
            writer.set_outline(outline);
        // The output is this storage folder's own file: a source that lies elsewhere (the library
        // of the storage folder this one was copied from) gets it in this library.
        const QString library = real_path(get_paths().library_dir);
        const QString folder = real_path(QFileInfo(source.file_path).absolutePath());
        const QString beside = library.isEmpty() || folder == library || lies_inside(folder, library)
                                   ? source.file_path
                                   : QDir(library).filePath(QFileInfo(source.file_path).fileName());
        const QString first = ocr_processor_detail::output_candidate(beside, 1, source.ocr_processed);
        TemporaryBeside temporary(first);
        writer.save(temporary.path());
        sync_path(temporary.path(), O_RDONLY);
        _write_note.emplace(get_paths(), startup_sweep::file_digest(temporary.path()));
        const QString output = temporary.move_to_free_name(
            [&](int n) { return ocr_processor_detail::output_candidate(beside, n, source.ocr_processed); },
            [&](const QString& target) { _write_note->naming(target); });
        _output = output;
        sync_path(QFileInfo(output).absolutePath(), O_RDONLY | O_DIRECTORY);
        return output;
    }

    // The source's page as it stands, in place of its recognised copy: a page that could not be
    // read, noted so that the source still counts as needing OCR.
    void keep_unread_page(pdf::PdfWriter& writer, const QString& source_path, int i, int total, const QString& reason)
    {
        keep_page(writer, source_path, i, total, reason);
        writer.close_sources();
        _kept_unread.emplace_back(i, reason);
        ocr_processor_document_log.warning(QStringLiteral("Page %1 of source_id=%2 was kept unrecognised: %3")
                                               .arg(i + 1)
                                               .arg(_source_id)
                                               .arg(reason));
    }

    // The source's page as it stands. Its document stays open in the writer, so that the pages
    // kept one after another share the fonts and images they share in the source.
    void keep_page(pdf::PdfWriter& writer, const QString& source_path, int i, int total, const QString& reason)
    {
        {
            const Stopwatch watch(&_timings.assembly_ms);
            writer.append_pages(source_path, i, i);
        }
        if (_progress)
            _progress(i + 1, total);
        if (_status)
            _status(QStringLiteral("Page %1 of %2 (kept as it is: %3)").arg(i + 1).arg(total).arg(reason));
    }

    // A source imported as a scan before such trees were recognised: from now on it is what it
    // is, unreadable, and nothing offers to recognise it again. Its file stays as it is.
    void mark_unreadable() const
    {
        const auto connection = DatabaseManager::connect();
        try {
            connection->execute(QStringLiteral("UPDATE sources SET unreadable = 1, ocr_required = 0, unreadable_error = ? "
                                               "WHERE id = ?"),
                                {MSG_NO_PAGES, _source_id});
            connection->commit();
        } catch (const std::exception& failure) {
            connection->rollback();
            ocr_processor_document_log.exception(LogLevel::Warning, QStringLiteral("Could not mark source_id=%1 unreadable").arg(_source_id),
                             failure);
        }
    }

    // The source is pointed at the output and its old file deleted only when the output opens
    // with every page of the input, and every input page that shows an image comes out with an
    // image or text; otherwise the original stays. A page whose images this handle could not
    // draw as the file holds them ends the run here, before any page is read.
    std::vector<int> pages_with_images(const pdf::PdfDocument& document) const
    {
        std::vector<int> pages;
        for (int i = 0; i < document.page_count(); ++i) {
            std::optional<QString> shortfall;
            try {
                const pdf::PdfPage page = document.page(i);
                if (!page.images().empty() || !page.reduced_images().empty())
                    pages.push_back(i);
                shortfall = image_shortfall(page);
            } catch (const pdf::PdfError&) {
                pages.push_back(i); // what cannot be looked at may hold one
            }
            if (shortfall)
                refuse_for_images(i, *shortfall);
        }
        return pages;
    }

    [[noreturn]] void refuse_for_images(int i, const QString& shortfall) const
    {
        refuse(QStringLiteral("on page %1, %2").arg(i + 1).arg(shortfall), QStringLiteral("ocr_refused_reduced_image"),
               QStringLiteral("page"), i + 1);
    }

    // Ends a run before any page is read, the file and the row as they are: `why` for the log,
    // the message `key` (its {`field`} being `number`) for the user.
    [[noreturn]] void refuse(const QString& why, const QString& key, const QString& field, int number) const
    {
        ocr_processor_document_log.warning(QStringLiteral("OCR of source_id=%1 refused: %2").arg(_source_id).arg(why));
        const QString pattern = I18n::instance().t(key);
        throw OCRProcessingError(text::format_named(pattern, {{field, QString::number(number)}}).value_or(pattern));
    }

    // The pages kept unread as a notice lists them (1-based, the first few, then how many more),
    // each with its reason when `with_reasons`.
    QString kept_pages_listed(bool with_reasons) const
    {
        constexpr size_t LISTED = 5;
        QStringList pages;
        for (size_t k = 0; k < std::min(LISTED, _kept_unread.size()); ++k)
            pages << (with_reasons ? QStringLiteral("%1 (%2)").arg(_kept_unread[k].first + 1).arg(_kept_unread[k].second)
                                   : QString::number(_kept_unread[k].first + 1));
        if (_kept_unread.size() > LISTED)
            pages << QStringLiteral("+%1").arg(_kept_unread.size() - LISTED);
        return pages.join(with_reasons ? QStringLiteral("; ") : QStringLiteral(", "));
    }

    // The failure of a run whose every page was kept unread: which pages, and why.
    QString no_page_recognised() const
    {
        const QString pattern = I18n::instance().t(QStringLiteral("ocr_no_page_recognised"));
        return text::format_named(pattern, {{QStringLiteral("pages"), kept_pages_listed(true)}}).value_or(pattern);
    }

    // What a run that kept some pages unread tells: how many, and which. The source still needs OCR.
    QString pages_kept_notice() const
    {
        const QString pattern = I18n::instance().t(QStringLiteral("ocr_pages_kept_unread"));
        return text::format_named(pattern, {{QStringLiteral("kept"), QString::number(_kept_unread.size())},
                                            {QStringLiteral("total"), QString::number(_input_pages)},
                                            {QStringLiteral("pages"), kept_pages_listed(false)}})
            .value_or(pattern);
    }

    void check_replacement(const QString& output) const
    {
        QString problem;
        try {
            const pdf::PdfDocument produced = pdf::PdfDocument::open(output);
            if (produced.page_count() != _input_pages)
                problem = QStringLiteral("%1 pages for %2 in the source").arg(produced.page_count()).arg(_input_pages);
            for (const int i : _image_pages) {
                if (!problem.isEmpty())
                    break;
                const pdf::PdfPage page = produced.page(i);
                if (page.images().empty() && text::strip(page.text()).isEmpty())
                    problem = QStringLiteral("page %1 lost its image and holds no text").arg(i + 1);
            }
        } catch (const std::exception& failure) {
            problem = QString::fromUtf8(failure.what());
        }
        if (!problem.isEmpty()) {
            ocr_processor_document_log.warning(QStringLiteral("OCR output of source_id=%1 cannot replace the source: %2")
                               .arg(_source_id)
                               .arg(problem));
            throw OCRProcessingError(MSG_OUTPUT_UNUSABLE);
        }
    }

    // A copy without a word would stand in for the file and add nothing to it: the pages it read,
    // however many, gave no text (their pictures draw nothing, or hold no writing), and no page
    // kept as the source has it holds any.
    void check_recognised(const SourceRow& source) const
    {
        if (_words_recognised > 0)
            return;
        ocr_processor_document_log.warning(
            QStringLiteral("OCR of source_id=%1 recognised no word on any of its %2 pages; the source keeps its file")
                .arg(_source_id)
                .arg(_input_pages));
        remember_nothing_read(source);
        throw OCRProcessingError(I18n::instance().t(QStringLiteral("ocr_nothing_recognised")));
    }

    // A run that went through every page of the file and got no word from any would get none the
    // next time either: the source keeps its file and is noted as a run leaves a copy that kept
    // pages unread, processed and still offering OCR, so no later opening (in this process or
    // another) starts the same run unasked; the card's OCR action still runs one. The note holds
    // only for the file this run read: a row that names another file by now is left as it is.
    void remember_nothing_read(const SourceRow& source) const
    {
        const auto connection = DatabaseManager::connect();
        try {
            connection->execute(QStringLiteral("UPDATE sources SET ocr_processed = 1, ocr_required = 1 "
                                               "WHERE id = ? AND file_path = ? AND COALESCE(unreadable, 0) = 0"),
                                {_source_id, source.file_path});
            connection->commit();
        } catch (const std::exception& failure) {
            connection->rollback();
            ocr_processor_document_log.exception(
                LogLevel::Warning, QStringLiteral("Could not note that OCR of source_id=%1 read no word").arg(_source_id),
                failure);
        }
    }

    // The source now is its searchable copy, also when pages were kept unread: those stay noted
    // by `ocr_required`, which the card offers to try again, but no opening in any later run of
    // the program converts the copy unasked, rewriting the pages it did read each round.
    void activate(const QString& output)
    {
        const bool complete = _kept_unread.empty();
        const Stopwatch watch(&_timings.assembly_ms);
        QString resolved = real_path(output);
        if (resolved.isEmpty())
            resolved = QDir::cleanPath(QFileInfo(output).absoluteFilePath());
        const auto connection = DatabaseManager::connect();
        qint64 changed = 0;
        try {
            changed = connection
                          ->execute(QStringLiteral("UPDATE sources SET file_path = ?, ocr_processed = ?, ocr_required = ?, "
                                                   "updated_at = CURRENT_TIMESTAMP WHERE id = ?"),
                                    {resolved, 1, complete ? 0 : 1, _source_id})
                          .rowcount();
            if (changed == 1) {
                startup_sweep::note_library_file(*connection, resolved, _source_id);
                startup_sweep::count_library_change(*connection, get_paths());
            }
        } catch (...) {
            connection->rollback();
            throw;
        }
        if (changed != 1) {
            connection->rollback();
            throw OCRProcessingError(MSG_SOURCE_REMOVED);
        }
        connection->commit();
        _activated = true;
        _resolved_output = resolved;
    }

    // After the commit the source points at the new file whatever happens here; the index, the
    // stale marks and the old file's deletion are each allowed to fail on their own.
    void finish(const SourceRow& source)
    {
        {
            const Stopwatch watch(&_timings.reindex_ms);
            const auto connection = DatabaseManager::connect();
            std::vector<qint64> links;
            for (const Row& row : connection
                                      ->execute(QStringLiteral("SELECT id FROM project_sources WHERE source_id = ? "
                                                               "ORDER BY id"),
                                                {_source_id})
                                      .fetchall())
                links.push_back(row.value(0).toLongLong());
            SearchEngine::remove_source_index(_source_id);
            for (const qint64 link : links) {
                try {
                    semantic_services()->mark_project_source_stale(link);
                } catch (const std::exception& failure) {
                    ocr_processor_document_log.exception(LogLevel::Error,
                                     QStringLiteral("Could not invalidate semantic index after OCR for project_source_id=%1")
                                         .arg(link),
                                     failure);
                } catch (...) {
                    ocr_processor_document_log.error(QStringLiteral("Could not invalidate semantic index after OCR for project_source_id=%1")
                                     .arg(link));
                }
                try {
                    SearchEngine::index_source(_source_id, link, _status, _cancel);
                } catch (const std::exception& failure) {
                    ocr_processor_document_log.exception(LogLevel::Error,
                                     QStringLiteral("Could not rebuild exact index after OCR for project_source_id=%1")
                                         .arg(link),
                                     failure);
                } catch (...) {
                    ocr_processor_document_log.error(
                        QStringLiteral("Could not rebuild exact index after OCR for project_source_id=%1").arg(link));
                }
            }
        }
        // Only a file whose real location lies inside the real library folder is ours to delete;
        // a stored path that leaves it through ".." or a link names someone else's file.
        const QString old_file = real_path(source.file_path);
        const QString library = real_path(get_paths().library_dir);
        if (!old_file.isEmpty() && old_file != _resolved_output && lies_inside(old_file, library))
            delete_or_queue(old_file);
        ocr_processor_document_log.info(QStringLiteral("OCR completed successfully for source_id=%1").arg(_source_id));
        if (!_kept_unread.empty()) {
            ocr_processor_document_log.warning(QStringLiteral("OCR of source_id=%1 kept %2 of %3 pages unread; the "
                                                              "source points at its copy all the same")
                                                   .arg(_source_id)
                                                   .arg(_kept_unread.size())
                                                   .arg(_input_pages));
            if (_status)
                _status(pages_kept_notice());
        }
    }

    qint64 _source_id;
    const OcrProgressCallback& _progress;
    const OcrCancelCallback& _cancel;
    const OcrStatusCallback& _status;
    ocr_processor_detail::WholeOcrTimings& _timings;
    std::optional<QString> _output;
    // Outlives the destructor's removal of an output that was never activated.
    std::optional<startup_sweep::LibraryWriteNote> _write_note;
    int _input_pages = 0;
    std::vector<int> _image_pages; // input pages that show an image
    std::vector<std::pair<int, QString>> _kept_unread; // pages kept as they are, and why
    // Words the copy holds as text: those Tesseract recognised and those of the pages kept as the
    // source has them. A run that holds none keeps the source's file.
    qint64 _words_recognised = 0;
    QString _resolved_output;
    bool _activated = false;
};

} // namespace

namespace ocr_processor_detail {

void set_drawing_observer(std::function<void(int page_index)> observer)
{
    std::lock_guard lock(drawing_observer_lock());
    drawing_observer() = std::move(observer);
}

QStringList missing_languages(const QString& error_text)
{
    // "Failed loading language 'fra'" and, more loosely, a code after a "language" or "lang" label
    // with colons or blanks between them on the same line.
    static const QRegularExpression labelled(
        QStringLiteral("\\b(?:language|lang)\\b[ \\t]*[: \\t][ \\t:]*['\"\u2018\u2019]?([A-Za-z][A-Za-z0-9_+\\-]*)"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList codes;
    for (const QString& line : error_text.split(QLatin1Char('\n'))) {
        auto matches = labelled.globalMatch(line);
        while (matches.hasNext()) {
            for (const QString& code : matches.next().captured(1).split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
                const QString c = text::strip(code);
                if (!c.isEmpty() && c != QLatin1String("osd") && !codes.contains(c))
                    codes << c;
            }
        }
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

QString output_candidate(const QString& source_path, int n, bool converted)
{
    const QFileInfo info(source_path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    QString stem = info.completeBaseName();
    // A searchable copy converted again is named from the name it was made from with the numbers
    // after its own, not with "_ocr" once more: names do not grow with every run, and a number
    // whose file was just deleted (or is still queued for deletion) is never taken again. Only the
    // row knows a copy: a user's own "thesis_ocr_2019" merely looks like one, and its year is no
    // number to count on from.
    static const QRegularExpression numbered(QStringLiteral("_ocr(?:_([2-9]|[1-9][0-9]{1,8}))?$"));
    int number = n;
    if (const QRegularExpressionMatch copy = converted ? numbered.match(stem) : QRegularExpressionMatch();
        copy.hasMatch()) {
        number += copy.capturedView(1).isEmpty() ? 1 : copy.capturedView(1).toInt();
        stem.chop(copy.capturedLength());
    }
    const QString name = number <= 1 ? stem + QStringLiteral("_ocr") + suffix
                                     : stem + QStringLiteral("_ocr_%1").arg(number) + suffix;
    // A source imported under a hidden name must not pass its dot on to a name the start would
    // take for a leftover.
    return QDir(info.absolutePath()).filePath(startup_sweep::library_file_name(name));
}

bool process_ocr_timed(qint64 source_id, const OcrProgressCallback& progress_callback,
                       const OcrCancelCallback& cancel_callback, const OcrStatusCallback& status_callback,
                       WholeOcrTimings* timings)
{
    t_last_error.reset();
    WholeOcrTimings local;
    WholeOcrTimings& times = timings ? *timings : local;
    times = {};
    try {
        Run run(source_id, progress_callback, cancel_callback, status_callback, times);
        run.execute();
        t_last_error = run.notice();
        return true;
    } catch (const OCRCancelledError&) {
        t_last_error = MSG_CANCELLED;
        ocr_processor_document_log.info(QStringLiteral("OCR cancelled for source_id=%1").arg(source_id));
    } catch (const OCRProcessingError& failure) {
        t_last_error = failure.message();
        ocr_processor_document_log.warning(QStringLiteral("OCR failed for source_id=%1: %2").arg(source_id).arg(failure.message()));
    } catch (const std::exception& failure) {
        t_last_error = QString::fromUtf8(failure.what());
        ocr_processor_document_log.exception(LogLevel::Error, QStringLiteral("Unexpected OCR failure for source_id=%1").arg(source_id),
                         failure);
    } catch (...) {
        t_last_error = QStringLiteral("Unknown failure.");
        ocr_processor_document_log.error(QStringLiteral("Unexpected OCR failure for source_id=%1").arg(source_id));
    }
    return false;
}

} // namespace ocr_processor_detail

bool process_ocr(qint64 source_id, const OcrProgressCallback& progress_callback,
                 const OcrCancelCallback& cancel_callback, const OcrStatusCallback& status_callback)
{
    return ocr_processor_detail::process_ocr_timed(source_id, progress_callback, cancel_callback, status_callback,
                                                   nullptr);
}

std::optional<QString> get_last_error()
{
    return t_last_error;
}

} // namespace velmoran
