#pragma once

#include <QByteArray>
#include <QString>

namespace velmoran::fs {

// The temporary name a durable write uses beside `target`: "." + file name + "." + process id +
// "." + thread id + ".tmp", so concurrent writers never share one.
QString temporary_path_for(const QString& target);

// Writes `data` to a temporary file beside `target`, flushes and syncs it, renames it over the
// target in one atomic step and syncs the folder. The temporary file is removed in every case;
// on failure the previous target is left whole. Throws IoError.
void write_file_atomic(const QString& target, const QByteArray& data, const QString& temporary = {});

// Reads a whole file; throws IoError when it cannot be opened or read.
QByteArray read_file(const QString& path);

} // namespace velmoran::fs
