#pragma once

// Rows of a small research database for the citation tests (header-only: each test executable
// has its own copy). Create a TemporaryStorageRoot before the first call.

#include "app_paths.h"
#include "core/citation_updater.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "database/db_test_support.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTest>
#include <QVariant>

namespace velmoran::test {

// A fresh, empty database with the current schema. Background work the previous test left running
// (a history reload, a stale check, a store, a citation update an import or a saved form queued)
// ends first: reaching the new file while it is being made, it would find no tables or make the
// file itself in another journal mode.
inline void reset_citation_database()
{
    QTest::qWaitFor(
        [] { return shutdown::running_count() == 0 && CitationUpdater::instance().running_count() == 0; }, 30000);
    remove_database();
    DatabaseManager::initialize_schema();
}

inline qint64 insert_row(const QString& sql, const QVariantList& parameters)
{
    const auto connection = DatabaseManager::connect();
    const qint64 id = connection->execute(sql, parameters).lastrowid();
    connection->commit();
    return id;
}

inline qint64 add_project(const QString& name, const QString& style, const QString& language = QStringLiteral("en"))
{
    return insert_row(QStringLiteral("INSERT INTO projects (name, citation_format, project_language) VALUES (?, ?, ?)"),
                      {name, style, language});
}

struct SourceFields {
    QString title;
    QString authors = QStringLiteral("[]"); // JSON list of {"last", "first"}
    QVariant year;
    QString source_type = QStringLiteral("book");
    QString publisher;
    QString journal;
    QString doi;
    QString file_path; // empty: a unique path under the library folder
};

inline qint64 add_source(const SourceFields& fields)
{
    static int counter = 0;
    const QString path = fields.file_path.isEmpty()
                             ? QDir(get_paths().library_dir).filePath(QStringLiteral("source_%1.pdf").arg(++counter))
                             : fields.file_path;
    return insert_row(QStringLiteral("INSERT INTO sources (file_path, source_type, title, authors, year, publisher, "
                                     "journal, doi) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                      {path, fields.source_type, fields.title, fields.authors, fields.year,
                       fields.publisher.isEmpty() ? QVariant() : fields.publisher,
                       fields.journal.isEmpty() ? QVariant() : fields.journal,
                       fields.doi.isEmpty() ? QVariant() : fields.doi});
}

inline QString smith(const QString& first = QStringLiteral("John"))
{
    return QStringLiteral("[{\"last\": \"Smith\", \"first\": \"%1\"}]").arg(first);
}

// The link's id.
inline qint64 link_source(qint64 project_id, qint64 source_id, const QString& tags = QStringLiteral("[]"))
{
    return insert_row(QStringLiteral("INSERT INTO project_sources (project_id, source_id, tags) VALUES (?, ?, ?)"),
                      {project_id, source_id, tags});
}

struct CitationFields {
    QString text = QStringLiteral("A copied passage.");
    QVariant page_number;
    QVariant page_locator;
    QString apa7_inline;
    QString mla9_inline;
    QString chicago18ad_inline;
    QString chicago18nb_note;
    QVariant chicago18nb_note_number;
    QString ieee_inline;
};

inline qint64 cite(qint64 link_id, const CitationFields& fields = {})
{
    return insert_row(QStringLiteral("INSERT INTO citations (project_source_id, copied_text, page_number, page_locator, "
                                     "apa7_inline, mla9_inline, chicago18ad_inline, chicago18nb_note, "
                                     "chicago18nb_note_number, ieee_inline) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                      {link_id, fields.text, fields.page_number, fields.page_locator, fields.apa7_inline,
                       fields.mla9_inline, fields.chicago18ad_inline, fields.chicago18nb_note,
                       fields.chicago18nb_note_number, fields.ieee_inline});
}

inline void execute_and_commit(const QString& sql, const QVariantList& parameters = {})
{
    const auto connection = DatabaseManager::connect();
    connection->execute(sql, parameters);
    connection->commit();
}

} // namespace velmoran::test
