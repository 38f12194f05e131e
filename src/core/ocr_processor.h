#pragma once

#include "app_paths.h"
#include "core/ocr_install_manager.h"

#include <QHash>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The Tesseract command every OCR call runs, its language-data folder, and two cheap probes.
namespace velmoran {

// The fixed places where a Tesseract runtime may live, besides the runtime manager's.
struct TesseractPlaces {
    QString executable_name = TESSERACT_EXECUTABLE_NAME;
    QString legacy_runtime_dir; // data/tesseract_runtime/, also the mirror's target
    QString legacy_runtime;
    QString legacy_model_dir;   // data/tessdata/
    QString program_root;
    QString payload_dir;        // packaging/runtime/ocr/ under the program root
    QString payload_runtime;
    QString payload_models;
    QString program_dir;        // the folder of the running program file
    std::optional<QString> resource_dir; // where a packaged build reads its resources; none here
    QString system_default_program_files;     // used when ProgramFiles is unset; empty off Windows
    QString system_default_program_files_x86;

    static TesseractPlaces from_paths(const RuntimePaths& paths, const QString& executable_name = TESSERACT_EXECUTABLE_NAME);
};

// What a Tesseract child is started with.
struct TesseractInvocation {
    QString command;
    QProcessEnvironment environment;
};

// The process-wide configuration of the Tesseract command. Every member may be called from any
// thread; the command and its folder change only under one lock.
class TesseractCommandSetup {
public:
    struct Options {
        TesseractPlaces places;
        std::function<std::shared_ptr<OCRInstallManager>()> manager; // get_ocr_install_manager when empty
        OCRDiscoveryEnvironmentReader environment;                    // the process's when empty
        std::function<qint64()> monotonic_ms;                          // a steady clock when empty
        // Copy an unmanaged command into the storage root before use. A Windows runtime must be
        // mirrored to find the models kept there; a Linux one finds its libraries through the
        // loader and its data where its packages put them, and a copy would outlive upgrades.
#ifdef Q_OS_WIN
        bool mirror_found_command = true;
#else
        bool mirror_found_command = false;
#endif
    };

    explicit TesseractCommandSetup(Options options);

    // Points the command and its language-data folder at the right runtime. Never throws for a
    // missing runtime: the warning is logged and the previous command stays. The resolution (which
    // may run version children and hash files) happens outside the lock; only its outcome is
    // published under it. A resolution whose outcome differs from the previous one announces a
    // runtime change.
    void configure();
    // Forgets the remembered command and folder; the next configuration resolves afresh.
    void reset();
    // Whether a command can be found and answers --version with exit code 0 within 5 seconds.
    bool is_available();
    // The first existing candidate command, noting "<path> [ok]" or "<path> [missing]" per
    // candidate examined.
    std::optional<QString> resolve_command(const std::optional<QString>& preferred = std::nullopt,
                                           QStringList* checked_candidates = nullptr);
    // Copies the runtime around `command` into the legacy runtime folder when needed and answers
    // the command to use.
    QString prepare_mirror(const QString& command);

    QString command() const;
    std::optional<QString> tessdata_dir() const;
    // The command with the process environment, without an inherited TESSDATA_PREFIX, plus the
    // configured folder when there is one and OMP_THREAD_LIMIT=1.
    TesseractInvocation invocation() const;

    // Writes `message` at warning level unless a warning of `kind` was written in the last 20 s.
    void warn_throttled(const QString& kind, const QString& message);

    const TesseractPlaces& places() const { return _options.places; }

private:
    std::shared_ptr<OCRInstallManager> manager() const;
    qint64 now_ms() const;
    void copy_if_needed(const QString& source, const QString& target) const;

