#pragma once

#include "app_paths.h"
#include "core/ocr_install_manifest.h"
#include "net/https_client.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The OCR runtime manager: the records it answers with, what it keeps under data/ocr/, the
// operation lock, and discovery of the runtime that OCR must use.
namespace velmoran {

using Json = json::Json;

// The executable's file name on this platform. Wherever a runtime folder is searched for its
// executable, this is the name; the pinned runtime table keeps the Windows name.
#ifdef Q_OS_WIN
inline const QString TESSERACT_EXECUTABLE_NAME = QStringLiteral("tesseract.exe");
#else
inline const QString TESSERACT_EXECUTABLE_NAME = QStringLiteral("tesseract");
#endif

enum class OCRInstallState {
    MISSING,
    COMPATIBLE_EXTERNAL,
    READY_MANAGED,
    DOWNLOADING,
    EXTRACTING,
    VERIFYING,
    CONFLICT,
    REPAIR_REQUIRED,
    CANCELLED,
    FAILED,
};

QString to_string(OCRInstallState state);
std::optional<OCRInstallState> ocr_install_state_from_string(const QString& text);

// One pinned download.
struct OCRArtifactSpec {
    QString filename;
    QStringList urls;
    qint64 size = 0;
    QString sha256; // upper case
    QString archive_type = QStringLiteral("file");

    // From a manifest mapping (filename, urls, size, sha256); a missing key throws Error.
    static OCRArtifactSpec from_mapping(const Json& value, const QString& archive_type = QStringLiteral("file"));
};

// The runtime OCR must use.
struct OCRRuntimeSelection {
    QString executable;
    QString tessdata_dir;
    QString version;
    QString source; // "managed", "external" or "legacy"

    bool operator==(const OCRRuntimeSelection&) const = default;
};

struct OCRInstallStatus {
    OCRInstallState state = OCRInstallState::MISSING;
    std::optional<OCRRuntimeSelection> runtime;
    int installed_models = 0;
    int total_models = 9;
    std::optional<QString> last_error;
    std::optional<QString> external_candidate;
    // Without a runtime of its own: the models the compatible external candidate lists (OCR runs
    // on it with exactly these), in its order.
    QStringList external_models;
    // The version the external candidate reports, when it answered.
    QString external_version;
    // Whether the pinned manifest can verify every download (see downloads_verifiable).
    bool downloads_verifiable = false;
};

struct OCRInstallResult {
    bool success = false;
    bool cancelled = false;
    OCRInstallStatus status;
    std::optional<QString> error;
};

// Its message is a complete English sentence meant for the user.
class OCRInstallError : public Error {
public:
    using Error::Error;
};

class OCRInstallCancelled : public OCRInstallError {
public:
    using OCRInstallError::OCRInstallError;
};

// progress(stage, current, total, detail), called on the operation's thread.
using OCRProgressCallback = std::function<void(const QString& stage, qint64 current, qint64 total, const QString& detail)>;
// Answers true when the caller wants to stop.
using OCRCancelCallback = std::function<bool()>;

// A child process ran past its time-out; it has been killed and reaped.
class ChildProcessTimeout : public Error {
public:
    using Error::Error;
};

// The active runtime record, data/ocr/active.json. The storage migration rewrites its paths
// through this record too, so the file has one definition.
struct OCRActiveRecord {
    int schema_version = 1;
    QString engine_version;
    QString model_commit;
    QString executable;
    QString tessdata_dir;
    QString version;
    QString source = QStringLiteral("managed");
    QString activated_utc;
    Json signatures = Json::object();
    Json extra = Json::object(); // keys this version does not know, written back after the others

    // Nothing for anything but a JSON object with at least one key. A missing source reads as
    // "managed", missing paths and version as empty text.
    static std::optional<OCRActiveRecord> from_json(const Json& value);
    Json to_json() const;
};

std::optional<OCRActiveRecord> read_active_record(const QString& path);
// The durable JSON write of the record. Throws IoError; the old file then stays.
void write_active_record(const QString& path, const OCRActiveRecord& record);

// What discovery reads of the environment. Off Windows the three Windows variables are normally
// unset and contribute nothing.
struct OCRDiscoveryEnvironment {
    std::optional<QString> path;
    std::optional<QString> program_files;
    std::optional<QString> program_files_x86;
    std::optional<QString> local_app_data;

