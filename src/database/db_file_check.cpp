#include "database/db_file_check.h"

#include "core/log.h"
#include "util/durable_file.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

namespace velmoran::database {

namespace {

const Logger db_file_check_log(QStringLiteral("database.db_file_check"));

// Closes the handle on every way out.
struct ReadOnlyHandle {
    sqlite3* db = nullptr;
    ~ReadOnlyHandle() { sqlite3_close_v2(db); }
};

// Read-only by URI, so that SQLite never creates, journals or converts the file.
int open_read_only(ReadOnlyHandle& handle, const QString& path, int lock_wait_ms)
{
    const QByteArray name = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + "?mode=ro";
    const int rc = sqlite3_open_v2(name.constData(), &handle.db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK)
        sqlite3_busy_timeout(handle.db, lock_wait_ms);
    return rc;
}

QString message_of(sqlite3* db, int rc)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
}

struct Answer {
    int rc = SQLITE_OK;
    QString message;
    std::vector<QStringList> rows;
};

// Every row of one statement as text.
Answer query(sqlite3* db, const QByteArray& sql)
{
    Answer answer;
    sqlite3_stmt* statement = nullptr;
    answer.rc = sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr);
    while (answer.rc == SQLITE_OK || answer.rc == SQLITE_ROW) {
        answer.rc = sqlite3_step(statement);
        if (answer.rc != SQLITE_ROW)
            break;
        QStringList row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column)
            row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
        answer.rows.push_back(row);
    }
    if (answer.rc == SQLITE_DONE)
        answer.rc = SQLITE_OK;
    if (answer.rc != SQLITE_OK)
        answer.message = message_of(db, answer.rc);
    sqlite3_finalize(statement);
    return answer;
}

int first_integer(const Answer& answer)
{
    return answer.rows.empty() || answer.rows.front().isEmpty() ? 0 : answer.rows.front().front().toInt();
}

bool is_lock(int rc)
{
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

bool is_damage(int rc)
{
    return (rc & 0xFF) == SQLITE_CORRUPT;
}

QString time_stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

// The main file and the side files SQLite keeps beside it.
const char* const SIDE_SUFFIXES[] = {"", "-wal", "-shm", "-journal"};

[[noreturn]] void refuse_lock(const QString& path, const QString& message)
{
    throw DatabaseFileError(DatabaseFileError::Kind::Locked, path,
                            QStringLiteral("The database %1 is locked by another process: %2").arg(path, message));
}

// Throws for a locked file, one that is no database and a damaged one; any other failure is
// left to the ordinary connection, which reports it in its own words.
void raise_if_refused(const QString& path, int rc, const QString& message)
{
    if (is_lock(rc))
        refuse_lock(path, message);
    if ((rc & 0xFF) == SQLITE_NOTADB) {
        // At the program's own database path a file SQLite does not recognise is its database
        // with a ruined first page far more likely than another program's file; either way it is
        // kept and only moved aside when the user agrees.
        if (std::optional<DatabaseFileError> damaged = damage_report(path))
            throw *damaged;
        throw DatabaseFileError(DatabaseFileError::Kind::Foreign, path,
                                QStringLiteral("%1 is not an SQLite database: %2").arg(path, message));
    }
    if (is_damage(rc)) {
        if (std::optional<DatabaseFileError> damaged = damage_report(path))
            throw *damaged;
    }
}

} // namespace

DatabaseFileError::DatabaseFileError(Kind kind, QString path, const QString& message, QString detail, QString kept_copy)
    : DatabaseError(message, kind == Kind::Locked ? SQLITE_BUSY : kind == Kind::Damaged ? SQLITE_CORRUPT : SQLITE_ERROR)
    , _kind(kind)
    , _path(std::move(path))
    , _detail(std::move(detail))
    , _kept_copy(std::move(kept_copy))
{
}

bool has_our_tables(const QStringList& tables, const std::function<QStringList(const QString&)>& columns_of)
{
    // Columns that every generation of these three tables had; the migrations only ever add.
    static const std::vector<std::pair<QString, QStringList>> REQUIRED = {
        {QStringLiteral("projects"), {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("citation_format")}},
        {QStringLiteral("sources"), {QStringLiteral("id"), QStringLiteral("file_path"), QStringLiteral("source_type")}},
        {QStringLiteral("project_sources"),
         {QStringLiteral("id"), QStringLiteral("project_id"), QStringLiteral("source_id")}},
    };
    for (const auto& [table, required] : REQUIRED) {
        if (!tables.contains(table))
            return false;
        const QStringList columns = columns_of(table);
        for (const QString& column : required)
            if (!columns.contains(column))
                return false;
    }
    return true;
}

