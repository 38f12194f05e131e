/*
 * Deletes files at once where it can and otherwise keeps their absolute paths in a JSON queue file
 * for later attempts. delete_or_queue tries the unlink and falls back to queue_file_delete, which
 * adds to the list; a flush reads the list, tries each entry through remove_inside and writes back
 * the failures. One process-wide mutex covers each read-modify-write of that file. read_queue and
 * write_queue take no lock themselves, so their callers must already hold it.
 */
#include "core/file_cleanup.h"

#include "app_paths.h"
#include "core/log.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

const Logger file_cleanup_log(QStringLiteral("core.file_cleanup"));

using Clock = std::chrono::steady_clock;
using json::Json;

// Room for many thousands of queued paths.
constexpr qint64 QUEUE_FILE_LIMIT = 16 * 1024 * 1024;

struct QueueState {
    std::mutex lock; // guards every read-modify-write of the queue file; not re-entrant
    // Empty until the first throttled call, and guarded by the same lock. A direct flush does not
    // move it.
    std::optional<Clock::time_point> last_throttled_flush;
};

QueueState& queue_state()
{
    static QueueState state;
    return state;
}

QString strip_text(const QString& text)
{
    return text::strip(text);
}

// A relative path is resolved against the working folder at the time of queueing, so a later
// change of folder does not alter the entry. Cleaning is textual: "/d/a/../b" becomes "/d/b"
// without looking at links.
QString normalize_path(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Gives an empty list when the file is absent, fails to read or parse with an Error, or holds
// something other than an array.
QStringList read_queue()
{
    Json value;
    try {
        // A named pipe or a device in the queue's place reads as no queue, never waited on.
        const std::optional<QByteArray> bytes = fs::read_small_file(get_paths().queue_path, QUEUE_FILE_LIMIT);
        if (!bytes)
            return {};
        value = json::parse(*bytes);
    } catch (const Error&) {
        return {};
    }
    if (!value.is_array())
        return {};
    QStringList paths;
    for (const Json& item : value) {
        // An item that is not a string is kept as its JSON text: the number 12 becomes "12", which
        // is not absolute, so the next flush refuses and drops it.
        const QString text = strip_text(item.is_string() ? json::to_qstring(item.get<std::string>())
                                                         : json::to_qstring(json::dump(item)));
        if (!text.isEmpty())
            paths << text;
    }
    return paths;
}

// Sorted by code point (UTF-8 byte order is code-point order), without repeats.
void write_queue(const QStringList& paths)
{
    const QString queue_path = get_paths().queue_path;
    QDir().mkpath(QFileInfo(queue_path).absolutePath());
    // An empty queue is stored as no file at all. remove() also fails when the file never existed,
    // so only a file that is still there counts as an error.
    if (paths.isEmpty()) {
        if (!QFile::remove(queue_path) && QFileInfo::exists(queue_path))
            throw IoError(QStringLiteral("Cannot remove %1").arg(queue_path));
        return;
    }
    std::vector<std::string> sorted;
    sorted.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& path : paths)
        sorted.push_back(json::to_utf8(path));
    std::sort(sorted.begin(), sorted.end());
    // unique() drops only neighbouring repeats, so the sort has to come first.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    Json list = Json::array();
    for (const std::string& path : sorted)
        list.push_back(path);

    QFile file(queue_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw IoError(QStringLiteral("Cannot write %1: %2").arg(queue_path, file.errorString()));
    const QByteArray bytes = json::dump_bytes(list, json::DumpOptions::pretty(2, false));
    // flush() hands Qt's buffer to the system here, so a full disk is reported as an error instead
    // of being lost when the file closes itself.
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw IoError(QStringLiteral("Cannot write %1: %2").arg(queue_path, file.errorString()));
}

enum class Removal {
    Deleted,  // removed now
    Gone,     // nothing there any more
    Failed,   // still there; try again later
    Refused,  // outside the data folder, or reached through a link: never to be touched
};

// Sole owner of a descriptor; a negative value means none. Copying is forbidden because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }
    int get() const { return _fd; }

private:
    int _fd;
};

