#pragma once

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <cstring>

namespace velmoran::test {

// A field of this process's /proc status in kilobytes ("VmRSS:", or "VmHWM:" for the peak
// resident size so far); -1 when it cannot be read.
inline qint64 process_status_kb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace velmoran::test
