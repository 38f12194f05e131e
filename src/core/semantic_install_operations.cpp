/*
 * Installs, repairs and removes semantic models on disk, and keeps the state file and the project
 * rows of the database in step with them. An install checks disk space, learns a digest for each
 * artifact, fetches the artifacts into a resumable cache, copies them to a private staging folder,
 * verifies and test-runs that folder, and then renames it over the model in use. Installing and
 * removing both hold a process-wide mutex and then a component lock for the model, so two
 * operations on one model cannot interleave. Failures inside an install travel as exceptions and
 * become a result object and a recorded state; removal lets them reach its caller.
 */
#include "core/semantic_install_manager.h"

#include "core/component_lock.h"
#include "core/log.h"
#include "core/semantic_services.h"
#include "core/tree_removal.h"
#include "core/windows_subprocess.h"
#include "database/db_manager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStorageInfo>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The installing side of the semantic component: downloads with resume and a mirror, full
// verification, the worker's health check, the swap into place, removal, and the project rows
// that follow the model's presence.
namespace velmoran {

namespace {

using json::Json;
using namespace semantic_install;

const Logger semantic_install_operations_log(QStringLiteral("core.semantic_install_manager"));

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10000};
constexpr std::chrono::milliseconds READ_TIMEOUT{60000};
constexpr int MAX_REDIRECTS = 5;
// Applies to each address separately: with two addresses an artifact gets up to four tries before
// the install gives up.
constexpr int ATTEMPTS_PER_URL = 2;
// The throughput rule starts to bite only after this many seconds, so a slow connection or a slow
// first byte does not end a transfer at once.
constexpr double SPEED_GRACE_SECONDS = 30.0;
constexpr qint64 MINIMUM_BYTES_PER_SECOND = 32768;
constexpr qint64 DOWNLOAD_PIECE_BYTES = 16384;
// 64 MiB kept on top of the estimated need, so even a fully cached model requires this much free
// space.
constexpr qint64 DISK_MARGIN_BYTES = 67108864;
constexpr int HEALTH_DETAILS_CHARACTERS = 1000;
constexpr int REMEMBERED_FAILURES = 4;

// Written by install_files into its staging folder and read back by purge_staging to tell a live
// install from an abandoned one.
const QString OWNER_RECORD_NAME = QStringLiteral("owner.json");

// The mutexes are static, so every manager object in the process shares them. The enumerator's
// value is the index, which requires the codes to be numbered from zero without gaps; at() throws
// for a value outside the array.
std::mutex& operation_mutex(SemanticModelCode code)
{
    static std::array<std::mutex, std::size(SEMANTIC_MODEL_CODES)> mutexes;
    return mutexes.at(static_cast<std::size_t>(code));
}

QString message_of(const std::exception& failure)
{
    // An Error carries its text as a QString already; what() of any other exception is decoded as
    // UTF-8.
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return error->message();
    return QString::fromUtf8(failure.what());
}

// No answer at all from the hub: the machine is offline or the hub cannot be reached.
bool hub_unreachable(const net::HttpsError& failure)
{
    return failure.kind() == net::HttpsErrorKind::Connection || failure.kind() == net::HttpsErrorKind::Timeout;
}

// Turns a cancel request into an exception, so that it unwinds through all the steps of an
// install. An empty callback means the operation cannot be cancelled.
void stop_if_cancelled(const SemanticInstallCancel& cancel)
{
    if (cancel && cancel())
        throw SemanticInstallCancelled();
}

void report(const SemanticInstallProgress& progress, const QString& stage, qint64 current, qint64 total,
            const QString& detail)
{
    if (progress)
        progress(stage, current, total, detail);
}

QString operation_random_hex32()
{
    QString text;
    // Each 32-bit number is padded to eight digits, so 0x1a2b gives 00001a2b and the result is 32
    // characters long whatever the values are.
    for (int i = 0; i < 4; ++i)
        text += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return text;
}

// Removes a file or a link (never its target); a missing entry is fine.
void remove_file(const QString& path)
{
    // unlink refuses a directory, so a folder standing where a file is expected ends in an IoError
    // and is not deleted.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw IoError(QStringLiteral("Cannot remove %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}

// A rename cannot cross file systems, so the staging and models folders have to share one. An
// existing file at the new place is replaced in one step, but a folder that is not empty makes the
// rename fail, which is why install_files moves the old model aside first.
void rename_entry(const QString& from, const QString& to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw IoError(QStringLiteral("Cannot move %1 to %2: %3")
                          .arg(from, to, QString::fromLocal8Bit(std::strerror(errno))));
}

// Copies a regular file and gives the copy the source's modification and access times.
void copy_keeping_times(const QString& from, const QString& to)
{
    const QString folder = QFileInfo(to).absolutePath();
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(folder));
    // QFile::copy refuses to overwrite, so an earlier copy has to go first. lexists also sees a
    // dangling link, which would otherwise stay in the way.
    if (tree_removal::lexists(to))
        remove_file(to);
    if (!QFile::copy(from, to))
        throw IoError(QStringLiteral("Cannot copy %1 to %2").arg(from, to));
    struct stat st {};
    if (::stat(QFile::encodeName(from).constData(), &st) != 0)
        throw IoError(QStringLiteral("Cannot examine %1").arg(from));
    // utimensat expects the access time first and the modification time second.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, QFile::encodeName(to).constData(), times, 0) != 0)
        throw IoError(QStringLiteral("Cannot set the times of %1").arg(to));
}

// Removes a tree and ignores every failure (clean-up steps that must not fail an operation).
void remove_tree_quietly(const QString& path, const QString& boundary)
{
    // The destructor of StagingGuard relies on this catch: an exception leaving a destructor would
    // end the program.
    try {
        remove_tree(path, boundary);
    } catch (const std::exception& e) {
        semantic_install_operations_log.debug(QStringLiteral("Could not remove %1: %2").arg(path, message_of(e)));
    }
}

// The digest a model hub declares for a large file at a revision-pinned address: the
// X-Linked-Etag header of its answer to HEAD, given on the redirect to the storage or on the
// answer itself.
std::optional<QString> declared_digest(const net::HttpsResponseHead& head)
{
    // Redirect answers come first, in the order they were followed, and the final answer last. The
    // first one that carries the header decides; a malformed value there yields no digest and the
    // search does not go on.
    std::vector<const net::HttpHeaders*> sources;
    for (const net::RedirectHop& hop : head.history)
        sources.push_back(&hop.headers);
    sources.push_back(&head.headers);
    for (const net::HttpHeaders* headers : sources) {
        const auto value = headers->value("X-Linked-Etag");
        if (!value)
            continue;
        // The value may be a weak or quoted entity tag: W/"ab12..." loses the W/ first and then
        // the quotes, leaving the bare digits. The order matters, since the opening quote is only
        // at the front once the prefix is gone.
        QString text = QString::fromLatin1(*value).trimmed();
        if (text.startsWith(QLatin1String("W/")))
            text = text.mid(2);
        if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
            text = text.mid(1, text.size() - 2);
        // Only 64 hexadecimal digits, the length of a SHA-256, are accepted. Hubs may use other
        // tags for small files, and those must not pass as a digest.
        static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
        if (!hex.match(text).hasMatch())
            return std::nullopt;
        return text.toUpper();
    }
    return std::nullopt;
}

// Seconds since the epoch of a file's modification, or none.
std::optional<double> modified_epoch(const QString& path)
{
    // lstat reads the entry itself, so a link is judged by its own age and not by that of its
    // target.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Whether an operation folder's owner record names a process that still runs.
bool staging_owner_running(const QString& folder)
{
    // A missing, unreadable or incomplete record counts as no running owner, which leaves the
    // decision to the age test in purge_staging.
    const Json record = read_json_lenient(QDir(folder).filePath(OWNER_RECORD_NAME));
    if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer())
        return false;
    // Process ids are reused by the system, so the start time, when recorded, goes along to tell
    // the owner from a later process with the same number.
    std::optional<qint64> start;
    if (record.contains("pid_start") && record["pid_start"].is_number_integer())
        start = record["pid_start"].get<qint64>();
    return lock_owner_running(record["pid"].get<qint64>(), start);
}

// The database step of an operation: skipped, with an error logged, when no connection can be had.
std::shared_ptr<LoggingConnection> database_or_none()
{
    try {
        return DatabaseManager::connect();
    } catch (const std::exception& e) {
        semantic_install_operations_log.exception(LogLevel::Error, QStringLiteral("Could not update semantic component database state."), e);
        return nullptr;
    }
}

// Runs after the database change is committed, so a failure here is only logged and does not undo
// or fail the operation.
void invalidate_results(const std::optional<QList<qint64>>& project_ids)
{
    try {
        semantic_services()->invalidate_cached_results(project_ids);
    } catch (const std::exception& e) {
        semantic_install_operations_log.debug(QStringLiteral("Could not drop cached semantic results: %1").arg(message_of(e)));
    }
}

} // namespace

