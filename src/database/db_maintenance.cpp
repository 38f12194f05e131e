/*
 * Works on whole database files through its own short-lived SQLite handles: one function copies a
 * database page by page, the other rewrites stored source paths in a single transaction. Both open
 * their handles through the same helper, which also sets the lock wait, and both report failing
 * writes as DatabaseError. The handles close when the function leaves, so an uncommitted
 * transaction ends without effect.
 */
#include "database/db_maintenance.h"

#include "database/db_manager.h"

#include <QFile>

#include <sqlite3.h>

#include <utility>
#include <vector>

namespace velmoran::database {

namespace {

// Closes the handle on every way out.
struct Handle {
    sqlite3* db = nullptr;
    ~Handle() { sqlite3_close_v2(db); }
};

[[noreturn]] void fail(sqlite3* db, const QString& what)
{
    // A null handle means that SQLite could not even allocate one, so there is no error state to
    // ask. The low byte of a code is its primary code: 266 & 0xFF gives 10.
    const int code = db ? sqlite3_errcode(db) : SQLITE_ERROR;
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
    throw DatabaseError(what + QStringLiteral(": ") + message, code & 0xFF, code);
}

void open(Handle& handle, const QString& path, int flags)
{
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &handle.db, flags | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK)
        fail(handle.db, QStringLiteral("Cannot open %1").arg(path));
    sqlite3_busy_timeout(handle.db, 10000);
}

} // namespace

void copy_database(const QString& from, const QString& to)
{
    Handle source;
    Handle target;
    open(source, from, SQLITE_OPEN_READONLY);
    open(target, to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The target comes first in this call, and SQLite records a failed start in the target's
    // handle, which is why the error is read from there.
    sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.db, "main");
    if (!backup)
        fail(target.db, QStringLiteral("Cannot copy %1").arg(from));
    // With -1 every page is copied in one call. Only SQLITE_DONE means a complete copy; a lock
    // that outlasts the wait counts as a failure and is not retried.
    const int step = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE)
        fail(target.db, QStringLiteral("Cannot copy %1").arg(from));
}

int rewrite_source_paths(const QString& path, const std::function<QString(const QString&)>& rewrite)
{
    Handle handle;
    open(handle, path, SQLITE_OPEN_READWRITE);

    // Gathered first and written later, so the table does not change under the running SELECT.
    std::vector<std::pair<qint64, QString>> updates;
    {
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(handle.db, "SELECT id, file_path FROM sources", -1, &select, nullptr) != SQLITE_OK)
            return 0; // no sources table: nothing to rewrite
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
            const QString stored = text ? QString::fromUtf8(text) : QString();
            // Trimming serves this test alone; rewrite gets the stored text with its spaces.
            if (stored.trimmed().isEmpty())
                continue;
            const QString rewritten = rewrite(stored);
            if (rewritten != stored)
                updates.emplace_back(sqlite3_column_int64(select, 0), rewritten);
        }
        sqlite3_finalize(select);
        if (rc != SQLITE_DONE)
            return 0;
    }
    if (updates.empty())
        return 0;

    if (sqlite3_exec(handle.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(handle.db, QStringLiteral("Cannot rewrite paths in %1").arg(path));
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(handle.db, "UPDATE sources SET file_path = ? WHERE id = ?", -1, &update, nullptr)
        != SQLITE_OK)
        fail(handle.db, QStringLiteral("Cannot rewrite paths in %1").arg(path));
    for (const auto& [id, new_path] : updates) {
        const QByteArray utf8 = new_path.toUtf8();
        sqlite3_bind_text(update, 1, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 2, id);
        if (sqlite3_step(update) != SQLITE_DONE) {
            sqlite3_finalize(update);
            const QString what = QStringLiteral("Cannot rewrite paths in %1").arg(path);
            // Read before the ROLLBACK, which would overwrite the handle's error state.
            const int code = sqlite3_errcode(handle.db);
            const QString message = QString::fromUtf8(sqlite3_errmsg(handle.db));
            sqlite3_exec(handle.db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw DatabaseError(what + QStringLiteral(": ") + message, code & 0xFF, code);
        }
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    if (sqlite3_exec(handle.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(handle.db, QStringLiteral("Cannot rewrite paths in %1").arg(path));
    return static_cast<int>(updates.size());
}

} // namespace velmoran::database
