/*
 * Runs the database set-up against databases laid down in outdated, inconsistent, foreign or
 * damaged forms and checks the schema, the rows, the files kept beside the database and the errors
 * thrown. A migration test lays out old table definitions, the current script and then rows, calls
 * DatabaseManager::initialize_schema() and compares the outcome with expected rows and often with
 * the schema of a freshly made database. The file-level tests write or spoil the file itself and
 * look at the kind of DatabaseFileError that comes back. The tests share one database path, so
 * each replaces or removes the database there before it starts, while copies kept by earlier tests
 * may still lie beside it.
 */
#include "database/db_file_check.h"
#include "database/db_manager.h"
#include "database/schema.h"

#include "database/db_test_support.h"
#include "support/temp_storage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <functional>

using namespace velmoran;

namespace {

// The names are already quoted and separated by commas, so the text drops straight into an IN
// (...) list through %1. SQLite compares such text with regard to case, so 'DE' falls outside the
// list just as 'it' does.
const QString LANGUAGES = QStringLiteral("'tr', 'en', 'zh', 'es', 'de', 'fr', 'ru', 'ja', 'other'");

// The schema's statements as the shell prints them, one per entry, sorted: the order in which
// tables and indexes were created differs between a fresh and a migrated database.
QStringList schema_statements()
{
    // Cuts wherever a semicolon ends a line, so a statement with such a line inside it, a trigger
    // body for instance, would come apart into several entries. Both sides of a comparison are cut
    // the same way.
    QStringList statements = test::shell(QStringLiteral(".schema")).split(QStringLiteral(";\n"), Qt::SkipEmptyParts);
    for (QString& statement : statements)
        statement = statement.trimmed();
    // Trimming can turn a piece made only of white space into an empty string, which
    // SkipEmptyParts could not see during the split, so the empty ones are taken out after the
    // trim.
    statements.removeAll(QString());
    statements.sort();
    return statements;
}

// The first call deletes the current database and creates a new one to read the statements from;
// later calls return the stored list and touch no file. If the set-up throws during the first
// call, nothing is stored and the next call tries again.
QStringList fresh_schema()
{
    static const QStringList statements = [] {
        test::remove_database();
        DatabaseManager::initialize_schema();
        return schema_statements();
    }();
    return statements;
}

// Old tables come first; the script's CREATE ... IF NOT EXISTS then adds the tables the old
// version already had in their current form.
QString with_current_tables(const QString& old_tables, const QString& rows)
{
    return QStringLiteral("PRAGMA ignore_check_constraints = ON;\n") + old_tables + schema::main_script()
           + schema::semantic_script() + rows;
}

QByteArray file_bytes(const QString& path)
{
    // A file that cannot be opened gives a marker instead of empty bytes, so a file that has
    // vanished is not mistaken for one that is there but empty.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Databases kept beside the current one whose names carry `label` (their logs left out).
QStringList kept_files(const QString& label)
{
    const QFileInfo database(get_paths().db_path);
    // For a database named x.db and the label before-repair the pattern is x.db.before-repair-*.
    // The result holds bare file names, so callers join them with the database's directory before
    // they open or remove one.
    QStringList kept =
        database.dir().entryList({database.fileName() + QLatin1Char('.') + label + QLatin1String("-*")}, QDir::Files);
    kept.removeIf([](const QString& name) { return name.endsWith(QLatin1String("-wal")); });
    return kept;
}

// The kind of DatabaseFileError that `work` throws; -1 when it throws none.
int refusal_of(const std::function<void()>& work, QString* kept_copy = nullptr)
{
    // Only DatabaseFileError is caught. Any other exception passes through to the test, so -1
    // means that `work` came back normally. `kept_copy` is written only on a refusal and otherwise
    // keeps what the caller had in it.
    try {
        work();
    } catch (const database::DatabaseFileError& refusal) {
        if (kept_copy)
            *kept_copy = refusal.kept_copy();
        return int(refusal.kind());
    }
    return -1;
}

} // namespace

// Qt Test runs each private slot as a test, in the order of declaration, apart from initTestCase,
// which comes first, and cleanupTestCase, which comes last. A slot whose name ends in _data is not
// a test: it supplies the rows for the slot of the same name without that ending. Helpers
// therefore stay outside the slots section.
class TestMigrations : public QObject {
    Q_OBJECT

private:
    // As a member it is constructed before initTestCase runs and destroyed after cleanupTestCase,
    // so it stands for every test in the run.
    test::TemporaryStorageRoot _root;