    Options _options;
    mutable std::mutex _lock;
    QString _command = QStringLiteral("tesseract");
    std::optional<QString> _remembered_command;
    std::optional<QString> _remembered_tessdata;
    std::optional<QString> _tessdata_dir;
    std::atomic<qint64> _mirror_cooldown_until_ms = 0;
    // The outcome of the last full resolution: the command and folder, or nothing when no runtime
    // was found; unset before the first.
    std::optional<std::optional<std::pair<QString, std::optional<QString>>>> _resolved;
    std::mutex _throttle_lock;
    QHash<QString, qint64> _last_warning_ms;
};

// The process-wide set-up, built on first use from get_paths().
TesseractCommandSetup& tesseract_command_setup();

// Announces that the runtime OCR uses has changed: installed, repaired or removed through the
// application, or a resolution that found another command (or none) than the one before. Emitted
// on the thread that noticed; receivers connect with a context object of their own thread.
class OcrRuntimeNotifier : public QObject {
    Q_OBJECT
public:
    static OcrRuntimeNotifier& instance();

Q_SIGNALS:
    void runtime_changed();
};

// Forgets the language choices made with the old runtime and emits runtime_changed.
void notify_ocr_runtime_changed();

void _configure_tesseract_command();
void reset_tesseract_runtime_cache();
bool is_tesseract_available();
std::optional<QString> _resolve_tesseract_command(const std::optional<QString>& preferred = std::nullopt,
                                                  QStringList* checked_candidates = nullptr);
// The configured command and environment of the process-wide set-up.
TesseractInvocation tesseract_invocation();
// The configured command's answers to --version and --list-langs, asked once per process for
// each state of the command and its language data (ocr_install::TesseractAnswers).
CompletedProcess tesseract_version_answer(int timeout_ms);
CompletedProcess tesseract_listing_answer(int timeout_ms);

// True when the plain text of the PDF's first pages (at most 3) adds up to fewer than 100
// characters; false on any failure (a file that cannot be opened, an encrypted one). Each page
// gets a moment (a twentieth of the page budget) at most; a page not read in full in it leaves
// the answer false. Never throws.
bool is_scanned_pdf(const QString& path);

// ---- Whole-document OCR ----------------------------------------------------------------------
// A scanned source becomes a searchable PDF beside its file (page images with Tesseract's text as
// an invisible layer, the source's document information and outline kept), its row points at the
// new file, its exact index is rebuilt for every project link, every link is marked stale for
// semantic search and the old file goes when it lies in the managed library.

using OcrProgressCallback = std::function<void(int current_page, int total_pages)>;
using OcrStatusCallback = std::function<void(const QString& message)>;
using OcrCancelCallback = std::function<bool()>;

// True when the source now points at its searchable PDF. The cancel callable is asked before
// each page and polled while that page's Tesseract children run; once the last page has been
// recognised it stops only the re-indexing. Never throws: a failure's message (fixed English text,
// but for the interface-language texts of a run refused for its images and of one that read no
// page) is read with get_last_error on the same thread.
bool process_ocr(qint64 source_id, const OcrProgressCallback& progress_callback = {},
                 const OcrCancelCallback& cancel_callback = {}, const OcrStatusCallback& status_callback = {});

// The message of the calling thread's last process_ocr run; after a success nothing, or the
// notice of a run that kept pages unread (the source then points at its copy all the same).
std::optional<QString> get_last_error();

namespace ocr_processor_detail {

// Where the time of one run went, in milliseconds.
struct WholeOcrTimings {
    double preflight_ms = 0;
    double rendering_ms = 0; // waiting for the page's drawing (made ahead), turning and writing it
    double language_ms = 0;  // language choice, orientation and script detection included
    double language_tesseract_ms = 0; // of which waiting for the detection's Tesseract child
    double tesseract_ms = 0; // the PDF passes
    double assembly_ms = 0;  // appending pages, information, outline, saving, activation
    double reindex_ms = 0;
    int detections = 0; // pages that had their language chosen (and orientation found) on their own
};

// process_ocr that also reports its time split.
bool process_ocr_timed(qint64 source_id, const OcrProgressCallback& progress_callback,
                       const OcrCancelCallback& cancel_callback, const OcrStatusCallback& status_callback,
                       WholeOcrTimings* timings);

// Called on the thread that draws the pages ahead as it starts drawing each one (0-based index);
// an empty function removes it. For tests of the order of the work.
void set_drawing_observer(std::function<void(int page_index)> observer);

// The language codes a failed Tesseract run says it could not load: without osd, split at "+",
// without repeats, sorted. Empty when the text names none.
QStringList missing_languages(const QString& error_text);

// The searchable PDF's name for `source_path` with its number: 1 gives <stem>_ocr<suffix>, n from
// 2 gives <stem>_ocr_<n><suffix>, in the source's folder. When `converted` (the source's row says
// its file is a copy a run made), a stem that ends in "_ocr" or "_ocr_<k>" keeps its stem and
// counts on after its own number: n = 1 gives k + 1. Any other name is the user's, whatever it
// looks like, and gets "_ocr" after it.
QString output_candidate(const QString& source_path, int n, bool converted);

} // namespace ocr_processor_detail

} // namespace velmoran
