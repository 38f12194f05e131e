#pragma once

#include <QString>

#include <optional>

// Deleting folder trees under the storage root without ever following a symbolic link: a link is
// removed as a link wherever it appears, so nothing outside the tree is ever reached through one.
namespace velmoran::tree_removal {

// The path made absolute with every existing symbolic link followed; a missing tail stays as
// written.
QString resolve_non_strict(const QString& path);

// Whether `path` (resolved non-strictly) lies strictly inside `root` (resolved the same way).
bool lies_strictly_inside(const QString& path, const QString& root);

// Whether the path itself is a symbolic link (a broken one included).
bool is_symlink(const QString& path);
// Whether anything, a broken link included, exists at the path.
bool lexists(const QString& path);

// Removes `path`: a folder with everything below it, anything else (a link included) unlinked.
// Every entry is attempted; the first failure is thrown afterwards as IoError "<entry>: <reason>".
// A path that does not exist is not a failure.
void remove_path(const QString& path);

// Test seam: consulted before each removal of an entry; an answer is thrown as that entry's
// failure (the tests run as root, which no permission stops).
using FailureInjector = std::optional<QString> (*)(const QString& path);
void set_failure_injector(FailureInjector injector);

} // namespace velmoran::tree_removal