    // Runs the schema set-up twice: no foreign-key violation after the first run, and the second
    // run leaves the same dump.
    void migrate_and_check_idempotent()
    {
        // A failing QCOMPARE in here returns from this helper only. The calling test goes on with
        // its own checks, though it is already recorded as failed, so the first failure reported
        // is the one to look at.
        DatabaseManager::initialize_schema();
        QCOMPARE(test::foreign_key_violations(), QStringList());
        // Enforcement is a setting of the connection and is not stored in the file. Were it left
        // off, the deletes made later in the tests would neither be refused nor cascade.
        QCOMPARE(test::scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
        // The dump holds rows as well as definitions, so a second run that refreshed a timestamp,
        // renumbered a row or normalised a value differently would show up here.
        const QString first = test::dump();
        DatabaseManager::initialize_schema();
        QCOMPARE(test::dump(), first);
        QCOMPARE(test::foreign_key_violations(), QStringList());
    }

private Q_SLOTS:
    // The result is not needed yet. The call takes the reference before the first fixture exists,
    // because a first call made inside a comparison would delete the very database that is being
    // compared.
    void initTestCase() { fresh_schema(); }
    void cleanupTestCase() { test::remove_database(); }

    // The old table allows two languages and lacks ocr_required and unreadable. Adding columns
    // would leave the narrow check in place, so the rows have to move into a table with the
    // current definition. On the way 'EN' becomes 'en', a NULL language and 'it' fall back to
    // 'en', 'article' becomes 'journal', NULL citation_details become '{}' and a NULL
    // ocr_processed becomes 0.
    void sources_with_an_old_language_check_are_rebuilt()
    {
        test::build_fixture(with_current_tables(
            QStringLiteral(
                "CREATE TABLE sources (id INTEGER PRIMARY KEY AUTOINCREMENT, file_path TEXT NOT NULL UNIQUE, "
                "source_type TEXT NOT NULL, title TEXT, authors TEXT, year INTEGER, doi TEXT, journal TEXT, "
                "volume TEXT, issue TEXT, pages TEXT, publisher TEXT, publisher_location TEXT, url TEXT, "
                "accessed_date TEXT, edition TEXT, editor TEXT, citation_details TEXT, "
                "language TEXT DEFAULT 'en' CHECK (language IN ('tr', 'en')), ocr_processed INTEGER DEFAULT 0, "
                "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n"),
            QStringLiteral(
                "INSERT INTO sources (id, file_path, source_type, title, language, citation_details, created_at) VALUES "
                "(1, '/a.pdf', 'book', 'A', 'EN', NULL, '2020-01-01 10:00:00'),"
                "(3, '/b.pdf', 'article', 'B', NULL, '{\"x\": 1}', '2020-01-02 10:00:00'),"
                "(4, '/c.pdf', 'thesis', 'C', 'it', '{}', '2020-01-03 10:00:00'),"
                "(5, '/d.pdf', 'report', 'D', 'tr', '{}', '2020-01-04 10:00:00');\n"
                "UPDATE sources SET ocr_processed = NULL WHERE id = 5;\n"
                "UPDATE sqlite_sequence SET seq = 9 WHERE name = 'sources';\n"
                "INSERT INTO projects (id, name) VALUES (1, 'P');\n"
                "INSERT INTO project_sources (id, project_id, source_id) VALUES (1, 1, 1), (2, 1, 3);\n"
                "INSERT INTO citations (id, project_source_id, copied_text) VALUES (1, 1, 'q');\n"
                "INSERT INTO pdf_page_number_profiles (source_id, file_hash) VALUES (1, 'h1');\n")));

        migrate_and_check_idempotent();
        QCOMPARE(schema_statements(), fresh_schema());
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, file_path, source_type, title, language, citation_details, ocr_processed, ocr_required, "
                     "unreadable, created_at FROM sources ORDER BY id")),
                 (QStringList{"1|/a.pdf|book|A|en|{}|0|0|0|2020-01-01 10:00:00",
                              "3|/b.pdf|journal|B|en|{\"x\": 1}|0|0|0|2020-01-02 10:00:00",
                              "4|/c.pdf|thesis|C|en|{}|0|0|0|2020-01-03 10:00:00",
                              "5|/d.pdf|report|D|tr|{}|0|0|0|2020-01-04 10:00:00"}));
        // Copying rows 1, 3, 4 and 5 would by itself set the sequence to 5, the highest id. The 9
        // has to be carried over separately, or ids that were given out and deleted before the
        // migration would be used again.
        QCOMPARE(test::scalar(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'sources'")).toInt(), 9);
        // In LIKE an underscore stands for any one character, so this counts whatever ends in
        // `old` after at least one other character. Zero means that no table set aside under such
        // a name was left behind.
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_old'")).toInt(), 0);

        // References still name `sources`, and deletes still cascade.
        const auto c = DatabaseManager::connect();
        test::DialogRecorder dialogs;
        // Source 1 is still linked to project 1 and the link blocks the delete. Once the project
        // is gone, its link and the citation below it are gone too, and the source can be deleted,
        // which takes its page number profile along.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, c->execute(QStringLiteral("DELETE FROM sources WHERE id = 1")));
        c->rollback();
        c->execute(QStringLiteral("DELETE FROM projects WHERE id = 1"));
        c->execute(QStringLiteral("DELETE FROM sources WHERE id = 1"));
        c->commit();
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM citations")).toInt(), 0);
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM pdf_page_number_profiles")).toInt(), 0);
        // The old check would have refused 'ja'. The new row gets id 10, one past the carried-over
        // 9, although the highest id still in the table is 5.
        c->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, language) VALUES ('/e.pdf', 'book', 'ja')"));
        c->commit();
        QCOMPARE(test::scalar(QStringLiteral("SELECT id FROM sources WHERE file_path = '/e.pdf'")).toInt(), 10);
    }

