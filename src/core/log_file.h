#pragma once

#include "core/log.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

namespace velmoran {

inline constexpr qint64 LOG_MAX_BYTES = 5242880;
inline constexpr int LOG_BACKUP_COUNT = 3;

// One log record as written to the file, UTF-8, ending with a line break:
// "YYYY-MM-DD HH:MM:SS [LEVEL] logger — message", then `details` on the following lines.
QByteArray format_log_record(LogLevel level, const QString& logger_name, const QString& message,
                             const QString& details);

// The local time as "YYYY-MM-DD HH:MM:SS", shared by the log and the crash report.
QByteArray local_timestamp();

// An append-only UTF-8 file that is rotated before a record would bring it to `max_bytes` or
// more: the oldest backup (.N) is dropped, .1 … .N-1 move up by one, the file becomes .1 and a new
// one is started. Each record goes out in one write under a lock, so records of different threads
// never interleave. A record that cannot be written is dropped: logging never stops the program.
class RotatingLogFile {
public:
    // Opens (creating) the file for appending; throws IoError when it cannot be opened, and
    // fs::NotRegularFileError when something other than a regular file stands at the path.
    explicit RotatingLogFile(QString path, qint64 max_bytes = LOG_MAX_BYTES, int backup_count = LOG_BACKUP_COUNT);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    void write(const QByteArray& record);
    // Closes the file; later writes are dropped.
    void close();
    const QString& path() const { return _path; }

private:
    void rotate();
    // False when the file cannot be opened (errno set); throws fs::NotRegularFileError.
    bool open_file();
    // open_file for a reopen while records are written: what stands at the path only drops them.
    bool reopen_file();

    QMutex _mutex;
    QString _path;
    qint64 _max_bytes;
    int _backup_count;
    int _fd = -1;
    qint64 _size = 0;
    bool _closed = false;
};

} // namespace velmoran
