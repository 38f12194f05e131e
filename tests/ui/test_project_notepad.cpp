// The project notepad on a real database: the delayed save and its status, saving on a project
// switch, clearing, the character count and the placeholder.

#include "core/citation_test_db.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "ui/components/project_notes_panel.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Expected texts come from the loaded language, so a test that switches it gets the new wording
// from the same call.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// A record with nothing but its id, which is enough for the panel to load and save the right note.
ProjectRecord project(qint64 id)
{
    ProjectRecord record;
    record.id = id;
    return record;
}

// Every write of a project note, in order, as "<project id>:<content>".
QStringList saves()
{
    // Read from the table the triggers of init() fill, so even a write that stores unchanged text
    // shows up here. Clearing that table gives a test a fresh start after it has prepared its
    // notes.
    QStringList out;
    for (const Row& row : DatabaseManager::connect()
                              ->execute(QStringLiteral("SELECT entry FROM note_writes ORDER BY id"))
                              .fetchall())
        out << row.value(0).toString();
    return out;
}

} // namespace

// Each test gets a new database with two projects and an empty write log. The log sits below the
// application's code, in SQLite triggers, which lets the tests count saves without any hook in the
// panel.
class TestProjectNotepad : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void init()
    {
        reset_citation_database();
        // Has to follow the reset, which would otherwise take the table and its triggers away with
        // the old database.
        execute_and_commit(QStringLiteral("CREATE TABLE note_writes (id INTEGER PRIMARY KEY, entry TEXT)"));
        // A SQLite trigger listens to one kind of write, so inserting a note and updating it need
        // one each. The entry for project 1 with the text "abc" reads "1:abc", and a cleared note
        // leaves "1:".
        for (const char* when : {"INSERT", "UPDATE"})
            execute_and_commit(QStringLiteral("CREATE TRIGGER log_note_%1 AFTER %1 ON project_notes BEGIN "
                                              "INSERT INTO note_writes (entry) VALUES "
                                              "(NEW.project_id || ':' || NEW.content); END")
                                   .arg(QString::fromLatin1(when)));
        _first = add_project(QStringLiteral("First"), QStringLiteral("APA7"));
        _second = add_project(QStringLiteral("Second"), QStringLiteral("APA7"));
    }

    // Typing marks the note as unsaved at once, and each key starts the two seconds again.
    void one_save_two_seconds_after_the_last_key()
    {
        ProjectNotesPanel notepad;
        notepad.show();
        notepad.set_project(project(_first));
        notepad.editor->setFocus();
        QTest::keyClicks(notepad.editor, QStringLiteral("ab"));
        QCOMPARE(notepad.status_label->property("state").toString(), QStringLiteral("unsaved"));
        QCOMPARE(notepad.status_label->text(), t("unsaved_changes"));
        // The third key comes 1200 ms after the first two. Were the delay not restarted, the save
        // would fall 800 ms into the next wait and the check for an empty log would fail.
        QTest::qWait(1200);
        QTest::keyClicks(notepad.editor, QStringLiteral("c"));
        QTest::qWait(1500);  // 2700 ms after the first key, 1500 after the last
        QVERIFY(saves().isEmpty());
        // About 500 ms of the delay are left here; the limit of one second leaves room for a slow
        // machine.
        QTRY_COMPARE_WITH_TIMEOUT(saves(), QStringList{QStringLiteral("%1:abc").arg(_first)}, 1000);
        QCOMPARE(notepad.status_label->property("state").toString(), QStringLiteral("saved"));
        QCOMPARE(notepad.status_label->text(), t("saved"));
        QVERIFY(notepad.status_label->isVisible());
        // The "saved" notice has to stand for at least 2.7 seconds and be gone about a second
        // later.
        QTest::qWait(2700);
        QVERIFY(notepad.status_label->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(notepad.status_label->isHidden(), 1000);
        // Hiding the notice must not write the note again.
        QCOMPARE(saves().size(), 1);
        QVERIFY(!notepad._dirty);
    }

    void a_pending_change_is_saved_before_another_note_shows()
    {
        LibraryManager::save_project_note(_second, QStringLiteral("second note"));
        // Forgets the write made while preparing the second note, so the log holds the panel's own
        // saves alone.
        execute_and_commit(QStringLiteral("DELETE FROM note_writes"));
        ProjectNotesPanel notepad;
        notepad.set_project(project(_first));
        notepad.editor->setPlainText(QStringLiteral("draft"));
        // The switch happens well before the delay is over, so the draft must be written by the
        // switch itself, and under the id of the project being left.
        notepad.set_project(project(_second));
        QCOMPARE(saves(), QStringList{QStringLiteral("%1:draft").arg(_first)});
        QCOMPARE(notepad.editor->toPlainText(), QStringLiteral("second note"));
        // Putting the second note into the editor changes its text as well, but must not count as
        // an edit or start the timer.
        QVERIFY(!notepad._dirty);
        QVERIFY(!notepad.save_timer->isActive());

        // The same project again (a renamed project): the edit is kept, not reloaded away.
        notepad.editor->setPlainText(QStringLiteral("second note, edited"));
        notepad.set_project(project(_second));
        QCOMPARE(notepad.editor->toPlainText(), QStringLiteral("second note, edited"));
        // The text is in the database right away, so setting the same project again also saves the
        // pending edit.
        QCOMPARE(LibraryManager::get_project_note(_second), QStringLiteral("second note, edited"));

        // No project: edits are not pending and nothing is saved.
        notepad.set_project(std::nullopt);
        notepad.editor->setPlainText(QStringLiteral("loose"));
        QVERIFY(!notepad._dirty);
        notepad.save_now();
        // The two writes are the draft and the edited second note; leaving the project and
        // save_now() have added none.
        QCOMPARE(saves().size(), 2);
    }

    // clear_notes() tells whether there was anything to clear, judged by the stored note as well
    // as by the editor.
    void clearing()
    {
        ProjectNotesPanel notepad;
        notepad.set_project(project(_first));
        QVERIFY(!notepad.clear_notes());  // empty saved note, nothing pending
        QVERIFY(saves().isEmpty());

        LibraryManager::save_project_note(_first, QStringLiteral("kept"));
        execute_and_commit(QStringLiteral("DELETE FROM note_writes"));
        // Setting the same project again would keep the editor as it is. Going through the second
        // project makes the panel read the note that was stored behind its back.
        notepad.set_project(project(_second));
        notepad.set_project(project(_first));
        notepad.editor->clear();  // deleted by hand: pending
        QVERIFY(notepad._dirty);
        // The editor is already empty, but "kept" is still stored, so this counts as clearing and
        // is written without waiting for the timer.
        QVERIFY(notepad.clear_notes());
        QCOMPARE(saves(), QStringList{QStringLiteral("%1:").arg(_first)});
        QVERIFY(!notepad.save_timer->isActive());
        QCOMPARE(notepad.status_label->property("state").toString(), QStringLiteral("saved"));

        notepad.set_project(std::nullopt);
        QVERIFY(!notepad.clear_notes());
        notepad.editor->setPlainText(QStringLiteral("loose"));
        // Without a project the editor is emptied and nothing is written, so the log stays at one
        // entry.
        QVERIFY(notepad.clear_notes());
        QVERIFY(notepad.editor->toPlainText().isEmpty());
        QCOMPARE(saves().size(), 1);
    }

    void count_and_placeholder()
    {
        ProjectNotesPanel notepad;
        notepad.resize(400, 400);
        notepad.show();
        QVERIFY(QTest::qWaitForWindowExposed(&notepad));
        notepad.set_project(project(_first));
        // One emoji outside the basic plane takes two QChars. The count must say 1, so it goes by
        // characters and not by QString::size().
        notepad.editor->setPlainText(QStringLiteral("\U0001F600"));
        QCOMPARE(notepad.count_label->text(), t("characters_count").replace(QStringLiteral("{count}"), QStringLiteral("1")));
        QVERIFY(notepad.placeholder->isHidden());

        // The placeholder gives way to the focus, so the focus has to be gone before it can be
        // expected.
        notepad.editor->clearFocus();
        // Blanks and line breaks alone still count as an empty note.
        notepad.editor->setPlainText(QStringLiteral("   \n "));
        QTRY_VERIFY(notepad.placeholder->isVisible());
        QCOMPARE(notepad.placeholder->geometry().topLeft(), QPoint(28, 24));
        QVERIFY(notepad.placeholder->height() >= 52);
        // A widget gets the focus only in an active window.
        notepad.activateWindow();
        notepad.editor->setFocus();
        QTRY_VERIFY(notepad.placeholder->isHidden());
        QCOMPARE(notepad.editor_frame->property("focused").toBool(), true);
    }

    // The notes of the first project opened sit on a tab not shown yet: the placeholder takes
    // the viewport's width once the tab opens.
    void the_placeholder_fills_a_tab_opened_later()
    {
        QTabWidget tabs;
        // The tab widget takes ownership of both pages, which is why they are created without a
        // parent and never deleted here.
        tabs.addTab(new QWidget, QStringLiteral("first"));
        auto* notepad = new ProjectNotesPanel;
        tabs.addTab(notepad, QStringLiteral("notes"));
        notepad->set_project(project(_first));
        tabs.resize(420, 500);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        tabs.setCurrentIndex(1);
        QTRY_VERIFY(notepad->placeholder->isVisible());
        // 56 px is the placeholder's left inset of 28 px, once on each side.
        QTRY_COMPARE(notepad->placeholder->width(), notepad->editor->viewport()->width() - 56);
        // Keeps the comparison above from passing on a viewport that has not been laid out yet.
        QVERIFY(notepad->placeholder->width() > 200);
    }

    void a_language_change_keeps_the_pending_state()
    {
        ProjectNotesPanel notepad;
        notepad.set_project(project(_first));
        notepad.editor->setPlainText(QStringLiteral("draft"));
        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(notepad.status_label->text(), I18n::instance().t(QStringLiteral("unsaved_changes")));
        // A missing German text that fell back to English would still satisfy the comparison
        // above.
        QVERIFY(notepad.status_label->text() != QStringLiteral("Unsaved changes"));
        // The language is a process-wide setting and init() does not restore it.
        I18n::instance().load(QStringLiteral("en"));
    }

private:
    TemporaryStorageRoot _root;
    // Both ids are assigned anew by init() for each test.
    qint64 _first = 0;
    qint64 _second = 0;
};

QTEST_MAIN(TestProjectNotepad)
#include "test_project_notepad.moc"
