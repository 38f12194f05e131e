/*
 * Exercises the library manager against a real SQLite database and a real library folder below a
 * temporary storage root: metadata, the state of project links, removal and import. The semantic
 * and OCR search services are replaced by recorders that note calls as text, and the message boxes
 * by lambdas, so a test can check what was reported and in which order. The database and the
 * folder are shared by the whole run, and rows and files made by one test are still there for the
 * next. Tests therefore look at ids they created themselves or compare with a snapshot taken
 * beforehand. Several import tests depend on file contents that no earlier test has imported,
 * because known content is treated as a duplicate.
 */
#include "app_paths.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/ocr_processor.h"
#include "fixtures/core/damaged_pdfs.h"
#include "manager_test_support.h"
#include "support/temp_storage.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::test;
using json::Json;

namespace {

// The projects share one name; tests tell them apart by the returned id.
qint64 make_project()
{
    return execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
}

// Numbers made-up source paths as well as folders for picked files. It just has to keep rising
// during the run, so gaps do no harm.
int source_counter = 0;

// Writes the row directly, without an import, so the path need not exist and no file hash is
// stored. The type starts as 'report', which lets a test see that a later 'journal' came from the
// update.
qint64 make_source(const QString& path = {}, const QVariant& title = QStringLiteral("Title"))
{
    const QString stored = path.isEmpty() ? QStringLiteral("/elsewhere/source%1.pdf").arg(++source_counter) : path;
    return execute_insert(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
                          {stored, title});
}

// Inserted past the manager, so making a link leaves nothing in the recorded service calls and
// tests can compare those lists exactly.
qint64 link(qint64 project_id, qint64 source_id)
{
    return execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                          {project_id, source_id});
}

// Hidden entries and folders are included, so a leftover temporary copy shows up whatever its
// form. Sorting by name makes two snapshots comparable.
QStringList library_entries()
{
    return QDir(get_paths().library_dir).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                                                   QDir::Name);
}

// A table name cannot be bound as a parameter, so it goes into the SQL text; the callers pass
// literals.
qint64 count(const QString& table)
{
    return scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong();
}

// Bytes this process has read through system calls so far.
qint64 bytes_read()
{
    // Linux's own counter for this process. "rchar" also counts reads served from the page cache,
    // so reading a file a second time is seen even when the disk is not touched.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    // If the counter is missing, both readings are -1 and their difference is 0, which fails the
    // lower bound in duplicates().
    return -1;
}

// A PDF header over random bytes: taken for a PDF at import, and unreadable.
void write_random_file(const QString& path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("%PDF-1.7\n");
    QByteArray block(65536, Qt::Uninitialized);
    // Whole blocks are written, so the size is rounded up: 3 * 1048576 + 1234 bytes take 49 blocks
    // of 65536, which is 3211264 bytes plus the 9 of the header. Tests that need the size ask the
    // file for it.
    for (qint64 written = 0; written < size; written += block.size()) {
        // fillRange counts 32-bit numbers, so a block of 65536 bytes takes 16384 of them. Fresh
        // random content gives the file a hash that no earlier import has stored.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block);
    }
}

} // namespace