    static OCRDiscoveryEnvironment from_process();
};

using OCRDiscoveryEnvironmentReader = std::function<OCRDiscoveryEnvironment()>;

// The first file called `name` in an absolute entry of the search path `path_value`; relative
// entries are skipped so that the working folder never supplies a program.
std::optional<QString> find_on_search_path(const QString& name, const QString& path_value);

// The outcome of a finished child process.
struct CompletedProcess {
    int exit_code = -1;
    QString stdout_text;
    QString stderr_text;
};

struct RunOptions {
    int timeout_ms = 10000; // of the child's own time: queueing on a busy machine is not counted
    std::optional<QProcessEnvironment> environment; // the process's own when empty
};

// The environment every Tesseract child gets: the process's own without TESSDATA_PREFIX, with
// `tessdata_dir` as TESSDATA_PREFIX when given, and OMP_THREAD_LIMIT=1.
QProcessEnvironment tesseract_child_environment(const std::optional<QString>& tessdata_dir);

// Shared module functions of the runtime manager.
namespace ocr_install {

inline const QString LOCK_BUSY_MESSAGE = QStringLiteral("Another OCR installation is already running.");
inline const QString INTERRUPTED_MESSAGE =
    QStringLiteral("A previous OCR installation was interrupted and was rolled back.");
inline constexpr qint64 STALE_LOCK_SECONDS = 10800;

// Durable JSON write: indent 2, non-ASCII kept, one "\n" at the end, written beside the target
// as "<name>.<32 hex>.tmp" and renamed over it; the temporary never survives. Throws IoError.
void _atomic_json(const QString& path, const Json& payload);
// A JSON object, or nothing for anything else (missing, unreadable, bad JSON, not an object).
std::optional<Json> _read_json(const QString& path);
// 64 upper-case hex digits; throws IoError.
QString _sha256(const QString& path);
// A regular file of exactly `size` bytes whose SHA-256 is `digest`. An unknown size (< 0) or a
// digest that is not 64 hex digits never matches.
bool _matches_file(const QString& path, qint64 size, const QString& digest);
// {"size", "mtime_ns"}, or null when the file cannot be examined.
Json _file_signature(const QString& path);
bool _signature_matches(const Json& expected, const QString& path);
bool _is_supported_version(const QString& text);
QString _utc_now();
QStringList _unique_paths(const QStringList& paths);
std::optional<QString> _resolved_or_none(const QString& value);
// Deletes every entry of `folder` except `kept` and the entries that lead to it. Links are
// removed, never followed, and nothing outside `boundary` is deleted.
void _prune_directory_except(const QString& folder, const QString& kept, const QString& boundary);
// Deletes `path` with its tree without following links; refuses anything outside `boundary`.
void _remove_tree(const QString& path, const QString& boundary);
bool _is_safe_archive_member(const QString& name, quint32 external_attributes);
// Runs `command` without a console window, capturing both outputs as text. A non-zero exit is
// returned; a failed start throws Error, a time-out kills the child (and what it started) and
// throws ChildProcessTimeout.
CompletedProcess _run_hidden(const QStringList& command, const RunOptions& options = {});
bool _cancelled(const std::function<bool()>& cancel);
bool _pid_running(qint64 pid);
QStringList _registry_tesseract_candidates();

// Bounds the version children of one discovery. While the outermost instance lives on a thread,
// every version run of that thread shares its total time (the children's own time, not what they
// queued on a busy machine) and each executable is asked once: a candidate that hangs on
// --version costs the discovery this budget, not ten seconds per question.
class ProbeBudget {
public:
    static constexpr int TOTAL_MS = 4000;
    explicit ProbeBudget(int total_ms = TOTAL_MS);
    ~ProbeBudget();
    ProbeBudget(const ProbeBudget&) = delete;
    ProbeBudget& operator=(const ProbeBudget&) = delete;

