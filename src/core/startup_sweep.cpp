#include "core/startup_sweep.h"

#include "core/log.h"
#include "core/single_instance.h"
#include "database/db_manager.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <algorithm>
#include <limits>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace velmoran::startup_sweep {

namespace {

const Logger startup_sweep_log(QStringLiteral("core.startup_sweep"));

const QString WORK_FOLDER_PREFIX = QStringLiteral("velmoran-");

// True only for a process that certainly does not exist (EPERM: it runs under another user).
bool process_is_gone(qint64 pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool is_regular_file(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_real_folder(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Renames without ever replacing a file at `to`.
bool move_without_replacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link refuses an existing name as well.
    if (::link(source.constData(), target.constData()) != 0)
        return false;
    ::unlink(source.constData());
    return true;
}

// Every folder under `root`, `root` included, without entering links.
QStringList folders_under(const QString& root)
{
    QStringList folders;
    if (!is_real_folder(root))
        return folders;
    folders << root;
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        folders << it.next();
    return folders;
}

QStringList remove_abandoned_import_copies(const QString& library, const QSet<QString>& named)
{
    // The import copies under ".<name>.<32 hex digits>.part" and renames only a finished copy.
    static const QRegularExpression part_name(QStringLiteral("^\\..+\\.[0-9a-fA-F]{32}\\.part$"));
    QStringList removed;
    const QDir dir(library);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = dir.filePath(name);
        if (part_name.match(name).hasMatch() && !named.contains(name) && is_regular_file(path) && QFile::remove(path))
            removed << path;
    }
    return removed;
}

// The names of the library files that source rows name, by their stored path or by where that
// path really leads.
QSet<QString> names_rows_give(const QString& library)
{
    const QString library_real = QFileInfo(library).canonicalFilePath();
    QSet<QString> names;
    const auto connection = DatabaseManager::connect();
    for (const Row& row : connection->execute(QStringLiteral("SELECT file_path FROM sources")).fetchall()) {
        const QString stored = row.value(0).toString();
        if (stored.trimmed().isEmpty())
            continue;
        // By name alone, wherever the stored path lies: rows of a moved storage folder still lead
        // to the old folder.
        names.insert(QFileInfo(stored).fileName());
        const QFileInfo real(QFileInfo(stored).canonicalFilePath());
        if (!real.filePath().isEmpty() && real.absolutePath() == library_real)
            names.insert(real.fileName());
    }
    return names;
}

// Where an entry lies: its device (as the removal sees it: a test may stand another in) and,
// where the system tells them, its mount and whether it is the root of one. A bind mount of a
// folder of the same file system keeps the device; only the mount tells it apart.
struct Placement {
    dev_t device = 0;
    std::optional<quint64> mount;
    bool mount_root = false;
};

Placement placement_of(int dir, const char* name, int flags, const QString& path, dev_t device)
{
    Placement place;
    const auto& hook = _entry_device_hook();
    place.device = hook ? hook(path, device) : device;
    struct statx info {};
    if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) == 0) {
        if (info.stx_mask & STATX_MNT_ID)
            place.mount = info.stx_mnt_id;
        place.mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
                           && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    return place;
}

// Whether an entry of `folder` lies on the folder's own mount (not on one mounted there).
bool on_mount_of(const Placement& entry, const Placement& folder)
{
    return entry.device == folder.device && !entry.mount_root
           && (!entry.mount || !folder.mount || *entry.mount == *folder.mount);
}

// Removes the folder `name` of the open folder `parent` (which lies at `outer`) with everything in
// it, entering only real folders of `owner` on the parent's mount: each folder is opened without
// following a link and checked on the open descriptor, so a sub-folder swapped for a link during
// the walk is never entered (the link itself stays), and a mount inside the folder (a bind mount
// of the user's files) is never crossed. True when the folder is gone.
bool remove_folder_at(int parent, const QByteArray& name, uid_t owner, const Placement& outer, const QString& path,
                      int depth)
{
    if (depth > 256)
        return false;
    if (_before_entering_folder_hook())
        _before_entering_folder_hook()(path);
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != owner) {
        ::close(fd);
        return false;
    }
    const Placement here = placement_of(fd, "", AT_EMPTY_PATH, path, own.st_dev);
    if (!on_mount_of(here, outer)) {
        ::close(fd);
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool whole = true;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray child(entry->d_name);
        if (child == "." || child == "..")
            continue;
        const QString child_path = path + QLatin1Char('/') + QFile::decodeName(child);
        struct stat info {};
        if (::fstatat(fd, child.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != owner
            || !on_mount_of(placement_of(fd, child.constData(), 0, child_path, info.st_dev), here)) {
            whole = false;
            continue;
        }
        if (S_ISDIR(info.st_mode))
            whole = remove_folder_at(fd, child, owner, here, child_path, depth + 1) && whole;
        else if (::unlinkat(fd, child.constData(), 0) != 0)
            whole = false;
    }
    ::closedir(dir);
    return whole && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
}

// Removes the folder at `path` (its parent is entered as written; the folder itself and what is
// in it as remove_folder_at does), when it belongs to this process's user and lies on its
// parent's mount.
bool remove_own_folder(const QString& path)
{
    const QFileInfo info(path);
    const QString parent_path = info.absolutePath();
    const int parent = ::open(QFile::encodeName(parent_path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return false;
    struct stat parent_info {};
    bool removed = false;
    if (::fstat(parent, &parent_info) == 0)
        removed = remove_folder_at(parent, QFile::encodeName(info.fileName()), ::geteuid(),
                                   placement_of(parent, "", AT_EMPTY_PATH, parent_path, parent_info.st_dev), path, 0);
    ::close(parent);
    return removed;
}

QStringList remove_abandoned_work_folders()
{
    static const QRegularExpression folder_name(
        QStringLiteral("^%1[a-z]+-([1-9][0-9]{0,9})-[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(WORK_FOLDER_PREFIX)));
    QStringList removed;
    // The system's temporary folder is shared: only this user's own folders are candidates, and
    // another user may swap anything in them for a link while they are removed.
    const QDir temp(QDir::tempPath());
    for (const QString& name : temp.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden)) {
        const QRegularExpressionMatch match = folder_name.match(name);
        if (!match.hasMatch() || !process_is_gone(match.captured(1).toLongLong()))
            continue;
        const QString path = temp.filePath(name);
        if (remove_own_folder(path))
            removed << path;
    }
    return removed;
}

// Library files no row names are moved here, into a folder named for the time of the move, and
// removed only after they were held HOLDING_DAYS: a database restored by hand from an older copy
// names fewer files than the library holds, and the newer ones would otherwise be lost at its
// first start.
const QString HOLDING_FOLDER = QStringLiteral(".unnamed");
const QString HOLDING_STAMP = QStringLiteral("yyyyMMdd-HHmmss");
constexpr int HOLDING_DAYS = 30;
constexpr qint64 DAY_MS = 24 * 60 * 60 * 1000;

// The holding folder's clock record. Time counts only when it really passed: within one boot the
// boot clock says how much (nobody can set it); across boots the system time counts from the
// latest time any start saw, at most LONGEST_STEP_DAYS per start, so a clock set back and then
// right again adds nothing, and one set ahead adds at most a week.
const QString CLOCK_RECORD = QStringLiteral(".sweep.json");
// Each batch's record: how long it has been held, summed start by start.
const QString BATCH_RECORD = QStringLiteral(".held.json");
constexpr int RECORD_VERSION = 2;
// A record holds a few numbers.
constexpr qint64 NOTE_RECORD_LIMIT = 4096;
constexpr qint64 LONGEST_STEP_DAYS = 7;

std::optional<json::Json> read_record(const QString& path)
{
    if (!is_regular_file(path))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    try {
        json::Json value = json::parse(file.read(NOTE_RECORD_LIMIT));
        const auto version = value.is_object() ? value.find("version") : value.end();
        if (version != value.end() && version->is_number_integer() && version->get<int>() == RECORD_VERSION)
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void write_record(const QString& path, const json::Json& record)
{
    fs::write_file_atomic(path, json::dump_bytes(record, json::DumpOptions::compact(true)));
}

qint64 integer_field(const json::Json& record, const char* key)
{
    const auto value = record.find(key);
    return value != record.end() && value->is_number_integer() ? value->get<qint64>() : -1;
}

QString text_field(const json::Json& record, const char* key)
{
    const auto value = record.find(key);
    return value != record.end() && value->is_string() ? json::to_qstring(value->get<std::string>()) : QString();
}

struct ClockStep {
    qint64 step_ms = 0;
    // The record was missing or could not be read: whatever it held (how long files were held,
    // whether the database was trusted) is unknown, so nothing is taken at this start.
    bool record_lost = false;
};

// `kept_before`: the holding folder already had a record (the ledger says so, or the folder
// existed before this start).
ClockStep advance_clock(const QString& holding, const SweepClock& clock, bool kept_before)
{
    ClockStep result;
    const std::optional<json::Json> record = read_record(QDir(holding).filePath(CLOCK_RECORD));
    const qint64 now_ms = clock.wall.toMSecsSinceEpoch();
    qint64 latest_wall = now_ms;
    if (!record) {
        result.record_lost = kept_before;
    } else {
        const qint64 seen_wall = integer_field(*record, "wall_ms");
        const qint64 seen_boot = integer_field(*record, "boot_ms");
        const QString seen_boot_id = text_field(*record, "boot_id");
        if (!clock.boot_id.isEmpty() && seen_boot_id == clock.boot_id && seen_boot >= 0 && clock.boot_ms >= seen_boot)
            result.step_ms = clock.boot_ms - seen_boot;
        else if (seen_wall >= 0)
            result.step_ms = std::clamp<qint64>(now_ms - seen_wall, 0, LONGEST_STEP_DAYS * DAY_MS);
        latest_wall = std::max(seen_wall, now_ms);
    }
    json::Json saved = json::Json::object();
    saved["version"] = RECORD_VERSION;
    saved["wall_ms"] = latest_wall;
    saved["boot_id"] = json::to_utf8(clock.boot_id);
    saved["boot_ms"] = clock.boot_ms;
    write_record(QDir(holding).filePath(CLOCK_RECORD), saved);
    return result;
}

void record_batch(const QString& batch, const QDateTime& now, qint64 age_ms)
{
    json::Json record = json::Json::object();
    record["version"] = RECORD_VERSION;
    record["age_ms"] = age_ms;
    record["held_at"] = json::to_utf8(now.toString(Qt::ISODate));
    write_record(QDir(batch).filePath(BATCH_RECORD), record);
}

// The batches of the holding folder, newest name first.
QStringList holding_batches(const QDir& holding)
{
    QStringList batches;
    if (!is_real_folder(holding.path()))
        return batches;
    for (const QString& name : holding.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden,
                                                 QDir::Name | QDir::Reversed))
        if (is_real_folder(holding.filePath(name)))
            batches << holding.filePath(name);
    return batches;
}

// Puts a held file back where a row names it again (the newer database was put back), when its
// content is the one the row was made for: a held file of the same name may be an unrelated
// document whose name a later import took.
bool restore_held_file(const QDir& holding, const QDir& library, const QString& name, const QSet<QString>& digests)
{
    if (digests.isEmpty())
        return false;
    const QString target = library.filePath(name);
    for (const QString& batch : holding_batches(holding)) {
        const QString held = QDir(batch).filePath(name);
        if (!is_regular_file(held) || !digests.contains(file_digest(held)))
            continue;
        if (!move_without_replacing(held, target))
            return false;
        startup_sweep_log.info(QStringLiteral("Moved the held library file %1 back to %2, which a source names again")
                                   .arg(held, target));
        return true;
    }
    return false;
}

// Ages every batch by `step_ms` and removes those held long enough. A batch without a readable
// record (held before records were kept) starts its time now: it is never removed at once.
void age_batches(const QDir& holding, const QDateTime& now, qint64 step_ms)
{
    for (const QString& batch : holding_batches(holding)) {
        const std::optional<json::Json> record = read_record(QDir(batch).filePath(BATCH_RECORD));
        const qint64 held = record ? integer_field(*record, "age_ms") : -1;
        const qint64 age = held < 0 ? 0 : held + step_ms;
        if (held >= 0 && age > HOLDING_DAYS * DAY_MS) {
            if (remove_own_folder(batch))
                startup_sweep_log.info(QStringLiteral("Removed the library files held in %1").arg(batch));
            continue;
        }
        try {
            record_batch(batch, now, age);
        } catch (const Error& failure) {
            startup_sweep_log.warning(failure.message());
        }
    }
}

// "<pid>-<32 hex digits>.export": one note per temporary, so that writers never share a file.
const QRegularExpression NOTE_NAME(QStringLiteral("^([1-9][0-9]{0,9})-([0-9a-f]{32})\\.export$"));
// A note names a path, never more.
constexpr qint64 NOTE_LIMIT = 64 * 1024;
// "<pid>-<32 hex digits>.library": a library write in flight (LibraryWriteNote).
const QRegularExpression WRITE_NOTE_NAME(QStringLiteral("^([1-9][0-9]{0,9})-([0-9a-f]{32})\\.library$"));

enum class Presence { Gone, Removed, Kept };

// Removes the temporary a note names when it is one: a regular file (a link is not followed)
// named ".<something>.<pid>.<id>.tmp" with the note's own process and random id.
Presence remove_noted_temporary(const QByteArray& noted, const QString& pid, const QString& id)
{
    const QByteArray suffix = QStringLiteral(".%1.%2.tmp").arg(pid, id).toLatin1();
    const qsizetype slash = noted.lastIndexOf('/');
    const QByteArray name = noted.mid(slash + 1);
    if (!noted.startsWith('/') || noted.contains('\0') || !name.startsWith('.') || !name.endsWith(suffix)
        || name.size() <= suffix.size() + 1)
        return Presence::Gone;
    struct stat info {};
    if (::lstat(noted.constData(), &info) != 0)
        return errno == ENOENT ? Presence::Gone : Presence::Kept;
    if (!S_ISREG(info.st_mode))
        return Presence::Gone;
    if (::unlink(noted.constData()) == 0)
        return Presence::Removed;
    return errno == ENOENT ? Presence::Gone : Presence::Kept;
}

QStringList remove_noted_temporaries(const QString& journal)
{
    QStringList removed;
    const QDir dir(journal);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch match = NOTE_NAME.match(name);
        const QString note = dir.filePath(name);
        if (!match.hasMatch() || !process_is_gone(match.captured(1).toLongLong()) || !is_regular_file(note))
            continue;
        QFile file(note);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray noted = file.read(NOTE_LIMIT + 1);
        file.close();
        const Presence presence = noted.size() > NOTE_LIMIT
                                      ? Presence::Gone
                                      : remove_noted_temporary(noted, match.captured(1), match.captured(2));
        if (presence == Presence::Removed)
            removed << QFile::decodeName(noted);
        // A temporary that could not be removed now (a folder not readable at the moment) is
        // tried again at the next start.
        if (presence != Presence::Kept)
            QFile::remove(note);
    }
    return removed;
}

// The databases moved aside as damaged ("<name>.damaged-<time>") beside the current one: they may
// still name library files.
QStringList moved_aside_databases(const QString& db_path)
{
    const QFileInfo database(db_path);
    static const QRegularExpression aside(QStringLiteral("\\.damaged-[0-9]"));
    QStringList found;
    for (const QString& name : database.dir().entryList({database.fileName() + QStringLiteral(".damaged-*")}, QDir::Files))
        if (aside.match(name.mid(database.fileName().size())).capturedStart() == 0)
            found << name;
    return found;
}

} // namespace

std::function<void(const QString&)>& _before_entering_folder_hook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

std::function<dev_t(const QString&, dev_t)>& _entry_device_hook()
{
    static std::function<dev_t(const QString&, dev_t)> hook;
    return hook;
}

QString library_file_name(const QString& name)
{
    qsizetype dots = 0;
    while (dots < name.size() && name.at(dots) == QLatin1Char('.'))
        ++dots;
    return dots == name.size() ? QStringLiteral("_") : name.mid(dots);
}

QString file_digest(const QString& path)
{
    if (!is_regular_file(path))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash digest(QCryptographicHash::Md5);
    if (!digest.addData(&file))
        return {};
    return QString::fromLatin1(digest.result().toHex());
}

QString work_folder_template(const QString& purpose)
{
    return QDir(QDir::tempPath())
        .filePath(WORK_FOLDER_PREFIX + purpose + QLatin1Char('-') + QString::number(QCoreApplication::applicationPid())
                  + QStringLiteral("-XXXXXX"));
}

NotedTemporary::NotedTemporary(const RuntimePaths& paths, const QString& target)
{
    const QFileInfo info(target);
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    _path = QDir(info.absolutePath()).filePath(QStringLiteral(".%1.%2.%3.tmp").arg(info.fileName(), pid, id));
    const QString note = QDir(paths.export_journal_dir).filePath(pid + QLatin1Char('-') + id + QStringLiteral(".export"));
    try {
        if (!QDir().mkpath(paths.export_journal_dir))
            throw IoError(QStringLiteral("Cannot create the folder %1").arg(paths.export_journal_dir));
        fs::write_file_atomic(note, QFile::encodeName(_path));
        _note = note;
    } catch (const IoError& failure) {
        startup_sweep_log.warning(QStringLiteral("Cannot note the temporary %1; a kill would leave it behind: %2")
                           .arg(_path, failure.message()));
    }
}

NotedTemporary::~NotedTemporary()
{
    if (!_note.isEmpty())
        QFile::remove(_note);
}

LibraryWriteNote::LibraryWriteNote(const RuntimePaths& paths, const QString& digest)
    : _journal(paths.export_journal_dir), _digest(digest.trimmed().toLower())
{
}

LibraryWriteNote::~LibraryWriteNote()
{
    if (!_note.isEmpty())
        QFile::remove(_note);
}

void LibraryWriteNote::naming(const QString& path)
{
    const QString note = _note.isEmpty()
                             ? QDir(_journal).filePath(QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-')
                                                       + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".library"))
                             : _note;
    json::Json record = json::Json::object();
    record["version"] = RECORD_VERSION;
    record["name"] = json::to_utf8(QFileInfo(path).fileName());
    record["digest"] = json::to_utf8(_digest);
    try {
        if (!QDir().mkpath(_journal))
            throw IoError(QStringLiteral("Cannot create the folder %1").arg(_journal));
        write_record(note, record);
        _note = note;
    } catch (const IoError& failure) {
        // After a kill the file is then kept and told of, never taken.
        startup_sweep_log.warning(QStringLiteral("Cannot note the library file %1 about to be written: %2")
                                      .arg(path, failure.message()));
    }
}

QStringList remove_leftovers(const RuntimePaths& paths)
{
    QStringList removed;
    if (!holds_instance_lease()) {
        startup_sweep_log.warning(QStringLiteral("Leftovers are left as they are: this process does not hold the instance lock"));
        return removed;
    }
    removed += remove_noted_temporaries(paths.export_journal_dir);
    const QString library = QDir::cleanPath(paths.library_dir);
    // Below the library lie held library files, whose names may be anything a file was ever
    // imported under: only the temporaries of the sweep's own records are its to remove there.
    const auto record_temporary = [](const QString& name) {
        return name.startsWith(QLatin1Char('.') + CLOCK_RECORD + QLatin1Char('.'))
               || name.startsWith(QLatin1Char('.') + BATCH_RECORD + QLatin1Char('.'));
    };
    for (const QString& folder : folders_under(paths.root_dir)) {
        const QString clean = QDir::cleanPath(folder);
        if (clean == library)
            continue;
        removed += clean.startsWith(library + QLatin1Char('/')) ? fs::remove_abandoned_temporaries(folder, record_temporary)
                                                                : fs::remove_abandoned_temporaries(folder);
    }
    removed += remove_abandoned_work_folders();
    for (const QString& path : std::as_const(removed))
        startup_sweep_log.info(QStringLiteral("Removed the leftover of killed work %1").arg(path));
    return removed;
}

QStringList remove_library_leftovers(const RuntimePaths& paths)
{
    QStringList removed;
    if (!holds_instance_lease()) {
        startup_sweep_log.warning(QStringLiteral("Library leftovers are left as they are: this process does not hold the instance lock"));
        return removed;
    }
    if (!is_real_folder(paths.library_dir))
        return removed;
    const QSet<QString> named = names_rows_give(paths.library_dir);
    removed += fs::remove_abandoned_temporaries(paths.library_dir, [&named](const QString& name) { return !named.contains(name); });
    removed += remove_abandoned_import_copies(paths.library_dir, named);
    for (const QString& path : std::as_const(removed))
        startup_sweep_log.info(QStringLiteral("Removed the leftover of killed work %1").arg(path));
    return removed;
}

// ---- The library ledger: what the database knows of the library's files ----------------------

namespace {

// States of a library file in the ledger (table `library_files`):
const QString NAMED = QStringLiteral("named");       // a source row named it
const QString FOUND = QStringLiteral("found");       // it lay in the library when the ledger began
const QString KEPT = QStringLiteral("kept");         // the user keeps it as it is
const QString RELEASED = QStringLiteral("released"); // the user let the sweep take it

struct LedgerEntry {
    QString digest;
    QString state;
    qint64 source_id = -1;
};

struct Ledger {
    qint64 began_ms = -1; // system time when the ledger began; none before the first sweep
    qint64 generation = 0; // changes of the library counted (count_library_change)
    QStringList acknowledged_damaged;
    bool holding_started = false; // the holding folder has kept a clock record
    QHash<QString, LedgerEntry> files;
};

Ledger read_ledger(LoggingConnection& db)
{
    Ledger ledger;
    for (const Row& row : db.execute(QStringLiteral("SELECT key, value FROM library_ledger")).fetchall()) {
        const QString key = row.value(0).toString();
        if (key == QLatin1String("began_ms")) {
            bool ok = false;
            const qint64 began = row.value(1).toString().toLongLong(&ok);
            if (ok && began >= 0)
                ledger.began_ms = began;
        } else if (key == QLatin1String("generation")) {
            bool ok = false;
            const qint64 generation = row.value(1).toString().toLongLong(&ok);
            if (ok && generation >= 0)
                ledger.generation = generation;
        } else if (key == QLatin1String("holding_started")) {
            ledger.holding_started = true;
        } else if (key == QLatin1String("acknowledged_damaged")) {
            try {
                const json::Json names = json::parse(row.value(1).toString().toUtf8());
                if (names.is_array())
                    for (const json::Json& name : names)
                        if (name.is_string())
                            ledger.acknowledged_damaged << json::to_qstring(name.get<std::string>());
            } catch (const Error&) {
                // An unreadable answer is no answer: the user is asked again.
            }
        }
    }
    for (const Row& row :
         db.execute(QStringLiteral("SELECT name, digest, state, source_id FROM library_files")).fetchall()) {
        LedgerEntry entry;
        entry.digest = row.value(1).toString();
        entry.state = row.value(2).toString();
        entry.source_id = row.is_null(QStringLiteral("source_id")) ? -1 : row.value(3).toLongLong();
        ledger.files.insert(row.value(0).toString(), entry);
    }
    return ledger;
}

void write_ledger_entry(LoggingConnection& db, const QString& name, const LedgerEntry& entry)
{
    db.execute(QStringLiteral("INSERT INTO library_files (name, digest, state, source_id) VALUES (?, ?, ?, ?) "
                              "ON CONFLICT(name) DO UPDATE SET digest = excluded.digest, state = excluded.state, "
                              "source_id = excluded.source_id, recorded_at = CURRENT_TIMESTAMP"),
               {name, entry.digest, entry.state, entry.source_id >= 0 ? QVariant(entry.source_id) : QVariant()});
}

void write_ledger_value(LoggingConnection& db, const QString& key, const QString& value)
{
    db.execute(QStringLiteral("INSERT INTO library_ledger (key, value) VALUES (?, ?) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
               {key, value});
}

// The library's own count of its changes, beside its files: a database whose ledger counts fewer
// was put back from an older copy.
const QString GENERATION_RECORD = QStringLiteral(".ledger.json");

// The count the library folder's record holds; -1 when there is none or it cannot be read.
qint64 library_generation(const QString& library)
{
    const std::optional<json::Json> record = read_record(QDir(library).filePath(GENERATION_RECORD));
    return record ? integer_field(*record, "generation") : -1;
}

// Writes the library folder's count, never over a file that is no record of ours.
void write_library_generation(const QString& library, qint64 generation)
{
    const QString path = QDir(library).filePath(GENERATION_RECORD);
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && !read_record(path))
        return;
    json::Json record = json::Json::object();
    record["version"] = RECORD_VERSION;
    record["generation"] = generation;
    write_record(path, record);
}

// A library write in flight whose process is gone: the note and the file it names.
struct KilledWrite {
    QString note;
    QString digest;
};

QMultiHash<QString, KilledWrite> killed_writes(const QString& journal)
{
    QMultiHash<QString, KilledWrite> writes;
    const QDir dir(journal);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch match = WRITE_NOTE_NAME.match(name);
        if (!match.hasMatch() || !process_is_gone(match.captured(1).toLongLong()))
            continue;
        const QString note = dir.filePath(name);
        const std::optional<json::Json> record = read_record(note);
        const QString file = record ? text_field(*record, "name") : QString();
        const QString digest = record ? text_field(*record, "digest") : QString();
        if (file.isEmpty() || file.contains(QLatin1Char('/')) || digest.isEmpty()) {
            QFile::remove(note); // names nothing
            continue;
        }
        writes.insert(file, {note, digest});
    }
    return writes;
}

struct SourceFile {
    qint64 id = 0;
    QString stored;
    QString hash;
    bool ocr_output = false;
};

// The digests a row's file may have: the one of the file its import picked, and the one the
// ledger recorded for the row's file under this name (an OCR output replaced the picked file).
QSet<QString> digests_of(const SourceFile& row, const QString& name, const Ledger& ledger)
{
    QSet<QString> digests;
    if (!row.hash.trimmed().isEmpty())
        digests.insert(row.hash.trimmed().toLower());
    const auto entry = ledger.files.constFind(name);
    if (entry != ledger.files.constEnd() && entry->source_id == row.id && !entry->digest.isEmpty())
        digests.insert(entry->digest);
    return digests;
}

QString absolute_path(const QString& stored)
{
    return QDir::cleanPath(QFileInfo(stored).absoluteFilePath());
}

// Whether `absolute` lies in the library folder of a storage root other than the one whose
// library is `library_real`.
bool in_other_library(const QString& absolute, const QString& library_real)
{
    const QFileInfo folder(QFileInfo(absolute).absolutePath());
    if (folder.fileName() != QLatin1String("library") || QFileInfo(folder.absolutePath()).fileName() != QLatin1String("data"))
        return false;
    const QString real = folder.canonicalFilePath();
    return real.isEmpty() || real != library_real;
}

// A storage folder moved or copied elsewhere keeps rows that name the old place. A row whose file
// is gone from there, or still lies there (a copy whose original is in use), is pointed at the
// file of the same name in this library when that file holds the row's content: a copy must not
// read, and never write, the original's files.
void rebase_moved_rows(LoggingConnection& db, std::vector<SourceFile>& rows, const QDir& library, const Ledger& ledger)
{
    const QString library_real = QFileInfo(library.path()).canonicalFilePath();
    QSet<QString> stored;
    for (const SourceFile& row : rows)
        stored.insert(absolute_path(row.stored));
    bool changed = false;
    for (SourceFile& row : rows) {
        if (row.stored.trimmed().isEmpty())
            continue;
        const QString absolute = absolute_path(row.stored);
        struct stat info {};
        const bool gone = ::lstat(QFile::encodeName(absolute).constData(), &info) != 0 && errno == ENOENT;
        if (!gone && !in_other_library(absolute, library_real))
            continue;
        const QString name = QFileInfo(absolute).fileName();
        const QString here = QFileInfo(library.filePath(name)).canonicalFilePath();
        if (here.isEmpty() || !is_regular_file(here) || stored.contains(here) || stored.contains(absolute_path(library.filePath(name))))
            continue;
        const QSet<QString> digests = digests_of(row, name, ledger);
        if (digests.isEmpty() || !digests.contains(file_digest(here)))
            continue;
        db.execute(QStringLiteral("UPDATE sources SET file_path = ? WHERE id = ? AND file_path = ?"), {here, row.id, row.stored});
        startup_sweep_log.info(QStringLiteral("The source %1 named %2, %3; it now names %4, the same file in this library")
                                   .arg(row.id)
                                   .arg(row.stored,
                                        gone ? QStringLiteral("which is gone")
                                             : QStringLiteral("in the library of another storage folder"),
                                        here));
        stored.insert(here);
        row.stored = here;
        changed = true;
    }
    if (changed)
        db.commit();
}

QString read_boot_id()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.read(64)).trimmed();
}

} // namespace

