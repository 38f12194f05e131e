/*
 * Runs ProjectManager against an SQLite database and real files, then checks its results through
 * direct SQL, the file system and lists of recorded service calls. Small helpers insert sources,
 * links and citations straight into the tables, so each test controls its starting rows without
 * going through the manager. The schema, the format data and the recording services must be in
 * place before the first test. The recorders are reset before each test, but database rows stay,
 * so tests work with the ids they created rather than with totals.
 */
#include "app_paths.h"
#include "config/config_manager.h"
#include "core/project_manager.h"
#include "formats/engine_library.h"
#include "manager_test_support.h"
#include "support/temp_storage.h"
#include "util/json_text.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;
using json::Json;

namespace {

// Never reset, because source rows outlive the test that made them and each default path has to
// differ from the earlier ones.
int file_counter = 0;

// Returns the new row's id. Without a path it stores a numbered one such as /elsewhere/p1.pdf and
// creates no file; deletion tests pass a path inside the library directory instead.
qint64 make_source(const QString& path = {})
{
    const QString stored = path.isEmpty() ? QStringLiteral("/elsewhere/p%1.pdf").arg(++file_counter) : path;
    return execute_insert(QStringLiteral("INSERT INTO sources (file_path, source_type, title, authors, year) "
                                         "VALUES (?, 'book', 'A Book', '[{\"last\": \"Lee\", \"first\": \"Ann\"}]', 2020)"),
                          {stored});
}

// Fills in a Turkish title translation so that a test can see whether a language change clears it.
// The returned id is that of the link row, which is what cite() expects, not the source id.
qint64 link(qint64 project_id, qint64 source_id)
{
    return execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id, title_translation, "
                                         "title_translation_language) VALUES (?, ?, 'Bir Kitap', 'tr')"),
                          {project_id, source_id});
}

// Sets no rendered column such as ieee_inline or chicago18ad_inline; tests look there for the
// result of the manager's re-render.
qint64 cite(qint64 link_id)
{
    return execute_insert(QStringLiteral("INSERT INTO citations (project_source_id, copied_text) VALUES (?, 'x')"), {link_id});
}

// Moves both stamps to fixed old values. A refreshed updated_at then differs even within the same
// second, and a cleared bibliography stamp can be told from the null that a new project starts
// with.
void age(qint64 project_id)
{
    execute_commit(QStringLiteral("UPDATE projects SET updated_at = '2001-01-01 00:00:00', "
                                  "bibliography_last_generated = '2001-01-02 00:00:00.000' WHERE id = ?"),
                   {project_id});
}

// The column name is spliced into the SQL because a placeholder can bind only values, so pass
// literal names only. Returning the raw QVariant keeps NULL distinct from an empty string.
QVariant project_column(qint64 project_id, const QString& column)
{
    return scalar(QStringLiteral("SELECT %1 FROM projects WHERE id = ?").arg(column), {project_id});
}

} // namespace

// Qt Test runs the private slots in declaration order, and a slot ending in _data supplies the
// rows for the slot it is named after. _root is declared first, so it is built before the
// recorders and destroyed after them.
class TestProjectManager : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Kept as members so that tests can read the calls and switch fail_invalidate on the same
    // objects that initTestCase() installs.
    std::shared_ptr<RecordingSemanticServices> _semantic = std::make_shared<RecordingSemanticServices>();
    std::shared_ptr<RecordingOcrSearchServices> _ocr = std::make_shared<RecordingOcrSearchServices>();

