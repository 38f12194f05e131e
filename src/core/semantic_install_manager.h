#pragma once

#include "app_paths.h"
#include "core/semantic_manifest.h"
#include "net/https_client.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The semantic component's files under data/semantic/: the lock files that keep installs,
// repairs, removals and index builds of one model from overlapping (also between processes), the
// install-state file with its verification cache, the model probe, and the installer that
// downloads, verifies, health-checks and swaps a model into place.
namespace velmoran {

// A model that must be installed, or an install, repair or removal that cannot go ahead. The
// worker client raises it too, when it must start a worker for a model that is not on disk.
class SemanticInstallError : public Error {
public:
    using Error::Error;
};

class SemanticInstallCancelled : public SemanticInstallError {
public:
    SemanticInstallCancelled();
};

// The model hub could not be reached at all (no connection, or no answer in time): the cause a
// user can act on, whatever file the install was at.
class SemanticInstallUnreachable : public SemanticInstallError {
public:
    using SemanticInstallError::SemanticInstallError;
};

// Callers recognise the busy state by the words "semantic component operation is already running".
inline const QString SEMANTIC_COMPONENT_BUSY_MESSAGE =
    QStringLiteral("Another semantic component operation is already running.");
inline const QString SEMANTIC_INSTALL_CANCELLED_MESSAGE =
    QStringLiteral("Semantic model installation was cancelled.");

// "repair_required" is only ever computed by the probe; the file stores the others.
enum class SemanticInstallState { MISSING, DOWNLOADING, VERIFYING, READY, REPAIR_REQUIRED, CANCELLED, FAILED };

QString to_string(SemanticInstallState state);
std::optional<SemanticInstallState> semantic_install_state_from_string(const QString& value);

struct SemanticModelStatus {
    SemanticModelCode code = SemanticModelCode::E5L_QINT8;
    SemanticInstallState state = SemanticInstallState::MISSING;
    std::optional<QString> path;  // the installed model folder, when there is one
    QString revision;             // the catalogue revision
    qint64 installed_bytes = 0;
    qint64 expected_bytes = 0;    // the model's download size
    QString last_error;
    qint64 downloaded_bytes = 0;  // bytes in the download cache that an install can reuse
};

struct SemanticInstallResult {
    bool success = false;
    bool cancelled = false;
    SemanticModelStatus status;
    QString error;
    // The install failed because the model hub could not be reached; `error` has the details.
    bool unreachable = false;
};

// (stage, current, total, detail): "downloading" with bytes over all artifacts, or "verifying"
// with the artifacts checked so far.
using SemanticInstallProgress =
    std::function<void(const QString& stage, qint64 current, qint64 total, const QString& detail)>;
using SemanticInstallCancel = std::function<bool()>;

// One component lock file: install-<MODEL_CODE>.lock, or install.lock for everything. Its
// existence is the lock; its record (owner's pid, its start time, creation time) only serves the
// stale rule. Released on destruction when this handle holds it.
class SemanticComponentLock {
public:
    explicit SemanticComponentLock(QString path);
    ~SemanticComponentLock();
    SemanticComponentLock(SemanticComponentLock&& other) noexcept;
    SemanticComponentLock& operator=(SemanticComponentLock&&) = delete;
    SemanticComponentLock(const SemanticComponentLock&) = delete;
    SemanticComponentLock& operator=(const SemanticComponentLock&) = delete;