void check_database_file(const QString& path, int lock_wait_ms)
{
    for (const char* suffix : SIDE_SUFFIXES) {
        try {
            fs::require_regular_or_missing(path + QLatin1String(suffix));
        } catch (const fs::NotRegularFileError& problem) {
            db_file_check_log.error(problem.message());
            throw DatabaseFileError(DatabaseFileError::Kind::NotRegular, problem.path(), problem.message(),
                                    problem.reason());
        }
    }
    const QFileInfo info(path);
    if (!info.exists() || (info.isFile() && info.size() == 0))
        return;
    ReadOnlyHandle handle;
    const int opened = open_read_only(handle, path, lock_wait_ms);
    if (opened != SQLITE_OK) {
        raise_if_refused(path, sqlite3_extended_errcode(handle.db), message_of(handle.db, opened));
        return;
    }

    // The first read of the schema is where a file that is no database, a locked one or a damaged
    // first page shows.
    const Answer tables = query(handle.db, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                           "AND name NOT LIKE 'sqlite_%'");
    if (tables.rc != SQLITE_OK) {
        // Also a read-only handle that cannot open a write-ahead log left without its index
        // (after a crash) ends here: the ordinary connection rebuilds the index.
        raise_if_refused(path, sqlite3_extended_errcode(handle.db), tables.message);
        return;
    }
    QStringList names;
    for (const QStringList& row : tables.rows)
        names << row.value(0);

    const int application_id = first_integer(query(handle.db, "PRAGMA application_id"));
    const int generation = first_integer(query(handle.db, "PRAGMA user_version"));
    const auto columns_of = [&](const QString& table) {
        QStringList columns;
        // Table names come from the file's own schema; only those three fixed names are asked.
        for (const QStringList& row : query(handle.db, QStringLiteral("PRAGMA table_info(\"%1\")").arg(table).toUtf8()).rows)
            columns << row.value(1);
        return columns;
    };
    const bool ours = application_id == APPLICATION_ID
                      || (application_id == 0 && (names.isEmpty() || has_our_tables(names, columns_of)));
    if (!ours) {
        db_file_check_log.error(QStringLiteral("Refusing the database %1: application id %2, tables %3")
                         .arg(path)
                         .arg(application_id)
                         .arg(names.join(QStringLiteral(", "))));
        throw DatabaseFileError(DatabaseFileError::Kind::Foreign, path,
                                QStringLiteral("%1 belongs to another program; it was left unchanged").arg(path));
    }
    if (generation > SCHEMA_GENERATION) {
        db_file_check_log.error(QStringLiteral("Refusing the database %1 of schema generation %2 (this build knows %3)")
                         .arg(path)
                         .arg(generation)
                         .arg(SCHEMA_GENERATION));
        throw DatabaseFileError(DatabaseFileError::Kind::Newer, path,
                                QStringLiteral("%1 was written by a newer version (schema generation %2); it was "
                                               "left unchanged")
                                    .arg(path)
                                    .arg(generation),
                                QString::number(generation));
    }
    // A reader never waits in write-ahead mode; the start's first writes would, for as long as
    // another process keeps its write transaction open. A brief write lock answers that now.
    ReadOnlyHandle writer;
    const QByteArray name = QFile::encodeName(path);
    if (sqlite3_open_v2(name.constData(), &writer.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr)
        == SQLITE_OK) {
        sqlite3_busy_timeout(writer.db, lock_wait_ms);
        const Answer begun = query(writer.db, "BEGIN IMMEDIATE");
        if (begun.rc == SQLITE_OK)
            query(writer.db, "ROLLBACK");
        else if (is_lock(begun.rc))
            refuse_lock(path, begun.message);
    }
}

QStringList quick_check(const QString& path)
{
    ReadOnlyHandle handle;
    const int opened = open_read_only(handle, path, 2000);
    if (opened != SQLITE_OK)
        return {message_of(handle.db, opened)};
    const Answer answer = query(handle.db, "PRAGMA quick_check");
    if (answer.rc != SQLITE_OK)
        return {answer.message};
    // The first finding of each schema carries a header line ("*** in database main ***"); the
    // findings are the lines that say what is wrong.
    QStringList findings;
    for (const QStringList& row : answer.rows) {
        if (row.value(0) == QLatin1String("ok"))
            continue;
        for (const QString& line : row.value(0).split(QLatin1Char('\n'))) {
            const QString finding = line.trimmed();
            if (!finding.isEmpty() && !(finding.startsWith(QLatin1String("***")) && finding.endsWith(QLatin1String("***"))))
                findings << finding;
        }
    }
    return findings;
}

