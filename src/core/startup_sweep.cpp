#include "core/startup_sweep.h"

#include "core/log.h"
#include "database/db_manager.h"
#include "util/durable_file.h"
#include "util/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <limits>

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

QStringList remove_abandoned_import_copies(const QString& library)
{
    // The import copies under ".<name>.<32 hex digits>.part" and renames only a finished copy.
    static const QRegularExpression part_name(QStringLiteral("^\\..+\\.[0-9a-fA-F]{32}\\.part$"));
    QStringList removed;
    const QDir dir(library);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = dir.filePath(name);
        if (part_name.match(name).hasMatch() && is_regular_file(path) && QFile::remove(path))
            removed << path;
    }
    return removed;
}

QStringList remove_abandoned_work_folders()
{
    static const QRegularExpression folder_name(
        QStringLiteral("^%1[a-z]+-([1-9][0-9]{0,9})-[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(WORK_FOLDER_PREFIX)));
    QStringList removed;
    const QDir temp(QDir::tempPath());
    for (const QString& name : temp.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QRegularExpressionMatch match = folder_name.match(name);
        const QString path = temp.filePath(name);
        if (!match.hasMatch() || !process_is_gone(match.captured(1).toLongLong()) || !is_real_folder(path))
            continue;
        // QDir::removeRecursively does not follow links out of the folder.
        if (QDir(path).removeRecursively())
            removed << path;
    }
    return removed;
}

// Library files no row names are moved here, into a folder named for the time of the move, and
// removed only after HOLDING_DAYS: a database restored by hand from an older copy names fewer
// files than the library holds, and the newer ones would otherwise be lost at its first start.
const QString HOLDING_FOLDER = QStringLiteral(".unnamed");
const QString HOLDING_STAMP = QStringLiteral("yyyyMMdd-HHmmss");
constexpr int HOLDING_DAYS = 30;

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
    removed += remove_noted_temporaries(paths.export_journal_dir);
    for (const QString& folder : folders_under(paths.root_dir))
        removed += fs::remove_abandoned_temporaries(folder);
    removed += remove_abandoned_import_copies(paths.library_dir);
    removed += remove_abandoned_work_folders();
    for (const QString& path : std::as_const(removed))
        startup_sweep_log.info(QStringLiteral("Removed the leftover of killed work %1").arg(path));
    return removed;
}

QStringList remove_library_orphans(const RuntimePaths& paths)
{
    QStringList removed;
    if (moved_aside_database_exists(paths.db_path)) {
        startup_sweep_log.info(QStringLiteral("A damaged database lies beside the current one; library files are left as they are"));
        return removed;
    }
    QSet<QString> named;
    const auto connection = DatabaseManager::connect();
    for (const Row& row : connection->execute(QStringLiteral("SELECT file_path FROM sources")).fetchall()) {
        const QString stored = row.value(0).toString();
        if (stored.trimmed().isEmpty())
            continue;
        named.insert(QDir::cleanPath(QFileInfo(stored).absoluteFilePath()));
        const QString real = QFileInfo(stored).canonicalFilePath();
        if (!real.isEmpty())
            named.insert(real);
    }
    if (named.isEmpty())
        return removed;
    const QDir library(paths.library_dir);
    const QDir holding(library.filePath(HOLDING_FOLDER));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString batch = holding.filePath(now.toString(HOLDING_STAMP));
    for (const QString& name : library.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QString path = library.filePath(name);
        if (!is_regular_file(path))
            continue;
        const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QString real = QFileInfo(path).canonicalFilePath();
        if (named.contains(absolute) || (!real.isEmpty() && named.contains(real)))
            continue;
        // Held, never through a link: a file stays where it is when its holding folder is not ours.
        struct stat info {};
        const bool holding_taken = ::lstat(QFile::encodeName(holding.path()).constData(), &info) == 0;
        if ((holding_taken && !S_ISDIR(info.st_mode)) || !QDir().mkpath(batch) || !is_real_folder(batch))
            break;
        const QString held = QDir(batch).filePath(name);
        if (QFile::rename(path, held)) {
            removed << path;
            startup_sweep_log.info(QStringLiteral("Moved the library file %1, which no source names, to %2").arg(path, held));
        }
    }
    // Held files go once they were held long enough for a restored database to be noticed.
    if (is_real_folder(holding.path())) {
        for (const QString& name : holding.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden)) {
            QDateTime held_at = QDateTime::fromString(name, HOLDING_STAMP);
            held_at.setTimeSpec(Qt::UTC);
            const QString folder = holding.filePath(name);
            if (held_at.isValid() && held_at.daysTo(now) > HOLDING_DAYS && is_real_folder(folder)
                && QDir(folder).removeRecursively())
                startup_sweep_log.info(QStringLiteral("Removed the library files held since %1").arg(name));
        }
    }
    return removed;
}

} // namespace velmoran::startup_sweep