// ---- install and repair ----------------------------------------------------------------------------

SemanticInstallResult SemanticInstallManager::repair(SemanticModelCode code, const SemanticInstallProgress& progress,
                                                     const SemanticInstallCancel& cancel)
{
    // The forced install skips the early return for a model that already verifies; everything
    // else, including reuse of cached downloads, is the same.
    return install(code, progress, cancel, true);
}

// Runs the whole operation under the model's locks and turns its outcome into a result. Failures
// in install_files come back as a result with a message, while a failure to take the component
// lock leaves as an exception and records no state.
SemanticInstallResult SemanticInstallManager::install(SemanticModelCode code, const SemanticInstallProgress& progress,
                                                      const SemanticInstallCancel& cancel, bool force)
{
    // The mutex orders threads of this process and the component lock orders processes.
    // remove_model and remove_all take them in the same order, which has to stay so to avoid a
    // deadlock.
    std::lock_guard<std::mutex> operation(operation_mutex(code));
    SemanticComponentLock lock = semantic_component_lifecycle_lock(_paths, code);
    lock.acquire();

    if (!force && verify_model(code))
        return SemanticInstallResult{true, false, probe(code), {}};

    // Records the final state before probing. A state that cannot be written is only logged, so
    // the caller still receives the reason the install itself failed.
    const auto finish_with = [&](SemanticInstallState state, const QString& message) {
        try {
            write_state(_paths, code, state, message);
        } catch (const std::exception& e) {
            semantic_install_operations_log.exception(LogLevel::Error, QStringLiteral("Could not record the semantic install state."), e);
        }
        return SemanticInstallResult{false, state == SemanticInstallState::CANCELLED, probe(code), message};
    };
    // The handlers run from the specific to the general: cancelling is not logged as an error, and
    // an unreachable hub sets its own flag so the caller can tell being offline from a damaged or
    // refused model.
    try {
        install_files(code, progress, cancel);
        return SemanticInstallResult{true, false, probe(code), {}};
    } catch (const SemanticInstallCancelled& e) {
        return finish_with(SemanticInstallState::CANCELLED, e.message());
    } catch (const SemanticInstallUnreachable& e) {
        semantic_install_operations_log.exception(LogLevel::Error, QStringLiteral("Semantic model installation failed: %1").arg(to_string(code)), e);
        SemanticInstallResult result = finish_with(SemanticInstallState::FAILED, e.message());
        result.unreachable = true;
        return result;
    } catch (const std::exception& e) {
        semantic_install_operations_log.exception(LogLevel::Error, QStringLiteral("Semantic model installation failed: %1").arg(to_string(code)), e);
        return finish_with(SemanticInstallState::FAILED, message_of(e));
    }
}

