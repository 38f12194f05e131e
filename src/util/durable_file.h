#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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
// anything else (links, folders, other names), is left alone. Returns the paths removed; a file
// that cannot be removed is skipped.
QStringList remove_abandoned_temporaries(const QString& folder);

// Reads a whole file; throws IoError when it cannot be opened or read.
QByteArray read_file(const QString& path);

} // namespace velmoran::fs