namespace {

// "<path>.<label>-<time>", with "-2", "-3", ... when that name is taken (never an existing file).
QString free_name(const QString& path, const QString& label)
{
    const QString base = path + QLatin1Char('.') + label + QLatin1Char('-') + time_stamp();
    QString name = base;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

} // namespace

namespace {

// The SHA-256 of a file's bytes; empty when it cannot be read.
QByteArray digest_of(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return hash.result();
}

// Whether `copy` holds the bytes of `original`; a missing file counts as an empty one (a
// write-ahead log that is gone and one that is empty say the same).
bool same_bytes(const QString& original, const QString& copy)
{
    const QFileInfo a(original);
    const QFileInfo b(copy);
    if ((a.exists() && !a.isFile()) || (b.exists() && !b.isFile()))
        return false;
    const qint64 size = a.exists() ? a.size() : 0;
    if (size != (b.exists() ? b.size() : 0))
        return false;
    if (size == 0)
        return true;
    const QByteArray digest = digest_of(original);
    return !digest.isEmpty() && digest == digest_of(copy);
}

// An earlier copy of `path` under `label` that holds its bytes as they are now (and those of
// its write-ahead log).
QString copy_of_this_state(const QString& path, const QString& label)
{
    const QFileInfo info(path);
    const QString prefix = info.fileName() + QLatin1Char('.') + label + QLatin1Char('-');
    for (const QString& name : info.dir().entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden, QDir::Name)) {
        if (name.endsWith(QLatin1String("-wal")) || name.endsWith(QLatin1String(".part")) || !name.at(prefix.size()).isDigit())
            continue;
        const QString copy = info.dir().filePath(name);
        if (!QFileInfo(copy).isSymLink() && same_bytes(path, copy)
            && same_bytes(path + QStringLiteral("-wal"), copy + QStringLiteral("-wal")))
            return copy;
    }
    return {};
}

} // namespace

QString keep_copy(const QString& path, const QString& label)
{
    // A file that stays as it is (a damaged database at every start refused, a repair that keeps
    // failing) is kept once, not once per try.
    if (const QString kept = copy_of_this_state(path, label); !kept.isEmpty()) {
        db_file_check_log.info(QStringLiteral("The database %1 as it is was kept before at %2").arg(path, kept));
        return kept;
    }
    const QString copy = free_name(path, label);
    for (const char* suffix : {"", "-wal"}) {
        const QString from = path + QLatin1String(suffix);
        if (!QFileInfo::exists(from))
            continue;
        const QString to = copy + QLatin1String(suffix);
        QFile::remove(to + QStringLiteral(".part"));
        if (!QFile::copy(from, to + QStringLiteral(".part")) || !QFile::rename(to + QStringLiteral(".part"), to)) {
            QFile::remove(to + QStringLiteral(".part"));
            throw IoError(QStringLiteral("Cannot keep a copy of %1 at %2").arg(from, to));
        }
    }
    db_file_check_log.info(QStringLiteral("Kept a copy of the database %1 at %2").arg(path, copy));
    return copy;
}

bool is_damage_failure(const DatabaseError& failure)
{
    return (failure.code() & 0xFF) == SQLITE_CORRUPT || (failure.code() & 0xFF) == SQLITE_NOTADB;
}

bool is_disk_full(const DatabaseError& failure)
{
    return (failure.code() & 0xFF) == SQLITE_FULL;
}

std::optional<DatabaseFileError> damage_report(const QString& path)
{
    const QStringList findings = quick_check(path);
    if (findings.isEmpty())
        return std::nullopt;
    db_file_check_log.error(QStringLiteral("The database %1 is damaged: %2").arg(path, findings.join(QStringLiteral("; "))));
    QString copy;
    try {
        copy = keep_copy(path, QStringLiteral("damaged-copy"));
    } catch (const IoError& failure) {
        db_file_check_log.error(failure.message());
    }
    return DatabaseFileError(DatabaseFileError::Kind::Damaged, path,
                             QStringLiteral("The database %1 is damaged: %2").arg(path, findings.front()),
                             findings.front(), copy);
}

QString move_aside(const QString& path)
{
    const QString aside = free_name(path, QStringLiteral("damaged"));
    for (const char* suffix : SIDE_SUFFIXES) {
        const QString from = path + QLatin1String(suffix);
        if (!QFileInfo::exists(from))
            continue;
        if (!QFile::rename(from, aside + QLatin1String(suffix)))
            throw IoError(QStringLiteral("Cannot move %1 aside").arg(from));
    }
    db_file_check_log.warning(QStringLiteral("Moved the damaged database %1 aside to %2").arg(path, aside));
    return aside;
}

} // namespace velmoran::database
