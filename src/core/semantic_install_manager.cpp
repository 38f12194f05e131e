/*
 * Decides whether a semantic model is installed and intact, and keeps the lock files and the JSON
 * state file this decision rests on. A probe reports a running download or verification only while
 * a lock backs it; otherwise the model folder is verified. Verification first compares sizes and
 * modification times with the last recorded result and hashes the files only when that fails. A
 * success is recorded in the state file, a failure only in memory. One mutex lets a single
 * verification run at a time, a second guards the state file within the process, and a third
 * guards the remembered failures.
 */
#include "core/semantic_install_manager.h"

#include "core/component_lock.h"
#include "core/log.h"
#include "core/tree_removal.h"
#include "core/windows_subprocess.h"
#include "util/durable_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRecursiveMutex>
#include <QThread>
#include <QTimeZone>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

const Logger semantic_install_manager_log(QStringLiteral("core.semantic_install_manager"));

// A longer lock file is cut here; if the remainder does not parse, the lock is judged by its age.
constexpr qint64 LOCK_RECORD_MAX_BYTES = 65536;
constexpr qint64 STATE_FILE_MAX_BYTES = 16 * 1024 * 1024;
constexpr int LAST_ERROR_MAX_CHARACTERS = 2000;

// Recursive because write_state and record_verification hold it while they call
// read_install_state, which locks it again. A plain mutex would deadlock there.
QRecursiveMutex& state_mutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

// Shared by all managers of the process, so two of them do not hash the same model at once.
std::mutex& verification_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::atomic<qint64>& hashed_counter()
{
    static std::atomic<qint64> counter{0};
    return counter;
}

// Counts the part of the hashed bytes that was read on the application's main thread, where
// hashing holds up the event loop.
std::atomic<qint64>& main_thread_hashed_counter()
{
    static std::atomic<qint64> counter{0};
    return counter;
}

// Four 32-bit numbers, each padded with zeros to eight hex digits, so the length is a constant 32.
QString random_hex32()
{
    QString text;
    for (int i = 0; i < 4; ++i)
        text += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return text;
}

// Accepts integers and floats without a fraction, so 12 and 12.0 both give 12, while 12.5, text
// and null give no value. The bound of 9e15 lies just below 2^53, up to which a double holds whole
// numbers exactly.
std::optional<qint64> whole_number(const json::Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && number == std::floor(number) && std::abs(number) < 9e15)
            return static_cast<qint64>(number);
    }
    return std::nullopt;
}

// lstat does not follow a link at the end of the path, so a dangling link still counts as present.
bool lexists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The real path of `path`, resolving links of the part that exists and appending the rest, so a
// path that does not exist yet is still judged by where its existing folders lead.
QString resolve_existing_prefix(const QString& path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList rest;
    // Strips one trailing component per round until the remainder resolves. For /a/b/c/d, where
    // /a/b is a link to /x and c does not exist, rest collects d and then c, and reading it
    // backwards gives /x/c/d.
    while (!existing.isEmpty()) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) {
            QString joined = canonical;
            for (auto it = rest.crbegin(); it != rest.crend(); ++it)
                joined += QLatin1Char('/') + *it;
            return QDir::cleanPath(joined);
        }
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            break;
        rest << existing.mid(slash + 1);
        existing = existing.left(slash);
    }
    return QDir::cleanPath(path);
}

// The slash is added before the prefix test so that /models-old does not count as inside /models.
// The folder itself does count. The test is purely textual, so both paths have to be resolved
// beforehand.
bool is_inside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// The remembered outcome of a failed full verification: the files' signatures at that moment.
struct FailedVerification {
    // One entry per artifact in catalogue order, empty where the path was refused or no regular
    // file was found.
    std::vector<std::optional<std::pair<qint64, qint64>>> signatures;
};

QMutex& failed_mutex()
{
    static QMutex mutex;
    return mutex;
}

// Keyed by the models folder, a slash and the model code, and accessed under failed_mutex().
// Nothing is saved to disk, so a new process hashes a broken model once more.
std::map<QString, FailedVerification>& failed_verifications()
{
    static std::map<QString, FailedVerification> failures;
    return failures;
}

