/*
 * Replaces files so that a reader meets either the old or the new content, and opens files with
 * checks on what stands at the path. A write goes to a hidden sibling that is synced and then
 * renamed over the target; the sibling's name carries the process id, by which
 * remove_abandoned_temporaries later tells a leftover from a file still being written.
 * open_regular_file refuses pipes, devices and folders, and read_small_file adds a size limit on
 * top of it, while read_file does neither. Around system calls errno is copied before a cleanup
 * call can change it.
 */
#include "util/durable_file.h"

#include "util/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::fs {

namespace {

// The longest file name, in bytes, of the file systems the storage root lives on.
constexpr qsizetype NAME_LIMIT = 255;

QString errno_text(int error)
{
    // strerror answers in the encoding of the current locale, which need not be UTF-8.
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void fail(const QString& what, const QString& path, int error)
{
    // All three values go into one arg call, so a "%1" inside a path stays as it is instead of
    // being filled by a later replacement.
    throw IoError(QStringLiteral("%1 %2: %3").arg(what, path, errno_text(error)));
}

// Removes the temporary file on every way out of write_file_atomic.
struct TemporaryGuard {
    QByteArray path;
    ~TemporaryGuard()
    {
        // The path is emptied once the rename has gone through; until then every return or throw
        // removes the temporary.
        if (!path.isEmpty())
            ::unlink(path.constData());
    }
};

// A rename changes the folder and not the file, so the folder needs its own fsync for the new name
// to survive a power loss.
void sync_directory(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return; // best effort: the rename itself has already happened
    ::fsync(fd);
    ::close(fd);
}

} // namespace

QString temporary_path_for(const QString& target)
{
    const QFileInfo info(target);
    const auto thread_id = reinterpret_cast<quintptr>(QThread::currentThreadId());
    // For "settings.json", process 4321 and thread 77 the tail is ".4321.77.tmp", 12 bytes, which
    // leaves 255 - 1 - 12 = 242 bytes for the name; the 1 is the leading dot.
    // remove_abandoned_temporaries parses this shape, so the two must change together.
    const QString tail = QStringLiteral(".%1.%2.tmp").arg(::getpid()).arg(static_cast<qulonglong>(thread_id));
    // A target whose name nearly fills the file system's limit still gets a temporary: its name
    // is cut, whole characters at a time, so that the temporary's name fits.
    QString name = info.fileName();
    const qsizetype room = NAME_LIMIT - 1 - QFile::encodeName(tail).size();
    // Measured in encoded bytes, because one character may take several. A surrogate pair is
    // dropped as a whole, since half of one has no valid encoding.
    while (!name.isEmpty() && QFile::encodeName(name).size() > room)
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    return info.dir().filePath(QLatin1Char('.') + name + tail);
}

void write_file_atomic(const QString& target, const QByteArray& data, const QString& temporary)
{
    const QString temp = temporary.isEmpty() ? temporary_path_for(target) : temporary;
    TemporaryGuard guard{QFile::encodeName(temp)};

    // O_TRUNC empties a leftover of the same name, so none of its old bytes can trail behind
    // shorter new data.
    const int fd = ::open(guard.path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(QStringLiteral("Cannot create"), temp, errno);
    qsizetype written = 0;
    // One write may take only part of the data, so the loop goes on from the first unwritten byte;
    // EINTR means nothing was taken and the same call is repeated.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, static_cast<size_t>(data.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            fail(QStringLiteral("Cannot write"), temp, error);
        }
        written += n;
    }
    // Must come before the rename: otherwise a crash could leave the target's name on data that
    // never reached the disk.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail(QStringLiteral("Cannot sync"), temp, error);
    }
    // Some file systems report a failed write only at close, so this result also decides whether
    // the target may be replaced.
    if (::close(fd) != 0)
        fail(QStringLiteral("Cannot close"), temp, errno);
    // rename cannot cross file systems, so a `temporary` given by the caller has to lie on the
    // same one as the target.
    if (::rename(guard.path.constData(), QFile::encodeName(target).constData()) != 0)
        fail(QStringLiteral("Cannot replace"), target, errno);
    // The temporary's name is gone now; the guard must not unlink a file that someone else creates
    // under it afterwards.
    guard.path.clear();
    sync_directory(QFileInfo(target).absolutePath());
}

QStringList remove_abandoned_temporaries(const QString& folder, const std::function<bool(const QString& name)>& may_remove)
{
    // The name is matched lazily, so the process id is the first all-digit part after it: the
    // names of the program's own files have no such part.
    static const QRegularExpression temporary_name(QStringLiteral("^\\..+?\\.([1-9][0-9]{0,9})\\.[^/]+\\.tmp$"));
    QStringList removed;
    const QDir dir(folder);
    // Hidden is required, since every temporary's name starts with a dot.
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = temporary_name.match(name);
        if (!match.hasMatch() || (may_remove && !may_remove(name)))
            continue;
        bool ok = false;
        const qint64 pid = match.captured(1).toLongLong(&ok);
        // Ten digits can exceed pid_t. A cast of 4294967295 would give -1, which kill reads as
        // "every process" rather than one; the pattern's first digit likewise keeps out 0, the
        // caller's own group.
        if (!ok || pid > std::numeric_limits<pid_t>::max())
            continue;
        // Only a process that certainly does not exist has given its file up; EPERM means it runs
        // under another user.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        const QString path = dir.filePath(name);
        const QByteArray native = QFile::encodeName(path);
        struct stat info {};
        // lstat looks at the entry itself, so a link with a matching name is skipped even when it
        // leads to a regular file.
        if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlink(native.constData()) == 0)
            removed << path;
    }
    return removed;
}

