// The bibliography panel on a real database: scope questions, the per-project cache, the stale
// dot, Copy and the HTML and text exports.

#include "core/bibliography_generator.h"
#include "core/citation_test_db.h"
#include "core/clipboard_citation.h"
#include "core/export_manager.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "database/db_file_check.h"
#include "database/db_manager.h"
#include "formats/apa7_doi_lookup.h"
#include "support/temp_storage.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/clipboard_writer.h"
#include "ui/theme.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>

#include <unistd.h>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Looks the text up in the language loaded at the time of the call, so expected and shown texts
// agree only while the language stays the same.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// Reads the project fresh from the database for set_project(). The id must exist, as the row is
// used directly.
ProjectRecord project_record(qint64 id)
{
    const auto row = DatabaseManager::connect()
                         ->execute(QStringLiteral("SELECT id, name, citation_format, project_language FROM projects "
                                                  "WHERE id = ?"),
                                   {id})
                         .fetchone();
    ProjectRecord record;
    record.id = id;
    record.name = row->value(QStringLiteral("name")).toString();
    record.citation_format = row->value(QStringLiteral("citation_format")).toString();
    record.project_language = row->value(QStringLiteral("project_language")).toString();
    return record;
}

// Creates a source and links it, but leaves it uncited; store_copy() does the citing. The author
// goes into the JSON unescaped, so it must not contain quotes or backslashes. Returns the source
// id, not the id of the link.
qint64 add_linked_source(qint64 project_id, const QString& title, const QString& author)
{
    SourceFields fields;
    fields.title = title;
    fields.authors = QStringLiteral("[{\"last\": \"%1\", \"first\": \"Ada\"}]").arg(author);
    fields.year = 2021;
    fields.publisher = QStringLiteral("Fjord Press");
    const qint64 source_id = add_source(fields);
    link_source(project_id, source_id);
    return source_id;
}

// Cites a source the way a copied passage does, through the real storing code. It aborts the
// program on failure, because a QVERIFY in a helper returns only from the helper and the test
// would go on without its citation.
void store_copy(qint64 project_id, qint64 source_id, const QString& text = QStringLiteral("A passage."))
{
    PendingCitationCopy pending;
    pending.copied_text = text;
    pending.project_id = project_id;
    pending.source_id = source_id;
    if (store_citation_copy(DatabaseManager::connect(), pending, LocatorInput(4)).outcome
        != StoredCitationCopy::Outcome::Stored)
        qFatal("copy not stored");
}

// A project with two sources, both cited.
qint64 cited_project(const QString& name = QStringLiteral("Harbours"))
{
    const qint64 project = add_project(name, QStringLiteral("APA7"));
    store_copy(project, add_linked_source(project, QStringLiteral("Ledgers & Ports"), QStringLiteral("Marlowe")));
    store_copy(project, add_linked_source(project, QStringLiteral("Quays"), QStringLiteral("Berg")));
    return project;
}

// This test program started by a test as the program's next run.
bool next_run()
{
    return !qEnvironmentVariableIsEmpty("VELMORAN_NEXT_RUN_HOME");
}

QString read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs this program again as the program's next run on the storage root `home`: opened on
// `project`, the panel shows `expected`, with no dot once its check is done.
void expect_next_run_shows(const QString& home, qint64 project, const QString& expected)
{
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORAN_NEXT_RUN_HOME"), home);
    environment.insert(QStringLiteral("VELMORAN_NEXT_RUN_PROJECT"), QString::number(project));
    environment.insert(QStringLiteral("VELMORAN_NEXT_RUN_EXPECTED"), expected);
    run.setProcessEnvironment(environment);
    // Puts the child's error output into the same stream, so the failure message below carries all
    // it printed.
    run.setProcessChannelMode(QProcess::MergedChannels);
    // The argument is the name of a test function: QtTest then runs just that one, with
    // initTestCase() and init() still before it.
    run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("the_last_bibliography_comes_back_in_the_next_run")});
    // A failure here returns only from this helper. A caller whose later steps depend on the
    // result has to ask QTest::currentTestFailed().
    QVERIFY(run.waitForFinished(180000));
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, run.readAll().constData());
}