// Clears leftovers of installs that ended without their clean-up. The staging folder is shared by
// all models while the locks are per model, so an install of another model may be working here at
// the same moment.
void SemanticInstallManager::purge_staging() const
{
    const QDir staging(_paths.semantic_staging_dir);
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    for (const QString& name : staging.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                 QDir::NoSort)) {
        const QString entry = staging.filePath(name);
        // Another install of this or another process may run for hours; its folder names its owner.
        if (!tree_removal::is_symlink(entry) && QFileInfo(entry).isDir() && staging_owner_running(entry))
            continue;
        // Age protects a folder whose owner record is not written yet, since install_files creates
        // the folder before the record. An entry that vanished meanwhile has no time and is
        // skipped.
        const std::optional<double> modified = modified_epoch(entry);
        if (modified && now - *modified > static_cast<double>(STALE_SECONDS))
            remove_tree_quietly(entry, _paths.semantic_staging_dir);
    }
}

qint64 SemanticInstallManager::free_disk_space() const
{
    if (_environment.free_disk_space)
        return _environment.free_disk_space(_paths.semantic_dir);
    // bytesAvailable counts what the current user may use, which can be less than what is free.
    // For an invalid volume it returns -1, which is below any requirement and so refuses the
    // install.
    QStorageInfo storage(_paths.semantic_dir);
    storage.refresh();
    return storage.bytesAvailable();
}