QString resolve_existing_part(const QString& absolute)
{
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Tries the whole path first and then drops one part at a time. With /a/b a link to /d and
    // nothing below it, /a/b/c/x fails at four and three parts, resolves to /d at two, and gives
    // /d/c/x. At zero parts the prefix is "/".
    for (qsizetype n = parts.size(); n >= 0; --n) {
        const QString prefix = QLatin1Char('/') + parts.mid(0, n).join(QLatin1Char('/'));
        char resolved[PATH_MAX];
        if (::realpath(QFile::encodeName(prefix).constData(), resolved) != nullptr) {
            QString result = QFile::decodeName(resolved);
            const QStringList rest = parts.mid(n);
            if (!rest.isEmpty())
                result += QLatin1Char('/') + rest.join(QLatin1Char('/'));
            return QDir::cleanPath(result);
        }
        // Only a missing part, or a file standing where a folder is needed, is cured by a shorter
        // prefix; a refusal such as EACCES ends the search.
        if (errno != ENOENT && errno != ENOTDIR)
            break;
    }
    return QDir::cleanPath(absolute);
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw IoError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    // readAll returns what it got before a failure, so only the error state tells a short read
    // from a whole one.
    if (file.error() != QFileDevice::NoError)
        throw IoError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return bytes;
}

namespace {

// What stands at a path instead of a regular file, for the messages that refuse it.
QString not_regular_reason(mode_t mode)
{
    const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISDIR(mode)  ? "a directory"
                                        : "something else";
    return QStringLiteral("it is %1, not a regular file").arg(QLatin1String(kind));
}

} // namespace

NotRegularFileError::NotRegularFileError(const QString& path, const QString& reason)
    : IoError(QStringLiteral("Cannot use %1: %2").arg(path, reason)), _path(path), _reason(reason)
{
}

void require_regular_or_missing(const QString& path)
{
    struct stat info {};
    // Any failed stat passes, not just that of a missing path; the check speaks only about what it
    // could see.
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode))
        throw NotRegularFileError(path, not_regular_reason(info.st_mode));
}

int open_regular_file(const QString& path, int flags, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NOCTTY keeps a terminal at the path from becoming the controlling terminal of the process.
    const int fd = ::open(native.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        // A named pipe without a reader refuses a non-blocking write open (ENXIO), a folder any
        // write open: what stands there is the reason, not the open's answer.
        const int error = errno;
        require_regular_or_missing(path);
        // The stat above may have changed errno, and callers read it after the -1.
        errno = error;
        return -1;
    }
    struct stat info {};
    // Asks the open descriptor rather than the path, so the file checked is the very one returned,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw NotRegularFileError(path, not_regular_reason(info.st_mode));
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

SmallFileError::SmallFileError(const QString& path, const QString& reason, bool too_large)
    : IoError(QStringLiteral("Cannot read %1: %2").arg(path, reason)), _reason(reason), _too_large(too_large)
{
}

std::optional<QByteArray> read_small_file(const QString& path, qint64 limit)
{
    int fd = -1;
    // Rewraps the refusal so that callers have a single error type to catch, with the same reason
    // text.
    try {
        fd = open_regular_file(path, O_RDONLY);
    } catch (const NotRegularFileError& problem) {
        throw SmallFileError(path, problem.reason(), false);
    }
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw SmallFileError(path, errno_text(errno), false);
    }
    // Closes the descriptor on the normal return as well as on each throw below.
    struct FdGuard {
        int fd;
        ~FdGuard() { ::close(fd); }
    } guard{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw SmallFileError(path, errno_text(errno), false);
    const auto too_large = [&] {
        return SmallFileError(path, QStringLiteral("it is larger than %1 bytes").arg(limit), true);
    };
    if (info.st_size > limit)
        throw too_large();
    // The size may change under us: read at most one byte past the limit to tell.
    QByteArray bytes(static_cast<qsizetype>(std::min<qint64>(info.st_size, limit)) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        // A full buffer may mean the file grew. With a limit of 100 and a size of 10 the buffer
        // starts at 11 bytes, then grows to 22, 44, 88 and at last 101; filling the 101st byte
        // proves the file too large.
        if (filled == bytes.size()) {
            if (filled > limit)
                throw too_large();
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, static_cast<qsizetype>(limit) + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw SmallFileError(path, errno_text(errno), false);
        }
        if (n == 0)
            break;
        filled += n;
    }
    if (filled > limit)
        throw too_large();
    bytes.truncate(filled);
    return bytes;
}

} // namespace velmoran::fs
