#pragma once

#include <QString>

#include <functional>

namespace velmoran::database {

// Copies the database at `from` to the new file `to` through SQLite's backup interface, so that
// commits still held in the source's write-ahead log come along. Throws DatabaseError.
void copy_database(const QString& from, const QString& to);

// Rewrites `sources.file_path` of the database at `path`, opened directly rather than through the
// per-thread connections: every non-blank path for which `rewrite` gives another text is updated,
// and the changes are committed once. A database without a readable `sources` table gives 0.
// Returns the number of rows changed; throws DatabaseError when an update fails.
int rewrite_source_paths(const QString& path, const std::function<QString(const QString&)>& rewrite);

} // namespace velmoran::database