double SemanticInstallManager::monotonic_seconds() const
{
    if (_environment.monotonic_seconds)
        return _environment.monotonic_seconds();
    // Starts on the first call and is shared from then on, so only differences between two
    // readings mean anything. Changes to the system clock do not disturb the speed measurement.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Returns one digest per artifact in the order of the specification, because install_files looks
// them up by index. Digests fixed in the specification need no network; the others are asked for
// with a HEAD request.
QStringList SemanticInstallManager::declared_digests(SemanticModelCode code, const SemanticInstallCancel& cancel) const
{
    const SemanticModelSpec& spec = model_spec(code);
    QStringList digests;
    const net::HttpsClient client(_environment.https);
    for (const SemanticArtifactSpec& artifact : spec.artifacts) {
        if (!artifact.digest_declared_by_hub()) {
            digests << artifact.sha256();
            continue;
        }
        stop_if_cancelled(cancel);
        net::HttpsRequest request;
        // Only the first address is asked. Its digest is then applied to the file whichever
        // address delivers it, so another source cannot vouch for its own content.
        request.url = artifact.urls().first();
        request.method = net::HttpMethod::Head;
        request.connect_timeout = CONNECT_TIMEOUT;
        request.read_timeout = READ_TIMEOUT;
        request.deadline = std::chrono::milliseconds(120000);
        request.max_redirects = MAX_REDIRECTS;
        // The callback may be empty, and calling an empty std::function throws, hence the test
        // before the call.
        request.cancelled = [&cancel] { return cancel && cancel(); };
        std::optional<QString> digest;
        // Without the hub's digest the file cannot be verified and is refused; the message names
        // why, since the log is not where a user looks.
        QString cause = QStringLiteral("the model hub declared no checksum for it");
        try {
            digest = declared_digest(client.send(request, {}, {}));
        } catch (const net::HttpsError& e) {
            // Cancelling reaches the request as an HTTPS error and is turned back into the
            // exception that install reports as cancelled.
            if (e.kind() == net::HttpsErrorKind::Cancelled)
                throw SemanticInstallCancelled();
            semantic_install_operations_log.warning(QStringLiteral("The model hub's declaration of %1 could not be read: %2")
                               .arg(artifact.filename(), e.message()));
            cause = QStringLiteral("the model hub's checksum could not be read (%1)").arg(e.message());
            if (hub_unreachable(e))
                throw SemanticInstallUnreachable(
                    QStringLiteral("Verification failed for %1: %2.").arg(artifact.filename(), cause));
        }
        if (!digest)
            throw SemanticInstallError(QStringLiteral("Verification failed for %1: %2.").arg(artifact.filename(), cause));
        digests << *digest;
    }
    return digests;
}

// Each step must succeed before the next begins, and the model in use is not touched until the
// swap near the end. Any earlier failure therefore leaves the old model in place and the finished
// downloads in the cache for the next try.
void SemanticInstallManager::install_files(SemanticModelCode code, const SemanticInstallProgress& progress,
                                           const SemanticInstallCancel& cancel)
{
    const SemanticModelSpec& spec = model_spec(code);
    for (const QString& folder : {_paths.semantic_dir, _paths.semantic_downloads_dir, _paths.semantic_staging_dir,
                                  _paths.semantic_models_dir, _paths.semantic_indexes_dir})
        if (!QDir().mkpath(folder))
            throw IoError(QStringLiteral("Cannot create the folder %1").arg(folder));
    purge_staging();

    // Only what is still to be fetched counts, plus 15 percent and the fixed margin. For a model
    // of 1,000,000,000 bytes with 200,000,000 cached, 800,000,000 * 115 / 100 gives 920,000,000,
    // and with the margin 987,108,864 bytes are required. The min keeps an oversized cache from
    // making the need negative.
    const qint64 reusable = std::min(spec.download_size(), cached_download_bytes(_paths, code));
    const qint64 required = (spec.download_size() - reusable) * 115 / 100 + DISK_MARGIN_BYTES;
    const qint64 free = free_disk_space();
    if (free < required)
        throw SemanticInstallError(QStringLiteral("Not enough free disk space. Required: %1 bytes; available: %2 bytes.")
                                       .arg(required)
                                       .arg(free));

    // Asked before any transfer, so a file that could not be verified afterwards is refused before
    // it is downloaded.
    const QStringList digests = declared_digests(code, cancel);

    const QString operation = QDir(_paths.semantic_staging_dir).filePath(operation_random_hex32());
    // mkdir, unlike mkpath, fails when the folder exists, so an install never shares a staging
    // folder with another.
    if (!QDir().mkdir(operation))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(operation));
    // Removes the staging folder on every way out, by return or exception. It is created only
    // after mkdir succeeded, so it never deletes a folder this call did not make. After a
    // successful swap the model has already moved out and only the rest is removed.
    struct StagingGuard {
        QString folder;
        QString boundary;
        ~StagingGuard() { remove_tree_quietly(folder, boundary); }
    } staging_guard{operation, _paths.semantic_staging_dir};
    // Must be written before the long download: from here on purge_staging in another process can
    // see that the folder is in use, however old it gets.
    Json owner = Json::object();
    owner["pid"] = static_cast<qint64>(::getpid());
    if (const auto start = component_lock::process_start_time(::getpid()))
        owner["pid_start"] = *start;
    owner["model_code"] = json::to_utf8(to_string(code));
    write_json_atomic(QDir(operation).filePath(OWNER_RECORD_NAME), owner);
    const QString staged = QDir(operation).filePath(QStringLiteral("model"));
    if (!QDir().mkdir(staged))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(staged));

    write_state(_paths, code, SemanticInstallState::DOWNLOADING);
    // Bytes of the artifacts already finished, which makes progress run over the whole model. With
    // artifacts of 100 and 400 bytes, 250 bytes into the second are reported as 350.
    qint64 done = 0;
    for (std::size_t i = 0; i < spec.artifacts.size(); ++i) {
        stop_if_cancelled(cancel);
        const SemanticArtifactSpec& artifact = spec.artifacts[i];
        download_artifact(code, i, digests[static_cast<qsizetype>(i)],
                          safe_artifact_path(staged, artifact.relative_path()), done, progress, cancel);
        done += artifact.size();
    }

    write_state(_paths, code, SemanticInstallState::VERIFYING);
    const qint64 count = static_cast<qint64>(spec.artifacts.size());
    report(progress, QStringLiteral("verifying"), 0, count, spec.display_name);
    for (std::size_t i = 0; i < spec.artifacts.size(); ++i) {
        stop_if_cancelled(cancel);
        const SemanticArtifactSpec& artifact = spec.artifacts[i];
        // The cached file was verified before, but this is the copy that will be used, so its
        // bytes are read again here to catch a faulty copy.
        if (!verify_file(safe_artifact_path(staged, artifact.relative_path()), artifact.size(),
                         digests[static_cast<qsizetype>(i)]))
            throw SemanticInstallError(QStringLiteral("Verification failed for %1.").arg(artifact.filename()));
        report(progress, QStringLiteral("verifying"), static_cast<qint64>(i) + 1, count, artifact.filename());
    }

    // Runs on the staged folder, so a model that verifies but cannot compute on this machine never
    // replaces one that works.
    const auto [healthy, details] = health_check_folder(code, staged);
    if (!healthy)
        throw SemanticInstallError(
            QStringLiteral("The model was downloaded correctly but failed its local inference health check. ") + details);

    // The swap: the folder in use moves aside first and comes back when the new one cannot move in.
    const QString parent = QDir(_paths.semantic_models_dir).filePath(to_string(code));
    if (!QDir().mkpath(parent))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(parent));
    const QString target = model_path(code);
    std::optional<QString> backup;
    if (tree_removal::lexists(target)) {
        // The backup is a sibling of the target, which keeps both renames on one file system, and
        // the random ending keeps it clear of a backup left by an earlier run.
        backup = QDir(parent).filePath(spec.revision + QStringLiteral(".old-") + operation_random_hex32());
        rename_entry(target, *backup);
    }
    try {
        rename_entry(staged, target);
    } catch (...) {
        // The old model returns only if the target place is still empty. A failure to put it back
        // is logged, and the exception that stopped the swap is the one passed on.
        if (backup && tree_removal::lexists(*backup) && !tree_removal::lexists(target)) {
            try {
                rename_entry(*backup, target);
            } catch (const std::exception& e) {
                semantic_install_operations_log.exception(LogLevel::Error, QStringLiteral("Could not put the previous semantic model back."), e);
            }
        }
        throw;
    }
    // The new model is in place by now, so a backup that cannot be deleted costs disk space but
    // does not fail the install.
    if (backup)
        remove_tree_quietly(*backup, _paths.semantic_models_dir);

    // The verified digests are recorded before READY is written, and the project rows follow after
    // that. The download cache goes last, so a failure in any step before it does not force
    // another transfer.
    forget_failed_verification(_paths, code);
    record_verification(_paths, code, target, digests);
    write_state(_paths, code, SemanticInstallState::READY);
    restore_project_states(code);
    remove_tree_quietly(QDir(_paths.semantic_downloads_dir).filePath(to_string(code) + QLatin1Char('/') + spec.revision),
                        _paths.semantic_dir);
}