SweepClock SweepClock::system()
{
    SweepClock clock;
    clock.wall = QDateTime::currentDateTimeUtc();
    clock.boot_id = read_boot_id();
    struct timespec boot {};
    if (!clock.boot_id.isEmpty() && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0)
        clock.boot_ms = static_cast<qint64>(boot.tv_sec) * 1000 + boot.tv_nsec / 1000000;
    else
        clock.boot_id.clear();
    return clock;
}

QStringList remove_library_orphans(const RuntimePaths& paths)
{
    return sweep_library(paths, SweepClock::system()).moved;
}

LibrarySweep sweep_library(const RuntimePaths& paths, const SweepClock& clock)
{
    LibrarySweep result;
    if (!holds_instance_lease()) {
        startup_sweep_log.warning(QStringLiteral("Library files are left as they are: this process does not hold the instance lock"));
        return result;
    }
    const QString library_real = QFileInfo(paths.library_dir).canonicalFilePath();
    if (library_real.isEmpty() || !is_real_folder(library_real))
        return result;
    const QDir library(paths.library_dir);
    const QDir holding(library.filePath(HOLDING_FOLDER));
    const auto connection = DatabaseManager::connect();
    Ledger ledger = read_ledger(*connection);

    std::vector<SourceFile> rows;
    for (const Row& row :
         connection->execute(QStringLiteral("SELECT id, file_path, file_hash, ocr_processed FROM sources")).fetchall())
        rows.push_back({row.value(0).toLongLong(), row.value(1).toString(), row.value(2).toString(), row.value(3).toLongLong() != 0});
    rebase_moved_rows(*connection, rows, library, ledger);

    // Where the rows lead, putting back held files that a row names again.
    QSet<QString> named;
    QString missing;
    QString outside;
    QHash<QString, LedgerEntry> named_here;
    for (const SourceFile& row : rows) {
        if (row.stored.trimmed().isEmpty())
            continue;
        const QString absolute = absolute_path(row.stored);
        const QString name = QFileInfo(absolute).fileName();
        QString real = QFileInfo(absolute).canonicalFilePath();
        if (real.isEmpty() && QFileInfo(QFileInfo(absolute).absolutePath()).canonicalFilePath() == library_real
            && restore_held_file(holding, library, name, digests_of(row, name, ledger)))
            real = QFileInfo(absolute).canonicalFilePath();
        named.insert(absolute);
        if (real.isEmpty() || !is_regular_file(real)) {
            missing = absolute;
        } else if (!real.startsWith(library_real + QLatin1Char('/'))) {
            outside = absolute;
        } else {
            named.insert(real);
            if (QFileInfo(real).absolutePath() == library_real) {
                const QString own_name = QFileInfo(real).fileName();
                const LedgerEntry known = ledger.files.value(own_name);
                LedgerEntry entry{row.ocr_output ? QString() : row.hash.trimmed().toLower(), NAMED, row.id};
                if (known.source_id == row.id && !known.digest.isEmpty())
                    entry.digest = known.digest;
                else if (entry.digest.isEmpty())
                    entry.digest = file_digest(real);
                named_here.insert(own_name, entry);
            }
        }
    }

    QStringList unnamed;
    for (const QString& name : library.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = library.filePath(name);
        if (!is_regular_file(path))
            continue;
        const QString absolute = absolute_path(path);
        const QString real = QFileInfo(path).canonicalFilePath();
        if (!named.contains(absolute) && (real.isEmpty() || !named.contains(real)))
            unnamed << name;
    }

    // The ledger learns the files rows name; when it begins, whatever else lies in the library was
    // there before this database knew it and is never taken on the database's word.
    const qint64 library_count = library_generation(library_real);
    bool ledger_changed = false;
    for (auto it = named_here.constBegin(); it != named_here.constEnd(); ++it) {
        const LedgerEntry known = ledger.files.value(it.key());
        if (known.state == it->state && known.digest == it->digest && known.source_id == it->source_id)
            continue;
        write_ledger_entry(*connection, it.key(), *it);
        ledger.files.insert(it.key(), *it);
        ledger_changed = true;
    }
    if (ledger.began_ms < 0) {
        for (const QString& name : std::as_const(unnamed)) {
            if (ledger.files.contains(name))
                continue;
            const LedgerEntry entry{QString(), FOUND, -1};
            write_ledger_entry(*connection, name, entry);
            ledger.files.insert(name, entry);
        }
        ledger.began_ms = QDateTime::currentMSecsSinceEpoch();
        write_ledger_value(*connection, QStringLiteral("began_ms"), QString::number(ledger.began_ms));
        // A new database starts where the library stands: what lies there is found, not known.
        ledger.generation = std::max<qint64>(library_count, 0);
        write_ledger_value(*connection, QStringLiteral("generation"), QString::number(ledger.generation));
        ledger_changed = true;
    }
    if (ledger_changed)
        connection->commit();

    // Each file no row names: an import or an OCR run noted it before it appeared and was killed
    // before a row named it, or the ledger accounts for it (it came before the database, the user
    // answered for it, or the user let it go), or it is unexplained: a row named it and went
    // without it, or nothing ever told this database of it (a database put back from an older copy,
    // a second storage folder or a sync tool writing into the library).
    const QMultiHash<QString, KilledWrite> writes = killed_writes(paths.export_journal_dir);
    QStringList settled_notes;
    for (auto it = writes.constBegin(); it != writes.constEnd(); ++it)
        if (!unnamed.contains(it.key()))
            settled_notes << it->note; // named by a row, or never written
    QStringList takeable;
    QStringList unexplained;
    QStringList untold;
    for (const QString& name : std::as_const(unnamed)) {
        const auto entry = ledger.files.constFind(name);
        const bool kept = entry != ledger.files.constEnd() && entry->state == KEPT;
        bool written = false;
        if (writes.contains(name)) {
            const QString digest = kept ? QString() : file_digest(library.filePath(name));
            for (const KilledWrite& write : writes.values(name)) {
                if (!digest.isEmpty() && write.digest == digest)
                    written = true;
                else
                    settled_notes << write.note; // the user keeps the file, or it is another file
            }
        }
        if (written) {
            takeable << name;
        } else if (entry == ledger.files.constEnd()) {
            unexplained << name;
        } else if (entry->state == RELEASED) {
            takeable << name;
        } else if (entry->state == FOUND) {
            untold << name;
        } else if (entry->state != KEPT) {
            // A row named it and went without it.
            unexplained << name;
        }
    }

    for (const QString& note : std::as_const(settled_notes))
        QFile::remove(note);

    // A database behind the library was put back from a copy older than the library's last change;
    // with nothing in the library it does not account for, it catches up.
    bool behind = library_count > ledger.generation;
    if (behind && untold.isEmpty() && unexplained.isEmpty() && takeable.isEmpty()) {
        write_ledger_value(*connection, QStringLiteral("generation"), QString::number(library_count));
        connection->commit();
        behind = false;
    }

    QStringList damaged;
    for (const QString& name : moved_aside_databases(paths.db_path))
        if (!ledger.acknowledged_damaged.contains(name))
            damaged << QFileInfo(paths.db_path).dir().filePath(name);

    const auto tell = [&](QStringList names) {
        names.removeDuplicates();
        names.sort();
        if (names.isEmpty())
            return;
        KeptLibraryFiles kept;
        kept.folder = library_real;
        kept.names = names;
        for (const QString& name : std::as_const(names))
            kept.bytes += QFileInfo(library.filePath(name)).size();
        kept.damaged = damaged;
        result.to_tell = kept;
    };

    // The database and the library must agree before anything is taken out of the library: a
    // moved storage folder, a database restored by hand or one started anew would otherwise
    // take every file with it.
    QString apart;
    if (!missing.isEmpty())
        apart = QStringLiteral("a source names %1, which does not exist").arg(missing);
    else if (!outside.isEmpty())
        apart = QStringLiteral("a source names %1, outside the library folder %2").arg(outside, library_real);
    else if (behind)
        apart = QStringLiteral("the database counts %1 changes of the library, the library folder %2: the database was put "
                               "back from an older copy")
                    .arg(ledger.generation)
                    .arg(library_count);
    else if (!unexplained.isEmpty())
        apart = QStringLiteral("the database does not account for %1 library files (%2)")
                    .arg(unexplained.size())
                    .arg(unexplained.mid(0, 5).join(QStringLiteral(", ")));
    else if (!damaged.isEmpty() && !takeable.isEmpty())
        apart = QStringLiteral("a database moved aside as damaged lies beside the current one: %1").arg(damaged.join(QStringLiteral(", ")));
    if (!apart.isEmpty()) {
        startup_sweep_log.warning(QStringLiteral("Library files are left as they are: %1").arg(apart));
        if (missing.isEmpty() && outside.isEmpty())
            tell(untold + unexplained + (damaged.isEmpty() && !behind ? QStringList() : takeable));
        return result;
    }
    tell(untold);

    if (!is_real_folder(holding.path()) && takeable.isEmpty())
        return result;
    struct stat info {};
    if (::lstat(QFile::encodeName(holding.path()).constData(), &info) == 0 && !S_ISDIR(info.st_mode))
        return result; // the holding name is taken by something not ours
    const bool holding_existed = is_real_folder(holding.path());
    if (!QDir().mkpath(holding.path()) || !is_real_folder(holding.path()))
        return result;
    ClockStep step;
    try {
        step = advance_clock(holding.path(), clock, holding_existed || ledger.holding_started);
        if (!ledger.holding_started) {
            write_ledger_value(*connection, QStringLiteral("holding_started"), QStringLiteral("1"));
            connection->commit();
        }
    } catch (const Error& failure) {
        // A note that could not be committed must not stay open for whatever this thread commits
        // next.
        connection->rollback();
        startup_sweep_log.warning(QStringLiteral("Library files are left as they are: %1").arg(failure.message()));
        return result;
    }
    if (step.record_lost && !takeable.isEmpty()) {
        startup_sweep_log.warning(QStringLiteral("Library files are left as they are at this start: the holding record %1 "
                                                 "was missing or unreadable")
                                      .arg(holding.filePath(CLOCK_RECORD)));
        takeable.clear();
    }
    age_batches(holding, clock.wall, step.step_ms);

    const QString batch = holding.filePath(clock.wall.toString(HOLDING_STAMP));
    for (const QString& name : std::as_const(takeable)) {
        if (!QFileInfo::exists(batch)) {
            if (!QDir().mkpath(batch) || !is_real_folder(batch))
                break;
            try {
                record_batch(batch, clock.wall, 0);
            } catch (const Error& failure) {
                startup_sweep_log.warning(failure.message());
                break;
            }
        }
        if (!is_real_folder(batch))
            break;
        const QString path = library.filePath(name);
        const QString held = QDir(batch).filePath(name);
        if (move_without_replacing(path, held)) {
            result.moved << path;
            startup_sweep_log.info(QStringLiteral("Moved the library file %1, which no source names, to %2").arg(path, held));
            for (const KilledWrite& write : writes.values(name))
                QFile::remove(write.note);
        }
    }
    return result;
}

