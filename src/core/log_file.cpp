#include "core/log_file.h"

#include "util/durable_file.h"
#include "util/errors.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

std::filesystem::path to_fs_path(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Writes everything unless the system refuses; a short write is continued, an error gives up.
bool write_all(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

QByteArray local_timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return QByteArray(buffer, static_cast<qsizetype>(length));
}

QByteArray format_log_record(LogLevel level, const QString& logger_name, const QString& message,
                             const QString& details)
{
    QString text = QLatin1Char('[') + log_level_name(level) + QStringLiteral("] ") + logger_name
        + QStringLiteral(" \u2014 ") + message;
    QString rest = details;
    while (!rest.isEmpty() && (rest.endsWith(QLatin1Char('\n')) || rest.endsWith(QLatin1Char('\r'))))
        rest.chop(1);
    if (!rest.isEmpty())
        text += QLatin1Char('\n') + rest;
    return local_timestamp() + ' ' + text.toUtf8() + '\n';
}

RotatingLogFile::RotatingLogFile(QString path, qint64 max_bytes, int backup_count)
    : _path(std::move(path)), _max_bytes(max_bytes), _backup_count(backup_count)
{
    if (!open_file())
        throw IoError(QStringLiteral("Unable to open log file %1: %2")
                          .arg(_path, QString::fromLocal8Bit(std::strerror(errno))));
}

RotatingLogFile::~RotatingLogFile()
{
    close();
}

bool RotatingLogFile::open_file()
{
    // Never waits on a named pipe or a device in the log's place.
    const int fd = fs::open_regular_file(_path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return false;
    struct stat info {};
    _size = ::fstat(fd, &info) == 0 ? static_cast<qint64>(info.st_size) : 0;
    _fd = fd;
    return true;
}

bool RotatingLogFile::reopen_file()
{
    try {
        return open_file();
    } catch (const fs::NotRegularFileError&) {
        return false;
    }
}

void RotatingLogFile::write(const QByteArray& record)
{
    QMutexLocker lock(&_mutex);
    if (_closed)
        return;
    // An empty file is never rotated: a single oversized record would otherwise leave an empty
    // backup behind and push a useful one out.
    if (_fd >= 0 && _max_bytes > 0 && _size > 0 && _size + record.size() >= _max_bytes)
        rotate();
    if (_fd < 0 && !reopen_file())
        return;
    if (write_all(_fd, record.constData(), record.size()))
        _size += record.size();
}

void RotatingLogFile::rotate()
{
    ::close(_fd);
    _fd = -1;
    std::error_code ec;
    auto backup = [this](int n) { return to_fs_path(_path + QLatin1Char('.') + QString::number(n)); };
    for (int n = _backup_count - 1; n >= 1; --n) {
        if (std::filesystem::exists(backup(n), ec))
            std::filesystem::rename(backup(n), backup(n + 1), ec);
    }
    if (_backup_count > 0)
        std::filesystem::rename(to_fs_path(_path), backup(1), ec);
    else
        std::filesystem::resize_file(to_fs_path(_path), 0, ec);
    // When the rename failed the old file is reopened and keeps growing; the record is not lost.
    reopen_file();
}

void RotatingLogFile::close()
{
    QMutexLocker lock(&_mutex);
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
    _closed = true;
}

} // namespace velmoran