// ---- downloads -------------------------------------------------------------------------------------

void SemanticInstallManager::download_artifact(SemanticModelCode code, std::size_t index, const QString& digest,
                                               const QString& destination, qint64 done_before,
                                               const SemanticInstallProgress& progress,
                                               const SemanticInstallCancel& cancel) const
{
    // Brings one artifact from the cache or the network to its staged place. The download grows in
    // a .part file and takes the final cache name only after verification, so an interrupted
    // transfer is never found under that name.
    const SemanticModelSpec& spec = model_spec(code);
    const SemanticArtifactSpec& artifact = spec.artifacts.at(index);
    const QString cache = QDir(_paths.semantic_downloads_dir).filePath(to_string(code) + QLatin1Char('/') + spec.revision);
    const QString cached = safe_artifact_path(cache, artifact.relative_path());
    const QString partial = cached + QStringLiteral(".part");
    const QString folder = QFileInfo(cached).absolutePath();
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(folder));

    if (verify_file(cached, artifact.size(), digest)) {
        copy_keeping_times(cached, destination);
        // Nothing was transferred, so the full size is reported in one step to keep the total
        // moving.
        report(progress, QStringLiteral("downloading"), done_before + artifact.size(), spec.download_size(),
               artifact.filename());
        return;
    }
    if (tree_removal::lexists(cached))
        remove_file(cached);

    // One client for every attempt at this artifact.
    const net::HttpsClient client(_environment.https);
    QStringList failures;
    bool every_failure_unreachable = true;
    for (const QString& url : artifact.urls()) {
        // The .part file survives a failed try, so the next one resumes where it stopped, even at
        // another address. If the joined bytes do not match the digest, the file is removed and
        // the following try starts from zero.
        for (int attempt = 1; attempt <= ATTEMPTS_PER_URL; ++attempt) {
            stop_if_cancelled(cancel);
            try {
                download_once(client, url, artifact, partial, done_before, spec.download_size(), progress, cancel);
                if (!verify_file(partial, artifact.size(), digest)) {
                    remove_file(partial);
                    // Thrown inside the try block on purpose of flow: the handler below counts it
                    // as a failed attempt and the loop goes on to the next one.
                    throw SemanticInstallError(QStringLiteral("SHA-256 or size mismatch"));
                }
                rename_entry(partial, cached);
                copy_keeping_times(cached, destination);
                return;
            } catch (const SemanticInstallCancelled&) {
                throw;
            } catch (const std::exception& e) {
                const QString error = message_of(e);
                semantic_install_operations_log.warning(QStringLiteral("Semantic artifact source failed url=%1 attempt=%2 error=%3")
                                   .arg(url)
                                   .arg(attempt)
                                   .arg(error));
                failures << url + QStringLiteral(": ") + error;
                const auto* https = dynamic_cast<const net::HttpsError*>(&e);
                // One failure of another kind settles this as false for good. Three timeouts and
                // one HTTP error, for instance, mean that some server did answer, so the result is
                // an ordinary failure and not an offline one.
                every_failure_unreachable = every_failure_unreachable && https && hub_unreachable(*https);
            }
        }
    }
    // Only the last four failures are quoted: with three addresses and six failures, mid(2) drops
    // the first two.
    const QString message = QStringLiteral("All download sources failed for %1: %2")
                                .arg(artifact.filename(), failures.mid(std::max<qsizetype>(0, failures.size() - REMEMBERED_FAILURES))
                                                              .join(QStringLiteral(" | ")));
    // An empty address list leaves the flag true without any try, so the list of failures has to
    // be checked as well.
    if (every_failure_unreachable && !failures.isEmpty())
        throw SemanticInstallUnreachable(message);
    throw SemanticInstallError(message);
}

