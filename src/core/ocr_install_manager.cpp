/*
 * Finds, checks and reports the OCR runtime and its models, and guards work on them with a lock
 * file. probe() first recovers from an interrupted operation, then resolve_runtime() tries the
 * active record, the legacy folders and an external program in that order, and the outcome becomes
 * a status. Version questions share a time budget per thread and a process-wide store of answers
 * validated by file stamps. The JSON records on disk name the chosen runtime, the state with its
 * last error, and the lock's owner by pid and start time.
 */
#include "core/ocr_install_manager.h"

#include "core/component_lock.h"
#include "core/log.h"
#include "core/ocr_core.h"
#include "core/ocr_tesseract_answers.h"
#include "core/windows_subprocess.h"
#include "util/durable_file.h"
#include "util/task_clock.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

// The version children of one discovery on this thread: the time they have had between them
// (their own time, not what they queued on a busy machine) and the answers so far.
struct ProbeBudgetState {
    // Once spent_ms reaches total_ms, timeout_for() returns 0 and further questions are skipped.
    // versions also keeps empty answers, so a program that failed is not asked again within the
    // same discovery.
    qint64 total_ms = 0;
    qint64 spent_ms = 0;
    QHash<QString, QString> versions;
};

// Owned by the outermost ProbeBudget on this thread and null outside one. Being thread-local it
// needs no lock, but a budget must end on the thread that started it.
thread_local ProbeBudgetState* t_probe_budget = nullptr;


const Logger ocr_install_manager_log(QStringLiteral("core.ocr_install_manager"));

constexpr qint64 HASH_CHUNK_BYTES = 1048576;
constexpr int VERSION_TIMEOUT_MS = 10000;
constexpr qint64 LOCK_RECORD_MAX_BYTES = 65536;

const QString SOURCE_MANAGED = QStringLiteral("managed");
const QString SOURCE_EXTERNAL = QStringLiteral("external");
const QString SOURCE_LEGACY = QStringLiteral("legacy");

struct StateName {
    OCRInstallState state;
    const char* text;
};

// Both conversion functions read this table, so a new state needs one entry here. A state without
// an entry is written as an empty string and cannot be read back.
constexpr StateName STATE_NAMES[] = {
    {OCRInstallState::MISSING, "missing"},
    {OCRInstallState::COMPATIBLE_EXTERNAL, "compatible_external"},
    {OCRInstallState::READY_MANAGED, "ready_managed"},
    {OCRInstallState::DOWNLOADING, "downloading"},
    {OCRInstallState::EXTRACTING, "extracting"},
    {OCRInstallState::VERIFYING, "verifying"},
    {OCRInstallState::CONFLICT, "conflict"},
    {OCRInstallState::REPAIR_REQUIRED, "repair_required"},
    {OCRInstallState::CANCELLED, "cancelled"},
    {OCRInstallState::FAILED, "failed"},
};

// A plain text comparison that looks nothing up on disk; callers pass paths that have been
// resolved beforehand.
bool same_path(const QString& a, const QString& b)
{
#ifdef Q_OS_WIN
    return a.compare(b, Qt::CaseInsensitive) == 0;
#else
    return a == b;
#endif
}

// Whether `child` lies strictly below `parent`; both absolute and clean.
bool is_below(const QString& child, const QString& parent)
{
    if (parent.isEmpty())
        return false;
    // The added slash keeps siblings apart: "/ocr/run2" is not below "/ocr/run", although the text
    // starts the same way. It also makes the test strict, since a folder is not below itself.
    const QString prefix = parent.endsWith(QLatin1Char('/')) ? parent : parent + QLatin1Char('/');
#ifdef Q_OS_WIN
    return child.startsWith(prefix, Qt::CaseInsensitive);
#else
    return child.startsWith(prefix);
#endif
}

// The absolute, clean path with every existing link resolved; for a path that does not exist,
// its clean absolute form.
QString resolved(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// The path of an entry with its parent resolved but the entry itself not followed: what a
// deletion acts on.
QString unfollowed(const QString& path)
{
    // For a link /ocr/a that points to /data the result is /ocr/a, whereas resolved() would give
    // /data. Deletions and lock keys need the entry and not what it points to.
    const QFileInfo info(path);
    return QDir(resolved(info.absolutePath())).filePath(info.fileName());
}

bool install_path_is_symlink(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// lstat also sees a dangling link, which QFileInfo::exists() would report as absent.
bool lexists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool is_file(const QString& path)
{
    return QFileInfo(path).isFile();
}

// Guards the set returned by held_locks(); it is taken for short lookups and changes, not for the
// length of an operation.
QMutex& held_locks_mutex()
{
    static QMutex mutex;
    return mutex;
}

// Keys of the lock files this process holds or is about to create. The stale check consults it so
// that a thread does not judge the lock of another thread in the same process.
QSet<QString>& held_locks()
{
    static QSet<QString> locks;
    return locks;
}

QString held_key(const QString& path)
{
    return unfollowed(path);
}

// Serialises the read-modify-write of the state record between threads. It gives no protection
// against another process.
std::recursive_mutex& state_lock()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Accepts numbers written as text, so " 42 " gives 42. A number with a fractional part, a null or
// any other type gives nothing, and each caller chooses its own fallback.
std::optional<qint64> json_whole_number(const Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::nullopt
                                                                                  : std::optional<qint64>(qint64(n));
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 n = json::to_qstring(value.get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(n) : std::nullopt;
    }
    return std::nullopt;
}

// Stricter than json_whole_number about text, which does not count as equal here, but willing to
// compare a floating-point number: 5.0 equals 5.
bool json_number_equals(const Json& value, qint64 expected)
{
    if (value.is_number_integer() || value.is_number_unsigned()) {
        const auto n = json_whole_number(value);
        return n && *n == expected;
    }
    if (value.is_number_float())
        return value.get<double>() == static_cast<double>(expected);
    return false;
}

} // namespace

// ---- records ---------------------------------------------------------------------------------

QString to_string(OCRInstallState state)
{
    for (const StateName& entry : STATE_NAMES)
        if (entry.state == state)
            return QString::fromLatin1(entry.text);
    return {};
}

std::optional<OCRInstallState> ocr_install_state_from_string(const QString& text)
{
    for (const StateName& entry : STATE_NAMES)
        if (text == QLatin1String(entry.text))
            return entry.state;
    return std::nullopt;
}

// A missing key is an error, but an unusable size becomes -1, which neither _matches_file nor
// _download_artifact accepts. Such an artifact can be described but not downloaded.
OCRArtifactSpec OCRArtifactSpec::from_mapping(const Json& value, const QString& archive_type)
{
    if (!value.is_object())
        throw Error(QStringLiteral("An OCR artifact must be a mapping."));
    for (const char* key : {"filename", "urls", "size", "sha256"})
        if (!value.contains(key))
            throw Error(QStringLiteral("The OCR artifact lacks the key %1.").arg(QLatin1String(key)));
    OCRArtifactSpec spec;
    spec.filename = json::string_or(value["filename"]);
    for (const Json& url : value["urls"])
        spec.urls << json::string_or(url);
    spec.size = json_whole_number(value["size"]).value_or(-1);
    // Upper case is also the form _sha256 returns.
    spec.sha256 = json::string_or(value["sha256"]).toUpper();
    spec.archive_type = archive_type;
    return spec;
}

// Nothing is returned for an empty object; otherwise missing fields take defaults, with schema 1
// and source "managed". Whether the named files exist is left to resolve_runtime().
std::optional<OCRActiveRecord> OCRActiveRecord::from_json(const Json& value)
{
    if (!value.is_object() || value.empty())
        return std::nullopt;
    OCRActiveRecord record;
    const auto text = [&](const char* key) { return json::string_or(value.value(key, Json())); };
    record.schema_version = static_cast<int>(json_whole_number(value.value("schema_version", Json())).value_or(1));
    record.engine_version = text("engine_version");
    record.model_commit = text("model_commit");
    record.executable = text("executable");
    record.tessdata_dir = text("tessdata_dir");
    record.version = text("version");
    const QString source = text("source").trimmed();
    record.source = source.isEmpty() ? SOURCE_MANAGED : source;
    record.activated_utc = text("activated_utc");
    record.signatures = value.value("signatures", Json());
    // Must list exactly the keys handled above: one forgotten here would also land in extra and,
    // written last by to_json(), replace the field's current value.
    static const QSet<QString> known = {
        QStringLiteral("schema_version"), QStringLiteral("engine_version"), QStringLiteral("model_commit"),
        QStringLiteral("executable"),     QStringLiteral("tessdata_dir"),   QStringLiteral("version"),
        QStringLiteral("source"),         QStringLiteral("activated_utc"),  QStringLiteral("signatures"),
    };
    // Unknown keys are carried along and written back, so rewriting a record does not lose fields
    // that this code does not understand.
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!known.contains(QString::fromStdString(it.key())))
            record.extra[it.key()] = it.value();
    return record;
}