// A refused path still adds an empty entry, which keeps the positions aligned when two of these
// vectors are compared.
std::vector<std::optional<std::pair<qint64, qint64>>> artifact_signatures(const SemanticModelSpec& spec,
                                                                         const QString& folder)
{
    std::vector<std::optional<std::pair<qint64, qint64>>> signatures;
    for (const SemanticArtifactSpec& artifact : spec.artifacts) {
        try {
            signatures.push_back(semantic_install::file_signature(
                semantic_install::safe_artifact_path(folder, artifact.relative_path())));
        } catch (const std::exception&) {
            signatures.push_back(std::nullopt);
        }
    }
    return signatures;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Both letter cases pass because digests are
// compared without regard to case.
bool is_hex_digest(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F')))
            return false;
    }
    return true;
}

} // namespace

SemanticInstallCancelled::SemanticInstallCancelled() : SemanticInstallError(SEMANTIC_INSTALL_CANCELLED_MESSAGE) {}

// These words are stored in the state file and read back by semantic_install_state_from_string, so
// a changed word would make existing entries unrecognisable.
QString to_string(SemanticInstallState state)
{
    switch (state) {
    case SemanticInstallState::MISSING:
        return QStringLiteral("missing");
    case SemanticInstallState::DOWNLOADING:
        return QStringLiteral("downloading");
    case SemanticInstallState::VERIFYING:
        return QStringLiteral("verifying");
    case SemanticInstallState::READY:
        return QStringLiteral("ready");
    case SemanticInstallState::REPAIR_REQUIRED:
        return QStringLiteral("repair_required");
    case SemanticInstallState::CANCELLED:
        return QStringLiteral("cancelled");
    case SemanticInstallState::FAILED:
        return QStringLiteral("failed");
    }
    return {};
}

// Searches through to_string, so both directions share one set of words. A new state has to be
// added to this list too, or it is written but not read back.
std::optional<SemanticInstallState> semantic_install_state_from_string(const QString& value)
{
    for (SemanticInstallState state :
         {SemanticInstallState::MISSING, SemanticInstallState::DOWNLOADING, SemanticInstallState::VERIFYING,
          SemanticInstallState::READY, SemanticInstallState::REPAIR_REQUIRED, SemanticInstallState::CANCELLED,
          SemanticInstallState::FAILED})
        if (to_string(state) == value)
            return state;
    return std::nullopt;
}

// ---- lock files --------------------------------------------------------------------------------