// Makes a single request and appends to or rewrites the partial file. A normal return means only
// that the length is right; the caller still has to check the digest. After most errors the bytes
// received so far stay on disk for the next try.
void SemanticInstallManager::download_once(const net::HttpsClient& client, const QString& url, const SemanticArtifactSpec& artifact,
                                           const QString& partial, qint64 done_before, qint64 total,
                                           const SemanticInstallProgress& progress,
                                           const SemanticInstallCancel& cancel) const
{
    const QString https_only = QStringLiteral("Only HTTPS semantic model downloads are allowed.");
    if (!url.startsWith(QLatin1String("https://")))
        throw SemanticInstallError(https_only);
    const qint64 size = artifact.size();
    // Opening a link for writing would change the file it points to, so the link is removed and
    // the download starts fresh.
    if (tree_removal::is_symlink(partial))
        remove_file(partial);
    qint64 existing = 0;
    if (const auto signature = file_signature(partial))
        existing = signature->first;
    // More bytes than the artifact has cannot be the start of it, so nothing is kept.
    if (existing > size) {
        remove_file(partial);
        existing = 0;
    }
    // A partial file that already holds every byte could only be answered 416; the caller's
    // verification decides whether it is the file.
    if (existing == size)
        return;

    net::HttpsRequest request;
    request.url = url;
    // Offsets and lengths below count the bytes of the file itself; a compressed answer would make
    // both the range and the Content-Length check wrong.
    request.headers.set("Accept-Encoding", "identity");
    if (existing > 0)
        request.range_from = existing;
    request.connect_timeout = CONNECT_TIMEOUT;
    request.read_timeout = READ_TIMEOUT;
    // The slowest transfer the speed rule lets through, plus its grace.
    request.deadline = std::chrono::milliseconds(
        ((size - existing) / MINIMUM_BYTES_PER_SECOND + static_cast<qint64>(SPEED_GRACE_SECONDS) + 1) * 1000);
    request.max_redirects = MAX_REDIRECTS;
    // The limit is the full size even when resuming, because a server may ignore the range and
    // send the whole file.
    request.max_body_bytes = size;
    request.cancelled = [&cancel] { return cancel && cancel(); };

    QFile file(partial);
    qint64 written = existing;
    qint64 start_total = existing;
    const double started = monotonic_seconds();
    // Decides from the answer's head whether to append or start over. All checks come before the
    // file is opened, so a rejected answer does not truncate the bytes already held.
    const auto on_head = [&](const net::HttpsResponseHead& head) {
        for (const net::RedirectHop& hop : head.history)
            if (!hop.url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
                throw SemanticInstallError(QStringLiteral("An insecure redirect was rejected."));
        if (!head.url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
            throw SemanticInstallError(QStringLiteral("An insecure download target was rejected."));
        bool append = false;
        if (existing > 0 && head.status == 206) {
            // The dash closes the number. With 1000 bytes held, "bytes 1000-4999/5000" matches,
            // while a range starting at 10000 does not. Appending from any other offset would
            // corrupt the file.
            const QByteArray expected = "bytes " + QByteArray::number(existing) + '-';
            const auto range = head.headers.value("Content-Range");
            if (!range || !range->startsWith(expected))
                throw SemanticInstallError(QStringLiteral("Invalid range response."));
            append = true;
        } else {
            // An answer without the requested part carries the file from its beginning, so the
            // held bytes no longer count and the file is truncated below.
            existing = 0;
        }
        // Expects what is still missing: 4000 when 1000 of 5000 bytes are held and the range was
        // honoured, 5000 when it was not. A missing header is accepted, since the final count is
        // checked after the transfer.
        if (const auto length = head.content_length(); length && *length != size - existing)
            throw SemanticInstallError(QStringLiteral("Unexpected Content-Length."));
        written = existing;
        start_total = existing;
        const QIODevice::OpenMode mode = append ? QIODevice::WriteOnly | QIODevice::Append
                                                : QIODevice::WriteOnly | QIODevice::Truncate;
        if (!file.open(mode))
            throw IoError(QStringLiteral("Cannot open %1 for writing: %2").arg(partial, file.errorString()));
    };
    const auto on_body = [&](QByteArrayView body) {
        // Large bodies are cut into pieces so that cancelling, progress and speed are looked at
        // often: 40,000 bytes become 16,384, 16,384 and 7,232.
        for (qsizetype at = 0; at < body.size(); at += DOWNLOAD_PIECE_BYTES) {
            const QByteArrayView piece = body.sliced(at, std::min<qsizetype>(DOWNLOAD_PIECE_BYTES, body.size() - at));
            stop_if_cancelled(cancel);
            if (piece.isEmpty())
                continue;
            // Tested before writing, so the partial file never grows past the artifact's size.
            if (written + piece.size() > size)
                throw SemanticInstallError(QStringLiteral("Download exceeded its manifest size."));
            if (file.write(piece.data(), piece.size()) != piece.size())
                throw IoError(QStringLiteral("Cannot write %1: %2").arg(partial, file.errorString()));
            written += piece.size();
            report(progress, QStringLiteral("downloading"), done_before + written, total, artifact.filename());
            const double elapsed = monotonic_seconds() - started;
            // This is the average since the request began and counts only newly received bytes, so
            // resumed ones cannot hide a slow link. 1,000,000 new bytes after 40 seconds are
            // 25,000 per second and end the try. The test runs only when data arrives; a silent
            // connection is left to the read timeout.
            if (elapsed >= SPEED_GRACE_SECONDS
                && static_cast<double>(written - start_total) / elapsed < static_cast<double>(MINIMUM_BYTES_PER_SECOND))
                throw SemanticInstallError(QStringLiteral("Download throughput stayed below the safe minimum."));
        }
    };

    try {
        client.send(request, on_head, on_body);
    } catch (const net::HttpsError& e) {
        switch (e.kind()) {
        case net::HttpsErrorKind::Cancelled:
            throw SemanticInstallCancelled();
        case net::HttpsErrorKind::InsecureUrl:
            throw SemanticInstallError(https_only);
        case net::HttpsErrorKind::InsecureRedirect:
            throw SemanticInstallError(QStringLiteral("An insecure redirect was rejected."));
        case net::HttpsErrorKind::BodyTooLarge:
            throw SemanticInstallError(QStringLiteral("Download exceeded its manifest size."));
        case net::HttpsErrorKind::HttpStatus:
            // A range the server cannot serve: the partial file is no use to any address.
            if (e.status() == 416 && existing > 0)
                remove_file(partial);
            throw;
        // Rethrowing keeps the original type and kind, which download_artifact needs to recognise
        // an unreachable host.
        default:
            throw;
        }
    }
    // Flushes the buffered bytes, which must be on disk before the caller reads the file to verify
    // it.
    file.close();
    if (written != size)
        throw SemanticInstallError(QStringLiteral("Incomplete download (%1/%2 bytes).").arg(written).arg(size));
}

// ---- health check ------------------------------------------------------------------------------------

std::pair<bool, QString> SemanticInstallManager::run_health_check(SemanticModelCode code) const
{
    return health_check_folder(code, model_path(code));
}

// Starts the program itself as a worker in a separate process, so a crash while loading or running
// the model ends the child and becomes a failed check here. The exit decides the verdict; the
// output only explains it.
std::pair<bool, QString> SemanticInstallManager::health_check_folder(SemanticModelCode code, const QString& folder) const
{
    const QString program = resolve_no_console_program(
        _environment.program.isEmpty() ? QCoreApplication::applicationFilePath() : _environment.program);
    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("--semantic-worker"), QStringLiteral("--health-check"), to_string(code), folder});
    prepare_child_process(process, hidden_start_options());
    process.start();
    if (!process.waitForStarted(30000))
        return {false, QStringLiteral("Could not start the semantic health check: %1").arg(process.errorString())};
    if (!process.waitForFinished(_environment.health_check_timeout_ms)) {
        // Waits without limit after the kill, so the child is gone before the QProcess object is
        // destroyed and before the caller removes the folder it was reading.
        process.kill();
        process.waitForFinished(-1);
        return {false, QStringLiteral("The semantic health check did not finish within %1 seconds.")
                           .arg(_environment.health_check_timeout_ms / 1000.0)};
    }
    const QString output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // Standard error is used only when standard output is empty. Of a long text the end is kept,
    // where the final message usually stands.
    QString details = output.isEmpty() ? QString::fromUtf8(process.readAllStandardError()).trimmed() : output;
    if (details.size() > HEALTH_DETAILS_CHARACTERS)
        details = details.right(HEALTH_DETAILS_CHARACTERS);
    // Both conditions are needed, because the exit code means nothing after a crash.
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return {ok, details};
}