// A panel whose questions and save dialog are answered by the test.
struct Panel {
    BibliographyPanel panel;
    QStringList questions;
    QStringList bodies;
    // No is the default answer; a test that wants uncited sources included sets it to true.
    bool answer = false;
    QString start_path;
    // Left empty it plays a save dialog that was cancelled.
    QString chosen_path;
    QSignalSpy feedback{&panel, &BibliographyPanel::action_feedback};
    QSignalSpy actions{&panel, &BibliographyPanel::action_invoked};

    Panel()
    {
        // Replaces the modal question, which would otherwise wait for a user, and notes title and
        // body for the checks.
        panel.ask_question = [this](const QString& title, const QString& body) {
            questions << title;
            bodies << body;
            return answer;
        };
        panel.choose_export_path = [this](const QString& start, const QString&) {
            // Notes the file name the panel proposes. It stays empty when the dialog is never
            // asked for.
            start_path = start;
            return chosen_path;
        };
    }
    // Generation and an export that must generate first run off the GUI thread: both wait for it.
    void generate()
    {
        panel.generate_bibliography();
        // Keeps the event loop running while it waits, which the worker's result needs to reach
        // the panel.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 20000);
    }
    void export_now()
    {
        panel.export_to_txt();
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 20000);
    }
    // The signal carries the message first and its kind second, such as "warning" or "success".
    QString last_feedback() const { return feedback.isEmpty() ? QString() : feedback.last().at(0).toString(); }
    QString last_kind() const { return feedback.isEmpty() ? QString() : feedback.last().at(1).toString(); }
};

} // namespace