Json OCRActiveRecord::to_json() const
{
    Json out = Json::object();
    out["schema_version"] = schema_version;
    out["engine_version"] = json::to_utf8(engine_version);
    out["model_commit"] = json::to_utf8(model_commit);
    out["executable"] = json::to_utf8(executable);
    out["tessdata_dir"] = json::to_utf8(tessdata_dir);
    out["version"] = json::to_utf8(version);
    out["source"] = json::to_utf8(source);
    out["activated_utc"] = json::to_utf8(activated_utc);
    out["signatures"] = signatures;
    for (auto it = extra.begin(); it != extra.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

std::optional<OCRActiveRecord> read_active_record(const QString& path)
{
    const auto value = ocr_install::_read_json(path);
    return value ? OCRActiveRecord::from_json(*value) : std::nullopt;
}

void write_active_record(const QString& path, const OCRActiveRecord& record)
{
    ocr_install::_atomic_json(path, record.to_json());
}

// Distinguishes a variable that is not set from one that is set but empty; the former stays
// without a value.
OCRDiscoveryEnvironment OCRDiscoveryEnvironment::from_process()
{
    const auto read = [](const char* name) -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet(name))
            return std::nullopt;
        return qEnvironmentVariable(name);
    };
    OCRDiscoveryEnvironment env;
    env.path = read("PATH");
    env.program_files = read("ProgramFiles");
    env.program_files_x86 = read("ProgramFiles(x86)");
    env.local_app_data = read("LOCALAPPDATA");
    return env;
}

// The first match in path order wins, as in a shell. The name is used exactly as given, with no
// extension tried.
std::optional<QString> find_on_search_path(const QString& name, const QString& path_value)
{
    for (const QString& entry : path_value.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        // Relative entries such as "." are skipped, so the result does not depend on the current
        // folder of the process.
        if (!QDir::isAbsolutePath(entry))
            continue;
        const QString candidate = QDir::cleanPath(QDir(entry).filePath(name));
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    return std::nullopt;
}

// Removing TESSDATA_PREFIX first matters when no folder is given: an inherited value would
// otherwise send the child to language data the caller did not choose.
QProcessEnvironment tesseract_child_environment(const std::optional<QString>& tessdata_dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("TESSDATA_PREFIX"));
    if (tessdata_dir && !tessdata_dir->isEmpty())
        env.insert(QStringLiteral("TESSDATA_PREFIX"), *tessdata_dir);
    // Limits the child's OpenMP runtime to one thread.
    env.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    return env;
}

// ---- module functions ------------------------------------------------------------------------

namespace ocr_install {

void _atomic_json(const QString& path, const Json& payload)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(info.absolutePath()));
    QByteArray bytes = json::dump_bytes(payload, json::DumpOptions::pretty(2, false));
    bytes += '\n';
    // The random part gives concurrent writers different temporary files, and staying in the
    // target's folder keeps both on one file system, which a replacing rename needs.
    const QString temporary = info.dir().filePath(
        QStringLiteral("%1.%2.tmp").arg(info.fileName(), QUuid::createUuid().toString(QUuid::Id128)));
    fs::write_file_atomic(path, bytes, temporary);
}

// A missing file, malformed text and a value that is not an object all give the same empty result,
// so callers cannot tell damage from absence. _write_state() then starts a new record.
std::optional<Json> _read_json(const QString& path)
{
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        Json value = json::parse(file.readAll());
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads in pieces of 1 MiB, so large model files are not loaded whole. The digest comes back in
// upper-case hex, and an unreadable file throws instead of giving a digest of what was read so
// far.
QString _sha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw IoError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(HASH_CHUNK_BYTES);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            throw IoError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        hash.addData(chunk);
    }
    return QString::fromLatin1(hash.result().toHex()).toUpper();
}

// The cheap tests come first, so a file of the wrong size is rejected without being read. A
// negative size or a digest that is not 64 hex digits matches nothing, and a read error counts as
// a mismatch.
bool _matches_file(const QString& path, qint64 size, const QString& digest)
{
    static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (size < 0 || !hex64.match(digest).hasMatch())
        return false;
    try {
        const QFileInfo info(path);
        if (!info.isFile() || info.size() != size)
            return false;
        return _sha256(path) == digest.toUpper();
    } catch (const std::exception&) {
        return false;
    }
}

// Follows links, so the signature describes the file finally reached. A path that cannot be
// queried gives null, which _signature_matches() treats as no match.
Json _file_signature(const QString& path)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return Json();
    Json signature = Json::object();
    signature["size"] = static_cast<qint64>(st.st_size);
    // Seconds and nanoseconds are joined in one integer: 1700000000 s and 5 ns give
    // 1700000000000000005, which fits 64 bits but would lose digits as a double.
    signature["mtime_ns"] = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return signature;
}

// Compares size and modification time and does not read the content. The expected object must hold
// these two keys and no others, so a signature of another shape leads to the full check.
bool _signature_matches(const Json& expected, const QString& path)
{
    if (!expected.is_object() || expected.size() != 2)
        return false;
    const Json current = _file_signature(path);
    if (!current.is_object())
        return false;
    for (const char* key : {"size", "mtime_ns"}) {
        if (!expected.contains(key) || !json_number_equals(expected[key], current[key].get<qint64>()))
            return false;
    }
    return true;
}

// Accepts major version 5: "5.3.0" and "tesseract 5.3.4" pass, "4.1.1" and "55.0" do not. Empty
// text, which _runtime_version() returns after a failure, has no match and is refused.
bool _is_supported_version(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("(?:tesseract\\s+)?(\\d+)(?:\\.|$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    bool ok = false;
    const qlonglong major = match.captured(1).toLongLong(&ok);
    return ok && major == 5;
}

// The format string writes no offset, so the UTC offset is appended by hand.
QString _utc_now()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
}

