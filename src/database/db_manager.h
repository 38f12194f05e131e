#pragma once

#include "util/errors.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A thin layer of our own over the SQLite C API. Nothing of SQLite's own types crosses this
// header: values are QVariants (an invalid QVariant is SQL NULL; integers come back as qint64,
// reals as double, text as QString, blobs as QByteArray).

namespace velmoran {

// A failure reported by SQLite or by this layer (binding, closed connection, misuse).
class DatabaseError : public Error {
public:
    // `code` and `extended_code` are SQLite's result codes; 1 is SQLITE_ERROR.
    explicit DatabaseError(const QString& message, int code = 1, int extended_code = 1);
    int code() const { return _code; }
    int extended_code() const { return _extended_code; }

private:
    int _code;
    int _extended_code;
};

// Raised by every operation on a connection that has been closed.
class ClosedDatabaseError : public DatabaseError {
public:
    ClosedDatabaseError();
};

// One result row, addressable by position and by column name (names match without regard to
// ASCII case, the first column of that name wins).
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const QStringList> columns, QVariantList values);

    int size() const { return static_cast<int>(_values.size()); }
    const QStringList& columns() const;
    const QVariantList& values() const { return _values; }
    bool contains(const QString& column) const;

    // Throw Error for an unknown column or a position out of range.
    const QVariant& value(int index) const;
    const QVariant& value(const QString& column) const;
    const QVariant& operator[](int index) const { return value(index); }
    const QVariant& operator[](const QString& column) const { return value(column); }
    bool is_null(const QString& column) const;

    // Column name to value, for the managers' string-keyed records.
    QVariantMap to_map() const;

private:
    int index_of(const QString& column) const;

    std::shared_ptr<const QStringList> _columns;
    QVariantList _values;
};

// The finished result of one statement, batch or script: every row is read before the call
// returns, so no statement stays open behind a cursor.
class Cursor {
public:
    Cursor() = default;
    Cursor(QStringList columns, std::vector<Row> rows, qint64 rowcount, qint64 lastrowid);

    // The next row, or nothing when all rows have been fetched.
    std::optional<Row> fetchone();
    // Every row not fetched yet.
    std::vector<Row> fetchall();

    const QStringList& columns() const { return _columns; }
    // Rows changed by INSERT/UPDATE/DELETE/REPLACE (summed over a batch); -1 for other statements.
    qint64 rowcount() const { return _rowcount; }
    // The connection's last inserted rowid after the statement.
    qint64 lastrowid() const { return _lastrowid; }

private:
    QStringList _columns;
    std::vector<Row> _rows;
    std::size_t _next = 0;
    qint64 _rowcount = -1;
    qint64 _lastrowid = 0;
};

// A savepoint name made of a fixed lower-case prefix and a positive id ("delete_citation_12").
// Only this type reaches the SAVEPOINT statements, so no outside text becomes part of them.
class SavepointName {
public:
    // Throws Error unless `prefix` is [a-z][a-z0-9_]* and `id` is greater than 0.
    static SavepointName make(const QString& prefix, qint64 id);
    const QString& text() const { return _text; }

private:
    explicit SavepointName(QString text) : _text(std::move(text)) {}
    QString _text;
};

// One SQLite connection. execute, executemany, executescript and commit report a failure (log
// entry and critical error dialog) and raise it again unchanged; rollback and close are plain.
//
// Transactions: a data-changing statement (INSERT, UPDATE, DELETE, REPLACE, or a WITH statement
// that writes) opens a deferred transaction when none is open; reads and schema statements open
// none; the transaction stays open until commit() or rollback(). commit() with nothing open does
// nothing; but when a failed statement made SQLite end the caller's open transaction on its own (an
// I/O error, a full disk, a trigger's RAISE(ROLLBACK)), the next commit() raises instead of passing
// for the commit of work that is gone. That loss belongs to the transaction that suffered it: a
// rollback() forgets it, and so does the opening of the next transaction (a data-changing
// statement's own, an explicit BEGIN or a SAVEPOINT), which commits as usual. executescript()
// commits only what is open, so a lost transaction never fails a script.
//
// Every operation is serialised on the connection, so DatabaseManager::close may close it from
// another thread: a statement running at that moment finishes first, later calls raise
// ClosedDatabaseError.
class LoggingConnection {
public:
    ~LoggingConnection();
    LoggingConnection(const LoggingConnection&) = delete;
    LoggingConnection& operator=(const LoggingConnection&) = delete;