void note_library_file(LoggingConnection& db, const QString& path, qint64 source_id)
{
    const QString library_real = QFileInfo(get_paths().library_dir).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    if (library_real.isEmpty() || real.isEmpty() || QFileInfo(real).absolutePath() != library_real)
        return;
    const QString digest = file_digest(real);
    if (!digest.isEmpty())
        write_ledger_entry(db, QFileInfo(real).fileName(), {digest, NAMED, source_id});
}

void count_library_change(LoggingConnection& db, const RuntimePaths& paths)
{
    // Two changes counted at once in this process must not write the folder's count backwards.
    static QMutex lock;
    const QMutexLocker locker(&lock);
    try {
        const std::optional<Row> row =
            db.execute(QStringLiteral("SELECT value FROM library_ledger WHERE key = 'generation'")).fetchone();
        const qint64 next = (row ? row->value(0).toString().toLongLong() : 0) + 1;
        // The library first, before the change commits: every copy of the database made before the
        // commit then counts fewer than the library, and so does this one when the process is
        // killed between the two; the start asks about the file rather than take it on a note the
        // change already made untrue. A database already behind stays behind until the user
        // answered for the library's files.
        if (next > library_generation(paths.library_dir))
            write_library_generation(paths.library_dir, next);
        write_ledger_value(db, QStringLiteral("generation"), QString::number(next));
    } catch (const std::exception& failure) {
        // The failing statement may have ended the caller's transaction (SQLite rolls a whole
        // transaction back on an I/O error or a full disk): the change it counts is then not
        // saved, and only the caller can undo the rest of it.
        startup_sweep_log.exception(LogLevel::Warning, QStringLiteral("Cannot count a change of the library"), failure);
        throw;
    }
}

