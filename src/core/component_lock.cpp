/*
 * Reads a process's start time from the Linux /proc tree, and creates lock files by writing the
 * record under a unique neighbouring name and then hard-linking it to the wanted one, so the file
 * system itself picks the single winner.
 */
#include "core/component_lock.h"

#include "util/durable_file.h"
#include "util/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QList>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace velmoran::component_lock {

std::optional<qint64> process_start_time(qint64 pid)
{
#ifdef Q_OS_LINUX
    if (pid <= 0)
        return std::nullopt;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // The command name may hold blanks and parentheses; the fields after its last ")" do not.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // With the first two fields cut off, field n sits at index n - 3, so field 22 is index 19 and
    // at least 20 entries are needed.
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    // Field 3 (the state) comes first here; field 22 is the start time.
    if (fields.size() < 20)
        return std::nullopt;
    bool ok = false;
    const qint64 start = fields[19].toLongLong(&ok);
    return ok ? std::optional<qint64>(start) : std::nullopt;
#else
    Q_UNUSED(pid);
    return std::nullopt;
#endif
}

bool create_exclusive(const QString& path, const QByteArray& record)
{
    const QFileInfo info(path);
    const QString aside = info.dir().filePath(
        QStringLiteral("%1.%2.tmp").arg(info.fileName(), QUuid::createUuid().toString(QUuid::Id128)));
    fs::write_file_atomic(aside, record);
    // link() refuses an existing name, where rename() would replace it, so two callers cannot both
    // succeed.
    const int rc = ::link(QFile::encodeName(aside).constData(), QFile::encodeName(path).constData());
    // Saved at once, because the unlink below may overwrite errno.
    const int error = errno;
    ::unlink(QFile::encodeName(aside).constData());
    if (rc == 0)
        return true;
    if (error == EEXIST)
        return false;
    throw IoError(QStringLiteral("Cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace velmoran::component_lock