// The members live as long as the test object and serve all slots. The storage root is declared
// first, so it is constructed before the other members and destroyed after them.
class TestLibraryManager : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the generated PDFs and the files the tests pretend to pick. It lies outside the
    // library folder, which file_outside_the_library_is_kept relies on.
    QTemporaryDir _fixtures;
    // Kept here as well as handed to the manager, so the tests can read the calls made through it.
    std::shared_ptr<RecordingSemanticServices> _semantic = std::make_shared<RecordingSemanticServices>();
    std::shared_ptr<RecordingOcrSearchServices> _ocr = std::make_shared<RecordingOcrSearchServices>();
    QStringList _prompts;
    QWidget* _locked_prompt_parent = nullptr;
    // The answer the replaced duplicate question gives. False declines, and init() does not reset
    // it, so a test that sets it to true has to put it back.
    bool _add_duplicate = false;

    QString fixture(const QString& name) const { return _fixtures.filePath(name); }

    // A copy of a fixture under another name, in a folder of its own.
    QString picked(const QString& fixture_name, const QString& as_name)
    {
        // A folder for each copy lets several picked files carry the same name, as
        // import_names_and_states needs.
        const QString folder = _fixtures.filePath(QStringLiteral("picked%1").arg(++source_counter));
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(as_name);
        QFile::copy(fixture(fixture_name), path);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The other tests take their PDFs from here, so a failing script stops the run at this
        // point.
        QVERIFY(make_fixtures(QStringLiteral("make_library_fixtures.sh"), _fixtures.path()));
        DatabaseManager::initialize_schema();
        QDir().mkpath(get_paths().library_dir);
        install_semantic_services(_semantic);
        install_ocr_search_services(_ocr);
        // Replaces both message boxes for the whole run; a real one would wait for a click. Each
        // lambda notes that it was asked, and the first returns the answer set by the test.
        set_library_prompts({[this](QWidget*, const QString& title) {
                                 _prompts << QStringLiteral("duplicate:") + title;
                                 return _add_duplicate;
                             },
                             [this](QWidget* parent) {
                                 _prompts << QStringLiteral("locked");
                                 _locked_prompt_parent = parent;
                             }});
    }

    void init()
    {
        // Runs before each data row too, so the recorded calls and prompts belong to the current
        // row alone. Rows in the database and files in the library are not cleared.
        _semantic->calls.clear();
        _ocr->calls.clear();
        _prompts.clear();
    }

    // ---- metadata -----------------------------------------------------------------------------

    void metadata_save_replaces_everything()
    {
        const qint64 source = make_source();
        // Fills columns that the JSON below does not mention, so it becomes visible whether an
        // absent key keeps or clears the old value.
        execute_commit(QStringLiteral("UPDATE sources SET doi = '10.1/x', journal = 'J', language = 'de', "
                                      "citation_details = '{\"medium\": \"print\"}' WHERE id = ?"),
                       {source});
        const qint64 project = make_project();
        const qint64 link_id = link(project, source);
        LibraryManager::update_source_metadata(source, Json{{"title", "Only a title"}});
        const std::optional<SourceRecord> record = LibraryManager::get_source(source);
        QVERIFY(record);
        QCOMPARE(record->title, QStringLiteral("Only a title"));
        // Absent keys clear their columns: the DOI and the journal set above are gone.
        QVERIFY(!record->doi && !record->journal && !record->year && !record->publication_date);
        // Some columns get a default instead of NULL: the type changes from 'report' to 'journal',
        // the language from 'de' to 'en', and the authors become an empty JSON list.
        QCOMPARE(record->source_type, QStringLiteral("journal"));
        QCOMPARE(record->language, QStringLiteral("en"));
        QCOMPARE(record->authors, QStringLiteral("[]"));
        // The exception to the replacement: citation details stay as they were when the key is
        // absent. The second save below, which names them, does replace them.
        QCOMPARE(record->citation_details, QStringLiteral("{\"medium\": \"print\"}"));
        // The timestamp is stored as text with a space between date and time and exactly three
        // decimals.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                     .match(record->updated_at)
                     .hasMatch(),
                 qPrintable(record->updated_at));
        // One report for the single link of this source. The link's id is passed, not the
        // source's.
        QCOMPARE(_semantic->calls, QStringList{QStringLiteral("link_stale:%1").arg(link_id)});

        LibraryManager::update_source_metadata(
            source, Json{{"title", "T"}, {"authors", Json::array({Json{{"last", "Şahin"}, {"first", "Ayşe"}}})},
                         {"citation_details", Json{{"place", "İzmir"}}}, {"source_type", " BOOK "}});
        const std::optional<SourceRecord> changed = LibraryManager::get_source(source);
        QCOMPARE(changed->authors, QStringLiteral("[{\"last\": \"\\u015eahin\", \"first\": \"Ay\\u015fe\"}]"));
        QCOMPARE(changed->citation_details, QStringLiteral("{\"place\": \"İzmir\"}"));
        // The type is trimmed and lower-cased before it is stored.
        QCOMPARE(changed->source_type, QStringLiteral("book"));
    }

    void metadata_year_data()
    {
        QTest::addColumn<QString>("year");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QVariant>("stored");
        // The rows together fix an order of three steps: a year field that is just four digits,
        // then a date that starts with a four-digit year, then a search for a year inside the
        // text. Here the first two find nothing and the search takes 2019 out of "c.2019a".
        QTest::newRow("circa and letter") << "c.2019a" << "" << QVariant(2019);
        // A field that is nothing but a year is taken as it stands, even outside the range the
        // search accepts. The same 1850 inside "about 1850" further down gives no year.
        QTest::newRow("four digits before 1900") << "1850" << "" << QVariant(1850);
        QTest::newRow("four digits after 2099") << " 2150 " << "" << QVariant(2150);
        // Four digits alone are not enough; a leading zero is refused and NULL is stored.
        QTest::newRow("leading zero") << "0850" << "" << QVariant();
        QTest::newRow("from the date") << "" << "2021-05-01" << QVariant(2021);
        QTest::newRow("old date") << "" << "1787-09-17" << QVariant(1787);
        QTest::newRow("year before date") << "1850" << "1901-01-01" << QVariant(1850);
        // "c. 1999" is not a bare year, so the date gets its turn before the search: 1850 wins
        // over the 1999 in the text.
        QTest::newRow("date prefix before search") << "c. 1999" << "1850-03" << QVariant(1850);
        // Eight digits in a row do not count as a date starting with a year, so 1787 is not taken
        // and the search goes on to 1999.
        QTest::newRow("date not shaped YYYY") << "" << "17870917 or 1999" << QVariant(1999);
        QTest::newRow("old year in text") << "about 1850" << "" << QVariant();
        QTest::newRow("nothing") << "n.d." << "" << QVariant();
    }
    void metadata_year()
    {
        QFETCH(QString, year);
        QFETCH(QString, date);
        QFETCH(QVariant, stored);
        const qint64 source = make_source();
        LibraryManager::update_source_metadata(
            source, Json{{"title", "T"}, {"year", json::to_utf8(year)}, {"publication_date", json::to_utf8(date)}});
        const QVariant actual = scalar(QStringLiteral("SELECT year FROM sources WHERE id = ?"), {source});
        // Compared before the values, because a NULL read as a number would be 0 and the
        // difference would be lost.
        QCOMPARE(actual.isNull(), stored.isNull());
        if (!stored.isNull())
            QCOMPARE(actual.toLongLong(), stored.toLongLong());
    }

    void title_change_clears_translations_data()
    {
        QTest::addColumn<QString>("new_title");
        QTest::addColumn<QString>("new_language");
        QTest::addColumn<bool>("cleared");
        // The old and new titles are compared after trimming but with regard to letter case, so
        // blanks change nothing while "A study" already counts as a new title.
        QTest::newRow("blanks around") << "  A Study  " << "en" << false;
        QTest::newRow("letter case") << "A study" << "en" << true;
        QTest::newRow("a word") << "A Survey" << "en" << true;
        // The title is the same here; a new source language is enough to drop the translations.
        QTest::newRow("language") << "A Study" << "de" << true;
    }
    void title_change_clears_translations()
    {
        QFETCH(QString, new_title);
        QFETCH(QString, new_language);
        QFETCH(bool, cleared);
        const qint64 source = make_source({}, QStringLiteral("A Study"));
        // Two projects hold the source, since the translations belong to the links and a change to
        // the source must reach both.
        const qint64 first = link(make_project(), source);
        const qint64 second = link(make_project(), source);
        execute_commit(QStringLiteral("UPDATE project_sources SET title_translation = 'Bir', "
                                      "title_translation_language = 'tr' WHERE source_id = ?"),
                       {source});
        LibraryManager::update_source_metadata(
            source, Json{{"title", json::to_utf8(new_title)}, {"language", json::to_utf8(new_language)}});
        for (qint64 link_id : {first, second}) {
            const QVariant translation =
                scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {link_id});
            QCOMPARE(translation.isNull(), cleared);
        }
    }

    void title_translations()
    {
        const qint64 project = make_project();
        const qint64 source = make_source();
        const qint64 link_id = link(project, source);
        // A date is set beforehand so that its disappearance below can be seen; a new project
        // would have none.
        execute_commit(QStringLiteral("UPDATE projects SET bibliography_last_generated = '2020-01-01' WHERE id = ?"),
                       {project});
        // The translation is trimmed, and the unsupported language "xx" is stored as "en".
        LibraryManager::set_project_source_title_translation(project, source, QStringLiteral("  Başlık "),
                                                             QStringLiteral("xx"));
        std::optional<ProjectLinkRecord> stored = LibraryManager::get_project_source(project, source);
        QCOMPARE(stored->title_translation, QStringLiteral("Başlık"));
        QCOMPARE(stored->title_translation_language, QStringLiteral("en"));
        // A changed translation also clears the date of the project's last bibliography.
        QVERIFY(scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"), {project}).isNull());
        QCOMPARE(_semantic->calls, QStringList{QStringLiteral("link_stale:%1").arg(link_id)});

        // A translation of blanks is a removal: both columns become NULL, the language too,
        // although "tr" was passed.
        LibraryManager::set_project_source_title_translation(project, source, QStringLiteral("   "), QStringLiteral("tr"));
        stored = LibraryManager::get_project_source(project, source);
        QVERIFY(!stored->title_translation && !stored->title_translation_language);

        link(project, make_source());
        // The result counts the links visited, not the translations removed. Neither of the two
        // links has a translation at this point, and the answer is still 2.
        QCOMPARE(LibraryManager::invalidate_title_translations_for_project(project), 2);
        QCOMPARE(LibraryManager::invalidate_title_translations_for_source(source), 1);
        // An unknown id is no error; no link matches, so the count is 0.
        QCOMPARE(LibraryManager::invalidate_title_translations_for_source(987654), 0);
    }

    void metadata_and_translation_commit_together()
    {
        const qint64 project = make_project();
        const qint64 source = make_source({}, QStringLiteral("Old"));
        const qint64 link_id = link(project, source);
        const qint64 other_link = link(make_project(), source);
        execute_commit(QStringLiteral("UPDATE projects SET bibliography_last_generated = '2020-01-01' WHERE id = ?"),
                       {project});
        // Refuses a new translation but lets one be cleared, since NULL passes the WHEN clause.
        // RAISE(ABORT) undoes just the failing statement, so the metadata written before it can be
        // taken back by nothing but the manager's own rollback.
        execute_commit(QStringLiteral("CREATE TRIGGER refuse_translation BEFORE UPDATE OF title_translation "
                                      "ON project_sources WHEN NEW.title_translation IS NOT NULL "
                                      "BEGIN SELECT RAISE(ABORT, 'translation refused'); END"));
        const Json record{{"title", "New"}, {"year", 1850}, {"language", "de"}};
        QVERIFY_THROWS_EXCEPTION(Error, LibraryManager::update_source_metadata_and_title_translation(
                                            source, record, project, QStringLiteral("Yeni"), QStringLiteral("tr")));
        // The metadata part must be gone although it met no obstacle itself: old title, no year
        // and the bibliography date still in place.
        QCOMPARE(LibraryManager::get_source(source)->title, QStringLiteral("Old"));
        QVERIFY(LibraryManager::get_source(source)->year == std::nullopt);
        QCOMPARE(scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"), {project}),
                 QVariant(QStringLiteral("2020-01-01")));
        // A save that was rolled back must not have told the services about a change.
        QVERIFY(_semantic->calls.isEmpty());

        execute_commit(QStringLiteral("DROP TRIGGER refuse_translation"));
        LibraryManager::update_source_metadata_and_title_translation(source, record, project, QStringLiteral(" Yeni "),
                                                                     QStringLiteral("tr"));
        const std::optional<SourceRecord> stored = LibraryManager::get_source(source);
        QCOMPARE(stored->title, QStringLiteral("New"));
        QCOMPARE(stored->year.value_or(0), qint64(1850));
        const std::optional<ProjectLinkRecord> own = LibraryManager::get_project_source(project, source);
        QCOMPARE(own->title_translation, QStringLiteral("Yeni"));
        QCOMPARE(own->title_translation_language, QStringLiteral("tr"));
        // The changed title cleared the other project's translation in the same transaction.
        QVERIFY(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {other_link})
                    .isNull());
        QVERIFY(scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"), {project}).isNull());
        // Both links are reported: the one that got the translation and the one that lost its own
        // because the title changed.
        QCOMPARE(_semantic->calls, (QStringList{QStringLiteral("link_stale:%1").arg(link_id),
                                                QStringLiteral("link_stale:%1").arg(other_link)}));
    }

    // ---- link state ---------------------------------------------------------------------------

    void link_state_writers()
    {
        const qint64 project = make_project();
        const qint64 link_id = link(project, make_source());
        const auto status = [&] {
            return scalar(QStringLiteral("SELECT reading_status FROM project_sources WHERE id = ?"), {link_id}).toString();
        };
        // Trimmed and lower-cased before it is stored.
        LibraryManager::update_reading_status(link_id, QStringLiteral("DONE "));
        QCOMPARE(status(), QStringLiteral("done"));
        LibraryManager::update_reading_status(link_id, QStringLiteral("skimmed"));
        // A status the manager does not know is no error; it replaces the earlier "done" with
        // "unread".
        QCOMPARE(status(), QStringLiteral("unread"));
        LibraryManager::update_reading_status(link_id, QStringLiteral("reading"));
        link(project, make_source());
        const ReadingStats stats = LibraryManager::get_reading_stats(project);
        // Two links by now: the first is "reading", and the new one starts as "unread" without
        // being written.
        QCOMPARE(std::make_tuple(stats.total, stats.unread, stats.reading, stats.done), std::make_tuple(2, 1, 1, 0));

        const auto page = [&] {
            return scalar(QStringLiteral("SELECT last_viewed_page FROM project_sources WHERE id = ?"), {link_id}).toLongLong();
        };
        LibraryManager::update_last_viewed_page(link_id, 12);
        QCOMPARE(page(), 12);
        // The page setter takes loose input and always ends at a number of 0 or more: -3 becomes
        // 0, 7.9 is cut to 7, and text that is no number gives 0.
        LibraryManager::update_last_viewed_page(link_id, -3);
        QCOMPARE(page(), 0);
        LibraryManager::update_last_viewed_page(link_id, 7.9);
        QCOMPARE(page(), 7);
        LibraryManager::update_last_viewed_page(link_id, QStringLiteral("seven"));
        QCOMPARE(page(), 0);

        // A negative attempt count is stored as 0 and the error key is trimmed; the two flags are
        // kept as 1 in integer columns.
        LibraryManager::update_index_retry_state(link_id, {-2, true, true, QStringLiteral(" indexing_failed_generic ")});
        std::optional<ProjectLinkRecord> stored = LibraryManager::get_project_source(project, scalar(
            QStringLiteral("SELECT source_id FROM project_sources WHERE id = ?"), {link_id}).toLongLong());
        QCOMPARE(std::make_tuple(stored->index_attempt_count, stored->index_auto_retry_done,
                                 stored->index_blocked_after_failure, stored->index_last_error_key),
                 std::make_tuple(0, 1, 1, QStringLiteral("indexing_failed_generic")));
        LibraryManager::reset_index_retry_state(link_id);
        stored = LibraryManager::get_project_source(project, stored->source_id);
        QCOMPARE(std::make_tuple(stored->index_auto_retry_done, stored->index_last_error_key), std::make_tuple(0, QString()));
        // Reading status, page and retry state are no content, so none of the writes above may
        // mark anything as stale.
        QVERIFY(_semantic->calls.isEmpty());
    }

    void tags()
    {
        const qint64 project = make_project();
        const qint64 link_id = link(project, make_source());
        const auto stored = [&] { return scalar(QStringLiteral("SELECT tags FROM project_sources WHERE id = ?"), {link_id}); };
        // Blanks at the ends go, and a run of blanks inside shrinks to one.
        LibraryManager::add_tag(link_id, QStringLiteral("  machine   learning "));
        QCOMPARE(stored().toString(), QStringLiteral("[\"machine learning\"]"));
        // Differs from the stored tag in letter case alone, so it is not added and the first
        // spelling stays. The blank tag after it is ignored too.
        LibraryManager::add_tag(link_id, QStringLiteral("Machine Learning"));
        LibraryManager::add_tag(link_id, QStringLiteral("   "));
        QCOMPARE(stored().toString(), QStringLiteral("[\"machine learning\"]"));
        LibraryManager::add_tag(link_id, QStringLiteral("Öğrenme"));
        // The list is stored as ASCII JSON, with the Ö and ğ written as escapes.
        QCOMPARE(stored().toString(), QStringLiteral("[\"machine learning\", \"\\u00d6\\u011frenme\"]"));

        const qint64 other = link(project, make_source());
        LibraryManager::add_tag(other, QStringLiteral("MACHINE LEARNING"));
        // Letter case is ignored within one link but not across the project: the set holds two
        // spellings of the same tag, one from each link.
        QCOMPARE(LibraryManager::get_all_project_tags(project),
                 QSet<QString>({QStringLiteral("machine learning"), QStringLiteral("Öğrenme"),
                                QStringLiteral("MACHINE LEARNING")}));

        LibraryManager::remove_tag(link_id, QStringLiteral("MACHINE LEARNING"));
        // Ignoring case has to work beyond ASCII as well: "öğrenme" removes "Öğrenme".
        LibraryManager::remove_tag(link_id, QStringLiteral("öğrenme"));
        // Removing the last tag leaves NULL in the column, not an empty JSON list.
        QVERIFY(stored().isNull());
        // Counts the project's links, not those that had tags: the first link lost its last tag
        // just above and is still included.
        QCOMPARE(LibraryManager::clear_all_tags(project), 2);
        QVERIFY(LibraryManager::get_all_project_tags(project).isEmpty());
        // A link that does not exist must be passed over quietly; an exception here would fail the
        // test.
        LibraryManager::add_tag(987654, QStringLiteral("nothing"));
    }

    void parse_tags_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QStringList>("tags");
        QTest::newRow("null") << QVariant() << QStringList();
        QTest::newRow("empty") << QVariant(QString()) << QStringList();
        // Stored text that cannot be parsed, or that is JSON but no list, reads as no tags instead
        // of raising an error.
        QTest::newRow("malformed") << QVariant(QStringLiteral("[\"a\"")) << QStringList();
        QTest::newRow("object") << QVariant(QStringLiteral("{\"a\": 1}")) << QStringList();
        // Items that are not text are turned into text, so the number 3 stays as "3", while items
        // that are blank after trimming disappear.
        QTest::newRow("items trimmed, blanks dropped")
            << QVariant(QStringLiteral("[\" a \", \"\", 3, \"  \"]")) << QStringList{"a", "3"};
        // A value that is already a list skips the JSON parsing but is cleaned in the same way.
        QTest::newRow("a list value") << QVariant(QVariantList{QStringLiteral(" x "), 2}) << QStringList{"x", "2"};
    }
    void parse_tags()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, tags);
        QCOMPARE(LibraryManager::_parse_tags(stored), tags);
    }

    void project_note()
    {
        const qint64 project = make_project();
        // A project without a note gives an empty text, not an error.
        QCOMPARE(LibraryManager::get_project_note(project), QString());
        LibraryManager::save_project_note(project, QStringLiteral("first"));
        LibraryManager::save_project_note(project, QStringLiteral("second"));
        // The second save replaces the first; a project keeps a single note row.
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM project_notes WHERE project_id = ?"), {project}).toLongLong(), 1);
        QCOMPARE(LibraryManager::get_project_note(project), QStringLiteral("second"));
        // Each save reports the project as stale, the one that replaces a note included.
        QCOMPARE(_semantic->calls, QStringList({QStringLiteral("project_stale:%1").arg(project),
                                                QStringLiteral("project_stale:%1").arg(project)}));
    }

    void listing_limits_and_order()
    {
        const qint64 project = make_project();
        // The 1500 rows go through one connection and one commit; a commit for each row would make
        // the test slow.
        const auto db = DatabaseManager::connect();
        QList<QVariantList> sources;
        // Titles alternate: rows with an odd number are called "T", those with an even number hold
        // two blanks. Of two neighbours, one therefore counts as lacking metadata.
        for (int i = 0; i < 1500; ++i)
            sources << QVariantList{QStringLiteral("/bulk/%1.pdf").arg(i), i % 2 ? QVariant(QStringLiteral("T")) : QVariant(QStringLiteral("  "))};
        db->executemany(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"), sources);
        db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) "
                                   "SELECT ?, id FROM sources WHERE file_path LIKE '/bulk/%'"),
                    {project});
        db->commit();
        // The last row inserted, number 1499, which has the title "T". Linking it to a second
        // project raises its usage count to 2, while its neighbour stays at 1.
        const qint64 newest = scalar(QStringLiteral("SELECT MAX(id) FROM sources")).toLongLong();
        link(make_project(), newest);

        const std::vector<ProjectSourceRecord> first_page = LibraryManager::get_project_sources(project);
        // Without a limit the listing stops at 1000 of the 1500 rows, newest first. Passing
        // nullopt further down lifts the limit.
        QCOMPARE(first_page.size(), std::size_t(1000));
        QCOMPARE(first_page.front().source.id, newest);
        QCOMPARE(first_page.front().project_usage_count, 2);
        QCOMPARE(first_page[1].project_usage_count, 1);
        // The two flags add up to 1 because exactly one of the two neighbours has a blank title.
        QCOMPARE(first_page.front().metadata_pending + first_page[1].metadata_pending, 1);
        QCOMPARE(LibraryManager::get_project_sources(project, std::nullopt).size(), std::size_t(1500));
        // A negative offset is treated as 0, so the list starts at the newest source again.
        const auto shifted = LibraryManager::get_project_sources(project, 5, -4);
        QCOMPARE(shifted.front().source.id, newest);
        QCOMPARE(LibraryManager::get_project_sources(project, 5, 1).front().source.id, first_page[1].source.id);
    }

    // ---- removal ------------------------------------------------------------------------------

    void removal_keeps_a_shared_source()
    {
        const QString file = QDir(get_paths().library_dir).filePath(QStringLiteral("shared.pdf"));
        // Lies inside the library folder, so the manager may delete it. That it survives the first
        // removal is due to the second project's link.
        QVERIFY(QFile::copy(fixture(QStringLiteral("text.pdf")), file));
        const qint64 source = make_source(file);
        const qint64 first = make_project();
        const qint64 second = make_project();
        link(first, source);
        link(second, source);
        // Takes away one link; the file, the row and the other project's link stay.
        LibraryManager::remove_source_from_project(first, source);
        QVERIFY(QFile::exists(file));
        QVERIFY(LibraryManager::get_source(source));
        QVERIFY(LibraryManager::check_source_in_other_projects(source));
        QCOMPARE(LibraryManager::get_project_sources(second).front().project_usage_count, 1);
        // The project that lost the source is reported. The OCR services hear nothing, since the
        // text is still in use elsewhere.
        QCOMPARE(_semantic->calls, QStringList{QStringLiteral("project_stale:%1").arg(first)});
        QVERIFY(_ocr->calls.isEmpty());

        // With the last link gone the source itself goes: its file, its row, its OCR cache and its
        // search index. The cache call names the file and the index call the source id, in this
        // order.
        LibraryManager::remove_source_from_project(second, source);
        QVERIFY(!QFile::exists(file));
        QVERIFY(!LibraryManager::get_source(source));
        QCOMPARE(_ocr->calls, QStringList({QStringLiteral("remove_ocr_cache:") + file,
                                           QStringLiteral("remove_source_index:%1").arg(source)}));
    }

    void removal_from_last_project_deletes_row_profile_and_file()
    {
        const QString file = QDir(get_paths().library_dir).filePath(QStringLiteral("only.pdf"));
        QVERIFY(QFile::copy(fixture(QStringLiteral("text.pdf")), file));
        const qint64 source = make_source(file);
        const qint64 project = make_project();
        const qint64 link_id = link(project, source);
        // Rows that hang on the source (the page number profile) and on the link (the citation)
        // must vanish with them.
        execute_insert(QStringLiteral("INSERT INTO pdf_page_number_profiles (source_id) VALUES (?)"), {source});
        execute_insert(QStringLiteral("INSERT INTO citations (project_source_id, copied_text) VALUES (?, 'x')"), {link_id});
        execute_commit(QStringLiteral("UPDATE projects SET bibliography_last_generated = '2020-01-01' WHERE id = ?"),
                       {project});
        LibraryManager::remove_source_from_project(project, source);
        QVERIFY(!QFile::exists(file));
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM pdf_page_number_profiles WHERE source_id = ?"), {source})
                     .toLongLong(),
                 0);
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM citations WHERE project_source_id = ?"), {link_id})
                     .toLongLong(),
                 0);
        // Removing a source changes the bibliography, so its date is cleared as well.
        QVERIFY(scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"), {project}).isNull());
    }

    // A file that cannot be deleted (here: a folder in its place) is queued once and reported
    // in one warning box.
    void locked_file_is_queued_once()
    {
        const QString locked = QDir(get_paths().library_dir).filePath(QStringLiteral("locked.pdf"));
        // A folder with something in it cannot be removed like a file, whatever rights the test
        // runs with, so the deletion is sure to fail.
        QVERIFY(QDir().mkpath(locked + QStringLiteral("/inside")));
        const qint64 source = make_source(locked);
        const qint64 project = make_project();
        link(project, source);
        QWidget window;
        LibraryManager::remove_source_from_project(project, source, &window);
        QCOMPARE(_prompts, QStringList{QStringLiteral("locked")});
        // The warning box must belong to the window given by the caller.
        QCOMPARE(_locked_prompt_parent, &window);
        QFile queue(get_paths().queue_path);
        QVERIFY(queue.open(QIODevice::ReadOnly));
        const Json queued = json::parse(queue.readAll());
        // The queue is a JSON list of paths. Entries are counted after cleaning the expected path,
        // so a second entry for the same file would be noticed.
        QCOMPARE(std::count(queued.begin(), queued.end(), Json(json::to_utf8(QDir::cleanPath(locked)))), 1);
        // The database part does not wait for the file: the row is gone although its file could
        // not be deleted.
        QVERIFY(!LibraryManager::get_source(source));
        // Later tests list the same library folder, so the obstacle is cleared away.
        QDir(locked).removeRecursively();
    }

    // Stored paths outside the library folder are never deleted.
    void file_outside_the_library_is_kept()
    {
        const QString outside = _fixtures.filePath(QStringLiteral("outside.pdf"));
        QVERIFY(QFile::copy(fixture(QStringLiteral("text.pdf")), outside));
        const qint64 source = make_source(outside);
        const qint64 project = make_project();
        link(project, source);
        LibraryManager::remove_source_from_project(project, source);
        // The source leaves the database as usual; the check on the path protects just the file.
        QVERIFY(!LibraryManager::get_source(source));
        QVERIFY(QFile::exists(outside));
    }

    // ---- import -------------------------------------------------------------------------------

    void import_names_and_states()
    {
        const qint64 project = make_project();
        QStringList names;
        // Three PDFs with different content are picked under the same name. The copies are told
        // apart by a number that starts at 2, placed before the extension.
        for (int n = 1; n <= 3; ++n) {
            const ImportResult result = LibraryManager::import_source_to_project_without_dialog(
                project, picked(QStringLiteral("paper%1.pdf").arg(n), QStringLiteral("paper.pdf")));
            QCOMPARE(result.status, ImportStatus::Added);
            const std::optional<SourceRecord> source = LibraryManager::get_source(result.source_id);
            names << QFileInfo(source->file_path).fileName();
            QCOMPARE(source->source_type, QStringLiteral("report"));
            QCOMPARE(std::make_tuple(source->unreadable, source->ocr_required), std::make_tuple(0, 0));
            // The hash is an MD5 in hexadecimal, hence 32 characters.
            QCOMPARE(source->file_hash->size(), 32);
        }
        QCOMPARE(names, QStringList({"paper.pdf", "paper_2.pdf", "paper_3.pdf"}));

        const ImportResult upper =
            LibraryManager::import_source_to_project_without_dialog(project, picked(QStringLiteral("text.pdf"), QStringLiteral("Report.PDF")));
        // The name is kept as picked, upper-case extension included.
        QCOMPARE(QFileInfo(LibraryManager::get_source(upper.source_id)->file_path).fileName(), QStringLiteral("Report.PDF"));
        QVERIFY(scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"), {project}).isNull());
        const qint64 link_id = LibraryManager::get_project_source(project, upper.source_id)->id;
        // Looks for one entry instead of comparing the list, since the imports above have recorded
        // calls of their own.
        QVERIFY(_semantic->calls.contains(QStringLiteral("link_pending:%1").arg(link_id)));

        const ImportResult scanned =
            LibraryManager::import_source_to_project_without_dialog(project, fixture(QStringLiteral("scanned.pdf")));
        // Page images without text are no damage: the source is marked for OCR.
        QCOMPARE(LibraryManager::get_source(scanned.source_id)->ocr_required, 1);

        const ImportResult encrypted =
            LibraryManager::import_source_to_project_without_dialog(project, fixture(QStringLiteral("encrypted.pdf")));
        const std::optional<SourceRecord> locked = LibraryManager::get_source(encrypted.source_id);
        // An encrypted file is still added, but marked unreadable and not sent to OCR, which could
        // not open its pages either.
        QCOMPARE(std::make_tuple(locked->unreadable, locked->ocr_required), std::make_tuple(1, 0));
        // The message is stored translated, so the expectation comes from the same table in the
        // current language.
        QCOMPARE(locked->unreadable_error, I18n::instance().t(QStringLiteral("pdf_encrypted_cannot_read")));
        // Copies are written under a name ending in ".part" first; none may be left after the
        // imports.
        QVERIFY(!library_entries().join(QLatin1Char(' ')).contains(QStringLiteral(".part")));
    }

    // A file that is no PDF at all (a text or a picture renamed .pdf, an empty file) is refused
    // before anything is copied or stored, by either import; a PDF with bytes before its header is
    // still one.
    void a_file_that_is_no_pdf_is_refused_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("interactive");
        QTest::newRow("text renamed") << QByteArray("Meeting notes\n- read chapter 2\n") << true << false;
        QTest::newRow("text renamed, interactive") << QByteArray("Meeting notes\n") << true << true;
        // The length is given because the bytes include zeros, at which a plain literal would end.
        QTest::newRow("picture renamed") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << true << false;
        QTest::newRow("empty") << QByteArray() << true << false;
        // Here the test appends a whole PDF, so its header starts after 25 bytes. The bytes in
        // front also give the file a hash different from that of the fixture, which may have been
        // imported already.
        QTest::newRow("bytes before the header") << QByteArray("junk from a mail gateway\n") << false << false;
    }

    void a_file_that_is_no_pdf_is_refused()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, refused);
        QFETCH(bool, interactive);
        const QString folder = _fixtures.filePath(QStringLiteral("renamed%1").arg(++source_counter));
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(QStringLiteral("notes-renamed.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        if (!refused) {
            QFile pdf(fixture(QStringLiteral("text.pdf")));
            QVERIFY(pdf.open(QIODevice::ReadOnly));
            file.write(pdf.readAll());
        }
        file.close();
        const qint64 project = make_project();
        // Taken after the project is made and before the import, so differences can come from the
        // import alone.
        const QStringList files_before = library_entries();
        const qint64 sources_before = count(QStringLiteral("sources"));
        const qint64 links_before = count(QStringLiteral("project_sources"));
        // Both ways of importing are brought to the same result, the source id, so the checks
        // below serve them both.
        const auto import = [&] {
            if (interactive)
                return LibraryManager::add_source_to_project(project, path, nullptr);
            return LibraryManager::import_source_to_project_without_dialog(project, path).source_id;
        };
        if (!refused) {
            QVERIFY(import() > 0);
            QCOMPARE(count(QStringLiteral("sources")), sources_before + 1);
            return;
        }
        // Caught by hand instead of with the exception macro, because the message is compared too.
        try {
            import();
            QFAIL("a file that is no PDF was imported");
        } catch (const NotPdfFile& failure) {
            QCOMPARE(failure.message(), I18n::instance().t(QStringLiteral("not_a_pdf_file")));
        }
        QCOMPARE(library_entries(), files_before);
        QCOMPARE(count(QStringLiteral("sources")), sources_before);
        QCOMPARE(count(QStringLiteral("project_sources")), links_before);
        QVERIFY(_semantic->calls.isEmpty());
    }

    // A scan whose page tree claims -3 pages reads as no pages while its page images are all still
    // in the file: it is unreadable (nothing offers to rewrite it), never a scan for OCR.
    void an_unwalkable_page_tree_is_unreadable_not_scanned()
    {
        QFile scan(fixture(QStringLiteral("scanned.pdf")));
        QVERIFY(scan.open(QIODevice::ReadOnly));
        QByteArray bytes = scan.readAll();
        // A page tree that lists no kids (the same length, so the cross-reference table holds).
        QVERIFY(bytes.contains("/Kids"));
        bytes.replace("/Kids", "/Kidz");
        const QString folder = _fixtures.filePath(QStringLiteral("unwalkable"));
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(QStringLiteral("scan.pdf"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        out.close();

        const ImportResult result = LibraryManager::import_source_to_project_without_dialog(make_project(), path);
        QCOMPARE(result.status, ImportStatus::Added);
        const std::optional<SourceRecord> source = LibraryManager::get_source(result.source_id);
        // The same scan with its page tree intact gives 0 and 1 in import_names_and_states; here
        // the two flags are the other way round.
        QCOMPARE(std::make_tuple(source->unreadable, source->ocr_required), std::make_tuple(1, 0));
        QCOMPARE(source->unreadable_error, I18n::instance().t(QStringLiteral("pdf_no_pages_cannot_read")));
        // The check for scans must agree when asked about the stored copy, and not suggest OCR for
        // it later.
        QVERIFY(!is_scanned_pdf(source->file_path));
        QFile kept(source->file_path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The import copies the damaged file byte for byte and repairs nothing.
        QCOMPARE(kept.readAll(), bytes);
    }

    // A file cut short tells which pages it lost; "from page N on" only when no later page reads.
    void a_file_cut_short_reports_the_pages_it_lost()
    {
        // Lost pages are counted from 0, reported ones from 1. In the first row 2, 3 and 6 become
        // 3, 4 and 7, and as page 8 still reads there is no "from page", shown as 0. In the second
        // the last two of six pages are gone, so it is "from page 5 on".
        const struct {
            QString name;
            int pages;
            QSet<int> lost;
            std::vector<int> reported;
            int from_page;
        } rows[] = {{QStringLiteral("scattered.pdf"), 8, {2, 3, 6}, {3, 4, 7}, 0},
                    {QStringLiteral("tail.pdf"), 6, {4, 5}, {5, 6}, 5},
                    {QStringLiteral("whole.pdf"), 3, {}, {}, 0}};
        const QString folder = _fixtures.filePath(QStringLiteral("cut_short"));
        QDir().mkpath(folder);
        for (const auto& row : rows) {
            const QString path = velmoran::test::make_cut_short_pdf(folder, row.name, row.pages, row.lost);
            QVERIFY(!path.isEmpty());
            const ImportResult result = LibraryManager::import_source_to_project_without_dialog(make_project(), path);
            QCOMPARE(result.status, ImportStatus::Added);
            // Compared as an ordered list, so the pages have to come in rising order without
            // repeats.
            QCOMPARE(result.damaged_pages, row.reported);
            QCOMPARE(result.damaged_from_page, row.from_page);
        }
    }

    // Names up to the file system's 255 bytes import: the temporary copy and a numbered twin
    // still fit, the stem being cut at a character boundary where needed. A name that is not
    // UTF-8 (bytes on Linux) imports under a valid name keeping its readable part. Either way the
    // whole name, readable, is the title hint.
    void picked_names_import_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("hint");
        // Each é takes two bytes in UTF-8, so these five add ten bytes to a name.
        const QString accents = QString(5, QChar(0x00E9));
        // 230 + 10 + 4 for the extension makes 244 bytes, which stays under the 247 checked below,
        // so the name is kept whole.
        const QString kept = QString(230, QLatin1Char('a')) + accents + QStringLiteral(".pdf");
        QTest::newRow("244 bytes, kept") << kept.toUtf8() << kept << kept;
        // 241 + 10 + 4 makes 255 bytes, the most a file name may have. The stored name keeps a
        // single é: 241 + 2 + 4 is 247, and a second one would make 249.
        const QString long_name = QString(241, QLatin1Char('b')) + accents + QStringLiteral(".pdf");
        QTest::newRow("255 bytes, shortened")
            << long_name.toUtf8() << QString(241, QLatin1Char('b')) + QChar(0x00E9) + QStringLiteral(".pdf") << long_name;
        // Each byte that is not valid UTF-8 becomes one underscore in the stored name, while the
        // hint shows it as the letter it stands for in Latin-1.
        QTest::newRow("Latin-1 bytes") << QByteArray("R\xe9sum\xe9 of maps.pdf") << QStringLiteral("R_sum_ of maps.pdf")
                                       << QStringLiteral("Résumé of maps.pdf");
        // Valid and stray bytes are mixed: the proper Ü is kept in both results, and just the
        // stray bytes are replaced. The literal is split after \x9c because the b that follows is
        // a hexadecimal digit and would be read as part of the escape.
        QTest::newRow("UTF-8 with a stray byte")
            << QByteArray("\xc3\x9c" "ber Fl\xfc" "sse \xff.pdf") << QStringLiteral("Über Fl_sse _.pdf")
            << QStringLiteral("Über Flüsse ÿ.pdf");
        // The first two bytes begin a sequence of three that is cut off; the second pair is an
        // overlong form of the slash, which must not be decoded into a path separator. All four
        // become underscores. In the hint 0x82 appears as a low quotation mark, its Windows-1252
        // reading.
        QTest::newRow("cut sequence and overlong form")
            << QByteArray("a\xe2\x82 b\xc0\xaf.pdf") << QStringLiteral("a__ b__.pdf") << QStringLiteral("aâ‚ bÀ¯.pdf");
    }
    void picked_names_import()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, stored);
        QFETCH(QString, hint);
        const QString folder = _fixtures.filePath(QStringLiteral("named%1").arg(++source_counter));
        QDir().mkpath(folder);
        // Built from bytes, since a QString could not carry the invalid ones to the file system
        // unchanged.
        const QByteArray native = QFile::encodeName(folder) + '/' + name;
        // Starts like a PDF, so the import accepts it, and contains the name, so each row has a
        // hash of its own and is not taken for a duplicate.
        const QByteArray content = QByteArray("%PDF-1.4 not really, ") + name;
        // The system call takes the name as raw bytes. O_EXCL makes sure that the file is new.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, content.constData(), content.size()), ssize_t(content.size()));
        ::close(fd);
        // The path as a file dialog or a drop hands it over.
        const QString picked_path = QFile::decodeName(native);
        const ImportResult result = LibraryManager::import_source_to_project_without_dialog(make_project(), picked_path);
        QCOMPARE(result.status, ImportStatus::Added);
        // The hint is the whole name as picked, even where the stored name was shortened or got
        // underscores.
        QCOMPARE(result.original_name, hint);
        const QString path = LibraryManager::get_source(result.source_id)->file_path;
        QCOMPARE(QFileInfo(path).fileName(), stored);
        // Leaves 8 of the 255 bytes free for the ".part" ending or a number.
        QVERIFY(QFile::encodeName(QFileInfo(path).fileName()).size() <= 247);
        QCOMPARE(fs::read_file(path), content);
        // The hash describes the picked bytes, in lower-case hexadecimal.
        QCOMPARE(LibraryManager::get_source(result.source_id)->file_hash,
                 QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
        QVERIFY(!library_entries().join(QLatin1Char(' ')).contains(QStringLiteral(".part")));
        // QTemporaryDir cannot remove a name that is not UTF-8.
        ::unlink(native.constData());
    }

    // Two names that read the same once decoded: which one was picked cannot be told, so neither
    // is imported and nothing is written.
    void names_that_read_the_same_are_refused()
    {
        const QString folder = _fixtures.filePath(QStringLiteral("twins"));
        QDir().mkpath(folder);
        // Both invalid bytes decode to the replacement character U+FFFD, so the path used below
        // fits either file.
        const QByteArrayList twins = {QFile::encodeName(folder) + "/map\xfe.pdf", QFile::encodeName(folder) + "/map\xff.pdf"};
        for (const QByteArray& twin : twins) {
            const int fd = ::open(twin.constData(), O_WRONLY | O_CREAT, 0644);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        const QStringList before = library_entries();
        const qint64 sources = count(QStringLiteral("sources"));
        QVERIFY_THROWS_EXCEPTION(IoError, LibraryManager::import_source_to_project_without_dialog(
                                              make_project(), QDir(folder).filePath(QStringLiteral("map\uFFFD.pdf"))));
        QCOMPARE(library_entries(), before);
        QCOMPARE(count(QStringLiteral("sources")), sources);
        // Removed by their raw names, which the temporary directory could not do by itself.
        for (const QByteArray& twin : twins)
            ::unlink(twin.constData());
    }

    // A duplicate costs one read of the picked file and writes nothing.
    void duplicates()
    {
        const qint64 project = make_project();
        const QString big = _fixtures.filePath(QStringLiteral("big.pdf"));
        // Large enough that reading it twice would stand out clearly from the small reads around
        // it.
        write_random_file(big, 3 * 1048576 + 1234);
        const ImportResult first = LibraryManager::import_source_to_project_without_dialog(project, big);
        QCOMPARE(first.status, ImportStatus::Added);
        // Random bytes behind a PDF header are accepted as a source but marked unreadable.
        QCOMPARE(LibraryManager::get_source(first.source_id)->unreadable, 1);
        // Without a title, the duplicate result has to show the stored file's name instead, as
        // checked below.
        execute_commit(QStringLiteral("UPDATE sources SET title = NULL WHERE id = ?"), {first.source_id});

        const QStringList files_before = library_entries();
        const qint64 sources_before = count(QStringLiteral("sources"));
        const qint64 read_before = bytes_read();
        const ImportResult again = LibraryManager::import_source_to_project_without_dialog(project, big);
        const qint64 read = bytes_read() - read_before;
        // At least one full read is needed to compute the hash. The allowance of 262144 bytes
        // covers small reads besides; a second pass over more than 3 MiB would go far beyond it.
        QVERIFY2(read >= QFileInfo(big).size() && read < QFileInfo(big).size() + 262144, qPrintable(QString::number(read)));
        QCOMPARE(again.status, ImportStatus::Duplicate);
        QCOMPARE(again.source_id, first.source_id);
        // Tells whether the source is already in the asking project. The same file in another
        // project below is a duplicate too, but not linked there.
        QVERIFY(again.already_linked);
        QCOMPARE(again.display_title, QFileInfo(LibraryManager::get_source(first.source_id)->file_path).fileName());
        // The path of the picked file comes back, not that of the copy in the library.
        QCOMPARE(again.file_path, big);
        QCOMPARE(library_entries(), files_before);
        QCOMPARE(count(QStringLiteral("sources")), sources_before);

        const qint64 other = make_project();
        const ImportResult elsewhere = LibraryManager::import_source_to_project_without_dialog(other, big);
        QCOMPARE(elsewhere.status, ImportStatus::Duplicate);
        // Reporting the duplicate does not link it; that takes the separate call that follows.
        QVERIFY(!elsewhere.already_linked);
        QVERIFY(LibraryManager::add_existing_source_to_project(other, first.source_id));
        // The second call finds the link in place and returns false instead of adding another one.
        QVERIFY(!LibraryManager::add_existing_source_to_project(other, first.source_id));
        // The picked file is recognised by its content, as the stored path is that of the library
        // copy.
        QCOMPARE(LibraryManager::find_source_id_for_file(big), first.source_id);
        // A file that cannot be read gives no id and no exception.
        QCOMPARE(LibraryManager::find_source_id_for_file(_fixtures.filePath(QStringLiteral("missing.pdf"))), std::nullopt);
    }

    void interactive_duplicate_question()
    {
        const qint64 project = make_project();
        const QString file = picked(QStringLiteral("text.pdf"), QStringLiteral("interactive.pdf"));
        // The plain fixture was imported by an earlier test. Without the added byte the next line
        // would meet a duplicate, ask, get the answer no and throw.
        QFile::resize(file, QFileInfo(file).size() + 1); // a fingerprint of its own
        const qint64 source = LibraryManager::add_source_to_project(project, file);
        // The question shows the source's title, so a known one is set for the comparison.
        execute_commit(QStringLiteral("UPDATE sources SET title = 'Known Title' WHERE id = ?"), {source});
        const qint64 other = make_project();
        _add_duplicate = false;
        // Declining ends in an exception, so the caller cannot take it for an added source.
        QVERIFY_THROWS_EXCEPTION(SourceAdditionCancelled, LibraryManager::add_source_to_project(other, file));
        QCOMPARE(_prompts, QStringList{QStringLiteral("duplicate:Known Title")});
        QVERIFY(!LibraryManager::get_project_source(other, source));
        _add_duplicate = true;
        // Accepting links the known source to the second project and returns its id; no second
        // source is made.
        QCOMPARE(LibraryManager::add_source_to_project(other, file), source);
        QVERIFY(LibraryManager::get_project_source(other, source));
        // init() does not reset the answer, so it goes back to declining for the tests that
        // follow.
        _add_duplicate = false;
    }

    void cancellation_leaves_nothing_data()
    {
        QTest::addColumn<bool>("after_copy");
        QTest::newRow("during the copy") << false;
        QTest::newRow("after the copy, before the commit") << true;
    }
    void cancellation_leaves_nothing()
    {
        QFETCH(bool, after_copy);
        const qint64 project = make_project();
        const QString big = _fixtures.filePath(QStringLiteral("cancel.pdf"));
        write_random_file(big, 3 * 1048576);
        const QStringList files_before = library_entries();
        const qint64 sources_before = count(QStringLiteral("sources"));
        // Asked again and again during the import, it picks the moment to cancel from the library
        // folder. For the first row it waits for a new ".part" entry; for the second it ignores
        // that one and waits for a new entry under its final name.
        const auto cancel = [&] {
            const QStringList now = library_entries();
            for (const QString& name : now) {
                // Files left by earlier tests do not count as progress of this import.
                if (files_before.contains(name))
                    continue;
                if (name.endsWith(QStringLiteral(".part")) != after_copy)
                    return true;
            }
            return false;
        };
        QVERIFY_THROWS_EXCEPTION(SourceImportCancelled,
                                 LibraryManager::import_source_to_project_without_dialog(project, big, cancel));
        // Holds for both rows: in the second the copy already had its final name and has to be
        // deleted again.
        QCOMPARE(library_entries(), files_before);
        QCOMPARE(count(QStringLiteral("sources")), sources_before);
        QVERIFY(_semantic->calls.isEmpty());
    }

    // The library's count of changes is written last in the import's transaction; when it fails
    // (a trigger stands in: RAISE(ROLLBACK) ends the transaction as a full disk or an I/O error
    // may, RAISE(ABORT) refuses only the statement) the import fails with it and leaves neither
    // its copy nor a row. Once the count can be written, the same file imports under its own name.
    void an_import_whose_change_cannot_be_counted_fails_data()
    {
        QTest::addColumn<QString>("raise");
        QTest::newRow("the transaction ended") << "ROLLBACK";
        QTest::newRow("the statement refused") << "ABORT";
    }
    void an_import_whose_change_cannot_be_counted_fails()
    {
        QFETCH(QString, raise);
        const qint64 project = make_project();
        // The two rows get different names, so the file kept by the first does not push the second
        // to a numbered name.
        const QString name = QStringLiteral("counted_%1.pdf").arg(raise.toLower());
        const QString file = picked(QStringLiteral("text.pdf"), name);
        {
            // Bytes of its own after the end: a source no other import has made.
            QFile extra(file);
            QVERIFY(extra.open(QIODevice::Append));
            extra.write("\n% " + name.toUtf8() + "\n");
        }
        // Limited to stored PDFs and temporary copies, so other entries in the library folder do
        // not disturb the comparison.
        const auto pdf_entries = [] {
            return library_entries().filter(QRegularExpression(QStringLiteral("\\.(pdf|part)$")));
        };
        const QStringList files_before = pdf_entries();
        const qint64 sources_before = count(QStringLiteral("sources"));
        const qint64 links_before = count(QStringLiteral("project_sources"));
        // Fires for the change counter's key alone, so the earlier steps of the import go through
        // and the failure comes at the end. A trigger's text cannot take bound values, hence the
        // inserted word.
        execute_commit(QStringLiteral("CREATE TRIGGER count_fails BEFORE INSERT ON library_ledger "
                                      "WHEN NEW.key = 'generation' BEGIN SELECT RAISE(%1, 'database or disk is full'); END")
                           .arg(raise));
        // An import that went through in spite of the trigger would show as "added" in the
        // comparison below.
        QString outcome = QStringLiteral("added");
        try {
            LibraryManager::import_source_to_project_without_dialog(project, file);
        } catch (const DatabaseError& failure) {
            outcome = failure.message();
        }
        // Dropped before the first check, because a failed check leaves the function and the
        // trigger would then break later imports.
        execute_commit(QStringLiteral("DROP TRIGGER count_fails"));
        QStringList new_files = pdf_entries();
        for (const QString& name : files_before)
            new_files.removeOne(name);
        // Message, files and row counts are put into one text, so a failure shows the whole state
        // at once and not just the first difference.
        QCOMPARE(QStringLiteral("%1; new library files: %2; new rows: %3, links: %4")
                     .arg(outcome, new_files.join(QStringLiteral(", ")))
                     .arg(count(QStringLiteral("sources")) - sources_before)
                     .arg(count(QStringLiteral("project_sources")) - links_before),
                 QStringLiteral("database or disk is full; new library files: ; new rows: 0, links: 0"));
        QVERIFY(_semantic->calls.isEmpty());

        const ImportResult again = LibraryManager::import_source_to_project_without_dialog(project, file);
        // Added and not Duplicate: the failed attempt left no hash behind. The name without a
        // number in the next check shows that it left no file in the way either.
        QCOMPARE(again.status, ImportStatus::Added);
        QCOMPARE(QFileInfo(LibraryManager::get_source(again.source_id)->file_path).fileName(), name);
        QStringList now = pdf_entries();
        // Apart from the new file the folder holds just what it held before, so the failed attempt
        // left nothing behind.
        QVERIFY(now.removeOne(name));
        QCOMPARE(now, files_before);
    }

    void cancelled_error_text()
    {
        // A fixed English text, not taken from the translation table.
        QCOMPARE(SourceImportCancelled().message(), QStringLiteral("Source import cancelled"));
        // The callback says yes from the start, so hashing must ask it even for a small file and
        // stop with the exception instead of returning a hash.
        QVERIFY_THROWS_EXCEPTION(SourceImportCancelled,
                                 LibraryManager::_compute_md5(fixture(QStringLiteral("text.pdf")), [] { return true; }));
    }
};

// The prompts take a real window as their parent, so the test runs with a widget application.
QTEST_MAIN(TestLibraryManager)
#include "test_library_manager.moc"