    // `wanted` cut to what is left of the thread's budget (unchanged without one); 0 when the
    // budget is spent.
    static int timeout_for(int wanted);
    // The version text an executable answered earlier under the thread's budget.
    static std::optional<QString> remembered(const QString& executable);
    static void remember(const QString& executable, const QString& version);

private:
    bool _outermost = false;
};

// Start time of a process in clock ticks since boot, when the system tells.
std::optional<qint64> process_start_time(qint64 pid);

// The operation lock, install.lock. The file appears only with its complete record (written
// aside and linked into place), and the process remembers the locks it holds, so recovery can
// tell a live operation's lock from an abandoned one.
class OperationLock {
public:
    explicit OperationLock(QString path);
    ~OperationLock();
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    // Takes the lock or throws OCRInstallError(LOCK_BUSY_MESSAGE).
    void enter();
    // Deletes the lock file if this instance created it.
    void exit();

private:
    QString _path;
    bool _created = false;
};

// Whether this process holds the lock file at `path` right now.
bool lock_held_by_this_process(const QString& path);

struct LockOwner {
    qint64 pid = 0;                    // 0 when the record or its value is unreadable
    std::optional<qint64> start_time;  // the owner's start time, when recorded
};
LockOwner read_lock_owner(const QString& path);
// Alive and, when the record knows its start time, the same process rather than a reused id.
bool lock_owner_alive(const LockOwner& owner);

// Deletes the lock file when its owner is gone, or, for a lock without a readable owner, when it
// is older than STALE_LOCK_SECONDS. A lock whose owner runs stays at any age.
void _remove_stale_lock(const QString& path);

// The process-wide operation lock, held for a whole installation, repair or removal and taken
// before the lock file.
std::mutex& operation_thread_lock();

} // namespace ocr_install

// Unpacks the official Windows installer with the verified 7-Zip package (msiexec /a, then 7z x).
// Only Windows has the tools; elsewhere `available` answers false and nothing is started.
class OCRPortableExtractor {
public:
    virtual ~OCRPortableExtractor() = default;
    virtual bool available() const = 0;
    // Unpacks the 7-Zip package into `admin_dir` (120 s); throws OCRInstallError.
    virtual void unpack_seven_zip(const QString& seven_zip_msi, const QString& admin_dir) = 0;
    // Extracts `installer` into `output_dir` with the 7z.exe found below `admin_dir` (180 s).
    virtual void extract_installer(const QString& admin_dir, const QString& installer, const QString& output_dir) = 0;
};

// Starts the official installer elevated ("runas", "/S /AllUsers", hidden window).
class OCRSystemUpdater {
public:
    virtual ~OCRSystemUpdater() = default;
    virtual bool available() const = 0;
    // The shell's result code: 32 or less means it did not start (also a declined elevation).
    virtual qint64 launch(const QString& installer) = 0;
};

// The platform's own: on Linux both report that they are unavailable.
std::shared_ptr<OCRPortableExtractor> default_portable_extractor();
std::shared_ptr<OCRSystemUpdater> default_system_updater();

namespace ocr_install {
// Clears the OCR result caches in memory and on disk; given the disk cache folder. Page OCR
// connects its own clearing here; until then the disk folder is deleted and nothing else.
using CacheClearer = std::function<void(const QString& disk_cache_dir)>;
void set_ocr_cache_clearer(CacheClearer clearer);
} // namespace ocr_install

// Removes a stale lock and answers whether an OCR runtime operation holds install.lock.
bool ocr_component_operation_active(const std::optional<RuntimePaths>& paths = std::nullopt);

class OCRInstallManager {
public:
    explicit OCRInstallManager(std::optional<RuntimePaths> paths = std::nullopt,
                               std::optional<OCRInstallManifest> manifest = std::nullopt,
                               OCRDiscoveryEnvironmentReader environment = {});

    const RuntimePaths& paths() const { return _paths; }
    const OCRInstallManifest& manifest() const { return _manifest; }
    OCRDiscoveryEnvironment environment() const;

    // The runtime OCR must use now, or nothing. Never throws for missing or damaged files.
    std::optional<OCRRuntimeSelection> resolve_runtime() const;
    // Recovery and clean-up first, then the state to show. File-system failures of the recovery
    // reach the caller.
    OCRInstallStatus probe() const;
    // The first external candidate that is a file and reports a 5.x version.
    std::optional<QString> find_external_runtime() const;

    // Pieces of discovery that installation shares.
    QStringList _external_candidates() const;
    std::optional<QString> _find_any_external_runtime() const;
    std::optional<QString> _compatible_external_runtime() const;
    std::optional<QString> _find_legacy_runtime() const;
    QString _legacy_tessdata_for(const QString& executable) const;
    QString _runtime_version(const QString& executable) const;
    // The models `executable` lists (--list-langs), within the thread's probe budget; empty when
    // it does not answer.
    QStringList _listed_models(const QString& executable) const;
    bool _all_models_valid(const QString& folder) const;
    bool _all_runtime_valid(const QString& folder) const;
    bool _has_required_models(const QString& folder) const;
    int _installed_model_count(const QString& folder) const;
    // Empty when the manifest has no language-data commit (nothing is managed then).
    QString _model_commit_dir() const;
    QString _find_verified_model_dir() const;
    bool _active_signatures_match(const Json& signatures, const QString& executable, const QString& model_dir,
                                  const QString& source) const;
    void _recover_interrupted_operation() const;
    void _cleanup_inactive_payloads() const;