    // One statement with positional `?` parameters.
    Cursor execute(const QString& sql, const QVariantList& parameters = {});
    // The statement once per parameter row, in one pass.
    Cursor executemany(const QString& sql, const QList<QVariantList>& parameter_rows);
    // Commits an open transaction, then runs the script's statements one by one as they stand.
    Cursor executescript(const QString& script);
    void commit();

    // Nothing to do on a closed connection: closing rolled back what was open.
    void rollback();
    void close();
    bool is_closed() const;
    bool in_transaction() const;
    QString path() const;

    // Nested atomic work; go through the reporting path like any statement.
    void savepoint(const SavepointName& name);
    void release_savepoint(const SavepointName& name);
    void rollback_to_savepoint(const SavepointName& name);

    // Registers a deterministic SQL function of `argument_count` arguments on this connection.
    using ScalarFunction = std::function<QVariant(const QVariantList& arguments)>;
    void create_function(const QString& name, int argument_count, ScalarFunction function);

private:
    friend class DatabaseManager;
    friend class PlainConnection;
    struct Impl;
    explicit LoggingConnection(std::unique_ptr<Impl> impl);

    // Opens `path` with the fixed connection settings; raises without reporting.
    static std::shared_ptr<LoggingConnection> open(const QString& path);
    // The unreported statement path (pragmas and the liveness probe of connect).
    Cursor execute_plain(const QString& sql);

    std::unique_ptr<Impl> _impl;
};

// A connection to a database file of its own (a semantic index's lexical table), outside the
// per-thread bookkeeping and without the reporting path: a failure is raised as DatabaseError and
// nothing else, since a damaged index is an answer for its caller, never a critical dialog.
// Transactions behave as on LoggingConnection. Closed when destroyed.
class PlainConnection {
public:
    enum class Mode {
        // Opened by URI with mode=ro, so a missing file is never created by a reader.
        ReadOnly,
        ReadWriteCreate,
    };

    static std::unique_ptr<PlainConnection> open(const QString& path, Mode mode, int busy_timeout_ms);
    ~PlainConnection();
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;

    Cursor execute(const QString& sql, const QVariantList& parameters = {});
    Cursor executemany(const QString& sql, const QList<QVariantList>& parameter_rows);
    void commit();
    void rollback();
    void close();

private:
    explicit PlainConnection(std::unique_ptr<LoggingConnection::Impl> impl);
    std::unique_ptr<LoggingConnection::Impl> _impl;
};

// Hands every thread a connection of its own to the database file of RuntimePaths and keeps the
// list of open connections for the exit path.
class DatabaseManager {
public:
    DatabaseManager() = delete;

    // The calling thread's connection: opened on first use, and again when the one it had was
    // closed meanwhile. Opening failures are raised without the dialog.
    static std::shared_ptr<LoggingConnection> connect();
    // Closes and forgets the calling thread's connection, if any.
    static void close_current_thread();
    // Closes every listed connection (from any thread) and clears the calling thread's slot.
    static void close();
    // Creates the schema and brings an older database up to date; raises on failure.
    static void initialize_schema();
    // Drops the error dialogs that failing statements on the GUI thread asked for and that have
    // not been shown yet (they are logged all the same): a start that explains the failure in a
    // dialog of its own shows that one alone.
    static void discard_pending_error_dialogs();

    // The number of listed connections (for the exit path's checks and tests).
    static int open_connection_count();
};

// Whitespace runs reduced to single blanks, cut to its first 240 characters.
QString _compact_sql(const QString& sql);

} // namespace velmoran