// Order is kept and the first spelling wins, which matters because callers take the first suitable
// candidate.
QStringList _unique_paths(const QStringList& paths)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& path : paths) {
        const QString key = path.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out << path;
    }
    return out;
}

std::optional<QString> _resolved_or_none(const QString& value)
{
    if (value.trimmed().isEmpty())
        return std::nullopt;
    return resolved(value);
}

// The boundary limits what can go: with /ocr as boundary /ocr/staging is deleted, while /ocr
// itself and /data are refused with a warning. The check is repeated for each entry on the way
// down. Failed deletions are not reported, so a caller cannot assume that the path is gone.
void _remove_tree(const QString& path, const QString& boundary)
{
    if (!lexists(path))
        return;
    const QString target = unfollowed(path);
    const QString root = resolved(boundary);
    if (!is_below(target, root)) {
        ocr_install_manager_log.warning(QStringLiteral("Refusing to delete %1: it lies outside %2").arg(target, root));
        return;
    }
    struct stat st {};
    const QByteArray native = QFile::encodeName(target);
    if (::lstat(native.constData(), &st) != 0)
        return;
    // The type comes from lstat, so a link to a folder takes this branch: the link is removed and
    // the folder behind it is not entered.
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(native.constData());
        return;
    }
    const QDir dir(target);
    // Hidden and system entries have to be listed as well, since one that is left out would keep
    // the folder from being removed.
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names)
        _remove_tree(dir.filePath(name), boundary);
    ::rmdir(native.constData());
}

// Deletes all in folder that is neither kept nor on the way to it. With folder /r, kept /r/a/b and
// entries a and c, c goes and a stays whole: the walk does not descend, so a sibling of b inside a
// survives as well.
void _prune_directory_except(const QString& folder, const QString& kept, const QString& boundary)
{
    const QString base = resolved(folder);
    const QString keep = resolved(kept);
    if (same_path(base, keep))
        return;
    const QDir dir(base);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names) {
        const QString entry = dir.filePath(name);
        // A link is never "on the way" to the kept path: the kept path is resolved, so no link
        // can lead to it, and only the link itself is removed.
        if (!install_path_is_symlink(entry) && (same_path(entry, keep) || is_below(keep, entry)))
            continue;
        _remove_tree(entry, boundary);
    }
}

// Refuses absolute paths, a ".." in any position, a colon in the first component, which covers
// "C:/x", and names with no real component. "./tools/a.exe" passes because "." components are
// dropped.
bool _is_safe_archive_member(const QString& name, quint32 external_attributes)
{
    const QString normal = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (normal.startsWith(QLatin1Char('/')))
        return false;
    QStringList parts = normal.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")) || parts.first().contains(QLatin1Char(':')))
        return false;
    // The upper 16 bits can hold a Unix mode: 0xA1FF0000 gives 0120777, a symbolic link, and is
    // refused, while 0100644 is a regular file. An archive that stores no mode gives 0 and passes.
    const quint32 mode = external_attributes >> 16;
    return (mode & 0170000u) != 0120000u;
}