void answer_kept_library_files(const RuntimePaths& paths, const KeptLibraryFiles& kept, bool let_sweep_take)
{
    const auto connection = DatabaseManager::connect();
    Ledger ledger = read_ledger(*connection);
    try {
        for (const QString& name : kept.names) {
            LedgerEntry entry = ledger.files.value(name);
            entry.state = let_sweep_take ? RELEASED : KEPT;
            write_ledger_entry(*connection, name, entry);
        }
        QStringList acknowledged = ledger.acknowledged_damaged;
        for (const QString& path : kept.damaged)
            acknowledged << QFileInfo(path).fileName();
        acknowledged.removeDuplicates();
        // Names of databases no longer beside this one need no answer.
        const QStringList present = moved_aside_databases(paths.db_path);
        json::Json names = json::Json::array();
        for (const QString& name : std::as_const(acknowledged))
            if (present.contains(name))
                names.push_back(json::to_utf8(name));
        write_ledger_value(*connection, QStringLiteral("acknowledged_damaged"),
                           json::to_qstring(json::dump(names, json::DumpOptions::compact(true))));
        // The answer covers what the library held beyond an older database's knowledge.
        const qint64 library_count = library_generation(paths.library_dir);
        if (library_count > ledger.generation)
            write_ledger_value(*connection, QStringLiteral("generation"), QString::number(library_count));
        connection->commit();
    } catch (...) {
        connection->rollback();
        throw;
    }
    startup_sweep_log.info(QStringLiteral("%1 library files no source names are %2")
                               .arg(kept.names.size())
                               .arg(let_sweep_take ? QStringLiteral("left to the sweep") : QStringLiteral("kept as they are")));
}

} // namespace velmoran::startup_sweep
