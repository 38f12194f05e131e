#pragma once

#include "app_paths.h"

#include "database/db_manager.h"

#include <QString>
#include <QDateTime>
#include <QStringList>

#include <functional>
#include <optional>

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

// A file an import or an OCR run is about to put into the library, noted in the journal of work
// in flight (under the storage root) before the file can appear there. A start after a kill takes
// that file out of the library when it holds the noted content and no source names it; a library
// file no source names and nothing noted is never taken on its own (it may come from a database
// put back from a copy, a second storage folder or a sync tool) but kept and told. The note goes
// with this object: keep it until the row that names the file was committed or the file removed.
// A note that cannot be written is logged and the write goes on without it.
class LibraryWriteNote {
public:
    // `digest`: the MD5 digest (hex) of the file about to be written.
    LibraryWriteNote(const RuntimePaths& paths, const QString& digest);
    ~LibraryWriteNote();
    LibraryWriteNote(const LibraryWriteNote&) = delete;
    LibraryWriteNote& operator=(const LibraryWriteNote&) = delete;

    // Before each name the write tries: the file may appear at `path` now.
    void naming(const QString& path);

private:
    QString _journal;
    QString _digest;
    QString _note;
};

// The MD5 digest of a file in hex, as imports store it in `file_hash`; empty when unreadable.
QString file_digest(const QString& path);

// Counts a change of the library (a file imported, an OCR output put in place) inside the
// caller's open transaction on `db`, after its own writes and right before its commit: the record
// in the library folder moves on at once, the database's ledger with the commit. A database put
// back from a copy made before the commit is then behind the library, and the sweep stands still
// and asks instead of acting on a ledger that no longer describes the library; so is the database
// of a process killed between the two. Failures are logged and raised: the change fails with
// them, its transaction rolled back by the caller.
void count_library_change(LoggingConnection& db, const RuntimePaths& paths);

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

// The clocks a start reads: the system time, and the boot clock (time since this boot, suspend
// included) with the boot's id, which nobody can set.
struct SweepClock {
    QDateTime wall;
    QString boot_id;
    qint64 boot_ms = -1;

    static SweepClock system();
};

// Library files the sweep keeps although no source names them, and that the user has not been
// told about: files that were in the library before this database began, files whose source row
// went without them, or a database moved aside as damaged that may still name them.
struct KeptLibraryFiles {
    QString folder;            // the library folder
    QStringList names;         // file names in that folder, sorted
    qint64 bytes = 0;          // their size together
    QStringList damaged;       // databases moved aside as damaged, beside the current one
};

struct LibrarySweep {
    QStringList moved;                       // library paths moved to the holding folder
    std::optional<KeptLibraryFiles> to_tell; // kept for a reason that does not pass by itself
};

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
// was pointed at it. The database keeps a ledger of the files the library held (by name and
// digest) and when the ledger began; a file is taken out of the library only when the ledger
// accounts for every other library file and the file itself is the noted write of a killed
// process (LibraryWriteNote) or the user let the sweep take it. Rows whose file is gone, or lies
// in another storage folder's library (a moved or copied storage folder), are pointed at the file
// of the same name and digest in this library; a held file goes back to a row only when its
// digest is the row's. Nothing is moved while a row names a missing file or one outside the
// library, while the database is behind the library (put back from an older copy; the user is
// asked), while a database moved aside as damaged lies beside the current one (until the user
// answered for it), or while the holding folder's record cannot be read. The others leave
// the library for "data/library/.unnamed/<time>/", where each batch is kept 30 days of time that
// really passed (the boot clock within one boot, at most a week per start across boots, never
// counting a clock set back and forth twice) before it goes. Only a process holding the instance
// lease moves anything.
LibrarySweep sweep_library(const RuntimePaths& paths, const SweepClock& clock);
// The moved paths of a sweep at the system's clocks.
QStringList remove_library_orphans(const RuntimePaths& paths);

// Notes in the ledger, inside the caller's transaction on `db`, that the library file `path` (by
// its digest) now belongs to the source `source_id`: a file that replaced the one the source's
// import picked, so that its digest is known when the file is held and named again. Paths outside
// the library folder are ignored.
void note_library_file(LoggingConnection& db, const QString& path, qint64 source_id);

// The user's answer to `kept`: keep the files where they are for good (the sweep no longer waits
// for them), or let the sweep take them like any other library file no source names (held 30 days
// first). Either way the damaged databases named in `kept`, and a database behind the library, no
// longer stop the sweep.
void answer_kept_library_files(const RuntimePaths& paths, const KeptLibraryFiles& kept, bool let_sweep_take);

// For tests: called with a folder's path right before the removal of work folders enters it.
std::function<void(const QString&)>& _before_entering_folder_hook();
// For tests: the device the removal of work folders takes the entry at a path to lie on, given
// the one it really lies on (standing in for a mount inside a work folder).
std::function<dev_t(const QString&, dev_t)>& _entry_device_hook();

} // namespace velmoran::startup_sweep