private Q_SLOTS:
    // Runs once before all tests. The schema has to exist before any helper inserts a row, and the
    // library directory before the deletion test writes files into it.
    void initTestCase()
    {
        formats::set_engine_data_directory(QStringLiteral(VELMORAN_TEST_DATA_DIR "/../../src/formats"));
        DatabaseManager::initialize_schema();
        QDir().mkpath(get_paths().library_dir);
        install_semantic_services(_semantic);
        install_ocr_search_services(_ocr);
    }

    // Runs before every test and every data row. A fail_invalidate left on would make a later
    // delete_project() throw, and leftover calls would break the exact list comparisons.
    void init()
    {
        _semantic->calls.clear();
        _semantic->fail_invalidate = false;
        _ocr->calls.clear();
    }

    void create_normalises_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("language");
        // The expected record as name|description|style|language, with NULL standing for a missing
        // description.
        QTest::addColumn<QString>("stored");
        // The padded name is trimmed, the blank description becomes NULL, the style goes to upper
        // case and the language to lower case.
        QTest::newRow("trimmed, lower-case style, upper-case language")
            << "  Thesis  " << "   " << "chicago18nb" << "DE" << "Thesis|NULL|CHICAGO18NB|de";
        // An unknown style falls back to APA7 and an unknown language to en, without an error.
        QTest::newRow("unknown style and language") << "X" << " about " << "harvard" << "xx" << "X|about|APA7|en";
        // "other" is an accepted language in its own right, so it does not fall back to en.
        QTest::newRow("other stays") << "Y" << "" << "IEEE" << "other" << "Y|NULL|IEEE|other";
    }
    void create_normalises()
    {
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, style);
        QFETCH(QString, language);
        QFETCH(QString, stored);
        const qint64 id = ProjectManager::create_project(name, description, style, language);
        const std::optional<ProjectRecord> project = ProjectManager::get_project(id);
        QVERIFY(project);
        // Mapping a missing description to NULL catches one stored as empty text: the first row
        // would then give "Thesis||CHICAGO18NB|de".
        QCOMPARE(QStringList({project->name, project->description.value_or(QStringLiteral("NULL")),
                              project->citation_format, project->project_language})
                     .join(QLatin1Char('|')),
                 stored);
        // A new project counts as opened at the moment it was created.
        QCOMPARE(project->last_opened_date, project->updated_at);
        QCOMPARE(project->source_count, 0);
        QVERIFY(project_column(id, QStringLiteral("bibliography_last_generated")).isNull());
    }

    void listing_order_and_lookup()
    {
        const qint64 older = ProjectManager::create_project(QStringLiteral("Older"), {}, QStringLiteral("APA7"));
        const qint64 newer = ProjectManager::create_project(QStringLiteral("Newer"), {}, QStringLiteral("APA7"));
        // Equal stamps force a tie, which the higher id must win. With a clock before 2030 they
        // also put both projects ahead of those left by earlier tests.
        execute_commit(QStringLiteral("UPDATE projects SET updated_at = '2030-01-01 10:00:00' WHERE id IN (?, ?)"),
                       {older, newer});
        link(older, make_source());
        const std::vector<ProjectRecord> projects = ProjectManager::get_all_projects();
        // QVERIFY leaves the test on failure, so the two index reads below cannot run past the
        // end.
        QVERIFY(projects.size() >= 2);
        QCOMPARE(projects[0].id, newer);
        QCOMPARE(projects[1].id, older);
        QCOMPARE(projects[1].source_count, 1);
        QVERIFY(!ProjectManager::get_project(987654));
    }

    void update_writes_only_known_keys()
    {
        const qint64 id = ProjectManager::create_project(QStringLiteral("P"), {}, QStringLiteral("APA7"));
        age(id);
        // None of these keys may be set by a caller, and the third would change the statement if
        // keys were pasted in as column names. Both this call and the empty object must leave the
        // stamps alone and skip the semantic invalidation.
        ProjectManager::update_project(id, Json{{"id", 99}, {"updated_at", "x"}, {"name; DROP TABLE projects", "y"}});
        ProjectManager::update_project(id, Json::object());
        QCOMPARE(project_column(id, QStringLiteral("updated_at")).toString(), QStringLiteral("2001-01-01 00:00:00"));
        QVERIFY(!project_column(id, QStringLiteral("bibliography_last_generated")).isNull());
        QVERIFY(_semantic->calls.isEmpty());

        ProjectManager::update_project(id, Json{{"name", "  Renamed "}, {"description", "  "}});
        QCOMPARE(project_column(id, QStringLiteral("name")).toString(), QStringLiteral("Renamed"));
        QVERIFY(project_column(id, QStringLiteral("description")).isNull());
        QVERIFY(project_column(id, QStringLiteral("updated_at")).toString() != QStringLiteral("2001-01-01 00:00:00"));
        // A name or description change keeps the bibliography stamp; only a style or language key
        // clears it.
        QVERIFY(!project_column(id, QStringLiteral("bibliography_last_generated")).isNull());
        QCOMPARE(_semantic->calls, QStringList{QStringLiteral("invalidate:%1").arg(id)});
    }

    // The same style again still clears the stamp and re-renders.
    void unchanged_style_rerenders()
    {
        const qint64 id = ProjectManager::create_project(QStringLiteral("P"), {}, QStringLiteral("IEEE"));
        const qint64 citation = cite(link(id, make_source()));
        age(id);
        // "ieee" becomes IEEE, the style the project already has, so nothing but the presence of
        // the key can trigger the re-render.
        ProjectManager::update_project(id, Json{{"citation_format", "ieee"}});
        QVERIFY(project_column(id, QStringLiteral("bibliography_last_generated")).isNull());
        QVERIFY(project_column(id, QStringLiteral("updated_at")).toString() != QStringLiteral("2001-01-01 00:00:00"));
        QVERIFY(scalar(QStringLiteral("SELECT ieee_inline FROM citations WHERE id = ?"), {citation})
                    .toString()
                    .startsWith(QStringLiteral("[1")));
        // The note number belongs to a different style than the project's IEEE, which shows that
        // the re-render fills in the other styles too.
        QCOMPARE(scalar(QStringLiteral("SELECT chicago18nb_note_number FROM citations WHERE id = ?"), {citation}).toLongLong(), 1);
    }

    void language_change_and_translations_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("cleared");
        // The stored translation is itself Turkish, yet it is cleared: the change of project
        // language decides, not the language of the translation.
        QTest::newRow("en to tr") << "tr" << true;
        // Lower-cased, this equals the current language, so the translation survives.
        QTest::newRow("EN stays en") << "EN" << false;
    }
    void language_change_and_translations()
    {
        QFETCH(QString, language);
        QFETCH(bool, cleared);
        const qint64 id = ProjectManager::create_project(QStringLiteral("P"), {}, QStringLiteral("APA7"), QStringLiteral("en"));
        const qint64 link_id = link(id, make_source());
        const qint64 citation = cite(link_id);
        age(id);
        ProjectManager::update_project(id, Json{{"project_language", json::to_utf8(language)}});
        QCOMPARE(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {link_id}).isNull(),
                 cleared);
        // Holds for both rows: passing the language key clears the stamp and re-renders even when
        // EN leaves the language at en.
        QVERIFY(project_column(id, QStringLiteral("bibliography_last_generated")).isNull());
        QVERIFY(!scalar(QStringLiteral("SELECT chicago18ad_inline FROM citations WHERE id = ?"), {citation}).isNull());
    }

    // A failing re-render leaves the project as it was.
    void failed_rerender_changes_nothing()
    {
        const qint64 id = ProjectManager::create_project(QStringLiteral("Kept"), {}, QStringLiteral("APA7"));
        const qint64 link_id = link(id, make_source());
        const qint64 citation = cite(link_id);
        // Makes the database refuse the render of this one citation. The id is formatted into the
        // text because SQLite allows no bound parameters in a trigger. RAISE(ABORT) undoes only
        // the failing statement, so restoring the earlier project changes depends on the manager
        // rolling back its transaction.
        execute_commit(QStringLiteral("CREATE TRIGGER refuse_render BEFORE UPDATE OF ieee_inline ON citations "
                                      "WHEN NEW.id = %1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                           .arg(citation));
        QVERIFY_THROWS_EXCEPTION(DatabaseError,
                                 ProjectManager::update_project(id, Json{{"name", "Changed"},
                                                                         {"citation_format", "MLA9"},
                                                                         {"project_language", "de"}}));
        // The database is shared with the tests that follow, so the trigger must not outlive this
        // one.
        execute_commit(QStringLiteral("DROP TRIGGER refuse_render"));
        const std::optional<ProjectRecord> project = ProjectManager::get_project(id);
        QCOMPARE(project->name, QStringLiteral("Kept"));
        QCOMPARE(project->citation_format, QStringLiteral("APA7"));
        QCOMPARE(project->project_language, QStringLiteral("en"));
        QCOMPARE(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {link_id}).toString(),
                 QStringLiteral("Bir Kitap"));
        // A transaction left open would swallow the writes of later tests.
        QVERIFY(!DatabaseManager::connect()->in_transaction());
    }

    void deletion_summary()
    {
        const qint64 empty = ProjectManager::create_project(QStringLiteral("Empty"), {}, QStringLiteral("APA7"));
        // The note holds a real newline and tab and must count as empty. SQLite's trim() with one
        // argument strips spaces only, so it would not be enough to recognise this.
        execute_insert(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, ' \n\t ')"), {empty});
        const DeletionSummary zeros = ProjectManager::get_deletion_summary(empty);
        QCOMPARE(std::make_tuple(zeros.sources, zeros.citations, zeros.highlights, zeros.pdf_notes, zeros.project_notes,
                                 zeros.shared_sources, zeros.semantic_bytes),
                 std::make_tuple(0, 0, 0, 0, 0, 0, 0));

        const qint64 id = ProjectManager::create_project(QStringLiteral("Full"), {}, QStringLiteral("APA7"));
        const qint64 shared = make_source();
        const qint64 first = link(id, shared);
        // The third project links the same source, which makes it the one shared source in the
        // summary for "Full".
        link(ProjectManager::create_project(QStringLiteral("Other"), {}, QStringLiteral("APA7")), shared);
        const qint64 second = link(id, make_source());
        cite(first);
        cite(second);
        execute_insert(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, "
                                      "rect_y1) VALUES (?, 0, 0, 0, 1, 1)"),
                       {first});
        execute_insert(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, 0, 'n')"),
                       {second});
        execute_insert(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, 'ideas')"), {id});
        // The files sit two levels below the project's own directory, so the size has to be summed
        // recursively.
        const QString index = QDir(get_paths().semantic_indexes_dir).filePath(QStringLiteral("%1/E5L_QINT8/4").arg(id));
        QVERIFY(QDir().mkpath(index));
        QFile vectors(QDir(index).filePath(QStringLiteral("vectors.f16")));
        QVERIFY(vectors.open(QIODevice::WriteOnly));
        vectors.write(QByteArray(1000, 'v'));
        // Closing flushes the buffered bytes, so the size on disk is complete before the summary
        // reads it.
        vectors.close();
        QFile manifest(QDir(index).filePath(QStringLiteral("manifest.json")));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write("{}");
        manifest.close();

        const DeletionSummary summary = ProjectManager::get_deletion_summary(id);
        // Two links with one citation each, one highlight, one PDF note, one project note and one
        // shared source; the index size is 1000 bytes of vectors plus 2 bytes for "{}".
        QCOMPARE(std::make_tuple(summary.sources, summary.citations, summary.highlights, summary.pdf_notes,
                                 summary.project_notes, summary.shared_sources, summary.semantic_bytes),
                 std::make_tuple(2, 2, 1, 1, 1, 1, 1002));
    }

    void deletion_keeps_shared_and_removes_orphans()
    {
        const QString library = get_paths().library_dir;
        const QString shared_file = QDir(library).filePath(QStringLiteral("shared.pdf"));
        const QString own_file = QDir(library).filePath(QStringLiteral("own.pdf"));
        const QString locked_file = QDir(library).filePath(QStringLiteral("locked.pdf"));
        for (const QString& file : {shared_file, own_file}) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("%PDF-1.4");
        }
        // A directory with content stands where the PDF should be, so removing it as a file fails
        // on any platform.
        QVERIFY(QDir().mkpath(locked_file + QStringLiteral("/inside")));
        const qint64 doomed = ProjectManager::create_project(QStringLiteral("Doomed"), {}, QStringLiteral("APA7"));
        const qint64 keeper = ProjectManager::create_project(QStringLiteral("Keeper"), {}, QStringLiteral("APA7"));
        const qint64 shared = make_source(shared_file);
        const qint64 own = make_source(own_file);
        const qint64 locked = make_source(locked_file);
        link(doomed, shared);
        link(keeper, shared);
        cite(link(doomed, own));
        link(doomed, locked);
        execute_insert(QStringLiteral("INSERT INTO pdf_page_number_profiles (source_id) VALUES (?)"), {own});
        ProjectManager::set_active_project(keeper);

        ProjectManager::delete_project(doomed);
        QVERIFY(!ProjectManager::get_project(doomed));
        // The keeper still links this source, so both its row and its file stay.
        QVERIFY(QFile::exists(shared_file));
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM sources WHERE id = ?"), {shared}).toLongLong(), 1);
        QVERIFY(!QFile::exists(own_file));
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM sources WHERE id IN (?, ?)"), {own, locked}).toLongLong(), 0);
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM pdf_page_number_profiles WHERE source_id = ?"), {own}).toLongLong(),
                 0);
        // Only the two orphaned sources appear, each with its OCR cache removed before its index.
        // The comparison is exact, so a call for the shared source or a changed order fails the
        // test.
        QCOMPARE(_ocr->calls, QStringList({QStringLiteral("remove_ocr_cache:") + own_file,
                                           QStringLiteral("remove_source_index:%1").arg(own),
                                           QStringLiteral("remove_ocr_cache:") + locked_file,
                                           QStringLiteral("remove_source_index:%1").arg(locked)}));
        // Invalidation comes before the index is removed.
        QCOMPARE(_semantic->calls, QStringList({QStringLiteral("invalidate:%1").arg(doomed),
                                                QStringLiteral("remove_index:%1").arg(doomed)}));
        QFile queue(get_paths().queue_path);
        QVERIFY(queue.open(QIODevice::ReadOnly));
        // A file that could not be removed does not stop the deletion: its source row is gone, and
        // its path is kept in the queue file.
        QVERIFY(QString::fromUtf8(queue.readAll()).contains(QStringLiteral("locked.pdf")));
        QCOMPARE(ProjectManager::get_active_project_id(), keeper);
        QDir(locked_file).removeRecursively();

        // This removes the last link to the shared source, so its file goes now, and the active
        // project is cleared because it is the one being deleted.
        ProjectManager::delete_project(keeper);
        QCOMPARE(ProjectManager::get_active_project_id(), std::nullopt);
        QVERIFY(load_settings()["active_project_id"].is_null());
        QVERIFY(!QFile::exists(shared_file));
    }

    void failed_cache_invalidation_stops_deletion()
    {
        const qint64 id = ProjectManager::create_project(QStringLiteral("Stays"), {}, QStringLiteral("APA7"));
        _semantic->fail_invalidate = true;
        // Invalidation has to succeed before any row is deleted, so the project is still there
        // after the exception.
        QVERIFY_THROWS_EXCEPTION(std::exception, ProjectManager::delete_project(id));
        QVERIFY(ProjectManager::get_project(id));
        _semantic->fail_invalidate = false;
        ProjectManager::update_project(id, Json{{"name", "Still"}}); // a later failure there is only logged
        _semantic->fail_invalidate = true;
        // Unlike deletion, an update keeps its change and does not throw when the invalidation
        // fails.
        ProjectManager::update_project(id, Json{{"name", "Again"}});
        QCOMPARE(ProjectManager::get_project(id)->name, QStringLiteral("Again"));
    }

    void active_project_setting()
    {
        // 42 is not an id returned by create_project(), so the setting must store and return it
        // without requiring such a project.
        ProjectManager::set_active_project(42);
        QCOMPARE(ProjectManager::get_active_project_id(), 42);
        ProjectManager::set_active_project(std::nullopt);
        QCOMPARE(ProjectManager::get_active_project_id(), std::nullopt);
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include has to follow the class
// because Q_OBJECT is used inside a .cpp file.
QTEST_GUILESS_MAIN(TestProjectManager)
#include "test_project_manager.moc"
