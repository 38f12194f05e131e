#include "core/startup_sweep.h"

#include "core/log.h"
#include "database/db_manager.h"
#include "util/durable_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::startup_sweep {

namespace {

const Logger logger(QStringLiteral("core.startup_sweep"));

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

QStringList remove_leftovers(const RuntimePaths& paths)
{
    QStringList removed;
    for (const QString& folder : folders_under(paths.root_dir))
        removed += fs::remove_abandoned_temporaries(folder);
    removed += remove_abandoned_import_copies(paths.library_dir);
    removed += remove_abandoned_work_folders();
    for (const QString& path : std::as_const(removed))
        logger.info(QStringLiteral("Removed the leftover of killed work %1").arg(path));
    return removed;
}

QStringList remove_library_orphans(const RuntimePaths& paths)
{
    QStringList removed;
    if (moved_aside_database_exists(paths.db_path)) {
        logger.info(QStringLiteral("A damaged database lies beside the current one; library files are left as they are"));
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
    for (const QString& name : library.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QString path = library.filePath(name);
        if (!is_regular_file(path))
            continue;
        const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QString real = QFileInfo(path).canonicalFilePath();
        if (named.contains(absolute) || (!real.isEmpty() && named.contains(real)))
            continue;
        if (QFile::remove(path)) {
            removed << path;
            logger.info(QStringLiteral("Removed the library file %1, which no source names").arg(path));
        }
    }
    return removed;
}

} // namespace velmoran::startup_sweep
