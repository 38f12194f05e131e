#pragma once

#include "database/db_manager.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velmoran::database {

// Written into the header of every database this application creates or adopts ("VLMR"), with
// the schema generation as user_version: another program's SQLite file, or one written by a later
// generation, is recognised before anything is changed in it.
inline constexpr int APPLICATION_ID = 0x564C4D52;
inline constexpr int SCHEMA_GENERATION = 1;

// A database file that must not be opened as it stands. The file itself was left unchanged.
class DatabaseFileError : public DatabaseError {
public:
    enum class Kind {
        Foreign, // another program's SQLite file
        Newer,   // written by a later schema generation
        Locked,  // another process holds it
        Damaged, // SQLite's own check finds faults
        NotRegular, // a named pipe, a device or a folder at the path of the file or a side file
    };
    DatabaseFileError(Kind kind, QString path, const QString& message, QString detail = {}, QString kept_copy = {});

    Kind kind() const { return _kind; }
    const QString& path() const { return _path; }
    // The check's first finding, the generation found, or what stands at the path, depending on
    // the kind.
    const QString& detail() const { return _detail; }
    // Where a copy of a damaged file was kept; empty when none could be made.
    const QString& kept_copy() const { return _kept_copy; }

private:
    Kind _kind;
    QString _path;
    QString _detail;
    QString _kept_copy;
};

// Looks at the database file at `path` before the first connection writes to it, opening it
// read-only: something other than a regular file at its path or at a side file's path (-wal,
// -shm, -journal) throws NotRegular before SQLite opens anything there, which would wait on a
// named pipe without end; a missing or empty file passes; a file whose application id is another program's,
// or that has tables but not ours, throws Foreign; a later generation throws Newer; a file another
// process keeps locked for more than `lock_wait_ms` throws Locked; a file SQLite cannot read,
// also one it does not recognise as a database at all (a ruined first page), throws Damaged
// (after damage_report). Any other failure is left to the ordinary connection.
void check_database_file(const QString& path, int lock_wait_ms = 2000);

// Whether a database without our application id is one this application wrote before it set the
// id: its projects, sources and project links carry the columns every generation had.
bool has_our_tables(const QStringList& tables, const std::function<QStringList(const QString&)>& columns_of);

// Runs PRAGMA quick_check on the file; returns its findings, one per line, without the header
// lines that name the schema (empty when the file is sound). A file that cannot even be opened or
// read gives that failure as its only finding.
QStringList quick_check(const QString& path);

// A copy of the database (with its write-ahead log, if any) beside it, named after `label` and
// the time: "<name>.<label>-<yyyyMMdd-HHmmss>" (never an existing name). Returns the copy's path. Byte for byte, so that a
// damaged file is kept as it is. When an earlier copy under the same label holds the file's bytes
// as they are now, that copy is returned and no other is made. Throws IoError.
QString keep_copy(const QString& path, const QString& label);

// Whether SQLite answered a statement with "damaged" or "not a database".
bool is_damage_failure(const DatabaseError& failure);
// Whether SQLite answered that the disk is full.
bool is_disk_full(const DatabaseError& failure);

// The damaged-database answer for a failure of the first query: runs quick_check and, when it finds
// faults, keeps a copy and returns the error to show; nothing when the file is sound.
std::optional<DatabaseFileError> damage_report(const QString& path);

// Moves the database and its side files aside to "<name>.damaged-<time>" (nothing is deleted), so
// that the next start creates an empty database. Returns the new name of the main file. Throws
// IoError.
QString move_aside(const QString& path);

} // namespace velmoran::database