// Deletes a queued file only when it lies inside the data folder, walking there one folder at a
// time without following any link, so that neither a crafted entry nor a link swapped into the
// tree can make the flush delete something elsewhere.
Removal remove_inside(const QString& data_dir, const QString& entry)
{
    if (!QDir::isAbsolutePath(entry))
        return Removal::Refused;
    // Cleaning comes before the prefix test, so "/d/../etc/x" turns into "/etc/x" and is refused
    // for a data folder "/d".
    const QString path = QDir::cleanPath(entry);
    // The added slash keeps "/d2/x" from matching "/d". It relies on data_dir being clean and
    // without a trailing slash, as the flush passes it.
    if (!path.startsWith(data_dir + QLatin1Char('/')))
        return Removal::Refused;
    const QStringList parts = path.mid(data_dir.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")))
        return Removal::Refused;

    Fd dir(::open(QFile::encodeName(data_dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link opened with both O_DIRECTORY and O_NOFOLLOW may be reported as ELOOP or as ENOTDIR,
    // so both mean a refusal.
    if (dir.get() < 0)
        return errno == ENOENT ? Removal::Gone : errno == ELOOP || errno == ENOTDIR ? Removal::Refused
                                                                                    : Removal::Failed;
    // Each name is looked up relative to the folder already open. For "a/b.bin" the first pass
    // checks and opens "a", the second checks "b.bin" and unlinks it through the descriptor of
    // "a".
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray name = QFile::encodeName(parts[i]);
        struct stat info {};
        if (::fstatat(dir.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || errno == ENOTDIR ? Removal::Gone : Removal::Failed;
        if (S_ISLNK(info.st_mode))
            return Removal::Refused;
        if (i + 1 == parts.size()) {
            // Without AT_REMOVEDIR a folder is not removed, so a queued folder counts as failed
            // and stays queued.
            if (::unlinkat(dir.get(), name.constData(), 0) == 0)
                return Removal::Deleted;
            return errno == ENOENT ? Removal::Gone : Removal::Failed;
        }
        if (!S_ISDIR(info.st_mode))
            return Removal::Gone; // a file where a folder should be: the queued path cannot exist
        // The entry may have changed since fstatat, so the open repeats the link and folder checks
        // itself.
        const int next = ::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return errno == ENOENT ? Removal::Gone : errno == ELOOP || errno == ENOTDIR ? Removal::Refused
                                                                                        : Removal::Failed;
        dir.reset(next);
    }
    return Removal::Failed;
}

} // namespace

void queue_file_delete(const QString& path)
{
    if (strip_text(path).isEmpty())
        return;
    const QString normalized = normalize_path(path);
    const std::lock_guard<std::mutex> guard(queue_state().lock);
    QStringList paths = read_queue();
    if (paths.contains(normalized))
        return;
    paths << normalized;
    write_queue(paths);
}

// False means the file could not be deleted. If queueing throws an Error as well, that is only
// logged and the path is not remembered.
bool delete_or_queue(const QString& path)
{
    // unlink() removes a link itself, never its target.
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT || errno == ENOTDIR)
        return true;
    try {
        queue_file_delete(path);
    } catch (const Error& e) {
        file_cleanup_log.exception(LogLevel::Warning, QStringLiteral("Could not queue %1 for later deletion").arg(path), e);
    }
    return false;
}

// Holds the lock through all deletions, so a path queued meanwhile waits and is not lost in the
// rewrite. Refused entries enter neither count: two deleted, one gone, one failed and one refused
// give deleted 3, remaining 1.
PendingDeleteCounts flush_pending_file_deletes()
{
    const QString data_dir = QDir::cleanPath(get_paths().data_dir);
    const std::lock_guard<std::mutex> guard(queue_state().lock);
    const QStringList paths = read_queue();
    PendingDeleteCounts counts;
    QStringList kept;
    for (const QString& path : paths) {
        switch (remove_inside(data_dir, path)) {
        case Removal::Deleted:
        case Removal::Gone:
            ++counts.deleted;
            break;
        case Removal::Failed:
            kept << path;
            break;
        case Removal::Refused:
            file_cleanup_log.warning(QStringLiteral("Dropped a queued deletion outside the data folder or behind a link: %1")
                               .arg(path));
            break;
        }
    }
    try {
        write_queue(kept);
    } catch (const Error& e) {
        file_cleanup_log.exception(LogLevel::Warning, QStringLiteral("Could not rewrite the pending deletion queue"), e);
    }
    // write_queue dropped repeats from its own copy, so they are dropped here too to make the
    // count match the stored list.
    kept.removeDuplicates();
    counts.remaining = kept.size();
    return counts;
}

PendingDeleteCounts flush_pending_file_deletes_throttled(double interval_seconds)
{
    const Clock::time_point now = Clock::now();
    const auto interval = std::chrono::duration<double>(std::max(0.0, interval_seconds));
    {
        // The block releases the lock before the flush, which takes the same mutex and would
        // otherwise deadlock. The time is stored while still locked, so a second thread arriving
        // within the interval sees it and does not flush as well.
        QueueState& state = queue_state();
        const std::lock_guard<std::mutex> guard(state.lock);
        if (state.last_throttled_flush && now - *state.last_throttled_flush < interval)
            return PendingDeleteCounts{0, read_queue().size()};
        state.last_throttled_flush = now;
    }
    return flush_pending_file_deletes();
}

} // namespace velmoran
