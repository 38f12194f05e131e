/*
 * Deletes a file, a link or a whole folder tree, and answers questions about where a path really
 * leads. remove_path() deals with the top entry itself and hands an open folder to
 * remove_children(), which recurses depth first, since a folder can be removed only once it is
 * empty. The first failure travels through the recursion by reference and is thrown when the walk
 * has ended. The path queries stand apart: remove_path() does not consult them.
 */
#include "core/tree_removal.h"

#include "util/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::tree_removal {

namespace {

// Null means no injection. Users load the pointer once into a local, so the null test and the call
// see the same value even if it is replaced meanwhile.
std::atomic<FailureInjector> injector{nullptr};

QString errno_text(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Deletes the entries of the open folder `dir_fd` (not the folder itself); records the first
// failure. Folders are opened with O_NOFOLLOW relative to their parent, so a link swapped in
// while we walk is never entered.
void remove_children(int dir_fd, const QString& dir_path, std::optional<QString>& first_failure)
{
    // On success the stream owns `dir_fd` and closedir() closes it. On failure it is still ours,
    // and is closed after the message is built because close() may change errno.
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        if (!first_failure)
            first_failure = dir_path + QStringLiteral(": ") + errno_text(errno);
        ::close(dir_fd);
        return;
    }
    // All names are copied before the first deletion, because POSIX does not specify what
    // readdir() reports for entries removed during a scan. They stay raw bytes, so the system
    // calls get the name exactly as stored.
    QList<QByteArray> names;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        names << QByteArray(name);
    }
    const int fd = ::dirfd(dir);
    for (const QByteArray& name : names) {
        const QString child = dir_path + QLatin1Char('/') + QFile::decodeName(name);
        if (const FailureInjector inject = injector.load()) {
            if (const std::optional<QString> failure = inject(child)) {
                if (!first_failure)
                    first_failure = child + QStringLiteral(": ") + *failure;
                // The entry stays, so removing its parent fails later as not empty; that follow-up
                // error is dropped because the first one is kept.
                continue;
            }
        }
        struct stat st {};
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // ENOENT means the entry has vanished since the listing, which is the wanted outcome.
            if (errno != ENOENT && !first_failure)
                first_failure = child + QStringLiteral(": ") + errno_text(errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The type may have changed since fstatat(); O_DIRECTORY and O_NOFOLLOW then make the
            // open fail, and that is recorded. Each level keeps its descriptor open while its
            // subfolders are walked.
            const int child_fd = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child_fd < 0) {
                if (!first_failure)
                    first_failure = child + QStringLiteral(": ") + errno_text(errno);
                continue;
            }
            // Ownership of `child_fd` passes to the call, which closes it on both of its exits.
            remove_children(child_fd, child, first_failure);
            if (::unlinkat(fd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first_failure)
                first_failure = child + QStringLiteral(": ") + errno_text(errno);
        } else if (::unlinkat(fd, name.constData(), 0) != 0 && errno != ENOENT && !first_failure) {
            first_failure = child + QStringLiteral(": ") + errno_text(errno);
        }
    }
    ::closedir(dir);
}

} // namespace

// Walks up until an ancestor exists, then puts the missing names back in reverse order of
// collection. With /data/link pointing to /srv, /data/link/new/x collects "x" and "new" and gives
// /srv/new/x.
QString resolve_non_strict(const QString& path)
{
    QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    // The longest existing prefix is resolved by the system; the rest is appended as written.
    QStringList tail;
    QString head = absolute;
    while (!head.isEmpty()) {
        const QFileInfo info(head);
        if (info.exists()) {
            QString canonical = info.canonicalFilePath();
            // canonicalFilePath() is empty for a path that does not exist, which can happen if it
            // vanishes after the exists() test.
            if (canonical.isEmpty())
                canonical = head;
            for (auto it = tail.crbegin(); it != tail.crend(); ++it)
                canonical = QDir::cleanPath(canonical + QLatin1Char('/') + *it);
            return canonical;
        }
        const int slash = head.lastIndexOf(QLatin1Char('/'));
        // What is left sits directly under the root and does not exist, so there is no link to
        // follow.
        if (slash <= 0) {
            break;
        }
        tail << head.mid(slash + 1);
        head = head.left(slash);
    }
    return absolute;
}

bool lies_strictly_inside(const QString& path, const QString& root)
{
    const QString resolved_root = resolve_non_strict(root);
    const QString resolved = resolve_non_strict(path);
    // The closing slash keeps /data/app2 from counting as inside /data/app. The root "/" already
    // has one, and there the size test is what excludes the root itself.
    const QString prefix = resolved_root.endsWith(QLatin1Char('/')) ? resolved_root : resolved_root + QLatin1Char('/');
    return resolved.startsWith(prefix) && resolved.size() > prefix.size();
}

bool is_symlink(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool lexists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

void remove_path(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (const FailureInjector inject = injector.load()) {
        if (const std::optional<QString> failure = inject(path))
            throw IoError(path + QStringLiteral(": ") + *failure);
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw IoError(path + QStringLiteral(": ") + errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(native.constData()) != 0 && errno != ENOENT)
            throw IoError(path + QStringLiteral(": ") + errno_text(errno));
        return;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw IoError(path + QStringLiteral(": ") + errno_text(errno));
    std::optional<QString> first_failure;
    remove_children(fd, path, first_failure);
    // Once an entry below has failed, this error is merely its consequence and is not recorded.
    if (::rmdir(native.constData()) != 0 && errno != ENOENT && !first_failure)
        first_failure = path + QStringLiteral(": ") + errno_text(errno);
    if (first_failure)
        throw IoError(*first_failure);
}

void set_failure_injector(FailureInjector inject)
{
    injector.store(inject);
}

} // namespace velmoran::tree_removal