    // Downloads (HTTPS only, verified against the manifest, resumed from partial files).
    // Tests hand their own certificate authority here; the default trusts the system's store.
    void set_https_client_options(net::HttpsClientOptions options) { _https_options = std::move(options); }
    QString _download_artifact(const OCRArtifactSpec& spec, const QString& staging_dir,
                               const OCRProgressCallback& progress, const OCRCancelCallback& cancel) const;
    QString _download_tesseract_installer(const QString& staging_dir, const OCRProgressCallback& progress,
                                          const OCRCancelCallback& cancel) const;
    QString _stream_download(const QString& url, const QString& target, qint64 expected_size,
                             const OCRProgressCallback& progress, const OCRCancelCallback& cancel) const;
    QString _download_nupkg_installer(const QString& url, const OCRArtifactSpec& installer,
                                      const QString& staging_dir, const OCRProgressCallback& progress,
                                      const OCRCancelCallback& cancel) const;
    QString _stream_download_unknown_size(const QString& url, const QString& target, qint64 max_size,
                                          const OCRProgressCallback& progress,
                                          const OCRCancelCallback& cancel) const;

    // Installation, repair, removal and the health check. `install` and `repair` never throw.
    OCRInstallResult install(const QString& mode = QStringLiteral("separate"), const OCRProgressCallback& progress = {},
                             const OCRCancelCallback& cancel = {}) const;
    OCRInstallResult repair(const OCRProgressCallback& progress = {}, const OCRCancelCallback& cancel = {}) const;
    void remove_managed_payload() const;
    void run_health_check(const std::optional<OCRRuntimeSelection>& selection = std::nullopt, bool deep = false) const;
    void _run_smoke_tests(const OCRRuntimeSelection& selection) const;
    QString _install_portable_runtime(const QString& staging_dir, const OCRProgressCallback& progress,
                                      const OCRCancelCallback& cancel) const;
    QString _install_models(const QString& staging_dir, const QString& operation_id,
                            const OCRProgressCallback& progress, const OCRCancelCallback& cancel) const;
    void _copy_model_support(const QString& destination, const std::optional<QString>& source = std::nullopt) const;
    void _run_system_update(const QString& installer) const;
    void _activate(const OCRRuntimeSelection& selection) const;

    // Seams: the free space of a volume (nothing when it cannot be asked), the platform layers,
    // the monotonic clock of the system-update wait (milliseconds) and its pause.
    using FreeSpaceReader = std::function<std::optional<qint64>(const QString& path)>;
    void set_free_space_reader(FreeSpaceReader reader) { _free_space = std::move(reader); }
    void set_portable_extractor(std::shared_ptr<OCRPortableExtractor> extractor) { _extractor = std::move(extractor); }
    void set_system_updater(std::shared_ptr<OCRSystemUpdater> updater) { _updater = std::move(updater); }
    void set_update_clock(std::function<qint64()> now_ms, std::function<void(int ms)> sleep)
    {
        _now_ms = std::move(now_ms);
        _sleep_ms = std::move(sleep);
    }
    // Folders searched for the support files of a model folder, before the shipped ones.
    QStringList _support_folders(const std::optional<QString>& source) const;

    // The install state record.
    void _write_state(OCRInstallState state, const Json& details = Json::object()) const;
    std::optional<QString> _last_error() const;

private:
    RuntimePaths _paths;
    OCRInstallManifest _manifest;
    OCRDiscoveryEnvironmentReader _environment;
    net::HttpsClientOptions _https_options;
    FreeSpaceReader _free_space;
    std::shared_ptr<OCRPortableExtractor> _extractor;
    std::shared_ptr<OCRSystemUpdater> _updater;
    std::function<qint64()> _now_ms;
    std::function<void(int)> _sleep_ms;
};

// The process-wide manager, made with the default paths and manifest on first use.
std::shared_ptr<OCRInstallManager> get_ocr_install_manager();
// Forgets it; the next call makes a new one.
void reset_ocr_install_manager();
// Puts `manager` in its place (a manager built on other paths or another manifest).
void set_ocr_install_manager(std::shared_ptr<OCRInstallManager> manager);

} // namespace velmoran