namespace semantic_install {

QString model_lock_path(const RuntimePaths& paths, SemanticModelCode code)
{
    // "-" and the code go before the global lock's extension: install.lock -> install-E5L_QINT8.lock.
    const QFileInfo global(paths.semantic_lock_path);
    const QString suffix = global.suffix();
    // The extra 1 removes the dot, which suffix() does not include.
    const QString stem = suffix.isEmpty() ? global.fileName() : global.fileName().chopped(suffix.size() + 1);
    const QString name = stem + QLatin1Char('-') + to_string(code) + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
    return global.dir().filePath(name);
}

// A process id alone does not identify the owner, because the system reuses ids. If a lock records
// pid 4321 with start time 1000 and that pid now has start time 5000, the owner is gone. When
// either start time is unknown, a running pid is taken for the owner and the lock stays.
bool lock_owner_running(qint64 pid, std::optional<qint64> start_time)
{
    if (pid <= 0)
        return false;
    if (pid == static_cast<qint64>(::getpid()))
        return true;
    if (!is_process_running(pid))
        return false;
    if (start_time) {
        const std::optional<qint64> now = component_lock::process_start_time(pid);
        if (now && *now != *start_time)
            return false;
    }
    return true;
}

// Does not report whether a lock remains, so callers look at the path again or try to create the
// file. A record with a usable pid is judged by that process; an empty or unreadable one is judged
// by its age.
void remove_stale_lock(const QString& path)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0)
        return;
    qint64 owner = 0;
    std::optional<qint64> start_time;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        try {
            const Json record = json::parse(file.read(LOCK_RECORD_MAX_BYTES));
            if (record.is_object()) {
                owner = whole_number(record.value("pid", Json())).value_or(0);
                start_time = whole_number(record.value("pid_start", Json()));
            }
        } catch (const std::exception&) {
            owner = 0;
        }
    }
    bool stale = false;
    if (owner != 0) {
        stale = !lock_owner_running(owner, start_time);
    } else {
        const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        // Without an owner there is no process to ask, so the file has to be older than
        // STALE_SECONDS before it is given up.
        stale = now - modified > static_cast<double>(STALE_SECONDS);
    }
    // ENOENT means that someone else removed the file first, which is the result wanted here.
    if (stale && ::unlink(native.constData()) != 0 && errno != ENOENT)
        throw IoError(QStringLiteral("Cannot remove the stale lock %1: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace semantic_install

SemanticComponentLock::SemanticComponentLock(QString path) : _path(std::move(path)) {}

// An exception must not leave a destructor, so a failed removal is only logged. A caller that
// needs to know about it has to call release() itself.
SemanticComponentLock::~SemanticComponentLock()
{
    try {
        release();
    } catch (const std::exception& e) {
        semantic_install_manager_log.warning(QStringLiteral("Could not release %1: %2").arg(_path, QString::fromUtf8(e.what())));
    }
}

SemanticComponentLock::SemanticComponentLock(SemanticComponentLock&& other) noexcept
    : _path(std::move(other._path)), _held(other._held)
{
    // Without this the moved-from object's destructor would delete the lock file that now belongs
    // to the new object.
    other._held = false;
}

// The steps depend on their order: the folder must exist before the file can be created, and a
// stale file has to go first or it would block the exclusive creation. That creation decides
// between competing processes. Losing it raises the busy error, as does a second call on a held
// lock, while a folder or removal failure raises IoError.
void SemanticComponentLock::acquire()
{
    if (_held)
        throw SemanticInstallError(SEMANTIC_COMPONENT_BUSY_MESSAGE);
    const QString folder = QFileInfo(_path).absolutePath();
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(folder));
    semantic_install::remove_stale_lock(_path);

    json::Json record = json::Json::object();
    record["pid"] = static_cast<qint64>(::getpid());
    record["created_epoch"] = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // Left out when the start time cannot be read; lock_owner_running then goes by the pid alone.
    if (const auto start = component_lock::process_start_time(::getpid()))
        record["pid_start"] = *start;
    if (!component_lock::create_exclusive(_path, json::dump_bytes(record, json::DumpOptions::compact(false))))
        throw SemanticInstallError(SEMANTIC_COMPONENT_BUSY_MESSAGE);
    _held = true;
}

void SemanticComponentLock::release()
{
    if (!_held)
        return;
    // Cleared before the removal, so after a failure the destructor does not try again.
    _held = false;
    if (::unlink(QFile::encodeName(_path).constData()) != 0 && errno != ENOENT)
        throw IoError(QStringLiteral("Cannot remove the lock %1: %2")
                          .arg(_path, QString::fromLocal8Bit(std::strerror(errno))));
}

// Only builds the object. Nothing is locked until acquire() is called on it.
SemanticComponentLock semantic_component_lifecycle_lock(const std::optional<RuntimePaths>& paths,
                                                        const std::optional<SemanticModelCode>& model_code)
{
    const RuntimePaths& p = paths ? *paths : get_paths();
    return SemanticComponentLock(model_code ? semantic_install::model_lock_path(p, *model_code) : p.semantic_lock_path);
}

namespace {

// Removes stale locks as a side effect and can therefore throw IoError. The loop goes on after a
// hit so that the later paths are cleaned up as well.
bool any_active(const QStringList& candidates)
{
    bool active = false;
    for (const QString& path : candidates) {
        semantic_install::remove_stale_lock(path);
        active = lexists(path) || active;
    }
    return active;
}

} // namespace

bool semantic_component_operation_active(const std::optional<RuntimePaths>& paths,
                                         const std::optional<QString>& model_code)
{
    if (model_code)
        return semantic_component_operation_active(paths, model_spec(*model_code).code);
    const RuntimePaths& p = paths ? *paths : get_paths();
    QStringList candidates{p.semantic_lock_path};
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
        candidates << semantic_install::model_lock_path(p, code);
    return any_active(candidates);
}

// The global lock counts for each model, so it is looked at together with the model's own. Locks
// of other models do not matter here.
bool semantic_component_operation_active(const std::optional<RuntimePaths>& paths, SemanticModelCode model_code)
{
    const RuntimePaths& p = paths ? *paths : get_paths();
    return any_active({p.semantic_lock_path, semantic_install::model_lock_path(p, model_code)});
}

// ---- install-state file --------------------------------------------------------------------------

namespace semantic_install {

// Rounds the seconds down, also before 1970, so the remainder stays within 0 to 999999. For -1 the
// seconds are -((1 + 999999) / 1000000) = -1 and the remainder is -1 + 1000000 = 999999, which
// gives 23:59:59.999999 on the last day of 1969. Plain division would give 0 seconds and a
// remainder of -1.
QString utc_timestamp(qint64 microseconds_since_epoch)
{
    const qint64 seconds = microseconds_since_epoch >= 0 ? microseconds_since_epoch / 1000000
                                                         : -((-microseconds_since_epoch + 999999) / 1000000);
    const qint64 micros = microseconds_since_epoch - seconds * 1000000;
    QString text = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (micros != 0)
        text += QStringLiteral(".%1").arg(micros, 6, 10, QLatin1Char('0'));
    return text + QStringLiteral("+00:00");
}

// Lies in the target's own folder because a rename is atomic only within one filesystem. The
// process id, thread id and random part keep simultaneous writers from sharing a temporary file.
QString json_temporary_path(const QString& target)
{
    const QFileInfo info(target);
    const auto thread_id = reinterpret_cast<quintptr>(QThread::currentThreadId());
    return info.dir().filePath(QStringLiteral(".%1.%2.%3.%4.tmp")
                                   .arg(info.fileName())
                                   .arg(::getpid())
                                   .arg(static_cast<qulonglong>(thread_id))
                                   .arg(random_hex32()));
}

void write_json_atomic(const QString& target, const Json& value)
{
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(folder));
    QByteArray bytes = json::dump_bytes(value, json::DumpOptions::pretty(2, false));
    bytes.append('\n');
    fs::write_file_atomic(target, bytes, json_temporary_path(target));
}

// Returns null for a file that is absent, unreadable or not valid JSON, so callers test the type
// of the result instead of handling errors.
Json read_json_lenient(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    try {
        // Sized by the file: a read of the whole cap would allocate and fault in 16 MiB for a
        // few hundred bytes at every probe.
        return json::parse(file.read(std::clamp<qint64>(file.size(), 0, STATE_FILE_MAX_BYTES)));
    } catch (const std::exception&) {
        return Json();
    }
}

// The result has an object under models even when the file is missing or damaged, so callers may
// index it directly. The repair happens in the returned copy and reaches the disk only with a
// later write.
Json read_install_state(const RuntimePaths& paths)
{
    QMutexLocker lock(&state_mutex());
    Json state = read_json_lenient(paths.semantic_state_path);
    if (!state.is_object())
        state = Json::object();
    if (!state.contains("models") || !state["models"].is_object())
        state["models"] = Json::object();
    return state;
}

Json read_model_entry(const RuntimePaths& paths, SemanticModelCode code)
{
    const Json state = read_install_state(paths);
    const std::string key = json::to_utf8(to_string(code));
    const Json& models = state["models"];
    // contains() has to come first, because operator[] on a const Json object is undefined for an
    // absent key.
    if (!models.contains(key) || !models[key].is_object())
        return Json::object();
    return models[key];
}

QString read_last_error(const RuntimePaths& paths, SemanticModelCode code)
{
    return json::string_or(read_model_entry(paths, code).value("last_error", Json()));
}

Json read_verification(const RuntimePaths& paths, SemanticModelCode code)
{
    const Json entry = read_model_entry(paths, code);
    if (!entry.contains("verification") || !entry["verification"].is_object())
        return Json::object();
    return entry["verification"];
}

// Builds the model's entry anew and carries over only the verification, so other fields of the old
// entry are dropped. The mutex spans both reading and writing; otherwise a change made by another
// thread in between would be lost.
void write_state(const RuntimePaths& paths, SemanticModelCode code, SemanticInstallState state, const QString& error)
{
    QMutexLocker lock(&state_mutex());
    Json file = read_install_state(paths);
    const std::string key = json::to_utf8(to_string(code));
    Json previous = file["models"].contains(key) && file["models"][key].is_object() ? file["models"][key] : Json::object();
    Json entry = Json::object();
    entry["state"] = json::to_utf8(to_string(state));
    entry["revision"] = json::to_utf8(model_spec(code).revision);
    entry["last_error"] = json::to_utf8(error.left(LAST_ERROR_MAX_CHARACTERS));
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    entry["updated_utc"] = json::to_utf8(utc_timestamp(now));
    // A model that is missing loses its record, since the files it describes are no longer
    // installed.
    if (state != SemanticInstallState::MISSING && previous.contains("verification") && previous["verification"].is_object())
        entry["verification"] = previous["verification"];
    file["models"][key] = entry;
    write_json_atomic(paths.semantic_state_path, file);
}

// Reads no file content, so the caller must have checked the files already. The catalogue's digest
// wins; otherwise digests supplies one by position. An artifact with neither gets an empty digest,
// which verification_matches later refuses.
void record_verification(const RuntimePaths& paths, SemanticModelCode code, const QString& folder,
                         const QStringList& digests)
{
    const SemanticModelSpec& spec = model_spec(code);
    Json files = Json::object();
    for (std::size_t i = 0; i < spec.artifacts.size(); ++i) {
        const SemanticArtifactSpec& artifact = spec.artifacts[i];
        const QString path = safe_artifact_path(folder, artifact.relative_path());
        const auto signature = file_signature(path);
        if (!signature)
            throw IoError(QStringLiteral("Cannot examine %1").arg(path));
        const QString digest = !artifact.sha256().isEmpty()         ? artifact.sha256()
                               : i < static_cast<std::size_t>(digests.size()) ? digests[static_cast<qsizetype>(i)]
                                                                    : QString();
        Json record = Json::object();
        record["size"] = signature->first;
        record["mtime_ns"] = signature->second;
        record["sha256"] = json::to_utf8(digest.toUpper());
        files[json::to_utf8(artifact.relative_path())] = record;
    }
    // Locked only after all files have been examined, so one that cannot be examined throws before
    // the state file is touched.
    QMutexLocker lock(&state_mutex());
    Json file = read_install_state(paths);
    const std::string key = json::to_utf8(to_string(code));
    if (!file["models"].contains(key) || !file["models"][key].is_object())
        file["models"][key] = Json::object();
    Json verification = Json::object();
    verification["revision"] = json::to_utf8(spec.revision);
    verification["files"] = files;
    // Only the revision and the verification are replaced; the stored state and last error stay as
    // they are.
    file["models"][key]["revision"] = json::to_utf8(spec.revision);
    file["models"][key]["verification"] = verification;
    write_json_atomic(paths.semantic_state_path, file);
}

// Compares metadata only and reads no artifact content. The record must belong to the catalogue's
// current revision, and each file must still have its recorded size and modification time. A file
// that was merely touched fails here too, and verify_model then hashes it.
bool verification_matches(const RuntimePaths& paths, SemanticModelCode code, const QString& folder)
{
    const SemanticModelSpec& spec = model_spec(code);
    const Json verification = read_verification(paths, code);
    if (json::string_or(verification.value("revision", Json())) != spec.revision)
        return false;
    const Json files = verification.value("files", Json());
    // The equal count rejects a record with surplus files, which the lookups below would not
    // notice.
    if (!files.is_object() || files.size() != spec.artifacts.size())
        return false;
    for (const SemanticArtifactSpec& artifact : spec.artifacts) {
        const std::string key = json::to_utf8(artifact.relative_path());
        if (!files.contains(key) || !files[key].is_object())
            return false;
        const Json& record = files[key];
        std::optional<std::pair<qint64, qint64>> signature;
        try {
            signature = file_signature(safe_artifact_path(folder, artifact.relative_path()));
        } catch (const std::exception&) {
            return false;
        }
        if (!signature)
            return false;
        const auto size = whole_number(record.value("size", Json()));
        const auto mtime = whole_number(record.value("mtime_ns", Json()));
        const QString digest = json::string_or(record.value("sha256", Json()));
        if (!size || *size != artifact.size() || signature->first != artifact.size())
            return false;
        if (!mtime || *mtime != signature->second)
            return false;
        // A digest the hub declared is known only from this record; it still has to be one.
        const bool digest_ok = artifact.sha256().isEmpty()
            ? is_hex_digest(digest)
            : digest.compare(artifact.sha256(), Qt::CaseInsensitive) == 0;
        if (!digest_ok)
            return false;
    }
    return true;
}

// Links count as 0 and are not followed, so content outside the folder is not added and a circular
// link cannot make the recursion endless. A path that does not exist also gives 0.
qint64 folder_size(const QString& path)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0)
        return 0;
    if (S_ISLNK(st.st_mode))
        return 0;
    if (S_ISREG(st.st_mode))
        return st.st_size;
    if (!S_ISDIR(st.st_mode))
        return 0;
    qint64 total = 0;
    const QDir dir(path);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                             QDir::NoSort))
        total += folder_size(dir.filePath(name));
    return total;
}