// Runs a command to its end and returns its exit code and output, with the time limit measured on
// the child's own clock. A failed start and a time-out are exceptions; a non-zero exit is an
// ordinary result. A negative timeout_ms means no limit.
CompletedProcess _run_hidden(const QStringList& command, const RunOptions& options)
{
    if (command.isEmpty())
        throw Error(QStringLiteral("No command to run."));
    QProcess process;
    process.setProgram(command.first());
    process.setArguments(command.mid(1));
    process.setProcessEnvironment(options.environment.value_or(QProcessEnvironment::systemEnvironment()));
    prepare_child_process(process, hidden_start_options());
#ifdef Q_OS_UNIX
    // Its own process group, so that a time-out also ends whatever the child started.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    process.start();
    // Starting gets at least one second even when the run itself is given less, or when the limit
    // is negative.
    if (!process.waitForStarted(std::max(options.timeout_ms, 1000)))
        throw Error(QStringLiteral("Cannot start %1: %2").arg(command.first(), process.errorString()));
    // The limit is for a child that hangs; one that only waits for a processor on a busy machine
    // is given the time it did not have.
    const TaskClock child_time = TaskClock::process(process.processId());
    // Waiting in short steps lets the loop look at the child's clock: a limit of 10000 ms is
    // polled every 100 ms, one of 50 every 50, and one of 0 every 10.
    const int step_ms = options.timeout_ms < 0 ? -1 : std::clamp(options.timeout_ms, 10, 100);
    // waitForFinished() is false for a step that ran out and also for a process that has already
    // ended, so the state is checked too.
    while (!process.waitForFinished(step_ms) && process.state() != QProcess::NotRunning) {
        if (options.timeout_ms >= 0 && child_time.elapsed().count() >= options.timeout_ms)
            break;
    }
    // Charged before the time-out branch, so a child that hung uses up the discovery's budget as
    // well.
    if (t_probe_budget)
        t_probe_budget->spent_ms += child_time.elapsed().count();
    if (process.state() != QProcess::NotRunning) {
#ifdef Q_OS_UNIX
        // The child made itself leader of a group whose id is its pid, and a negative pid
        // addresses that whole group. Killing the child alone would leave its own children
        // running.
        if (process.processId() > 0)
            ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
#endif
        process.kill();
        // Waits for the killed child to be collected before the QProcess object goes away with the
        // exception.
        process.waitForFinished(-1);
        throw ChildProcessTimeout(QStringLiteral("%1 did not finish within %2 ms")
                                      .arg(command.join(QLatin1Char(' ')))
                                      .arg(options.timeout_ms));
    }
    CompletedProcess result;
    // A crash has no meaningful exit code; -1 makes it fail the callers' comparison with 0.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.stdout_text = QString::fromUtf8(process.readAllStandardOutput());
    result.stderr_text = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// An empty callback and one that throws both count as not cancelled, so a failing callback does
// not stop an operation.
bool _cancelled(const std::function<bool()>& cancel)
{
    if (!cancel)
        return false;
    try {
        return cancel();
    } catch (...) {
        return false;
    }
}

bool _pid_running(qint64 pid)
{
    return is_process_running(pid);
}

// Kept as a step of _external_candidates() and adds no entries here.
QStringList _registry_tesseract_candidates()
{
    // The registry exists only on Windows, which this build does not target.
    return {};
}

std::optional<qint64> process_start_time(qint64 pid)
{
    return component_lock::process_start_time(pid);
}

bool lock_held_by_this_process(const QString& path)
{
    QMutexLocker lock(&held_locks_mutex());
    return held_locks().contains(held_key(path));
}

// Reads a bounded part of the file; a longer record is cut and normally fails to parse. A
// malformed record or one without a pid gives pid 0, for which _remove_stale_lock() falls back to
// the file's age.
LockOwner read_lock_owner(const QString& path)
{
    LockOwner owner;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return owner;
    try {
        const Json record = json::parse(file.read(LOCK_RECORD_MAX_BYTES));
        if (!record.is_object())
            return owner;
        owner.pid = json_whole_number(record.value("pid", Json())).value_or(0);
        owner.start_time = json_whole_number(record.value("pid_start", Json()));
    } catch (const std::exception&) {
        owner.pid = 0;
    }
    return owner;
}

// A pid can be reused after its process ends, so the recorded start time is compared too: pid 500
// started at another moment is a different process. When either start time is unknown, the running
// pid alone decides.
bool lock_owner_alive(const LockOwner& owner)
{
    if (owner.pid <= 0 || !_pid_running(owner.pid))
        return false;
    if (owner.start_time) {
        const auto now = process_start_time(owner.pid);
        if (now && *now != *owner.start_time)
            return false;
    }
    return true;
}

// A named owner is judged by whether it still runs, whatever the age of the file. Without a
// readable owner the age decides, because another process may be in the middle of writing its
// record.
void _remove_stale_lock(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    if (lock_held_by_this_process(path))
        return;
    const LockOwner owner = read_lock_owner(path);
    bool stale = false;
    if (owner.pid > 0) {
        stale = !lock_owner_alive(owner);
    } else {
        const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        const double age = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - modified;
        stale = age > static_cast<double>(STALE_LOCK_SECONDS);
    }
    if (stale && ::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        ocr_install_manager_log.warning(QStringLiteral("Cannot remove the stale OCR lock %1: %2")
                           .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}

OperationLock::OperationLock(QString path) : _path(std::move(path)) {}

OperationLock::~OperationLock()
{
    exit();
}

// Takes the lock without waiting: if the file cannot be created because it exists, the call ends
// with the busy message. A second enter() on an object that holds the lock does nothing.
void OperationLock::enter()
{
    if (_created)
        return;
    const QFileInfo info(_path);
    if (!QDir().mkpath(info.absolutePath()))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(info.absolutePath()));
    // A file left by a dead process would make the exclusive creation below fail, so it is cleared
    // first. The creation itself still decides between two processes that arrive here together.
    _remove_stale_lock(_path);

    Json record = Json::object();
    record["pid"] = static_cast<qint64>(::getpid());
    record["created_utc"] = json::to_utf8(_utc_now());
    record["created_epoch"] = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    if (const auto start = process_start_time(::getpid()))
        record["pid_start"] = *start;
    const QByteArray bytes = json::dump_bytes(record);

    // Registered before the file exists: another thread that sees the file the moment it appears
    // then finds the key and leaves it alone. The key is taken back if the creation throws.
    const QString key = held_key(_path);
    {
        QMutexLocker lock(&held_locks_mutex());
        held_locks().insert(key);
    }
    bool created = false;
    try {
        created = component_lock::create_exclusive(_path, bytes);
    } catch (...) {
        QMutexLocker lock(&held_locks_mutex());
        held_locks().remove(key);
        throw;
    }
    if (!created) {
        {
            QMutexLocker lock(&held_locks_mutex());
            held_locks().remove(key);
        }
        throw OCRInstallError(LOCK_BUSY_MESSAGE);
    }
    _created = true;
}

// Does nothing unless enter() succeeded, so the destructor cannot delete the lock of another owner
// after a failed attempt. The key is dropped after the file, so the file is not left on disk
// without it.
void OperationLock::exit()
{
    if (!_created)
        return;
    _created = false;
    if (::unlink(QFile::encodeName(_path).constData()) != 0 && errno != ENOENT)
        ocr_install_manager_log.warning(QStringLiteral("Cannot remove the OCR lock %1: %2")
                           .arg(_path, QString::fromLocal8Bit(std::strerror(errno))));
    QMutexLocker lock(&held_locks_mutex());
    held_locks().remove(held_key(_path));
}

// A mutex for the whole process, apart from the lock file; nothing in OperationLock takes it, so
// callers that need it must lock it themselves.
std::mutex& operation_thread_lock()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace ocr_install

// This query can change the disk: a stale lock is removed first, so that a crashed process does
// not count as an active operation. If that check fails, the mere presence of the file gives the
// answer.
bool ocr_component_operation_active(const std::optional<RuntimePaths>& paths)
{
    const QString path = paths ? paths->ocr_lock_path : get_paths().ocr_lock_path;
    try {
        ocr_install::_remove_stale_lock(path);
    } catch (const std::exception& e) {
        ocr_install_manager_log.debug(QStringLiteral("Stale OCR lock check failed: %1").arg(QString::fromUtf8(e.what())));
    }
    return lexists(path);
}

// ---- the manager -----------------------------------------------------------------------------

using namespace ocr_install;

// Arguments left out are filled with the process's own paths, the pinned manifest and a reader of
// the real environment. The reader is kept, not its result, so each discovery reads the variables
// anew.
OCRInstallManager::OCRInstallManager(std::optional<RuntimePaths> paths, std::optional<OCRInstallManifest> manifest,
                                     OCRDiscoveryEnvironmentReader environment)
    : _paths(paths ? std::move(*paths) : get_paths())
    , _manifest(manifest ? std::move(*manifest) : OCRInstallManifest::pinned())
    , _environment(environment ? std::move(environment) : OCRDiscoveryEnvironmentReader(&OCRDiscoveryEnvironment::from_process))
{
}

OCRDiscoveryEnvironment OCRInstallManager::environment() const
{
    return _environment();
}

// The order is the order of preference: the machine-wide program folders, the user's folder, then
// the search path. Entries are not checked for existence here, except for the one found on the
// path.
QStringList OCRInstallManager::_external_candidates() const
{
    const OCRDiscoveryEnvironment env = environment();
    QStringList candidates;
    const auto under = [&](const std::optional<QString>& folder, const QString& relative) {
        if (folder && !folder->trimmed().isEmpty())
            candidates << QDir::cleanPath(QDir(folder->trimmed()).filePath(relative));
    };
    const QString in_folder = QStringLiteral("Tesseract-OCR/") + TESSERACT_EXECUTABLE_NAME;
    under(env.program_files, in_folder);
    under(env.program_files_x86, in_folder);
    under(env.local_app_data, QStringLiteral("Programs/") + in_folder);
    if (env.path)
        if (const auto found = find_on_search_path(TESSERACT_EXECUTABLE_NAME, *env.path))
            candidates << *found;
    candidates << _registry_tesseract_candidates();
    return _unique_paths(candidates);
}

namespace ocr_install {

// Only the outermost budget on a thread sets up the state. One created inside, as
// resolve_runtime() does under probe(), joins it and ignores its own total, so nested calls cannot
// extend the time.
ProbeBudget::ProbeBudget(int total_ms)
{
    if (t_probe_budget)
        return;
    t_probe_budget = new ProbeBudgetState{std::max(0, total_ms), 0, {}};
    _outermost = true;
}

ProbeBudget::~ProbeBudget()
{
    if (!_outermost)
        return;
    delete t_probe_budget;
    t_probe_budget = nullptr;
}

// Cuts the wanted time to what is left: with a total of 15000 and 9000 spent, a wish for 10000
// gives 6000, and an overspent budget gives 0. Without a budget the wish is returned unchanged.
// wanted must not be negative.
int ProbeBudget::timeout_for(int wanted)
{
    if (!t_probe_budget)
        return wanted;
    return static_cast<int>(std::clamp<qint64>(t_probe_budget->total_ms - t_probe_budget->spent_ms, 0, wanted));
}

// An empty string is a remembered failure and differs from no value, which means that the program
// has not been asked yet.
std::optional<QString> ProbeBudget::remembered(const QString& executable)
{
    if (!t_probe_budget)
        return std::nullopt;
    const auto found = t_probe_budget->versions.constFind(executable);
    return found == t_probe_budget->versions.constEnd() ? std::nullopt : std::optional<QString>(*found);
}

void ProbeBudget::remember(const QString& executable, const QString& version)
{
    if (t_probe_budget)
        t_probe_budget->versions.insert(executable, version);
}

} // namespace ocr_install

// Checks for the file alone and starts no program, so the result may have an unsupported version.
// probe() uses it to report a conflict.
std::optional<QString> OCRInstallManager::_find_any_external_runtime() const
{
    for (const QString& candidate : _external_candidates())
        if (is_file(candidate))
            return candidate;
    return std::nullopt;
}

// Asks the candidates one after the other and stops at the first with a supported version. Earlier
// programs that hang use up time which later ones then lack.
std::optional<QString> OCRInstallManager::find_external_runtime() const
{
    const ProbeBudget budget;
    for (const QString& candidate : _external_candidates())
        if (is_file(candidate) && _is_supported_version(_runtime_version(candidate)))
            return candidate;
    return std::nullopt;
}

// Stricter than find_external_runtime(), which judges by the printed text: this one also wants
// exit code 0. A time-out gives no result, while a program that cannot be started still throws.
std::optional<QString> OCRInstallManager::_compatible_external_runtime() const
{
    const ProbeBudget budget;
    const auto candidate = find_external_runtime();
    if (!candidate)
        return std::nullopt;
    const int timeout = ProbeBudget::timeout_for(VERSION_TIMEOUT_MS);
    if (timeout <= 0)
        return std::nullopt;
    try {
        const CompletedProcess run =
            TesseractAnswers::process().version(*candidate, {timeout, tesseract_child_environment(std::nullopt)});
        return run.exit_code == 0 ? candidate : std::nullopt;
    } catch (const ChildProcessTimeout&) {
        return std::nullopt;
    }
}

// The configured runtime folder comes before the one in the source tree. The result is resolved,
// so _legacy_tessdata_for() can tell the two apart even through links.
std::optional<QString> OCRInstallManager::_find_legacy_runtime() const
{
    const QStringList candidates = {
        QDir(_paths.tesseract_runtime_dir).filePath(TESSERACT_EXECUTABLE_NAME),
        QDir(_paths.source_project_root)
            .filePath(QStringLiteral("packaging/runtime/ocr/tesseract_runtime/") + TESSERACT_EXECUTABLE_NAME),
    };
    for (const QString& candidate : candidates)
        if (is_file(candidate))
            return resolved(candidate);
    return std::nullopt;
}

// An executable below packaging/runtime/ocr in the source tree uses the tessdata folder of that
// same tree; any other uses the configured folder.
QString OCRInstallManager::_legacy_tessdata_for(const QString& executable) const
{
    const QString payload = QDir(_paths.source_project_root).filePath(QStringLiteral("packaging/runtime/ocr"));
    if (is_below(resolved(executable), resolved(payload)))
        return QDir(payload).filePath(QStringLiteral("tessdata"));
    return _paths.tessdata_dir;
}

// Takes the version from the program's own heading: "tesseract v5.3.0" gives "5.3.0". The result
// is empty when the file is missing, the budget is spent, the run fails or no heading is found,
// and the exit code is not looked at.
QString OCRInstallManager::_runtime_version(const QString& executable) const
{
    static const QRegularExpression pattern(QStringLiteral("tesseract\\s+v?(\\d\\S*)"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (!is_file(executable))
        return {};
    if (const auto known = ProbeBudget::remembered(executable))
        return *known;
    QString version;
    const int timeout = ProbeBudget::timeout_for(VERSION_TIMEOUT_MS);
    if (timeout > 0) {
        try {
            const CompletedProcess run =
                TesseractAnswers::process().version(executable, {timeout, tesseract_child_environment(std::nullopt)});
            // Standard error is read when standard output is blank, so a version printed on either
            // stream is found.
            const QString text = run.stdout_text.trimmed().isEmpty() ? run.stderr_text : run.stdout_text;
            const QRegularExpressionMatch match = pattern.match(text);
            version = match.hasMatch() ? match.captured(1) : QString();
        } catch (const std::exception&) {
        }
    }
    // Failures are stored as well, which saves a second wait for the same program within this
    // budget.
    ProbeBudget::remember(executable, version);
    return version;
}

// Every failure gives an empty list, so an empty result does not prove that the program has no
// models. Both output streams are joined because the listing may be on either.
QStringList OCRInstallManager::_listed_models(const QString& executable) const
{
    const int timeout = ProbeBudget::timeout_for(VERSION_TIMEOUT_MS);
    if (timeout <= 0)
        return {};
    try {
        const CompletedProcess run =
            TesseractAnswers::process().listing(executable, {timeout, tesseract_child_environment(std::nullopt)});
        if (run.exit_code != 0)
            return {};
        return ocr_detail::parse_model_listing(run.stdout_text + QLatin1Char('\n') + run.stderr_text);
    } catch (const std::exception&) {
        return {};
    }
}

// Hashes each pinned model, which is costly, and stops at the first mismatch. An empty manifest
// counts as not valid, otherwise any folder would pass.
bool OCRInstallManager::_all_models_valid(const QString& folder) const
{
    if (folder.isEmpty() || _manifest.model_specs.empty())
        return false;
    const QDir dir(folder);
    for (auto it = _manifest.model_specs.begin(); it != _manifest.model_specs.end(); ++it) {
        const Json& spec = it.value();
        if (!_matches_file(dir.filePath(QString::fromStdString(it.key()) + QStringLiteral(".traineddata")),
                           json_whole_number(spec.value("size", Json())).value_or(-1),
                           json::string_or(spec.value("sha256", Json()))))
            return false;
    }
    return true;
}

// Unlike _all_models_valid() it goes on after a mismatch, so that a partly damaged set can be
// shown as, say, 2 of 3 installed.
int OCRInstallManager::_installed_model_count(const QString& folder) const
{
    if (folder.isEmpty())
        return 0;
    const QDir dir(folder);
    int count = 0;
    for (auto it = _manifest.model_specs.begin(); it != _manifest.model_specs.end(); ++it) {
        const Json& spec = it.value();
        if (_matches_file(dir.filePath(QString::fromStdString(it.key()) + QStringLiteral(".traineddata")),
                          json_whole_number(spec.value("size", Json())).value_or(-1),
                          json::string_or(spec.value("sha256", Json()))))
            ++count;
    }
    return count;
}

// Tests that the files are there and compares neither size nor digest. resolve_runtime() uses it
// for the legacy runtime.
bool OCRInstallManager::_has_required_models(const QString& folder) const
{
    if (folder.isEmpty() || _manifest.model_specs.empty())
        return false;
    const QDir dir(folder);
    for (const QString& code : _manifest.model_codes())
        if (!is_file(dir.filePath(code + QStringLiteral(".traineddata"))))
            return false;
    return true;
}

// Needs both the matching engine version in runtime-manifest.json and a size and digest match for
// each pinned file. The version is compared first, since that costs one small read.
bool OCRInstallManager::_all_runtime_valid(const QString& folder) const
{
    if (folder.isEmpty() || _manifest.runtime_files.empty())
        return false;
    const QDir dir(folder);
    const auto manifest = _read_json(dir.filePath(QStringLiteral("runtime-manifest.json")));
    if (!manifest || json::string_or(manifest->value("engine_version", Json())) != _manifest.engine_version)
        return false;
    for (const OCRRuntimeFile& file : _manifest.runtime_files)
        if (!_matches_file(dir.filePath(file.name), file.size, file.sha256))
            return false;
    return true;
}

// An empty commit must give an empty path: filePath("") would name the models folder itself, and
// the cleanup would then work on all of it.
QString OCRInstallManager::_model_commit_dir() const
{
    if (_manifest.model_commit.trimmed().isEmpty())
        return {};
    return QDir(_paths.ocr_models_dir).filePath(_manifest.model_commit);
}

// Looks in the commit folder first, then in its subfolders from the highest name down, so "b" is
// tried before "a". The base is returned even when nothing verified, so a caller that needs valid
// models must check the result, as resolve_runtime() does.
QString OCRInstallManager::_find_verified_model_dir() const
{
    const QString base = _model_commit_dir();
    if (base.isEmpty())
        return {};
    if (_all_models_valid(base))
        return base;
    QStringList names = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    std::sort(names.begin(), names.end(), std::greater<QString>());
    for (const QString& name : names) {
        const QString folder = QDir(base).filePath(name);
        if (_all_models_valid(folder))
            return folder;
    }
    return base;
}

// The quick check of an active set, done with status queries and no hashing. A missing signature
// reads as null and fails, so an incomplete record falls back to the full verification.
bool OCRInstallManager::_active_signatures_match(const Json& signatures, const QString& executable,
                                                 const QString& model_dir, const QString& source) const
{
    if (!signatures.is_object())
        return false;
    if (!_signature_matches(signatures.value("executable", Json()), executable))
        return false;
    const Json runtime = signatures.value("runtime", Json());
    const Json models = signatures.value("models", Json());
    if (!runtime.is_object() || !models.is_object())
        return false;
    // The runtime files are compared for a managed runtime alone; other sources are covered by the
    // executable's signature and the models. The runtime entry must still be an object, even an
    // empty one.
    if (source == SOURCE_MANAGED) {
        const QDir folder = QFileInfo(executable).dir();
        for (const OCRRuntimeFile& file : _manifest.runtime_files)
            if (!_signature_matches(runtime.value(json::to_utf8(file.name), Json()), folder.filePath(file.name)))
                return false;
    }
    const QDir dir(model_dir);
    for (const QString& code : _manifest.model_codes())
        if (!_signature_matches(models.value(json::to_utf8(code), Json()),
                                dir.filePath(code + QStringLiteral(".traineddata"))))
            return false;
    return true;
}

// Three sources are tried in a fixed order and the first that passes its own checks is returned.
// An exception in any of them ends the search with a warning and no selection, so this call does
// not throw for a broken installation.
std::optional<OCRRuntimeSelection> OCRInstallManager::resolve_runtime() const
{
    const ProbeBudget budget;
    try {
        if (const auto record = read_active_record(_paths.ocr_active_path)) {
            const QString& executable = record->executable;
            const QString& models = record->tessdata_dir;
            if (!executable.isEmpty() && is_file(executable)) {
                // A matching signature confirms the whole runtime with status queries alone; only a
                // mismatch pays for hashing and a version run.
                const bool signatures_match =
                    _active_signatures_match(record->signatures, executable, models, record->source);
                bool verified = signatures_match;
                if (!verified)
                    verified = _all_models_valid(models)
                               && (record->source != SOURCE_MANAGED
                                   || _all_runtime_valid(QFileInfo(executable).absolutePath()));
                if (verified) {
                    // With matching signatures the recorded version is used and no child is
                    // started. Otherwise the program is asked, and the recorded version still
                    // serves if it gives no answer.
                    QString version = record->version;
                    if (!signatures_match) {
                        const QString detected = _runtime_version(executable);
                        if (!detected.isEmpty())
                            version = detected;
                    }
                    if (_is_supported_version(version))
                        return OCRRuntimeSelection{executable, models, version, record->source};
                }
            }
        }

        // Reached when the active record is absent or did not pass. The version is checked before
        // the models, and the models are tested for presence alone.
        if (const auto legacy = _find_legacy_runtime()) {
            const QString models = _legacy_tessdata_for(*legacy);
            const QString version = _runtime_version(*legacy);
            if (_is_supported_version(version) && _has_required_models(models))
                return OCRRuntimeSelection{*legacy, models, version, SOURCE_LEGACY};
        }

        // An external program is combined with this manager's own verified models, not with the
        // language data installed beside it.
        if (const auto external = find_external_runtime()) {
            const QString models = _find_verified_model_dir();
            if (_all_models_valid(models)) {
                const QString version = _runtime_version(*external);
                if (_is_supported_version(version))
                    return OCRRuntimeSelection{*external, models, version, SOURCE_EXTERNAL};
            }
        }
    } catch (const std::exception& e) {
        ocr_install_manager_log.warning(QStringLiteral("OCR runtime resolution failed: %1").arg(QString::fromUtf8(e.what())));
    }
    return std::nullopt;
}

OCRInstallStatus OCRInstallManager::probe() const
{
    // Done before anything is read, since recovery may rewrite the state and delete inactive files
    // that the checks below would otherwise count. It can throw, and then no status is produced.
    _recover_interrupted_operation();
    const ProbeBudget budget;

    OCRInstallStatus status;
    status.total_models = _manifest.model_count();
    status.downloads_verifiable = _manifest.downloads_verifiable();
    if (const auto runtime = resolve_runtime()) {
        // A managed and a legacy runtime both report READY_MANAGED; runtime->source still tells
        // them apart.
        status.state = runtime->source == SOURCE_EXTERNAL ? OCRInstallState::COMPATIBLE_EXTERNAL
                                                          : OCRInstallState::READY_MANAGED;
        status.runtime = runtime;
        status.installed_models = status.total_models;
        status.last_error = _last_error();
        return status;
    }

    // Without a runtime the count looks where the models would be: the folder the active record
    // names (a damaged active set stays there), else the best verified set under the commit.
    const auto record = read_active_record(_paths.ocr_active_path);
    const QString count_folder =
        record && !record->tessdata_dir.trimmed().isEmpty() ? record->tessdata_dir : _find_verified_model_dir();
    status.installed_models = _installed_model_count(count_folder);
    status.last_error = _last_error();

    // A supported external program is preferred, then any external one, then a legacy one. The
    // weaker choices let the status name what was found, even though it could not be selected.
    std::optional<QString> candidate = find_external_runtime();
    if (!candidate)
        candidate = _find_any_external_runtime();
    if (!candidate)
        candidate = _find_legacy_runtime();
    if (candidate) {
        const QString version = _runtime_version(*candidate);
        // COMPATIBLE_EXTERNAL here comes without a runtime: the program has a supported version
        // but no complete selection was possible. An unsupported or unreadable version gives
        // CONFLICT.
        status.state = _is_supported_version(version) ? OCRInstallState::COMPATIBLE_EXTERNAL : OCRInstallState::CONFLICT;
        status.external_candidate = candidate;
        if (status.state == OCRInstallState::COMPATIBLE_EXTERNAL) {
            status.external_version = version;
            status.external_models = _listed_models(*candidate);
        }
        return status;
    }
    // An entry at the active path shows that something was installed before, so its failure calls
    // for a repair; without it nothing was installed.
    status.state = lexists(_paths.ocr_active_path) ? OCRInstallState::REPAIR_REQUIRED : OCRInstallState::MISSING;
    return status;
}

// Cleans up after a process that ended in the middle of an operation. It returns early while a
// live owner or this process holds the lock, because the staging folder and new payloads of a
// running installation would otherwise be deleted.
void OCRInstallManager::_recover_interrupted_operation() const
{
    const QString& lock_path = _paths.ocr_lock_path;
    if (lexists(lock_path)) {
        if (lock_held_by_this_process(lock_path))
            return;
        if (lock_owner_alive(read_lock_owner(lock_path)))
            return;
        if (::unlink(QFile::encodeName(lock_path).constData()) != 0 && errno != ENOENT)
            throw IoError(QStringLiteral("Cannot remove %1: %2")
                              .arg(lock_path, QString::fromLocal8Bit(std::strerror(errno))));
    }

    const auto record = _read_json(_paths.ocr_state_path);
    const QString state = record ? json::string_or(record->value("state", Json())) : QString();
    // These three states belong to a running operation. Finding one when nobody holds the lock
    // means that the operation was cut off, so staging is emptied and the state becomes a repair
    // request with a message.
    if (state == QLatin1String("downloading") || state == QLatin1String("extracting")
        || state == QLatin1String("verifying")) {
        _remove_tree(_paths.ocr_staging_dir, _paths.ocr_dir);
        if (!QDir().mkpath(_paths.ocr_staging_dir))
            throw IoError(QStringLiteral("Cannot create the folder %1").arg(_paths.ocr_staging_dir));
        Json details = Json::object();
        details["error"] = json::to_utf8(INTERRUPTED_MESSAGE);
        _write_state(OCRInstallState::REPAIR_REQUIRED, details);
    }

    _cleanup_inactive_payloads();
}

// Deletes runtimes and model sets that the active record does not name. Without a readable record
// nothing counts as active, and each set found in these folders goes.
void OCRInstallManager::_cleanup_inactive_payloads() const
{
    const auto record = read_active_record(_paths.ocr_active_path);
    const auto active_executable = record ? _resolved_or_none(record->executable) : std::nullopt;
    const auto active_models = record ? _resolved_or_none(record->tessdata_dir) : std::nullopt;
    const QString& boundary = _paths.ocr_dir;

    if (QFileInfo(_paths.ocr_runtimes_dir).isDir()) {
        const QString runtimes = resolved(_paths.ocr_runtimes_dir);
        // The paths are collected before the first deletion, so the iterator does not walk a tree
        // that is changing. An entry may therefore have vanished by its turn, which the folder
        // test below handles.
        QStringList executables;
        QDirIterator it(runtimes, {TESSERACT_EXECUTABLE_NAME}, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            executables << it.next();
        for (const QString& executable : executables) {
            const QString folder = QFileInfo(executable).absolutePath();
            if (!QFileInfo(folder).isDir())
                continue; // deleted with an enclosing runtime folder
            if (active_executable && same_path(resolved(executable), *active_executable))
                continue;
            // The active runtime may lie inside the folder to be removed: with /r/a/tesseract
            // inactive and /r/a/b/tesseract active, /r/a is pruned down to b instead of being
            // deleted.
            if (active_executable && is_below(*active_executable, resolved(folder)))
                _prune_directory_except(folder, QFileInfo(*active_executable).absolutePath(), boundary);
            else
                _remove_tree(folder, boundary);
        }
    }

    const QString base = _model_commit_dir();
    if (!base.isEmpty() && QFileInfo(base).isDir()) {
        // Models can lie in the commit folder itself or one level below, the same two places
        // _find_verified_model_dir() searches.
        QStringList folders = {base};
        for (const QString& name : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
            folders << QDir(base).filePath(name);
        for (const QString& folder : folders) {
            if (!QFileInfo(folder).isDir())
                continue;
            // A folder without model files directly in it is left alone; this keeps the commit
            // folder itself when it merely contains sets.
            if (QDir(folder).entryList({QStringLiteral("*.traineddata")}, QDir::Files | QDir::Hidden).isEmpty())
                continue;
            const QString real = resolved(folder);
            if (active_models && same_path(real, *active_models))
                continue;
            // A link is not pruned, because that would delete entries in the folder it points to;
            // the link itself is removed instead.
            if (active_models && !install_path_is_symlink(folder) && is_below(*active_models, real))
                _prune_directory_except(folder, *active_models, boundary);
            else
                _remove_tree(folder, boundary);
        }
    }
}

// Updates the existing record in place, so fields that this call does not mention survive. The
// entries of details are applied last and can replace even the standard ones.
void OCRInstallManager::_write_state(OCRInstallState state, const Json& details) const
{
    std::lock_guard lock(state_lock());
    Json record = _read_json(_paths.ocr_state_path).value_or(Json::object());
    record["schema_version"] = 1;
    record["state"] = json::to_utf8(to_string(state));
    record["updated_utc"] = json::to_utf8(_utc_now());
    if (details.is_object())
        for (auto it = details.begin(); it != details.end(); ++it)
            record[it.key()] = it.value();
    // A message from an earlier failure must not outlive a move to a normal state, so it is erased
    // unless this call supplies one. Failed, cancelled and repair states keep the old message.
    const bool keeps_error = state == OCRInstallState::FAILED || state == OCRInstallState::CANCELLED
                             || state == OCRInstallState::REPAIR_REQUIRED;
    if (!(details.is_object() && details.contains("error")) && !keeps_error)
        record.erase("error");
    _atomic_json(_paths.ocr_state_path, record);
}

// Returns the message for the failed and repair_required states alone, and removes one left in any
// other state. Reading the error can therefore write the state file; a failure to do so is logged
// and does not disturb the caller.
std::optional<QString> OCRInstallManager::_last_error() const
{
    const auto reports_error = [](const Json& record) {
        const QString state = json::string_or(record.value("state", Json()));
        return state == QLatin1String("failed") || state == QLatin1String("repair_required");
    };
    const Json record = _read_json(_paths.ocr_state_path).value_or(Json::object());
    if (!reports_error(record)) {
        if (record.contains("error")) {
            // The message of a cancellation (or of any state that reports none) is dropped at the
            // first read, unless a write in between made it current again.
            std::lock_guard lock(state_lock());
            // Read again under the lock, because the first read was made without it and another
            // thread may have recorded a failure in between. Erasing from the older copy would
            // overwrite that record.
            Json current = _read_json(_paths.ocr_state_path).value_or(Json::object());
            if (!reports_error(current) && current.contains("error")) {
                current.erase("error");
                try {
                    _atomic_json(_paths.ocr_state_path, current);
                } catch (const std::exception& e) {
                    ocr_install_manager_log.warning(QStringLiteral("Cannot rewrite the OCR install state: %1")
                                       .arg(QString::fromUtf8(e.what())));
                }
            }
        }
        return std::nullopt;
    }
    const QString error = json::string_or(record.value("error", Json())).trimmed();
    return error.isEmpty() ? std::nullopt : std::optional<QString>(error);
}

// ---- the process-wide manager -----------------------------------------------------------------

namespace {

QMutex& manager_mutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<OCRInstallManager>& manager_slot()
{
    static std::shared_ptr<OCRInstallManager> manager;
    return manager;
}

} // namespace

// The manager is created on first use, inside the lock, so two threads cannot build two. The mutex
// is not recursive: the manager's constructor must not call back into this function.
std::shared_ptr<OCRInstallManager> get_ocr_install_manager()
{
    QMutexLocker lock(&manager_mutex());
    if (!manager_slot())
        manager_slot() = std::make_shared<OCRInstallManager>();
    return manager_slot();
}

// Drops the shared reference; callers that still hold the pointer keep the old manager, and the
// next get_ocr_install_manager() builds a new one.
void reset_ocr_install_manager()
{
    QMutexLocker lock(&manager_mutex());
    manager_slot().reset();
}

void set_ocr_install_manager(std::shared_ptr<OCRInstallManager> manager)
{
    QMutexLocker lock(&manager_mutex());
    manager_slot() = std::move(manager);
}

} // namespace velmoran

// ---- What Tesseract answers ----------------------------------------------------------------

namespace velmoran::ocr_install {


// Named, not anonymous: this file is compiled in batches with others.
namespace answers_detail {

// The file a command names, as the child is started with it: a bare name is looked up on the
// search path, as QProcess does. Empty when there is no such file.
QString located(const QString& command)
{
    // A command with a slash is taken relative to the current folder and returned whether or not
    // it exists, while a bare name that is not found gives an empty string.
    if (command.contains(QLatin1Char('/')))
        return QFileInfo(command).absoluteFilePath();
    return QStandardPaths::findExecutable(command);
}

// What changes when a file or folder is replaced, rewritten, touched or (for a folder) gains or
// loses an entry. Links are followed: a link pointed elsewhere stamps its new target.
QByteArray stamp_of(const QString& path)
{
    // A path that cannot be queried gets a stamp of its own, so a file that disappears or comes
    // back also counts as changed.
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArrayLiteral("missing");
    QByteArray stamp;
    // Device and inode reveal a replaced file even if its size and modification time were copied;
    // the change time reveals a rewrite whose modification time was set back.
    for (const qint64 part : {qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_size), qint64(st.st_mtim.tv_sec),
                              qint64(st.st_mtim.tv_nsec), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)})
        stamp += QByteArray::number(part) + ' ';
    return stamp;
}

// Mirrors what the child will see: the given environment if there is one, otherwise that of this
// process.
QString tessdata_of(const RunOptions& options)
{
    return options.environment ? options.environment->value(QStringLiteral("TESSDATA_PREFIX"))
                               : qEnvironmentVariable("TESSDATA_PREFIX");
}

// The folder a listing names in its heading: List of available languages in "/x/tessdata/" (3):
QString listed_folder(const CompletedProcess& answer)
{
    // Captures the text between the quotes, here /x/tessdata/. Standard output is searched first,
    // and an answer without such a heading gives an empty folder.
    static const QRegularExpression heading(QStringLiteral("languages in \"([^\"\\n]+)\""));
    for (const QString* text : {&answer.stdout_text, &answer.stderr_text}) {
        const QRegularExpressionMatch match = heading.match(*text);
        if (match.hasMatch())
            return match.captured(1);
    }
    return {};
}

} // namespace answers_detail

// One store for the whole process, created on first use, so answers outlast a single discovery,
// unlike those remembered by ProbeBudget.
TesseractAnswers& TesseractAnswers::process()
{
    static TesseractAnswers answers;
    return answers;
}

CompletedProcess TesseractAnswers::version(const QString& executable, const RunOptions& options)
{
    return ask(Question::Version, executable, options);
}

CompletedProcess TesseractAnswers::listing(const QString& executable, const RunOptions& options)
{
    return ask(Question::Listing, executable, options);
}

// Raising the generation also covers questions still running: ask() compares it before storing, so
// an answer begun before this call is returned to its caller but not kept.
void TesseractAnswers::forget()
{
    std::lock_guard lock(_lock);
    _kept.clear();
    ++_generation;
}

// Answers from the store while the executable and the language folder have unchanged stamps, and
// runs the program otherwise. The lock is not held during the run, so a slow child does not block
// other threads, but two of them may ask the same question at once.
CompletedProcess TesseractAnswers::ask(Question question, const QString& executable, const RunOptions& options)
{
    const QString argument = question == Question::Version ? QStringLiteral("--version") : QStringLiteral("--list-langs");
    const QString file = answers_detail::located(executable);
    // With no file to stamp, the answer could not be validated later, so the command is run
    // directly and any start failure reaches the caller.
    if (file.isEmpty())
        return _run_hidden({executable, argument}, options);

    // The version does not depend on the language data; the listing does, through the folder
    // handed to the child.
    const QString given_folder = question == Question::Listing ? answers_detail::tessdata_of(options) : QString();
    // The argument separates the two questions and the folder separates listings made for
    // different language data; for a version the folder part is empty.
    const QString key = argument + QLatin1Char('\n') + file + QLatin1Char('\n') + given_folder;
    // Taken before the child runs: a file replaced while it answers is asked again next time.
    const QByteArray stamp = answers_detail::stamp_of(file);
    const QByteArray given_folder_stamp = given_folder.isEmpty() ? QByteArray() : answers_detail::stamp_of(given_folder);
    quint64 generation = 0;
    {
        std::lock_guard lock(_lock);
        const auto kept = _kept.constFind(key);
        // An answer without a folder depends on the executable's stamp alone. With a folder, the
        // folder is stamped again now, so an added or removed model leads to a new run.
        if (kept != _kept.constEnd() && kept->stamp == stamp
            && (kept->folder.isEmpty() || answers_detail::stamp_of(kept->folder) == kept->folder_stamp))
            return kept->answer;
        generation = _generation;
    }

    const CompletedProcess answer = _run_hidden({executable, argument}, options);
    // A failed answer is returned but not stored, so the next question runs the program again. A
    // time-out leaves as an exception and is not stored either.
    if (answer.exit_code != 0)
        return answer;
    Kept kept{stamp, given_folder, given_folder_stamp, answer};
    if (question == Question::Listing && given_folder.isEmpty()) {
        // The executable's own folder, known only from the answer; stamped after it, so a model
        // added during the listing may go unseen until the folder changes again.
        kept.folder = answers_detail::listed_folder(answer);
        kept.folder_stamp = kept.folder.isEmpty() ? QByteArray() : answers_detail::stamp_of(kept.folder);
    }
    std::lock_guard lock(_lock);
    // insert() replaces an older entry under the same key, so an outdated answer is overwritten
    // and does not pile up.
    if (generation == _generation)
        _kept.insert(key, kept);
    return answer;
}

// Empties the process-wide store, so the next version or listing question runs the program even if
// no stamp has changed.
void forget_tesseract_answers()
{
    TesseractAnswers::process().forget();
}

} // namespace velmoran::ocr_install
