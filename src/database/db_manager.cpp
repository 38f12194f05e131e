/*
 * Gives each thread its own SQLite connection, keeps a shared list of them so that all can be
 * closed from one place, and prepares the schema. A statement passes from the connection's public
 * method, under its mutex, to a shared inner layer that compiles it, opens a transaction for data
 * changes, binds, steps and copies the rows out. That layer notes a transaction SQLite ended by
 * itself, so a later commit fails instead of claiming success. Logging connections also log
 * failures and ask for a dialog; plain ones only throw. Row changes open a transaction that the
 * caller has to commit.
 */
#include "database/db_manager.h"

#include "app_paths.h"
#include "core/error_handler.h"
#include "core/log.h"
#include "database/db_file_check.h"
#include "database/schema.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace velmoran {

namespace {

const Logger db_manager_log(QStringLiteral("database.db_manager"));

// A statement meets another connection's lock: wait this long before failing.
constexpr int LOCK_WAIT_MS = 10000;
constexpr int COMPACT_SQL_LIMIT = 240;

const QString DATABASE_ERROR_MESSAGE = QStringLiteral("A database error occurred.");

// Must run before the next call on the handle, since SQLite keeps only the latest error there. The
// low byte of a result code is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5,
// which is SQLITE_BUSY, so callers can compare codes without knowing the extended ones. Without a
// handle the text comes from the code alone.
DatabaseError error_from(sqlite3* db, int rc)
{
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db))
                               : QString::fromUtf8(sqlite3_errstr(rc));
    const int extended = db ? sqlite3_extended_errcode(db) : rc;
    return DatabaseError(message, rc & 0xff, extended);
}

struct StatementGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StatementGuard()
    {
        if (stmt)
            sqlite3_finalize(stmt);
    }
};

// The first keyword of a statement, after white space and comments, in upper case.
QByteArray first_keyword(const char* sql)
{
    const char* p = sql;
    for (;;) {
        while (*p && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v'))
            ++p;
        if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n')
                ++p;
            continue;
        }
        if (p[0] == '/' && p[1] == '*') {
            p += 2;
            while (*p && !(p[0] == '*' && p[1] == '/'))
                ++p;
            if (*p)
                p += 2;
            continue;
        }
        break;
    }
    QByteArray word;
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
        word.append(*p++);
    return word.toUpper();
}

// Statements that change rows open a transaction when none is open.
bool is_data_changing(sqlite3_stmt* stmt, const char* sql)
{
    const QByteArray keyword = first_keyword(sql);
    if (keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "REPLACE")
        return true;
    // WITH can introduce a SELECT as well as an INSERT, UPDATE or DELETE, so the compiled
    // statement decides. Statements such as CREATE TABLE give false here and commit on their own
    // when no transaction is open.
    return keyword == "WITH" && !sqlite3_stmt_readonly(stmt);
}

QVariant column_value(sqlite3_stmt* stmt, int index)
{
    // The storage class of this very value decides, not the column's declared type, because one
    // SQLite column may hold different classes. It is read before the accessors below, which may
    // convert the value.
    switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
        return QVariant(static_cast<qint64>(sqlite3_column_int64(stmt, index)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(stmt, index));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(stmt, index)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
        const int size = sqlite3_column_bytes(stmt, index);
        // SQLite returns a null pointer for an empty blob; the literal makes an empty array that
        // is not a null one.
        return QVariant(QByteArray(size ? data : "", size));
    }
    default:
        // An invalid QVariant stands for NULL, and Row::is_null depends on that.
        return QVariant();
    }
}

QVariant argument_value(sqlite3_value* value)
{
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        return QVariant(static_cast<qint64>(sqlite3_value_int64(value)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_value_double(value));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return QVariant(QString::fromUtf8(text, sqlite3_value_bytes(value)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_value_blob(value));
        const int size = sqlite3_value_bytes(value);
        return QVariant(QByteArray(size ? data : "", size));
    }
    default:
        return QVariant();
    }
}

enum class ValueKind { Null, Integer, Real, Text, Blob, Unsupported };

// Shared by parameter binding and function results, so both accept the same types. The QVariant's
// type decides, not its content: a null QString counts as Text and not as Null.
ValueKind value_kind(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return ValueKind::Null;
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return ValueKind::Integer;
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // SQLite integers are signed 64-bit. 9223372036854775807 still fits; one more would turn
        // negative in the conversion, so it is refused.
        return value.toULongLong() <= static_cast<qulonglong>(std::numeric_limits<qint64>::max())
                   ? ValueKind::Integer
                   : ValueKind::Unsupported;
    case QMetaType::Double:
    case QMetaType::Float:
        return ValueKind::Real;
    case QMetaType::QString:
        return ValueKind::Text;
    case QMetaType::QByteArray:
        return ValueKind::Blob;
    default:
        return ValueKind::Unsupported;
    }
}

