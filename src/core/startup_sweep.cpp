#include "core/startup_sweep.h"

#include "core/log.h"
#include "core/single_instance.h"
#include "database/db_manager.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QCoreApplication>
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

// The holding folder's own record: its clock and whether the database and the library were found
// apart. The clock counts the time that passed between starts, never backwards and at most
// LONGEST_STEP_DAYS per start, so that a system clock set back or ahead for one start neither
// makes held files old nor keeps them young for ever.
const QString CLOCK_RECORD = QStringLiteral(".sweep.json");
// Each batch's record: the holding clock's reading when it was held.
const QString BATCH_RECORD = QStringLiteral(".held.json");
constexpr int RECORD_VERSION = 1;
// A record holds a few numbers.
constexpr qint64 NOTE_RECORD_LIMIT = 4096;
constexpr qint64 LONGEST_STEP_DAYS = 7;

json::Json read_record(const QString& path)
{
    if (!is_regular_file(path))
        return json::Json::object();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return json::Json::object();
    try {
        json::Json value = json::parse(file.read(NOTE_RECORD_LIMIT));
        const auto version = value.is_object() ? value.find("version") : value.end();
        if (version != value.end() && version->is_number_integer() && version->get<int>() == RECORD_VERSION)
            return value;
    } catch (const std::exception&) {
        // A record that cannot be read is no record: the clock starts again, which only holds
        // files longer.
    }
    return json::Json::object();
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

struct HoldingClock {
    qint64 elapsed_ms = 0;
    bool apart = false;
};

// Advances the holding clock to `now` and returns its reading.
HoldingClock advance_clock(const QString& holding, const QDateTime& now)
{
    const json::Json record = read_record(QDir(holding).filePath(CLOCK_RECORD));
    const qint64 now_ms = now.toMSecsSinceEpoch();
    HoldingClock clock;
    const qint64 wall = integer_field(record, "wall_ms");
    const qint64 elapsed = integer_field(record, "elapsed_ms");
    if (wall >= 0 && elapsed >= 0)
        clock.elapsed_ms = elapsed + std::clamp<qint64>(now_ms - wall, 0, LONGEST_STEP_DAYS * DAY_MS);
    const auto apart = record.find("apart");
    clock.apart = apart != record.end() && apart->is_boolean() && apart->get<bool>();
    return clock;
}

void save_clock(const QString& holding, const QDateTime& now, const HoldingClock& clock)
{
    json::Json record = json::Json::object();
    record["version"] = RECORD_VERSION;
    record["wall_ms"] = now.toMSecsSinceEpoch();
    record["elapsed_ms"] = clock.elapsed_ms;
    record["apart"] = clock.apart;
    write_record(QDir(holding).filePath(CLOCK_RECORD), record);
}

void record_batch(const QString& batch, const QDateTime& now, qint64 elapsed_ms)
{
    json::Json record = json::Json::object();
    record["version"] = RECORD_VERSION;
    record["held_elapsed_ms"] = elapsed_ms;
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

// Puts a held file back where a row names it again (the newer database was put back).
bool restore_held_file(const QDir& holding, const QDir& library, const QString& name)
{
    const QString target = library.filePath(name);
    for (const QString& batch : holding_batches(holding)) {
        const QString held = QDir(batch).filePath(name);
        if (!is_regular_file(held))
            continue;
        if (!move_without_replacing(held, target))
            return false;
        startup_sweep_log.info(QStringLiteral("Moved the held library file %1 back to %2, which a source names again")
                                   .arg(held, target));
        return true;
    }
    return false;
}

// Removes the batches held long enough by the holding clock. A batch without a record (held
// before records were kept) or dated after the clock's reading is dated now: it is never removed
// at once.
void remove_old_batches(const QDir& holding, const QDateTime& now, qint64 elapsed_ms)
{
    for (const QString& batch : holding_batches(holding)) {
        const qint64 held = integer_field(read_record(QDir(batch).filePath(BATCH_RECORD)), "held_elapsed_ms");
        if (held < 0 || held > elapsed_ms) {
            try {
                record_batch(batch, now, elapsed_ms);
            } catch (const Error& failure) {
                startup_sweep_log.warning(failure.message());
            }
            continue;
        }
        if (elapsed_ms - held > HOLDING_DAYS * DAY_MS && remove_own_folder(batch))
            startup_sweep_log.info(QStringLiteral("Removed the library files held in %1").arg(batch));
    }
}

// "<pid>-<32 hex digits>.export": one note per temporary, so that writers never share a file.
const QRegularExpression NOTE_NAME(QStringLiteral("^([1-9][0-9]{0,9})-([0-9a-f]{32})\\.export$"));
// A note names a path, never more.
constexpr qint64 NOTE_LIMIT = 64 * 1024;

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

// A database moved aside as damaged ("<name>.damaged-<time>") still names library files.
bool moved_aside_database_exists(const QString& db_path)
{
    const QFileInfo database(db_path);
    static const QRegularExpression aside(QStringLiteral("\\.damaged-[0-9]"));
    for (const QString& name : database.dir().entryList({database.fileName() + QStringLiteral(".damaged-*")}, QDir::Files))
        if (aside.match(name.mid(database.fileName().size())).capturedStart() == 0)
            return true;
    return false;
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

QStringList remove_library_orphans(const RuntimePaths& paths)
{
    return remove_library_orphans(paths, QDateTime::currentDateTimeUtc());
}

QStringList remove_library_orphans(const RuntimePaths& paths, const QDateTime& now)
{
    QStringList removed;
    if (!holds_instance_lease()) {
        startup_sweep_log.warning(QStringLiteral("Library files are left as they are: this process does not hold the instance lock"));
        return removed;
    }
    if (moved_aside_database_exists(paths.db_path)) {
        startup_sweep_log.info(QStringLiteral("A damaged database lies beside the current one; library files are left as they are"));
        return removed;
    }
    const QString library_real = QFileInfo(paths.library_dir).canonicalFilePath();
    if (library_real.isEmpty() || !is_real_folder(library_real))
        return removed;
    const QDir library(paths.library_dir);
    const QDir holding(library.filePath(HOLDING_FOLDER));

    // Where the rows lead, putting back held files that a row names again.
    QSet<QString> named;
    QString missing;
    QString outside;
    const auto connection = DatabaseManager::connect();
    for (const Row& row : connection->execute(QStringLiteral("SELECT file_path FROM sources")).fetchall()) {
        const QString stored = row.value(0).toString();
        if (stored.trimmed().isEmpty())
            continue;
        const QString absolute = QDir::cleanPath(QFileInfo(stored).absoluteFilePath());
        QString real = QFileInfo(absolute).canonicalFilePath();
        if (real.isEmpty() && QFileInfo(QFileInfo(absolute).absolutePath()).canonicalFilePath() == library_real
            && restore_held_file(holding, library, QFileInfo(absolute).fileName()))
            real = QFileInfo(absolute).canonicalFilePath();
        named.insert(absolute);
        if (real.isEmpty() || !is_regular_file(real))
            missing = absolute;
        else if (!real.startsWith(library_real + QLatin1Char('/')))
            outside = absolute;
        else
            named.insert(real);
    }

    QStringList orphans;
    for (const QString& name : library.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QString path = library.filePath(name);
        if (!is_regular_file(path))
            continue;
        const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QString real = QFileInfo(path).canonicalFilePath();
        if (!named.contains(absolute) && (real.isEmpty() || !named.contains(real)))
            orphans << path;
    }

    // The database and the library must agree before anything is taken out of the library: a
    // moved storage folder, a database restored by hand or one started anew would otherwise
    // take every file with it.
    QString apart;
    if (!missing.isEmpty())
        apart = QStringLiteral("a source names %1, which does not exist").arg(missing);
    else if (!outside.isEmpty())
        apart = QStringLiteral("a source names %1, outside the library folder %2").arg(outside, library_real);
    else if (named.isEmpty() && !orphans.isEmpty())
        apart = QStringLiteral("no source names any of the %1 library files").arg(orphans.size());
    if (!apart.isEmpty()) {
        startup_sweep_log.warning(QStringLiteral("Library files are left as they are: %1").arg(apart));
        // A database without rows beside a full library is a new one (or one emptied by
        // accident): it stays unsure until it names every library file again.
        if (!named.isEmpty() || orphans.isEmpty() || !QDir().mkpath(holding.path()) || !is_real_folder(holding.path()))
            return removed;
        HoldingClock clock = advance_clock(holding.path(), now);
        clock.apart = true;
        try {
            save_clock(holding.path(), now, clock);
        } catch (const Error& failure) {
            startup_sweep_log.warning(failure.message());
        }
        return removed;
    }

    if (!is_real_folder(holding.path()) && orphans.isEmpty())
        return removed;
    struct stat info {};
    if (::lstat(QFile::encodeName(holding.path()).constData(), &info) == 0 && !S_ISDIR(info.st_mode))
        return removed; // the holding name is taken by something not ours
    if (!QDir().mkpath(holding.path()) || !is_real_folder(holding.path()))
        return removed;
    HoldingClock clock = advance_clock(holding.path(), now);
    if (clock.apart && !orphans.isEmpty()) {
        startup_sweep_log.warning(QStringLiteral("Library files are left as they are: the database was started anew "
                                                 "beside %1 library files it does not name")
                                      .arg(orphans.size()));
        orphans.clear();
    } else {
        clock.apart = false;
    }
    try {
        // The clock is saved before anything is held, so a batch is never dated past it.
        save_clock(holding.path(), now, clock);
    } catch (const Error& failure) {
        startup_sweep_log.warning(QStringLiteral("Library files are left as they are: %1").arg(failure.message()));
        return removed;
    }

    const QString batch = holding.filePath(now.toString(HOLDING_STAMP));
    for (const QString& path : std::as_const(orphans)) {
        if (!QFileInfo::exists(batch)) {
            if (!QDir().mkpath(batch) || !is_real_folder(batch))
                break;
            try {
                record_batch(batch, now, clock.elapsed_ms);
            } catch (const Error& failure) {
                startup_sweep_log.warning(failure.message());
                break;
            }
        }
        if (!is_real_folder(batch))
            break;
        const QString held = QDir(batch).filePath(QFileInfo(path).fileName());
        if (move_without_replacing(path, held)) {
            removed << path;
            startup_sweep_log.info(QStringLiteral("Moved the library file %1, which no source names, to %2").arg(path, held));
        }
    }
    remove_old_batches(holding, now, clock.elapsed_ms);
    return removed;
}

} // namespace velmoran::startup_sweep
