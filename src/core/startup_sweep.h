#pragma once

#include "app_paths.h"

#include <QString>
#include <QStringList>

namespace velmoran::startup_sweep {

// The template of a work folder in the system's temporary folder for `purpose` ("ocr"): its name
// carries this process's id, so that a later start can tell a folder of a killed process from
// one still in use. For QTemporaryDir.
QString work_folder_template(const QString& purpose);

// What killed work leaves behind, removed before the database is opened: durable-write
// temporaries of processes that are gone, in every folder under the storage root (links are not
// followed); import copies that never got their name (".NAME.<id>.part" in the library: only one
// primary instance runs, so none is in use at start); and the work folders of
// work_folder_template whose process is gone. Returns the paths removed.
QStringList remove_leftovers(const RuntimePaths& paths);

// Library files that no source row points to, once the database is open: the copy of an import
// killed before its row was committed, or an OCR output whose run was killed before the source
// was pointed at it. A file some row names (by its stored path or by where that path really
// leads) always stays. Nothing is removed when the library has no rows at all, or when a database
// moved aside or kept before a repair lies beside the current one: its rows may name these
// files. Returns the paths removed.
QStringList remove_library_orphans(const RuntimePaths& paths);

} // namespace velmoran::startup_sweep
