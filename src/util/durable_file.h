#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <sys/types.h>

#include "util/errors.h"

namespace velmoran::fs {

// The temporary name a durable write uses beside `target`: "." + file name + "." + process id +
// "." + thread id + ".tmp", so concurrent writers never share one. A file name too long for that
// is cut so that the temporary's name stays within 255 bytes.
QString temporary_path_for(const QString& target);

// Writes `data` to a temporary file beside `target`, flushes and syncs it, renames it over the
// target in one atomic step and syncs the folder. The temporary file is removed in every case;
// on failure the previous target is left whole. Throws IoError.
void write_file_atomic(const QString& target, const QByteArray& data, const QString& temporary = {});

// Removes, from `folder` (not its subfolders), the temporary files that durable writes left
// behind when their process was killed: regular files named "." + target name + "." + process id
// + "." + any tag + ".tmp" whose process no longer exists. A temporary of a running process, and
// anything else (links, folders, other names), is left alone, and so is a name `may_remove` (when
// given) refuses. Returns the paths removed; a file that cannot be removed is skipped.
QStringList remove_abandoned_temporaries(const QString& folder,
                                         const std::function<bool(const QString& name)>& may_remove = {});

// The absolute path `absolute` as the system walks it: the longest part that exists resolved
// (links followed, and ".." stepping back from where a link led), the rest appended with "." and
// ".." folded as written. When resolving fails for another reason than a missing part, the path
// is only cleaned.
QString resolve_existing_part(const QString& absolute);

// Reads a whole file; throws IoError when it cannot be opened or read.
QByteArray read_file(const QString& path);

// Why read_small_file refused a file. The message names the path; reason() says what is wrong
// in a few words ("it is a named pipe, not a regular file").
class SmallFileError : public IoError {
public:
    SmallFileError(const QString& path, const QString& reason, bool too_large);
    const QString& reason() const { return _reason; }
    // A regular file over the limit: damaged rather than unreadable.
    bool too_large() const { return _too_large; }

private:
    QString _reason;
    bool _too_large;
};

// Something other than a regular file (a named pipe, a device, a socket, a folder) stands where
// the program keeps a file of its own. The message names the path; reason() says what stands
// there in a few words ("it is a named pipe, not a regular file").
class NotRegularFileError : public IoError {
public:
    NotRegularFileError(const QString& path, const QString& reason);
    const QString& path() const { return _path; }
    const QString& reason() const { return _reason; }

private:
    QString _path;
    QString _reason;
};

// Throws NotRegularFileError when something other than a regular file stands at `path` (a link
// is followed). Nothing is opened, so nothing there is ever waited on; a missing path passes.
// For files another library opens itself (the database and its side files).
void require_regular_or_missing(const QString& path);

// open(2) of a file of the program's own that never waits on what stands at the path: opened
// with O_NONBLOCK, so a named pipe or a device neither blocks the open nor is kept, and kept only
// when it is a regular file (a link is followed); the descriptor returned is blocking again.
// Returns -1 with errno set when the open fails for another reason; throws NotRegularFileError.
int open_regular_file(const QString& path, int flags, mode_t mode = 0644);

// Reads a small file of the program's own (settings, state records) without ever waiting on what
// stands at the path: it is opened with O_NONBLOCK, so a named pipe or a device neither blocks the
// open nor streams without end, and read only when it is a regular file (a link is followed) of at
// most `limit` bytes. Empty when nothing exists at the path; throws SmallFileError otherwise.
std::optional<QByteArray> read_small_file(const QString& path, qint64 limit);

} // namespace velmoran::fs