// Size and modification time in nanoseconds; 12 s and 5 ns become 12000000005. Because lstat does
// not follow links, a link in place of an artifact has no signature and fails verification.
std::optional<std::pair<qint64, qint64>> file_signature(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const qint64 mtime_ns = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return std::pair<qint64, qint64>(st.st_size, mtime_ns);
}

// Checks the text of the path first and then where it really leads. The forms ../x, /x and C:\x
// are refused by their text, while sub/x passes that test but is refused if sub is a link out of
// the folder. The result is the joined path, not the resolved one.
QString safe_artifact_path(const QString& folder, const QString& relative_path)
{
    const QString normal = QString(relative_path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList parts = normal.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const bool drive = normal.size() >= 2 && normal[1] == QLatin1Char(':');
    if (normal.trimmed().isEmpty() || normal.startsWith(QLatin1Char('/')) || drive || parts.isEmpty()
        || parts.contains(QStringLiteral("..")))
        throw SemanticInstallError(QStringLiteral("Unsafe semantic artifact path."));
    const QString joined = QDir(folder).filePath(parts.join(QLatin1Char('/')));
    const QString root = resolve_existing_prefix(folder);
    if (!is_inside(resolve_existing_prefix(joined), root))
        throw SemanticInstallError(QStringLiteral("Semantic artifact escaped its staging directory."));
    return joined;
}

// Size and digest form are checked first, so a file of the wrong length is refused without being
// read. The content is hashed in pieces to keep memory use small. Failures return false instead of
// throwing.
bool verify_file(const QString& path, qint64 size, const QString& sha256)
{
    try {
        const auto signature = file_signature(path);
        if (!signature || signature->first != size || !is_hex_digest(sha256))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const QCoreApplication* application = QCoreApplication::instance();
        const bool on_main_thread = application && QThread::currentThread() == application->thread();
        while (!file.atEnd()) {
            const QByteArray piece = file.read(HASH_PIECE_BYTES);
            // An empty read is a failure only if an error is set; otherwise it is the end of the
            // file, and the hash so far is compared.
            if (piece.isEmpty() && file.error() != QFileDevice::NoError)
                return false;
            if (piece.isEmpty())
                break;
            hashed_counter() += piece.size();
            if (on_main_thread)
                main_thread_hashed_counter() += piece.size();
            hash.addData(piece);
        }
        return QString::fromLatin1(hash.result().toHex()).compare(sha256, Qt::CaseInsensitive) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// Judges by size only, without hashing. With artifacts of 100 and 50 bytes, the first complete and
// the second with a .part file of 30, the result is 130. A part file larger than its artifact is
// capped, so the total cannot exceed the sum of the artifact sizes. An artifact whose path is
// refused adds nothing.
qint64 cached_download_bytes(const RuntimePaths& paths, SemanticModelCode code)
{
    const SemanticModelSpec& spec = model_spec(code);
    const QString cache = QDir(paths.semantic_downloads_dir).filePath(to_string(code) + QLatin1Char('/') + spec.revision);
    qint64 total = 0;
    for (const SemanticArtifactSpec& artifact : spec.artifacts) {
        try {
            const QString cached = safe_artifact_path(cache, artifact.relative_path());
            const auto whole = file_signature(cached);
            if (whole && whole->first == artifact.size())
                total += artifact.size();
            else if (const auto partial = file_signature(cached + QStringLiteral(".part")))
                total += std::min(partial->first, artifact.size());
        } catch (const std::exception&) {
        }
    }
    return total;
}

qint64 hashed_bytes()
{
    return hashed_counter().load();
}

qint64 hashed_bytes_on_main_thread()
{
    return main_thread_hashed_counter().load();
}

void remove_tree(const QString& path, const QString& boundary)
{
    struct stat st {};
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QByteArray native = QFile::encodeName(absolute);
    if (::lstat(native.constData(), &st) != 0)
        return;
    // The entry itself is judged by its folder's real path, so a link is removed as a link.
    const QFileInfo info(absolute);
    const QString entry = QDir(resolve_existing_prefix(info.absolutePath())).filePath(info.fileName());
    const QString root = resolve_existing_prefix(boundary);
    // is_inside also accepts the folder itself, so the boundary is excluded separately and can
    // never be the thing deleted.
    if (!is_inside(entry, root) || entry == root)
        throw IoError(QStringLiteral("Refusing to delete %1: it lies outside %2").arg(absolute, root));
    // Inside the boundary and never following a link below it: the shared remover does the rest.
    tree_removal::remove_path(absolute);
}

// Lets the next verify_model hash the files again even if their signatures are unchanged. The key
// has to be built exactly as it is there, or nothing is found.
void forget_failed_verification(const RuntimePaths& paths, SemanticModelCode code)
{
    QMutexLocker lock(&failed_mutex());
    failed_verifications().erase(paths.semantic_models_dir + QLatin1Char('/') + to_string(code));
}

} // namespace semantic_install

// ---- probe and verification ------------------------------------------------------------------------

SemanticInstallManager::SemanticInstallManager(std::optional<RuntimePaths> paths, SemanticInstallEnvironment environment)
    : _paths(paths ? std::move(*paths) : get_paths()), _environment(std::move(environment))
{
}

// The revision is part of the path, so after the catalogue moves to another revision an older
// install is not found and the model counts as missing.
QString SemanticInstallManager::model_path(SemanticModelCode code) const
{
    return QDir(_paths.semantic_models_dir).filePath(to_string(code) + QLatin1Char('/') + model_spec(code).revision);
}

SemanticModelStatus SemanticInstallManager::probe(const QString& code) const
{
    return probe(model_spec(code).code);
}

// A stored DOWNLOADING or VERIFYING is believed only while a lock is present, so a state left
// behind by a crashed process does not last. After that the disk decides, and a stored READY or
// FAILED has no influence. The call may remove stale locks and, through verify_model, hash whole
// files, so it can take long.
SemanticModelStatus SemanticInstallManager::probe(SemanticModelCode code) const
{
    using namespace semantic_install;
    const SemanticModelSpec& spec = model_spec(code);
    const QString folder = model_path(code);

    SemanticModelStatus status;
    status.code = code;
    status.revision = spec.revision;
    status.expected_bytes = spec.download_size();
    status.installed_bytes = folder_size(folder);

    status.downloaded_bytes = cached_download_bytes(_paths, code);

    const Json entry = read_model_entry(_paths, code);
    status.last_error = json::string_or(entry.value("last_error", Json()));
    const auto stored = semantic_install_state_from_string(json::string_or(entry.value("state", Json())));
    const bool exists = QFileInfo(folder).isDir();
    if ((stored == SemanticInstallState::DOWNLOADING || stored == SemanticInstallState::VERIFYING)
        && semantic_component_operation_active(_paths, code)) {
        status.state = *stored;
        if (exists)
            status.path = folder;
        return status;
    }
    if (!exists) {
        status.state = SemanticInstallState::MISSING;
        // folder_size may have counted a plain file standing where the folder belongs.
        status.installed_bytes = 0;
        return status;
    }
    status.path = folder;
    status.state = verify_model(code) ? SemanticInstallState::READY : SemanticInstallState::REPAIR_REQUIRED;
    return status;
}

std::vector<SemanticModelStatus> SemanticInstallManager::probe_all() const
{
    std::vector<SemanticModelStatus> statuses;
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
        statuses.push_back(probe(code));
    return statuses;
}

// Tries the cheapest answer first: the recorded verification, then a remembered failure, then full
// hashing. The verification mutex is held throughout, so a second caller waits and can then use
// the result the first one left.
bool SemanticInstallManager::verify_model(SemanticModelCode code) const
{
    using namespace semantic_install;
    const QString folder = model_path(code);
    // isDir() follows links, so a link to a folder has to be excluded on its own.
    if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
        return false;
    const SemanticModelSpec& spec = model_spec(code);
    const QString key = _paths.semantic_models_dir + QLatin1Char('/') + to_string(code);

    std::lock_guard<std::mutex> verification(verification_mutex());
    if (verification_matches(_paths, code, folder)) {
        forget_failed_verification(_paths, code);
        return true;
    }
    // Taken before hashing. If a file changes while it is being hashed, a failure is stored with
    // the older signatures, which no longer match at the next call, and the files are hashed
    // again.
    const auto signatures = artifact_signatures(spec, folder);
    {
        QMutexLocker lock(&failed_mutex());
        const auto found = failed_verifications().find(key);
        if (found != failed_verifications().end()) {
            // Unchanged files would fail again, so the hashing is spared. Any difference discards
            // the remembered failure and leads to a new attempt.
            if (found->second.signatures == signatures)
                return false;
            failed_verifications().erase(found);
        }
    }

    // A digest the hub declared is known only from the record of the install that checked it.
    const Json recorded = read_verification(_paths, code);
    // A record of another revision describes other files, so its digests are not used.
    const Json recorded_files = json::string_or(recorded.value("revision", Json())) == spec.revision
        ? recorded.value("files", Json())
        : Json();
    QStringList digests;
    bool ok = true;
    for (const SemanticArtifactSpec& artifact : spec.artifacts) {
        QString digest = artifact.sha256();
        if (digest.isEmpty() && recorded_files.is_object()) {
            const std::string name = json::to_utf8(artifact.relative_path());
            if (recorded_files.contains(name) && recorded_files[name].is_object())
                digest = json::string_or(recorded_files[name].value("sha256", Json()));
        }
        // Added for each artifact, even when empty, because record_verification matches digests by
        // position. An empty digest makes verify_file fail below.
        digests << digest;
        QString path;
        try {
            path = safe_artifact_path(folder, artifact.relative_path());
        } catch (const std::exception&) {
            ok = false;
            break;
        }
        if (!verify_file(path, artifact.size(), digest)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        QMutexLocker lock(&failed_mutex());
        failed_verifications()[key] = FailedVerification{signatures};
        return false;
    }
    // The files have passed at this point, so a record that cannot be written is only logged. The
    // result stays true, and the next call has to hash again.
    try {
        record_verification(_paths, code, folder, digests);
    } catch (const std::exception& e) {
        semantic_install_manager_log.warning(QStringLiteral("Could not record the verification of %1: %2")
                           .arg(to_string(code), QString::fromUtf8(e.what())));
    }
    return true;
}

} // namespace velmoran