// ---- project rows ------------------------------------------------------------------------------------

void SemanticInstallManager::restore_project_states(SemanticModelCode code) const
{
    const std::shared_ptr<LoggingConnection> connection = database_or_none();
    if (!connection)
        return;
    const QString model = to_string(code);
    const std::vector<Row> rows =
        connection
            ->execute(QStringLiteral("SELECT project_id, chunk_count FROM semantic_project_state "
                                     "WHERE enabled = 1 AND model_code = ? AND state = 'component_missing'"),
                      {model})
            .fetchall();
    if (rows.empty())
        return;
    QList<qint64> projects;
    for (const Row& row : rows) {
        const qint64 project_id = row["project_id"].toLongLong();
        // A check that throws leaves this false, so the project is treated as needing a build and
        // is not declared ready on uncertain grounds.
        bool usable = false;
        try {
            usable = semantic_services()->has_usable_index(project_id);
        } catch (const std::exception& e) {
            semantic_install_operations_log.debug(QStringLiteral("Index usability check failed: %1").arg(message_of(e)));
        }
        QString state;
        if (usable) {
            // One source in the partial state is enough to make the whole project partial, hence
            // the LIMIT 1.
            const bool partial =
                connection
                    ->execute(QStringLiteral("SELECT 1 FROM semantic_source_state s "
                                             "JOIN project_sources ps ON ps.id = s.project_source_id "
                                             "WHERE ps.project_id = ? AND s.model_code = ? AND s.state = 'partial' LIMIT 1"),
                              {project_id, model})
                    .fetchone()
                    .has_value();
            state = partial ? QStringLiteral("partial") : QStringLiteral("ready");
        } else {
            // Tells an index that once existed from one that never did: 120 recorded chunks
            // without a usable index give stale, 0 chunks give not_built.
            state = row["chunk_count"].toLongLong() > 0 ? QStringLiteral("stale") : QStringLiteral("not_built");
        }
        connection->execute(QStringLiteral("UPDATE semantic_project_state SET state = ?, updated_at = CURRENT_TIMESTAMP "
                                           "WHERE project_id = ?"),
                            {state, project_id});
        projects << project_id;
    }
    // One commit covers all rows, and cached results are dropped only afterwards, so they are not
    // refilled from the old states.
    connection->commit();
    invalidate_results(projects);
}

