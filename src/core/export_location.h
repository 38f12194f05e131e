#pragma once

#include <QString>

namespace velmoran {

// Remembers the folder of the last export that was written successfully, so that every save
// dialog for an export opens there while it still exists and is writable, else in the storage
// root's exports folder. Only a successful write may change it: a cancelled dialog or a failed
// write never calls record_success, so a good folder is never replaced by a useless one.
class ExportLocationService {
public:
    // The start path for a save dialog: directory() joined with the suggestion's base name
    // ("export" when that is empty).
    static QString initial_path(const QString& suggested_name);

    // Remembers the folder of `path` (just written) when it is an existing, writable folder.
    // Throws when the settings cannot be saved.
    static void record_success(const QString& path);

    // The remembered folder when it is usable, else fallback_directory().
    static QString directory();

    // The storage root's exports folder, created with its parents when missing.
    static QString fallback_directory();
};

} // namespace velmoran
