#pragma once

#include "app_paths.h"

#include <QString>
#include <QDateTime>
#include <QStringList>

#include <functional>

#include <sys/types.h>

namespace velmoran::startup_sweep {

// The template of a work folder in the system's temporary folder for `purpose` ("ocr"): its name
// carries this process's id, so that a later start can tell a folder of a killed process from
// one still in use. For QTemporaryDir.
QString work_folder_template(const QString& purpose);

// The name a file is given in the library: `name` without its leading dots ("_" when nothing else
// is left). Every leftover that remove_leftovers and remove_library_leftovers take has a name
// that starts with a dot, so no library file can ever be taken for one.
QString library_file_name(const QString& name);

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
// random id); and the work folders of work_folder_template whose process is gone and that belong
// to this user (removed without ever following a link or crossing into another file system).
// The library folder is left to remove_library_leftovers, and in the folders below it (the held
// files) only the temporaries of the sweep's own records go. Only a process holding the instance
// lease removes anything. Returns the paths removed.
QStringList remove_leftovers(const RuntimePaths& paths);

// The leftovers in the library folder itself, once the database is open: durable-write
// temporaries of processes that are gone and import copies that never got their name
// (".NAME.<id>.part": only one primary instance runs, so none is in use at start). A library
// imported before its names were kept clear of these forms may hold a source's own file under
// such a name: a file whose name a source row names (by its stored path or by where that path
// really leads) always stays. Database failures are raised. Only a process holding the instance
// lease removes anything. Returns the paths removed.
QStringList remove_library_leftovers(const RuntimePaths& paths);

// Library files that no source row points to, once the database is open: the copy of an import
// killed before its row was committed, or an OCR output whose run was killed before the source
// was pointed at it. A file some row names (by its stored path or by where that path really
// leads) always stays, and a held file that a row names again is put back first. Nothing is moved
// while the database and the library disagree: a row names a file that does not exist or one
// outside the library folder (a moved storage folder), no row names any of the library's files
// (a new or emptied database; it stays unsure until it names every library file again), or a
// database moved aside as damaged lies beside the current one. The others leave the library for
// "data/library/.unnamed/<time>/", where they are kept 30 days by the holding folder's own clock
// (".sweep.json": it never runs backwards and steps at most a week per start) before they go.
// Only a process holding the instance lease moves anything. Returns the library paths moved.
QStringList remove_library_orphans(const RuntimePaths& paths);
// The same at the system time `now`.
QStringList remove_library_orphans(const RuntimePaths& paths, const QDateTime& now);

// For tests: called with a folder's path right before the removal of work folders enters it.
std::function<void(const QString&)>& _before_entering_folder_hook();
// For tests: the device the removal of work folders takes the entry at a path to lie on, given
// the one it really lies on (standing in for a mount inside a work folder).
std::function<dev_t(const QString&, dev_t)>& _entry_device_hook();

} // namespace velmoran::startup_sweep