// ---- removal -----------------------------------------------------------------------------------------

void SemanticInstallManager::remove_model(SemanticModelCode code)
{
    std::lock_guard<std::mutex> operation(operation_mutex(code));
    SemanticComponentLock lock = semantic_component_lifecycle_lock(_paths, code);
    lock.acquire();

    const QString target = model_path(code);
    if (tree_removal::lexists(target))
        remove_tree(target, _paths.semantic_models_dir);
    const QString parent = QDir(_paths.semantic_models_dir).filePath(to_string(code));
    // rmdir removes only an empty folder, so other revisions or a leftover backup keep the parent
    // alive, and its result is ignored for that reason. A link in the parent's place is left
    // alone.
    if (!tree_removal::is_symlink(parent))
        QDir().rmdir(parent);
    forget_failed_verification(_paths, code);
    write_state(_paths, code, SemanticInstallState::MISSING);

    // The files are gone and the state is written already, so a missing connection only skips the
    // rows. The project ids are collected to drop just the results of the projects concerned.
    if (const std::shared_ptr<LoggingConnection> connection = database_or_none()) {
        QList<qint64> projects;
        for (const Row& row : connection
                                  ->execute(QStringLiteral("SELECT project_id FROM semantic_project_state "
                                                           "WHERE model_code = ? AND enabled = 1"),
                                            {to_string(code)})
                                  .fetchall())
            projects << row["project_id"].toLongLong();
        connection->execute(QStringLiteral("UPDATE semantic_project_state SET state = 'component_missing', "
                                           "updated_at = CURRENT_TIMESTAMP WHERE model_code = ? AND enabled = 1"),
                            {to_string(code)});
        connection->commit();
        if (!projects.isEmpty())
            invalidate_results(projects);
    }
}

// Removes every model together with indexes, downloads and staging. All operations must be shut
// out at once, so it takes every model's mutex first, then every model's component lock, and the
// component-wide lock last.
void SemanticInstallManager::remove_all()
{
    std::vector<std::unique_lock<std::mutex>> operations;
    // The codes are locked in one fixed order, and install and remove_model hold a single mutex
    // each, so no two threads can wait for each other in a circle.
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
        operations.emplace_back(operation_mutex(code));
    std::vector<SemanticComponentLock> locks;
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
        locks.push_back(semantic_component_lifecycle_lock(_paths, code));
    locks.push_back(semantic_component_lifecycle_lock(_paths));
    // Releases in the reverse order of acquiring. Each release has its own handler, so one failure
    // does not leave the remaining locks held.
    const auto release_all = [&locks] {
        for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
            try {
                it->release();
            } catch (const std::exception& e) {
                semantic_install_operations_log.warning(message_of(e));
            }
        }
    };
    try {
        for (SemanticComponentLock& lock : locks)
            lock.acquire();

        // Each folder is made again at once, empty, so that code expecting these folders finds
        // them.
        for (const QString& folder : {_paths.semantic_models_dir, _paths.semantic_indexes_dir,
                                      _paths.semantic_downloads_dir, _paths.semantic_staging_dir}) {
            if (tree_removal::lexists(folder))
                remove_tree(folder, _paths.semantic_dir);
            if (!QDir().mkpath(folder))
                throw IoError(QStringLiteral("Cannot create the folder %1").arg(folder));
        }
        {
            remove_file(_paths.semantic_state_path);
        }
        for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
            forget_failed_verification(_paths, code);

        if (const std::shared_ptr<LoggingConnection> connection = database_or_none()) {
            connection->execute(QStringLiteral("DELETE FROM semantic_source_state"));
            // Enabled projects get component_missing, which restore_project_states looks for after
            // the next install. The counts go to zero along with the indexes, so such a project
            // then becomes not_built, not stale.
            connection->execute(QStringLiteral(
                "UPDATE semantic_project_state SET state = CASE WHEN enabled = 1 THEN 'component_missing' "
                "ELSE 'disabled' END, source_count = 0, indexed_source_count = 0, chunk_count = 0, "
                "updated_at = CURRENT_TIMESTAMP"));
            connection->commit();
            // The update reached every project row, so no list of ids is given.
            invalidate_results(std::nullopt);
        }
    } catch (...) {
        release_all();
        throw;
    }
    // Runs before the mutexes are freed at the end of the function, so a waiting thread of this
    // process finds the component locks already released.
    release_all();
}

} // namespace velmoran