    // The old check knows four citation styles, and some rows hold values outside it. Case and
    // spaces are evened out first, so 'ieee' becomes 'IEEE' and ' Mla 9 ' becomes 'MLA9'; what is
    // still unknown, such as 'APA6', falls back to 'APA7'. Languages follow the same pattern: 'DE'
    // becomes 'de', 'it' becomes 'en' and 'other' stays.
    void projects_with_an_old_style_check_are_rebuilt()
    {
        // Project 2 has a child row in three tables, which gives the delete at the end something
        // to cascade to. The language list is put into the table text before that is joined with
        // the scripts, so a percent sign elsewhere is not touched.
        test::build_fixture(with_current_tables(
            QStringLiteral("CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                           "description TEXT, citation_format TEXT NOT NULL DEFAULT 'APA7' CHECK (citation_format IN "
                           "('APA7', 'MLA9', 'CHICAGO18AD', 'IEEE')), project_language TEXT NOT NULL DEFAULT 'en' "
                           "CHECK (project_language IN (%1)), bibliography_last_generated DATETIME, "
                           "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n")
                .arg(LANGUAGES),
            QStringLiteral(
                "INSERT INTO projects (id, name, description, citation_format, project_language, "
                "bibliography_last_generated, created_at, updated_at) VALUES "
                "(1, 'One', 'd', 'MLA9', 'DE', '2024-01-01 00:00:00.123', '2020-01-01 00:00:00', '2020-01-02 00:00:00'),"
                "(2, 'Two', NULL, 'APA6', 'it', NULL, '2020-01-01 00:00:00', '2020-01-02 00:00:00'),"
                "(3, 'Three', NULL, 'ieee', 'other', NULL, '2020-01-01 00:00:00', '2020-01-02 00:00:00'),"
                "(4, 'Four', NULL, ' Mla 9 ', 'en', NULL, '2020-01-01 00:00:00', '2020-01-02 00:00:00');\n"
                "INSERT INTO sources (id, file_path, source_type) VALUES (1, '/a.pdf', 'book');\n"
                "INSERT INTO project_sources (id, project_id, source_id) VALUES (1, 2, 1);\n"
                "INSERT INTO project_notes (project_id, content) VALUES (2, 'pad');\n"
                "INSERT INTO semantic_project_state (project_id) VALUES (2);\n")));

        migrate_and_check_idempotent();
        QCOMPARE(schema_statements(), fresh_schema());
        // Times are carried over as the text they were: the .123 of project 1 survives, and
        // updated_at keeps its old value instead of the time of the migration.
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, name, description, citation_format, project_language, bibliography_last_generated, "
                     "created_at, updated_at FROM projects ORDER BY id")),
                 (QStringList{"1|One|d|MLA9|de|2024-01-01 00:00:00.123|2020-01-01 00:00:00|2020-01-02 00:00:00",
                              "2|Two|NULL|APA7|en|NULL|2020-01-01 00:00:00|2020-01-02 00:00:00",
                              "3|Three|NULL|IEEE|other|NULL|2020-01-01 00:00:00|2020-01-02 00:00:00",
                              "4|Four|NULL|MLA9|en|NULL|2020-01-01 00:00:00|2020-01-02 00:00:00"}));

        const auto c = DatabaseManager::connect();
        // The old four-style check would refuse CHICAGO18NB, so this update passes only under the
        // current one.
        c->execute(QStringLiteral("UPDATE projects SET citation_format = 'CHICAGO18NB' WHERE id = 1"));
        c->execute(QStringLiteral("DELETE FROM projects WHERE id = 2"));
        c->commit();
        // A table name cannot be bound as a parameter, so it is put into the statement text. Each
        // of the three tables held one row, and it belonged to project 2.
        for (const char* table : {"project_sources", "project_notes", "semantic_project_state"})
            QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toInt(), 0);
    }

    // The old table has neither project_language nor bibliography_last_generated, and its
    // citation_format has no check. Adding the two columns would still leave that last difference
    // from the fresh schema. The row keeps its id and style, gets the language 'en' and has no
    // generation time.
    void projects_without_a_language_gain_it_and_its_check()
    {
        test::build_fixture(with_current_tables(
            QStringLiteral("CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                           "description TEXT, citation_format TEXT NOT NULL DEFAULT 'APA7', "
                           "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n"),
            QStringLiteral("INSERT INTO projects (id, name, citation_format) VALUES (4, 'Old', 'CHICAGO18AD');\n")));
        migrate_and_check_idempotent();
        QCOMPARE(schema_statements(), fresh_schema());
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, citation_format, project_language, bibliography_last_generated FROM projects")),
                 QStringList{"4|CHICAGO18AD|en|NULL"});
    }

    // project_sources and project_notes refer to projects_old, a table that does not exist. SQLite
    // accepts such a definition, but with foreign keys enforced a write to the child table fails.
    // The tables below project_sources are in an older form as well and lack several columns, so
    // references, columns and values all have to come right together while ids stay as they are.
    void link_tables_naming_a_dropped_table_are_repaired()
    {
        test::build_fixture(with_current_tables(
            QStringLiteral(
                "CREATE TABLE project_sources (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "project_id INTEGER NOT NULL REFERENCES projects_old(id) ON DELETE CASCADE, "
                "source_id INTEGER NOT NULL REFERENCES sources(id), reading_status TEXT DEFAULT 'unread', "
                "tags TEXT DEFAULT '[]', title_translation TEXT, title_translation_language TEXT, "
                "added_at DATETIME DEFAULT CURRENT_TIMESTAMP, UNIQUE(project_id, source_id));\n"
                "CREATE TABLE citations (id INTEGER PRIMARY KEY AUTOINCREMENT, project_source_id INTEGER NOT NULL "
                "REFERENCES project_sources(id) ON DELETE CASCADE, copied_text TEXT NOT NULL, page_number INTEGER, "
                "is_paraphrase INTEGER DEFAULT 0, apa7_inline TEXT, apa7_bibliography TEXT, mla9_inline TEXT, "
                "mla9_bibliography TEXT, chicago18nb_note_form TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n"
                "CREATE TABLE highlights (id INTEGER PRIMARY KEY AUTOINCREMENT, project_source_id INTEGER NOT NULL "
                "REFERENCES project_sources(id) ON DELETE CASCADE, page_number INTEGER NOT NULL, rect_x0 REAL NOT NULL, "
                "rect_y0 REAL NOT NULL, rect_x1 REAL NOT NULL, rect_y1 REAL NOT NULL, highlighted_text TEXT, "
                "created_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n"
                "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, project_source_id INTEGER NOT NULL "
                "REFERENCES project_sources(id) ON DELETE CASCADE, page_number INTEGER NOT NULL, note_text TEXT NOT NULL, "
                "pos_x REAL, pos_y REAL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n"
                "CREATE TABLE project_notes (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL "
                "REFERENCES projects_old(id) ON DELETE CASCADE, content TEXT DEFAULT '', updated_at DATETIME);\n"
                "CREATE UNIQUE INDEX idx_project_notes_project ON project_notes(project_id);\n"),
            QStringLiteral(
                "INSERT INTO projects (id, name, project_language) VALUES (1, 'P', 'en'), (2, 'Q', 'fr');\n"
                "INSERT INTO sources (id, file_path, source_type) VALUES (1, '/a.pdf', 'book'), (2, '/b.pdf', 'book'), "
                "(3, '/c.pdf', 'book');\n"
                "INSERT INTO project_sources (id, project_id, source_id, reading_status, tags, title_translation, "
                "title_translation_language, added_at) VALUES "
                "(1, 1, 1, 'started', NULL, 'Titel', char(12288) || 'DE ', '2020-01-01 00:00:00'),"
                "(2, 1, 2, NULL, '[\"a\"]', 'x', 'xx', '2020-01-02 00:00:00'),"
                "(5, 2, 1, 'done', '[]', NULL, NULL, NULL),"
                "(6, 2, 2, NULL, NULL, 'Titre', 'xx', NULL),"
                "(7, 2, 3, NULL, NULL, NULL, ' ', NULL);\n"
                "UPDATE sqlite_sequence SET seq = 9 WHERE name = 'project_sources';\n"
                "INSERT INTO citations (id, project_source_id, copied_text, page_number, is_paraphrase, apa7_inline, "
                "chicago18nb_note_form, created_at) VALUES "
                "(1, 1, 'q1', 12, NULL, '(A, 2020)', 'long', '2021-01-01 00:00:00'),"
                "(2, 2, 'q2', NULL, 1, NULL, 'short', NULL);\n"
                "INSERT INTO highlights (id, project_source_id, page_number, rect_x0, rect_y0, rect_x1, rect_y1, "
                "highlighted_text, created_at) VALUES (3, 1, 0, 0.1, 0.2, 0.3, 0.4, 'hl', '2021-02-02 00:00:00');\n"
                "INSERT INTO notes (id, project_source_id, page_number, note_text, pos_x, pos_y, created_at) VALUES "
                "(4, 5, 2, 'note', 0.5, 0.6, '2021-03-03 00:00:00');\n"
                "INSERT INTO project_notes (id, project_id, content, updated_at) VALUES (7, 1, NULL, NULL), "
                "(8, 2, 'pad', '2021-04-04 00:00:00');\n"
                "INSERT INTO semantic_source_state (project_source_id, model_code, model_revision) VALUES (5, 'E5L_QINT8', 'r');\n")));

        migrate_and_check_idempotent();
        // Every table is in its current form again, with all eight indexes.
        QCOMPARE(schema_statements(), fresh_schema());
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_old'")).toInt(), 0);

        // The language of a translated title is trimmed and put in lower case: char(12288) is the
        // wide ideographic space, so link 1 ends up with 'de'. An unknown 'xx' takes the language
        // of the link's project, 'en' for link 2 and 'fr' for link 6. Link 7 has no translated
        // title, so its blank language becomes NULL. The unknown status 'started' and a NULL
        // status become 'unread', and NULL tags become '[]'.
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, project_id, source_id, reading_status, tags, title_translation, "
                     "title_translation_language, last_viewed_page, index_attempt_count, index_auto_retry_done, "
                     "index_blocked_after_failure, index_last_error_key, added_at IS NOT NULL FROM project_sources ORDER BY id")),
                 (QStringList{"1|1|1|unread|[]|Titel|de|0|0|0|0||1", "2|1|2|unread|[\"a\"]|x|en|0|0|0|0||1",
                              "5|2|1|done|[]|NULL|NULL|0|0|0|0||1", "6|2|2|unread|[]|Titre|fr|0|0|0|0||1",
                              "7|2|3|unread|[]|NULL|NULL|0|0|0|0||1"}));
        // The highest link id is 7, so a sequence of 9 can only have come from the old table.
        QCOMPARE(test::scalar(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'project_sources'")).toInt(), 9);
        // Page 12 also becomes the page locator, while a missing page leaves both NULL. A NULL
        // is_paraphrase becomes 0, and of the two note forms 'short' is kept and 'long' is
        // cleared. Citation 2 had no creation time, and the moment it is given cannot be known in
        // advance, so the times are compared inside SQL: 1 for equal and 1 for present.
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, project_source_id, copied_text, page_number, page_locator, is_paraphrase, apa7_inline, "
                     "chicago18nb_note_form, chicago18ad_inline, ieee_bibliography, created_at = updated_at, "
                     "created_at IS NOT NULL FROM citations ORDER BY id")),
                 (QStringList{"1|1|q1|12|12|0|(A, 2020)|NULL|NULL|NULL|1|1", "2|2|q2|NULL|NULL|1|NULL|short|NULL|NULL|1|1"}));
        // Two equal times would also result if both had been replaced by the time of the
        // migration. The stored value shows that updated_at was taken from created_at.
        QCOMPARE(test::scalar(QStringLiteral("SELECT updated_at FROM citations WHERE id = 1")).toString(),
                 QStringLiteral("2021-01-01 00:00:00"));
        QCOMPARE(test::column_values(QStringLiteral("SELECT id, project_source_id, highlighted_text, color, created_at FROM highlights")),
                 QStringList{"3|1|hl|NULL|2021-02-02 00:00:00"});
        // The old notes had no updated_at, so it begins as the note's own creation time.
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, project_source_id, note_text, color, pos_x, pos_y, created_at, updated_at FROM notes")),
                 QStringList{"4|5|note|NULL|0.5|0.6|2021-03-03 00:00:00|2021-03-03 00:00:00"});
        // The NULL content of note 7 becomes an empty string, which shows as nothing between two
        // bars, where a NULL would be printed as the word NULL. Its missing time is filled in.
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, project_id, content, updated_at IS NOT NULL FROM project_notes ORDER BY id")),
                 (QStringList{"7|1||1", "8|2|pad|1"}));

        // The repaired keys cascade again.
        const auto c = DatabaseManager::connect();
        // Project 2 owns links 5, 6 and 7. The only note and the only semantic state hang from
        // link 5, so both go through two levels of cascade, while project note 8 goes directly and
        // note 7 of project 1 stays.
        c->execute(QStringLiteral("DELETE FROM projects WHERE id = 2"));
        c->commit();
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM notes")).toInt(), 0);
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM semantic_source_state")).toInt(), 0);
        QCOMPARE(test::column_values(QStringLiteral("SELECT id FROM project_notes")), QStringList{"7"});
    }

    // The references in these tables are sound; what is out of date is missing columns and loose
    // values. The outcome is not compared with the fresh schema: a column added with ALTER TABLE
    // goes to the end, so the stored definition can differ from the script's even when the columns
    // are the same.
    void columns_and_values_are_brought_up_to_date()
    {
        test::build_fixture(with_current_tables(
            QStringLiteral(
                "CREATE TABLE citations (id INTEGER PRIMARY KEY AUTOINCREMENT, project_source_id INTEGER NOT NULL "
                "REFERENCES project_sources(id) ON DELETE CASCADE, copied_text TEXT NOT NULL, page_number INTEGER, "
                "is_paraphrase INTEGER DEFAULT 0, apa7_inline TEXT, apa7_bibliography TEXT, mla9_inline TEXT, "
                "mla9_bibliography TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n"
                "CREATE TABLE highlights (id INTEGER PRIMARY KEY AUTOINCREMENT, project_source_id INTEGER NOT NULL "
                "REFERENCES project_sources(id) ON DELETE CASCADE, page_number INTEGER NOT NULL, rect_x0 REAL NOT NULL, "
                "rect_y0 REAL NOT NULL, rect_x1 REAL NOT NULL, rect_y1 REAL NOT NULL, highlighted_text TEXT, "
                "created_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n"
                "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, project_source_id INTEGER NOT NULL "
                "REFERENCES project_sources(id) ON DELETE CASCADE, page_number INTEGER NOT NULL, note_text TEXT NOT NULL, "
                "pos_x REAL, pos_y REAL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
                "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);\n"
                "CREATE TABLE project_sources (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE, "
                "source_id INTEGER NOT NULL REFERENCES sources(id), reading_status TEXT DEFAULT 'unread', "
                "tags TEXT DEFAULT '[]', last_viewed_page INTEGER DEFAULT 0, index_attempt_count INTEGER DEFAULT 0, "
                "index_auto_retry_done INTEGER DEFAULT 0, index_blocked_after_failure INTEGER DEFAULT 0, "
                "index_last_error_key TEXT DEFAULT '', added_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
                "UNIQUE(project_id, source_id));\n"),
            QStringLiteral(
                "INSERT INTO projects (id, name) VALUES (1, 'P'), (2, 'Q'), (3, 'R');\n"
                "INSERT INTO sources (id, file_path, source_type) VALUES (1, '/a.pdf', 'book'), (2, '/b.pdf', 'book'), "
                "(3, '/c.pdf', 'book');\n"
                "INSERT INTO project_sources (id, project_id, source_id, last_viewed_page, index_attempt_count, "
                "index_auto_retry_done, index_blocked_after_failure, index_last_error_key) VALUES "
                "(1, 1, 1, -5, '4', 7, -1, NULL), (2, 1, 2, 3.7, NULL, 0, NULL, 'index_failed'), "
                "(3, 2, 1, NULL, -2, NULL, 1, '');\n"
                "INSERT INTO citations (id, project_source_id, copied_text, page_number, created_at) VALUES "
                "(1, 1, 'q1', 12, '2021-05-05 10:00:00'), (2, 1, 'q2', NULL, NULL);\n"
                "INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, rect_y1) "
                "VALUES (1, 0, 0, 0, 1, 1);\n"
                "INSERT INTO project_notes (id, project_id, content) VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 1, 'c'), "
                "(4, 9, 'orphan'), (5, 3, 'r');\n")));

        DatabaseManager::initialize_schema();
        // Page and attempt count become whole numbers of at least zero: -5, -2 and NULL give 0,
        // and 3.7 gives 3. In the two flags any value other than zero counts as set, so 7 and -1
        // become 1 and NULL becomes 0. A NULL error key becomes an empty string, while
        // 'index_failed' is kept.
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, last_viewed_page, index_attempt_count, index_auto_retry_done, "
                     "index_blocked_after_failure, index_last_error_key, title_translation, "
                     "title_translation_language FROM project_sources ORDER BY id")),
                 (QStringList{"1|0|4|1|1||NULL|NULL", "2|3|0|0|0|index_failed|NULL|NULL", "3|0|0|0|1||NULL|NULL"}));
        // typeof tells the text '12' from the number 12, and a real NULL from the word NULL, which
        // would look alike in the printed row.
        QCOMPARE(test::column_values(QStringLiteral(
                     "SELECT id, page_locator, typeof(page_locator), chicago18nb_note_form, ieee_inline FROM citations ORDER BY id")),
                 (QStringList{"1|12|text|NULL|NULL", "2|NULL|null|NULL|NULL"}));
        QCOMPARE(test::scalar(QStringLiteral("SELECT updated_at FROM citations WHERE id = 1")).toString(),
                 QStringLiteral("2021-05-05 10:00:00"));
        // Citation 2 has no creation time to take over, so the test can only ask that some time
        // was filled in.
        QVERIFY(!test::scalar(QStringLiteral("SELECT updated_at FROM citations WHERE id = 2")).isNull());
        QVERIFY(test::scalar(QStringLiteral("SELECT updated_at FROM citations WHERE id = 2")).isValid());
        // Of the three notes of project 1 the one with the highest id, 3, is kept. Note 4 names
        // project 9, which does not exist, and is removed. Note 5 is the only one of its project
        // and stays.
        QCOMPARE(test::column_values(QStringLiteral("SELECT id, project_id, content FROM project_notes ORDER BY id")),
                 (QStringList{"3|1|c", "5|3|r"}));
        const QStringList added = {"highlights.color", "notes.color"};
        for (const QString& column : added) {
            const QStringList parts = column.split(QLatin1Char('.'));
            QVERIFY2(test::scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?"),
                                  {parts[0], parts[1]})
                             .toInt()
                         == 1,
                     qPrintable(column));
        }
        test::DialogRecorder dialogs;
        // A second note for project 1 has to be refused now. SQLite will not build a unique index
        // over duplicate values, so the surplus notes must be gone before uniqueness can be put in
        // force.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, DatabaseManager::connect()->execute(
                                                    QStringLiteral("INSERT INTO project_notes (project_id) VALUES (1)")));
        DatabaseManager::connect()->rollback();

        migrate_and_check_idempotent();
    }

    // A source an OCR run pointed at its copy while it kept pages unread was left unprocessed,
    // and every start converted the copy again. The ledger's note of the copy's digest marks it
    // processed; without that evidence a scan stays as it was.
    void copies_an_ocr_run_left_unprocessed_are_marked_processed()
    {
        // Source 1 matches its ledger entry by name and id, and the digest 'a2' differs from the
        // imported file's 'aaa', so the file is a copy. For source 2, ' BBB ' trimmed and in lower
        // case equals 'bbb': that is the imported file itself. Source 3 is called renamed.pdf but
        // its entry renamed_ocr.pdf, the entry of source 4 belongs to source 9, source 5 has an
        // empty hash and source 6 is unreadable. Source 7 is already processed, and source 8 needs
        // no OCR.
        test::build_fixture(with_current_tables(
            QString(),
            QStringLiteral(
                "INSERT INTO sources (id, file_path, file_hash, source_type, ocr_required, ocr_processed, unreadable) "
                "VALUES (1, '/lib/mixed_ocr_2.pdf', 'aaa', 'book', 1, 0, 0), "
                "(2, '/lib/scan.pdf', ' BBB ', 'book', 1, 0, 0), "
                "(3, '/lib/renamed.pdf', 'ccc', 'book', 1, 0, 0), "
                "(4, '/lib/other_ocr.pdf', 'ddd', 'book', 1, 0, 0), "
                "(5, '/lib/nohash_ocr.pdf', '', 'book', 1, 0, 0), "
                "(6, '/lib/broken_ocr.pdf', 'fff', 'book', 1, 0, 1), "
                "(7, '/lib/done_ocr.pdf', 'ggg', 'book', 0, 1, 0), "
                "(8, '/lib/plain.pdf', 'hhh', 'book', 0, 0, 0);\n"
                "INSERT INTO library_files (name, digest, state, source_id) VALUES "
                "('mixed_ocr_2.pdf', 'a2', 'named', 1), ('scan.pdf', 'bbb', 'named', 2), "
                "('renamed_ocr.pdf', 'c2', 'named', 3), ('other_ocr.pdf', 'd2', 'named', 9), "
                "('nohash_ocr.pdf', 'e2', 'named', 5), ('broken_ocr.pdf', 'f2', 'named', 6), "
                "('done_ocr.pdf', 'g2', 'named', 7), ('plain.pdf', 'h2', 'kept', 8);\n")));

        DatabaseManager::initialize_schema();
        // Only the first: the others' ledger entries are the imported file's own digest, name
        // another file or source, lack the hash to compare with, or the source is unreadable.
        QCOMPARE(test::column_values(QStringLiteral("SELECT id, ocr_required, ocr_processed FROM sources ORDER BY id")),
                 (QStringList{"1|1|1", "2|1|0", "3|1|0", "4|1|0", "5|1|0", "6|1|0", "7|0|1", "8|0|0"}));
        migrate_and_check_idempotent();
    }

    // A repair rewrites tables or removes rows in place: the file as it was is kept beside it
    // first, and only when something is to be repaired.
    void a_copy_is_kept_before_a_repair_and_only_then_data()
    {
        // QFETCH looks these columns up by name and type, so a change to either has to be made in
        // the test as well.
        QTest::addColumn<QString>("old_tables");
        QTest::addColumn<QString>("rows");
        const QString project = QStringLiteral("INSERT INTO projects (id, name) VALUES (1, 'P');\n");
        // This highlights table has no color column. The other two rows leave the tables in their
        // current form and upset only project_notes: note 2 belongs to project 7, which does not
        // exist, or shares project 1 with note 1.
        QTest::newRow("a column to add")
            << QStringLiteral("CREATE TABLE highlights (id INTEGER PRIMARY KEY AUTOINCREMENT, project_source_id INTEGER, "
                              "page_number INTEGER, rect_x0 REAL, rect_y0 REAL, rect_x1 REAL, rect_y1 REAL, "
                              "highlighted_text TEXT, created_at DATETIME);\n")
            << project;
        QTest::newRow("a note of a project that is gone")
            << QString() << project + QStringLiteral("INSERT INTO project_notes (id, project_id, content) VALUES (1, 1, 'kept'), (2, 7, 'orphan');\n");
        QTest::newRow("two notes of one project")
            << QString() << project + QStringLiteral("INSERT INTO project_notes (id, project_id, content) VALUES (1, 1, 'older'), (2, 1, 'newer');\n");
    }

    void a_copy_is_kept_before_a_repair_and_only_then()
    {
        QFETCH(QString, old_tables);
        QFETCH(QString, rows);
        test::build_fixture(with_current_tables(old_tables, rows));
        const QString before = test::dump();
        // Copies made by earlier tests or data rows can still lie here, because removing the
        // database leaves them in place. The test therefore looks for what is new instead of
        // counting from zero.
        const QStringList earlier = kept_files(QStringLiteral("before-repair"));
        DatabaseManager::initialize_schema();
        const QStringList kept = kept_files(QStringLiteral("before-repair"));
        QCOMPARE(kept.size(), earlier.size() + 1);
        QString copy;
        for (const QString& name : kept)
            if (!earlier.contains(name))
                copy = QFileInfo(get_paths().db_path).dir().filePath(name);
        DatabaseManager::close();
        // The copy is read by the sqlite3 command, which has to be found on the PATH. If it cannot
        // be started, waitForFinished returns false and the test fails here, before an empty dump
        // is compared.
        QProcess shell;
        shell.start(QStringLiteral("sqlite3"), {copy, QStringLiteral(".dump")});
        QVERIFY(shell.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), before);
        // Shows that there was something to repair; without a change to the database the data row
        // would prove nothing about the copy.
        QVERIFY(test::dump() != before);

        // The database is in order now, so a second start makes no further copy. Nor does a start
        // without any database, where everything is created from nothing and there is no earlier
        // state to keep.
        DatabaseManager::initialize_schema();
        QCOMPARE(kept_files(QStringLiteral("before-repair")).size(), kept.size());
        test::remove_database();
        DatabaseManager::initialize_schema();
        QCOMPARE(kept_files(QStringLiteral("before-repair")).size(), kept.size());
        QCOMPARE(test::scalar(QStringLiteral("PRAGMA application_id")).toInt(), database::APPLICATION_ID);
    }

    // Notes that belong to live projects, one each, are not a repair: no copy.
    void sound_project_notes_keep_no_copy()
    {
        test::build_fixture(with_current_tables(
            QString(), QStringLiteral("INSERT INTO projects (id, name) VALUES (1, 'P'), (2, 'Q');\n"
                                      "INSERT INTO project_notes (id, project_id, content) VALUES (1, 1, 'a'), (2, 2, 'b');\n")));
        const QStringList earlier = kept_files(QStringLiteral("before-repair"));
        DatabaseManager::initialize_schema();
        // The names are compared, not just their number, so one copy exchanged for another would
        // show as well.
        QCOMPARE(kept_files(QStringLiteral("before-repair")), earlier);
        QCOMPARE(test::column_values(QStringLiteral("SELECT id, project_id, content FROM project_notes ORDER BY id")),
                 (QStringList{"1|1|a", "2|2|b"}));
    }

    // Another program's file, a later generation's, or no database at all: refused before anything
    // is written, the file byte for byte as it was and no journal beside it. A database of ours
    // from before the marks is adopted and marked.
    void files_that_are_not_ours_are_refused_untouched_data()
    {
        // `sql` is run by the shell to make the file. `raw`, when it is not empty, becomes the
        // whole content of the file instead. `kind` is the refusal expected, as a number, with -1
        // for a file that is to be accepted.
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("kind");
        const int foreign = int(database::DatabaseFileError::Kind::Foreign);
        const QString ours = schema::main_script();
        // The table names are the same as ours but the columns are not, and no application id is
        // set, so names alone must not be enough to take a file for our own.
        QTest::newRow("another program's projects and sources")
            << QStringLiteral("CREATE TABLE projects (id INTEGER PRIMARY KEY, title TEXT);\n"
                              "CREATE TABLE sources (id INTEGER PRIMARY KEY, url TEXT);\n"
                              "INSERT INTO projects VALUES (1, 'theirs');")
            << QByteArray() << foreign;
        QTest::newRow("another program's id on our tables")
            << QStringLiteral("PRAGMA application_id = 1234;\n") + ours << QByteArray() << foreign;
        // At the database's own path, a file SQLite does not recognise at all is a ruined one: it
        // is refused as damaged (a copy kept beside it), never as another program's.
        QTest::newRow("not a database") << QString() << QByteArray(4096, 'x')
                                        << int(database::DatabaseFileError::Kind::Damaged);
        // The tables do not differ from ours here either; the generation number alone has to stop
        // the set-up before it writes to the file.
        QTest::newRow("a later generation") << QStringLiteral("PRAGMA user_version = 999;\n") + ours << QByteArray()
                                            << int(database::DatabaseFileError::Kind::Newer);
        QTest::newRow("ours from before the marks") << ours << QByteArray() << -1;
    }
    void files_that_are_not_ours_are_refused_untouched()
    {
        QFETCH(QString, sql);
        QFETCH(QByteArray, raw);
        QFETCH(int, kind);
        test::remove_database();
        const QString path = get_paths().db_path;
        if (raw.isEmpty()) {
            QProcess shell;
            shell.start(QStringLiteral("sqlite3"), {path, sql});
            // The shell's exit code is checked too: a statement that failed would leave a
            // half-made file, and the test would then judge something other than what the data row
            // describes.
            QVERIFY(shell.waitForFinished(30000) && shell.exitCode() == 0);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(raw) == raw.size());
        }
        const QByteArray before = file_bytes(path);

        QCOMPARE(refusal_of([] { DatabaseManager::initialize_schema(); }), kind);
        if (kind >= 0) {
            // In WAL mode new content can sit in the log beside the file. Closing the last
            // connection moves it into the main file, so a write made in spite of the refusal
            // would show in the byte comparison.
            DatabaseManager::close();
            QCOMPARE(file_bytes(path), before);
            QVERIFY(!QFileInfo::exists(path + QStringLiteral("-wal")));
            QVERIFY(!QFileInfo::exists(path + QStringLiteral("-journal")));
        } else {
            // An accepted file has to carry both marks afterwards: the id that makes it ours and
            // the generation that a later start compares with its own.
            QCOMPARE(test::scalar(QStringLiteral("PRAGMA application_id")).toInt(), database::APPLICATION_ID);
            QCOMPARE(test::scalar(QStringLiteral("PRAGMA user_version")).toInt(), database::SCHEMA_GENERATION);
            // Marked files pass at every later start.
            DatabaseManager::close();
            DatabaseManager::initialize_schema();
        }
        test::remove_database();
    }

    // Another process in the middle of a write: said as such, so the start can name it.
    void a_locked_database_is_reported()
    {
        test::remove_database();
        DatabaseManager::initialize_schema();
        DatabaseManager::close();
        const auto other = PlainConnection::open(get_paths().db_path, PlainConnection::Mode::ReadWriteCreate, 0);
        // BEGIN IMMEDIATE takes the write lock at once, without a change to write, so the set-up
        // meets a locked file although its content is in order.
        other->execute(QStringLiteral("BEGIN IMMEDIATE"));
        QCOMPARE(refusal_of([] { DatabaseManager::initialize_schema(); }), int(database::DatabaseFileError::Kind::Locked));
        // With the lock gone the same call has to succeed, so the refusal must leave nothing
        // behind that blocks another try in the same process.
        other->rollback();
        DatabaseManager::initialize_schema();
    }

    // A page of a table overwritten with junk: SQLite's check says so, a copy of the file as it
    // is stays beside it, and only an explicit move aside renames it (nothing is deleted).
    void a_damaged_table_page_is_reported_with_a_copy_kept()
    {
        test::remove_database();
        DatabaseManager::initialize_schema();
        const auto c = DatabaseManager::connect();
        c->execute(QStringLiteral("INSERT INTO projects (id, name) VALUES (1, 'P')"));
        for (int i = 1; i <= 400; ++i) {
            c->execute(QStringLiteral("INSERT INTO sources (id, file_path, source_type) VALUES (?, ?, 'book')"),
                       {i, QStringLiteral("/library/%1-with-a-longer-name-to-fill-pages.pdf").arg(i)});
            c->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (1, ?)"), {i});
        }
        c->commit();
        // The root page and the page size can only be asked for while the database is open and
        // sound. The connection is closed afterwards, so that the content is in the main file and
        // no open connection can write over the junk or answer from its cache.
        const int root = test::scalar(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'project_sources'")).toInt();
        const int page_size = test::scalar(QStringLiteral("PRAGMA page_size")).toInt();
        DatabaseManager::close();
        const QString path = get_paths().db_path;
        {
            // The block ends the life of `file`, which closes and flushes it before the damaged
            // bytes are read back below.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // SQLite numbers pages from 1, so page 5 with 4096 bytes to a page begins at byte
            // 16384, which is (5 - 1) * 4096. The cast comes before the multiplication, so the
            // offset is worked out in 64 bits.
            QVERIFY(file.seek(qint64(root - 1) * page_size));
            file.write(QByteArray(page_size, '\xA5'));
        }
        const QByteArray damaged = file_bytes(path);

        QString copy;
        test::DialogRecorder dialogs;
        QCOMPARE(refusal_of([] { DatabaseManager::initialize_schema(); }, &copy),
                 int(database::DatabaseFileError::Kind::Damaged));
        DatabaseManager::close();
        const QStringList findings = database::quick_check(path);
        QVERIFY(!findings.isEmpty());
        // SQLite may put a heading such as *** in database main *** before its findings and
        // several lines into one text. Here each entry has to be one finding on one line, without
        // the heading.
        for (const QString& finding : findings)
            QVERIFY2(!finding.startsWith(QStringLiteral("***")) && !finding.contains(QLatin1Char('\n')), qPrintable(finding));
        // The copy has to match byte for byte, junk included: it is the file as found, not content
        // read out and written anew. The file at its own path must be just as unchanged after the
        // refusal and the check.
        QCOMPARE(file_bytes(copy), damaged);
        QCOMPARE(file_bytes(path), damaged);

        // The returned path is the file's new place. With nothing left at the old path, the next
        // set-up creates a fresh database there instead of refusing the damaged one again.
        const QString aside = database::move_aside(path);
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(file_bytes(aside), damaged);
        DatabaseManager::initialize_schema();
        QVERIFY(database::quick_check(path).isEmpty());
        test::remove_database();
    }

    // A file that stays as it is is copied once under a label, however often it is kept; a
    // changed file gets a copy of its own. quick_check names findings, not its header line.
    void a_copy_is_kept_once_per_state_of_the_file()
    {
        test::remove_database();
        DatabaseManager::initialize_schema();
        DatabaseManager::close();
        const QString path = get_paths().db_path;
        // Earlier tests leave copies under both labels. They are removed first, because the counts
        // below are absolute and start from zero.
        for (const QString& name : kept_files(QStringLiteral("damaged-copy")) + kept_files(QStringLiteral("before-repair")))
            QFile::remove(QFileInfo(path).dir().filePath(name));
        const QString first = database::keep_copy(path, QStringLiteral("damaged-copy"));
        QCOMPARE(database::keep_copy(path, QStringLiteral("damaged-copy")), first);
        QCOMPARE(database::keep_copy(path, QStringLiteral("damaged-copy")), first);
        QCOMPARE(kept_files(QStringLiteral("damaged-copy")).size(), 1);
        // The bytes are the same as before but the label is not, so the earlier copy is not
        // reused: a copy is looked up within its own label.
        const QString other_label = database::keep_copy(path, QStringLiteral("before-repair"));
        QVERIFY(other_label != first);
        {
            // Zero bytes added at the end change the file without going through SQLite, which is
            // enough for it to count as a new state. The block closes the file so that the
            // addition is written before the next copy is made.
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            file.write(QByteArray(4096, '\0'));
        }
        const QString second = database::keep_copy(path, QStringLiteral("damaged-copy"));
        QVERIFY(second != first);
        QCOMPARE(file_bytes(second), file_bytes(path));
        QCOMPARE(kept_files(QStringLiteral("damaged-copy")).size(), 2);
        // Removing the database does not take the copies with it, so the test clears away its own.
        for (const QString& name : kept_files(QStringLiteral("damaged-copy")) + kept_files(QStringLiteral("before-repair")))
            QFile::remove(QFileInfo(path).dir().filePath(name));
        test::remove_database();
    }

    // Source 1 could be copied into the new table but source 2, whose path is NULL, could not, so
    // the rebuild breaks off after it has begun. The table, its rows and the settings of the
    // connection must then be as they were, because the connection is still in use afterwards.
    void a_failed_rebuild_leaves_the_table_as_it_was()
    {
        // A path the current definition refuses (NULL) makes the copy fail halfway.
        test::build_fixture(with_current_tables(
            QStringLiteral("CREATE TABLE sources (id INTEGER PRIMARY KEY AUTOINCREMENT, file_path TEXT, "
                           "source_type TEXT NOT NULL, citation_details TEXT, language TEXT CHECK (language IN ('en')), "
                           "ocr_processed INTEGER DEFAULT 0, created_at DATETIME, updated_at DATETIME);\n"),
            QStringLiteral("INSERT INTO sources (id, file_path, source_type) VALUES (1, '/a.pdf', 'book'), (2, NULL, 'book');\n"
                           "INSERT INTO projects (id, name) VALUES (1, 'P');\n"
                           "INSERT INTO project_sources (project_id, source_id) VALUES (1, 1);\n")));
        test::DialogRecorder dialogs;
        QVERIFY_THROWS_EXCEPTION(DatabaseError, DatabaseManager::initialize_schema());
        // One failure gives one dialog, even though the exception also travels on to the caller.
        QCOMPARE(dialogs.requests().size(), 1);

        const auto c = DatabaseManager::connect();
        // A rollback brings back tables and rows but not the settings of a connection. Foreign key
        // enforcement and legacy_alter_table have to be put back on the way out of a failure too,
        // and outside the transaction in the case of foreign_keys, which SQLite ignores inside
        // one.
        QVERIFY(!c->in_transaction());
        QCOMPARE(test::scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
        // With this setting on and foreign keys off, renaming a table leaves the REFERENCES of
        // other tables as they are. Left on, it would change what a later rename does on this
        // connection.
        QCOMPARE(test::scalar(QStringLiteral("PRAGMA legacy_alter_table")).toInt(), 0);
        // Still the old table (with the columns added before the rebuild), not a half-made new one.
        const QString sql = test::scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'sources'")).toString();
        QVERIFY(sql.contains(QStringLiteral("CHECK (language IN ('en'))")));
        // The fixture's definition has no isbn column, so finding it here shows that the added
        // columns were kept while the rebuild was undone.
        QVERIFY(sql.contains(QStringLiteral("isbn TEXT")));
        QCOMPARE(test::column_values(QStringLiteral("SELECT id, file_path FROM sources ORDER BY id")),
                 (QStringList{"1|/a.pdf", "2|NULL"}));
        QCOMPARE(test::scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_old'")).toInt(), 0);
    }
};

// Provides main() with a QCoreApplication, so the tests run without a display. The .moc include
// after it is needed because the Q_OBJECT class is declared in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestMigrations)
#include "test_migrations.moc"