// Positions start at 1, as SQLite counts them. SQLITE_TRANSIENT makes SQLite copy text and bytes
// at once, which is needed because the local arrays are gone before the statement is stepped.
void bind_parameter(sqlite3* db, sqlite3_stmt* stmt, int position, const QVariant& value)
{
    int rc = SQLITE_OK;
    switch (value_kind(value)) {
    case ValueKind::Null:
        rc = sqlite3_bind_null(stmt, position);
        break;
    case ValueKind::Integer:
        rc = sqlite3_bind_int64(stmt, position, value.toLongLong());
        break;
    case ValueKind::Real:
        rc = sqlite3_bind_double(stmt, position, value.toDouble());
        break;
    case ValueKind::Text: {
        const QByteArray utf8 = value.toString().toUtf8();
        rc = sqlite3_bind_text64(stmt, position, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    case ValueKind::Blob: {
        const QByteArray bytes = value.toByteArray();
        // Binding a null pointer would store NULL, so an empty blob is bound as a blob of length
        // zero.
        rc = bytes.isEmpty() ? sqlite3_bind_zeroblob(stmt, position, 0)
                             : sqlite3_bind_blob64(stmt, position, bytes.constData(),
                                                   static_cast<sqlite3_uint64>(bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    case ValueKind::Unsupported:
        throw DatabaseError(QStringLiteral("Error binding parameter %1: type '%2' is not supported.")
                                .arg(position)
                                .arg(QString::fromLatin1(value.typeName())));
    }
    if (rc != SQLITE_OK)
        throw error_from(db, rc);
}

void set_function_result(sqlite3_context* context, const QVariant& value)
{
    switch (value_kind(value)) {
    case ValueKind::Null:
        sqlite3_result_null(context);
        return;
    case ValueKind::Integer:
        sqlite3_result_int64(context, value.toLongLong());
        return;
    case ValueKind::Real:
        sqlite3_result_double(context, value.toDouble());
        return;
    case ValueKind::Text: {
        const QByteArray utf8 = value.toString().toUtf8();
        sqlite3_result_text64(context, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                              SQLITE_TRANSIENT, SQLITE_UTF8);
        return;
    }
    case ValueKind::Blob: {
        const QByteArray bytes = value.toByteArray();
        sqlite3_result_blob64(context, bytes.constData(), static_cast<sqlite3_uint64>(bytes.size()),
                              SQLITE_TRANSIENT);
        return;
    }
    case ValueKind::Unsupported:
        sqlite3_result_error(context, "unsupported result type of a user function", -1);
        return;
    }
}

void call_scalar_function(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    auto* function = static_cast<LoggingConnection::ScalarFunction*>(sqlite3_user_data(context));
    QVariantList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i)
        arguments << argument_value(argv[i]);
    // SQLite's C code calls this function, and an exception must not pass through its frames. Each
    // one becomes an SQL error, which reaches the caller as a DatabaseError from the running
    // statement.
    try {
        set_function_result(context, (*function)(arguments));
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    } catch (...) {
        sqlite3_result_error(context, "user function failed", -1);
    }
}

void destroy_scalar_function(void* data)
{
    delete static_cast<LoggingConnection::ScalarFunction*>(data);
}

// Asks for the critical error dialog. On the GUI thread the request goes through the event loop:
// a modal dialog opened right here would run a nested loop in which other work could commit this
// caller's half-done transaction before it gets to roll back.
// Raised to drop the dialogs requested before; see discard_pending_error_dialogs.
std::atomic<quint64> dialog_generation{0};

// The lambda copies the details and the current generation because on the GUI thread it runs after
// this function has returned. Say a request is queued at generation 4 and
// discard_pending_error_dialogs then raises it to 5: the numbers differ and the dialog is dropped.
// Other threads, and a process without an application object, run it at once.
void request_database_dialog(const QString& details)
{
    QCoreApplication* app = QCoreApplication::instance();
    const quint64 generation = dialog_generation.load();
    const auto notify = [details, generation] {
        if (generation != dialog_generation.load()) {
            db_manager_log.info(QStringLiteral("A database error dialog was dropped for a later explanation"));
            return;
        }
        // Nothing may escape: the callers are inside a catch block about to rethrow, and a second
        // exception would replace the database failure.
        try {
            error_handler::notify_database_error(DATABASE_ERROR_MESSAGE, details);
        } catch (const std::exception& e) {
            db_manager_log.exception(LogLevel::Error, QStringLiteral("Could not report a database error."), e);
        } catch (...) {
            db_manager_log.error(QStringLiteral("Could not report a database error."));
        }
    };
    if (app && QThread::currentThread() == app->thread()) {
        QMetaObject::invokeMethod(app, notify, Qt::QueuedConnection);
        return;
    }
    notify();
}

void report_failure(const QString& log_text, const QString& details, const DatabaseError& error)
{
    db_manager_log.exception(LogLevel::Error, log_text, error);
    request_database_dialog(details);
}

// Folds only A to Z by adding 32, so "ID" matches "id" (73 + 32 = 105) while accented letters must
// match exactly. That is how SQLite compares column names, and it does not depend on the locale.
bool ascii_equal_ignoring_case(const QString& a, const QString& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char16_t>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char16_t>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// ---- errors ----------------------------------------------------------------------------------

DatabaseError::DatabaseError(const QString& message, int code, int extended_code)
    : Error(message), _code(code), _extended_code(extended_code)
{
}

// A type of its own, so that connect can tell a handle closed by another thread from other
// failures; code that catches DatabaseError still sees it.
ClosedDatabaseError::ClosedDatabaseError()
    : DatabaseError(QStringLiteral("Cannot operate on a closed database."), SQLITE_MISUSE, SQLITE_MISUSE)
{
}

// ---- rows and cursors ------------------------------------------------------------------------

Row::Row(std::shared_ptr<const QStringList> columns, QVariantList values)
    : _columns(std::move(columns)), _values(std::move(values))
{
}

const QStringList& Row::columns() const
{
    static const QStringList none;
    return _columns ? *_columns : none;
}

// The first match wins when names repeat: for two result columns named "id" the name finds the
// first, and the second value is reached by index only.
int Row::index_of(const QString& column) const
{
    const QStringList& names = columns();
    for (int i = 0; i < names.size(); ++i) {
        if (ascii_equal_ignoring_case(names[i], column))
            return i;
    }
    return -1;
}

bool Row::contains(const QString& column) const
{
    return index_of(column) >= 0;
}

const QVariant& Row::value(int index) const
{
    if (index < 0 || index >= _values.size())
        throw Error(QStringLiteral("Row has no column at position %1.").arg(index));
    return _values[index];
}

const QVariant& Row::value(const QString& column) const
{
    const int index = index_of(column);
    if (index < 0)
        throw Error(QStringLiteral("Row has no column named %1.").arg(column));
    return _values[index];
}

// An unknown column throws through value and does not count as NULL.
bool Row::is_null(const QString& column) const
{
    return !value(column).isValid();
}

// With repeated names the later value replaces the earlier one, the opposite of lookup by name.
// Keys keep the case of the column name, so a search in the map is case-sensitive.
QVariantMap Row::to_map() const
{
    QVariantMap map;
    const QStringList& names = columns();
    for (int i = 0; i < names.size() && i < _values.size(); ++i)
        map.insert(names[i], _values[i]);
    return map;
}

Cursor::Cursor(QStringList columns, std::vector<Row> rows, qint64 rowcount, qint64 lastrowid)
    : _columns(std::move(columns)), _rows(std::move(rows)), _rowcount(rowcount), _lastrowid(lastrowid)
{
}

std::optional<Row> Cursor::fetchone()
{
    if (_next >= _rows.size())
        return std::nullopt;
    return _rows[_next++];
}

std::vector<Row> Cursor::fetchall()
{
    std::vector<Row> rest(_rows.begin() + static_cast<std::ptrdiff_t>(_next), _rows.end());
    _next = _rows.size();
    return rest;
}

// ---- savepoint names -------------------------------------------------------------------------

SavepointName SavepointName::make(const QString& prefix, qint64 id)
{
    // The name becomes part of the SQL text, where no parameter can be bound, so only a lower-case
    // letter followed by lower-case letters, digits and underscores gets through.
    bool valid = !prefix.isEmpty() && prefix[0] >= QLatin1Char('a') && prefix[0] <= QLatin1Char('z');
    for (const QChar c : prefix) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                             || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
        valid = valid && allowed;
    }
    if (!valid)
        throw Error(QStringLiteral("Invalid savepoint prefix."));
    if (id <= 0)
        throw Error(QStringLiteral("Invalid savepoint id: %1.").arg(id));
    // Prefixes "import" and "import_" with id 7 both give "import_7", so they name the same
    // savepoint.
    const QString separator = prefix.endsWith(QLatin1Char('_')) ? QString() : QStringLiteral("_");
    return SavepointName(prefix + separator + QString::number(id));
}

// ---- connection ------------------------------------------------------------------------------

struct LoggingConnection::Impl {
    // Serialises every use of the handle, including close from another thread.
    mutable std::mutex mutex;
    // Null once closed: a closed connection never keeps a handle that could be reused.
    sqlite3* db = nullptr;
    // Set before the connection is handed out and not changed afterwards, so path() reads it
    // without the mutex.
    QString path;

    sqlite3* handle() const
    {
        if (!db)
            throw ClosedDatabaseError();
        return db;
    }

    // The failure of a statement inside an open transaction after which SQLite had ended that
    // transaction on its own (an I/O or memory error, a full disk, a trigger's RAISE(ROLLBACK)):
    // what the caller wrote in it is gone although nobody rolled back, so its commit must not pass
    // for one. It belongs to that transaction alone: kept until the next commit or rollback, or
    // until the next transaction opens (this layer's own BEGIN, an explicit BEGIN or SAVEPOINT),
    // since the connection is the thread's and the next transaction may be another component's
    // that never heard of the loss.
    std::optional<DatabaseError> ended_by;

    void step_plain_statement(const char* sql)
    {
        const int rc = sqlite3_exec(handle(), sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            throw error_from(db, rc);
    }

    // Commits what is open. A transaction that ended under a failed statement fails the commit
    // instead: the caller's work is not reported saved when it is gone. With nothing opened there
    // is nothing to do.
    void commit_open()
    {
        sqlite3* connection = handle();
        if (ended_by) {
            const DatabaseError cause = *ended_by;
            // Cleared before the ROLLBACK can throw, so that one lost transaction fails one commit
            // and not the next one as well.
            ended_by.reset();
            if (!sqlite3_get_autocommit(connection))
                step_plain_statement("ROLLBACK");
            throw DatabaseError(QStringLiteral("The transaction was ended by a failed statement (%1); nothing of it "
                                               "was saved.")
                                    .arg(cause.message()),
                                cause.code(), cause.extended_code());
        }
        // COMMIT without an open transaction is an error in SQLite, hence the test. When it fails
        // on a lock, the transaction stays open and the caller can commit again or roll back.
        if (!sqlite3_get_autocommit(connection))
            step_plain_statement("COMMIT");
    }

    void rollback_open()
    {
        ended_by.reset();
        if (db && !sqlite3_get_autocommit(db))
            step_plain_statement("ROLLBACK");
    }

    // Runs one statement once per parameter row. Rows are kept only for a single run.
    Cursor run(const QString& sql, const QList<QVariantList>& parameter_rows, bool keep_rows)
    {
        // Only a transaction open before the statement is the caller's; one this layer opens for
        // the statement holds nothing but the statement that failed.
        const bool was_open = !sqlite3_get_autocommit(handle());
        try {
            Cursor cursor = run_statement(sql, parameter_rows, keep_rows);
            // Catches an explicit BEGIN or SAVEPOINT: the new transaction must not inherit the
            // loss of an earlier one.
            if (!was_open && !sqlite3_get_autocommit(db))
                ended_by.reset();
            return cursor;
        } catch (const DatabaseError& failure) {
            // Open before and closed now means that SQLite ended it. Example: one INSERT succeeds,
            // a second hits a full disk and SQLite rolls both back; the second throws here, and a
            // later commit throws too instead of finding nothing open and passing. An earlier
            // cause is not overwritten.
            if (was_open && db && sqlite3_get_autocommit(db) && !ended_by)
                ended_by = failure;
            throw;
        }
    }

    Cursor run_statement(const QString& sql, const QList<QVariantList>& parameter_rows, bool keep_rows)
    {
        sqlite3* connection = handle();
        const QByteArray utf8 = sql.toUtf8();
        StatementGuard statement;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(connection, utf8.constData(), static_cast<int>(utf8.size()) + 1,
                                    &statement.stmt, &tail);
        if (rc != SQLITE_OK)
            throw error_from(connection, rc);
        ensure_single_statement(connection, tail);
        if (!statement.stmt)
            return Cursor({}, {}, -1, sqlite3_last_insert_rowid(connection));

        const bool changes_rows = is_data_changing(statement.stmt, utf8.constData());
        // The transaction outlives the statement: later changes join it until the caller commits
        // or rolls back, and an ordinary failure such as a broken constraint does not close it.
        if (changes_rows && sqlite3_get_autocommit(connection)) {
            step_plain_statement("BEGIN");
            ended_by.reset();
        }

        const int column_count = sqlite3_column_count(statement.stmt);
        QStringList names;
        for (int i = 0; i < column_count; ++i)
            names << QString::fromUtf8(sqlite3_column_name(statement.stmt, i));
        const auto shared_names = std::make_shared<const QStringList>(names);

        std::vector<Row> rows;
        // -1 means that this kind of statement has no row count. Otherwise the runs add up: an
        // UPDATE that changes 5 rows for the first parameters and 2 for the second gives 7.
        qint64 rowcount = changes_rows ? 0 : -1;
        const int expected = sqlite3_bind_parameter_count(statement.stmt);
        for (const QVariantList& parameters : parameter_rows) {
            // A statement that has been stepped refuses new bindings until it is reset, and a
            // reset alone keeps the old values. Both calls together make each run start afresh.
            sqlite3_reset(statement.stmt);
            sqlite3_clear_bindings(statement.stmt);
            // Checked for each row, so a bad third row throws after two rows have run; what those
            // two changed stays in the open transaction until the caller rolls back.
            if (parameters.size() != expected) {
                throw DatabaseError(QStringLiteral("Incorrect number of bindings supplied. The current "
                                                   "statement uses %1, and there are %2 supplied.")
                                        .arg(expected)
                                        .arg(parameters.size()));
            }
            for (int i = 0; i < expected; ++i)
                bind_parameter(connection, statement.stmt, i + 1, parameters[i]);
            // Rows are stepped through to the end even when they are not kept, because the
            // statement is complete only at SQLITE_DONE. Values are copied at each row, as the
            // next step makes SQLite's pointers invalid.
            while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW) {
                if (!keep_rows)
                    continue;
                QVariantList values;
                values.reserve(column_count);
                for (int i = 0; i < column_count; ++i)
                    values << column_value(statement.stmt, i);
                rows.emplace_back(shared_names, std::move(values));
            }
            if (rc != SQLITE_DONE)
                throw error_from(connection, rc);
            if (changes_rows)
                rowcount += sqlite3_changes64(connection);
        }
        return Cursor(names, std::move(rows), rowcount, sqlite3_last_insert_rowid(connection));
    }

    // Compiles the rest of the text without running it. "DELETE FROM a; -- done" passes, as its
    // rest yields no statement; "SELECT 1; SELECT 2" is refused, and so is a rest that does not
    // compile.
    static void ensure_single_statement(sqlite3* connection, const char* tail)
    {
        while (tail && *tail) {
            StatementGuard next;
            const char* rest = nullptr;
            const int rc = sqlite3_prepare_v2(connection, tail, -1, &next.stmt, &rest);
            if (rc != SQLITE_OK || next.stmt)
                throw DatabaseError(QStringLiteral("You can only execute one statement at a time."));
            if (rest == tail)
                break;
            tail = rest;
        }
    }

    // Unlike run, this opens no transaction: each statement commits by itself unless the script
    // has its own BEGIN, so statements before a failing one keep their effect. Work the caller had
    // open is committed first.
    void run_script(const QString& script)
    {
        sqlite3* connection = handle();
        // With nothing open there is nothing of the caller's to commit: a transaction lost before
        // is answered by the commit or rollback of whoever wrote in it, not by this script.
        if (!sqlite3_get_autocommit(connection))
            commit_open();
        const QByteArray utf8 = script.toUtf8();
        const char* next = utf8.constData();
        while (next && *next) {
            StatementGuard statement;
            const char* tail = nullptr;
            // Compiled only after the previous statement has run, so a script can create a table
            // and fill it in the next statement.
            int rc = sqlite3_prepare_v2(connection, next, -1, &statement.stmt, &tail);
            if (rc != SQLITE_OK)
                throw error_from(connection, rc);
            if (tail == next)
                break;
            next = tail;
            if (!statement.stmt)
                continue;
            const bool was_open = !sqlite3_get_autocommit(connection);
            while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE)
                throw error_from(connection, rc);
            if (!was_open && !sqlite3_get_autocommit(connection))
                ended_by.reset();
        }
    }

    // A second close does nothing. SQLite rolls back a transaction still open at this point, so
    // uncommitted changes are lost.
    void close_handle()
    {
        if (!db)
            return;
        const int rc = sqlite3_close_v2(db);
        if (rc != SQLITE_OK)
            throw error_from(db, rc);
        db = nullptr;
        ended_by.reset();
    }
};

LoggingConnection::LoggingConnection(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

LoggingConnection::~LoggingConnection()
{
    std::lock_guard lock(_impl->mutex);
    if (_impl->db)
        sqlite3_close_v2(_impl->db);
    _impl->db = nullptr;
}

std::shared_ptr<LoggingConnection> LoggingConnection::open(const QString& path)
{
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message lives in the handle, so it is taken before closing. SQLite usually hands out
        // a handle even when opening fails, and that one has to be closed too.
        const DatabaseError error = error_from(db, rc);
        sqlite3_close_v2(db);
        throw error;
    }
    sqlite3_busy_timeout(db, LOCK_WAIT_MS);

    auto impl = std::make_unique<Impl>();
    impl->db = db;
    impl->path = path;
    std::shared_ptr<LoggingConnection> connection(new LoggingConnection(std::move(impl)));
    try {
        // This mode is stored in the file and lasts; the settings below belong to the connection
        // and are made at each open. execute_plain brings up no dialog when one of them fails.
        connection->execute_plain(QStringLiteral("PRAGMA journal_mode = WAL"));
    } catch (const DatabaseError&) {
        db_manager_log.warning(QStringLiteral("Could not enable SQLite WAL mode; using the existing journal mode."));
    }
    // A failure here leaves the connection unlisted; the shared pointer closes it.
    connection->execute_plain(QStringLiteral("PRAGMA synchronous = NORMAL"));
    connection->execute_plain(QStringLiteral("PRAGMA busy_timeout = %1").arg(LOCK_WAIT_MS));
    // SQLite by default leaves foreign keys unenforced on a new connection, and it ignores this
    // setting inside a transaction; none is open here.
    connection->execute_plain(QStringLiteral("PRAGMA foreign_keys = ON"));
    return connection;
}

// One empty parameter list makes the statement run once; an empty outer list would run it zero
// times. Failures are thrown without a log entry or dialog.
Cursor LoggingConnection::execute_plain(const QString& sql)
{
    std::lock_guard lock(_impl->mutex);
    return _impl->run(sql, {QVariantList()}, true);
}

Cursor LoggingConnection::execute(const QString& sql, const QVariantList& parameters)
{
    try {
        // The guard ends with the try block, so the mutex is free again when the catch block
        // reports: a dialog shown meanwhile does not block other users of the connection.
        std::lock_guard lock(_impl->mutex);
        return _impl->run(sql, {parameters}, true);
    } catch (const DatabaseError& e) {
        const QString compact = _compact_sql(sql);
        report_failure(QStringLiteral("Database query failed: ") + compact,
                       QStringLiteral("Query failed.\n\nSQL: ") + compact + QStringLiteral("\n\n") + e.message(), e);
        throw;
    }
}

// No rows are kept, so the cursor carries only the counts, the column names and the last row id.
// An empty list of parameter rows runs nothing.
Cursor LoggingConnection::executemany(const QString& sql, const QList<QVariantList>& parameter_rows)
{
    try {
        std::lock_guard lock(_impl->mutex);
        return _impl->run(sql, parameter_rows, false);
    } catch (const DatabaseError& e) {
        const QString compact = _compact_sql(sql);
        report_failure(QStringLiteral("Database batch query failed: ") + compact,
                       QStringLiteral("Batch query failed.\n\nSQL: ") + compact + QStringLiteral("\n\n")
                           + e.message(),
                       e);
        throw;
    }
}

Cursor LoggingConnection::executescript(const QString& script)
{
    try {
        std::lock_guard lock(_impl->mutex);
        _impl->run_script(script);
        return Cursor();
    } catch (const DatabaseError& e) {
        report_failure(QStringLiteral("Database script failed."),
                       QStringLiteral("Script execution failed.\n\n") + e.message(), e);
        throw;
    }
}

void LoggingConnection::commit()
{
    try {
        std::lock_guard lock(_impl->mutex);
        _impl->commit_open();
    } catch (const DatabaseError& e) {
        report_failure(QStringLiteral("Database commit failed."), QStringLiteral("Commit failed.\n\n") + e.message(), e);
        throw;
    }
}

void LoggingConnection::rollback()
{
    std::lock_guard lock(_impl->mutex);
    // Closing rolled back whatever was open; a handler's rollback must not replace its failure.
    _impl->rollback_open();
}

void LoggingConnection::close()
{
    std::lock_guard lock(_impl->mutex);
    _impl->close_handle();
}

bool LoggingConnection::is_closed() const
{
    std::lock_guard lock(_impl->mutex);
    return _impl->db == nullptr;
}

bool LoggingConnection::in_transaction() const
{
    std::lock_guard lock(_impl->mutex);
    return _impl->db && !sqlite3_get_autocommit(_impl->db);
}

QString LoggingConnection::path() const
{
    return _impl->path;
}

// Outside a transaction SAVEPOINT opens one, and releasing that outermost savepoint commits it.
void LoggingConnection::savepoint(const SavepointName& name)
{
    execute(QStringLiteral("SAVEPOINT ") + name.text());
}

void LoggingConnection::release_savepoint(const SavepointName& name)
{
    execute(QStringLiteral("RELEASE SAVEPOINT ") + name.text());
}

// Undoes the changes since the savepoint but leaves it in place, so it still has to be released.
void LoggingConnection::rollback_to_savepoint(const SavepointName& name)
{
    execute(QStringLiteral("ROLLBACK TO SAVEPOINT ") + name.text());
}

// The function runs while a statement holds this connection's mutex, which is not re-entrant, so
// it must not use the same connection. SQLITE_DETERMINISTIC also promises SQLite the same result
// for the same arguments.
void LoggingConnection::create_function(const QString& name, int argument_count, ScalarFunction function)
{
    std::lock_guard lock(_impl->mutex);
    sqlite3* db = _impl->handle();
    auto* data = new ScalarFunction(std::move(function));
    // SQLite owns `data` from here on, also when registration fails.
    const int rc = sqlite3_create_function_v2(db, name.toUtf8().constData(), argument_count,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC, data, call_scalar_function,
                                              nullptr, nullptr, destroy_scalar_function);
    if (rc != SQLITE_OK)
        throw error_from(db, rc);
}

// ---- manager ---------------------------------------------------------------------------------

namespace {

struct ManagerState {
    // Not re-entrant: guards the list, and is held for the whole schema initialisation.
    std::mutex lock;
    // Holds a reference of its own to each connection made by connect, so one whose thread ended
    // without close_current_thread stays open until close.
    std::vector<std::shared_ptr<LoggingConnection>> connections;
};

ManagerState& manager_state()
{
    static ManagerState state;
    return state;
}

thread_local std::shared_ptr<LoggingConnection> t_connection;

// Takes the manager lock, so it must not be called while that lock is held.
void forget_connection(const std::shared_ptr<LoggingConnection>& connection)
{
    ManagerState& state = manager_state();
    std::lock_guard lock(state.lock);
    auto& list = state.connections;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
}

} // namespace

// A thread keeps the same connection from call to call. A close on another thread can leave a
// closed one here, which is dropped and replaced.
std::shared_ptr<LoggingConnection> DatabaseManager::connect()
{
    if (t_connection) {
        bool closed = t_connection->is_closed();
        if (!closed) {
            try {
                // The connection can be closed between the test above and this query. Only that
                // case leads to a new connection; other failures go to the caller.
                t_connection->execute_plain(QStringLiteral("SELECT 1"));
            } catch (const ClosedDatabaseError&) {
                closed = true;
            }
        }
        if (closed) {
            forget_connection(t_connection);
            t_connection.reset();
        }
    }
    if (!t_connection) {
        const QString path = get_paths().db_path;
        QDir().mkpath(QFileInfo(path).absolutePath());
        std::shared_ptr<LoggingConnection> connection = LoggingConnection::open(path);
        t_connection = connection;
        ManagerState& state = manager_state();
        std::lock_guard lock(state.lock);
        state.connections.push_back(std::move(connection));
    }
    return t_connection;
}

void DatabaseManager::close_current_thread()
{
    // Taken out of the thread variable and the list first, so the next connect opens a new
    // connection even when closing fails.
    std::shared_ptr<LoggingConnection> connection = std::move(t_connection);
    t_connection.reset();
    if (!connection)
        return;
    forget_connection(connection);
    try {
        connection->close();
    } catch (const std::exception& e) {
        db_manager_log.exception(LogLevel::Error, QStringLiteral("Failed to close the current thread's SQLite connection."), e);
    }
}

void DatabaseManager::close()
{
    std::vector<std::shared_ptr<LoggingConnection>> connections;
    {
        ManagerState& state = manager_state();
        std::lock_guard lock(state.lock);
        // The list is emptied under the lock and its connections are closed outside it, as closing
        // waits for a statement that is still running and would hold up the other users of the
        // list.
        connections.swap(state.connections);
    }
    for (const auto& connection : connections) {
        try {
            connection->close();
        } catch (const std::exception& e) {
            db_manager_log.exception(LogLevel::Error, QStringLiteral("Failed to close SQLite connection."), e);
        }
    }
    // Clears this thread's reference only; other threads find theirs closed at their next connect.
    t_connection.reset();
}

int DatabaseManager::open_connection_count()
{
    ManagerState& state = manager_state();
    std::lock_guard lock(state.lock);
    return static_cast<int>(state.connections.size());
}

void DatabaseManager::discard_pending_error_dialogs()
{
    // Requests already queued hold the old number and are dropped when their turn comes; later
    // ones take the new number and are shown.
    ++dialog_generation;
}

void DatabaseManager::initialize_schema()
{
    const QString path = get_paths().db_path;
    // Before the first connection, which switches the file to write-ahead logging: another
    // program's file, a later generation's or a locked one is refused untouched.
    database::check_database_file(path);
    // The connection first: connect takes the same lock, which is not re-entrant.
    std::shared_ptr<LoggingConnection> connection = connect();
    ManagerState& state = manager_state();
    // While this is held, nothing called on this thread may go through connect for a new
    // connection, close_current_thread, close or open_connection_count, since they would wait for
    // the same lock for ever.
    std::lock_guard lock(state.lock);
    try {
        // A repair rewrites tables or removes rows in place; the file as it was stays beside it.
        if (schema::needs_repair(*connection))
            database::keep_copy(path, QStringLiteral("before-repair"));
        schema::initialize(*connection);
        // The marks that tell this file from another program's (written once, header only).
        for (const auto& [pragma, value] : {std::pair{QStringLiteral("application_id"), database::APPLICATION_ID},
                                            std::pair{QStringLiteral("user_version"), database::SCHEMA_GENERATION}}) {
            const std::optional<Row> stored = connection->execute_plain(QStringLiteral("PRAGMA ") + pragma).fetchone();
            if (!stored || stored->value(0).toLongLong() != value)
                connection->execute_plain(QStringLiteral("PRAGMA %1 = %2").arg(pragma).arg(value));
        }
    } catch (const DatabaseError& failure) {
        // Only a damage code leads to the check of the whole file; if that check finds no fault,
        // the original failure goes on.
        if ((failure.code() & 0xFF) == SQLITE_CORRUPT) {
            if (std::optional<database::DatabaseFileError> damaged = database::damage_report(path))
                throw *damaged;
        }
        throw;
    }
}

// ---- helpers ---------------------------------------------------------------------------------

QString _compact_sql(const QString& sql)
{
    return text::left(text::collapse_whitespace(sql), COMPACT_SQL_LIMIT);
}

// ---- plain connections ---------------------------------------------------------------------

PlainConnection::PlainConnection(std::unique_ptr<LoggingConnection::Impl> impl) : _impl(std::move(impl)) {}

PlainConnection::~PlainConnection()
{
    std::lock_guard lock(_impl->mutex);
    if (_impl->db)
        sqlite3_close_v2(_impl->db);
    _impl->db = nullptr;
}

std::unique_ptr<PlainConnection> PlainConnection::open(const QString& path, Mode mode, int busy_timeout_ms)
{
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_FULLMUTEX;
    QByteArray name;
    if (mode == Mode::ReadOnly) {
        // The URL form percent-encodes "?" and "#" of the path, so only "mode" reaches SQLite.
        name = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + "?mode=ro";
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    } else {
        name = QFile::encodeName(path);
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    const int rc = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const DatabaseError error = error_from(db, rc);
        sqlite3_close_v2(db);
        throw error;
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    auto impl = std::make_unique<LoggingConnection::Impl>();
    impl->db = db;
    impl->path = path;
    return std::unique_ptr<PlainConnection>(new PlainConnection(std::move(impl)));
}

// Shares the inner layer with LoggingConnection, so a data change opens a transaction here too and
// needs commit. A failure is only thrown, with no log entry or dialog.
Cursor PlainConnection::execute(const QString& sql, const QVariantList& parameters)
{
    std::lock_guard lock(_impl->mutex);
    return _impl->run(sql, {parameters}, true);
}

Cursor PlainConnection::executemany(const QString& sql, const QList<QVariantList>& parameter_rows)
{
    std::lock_guard lock(_impl->mutex);
    return _impl->run(sql, parameter_rows, false);
}

void PlainConnection::commit()
{
    std::lock_guard lock(_impl->mutex);
    _impl->commit_open();
}

void PlainConnection::rollback()
{
    std::lock_guard lock(_impl->mutex);
    _impl->rollback_open();
}

void PlainConnection::close()
{
    std::lock_guard lock(_impl->mutex);
    _impl->close_handle();
}

} // namespace velmoran