class TestBibliographyPanel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        // Started again by a test as the next run of the program: the same storage root, untouched.
        if (const QByteArray home = qgetenv("VELMORAN_NEXT_RUN_HOME"); !home.isEmpty())
            qputenv("VELMORAN_HOME", home);
        // Fixed to English, because several tests compare whole English sentences.
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void init()
    {
        // A next run must find the database its parent prepared; a reset would wipe what it is
        // there to check.
        if (!next_run())
            reset_citation_database();
    }
    // Takes out the failing writer that the copy test installs.
    void cleanup() { set_clipboard_writer({}); }

    void scope_of_a_generation()
    {
        // No sources: nothing happens, nothing is said.
        Panel empty;
        empty.panel.set_project(project_record(add_project(QStringLiteral("Empty"), QStringLiteral("APA7"))));
        empty.generate();
        QVERIFY(empty.questions.isEmpty());
        QVERIFY(empty.feedback.isEmpty());
        // A project without sources does not even get an empty cache entry.
        QVERIFY(empty.panel.cached_project_ids().isEmpty());

        // Sources without citations, answered No: no entries, but the stamp is written.
        const qint64 uncited = add_project(QStringLiteral("Uncited"), QStringLiteral("MLA9"));
        add_linked_source(uncited, QStringLiteral("Quays"), QStringLiteral("Berg"));
        Panel no;
        no.panel.set_project(project_record(uncited));
        no.generate();
        QCOMPARE(no.questions.size(), 1);
        // The only source is uncited and the answer was No, so nothing is left to list.
        QCOMPARE(no.last_feedback(), t("no_bibliography_entries_found"));
        QCOMPARE(no.last_kind(), QStringLiteral("warning"));
        QVERIFY(no.panel.empty_state->isVisibleTo(&no.panel));
        QVERIFY(!no.panel.text_edit->isVisibleTo(&no.panel));
        QVERIFY(!no.panel.update_dot_visible());
        // The "generate" action is reported only for a generation that produced entries.
        QVERIFY(!no.actions.contains(QVariantList{QStringLiteral("generate")}));

        // Some uncited, answered Yes: every linked source.
        store_copy(uncited, add_linked_source(uncited, QStringLiteral("Ledgers"), QStringLiteral("Marlowe")));
        no.answer = true;
        no.generate();
        QCOMPARE(no.questions.size(), 2);
        // One of the two sources is uncited now, and the title of the question gives that number.
        QVERIFY(no.questions.last().contains(QStringLiteral("1")));
        // Entries are separated by a blank line, so two pieces mean that the uncited source is in
        // the list as well.
        QCOMPARE(no.panel.current_bibliography().split(QStringLiteral("\n\n")).size(), 2);

        // All cited: no question.
        Panel all;
        all.panel.set_project(project_record(cited_project()));
        all.generate();
        QVERIFY(all.questions.isEmpty());
        QCOMPARE(all.last_feedback(), t("bibliography_generated"));
        QCOMPARE(all.actions.last().at(0).toString(), QStringLiteral("generate"));
        QVERIFY(all.panel.text_edit->isVisibleTo(&all.panel));
        // The ampersand must appear as itself in the shown text, not as an HTML entity.
        QVERIFY(all.panel.text_edit->toPlainText().contains(QStringLiteral("Ledgers & ")));
    }

    // Saying Yes to sources without titles printed a list of identical untitled lines the
    // question never mentioned; only the uncited ones it would add are counted.
    void the_scope_question_counts_the_sources_that_would_print_untitled()
    {
        const qint64 project = add_project(QStringLiteral("Scans"), QStringLiteral("MLA9"));
        QList<qint64> untitled;
        // link_source() returns the id of the link. That is what cite() needs for
        // project_source_id; the source id would be the wrong key.
        for (int i = 0; i < 3; ++i)
            untitled << link_source(project, add_source(SourceFields{}));
        add_linked_source(project, QStringLiteral("Quays"), QStringLiteral("Berg"));
        // An untitled source takes no copy through the clipboard path: its citations are written
        // as an older version stored them.
        const auto cite = [](qint64 link) {
            const auto connection = DatabaseManager::connect();
            connection->execute(QStringLiteral("INSERT INTO citations (project_source_id, copied_text) VALUES (?, 'x')"),
                                {link});
            // Until it is committed, the new row would be hidden from any other database
            // connection.
            connection->commit();
        };
        Panel p;
        p.panel.set_project(project_record(project));
        // All four sources are uncited and the answer is No, so the generation changes no citation
        // and the same panel can ask again after each step.
        p.generate();
        QCOMPARE(p.bodies.size(), 1);
        QVERIFY2(p.bodies.last().contains(QStringLiteral("3 of them have no title yet")), qPrintable(p.bodies.last()));

        // Two of the untitled ones cited: one untitled source is left to include.
        cite(untitled.at(0));
        cite(untitled.at(1));
        // Uncited are now one untitled source and "Quays". Only the untitled one may be counted,
        // and the sentence turns singular.
        p.generate();
        QCOMPARE(p.bodies.size(), 2);
        QVERIFY2(p.bodies.last().contains(QStringLiteral("1 of them has no title yet")), qPrintable(p.bodies.last()));

        // Every untitled source cited: the question says nothing about titles.
        cite(untitled.at(2));
        // "Quays" is still uncited, so there is a question, but no untitled source is among those
        // it would add.
        p.generate();
        QCOMPARE(p.bodies.size(), 3);
        QVERIFY2(!p.bodies.last().contains(QStringLiteral("no title")), qPrintable(p.bodies.last()));
    }

    // "1 of 2 sources have not been cited… only the 1 cited sources" and "Chicago 18
    // Notes-Bibliography Bibliography" read as faults.
    void scope_questions_agree_in_number_and_name_the_style_once()
    {
        // The name of this style already ends in "Bibliography", so putting the word for the list
        // after it would say it twice.
        const qint64 project = add_project(QStringLiteral("Notes"), QStringLiteral("CHICAGO18NB"));
        store_copy(project, add_linked_source(project, QStringLiteral("Quays"), QStringLiteral("Berg")));
        add_linked_source(project, QStringLiteral("Ledgers"), QStringLiteral("Marlowe"));
        Panel p;
        p.panel.set_project(project_record(project));
        p.generate();
        // One uncited source takes "has", although two sources are counted in the same sentence.
        QCOMPARE(p.questions.value(0), QStringLiteral("1 of 2 sources has not been cited."));
        QCOMPARE(p.bodies.value(0), QStringLiteral("Include them in the Chicago 18 Notes Bibliography? Choose No to "
                                                   "list only the 1 cited source."));

        const qint64 single = add_project(QStringLiteral("Single"), QStringLiteral("APA7"));
        add_linked_source(single, QStringLiteral("Quays"), QStringLiteral("Berg"));
        p.panel.set_project(project_record(single));
        p.generate();
        // With a single source there is no shorter list to offer, so the question has a wording of
        // its own.
        QCOMPARE(p.bodies.value(1), QStringLiteral("Include the project's only source in the APA 7 References anyway?"));
    }

    // The question is a sentence of the interface: in German it names the German heading, never
    // the English one of an English project's list.
    void the_scope_question_speaks_the_interface_language()
    {
        // The project's language is English while the interface is switched to German, so the two
        // cannot be confused.
        const qint64 project = add_project(QStringLiteral("Notes"), QStringLiteral("APA7"), QStringLiteral("en"));
        store_copy(project, add_linked_source(project, QStringLiteral("Quays"), QStringLiteral("Berg")));
        add_linked_source(project, QStringLiteral("Ledgers"), QStringLiteral("Marlowe"));
        I18n::instance().load(QStringLiteral("de"));
        Panel p;
        p.panel.set_project(project_record(project));
        p.generate();
        // Switched back before the checks: a failed one returns at once and would leave the tests
        // after it in German.
        I18n::instance().load(QStringLiteral("en"));
        QCOMPARE(p.bodies.size(), 1);
        QVERIFY2(p.bodies[0].contains(QStringLiteral("„Literaturverzeichnis“")), qPrintable(p.bodies[0]));
        QVERIFY2(!p.bodies[0].contains(QStringLiteral("References")), qPrintable(p.bodies[0]));
    }

    void cache_keeps_the_twenty_most_recent_projects()
    {
        Panel p;
        QList<qint64> projects;
        // One project more than the cache holds, each with a title of its own to recognise its
        // list by.
        for (int i = 0; i < 21; ++i) {
            projects << add_project(QStringLiteral("P%1").arg(i), QStringLiteral("APA7"));
            store_copy(projects.last(), add_linked_source(projects.last(), QStringLiteral("Title %1").arg(i),
                                                          QStringLiteral("Author")));
        }
        for (int i = 0; i < 20; ++i) {
            p.panel.set_project(project_record(projects[i]));
            p.generate();
        }
        // Opening counts as use. Without this, project 0 would be the oldest and drop out; now it
        // is project 1, when project 20 is generated as the twenty-first.
        p.panel.set_project(project_record(projects[0]));  // now the most recently used
        p.panel.set_project(project_record(projects[20]));
        p.generate();
        QCOMPARE(p.panel.cached_project_ids().size(), 20);
        QVERIFY(!p.panel.cached_project_ids().contains(projects[1]));
        QVERIFY(p.panel.cached_project_ids().contains(projects[0]));

        p.panel.set_project(project_record(projects[0]));
        QVERIFY(p.panel.current_bibliography().contains(QStringLiteral("Title 0")));
        // Out of the memory cache, its list comes back from the disk.
        p.panel.set_project(project_record(projects[1]));
        QVERIFY(p.panel.current_bibliography().contains(QStringLiteral("Title 1")));
    }

    // A generated list is there again in the program's next run, current (no dot), and a cleared
    // one stays cleared; a deleted project takes its list with it.
    void the_last_bibliography_comes_back_in_the_next_run()
    {
        // The part the child process runs. It checks the panel against the environment variables
        // and returns before the set-up below could change the storage.
        if (next_run()) {
            Panel p;
            p.panel.set_project(project_record(qEnvironmentVariable("VELMORAN_NEXT_RUN_PROJECT").toLongLong()));
            // Compared right after opening: the kept list has to be there without a generation.
            QCOMPARE(p.panel.current_bibliography(), qEnvironmentVariable("VELMORAN_NEXT_RUN_EXPECTED"));
            // Whether the list is stale is found out on a worker, so the absence of a dot means
            // something only after that check.
            QTRY_VERIFY_WITH_TIMEOUT(!p.panel.status_checking(), 30000);
            QVERIFY(!p.panel.update_dot_visible());
            return;
        }
        const qint64 project = cited_project();
        const auto next_run_shows = [&](const QString& expected) { expect_next_run_shows(_root.path(), project, expected); };
        {
            Panel p;
            p.panel.set_project(project_record(project));
            p.generate();
            // Makes sure there is a real list; an empty one would match a next run that shows
            // nothing.
            QVERIFY(p.panel.current_bibliography().contains(QStringLiteral("Marlowe")));
            next_run_shows(p.panel.current_bibliography());
            // Clearing must reach the kept copy on the disk too, which the next run below
            // confirms.
            QVERIFY(p.panel.clear_display());
        }
        // The same project is expected to open empty now.
        next_run_shows(QString());

        Panel again;
        again.panel.set_project(project_record(project));
        again.generate();
        QVERIFY(!again.panel.current_bibliography().isEmpty());
        // The project is closed in the panel before it is deleted.
        again.panel.set_project(std::nullopt);
        ProjectManager::delete_project(project);
        // Nothing may remain, or a later project with the same id could meet a list that is not
        // its own.
        QVERIFY(!load_last_bibliography(project));
    }

    // A kept list belongs to the database it was generated with. A copied storage root (cp -a)
    // shows it with its copy of that database. Once the database was moved aside as damaged, the
    // new database's project of the same id opens without it, in this run and the next, and the
    // file is left as it was.
    void a_kept_list_is_shown_only_with_its_own_database()
    {
        const qint64 project = cited_project();
        QString expected;
        {
            Panel p;
            p.panel.set_project(project_record(project));
            p.generate();
            expected = p.panel.current_bibliography();
            QVERIFY(expected.contains(QStringLiteral("Marlowe")));
        }
        // The database is closed before its files are copied, so that the copy is complete.
        DatabaseManager::close();
        QTemporaryDir copies;
        const QString copy = copies.filePath(QStringLiteral("root"));
        QProcess cp;
        // The -a option keeps times and other file attributes, so the copy differs from the
        // original only in its place.
        cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), _root.path(), copy});
        QVERIFY(cp.waitForFinished(60000) && cp.exitCode() == 0);
        expect_next_run_shows(copy, project, expected);
        // The helper's failed check did not end this function, and the steps below would only add
        // failures that follow from the first.
        if (QTest::currentTestFailed())
            return;

        // The old file is renamed out of the way and the schema set up again, which starts an
        // empty database whose ids count from the beginning.
        database::move_aside(get_paths().db_path);
        DatabaseManager::initialize_schema();
        const qint64 newcomer = add_project(QStringLiteral("Newcomer"), QStringLiteral("APA7"));
        // The premise of the test: the new project has the id the kept file is named after, so the
        // id alone cannot tell them apart.
        QCOMPARE(newcomer, project);
        const QString kept = QDir(get_paths().data_dir).filePath(QStringLiteral("bibliographies/project_%1.json").arg(project));
        // Read before the new project is opened, to show later that neither opening nor clearing
        // touched the file.
        const QString before = read_file(kept);
        QVERIFY(!before.isEmpty());
        Panel p;
        p.panel.set_project(project_record(newcomer));
        QVERIFY2(p.panel.current_bibliography().isEmpty(), qPrintable(p.panel.current_bibliography()));
        expect_next_run_shows(_root.path(), newcomer, QString());
        // Clearing the new project's display must not remove a list that belongs to the other
        // database.
        p.panel.clear_display();
        QCOMPARE(read_file(kept), before);
    }

    void forced_dot_survives_the_same_project_only()
    {
        Panel p;
        const qint64 first = cited_project();
        const qint64 second = cited_project(QStringLiteral("Other"));
        p.panel.set_project(project_record(first));
        p.generate();
        QVERIFY(!p.panel.update_dot_visible());
        // Forces the dot on although the database gives no reason for it.
        p.panel.mark_update_needed();
        // Opening a project reads its stale state on a worker.
        p.panel.set_project(project_record(first));
        QVERIFY(p.panel.status_checking());
        QTRY_VERIFY_WITH_TIMEOUT(!p.panel.status_checking(), 30000);
        // The finished check found nothing stale, yet the forced dot stays because the same
        // project was opened again.
        QVERIFY(p.panel.update_dot_visible());
        // Going to another project drops the forced mark, so after the return only the database
        // decides and the dot is gone.
        p.panel.set_project(project_record(second));
        p.panel.set_project(project_record(first));
        QTRY_VERIFY_WITH_TIMEOUT(!p.panel.status_checking(), 30000);
        QVERIFY(!p.panel.update_dot_visible());
        // Without a project there is neither a dot nor a text, whatever was shown before.
        p.panel.set_project(std::nullopt);
        QVERIFY(!p.panel.update_dot_visible());
        QVERIFY(p.panel.current_bibliography().isEmpty());
    }

    void a_report_export_does_not_hide_a_stale_result()
    {
        Panel p;
        const qint64 project = cited_project();
        p.panel.set_project(project_record(project));
        p.generate();
        QVERIFY(!p.panel.update_dot_visible());

        QTest::qWait(5);  // stamps have millisecond resolution
        // A new cited source makes the list on show out of date.
        store_copy(project, add_linked_source(project, QStringLiteral("Tides"), QStringLiteral("Aalto")));
        QTemporaryDir dir;
        QVERIFY(ExportManager::export_project(project, QStringLiteral("md"), QVariantMap{},
                                              dir.filePath(QStringLiteral("report.md"))));
        // The export generated a bibliography of its own and renewed the project's stamp, so by
        // the database alone nothing needs an update. The panel has to compare with the time of
        // its own result.
        QVERIFY(!BibliographyGenerator::needs_update(project));
        p.panel.refresh_status();
        QVERIFY(p.panel.update_dot_visible());

        QVERIFY(p.panel.clear_display());
        p.panel.refresh_status();
        // With the display cleared there is no result left that could be stale.
        QVERIFY(!p.panel.update_dot_visible());
    }

    void copy_takes_the_selection_or_everything()
    {
        Panel p;
        // No project is set yet. The action is reported all the same, and the message asks for a
        // generation first.
        p.panel.copy_to_clipboard();
        QCOMPARE(p.actions.last().at(0).toString(), QStringLiteral("copy"));
        QCOMPARE(p.last_feedback(), t("nothing_to_copy_generate_first"));

        p.panel.set_project(project_record(cited_project()));
        p.generate();
        p.panel.copy_to_clipboard();
        QCOMPARE(QGuiApplication::clipboard()->text(), p.panel.current_bibliography());
        QCOMPARE(p.last_feedback(), t("copied_to_clipboard"));
        // A rich-text paste keeps the entries apart only when each is its own paragraph.
        const QString whole = QGuiApplication::clipboard()->mimeData()->html();
        // One paragraph for each of the two entries; a target that parses the HTML, as
        // QTextDocument does below, then gets two blocks.
        QCOMPARE(whole.count(QStringLiteral("<p ")), 2);
        QVERIFY(!whole.contains(QStringLiteral("\n\n")));
        QTextDocument pasted;
        pasted.setHtml(whole);
        QCOMPARE(pasted.blockCount(), 2);

        // find() returns a cursor with the match selected, so setting it on the editor selects
        // just this word.
        QTextCursor cursor = p.panel.text_edit->document()->find(QStringLiteral("Quays"));
        QVERIFY(!cursor.isNull());
        p.panel.text_edit->setTextCursor(cursor);
        p.panel.copy_to_clipboard();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Quays"));
        const QString html = QGuiApplication::clipboard()->mimeData()->html();
        QVERIFY(html.contains(QStringLiteral("Quays")));
        // The HTML part of the clipboard must be limited to the selection as well, not only the
        // plain text.
        QVERIFY(!html.contains(QStringLiteral("Ledgers")));

        // Plays a clipboard that refuses the text.
        set_clipboard_writer([](const QString&, const QString&) { return false; });
        p.panel.copy_to_clipboard();
        QCOMPARE(p.last_feedback(), t("clipboard_unavailable"));
        QCOMPARE(p.last_kind(), QStringLiteral("warning"));
    }

    void doi_completion_runs_off_the_gui_thread_with_the_same_output()
    {
        // A lookup that notes the thread it runs on and waits for the test's word.
        struct Lookup : formats::DoiMetadataLookup {
            // Filled on the worker and read by the test only after busy() has turned false, so the
            // two never use it at the same time.
            QList<QThread*> threads;
            // Atomic because the GUI thread sets it while the worker polls it.
            std::atomic<bool> release{false};
            formats::DoiLookupAnswer fetch_metadata(const QString& doi) override
            {
                threads << QThread::currentThread();
                // Holds the generation in progress until the test lets go, so the busy checks do
                // not depend on timing.
                while (!release)
                    QThread::msleep(5);
                formats::DoiLookupAnswer answer;
                answer.record = json::Json{{"journal", "Harbour Review"}, {"volume", "12"}, {"pages", "45-67"},
                                     {"doi", doi.toStdString()}};
                return answer;
            }
        };
        const auto lookup = std::make_shared<Lookup>();
        // Replaces the lookup for the whole process; it is taken out again at the end of the test.
        formats::set_doi_metadata_lookup(lookup);
        const qint64 project = add_project(QStringLiteral("Doi"), QStringLiteral("APA7"));
        SourceFields fields;
        fields.title = QStringLiteral("Tolls of the northern quays");
        fields.authors = QStringLiteral(R"([{"last": "Okafor", "first": "Chidi"}])");
        fields.year = 2019;
        fields.source_type = QStringLiteral("journal");
        // The source has a DOI but no journal name, so "Harbour Review" in the list can only come
        // from the lookup.
        fields.doi = QStringLiteral("10.5555/quays.1");
        link_source(project, add_source(fields));

        Panel p;
        p.answer = true;  // uncited sources too
        p.panel.set_project(project_record(project));
        // Called on the panel directly, because p.generate() would wait for a lookup that is not
        // released yet.
        p.panel.generate_bibliography();
        // The lookup waits, the window does not: it shows its busy state meanwhile.
        QVERIFY(p.panel.busy());
        QVERIFY(!p.panel.generate_button->isEnabled());
        QCOMPARE(p.panel.generate_button->text(), t("generating_bibliography"));
        lookup->release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!p.panel.busy(), 20000);
        QVERIFY(p.panel.generate_button->isEnabled());
        QCOMPARE(p.panel.generate_button->text(), t("generate_bibliography"));
        QVERIFY(!lookup->threads.isEmpty());
        // A single call on the GUI thread would freeze the window for as long as the lookup takes.
        for (QThread* thread : std::as_const(lookup->threads))
            QVERIFY(thread != qApp->thread());
        QVERIFY(p.panel.current_bibliography().contains(QStringLiteral("Harbour Review")));
        // The same text as a generation on this thread (the answer is kept by now).
        QCOMPARE(p.panel.current_bibliography(),
                 BibliographyPanel::_normalize_plain_bibliography(
                     text::strip(BibliographyGenerator::generate(project, true))));
        formats::set_doi_metadata_lookup(nullptr);
    }

    void after_an_empty_generation_nothing_counts_as_a_bibliography()
    {
        const qint64 project = add_project(QStringLiteral("Uncited"), QStringLiteral("APA7"));
        add_linked_source(project, QStringLiteral("Quays"), QStringLiteral("Berg"));
        Panel p;
        p.panel.set_project(project_record(project));
        // The answer is No and the only source is uncited, so the generation ends without entries.
        p.generate();
        p.panel.copy_to_clipboard();
        QCOMPARE(p.last_feedback(), t("nothing_to_copy_generate_first"));
        p.export_now();
        QCOMPARE(p.questions.size(), 2);  // Export generated again first
        QCOMPARE(p.last_feedback(), t("nothing_to_export_generate_first"));
        // The save dialog is never opened when there is nothing to write.
        QVERIFY(p.start_path.isEmpty());
        // Returns false because there was nothing to clear.
        QVERIFY(!p.panel.clear_display());
    }

    void export_writes_html_or_text_by_the_ending_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<bool>("html");
        // The ending is compared without regard to case.
        QTest::newRow(".HTM") << QStringLiteral("out.HTM") << true;
        QTest::newRow(".Html") << QStringLiteral("out.Html") << true;
        QTest::newRow(".txt") << QStringLiteral("out.txt") << false;
        QTest::newRow("no ending") << QStringLiteral("out") << false;
        // Only the last ending counts: ".html.md" ends in ".md" and is written as text.
        QTest::newRow(".html.md") << QStringLiteral("out.html.md") << false;
    }

    void export_writes_html_or_text_by_the_ending()
    {
        QFETCH(QString, file_name);
        QFETCH(bool, html);
        Panel p;
        const qint64 project = cited_project();
        p.panel.set_project(project_record(project));
        p.generate();
        QTemporaryDir dir;
        p.chosen_path = dir.filePath(file_name);
        p.export_now();
        QCOMPARE(p.last_kind(), QStringLiteral("success"));
        // The message names the file alone, without its directory.
        QCOMPARE(p.last_feedback(), t("exported_file_name").replace(QStringLiteral("{name}"), file_name));
        const QString written = read_file(p.chosen_path);
        if (!html) {
            // A text export is exactly what the panel shows, with nothing added.
            QCOMPARE(written, p.panel.current_bibliography());
            return;
        }
        // The expected page is built from the generator's own HTML, so the test pins the frame
        // around the entries and not the citation style. Entries are split at the blank lines
        // between them.
        const QStringList entries = BibliographyGenerator::generate_html(project).split(QStringLiteral("\n\n"));
        QCOMPARE(entries.size(), 2);
        const QString expected =
            QStringLiteral("<!doctype html><html><head><meta charset='utf-8'><title>Bibliography</title></head>"
                           "<body style='font-family: Segoe UI, Arial, sans-serif; font-size: 14px; line-height: 1.65;'>"
                           "<p style='margin: 0 0 12px 0;'>%1</p><p style='margin: 0 0 12px 0;'>%2</p></body></html>")
                .arg(entries[0], entries[1]);
        QCOMPARE(written, expected);
        // In the page the ampersand is escaped, unlike in the text shown by the panel.
        QVERIFY(written.contains(QStringLiteral("Ledgers &amp; ")));
    }

    void html_page_without_html_escapes_the_plain_entries()
    {
        // Without HTML the plain text becomes one paragraph: special characters are escaped and
        // each line break turns into <br>, so the blank line gives two. The title is escaped too.
        QCOMPARE(BibliographyPanel::_html_page(QString(), QStringLiteral("A & <b>\n\nB \"q\""), QStringLiteral("T<>")),
                 QStringLiteral("<!doctype html><html><head><meta charset='utf-8'><title>T&lt;&gt;</title></head>"
                                "<body style='font-family: Segoe UI, Arial, sans-serif; font-size: 14px; "
                                "line-height: 1.65;'><p style='margin: 0 0 12px 0;'>A &amp; &lt;b&gt;<br><br>"
                                "B &quot;q&quot;</p></body></html>"));
    }

    void proposed_file_names()
    {
        // Characters outside ASCII and the exclamation mark are dropped and a run of spaces
        // becomes one underscore: "Été 2024!" gives "t_2024". Underscores at the ends are trimmed,
        // hyphens and dots stay, and a name with nothing left becomes "velmoran_project".
        const QList<QPair<QString, QString>> cases = {
            {QStringLiteral("Été 2024!"), QStringLiteral("t_2024")},
            {QStringLiteral("日本語"), QStringLiteral("velmoran_project")},
            {QStringLiteral("__a  b--c.d__"), QStringLiteral("a_b--c.d")},
            {QString(), QStringLiteral("velmoran_project")},
        };
        for (const auto& [name, safe] : cases)
            QCOMPARE(BibliographyPanel::_safe_export_name(name), safe);

        Panel p;
        p.panel.set_project(project_record(cited_project(QStringLiteral("Été 2024!"))));
        p.generate();
        // chosen_path is empty, so the export ends as cancelled, but only after the proposed name
        // has been noted.
        p.export_now();
        QVERIFY2(p.start_path.endsWith(QStringLiteral("/t_2024_bibliography.html")), qPrintable(p.start_path));
        QCOMPARE(p.last_feedback(), t("export_cancelled"));
    }

    void export_never_replaces_a_source_file()
    {
        QTemporaryDir dir;
        const QString source_path = dir.filePath(QStringLiteral("source.pdf"));
        const QString hard_link = dir.filePath(QStringLiteral("alias.html"));
        QFile file(source_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4 original");
        file.close();
        // Gives the same file a second name with an .html ending. Comparing paths would not
        // recognise it as the source, so the export has to compare the files themselves.
        QCOMPARE(::link(QFile::encodeName(source_path).constData(), QFile::encodeName(hard_link).constData()), 0);

        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        SourceFields fields;
        fields.title = QStringLiteral("Ledgers");
        fields.authors = QStringLiteral("[{\"last\": \"Marlowe\", \"first\": \"Ada\"}]");
        fields.year = 2021;
        // This entry makes the PDF a source file of the project, which the export must protect.
        fields.file_path = source_path;
        link_source(project, add_source(fields));

        Panel p;
        p.answer = true;  // uncited sources too
        p.panel.set_project(project_record(project));
        p.generate();
        for (const QString& target : {source_path, hard_link}) {
            p.chosen_path = target;
            p.export_now();
            QCOMPARE(p.last_kind(), QStringLiteral("error"));
            // Compares the translated message up to its first placeholder, since the error text
            // that fills it varies.
            QVERIFY(p.last_feedback().startsWith(t("export_failed_with_error").section(QLatin1Char('{'), 0, 0)));
            // Checked after each target: a write through the hard link would change this file as
            // well.
            QCOMPARE(read_file(source_path), QStringLiteral("%PDF-1.4 original"));
        }
    }

    void footer_stacks_when_narrow()
    {
        BibliographyPanel panel;
        panel.resize(420, 400);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // At 420 px the footer still fits in one row; 200 px is too narrow for it.
        QVERIFY(!panel.footer_stacked());
        panel.resize(200, 400);
        // The new width reaches the footer through layout events, so the check waits for them.
        QTRY_VERIFY(panel.footer_stacked());
    }

private:
    // One storage root serves all tests; init() resets the database before each of them.
    TemporaryStorageRoot _root;
};

QTEST_MAIN(TestBibliographyPanel)
#include "test_bibliography_panel.moc"
