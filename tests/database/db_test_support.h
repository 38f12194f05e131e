#pragma once

// Shared by the database test executables (header-only: each executable has its own copy).

#include "app_paths.h"
#include "core/error_handler.h"
#include "database/db_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTest>

#include <utility>

namespace velmoran::test {

// Records every critical-dialog request made through the error handler's seam.
class DialogRecorder {
public:
    DialogRecorder()
    {
        // Requests still queued from earlier work are not this recorder's.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        error_handler::set_critical_dialog_presenter([this](const QString& message, const QString& details) {
            QMutexLocker lock(&_mutex);
            _requests.append({message, details});
        });
    }
    ~DialogRecorder()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        error_handler::set_critical_dialog_presenter({});
    }

    // Requests seen so far, after letting queued ones through.
    QList<std::pair<QString, QString>> requests()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QMutexLocker lock(&_mutex);
        return _requests;
    }
    // Requests seen so far, without running the event queue.
    int count_now()
    {
        QMutexLocker lock(&_mutex);
        return static_cast<int>(_requests.size());
    }
    void clear()
    {
        requests();
        QMutexLocker lock(&_mutex);
        _requests.clear();
    }

private:
    QMutex _mutex;
    QList<std::pair<QString, QString>> _requests;
};

// Closes every connection and deletes the database file with its journal files.
inline void remove_database()
{
    DatabaseManager::close();
    const QString path = get_paths().db_path;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
}

// Writes a database from SQL as it stands, without foreign-key enforcement (old databases may
// name tables that no longer exist), then closes the connection so that the next one starts
// with the normal settings.
inline void build_fixture(const QString& sql)
{
    remove_database();
    DatabaseManager::connect()->executescript(QStringLiteral("PRAGMA foreign_keys = OFF;\n") + sql);
    DatabaseManager::close();
}

// The sqlite3 shell's output for one dot command on the database (all connections closed first).
inline QString shell(const QString& command)
{
    DatabaseManager::close();
    QProcess process;
    process.start(QStringLiteral("sqlite3"), {get_paths().db_path, command});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QStringLiteral("<sqlite3 failed: %1>").arg(QString::fromUtf8(process.readAllStandardError()));
    return QString::fromUtf8(process.readAllStandardOutput());
}

inline QString dump()
{
    return shell(QStringLiteral(".dump"));
}

// Every violation `PRAGMA foreign_key_check` reports, as "table:rowid->parent" lines.
inline QStringList foreign_key_violations()
{
    QStringList violations;
    for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("PRAGMA foreign_key_check")).fetchall())
        violations << QStringLiteral("%1:%2->%3").arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString());
    return violations;
}

inline QVariant scalar(const QString& sql, const QVariantList& parameters = {})
{
    const std::optional<Row> row = DatabaseManager::connect()->execute(sql, parameters).fetchone();
    return row ? row->value(0) : QVariant();
}

inline QStringList column_values(const QString& sql)
{
    QStringList values;
    for (const Row& row : DatabaseManager::connect()->execute(sql).fetchall()) {
        QStringList cells;
        for (const QVariant& value : row.values())
            cells << (value.isValid() ? value.toString() : QStringLiteral("NULL"));
        values << cells.join(QLatin1Char('|'));
    }
    return values;
}

} // namespace velmoran::test
