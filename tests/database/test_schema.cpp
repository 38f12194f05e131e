#include "database/db_manager.h"
#include "database/schema.h"

#include "database/db_test_support.h"
#include "support/temp_storage.h"

#include <QTest>
#include <QThread>

#include <map>
#include <memory>

using namespace velmoran;

namespace {

// Columns as "name type notnull default pk", in table order, as PRAGMA table_info reports them.
const std::map<QString, QStringList> EXPECTED_COLUMNS = {
    {"projects",
     {"id INTEGER 0 - 1", "name TEXT 1 - 0", "description TEXT 0 - 0", "citation_format TEXT 1 'APA7' 0",
      "project_language TEXT 1 'en' 0", "bibliography_last_generated DATETIME 0 - 0",
      "created_at DATETIME 0 CURRENT_TIMESTAMP 0", "updated_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"sources",
     {"id INTEGER 0 - 1", "file_path TEXT 1 - 0", "file_hash TEXT 0 - 0", "source_type TEXT 1 - 0", "title TEXT 0 - 0",
      "authors TEXT 0 - 0", "year INTEGER 0 - 0", "publication_date TEXT 0 - 0", "doi TEXT 0 - 0", "journal TEXT 0 - 0",
      "volume TEXT 0 - 0", "issue TEXT 0 - 0", "pages TEXT 0 - 0", "publisher TEXT 0 - 0",
      "publisher_location TEXT 0 - 0", "url TEXT 0 - 0", "accessed_date TEXT 0 - 0", "edition TEXT 0 - 0",
      "thesis_type TEXT 0 - 0", "editor TEXT 0 - 0", "isbn TEXT 0 - 0", "citation_details TEXT 1 '{}' 0",
      "language TEXT 0 'en' 0", "ocr_processed INTEGER 0 0 0", "ocr_required INTEGER 0 0 0",
      "unreadable INTEGER 0 0 0", "unreadable_error TEXT 0 - 0", "created_at DATETIME 0 CURRENT_TIMESTAMP 0",
      "updated_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"project_sources",
     {"id INTEGER 0 - 1", "project_id INTEGER 1 - 0", "source_id INTEGER 1 - 0", "reading_status TEXT 0 'unread' 0",
      "tags TEXT 0 '[]' 0", "title_translation TEXT 0 - 0", "title_translation_language TEXT 0 - 0",
      "last_viewed_page INTEGER 0 0 0", "index_attempt_count INTEGER 0 0 0", "index_auto_retry_done INTEGER 0 0 0",
      "index_blocked_after_failure INTEGER 0 0 0", "index_last_error_key TEXT 0 '' 0",
      "added_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"citations",
     {"id INTEGER 0 - 1", "project_source_id INTEGER 1 - 0", "copied_text TEXT 1 - 0", "page_number INTEGER 0 - 0",
      "page_locator TEXT 0 - 0", "is_paraphrase INTEGER 0 0 0", "apa7_inline TEXT 0 - 0",
      "apa7_bibliography TEXT 0 - 0", "mla9_inline TEXT 0 - 0", "mla9_bibliography TEXT 0 - 0",
      "chicago18ad_inline TEXT 0 - 0", "chicago18ad_bibliography TEXT 0 - 0", "chicago18nb_note_number INTEGER 0 - 0",
      "chicago18nb_note_form TEXT 0 - 0", "chicago18nb_note TEXT 0 - 0", "chicago18nb_bibliography TEXT 0 - 0",
      "ieee_inline TEXT 0 - 0", "ieee_bibliography TEXT 0 - 0", "created_at DATETIME 0 CURRENT_TIMESTAMP 0",
      "updated_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"highlights",
     {"id INTEGER 0 - 1", "project_source_id INTEGER 1 - 0", "page_number INTEGER 1 - 0", "rect_x0 REAL 1 - 0",
      "rect_y0 REAL 1 - 0", "rect_x1 REAL 1 - 0", "rect_y1 REAL 1 - 0", "highlighted_text TEXT 0 - 0",
      "color TEXT 0 - 0", "created_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"notes",
     {"id INTEGER 0 - 1", "project_source_id INTEGER 1 - 0", "page_number INTEGER 1 - 0", "note_text TEXT 1 - 0",
      "color TEXT 0 - 0", "pos_x REAL 0 - 0", "pos_y REAL 0 - 0", "created_at DATETIME 0 CURRENT_TIMESTAMP 0",
      "updated_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"project_notes",
     {"id INTEGER 0 - 1", "project_id INTEGER 1 - 0", "content TEXT 0 '' 0",
      "updated_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"pdf_page_number_profiles",
     {"source_id INTEGER 0 - 1", "file_hash TEXT 1 '' 0", "ranges_json TEXT 1 '{}' 0", "overrides_json TEXT 1 '{}' 0",
      "confidence REAL 1 0.0 0", "provenance TEXT 1 '' 0", "user_confirmed INTEGER 1 0 0",
      "updated_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"library_files",
     {"name TEXT 0 - 1", "digest TEXT 1 '' 0", "state TEXT 1 - 0", "source_id INTEGER 0 - 0",
      "recorded_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"library_ledger", {"key TEXT 0 - 1", "value TEXT 1 - 0"}},
    {"database_identity", {"id INTEGER 0 - 1", "identity TEXT 1 - 0"}},
    {"semantic_project_state",
     {"project_id INTEGER 0 - 1", "enabled INTEGER 1 0 0", "model_code TEXT 0 - 0", "model_revision TEXT 0 - 0",
      "index_schema_version INTEGER 1 1 0", "state TEXT 1 'disabled' 0", "source_count INTEGER 1 0 0",
      "indexed_source_count INTEGER 1 0 0", "chunk_count INTEGER 1 0 0", "last_error_key TEXT 1 '' 0",
      "last_error_details TEXT 1 '' 0", "updated_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
    {"semantic_source_state",
     {"project_source_id INTEGER 1 - 1", "model_code TEXT 1 - 2", "model_revision TEXT 1 - 0",
      "content_hash TEXT 1 '' 0", "chunk_count INTEGER 1 0 0", "state TEXT 1 'not_built' 0",
      "last_error_key TEXT 1 '' 0", "last_error_details TEXT 1 '' 0", "updated_at DATETIME 0 CURRENT_TIMESTAMP 0"}},
};

// "column -> parent(column) on-delete" per table.
const std::map<QString, QStringList> EXPECTED_FOREIGN_KEYS = {
    {"projects", {}},
    {"sources", {}},
    {"project_sources", {"project_id -> projects(id) CASCADE", "source_id -> sources(id) NO ACTION"}},
    {"citations", {"project_source_id -> project_sources(id) CASCADE"}},
    {"highlights", {"project_source_id -> project_sources(id) CASCADE"}},
    {"notes", {"project_source_id -> project_sources(id) CASCADE"}},
    {"project_notes", {"project_id -> projects(id) CASCADE"}},
    {"pdf_page_number_profiles", {"source_id -> sources(id) CASCADE"}},
    {"library_files", {}},
    {"library_ledger", {}},
    {"database_identity", {}},
    {"semantic_project_state", {"project_id -> projects(id) CASCADE"}},
    {"semantic_source_state", {"project_source_id -> project_sources(id) CASCADE"}},
};

// Named indexes as "name on table(columns)", with "unique" where they are.
const QStringList EXPECTED_INDEXES = {
    "idx_citations_ps on citations(project_source_id)",
    "idx_highlights_ps on highlights(project_source_id)",
    "idx_notes_ps on notes(project_source_id)",
    "idx_pdf_page_profiles_hash on pdf_page_number_profiles(file_hash)",
    "idx_project_notes_project on project_notes(project_id) unique",
    "idx_ps_project on project_sources(project_id)",
    "idx_semantic_project_state_model on semantic_project_state(model_code, state)",
    "idx_semantic_source_state_model on semantic_source_state(model_code, state)",
};

QStringList actual_columns(const QString& table)
{
    QStringList columns;
    for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("PRAGMA table_info(%1)").arg(table)).fetchall()) {
        // SQLite reports a default as the SQL text of its expression, quotes included, so an empty
        // string default shows as '' and stays distinct from "-", which means no default at all. A
        // language column that defaults to en gives "language TEXT 0 'en' 0".
        const QVariant dflt = row.value(QStringLiteral("dflt_value"));
        // The last field is the column's position within the primary key, counted from 1, with 0
        // for columns outside it. That is why semantic_source_state expects 1 for
        // project_source_id and 2 for model_code.
        columns << QStringLiteral("%1 %2 %3 %4 %5")
                       .arg(row.value(QStringLiteral("name")).toString(), row.value(QStringLiteral("type")).toString(),
                            row.value(QStringLiteral("notnull")).toString(),
                            dflt.isValid() ? dflt.toString() : QStringLiteral("-"), row.value(QStringLiteral("pk")).toString());
    }
    return columns;
}

// Builds one string per foreign key in the format of EXPECTED_FOREIGN_KEYS, for example "source_id
// -> sources(id) NO ACTION".
QStringList actual_foreign_keys(const QString& table)
{
    QStringList keys;
    for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(table)).fetchall()) {
        keys << QStringLiteral("%1 -> %2(%3) %4")
                    .arg(row.value(QStringLiteral("from")).toString(), row.value(QStringLiteral("table")).toString(),
                         row.value(QStringLiteral("to")).toString(), row.value(QStringLiteral("on_delete")).toString());
    }
    keys.sort();
    return keys;
}

// Describes the explicitly created indexes. Those SQLite makes itself for UNIQUE and PRIMARY KEY
// constraints are filtered out by their name prefix, so such constraints are covered by the
// constraint rows instead. The query sorts by name, and EXPECTED_INDEXES has to keep the same
// order.
QStringList actual_indexes()
{
    QStringList indexes;
    const auto connection = DatabaseManager::connect();
    const auto rows = connection
                          ->execute(QStringLiteral("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                                                   "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"))
                          .fetchall();
    for (const Row& row : rows) {
        const QString name = row.value(0).toString();
        QStringList columns;
        // Rows come in the order of the columns inside the index, which matters for a two-column
        // index: (model_code, state) is not the same as (state, model_code).
        for (const Row& info : connection->execute(QStringLiteral("PRAGMA index_info(%1)").arg(name)).fetchall())
            columns << info.value(QStringLiteral("name")).toString();
        // Uniqueness is read from the stored CREATE statement, where LIKE yields 1 or 0. For
        // idx_project_notes_project it is 1, so the string ends in " unique"; for a plain index
        // nothing is appended.
        const bool unique = test::scalar(QStringLiteral("SELECT sql LIKE 'CREATE UNIQUE%' FROM sqlite_master WHERE name = ?"),
                                         {name})
                                .toBool();
        indexes << QStringLiteral("%1 on %2(%3)%4")
                       .arg(name, row.value(1).toString(), columns.join(QStringLiteral(", ")),
                            unique ? QStringLiteral(" unique") : QString());
    }
    return indexes;
}

// Inserts one project with a link, a citation, a highlight, a note, a project note and the
// semantic state rows; returns nothing, ids are all 1.
void insert_project_graph()
{
    // Parents are inserted before their children because the foreign keys are checked as each
    // statement ends. Columns left out take their defaults. The fixed ids allow one call per fresh
    // database; a second call would collide on project 1.
    const auto c = DatabaseManager::connect();
    c->executescript(QStringLiteral(
        "INSERT INTO projects (id, name) VALUES (1, 'P');"
        "INSERT INTO sources (id, file_path, source_type) VALUES (1, '/a.pdf', 'book');"
        "INSERT INTO project_sources (id, project_id, source_id) VALUES (1, 1, 1);"
        "INSERT INTO citations (project_source_id, copied_text) VALUES (1, 'quote');"
        "INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, rect_y1) VALUES (1, 0, 0, 0, 1, 1);"
        "INSERT INTO notes (project_source_id, page_number, note_text) VALUES (1, 0, 'n');"
        "INSERT INTO project_notes (project_id, content) VALUES (1, 'pad');"
        "INSERT INTO pdf_page_number_profiles (source_id) VALUES (1);"
        "INSERT INTO semantic_project_state (project_id) VALUES (1);"
        "INSERT INTO semantic_source_state (project_source_id, model_code, model_revision) VALUES (1, 'E5L_QINT8', 'r1');"));
}

} // namespace

// Qt Test calls the private slots by name: init() before each test, the _data slot to supply rows
// for the test of the same name, and cleanupTestCase() once at the end. Since the database is
// rebuilt each time, the tests do not depend on their order.
class TestSchema : public QObject {
    Q_OBJECT

private:
    // As a member it exists before the first init() and outlives cleanupTestCase(), so database
    // creation and removal both happen within its lifetime.
    test::TemporaryStorageRoot _root;

private Q_SLOTS:
    // Runs before each test function and also before each data row of constraints(), which keeps
    // id 1 free for insert_project_graph(). Removal has to come first, because initialising an
    // existing database leaves its contents as they are.
    void init()
    {
        test::remove_database();
        DatabaseManager::initialize_schema();
    }
    void cleanupTestCase() { test::remove_database(); }

    void fresh_database_has_exactly_the_schema()
    {
        // Ordering by rowid lists the tables in the order they were created, so this comparison
        // pins the creation order as well as the set of names.
        QStringList tables;
        for (const Row& row : DatabaseManager::connect()
                                  ->execute(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"))
                                  .fetchall())
            tables << row.value(0).toString();
        // SQLite adds sqlite_sequence by itself when the first AUTOINCREMENT table is created,
        // which is why it follows projects directly.
        QCOMPARE(tables, (QStringList{"projects", "sqlite_sequence", "sources", "project_sources", "citations",
                                      "highlights", "notes", "project_notes", "pdf_page_number_profiles",
                                      "library_files", "library_ledger", "database_identity",
                                      "semantic_project_state", "semantic_source_state"}));
        // The loop is driven by EXPECTED_COLUMNS, so a new table needs an entry there to have its
        // columns checked. It also needs one in EXPECTED_FOREIGN_KEYS, even if empty, because at()
        // throws for a missing key.
        for (const auto& [table, columns] : EXPECTED_COLUMNS) {
            QCOMPARE(actual_columns(table), columns);
            QCOMPARE(actual_foreign_keys(table), EXPECTED_FOREIGN_KEYS.at(table));
        }
        QCOMPARE(actual_indexes(), EXPECTED_INDEXES);
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('view', 'trigger')")).toInt(), 0);
        QVERIFY(test::foreign_key_violations().isEmpty());
    }

    // Runs initialisation again on a database that already holds data, so the comparison covers
    // the rows as well as the table definitions.
    void second_run_changes_nothing()
    {
        insert_project_graph();
        const QString before = test::dump();
        // Guards against a dump that comes back empty both times, which would make the final
        // comparison pass without proving anything.
        QVERIFY(before.contains(QStringLiteral("CREATE TABLE")));
        DatabaseManager::initialize_schema();
        QCOMPARE(test::dump(), before);
    }

    // Each row is one statement and whether the database should take it. The statements run after
    // insert_project_graph() and the insertion of project 2, so they can refer to project 1,
    // project 2, source 1 and link 1. A refused row should break just the rule it is named for,
    // otherwise it would pass for the wrong reason.
    void constraints_data()
    {
        // The column names and types must match the QFETCH calls in constraints().
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("style APA6") << "INSERT INTO projects (name, citation_format) VALUES ('p', 'APA6')" << false;
        QTest::newRow("style lower case") << "INSERT INTO projects (name, citation_format) VALUES ('p', 'ieee')" << false;
        QTest::newRow("style CHICAGO18NB") << "INSERT INTO projects (name, citation_format) VALUES ('p', 'CHICAGO18NB')" << true;
        QTest::newRow("language it") << "INSERT INTO projects (name, project_language) VALUES ('p', 'it')" << false;
        QTest::newRow("language other") << "INSERT INTO projects (name, project_language) VALUES ('p', 'other')" << true;
        // An explicit NULL does not fall back to the default 'en', so NOT NULL refuses it.
        QTest::newRow("project language null") << "INSERT INTO projects (name, project_language) VALUES ('p', NULL)" << false;
        QTest::newRow("source type") << "INSERT INTO sources (file_path, source_type) VALUES ('/x', 'article')" << false;
        QTest::newRow("source type null") << "INSERT INTO sources (file_path, source_type) VALUES ('/x', NULL)" << false;
        QTest::newRow("source encyclopedia") << "INSERT INTO sources (file_path, source_type) VALUES ('/x', 'encyclopedia')" << true;
        QTest::newRow("source language") << "INSERT INTO sources (file_path, source_type, language) VALUES ('/x', 'book', 'xx')" << false;
        // The path /a.pdf already belongs to source 1 of the project graph.
        QTest::newRow("duplicate path") << "INSERT INTO sources (file_path, source_type) VALUES ('/a.pdf', 'book')" << false;
        // Project 2 has no link to source 1 yet, so the pair (2, 1) is free and the outcome
        // depends on the translation language alone. The same pair serves the next rows.
        QTest::newRow("translation language null")
            << "INSERT INTO project_sources (project_id, source_id, title_translation_language) VALUES (2, 1, NULL)" << true;
        QTest::newRow("translation language xx")
            << "INSERT INTO project_sources (project_id, source_id, title_translation_language) VALUES (2, 1, 'xx')" << false;
        QTest::newRow("reading status")
            << "INSERT INTO project_sources (project_id, source_id, reading_status) VALUES (2, 1, 'started')" << false;
        // The graph already holds the pair (1, 1). The accepted (2, 1) row above shows that it is
        // the pair that must be unique, not the source by itself.
        QTest::newRow("second link") << "INSERT INTO project_sources (project_id, source_id) VALUES (1, 1)" << false;
        // SQLite enforces foreign keys per connection and only when switched on, so this row also
        // shows that the connection has them enabled.
        QTest::newRow("link to missing project") << "INSERT INTO project_sources (project_id, source_id) VALUES (99, 1)" << false;
        QTest::newRow("note form short")
            << "INSERT INTO citations (project_source_id, copied_text, chicago18nb_note_form) VALUES (1, 'q', 'short')" << true;
        QTest::newRow("note form long")
            << "INSERT INTO citations (project_source_id, copied_text, chicago18nb_note_form) VALUES (1, 'q', 'long')" << false;
        // Project 1 already has its note from the graph, and the unique index on project_id allows
        // one per project.
        QTest::newRow("second project note") << "INSERT INTO project_notes (project_id) VALUES (1)" << false;
        QTest::newRow("semantic model")
            << "INSERT INTO semantic_project_state (project_id, model_code) VALUES (2, 'OTHER')" << false;
        QTest::newRow("semantic model null") << "INSERT INTO semantic_project_state (project_id, model_code) VALUES (2, NULL)" << true;
        QTest::newRow("semantic state")
            << "INSERT INTO semantic_project_state (project_id, state) VALUES (2, 'component_missing')" << true;
        // The project state above accepts component_missing, while the source state does not. The
        // model code differs from the one in the graph, so the composite primary key is not what
        // refuses the row.
        QTest::newRow("source state component_missing")
            << "INSERT INTO semantic_source_state (project_source_id, model_code, model_revision, state) "
               "VALUES (1, 'BGEM3_FP32', 'r', 'component_missing')"
            << false;
    }
    void constraints()
    {
        QFETCH(QString, sql);
        QFETCH(bool, accepted);
        insert_project_graph();
        // Gives the rows a project without links, notes or semantic state, so that they can insert
        // such records without meeting a duplicate.
        DatabaseManager::connect()->execute(QStringLiteral("INSERT INTO projects (id, name) VALUES (2, 'Q')"));
        // Has to be in place before the statement runs, since a database error can also lead to a
        // dialog request, as the last test shows.
        test::DialogRecorder dialogs;
        bool succeeded = true;
        // Only DatabaseError counts as a refusal; another exception type would escape and fail the
        // test.
        try {
            DatabaseManager::connect()->execute(sql);
        } catch (const DatabaseError&) {
            succeeded = false;
        }
        // Comes before the comparison because a failing QCOMPARE returns at once, and an open
        // transaction would then be left for the next init().
        DatabaseManager::connect()->rollback();
        QCOMPARE(succeeded, accepted);
    }

    // Deletes from a second thread and checks the result from the main one. The worker can see
    // only committed rows, so the test relies on insert_project_graph() leaving its rows
    // committed.
    void deleting_a_project_cascades_on_every_connection()
    {
        insert_project_graph();
        // Another thread's connection enforces the same keys.
        bool source_delete_refused = false;
        // The lambda writes to a local variable by reference. The main thread reads it only after
        // wait() has returned, so no lock is needed.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            const auto c = DatabaseManager::connect();
            try {
                // Refused because project_sources still refers to source 1 and that key has NO
                // ACTION instead of CASCADE.
                c->execute(QStringLiteral("DELETE FROM sources WHERE id = 1"));
            } catch (const DatabaseError&) {
                source_delete_refused = true;
            }
            // Ends whatever transaction the refused DELETE began, so the project deletion starts
            // from a clean state.
            c->rollback();
            c->execute(QStringLiteral("DELETE FROM projects WHERE id = 1"));
            c->commit();
            // The connection belongs to this thread, so it is closed here before the thread ends.
            DatabaseManager::close_current_thread();
        }));
        test::DialogRecorder dialogs;
        worker->start();
        QVERIFY(worker->wait(30000));
        QVERIFY(source_delete_refused);
        // The cascade runs two levels deep: deleting the project removes its link, note and
        // semantic project state, and the removed link takes the citations, highlights, notes and
        // semantic source state with it.
        for (const char* table : {"project_sources", "citations", "highlights", "notes", "project_notes",
                                  "semantic_project_state", "semantic_source_state"})
            QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toInt(), 0);
        // Deleting a project removes the link to a source, not the source. The page number profile
        // hangs on the source, so it stays as well.
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM sources")).toInt(), 1);
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM pdf_page_number_profiles")).toInt(), 1);

        // Without links, the source goes and takes its profile along.
        const auto c = DatabaseManager::connect();
        // The same statement the worker was refused now succeeds, because the cascade has removed
        // the last link.
        c->execute(QStringLiteral("DELETE FROM sources WHERE id = 1"));
        c->commit();
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM pdf_page_number_profiles")).toInt(), 0);
    }

    // Row 'a' gets id 1 and is deleted, leaving the table empty. Without AUTOINCREMENT SQLite
    // would hand out 1 again; with it the highest id used is remembered in sqlite_sequence, so 'b'
    // gets 2.
    void ids_are_never_reused()
    {
        const auto c = DatabaseManager::connect();
        c->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('a')"));
        c->execute(QStringLiteral("DELETE FROM projects"));
        const qint64 id = c->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('b')")).lastrowid();
        c->commit();
        QCOMPARE(id, 2);
    }

    void a_failing_statement_raises_out_of_initialisation()
    {
        // A view by the name of a table makes the migrations fail.
        test::build_fixture(QStringLiteral("CREATE VIEW projects AS SELECT 1 AS id;"));
        test::DialogRecorder dialogs;
        // The error has to reach the caller as an exception and also produce exactly one dialog
        // request, which the checks below confirm.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, DatabaseManager::initialize_schema());
        const auto requests = dialogs.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].first, QStringLiteral("A database error occurred."));
        // The manager lock was released: connections still come and go.
        DatabaseManager::close();
        QVERIFY(DatabaseManager::connect());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include that follows is
// required because a Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSchema)
#include "test_schema.moc"