    // Removes a stale file, then creates the lock or throws SemanticInstallError (busy).
    void acquire();
    // Deletes the file when this handle took it.
    void release();
    bool held() const { return _held; }
    const QString& path() const { return _path; }

private:
    QString _path;
    bool _held = false;
};

// A handle (not yet taken) on the model's lock file, or the global one when no model is given.
SemanticComponentLock semantic_component_lifecycle_lock(const std::optional<RuntimePaths>& paths = std::nullopt,
                                                        const std::optional<SemanticModelCode>& model_code = std::nullopt);

// Removes stale files among the candidates (the global lock and the model's lock, or every
// model's lock when none is given), then answers whether any candidate exists. A code that is not
// in the catalogue throws std::invalid_argument.
bool semantic_component_operation_active(const std::optional<RuntimePaths>& paths = std::nullopt,
                                         const std::optional<QString>& model_code = std::nullopt);
bool semantic_component_operation_active(const std::optional<RuntimePaths>& paths, SemanticModelCode model_code);

// The pieces below are the installer's own; they are declared here for its tests and for the
// test fixture that installs models.
namespace semantic_install {

using json::Json;

inline constexpr qint64 STALE_SECONDS = 10800;
inline constexpr qint64 HASH_PIECE_BYTES = 1048576;

QString model_lock_path(const RuntimePaths& paths, SemanticModelCode code);

// Whether a lock record's owner runs: a pid of 0 or below never does, this process always does,
// and a recorded start time that differs from the running process's means the id was reused.
bool lock_owner_running(qint64 pid, std::optional<qint64> start_time);
// Deletes the lock file when it is stale; a stale file that cannot be deleted throws IoError.
void remove_stale_lock(const QString& path);

// "2024-05-01T10:00:00.123456+00:00"; the fraction only when it is not zero.
QString utc_timestamp(qint64 microseconds_since_epoch);
// The temporary name of an atomic JSON write beside `target`.
QString json_temporary_path(const QString& target);
// Two-space indentation, non-ASCII characters as themselves, a final line feed; written aside,
// synced and renamed over the target. Failures throw IoError and leave no temporary behind.
void write_json_atomic(const QString& target, const Json& value);
// Missing, unreadable or malformed: null.
Json read_json_lenient(const QString& path);

// The install-state file, read leniently: always an object with an object "models".
Json read_install_state(const RuntimePaths& paths);
// The model's entry, or an empty object.
Json read_model_entry(const RuntimePaths& paths, SemanticModelCode code);
QString read_last_error(const RuntimePaths& paths, SemanticModelCode code);
// The entry's verification object, or an empty object.
Json read_verification(const RuntimePaths& paths, SemanticModelCode code);
void write_state(const RuntimePaths& paths, SemanticModelCode code, SemanticInstallState state,
                 const QString& error = {});
// Records size, modification time and digest of every artifact in `folder`. `digests` gives the
// digest of each artifact in catalogue order (for files whose digest the hub declared); empty
// takes the catalogue's.
void record_verification(const RuntimePaths& paths, SemanticModelCode code, const QString& folder,
                         const QStringList& digests = {});
bool verification_matches(const RuntimePaths& paths, SemanticModelCode code, const QString& folder);

// Bytes of the download cache an install can reuse: whole cached files of the right size and
// partial files up to their artifact's size.
qint64 cached_download_bytes(const RuntimePaths& paths, SemanticModelCode code);

// Sum of the regular files below `path`, links left out; 0 when missing.
qint64 folder_size(const QString& path);
// Size and modification time in nanoseconds of a regular file that is not a link.
std::optional<std::pair<qint64, qint64>> file_signature(const QString& path);

// The joined path of an artifact inside `folder`; throws SemanticInstallError for an unsafe
// relative path or one that leads out of the folder through links.
QString safe_artifact_path(const QString& folder, const QString& relative_path);
// Regular, not a link, the expected size, and the SHA-256 (any letter case); never throws.
bool verify_file(const QString& path, qint64 size, const QString& sha256);
// Bytes hashed by every verification of this process, for tests that check nothing was hashed.
qint64 hashed_bytes();
// Of those, the bytes hashed on the application's main thread (tests: the window must not).
qint64 hashed_bytes_on_main_thread();

// Drops the remembered failed verification of the model (after an install, repair or removal).
void forget_failed_verification(const RuntimePaths& paths, SemanticModelCode code);

// Deletes `path` and everything below it without following links, and only inside `boundary`.
void remove_tree(const QString& path, const QString& boundary);

} // namespace semantic_install

// What the installer asks of the machine; tests replace each piece.
struct SemanticInstallEnvironment {
    // Free bytes of the volume holding the given folder.
    std::function<qint64(const QString& folder)> free_disk_space;
    // Seconds of a monotonic clock (the speed check).
    std::function<double()> monotonic_seconds;
    // The program whose worker mode runs the health check; empty: this executable.
    QString program;
    int health_check_timeout_ms = 180000;
    net::HttpsClientOptions https;
};

class SemanticInstallManager {
public:
    explicit SemanticInstallManager(std::optional<RuntimePaths> paths = std::nullopt,
                                    SemanticInstallEnvironment environment = {});
    virtual ~SemanticInstallManager() = default;

    const RuntimePaths& paths() const { return _paths; }
    QString model_path(SemanticModelCode code) const;

    virtual SemanticModelStatus probe(SemanticModelCode code) const;
    // A code that is not in the catalogue throws std::invalid_argument.
    SemanticModelStatus probe(const QString& code) const;
    // One status per catalogued model, in catalogue order.
    virtual std::vector<SemanticModelStatus> probe_all() const;
    // Whether the installed folder holds every artifact intact. Trusts a matching verification
    // record, and answers a failed verification again without hashing while the files stay as
    // they were.
    virtual bool verify_model(SemanticModelCode code) const;

    // Failures and cancellation come back in the result; only a busy lock throws.
    SemanticInstallResult install(SemanticModelCode code, const SemanticInstallProgress& progress = {},
                                  const SemanticInstallCancel& cancel = {}, bool force = false);
    SemanticInstallResult repair(SemanticModelCode code, const SemanticInstallProgress& progress = {},
                                 const SemanticInstallCancel& cancel = {});
    void remove_model(SemanticModelCode code);
    void remove_all();
    // (ok, details) of the worker's health check on the installed folder.
    std::pair<bool, QString> run_health_check(SemanticModelCode code) const;

private:
    std::pair<bool, QString> health_check_folder(SemanticModelCode code, const QString& folder) const;
    void install_files(SemanticModelCode code, const SemanticInstallProgress& progress,
                       const SemanticInstallCancel& cancel);
    QStringList declared_digests(SemanticModelCode code, const SemanticInstallCancel& cancel) const;
    void download_artifact(SemanticModelCode code, std::size_t index, const QString& digest,
                           const QString& destination, qint64 done_before,
                           const SemanticInstallProgress& progress, const SemanticInstallCancel& cancel) const;
    void download_once(const net::HttpsClient& client, const QString& url, const SemanticArtifactSpec& artifact, const QString& partial,
                       qint64 done_before, qint64 total, const SemanticInstallProgress& progress,
                       const SemanticInstallCancel& cancel) const;
    void purge_staging() const;
    void restore_project_states(SemanticModelCode code) const;
    qint64 free_disk_space() const;
    double monotonic_seconds() const;

    RuntimePaths _paths;
    SemanticInstallEnvironment _environment;
};

} // namespace velmoran
