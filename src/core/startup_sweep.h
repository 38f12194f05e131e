#pragma once

#include "app_paths.h"

#include <QString>
#include <QStringList>

namespace velmoran::startup_sweep {

// The template of a work folder in the system's temporary folder for `purpose` ("ocr"): its name
// carries this process's id, so that a later start can tell a folder of a killed process from
// one still in use. For QTemporaryDir.
QString work_folder_template(const QString& purpose);

// The temporary file of a write into a folder the user chose, outside the storage root where the
// sweep looks on its own: ".NAME.<process id>.<random id>.tmp" beside `target`. Its path is noted
// in the export journal (under the storage root) before the temporary can exist, and the note is
// dropped when this object goes, after the temporary was renamed or removed; a start after a kill
// finds the note and removes exactly that file. A note that cannot be written is logged and the
// write goes on without it.
class NotedTemporary {
public:
    NotedTemporary(const RuntimePaths& paths, const QString& target);
    ~NotedTemporary();
    NotedTemporary(const NotedTemporary&) = delete;
    NotedTemporary& operator=(const NotedTemporary&) = delete;

    const QString& path() const { return _path; }

private:
    QString _path;
    QString _note;
};

// What killed work leaves behind, removed before the database is opened: durable-write
// temporaries of processes that are gone, in every folder under the storage root (links are not
// followed); the temporaries of NotedTemporary whose process is gone (only the file its note
// names, and only when that is a regular file whose name carries the note's own process and
// random id); import copies that never got their name (".NAME.<id>.part" in the library: only one
// primary instance runs, so none is in use at start); and the work folders of
// work_folder_template whose process is gone. Returns the paths removed.
QStringList remove_leftovers(const RuntimePaths& paths);

// Library files that no source row points to, once the database is open: the copy of an import
// killed before its row was committed, or an OCR output whose run was killed before the source
// was pointed at it. A file some row names (by its stored path or by where that path really
// leads) always stays. The others leave the library for "data/library/.unnamed/<time>/", where
// they are kept 30 days before they go (a database restored by hand from an older copy names
// fewer files than the library holds). Nothing is moved when the library has no rows at all, or
// when a database moved aside as damaged lies beside the current one: its rows may name these
// files. Returns the library paths moved.
QStringList remove_library_orphans(const RuntimePaths& paths);

} // namespace velmoran::startup_sweep
