// The workspace's entry points on a real database and settings file: the export (names, cancels,
// refused targets, success), the semantic search entry with a fake window and notice, semantic
// note results, adding a source from another project, the two context menus and clearing the
// side panels.

#include "core/citation_updater.h"
#include "core/export_location.h"
#include "support/temp_storage.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/project_notepad.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_search_window.h"
#include "ui/components/source_card.h"
#include "ui/main_window.h"
#include "ui/main_window_fixture.h"
#include "ui/modal_answerer.h"
#include "ui/offscreen_screens.h"
#include "ui/pages/project_import_pipeline.h"
#include "ui/pages/source_card_display.h"
#include "ui/theme.h"
#include "ui/workspace_test_support.h"
#include "ui/workspace_sources_wait.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// A stand-in for the semantic search window: it only reports what the workspace asks of it.
class FakeSearchWindow : public SemanticSearchWindow {
public:
    // The owner is passed on together with Qt::Window, the flag that makes a widget a window of
    // its own even when it has a parent. The project id is fixed here, since the page compares it
    // with the shown project to decide whether a held window still fits.
    FakeSearchWindow(qint64 project, QWidget* owner) : SemanticSearchWindow(owner, Qt::Window), _project(project) {}
    qint64 project_id() const override { return _project; }
    // Answers from a plain flag, so a test can make the window look occupied without starting a
    // search. A busy window is kept even when another project is shown.
    bool has_active_search() const override { return busy; }
    // Set by a test to play a window that is already on its way out. Such a window must not be
    // handed back, whatever busy says.
    bool _close_pending() const override { return closing; }
    // There are no workers behind this window, so it reports at once that stopping them succeeded.
    bool shutdown_workers(int) override { return true; }
    bool busy = false;
    bool closing = false;

protected:
    // Emits finished after the base class has handled the close, while close() is still running. A
    // listener therefore hears of it before close() returns, and the_window_forwards_its_results
    // checks the page's pointer without waiting.
    void closeEvent(QCloseEvent* event) override
    {
        SemanticSearchWindow::closeEvent(event);
        Q_EMIT finished(0);
    }

private:
    qint64 _project;
};

// Installs fake factories for one test and counts what they built.
struct SemanticFakes {
    // Holds one entry per window built, in order of building. A QPointer turns null when its
    // window is deleted, but the entry stays, so size() counts the windows ever made and a null
    // entry proves that one was destroyed.
    QList<QPointer<FakeSearchWindow>> windows;
    int notices = 0;
    // Makes the notice factory throw instead of building a dialog. The attempt is still counted in
    // notices.
    bool notice_fails = false;
    // Runs while the notice is open, before it closes itself.
    std::function<void()> during_notice;
    // Chooses how the notice is closed: true clicks Continue, false presses Escape.
    bool notice_accepts = false;

    // Both notice flags belong to the process, not to a page, so they would carry over from one
    // test to the next. They are reset here, which lets each test that makes this object start as
    // if no notice had been shown. The factories capture this, so the object has to outlive every
    // use of them.
    SemanticFakes()
    {
        card_display::_SEMANTIC_BETA_NOTICE_SHOWN() = false;
        card_display::_SEMANTIC_BETA_NOTICE_ACTIVE() = false;
        semantic_search_window_factory() = [this](qint64 project_id, QWidget* owner) {
            auto* window = new FakeSearchWindow(project_id, owner);
            windows << window;
            return window;
        };
        semantic_beta_notice_factory() = [this](QWidget* parent) -> QDialog* {
            // Counted before the possible throw, so a failed attempt counts too: one failure
            // followed by one good showing gives 2.
            ++notices;
            if (notice_fails)
                throw std::runtime_error("notice failed");
            // The real notice, closed by its Continue button or by Escape.
            auto* notice = new SemanticBetaNoticeDialog(parent);
            // The factory returns before the dialog is shown, so closing it here directly would be
            // too early. The zero timer fires once the event loop turns with the notice open. With
            // the notice as context object, the call is dropped if the dialog is destroyed first.
            QTimer::singleShot(0, notice, [this, notice] {
                QCOMPARE(card_display::_SEMANTIC_BETA_NOTICE_ACTIVE(), true);
                QVERIFY(notice->isModal() && notice->isVisible());
                // Runs before the notice is closed, so whatever it changes happens while the
                // search request is still waiting for its answer.
                if (during_notice)
                    during_notice();
                if (notice_accepts)
                    notice->continue_button->click();
                else
                    QTest::keyClick(notice, Qt::Key_Escape);
            });
            return notice;
        };
    }
    // The factories go first, because their lambdas point at this object. Then the windows that
    // are still alive are deleted; for one that is already gone data() is null, and deleting null
    // does nothing.
    ~SemanticFakes()
    {
        semantic_search_window_factory() = {};
        semantic_beta_notice_factory() = {};
        for (const QPointer<FakeSearchWindow>& window : windows)
            delete window.data();
    }
    int open_windows() const
    {
        int open = 0;
        for (const QPointer<FakeSearchWindow>& window : windows)
            open += window && window->isVisible() ? 1 : 0;
        return open;
    }
};

// A shown top-level window with one ProjectView filling it. The view is a child of the window, so
// it is destroyed along with it and needs no delete. In tests that also use SemanticFakes
// throughout, this is declared after them, so the view goes before the factories are cleared.
struct Hosted {
    QWidget window;
    ProjectView* view = nullptr;
    explicit Hosted(int width = 1500)
    {
        auto* layout = new QVBoxLayout(&window);
        // Without margins the view gets the full width asked for. That matters because the width
        // decides the layout: the test that passes 1200 expects the narrow one.
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(width, 900);
        window.show();
        // Lets the show and layout events run, so that the view has its real size before a test
        // sets a project.
        QApplication::processEvents();
    }
};

// Gives an empty array when the file can't be opened. Comparing with non-empty content thus fails
// for a missing file as well as for a changed one.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each slot is a test that builds its own projects through the shared helpers. They share one
// process, so state outside the database, such as the notice flags and the export folder, lasts
// beyond a slot unless a test resets it or compares it with its earlier value.
class TestProjectViewEntry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first test. The language is fixed to English because some checks
    // compare literal English text, such as "Export saved to " and "(2 in total)".
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        use_quiet_startup_steps();
    }

    // Qt Test calls this before every test function and again before every data row, so rows of
    // one test don't see each other's projects, and ids can't be mixed up between them.
    void init() { reset_citation_database(); }

    // ---- Export ----

    void default_export_names_data()
    {
        // Each row gives a project name, the format that becomes the file extension, and the full
        // name expected for 9 March 2026.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("expected");
        // A run of characters that are not kept becomes one underscore: the colon and the blank
        // after "Thesis" give "Thesis_Chapter", not two underscores.
        QTest::newRow("punctuation and blanks") << "My Thesis: Chapter 2" << "md" << "My_Thesis_Chapter_2_2026-03-09.md";
        // No character of this name is kept, so nothing is left once the underscores are trimmed,
        // and the fixed name Velmoran_Project takes its place.
        QTest::newRow("Japanese only") << "研究ノート" << "md" << "Velmoran_Project_2026-03-09.md";
        QTest::newRow("Cyrillic only") << "Проект" << "txt" << "Velmoran_Project_2026-03-09.txt";
        QTest::newRow("blanks around") << "  Notes  " << "txt" << "Notes_2026-03-09.txt";
        // Replacement is per run, not per word: ü and ç stand alone between kept letters, so each
        // turns into its own underscore and the rest of the word survives.
        QTest::newRow("letters outside ASCII") << "Türkçe Proje" << "md" << "T_rk_e_Proje_2026-03-09.md";
        // Dot, hyphen and underscore pass through unchanged.
        QTest::newRow("kept characters") << "a.b-c_d" << "md" << "a.b-c_d_2026-03-09.md";
        QTest::newRow("underscores trimmed") << "__x__" << "md" << "x_2026-03-09.md";
        // The blank, the two emoji and the next blank form one run and give one underscore. Each
        // emoji is two UTF-16 units in a QString, so handling units one by one without joining
        // runs would show up here.
        QTest::newRow("emoji run") << "Draft 😀😀 v2" << "md" << "Draft_v2_2026-03-09.md";
    }

    void default_export_names()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        QFETCH(QString, expected);
        ProjectRecord project;
        project.name = name;
        // The date is passed in, so the expected names don't depend on the day the test runs.
        QCOMPARE(ProjectView::_default_export_file_name(project, format, QDate(2026, 3, 9)), expected);
    }

    // There are two places to cancel, the choice of format and the choice of file, and both are
    // gone through. Each time the notes must already be stored, because the export saves them
    // before it asks anything.
    void cancelling_the_export_writes_nothing_but_saves_the_notes()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(p));
        // The project's sources have to be in place before the test goes on. Tests here wait like
        // this after each set_project on a hosted view.
        QVERIFY(wait_for_sources(view));
        QTemporaryDir target;
        // Kept for comparison at the end: a cancelled export must not change the remembered
        // folder, which is shared by the whole process.
        const QString folder_before = ExportLocationService::directory();

        int save_dialogs = 0;
        // An empty optional stands for cancelling the choice of format. The file dialog must then
        // not be reached, which the counter below shows.
        view._entry_dialogs.export_choices = [] { return std::optional<std::pair<QString, QVariantMap>>(); };
        view._entry_dialogs.choose_export_path = [&](const QString&, const QString&) {
            ++save_dialogs;
            return QString();
        };
        // Typed into the editor but not saved by the test. If it turns up in the database, the
        // export entry has saved it.
        view.project_notes_panel->editor->setPlainText(QStringLiteral("Unsaved thought"));
        view._open_export_dialog();
        QCOMPARE(LibraryManager::get_project_note(p), QStringLiteral("Unsaved thought"));
        QCOMPARE(save_dialogs, 0);

        // Now the first step is answered with a format and no options, so the export goes on to
        // ask for a file. The empty path returned there is the second kind of cancel.
        view._entry_dialogs.export_choices = [] {
            return std::optional<std::pair<QString, QVariantMap>>({QStringLiteral("md"), QVariantMap()});
        };
        view.project_notes_panel->editor->setPlainText(QStringLiteral("Second thought"));
        view._open_export_dialog();
        QCOMPARE(save_dialogs, 1);
        QCOMPARE(LibraryManager::get_project_note(p), QStringLiteral("Second thought"));
        QVERIFY(QDir(target.path()).isEmpty());
        QCOMPARE(ExportLocationService::directory(), folder_before);
        // Cancelling is no failure, so no toast may appear.
        QVERIFY(!view._toast_notification);
    }

    // The chosen target is a file in the library folder that a source also refers to. The export
    // has to refuse it, say so, and forget the folder it was pointed at.
    void an_export_onto_a_library_pdf_fails_and_leaves_it_alone()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        QDir().mkpath(get_paths().library_dir);
        const QString pdf = QDir(get_paths().library_dir).filePath(QStringLiteral("kept.pdf"));
        {
            // The inner block closes the file at its end, which flushes the bytes to disk before
            // the export and read_file get to see it.
            QFile file(pdf);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("%PDF-1.4 original bytes");
        }
        SourceFields fields;
        fields.file_path = pdf;
        linked_source(p, QStringLiteral("Kept"), QStringLiteral("[]"), fields);
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        const QString folder_before = ExportLocationService::directory();
        view._entry_dialogs.export_choices = [] {
            return std::optional<std::pair<QString, QVariantMap>>({QStringLiteral("txt"), QVariantMap()});
        };
        // Returns the PDF although the format is txt: the refusal has to come from the export
        // itself, not from a dialog's filter.
        view._entry_dialogs.choose_export_path = [&](const QString&, const QString&) { return pdf; };
        view._open_export_dialog();
        // Compares the whole content, so truncating the file before refusing would fail here too.
        QCOMPARE(read_file(pdf), QByteArray("%PDF-1.4 original bytes"));
        const ToastSeen toast = last_toast(view);
        QCOMPARE(toast.text, tr_text("export_failed_message"));
        QCOMPARE(toast.kind, QStringLiteral("warning"));
        QCOMPARE(toast.timeout_ms, 5000);
        QCOMPARE(ExportLocationService::directory(), folder_before);
    }

    // Follows one export from the suggested name to the written file, the toast and the remembered
    // folder.
    void a_successful_export_remembers_its_folder()
    {
        const qint64 p = make_project(QStringLiteral("My Thesis: Chapter 2"));
        linked_source(p, QStringLiteral("Kept"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        QTemporaryDir target;
        const QString path = target.filePath(QStringLiteral("report.md"));
        QString start;
        QString filter;
        view._entry_dialogs.export_choices = [] {
            return std::optional<std::pair<QString, QVariantMap>>({QStringLiteral("md"), QVariantMap()});
        };
        // Keeps what the dialog was offered, so that the suggestion and the filter can be checked
        // after the export has finished.
        view._entry_dialogs.choose_export_path = [&](const QString& start_path, const QString& file_filter) {
            start = start_path;
            filter = file_filter;
            return path;
        };
        view._open_export_dialog();
        // Compares the file name alone, since the folder part depends on where earlier exports
        // went.
        QCOMPARE(QFileInfo(start).fileName(),
                 ProjectView::_default_export_file_name(project_record(p), QStringLiteral("md"), QDate::currentDate()));
        QCOMPARE(filter, tr_text("markdown_files_filter"));
        QVERIFY(QFileInfo::exists(path));
        // The file name had the colon replaced, but inside the report the project name must stand
        // unchanged.
        QVERIFY(read_file(path).contains("My Thesis: Chapter 2"));
        const ToastSeen toast = last_toast(view);
        QCOMPARE(toast.text, QStringLiteral("Export saved to ") + path);
        QCOMPARE(toast.kind, QStringLiteral("success"));
        QCOMPARE(toast.timeout_ms, 3000);
        // A temporary folder can be reached through a symbolic link, so both sides are resolved
        // before they are compared.
        QCOMPARE(QDir(ExportLocationService::directory()).canonicalPath(), QDir(target.path()).canonicalPath());
    }

    // The PDF dialog was given no folder, so it opened wherever a file dialog was last: after an
    // export, the export folder. It starts where the last PDFs were picked, the home folder first.
    void the_pdf_dialog_starts_where_the_last_pdfs_were_picked()
    {
        const qint64 p = make_project(QStringLiteral("Picks"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        QTemporaryDir papers;
        QTemporaryDir exports;
        QStringList starts;
        // Records each start folder and picks a file in papers. The file doesn't have to exist,
        // because its folder is all that is to be remembered.
        view._entry_dialogs.choose_pdf_files = [&](const QString& start) {
            starts << start;
            return QStringList{papers.filePath(QStringLiteral("a.pdf"))};
        };
        view._entry_dialogs.export_choices = [] {
            return std::optional<std::pair<QString, QVariantMap>>({QStringLiteral("md"), QVariantMap()});
        };
        view._entry_dialogs.choose_export_path = [&](const QString&, const QString&) {
            return exports.filePath(QStringLiteral("report.md"));
        };
        view._open_file_dialog();
        // Empties the queue before the event loop turns, so the file that doesn't exist is never
        // taken up for import.
        view._import_pipeline->_pending_file_imports.clear();
        // An export to another folder in between the two PDF dialogs. If both shared one
        // remembered folder, the second PDF dialog would start in exports.
        view._open_export_dialog();
        view._open_file_dialog();
        view._import_pipeline->_pending_file_imports.clear();
        QCOMPARE(starts.size(), 2);
        QVERIFY(starts.first() == QDir::homePath() || starts.first() == papers.path());
        QCOMPARE(QDir(starts.last()).canonicalPath(), QDir(papers.path()).canonicalPath());
        // Stops the view's workers before the view and the temporary folders are destroyed at the
        // end of the scope.
        view.shutdown_workers(5000);
    }

    // ---- Semantic search entry ----

    void the_semantic_button_waits_for_an_installed_window()
    {
        // No factory is installed at this point, as the destructor of SemanticFakes clears it
        // after each use. The button must then stay disabled, even with a project shown.
        const qint64 p = make_project(QStringLiteral("Thesis"));
        Hosted host;
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));
        QVERIFY(!host.view->semantic_search_button->isEnabled());
        SemanticFakes fakes;
        // The same project is set again after the factory is installed, to have the button's state
        // worked out anew.
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));
        QVERIFY(host.view->semantic_search_button->isEnabled());
    }

    // The check for sources comes before the notice. An empty project must not use up the one
    // showing, so the flag has to be still false at the end.
    void an_empty_project_gets_the_information_box_and_no_notice()
    {
        const qint64 p = make_project(QStringLiteral("Empty"));
        SemanticFakes fakes;
        Hosted host;
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));
        // Has to exist before the call, because the message box blocks inside it until something
        // answers.
        ModalAnswerer answerer({QStringLiteral("OK")});
        host.view->_open_semantic_search();
        QCOMPARE(answerer.texts, QStringList{tr_text("semantic_empty_project_warning_body")});
        QCOMPARE(fakes.notices, 0);
        QVERIFY(fakes.windows.isEmpty());
        QVERIFY(!card_display::_SEMANTIC_BETA_NOTICE_SHOWN());
    }

    void the_notice_shows_once_per_process_however_it_was_closed_data()
    {
        QTest::addColumn<bool>("accepts");
        QTest::newRow("rejected") << false;
        QTest::newRow("accepted") << true;
    }

    // Runs once with the notice escaped and once with it accepted. Both ways open the search
    // window, and both count as having shown the notice.
    void the_notice_shows_once_per_process_however_it_was_closed()
    {
        QFETCH(bool, accepts);
        const qint64 a = make_project(QStringLiteral("A"));
        const qint64 b = make_project(QStringLiteral("B"));
        linked_source(a, QStringLiteral("One"));
        linked_source(b, QStringLiteral("Two"));
        SemanticFakes fakes;
        fakes.notice_accepts = accepts;
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        // The click returns after the notice has been opened, closed by its timer and followed by
        // the window, so the results can be checked straight away.
        view.semantic_search_button->click();
        QCOMPARE(fakes.notices, 1);
        QCOMPARE(fakes.windows.size(), 1);
        QCOMPARE(fakes.windows[0]->project_id(), a);
        QVERIFY(fakes.windows[0]->isVisible());
        // The two flags differ in how long they last: the first stays set for the rest of the
        // process, the second is set while the notice is open.
        QVERIFY(card_display::_SEMANTIC_BETA_NOTICE_SHOWN());
        QVERIFY(!card_display::_SEMANTIC_BETA_NOTICE_ACTIVE());

        // A second entry, for another project, shows no notice; the idle window of A is closed.
        view.set_project(project_record(b));
        QVERIFY(wait_for_sources(view));
        view._open_semantic_search();
        QCOMPARE(fakes.notices, 1);
        QCOMPARE(fakes.windows.size(), 2);
        // Waits, because the closed window may be deleted on a later turn of the event loop. Its
        // QPointer is null from then on.
        QTRY_VERIFY(!fakes.windows[0]);
        QCOMPARE(fakes.windows[1]->project_id(), b);
        QCOMPARE(view._semantic_dialog.data(), fakes.windows[1].data());
    }

    // Walks through what decides between reusing and replacing the held window: the same project,
    // a running search, a pending close, and a window that no longer exists.
    void a_held_window_comes_back_when_it_is_busy_or_the_same_project()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        const qint64 b = make_project(QStringLiteral("B"));
        linked_source(a, QStringLiteral("One"));
        linked_source(b, QStringLiteral("Two"));
        SemanticFakes fakes;
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        view._open_semantic_search();
        QCOMPARE(fakes.windows.size(), 1);
        FakeSearchWindow* window_a = fakes.windows[0];
        // A minimized window counts as held. Asking again must restore it instead of building a
        // second one.
        window_a->showMinimized();
        view._open_semantic_search();
        QCOMPARE(fakes.windows.size(), 1);
        QVERIFY(!window_a->isMinimized());

        // Project B is shown next while the window belongs to A. An idle window would be replaced;
        // this one has a search running, so it must come back and the count stays at 1.
        window_a->busy = true;
        view.set_project(project_record(b));
        QVERIFY(wait_for_sources(view));
        view._open_semantic_search();
        QCOMPARE(fakes.windows.size(), 1);
        QVERIFY(window_a->isVisible());

        // A window whose close is already pending is replaced, even while busy.
        window_a->closing = true;
        view._open_semantic_search();
        QCOMPARE(fakes.windows.size(), 2);
        QCOMPARE(fakes.windows[1]->project_id(), b);

        // Destroyed behind the page's back: forgotten, and a new one opens.
        delete fakes.windows[1].data();
        // Deleting a widget directly doesn't run closeEvent, so this fake emitted no finished
        // signal. The page has to notice from the vanished object itself that it holds nothing.
        view._open_semantic_search();
        QCOMPARE(fakes.windows.size(), 3);
    }

    void a_request_that_turned_void_during_the_notice_opens_nothing_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("window hidden") << "hide";
        QTest::newRow("other project shown") << "project";
        QTest::newRow("sources removed") << "empty";
    }

    // The request is made for the project and sources seen before the notice. After the notice
    // closes, the conditions have to be checked again, and each row breaks a different one:
    // visibility, the shown project, or having any source.
    void a_request_that_turned_void_during_the_notice_opens_nothing()
    {
        QFETCH(QString, change);
        const qint64 a = make_project(QStringLiteral("A"));
        const qint64 b = make_project(QStringLiteral("B"));
        const qint64 source = linked_source(a, QStringLiteral("One"));
        linked_source(b, QStringLiteral("Two"));
        SemanticFakes fakes;
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        // Called from the notice's timer, so all this happens inside the outer
        // _open_semantic_search, which is still waiting.
        fakes.during_notice = [&] {
            // Entries while the notice is open are ignored.
            view._open_semantic_search();
            if (change == QLatin1String("hide"))
                host.window.hide();
            else if (change == QLatin1String("project")) {
                view.set_project(project_record(b));
                QVERIFY(wait_for_sources(view));
            } else {
                // Removes the link in the database first and then reloads the view, so that
                // project A is empty when the notice closes.
                LibraryManager::remove_source_from_project(a, source);
                view.refresh_sources();
                QVERIFY(wait_for_sources(view));
            }
        };
        view._open_semantic_search();
        // One notice although the entry was called twice: the nested call returned without showing
        // another.
        QCOMPARE(fakes.notices, 1);
        QVERIFY(fakes.windows.isEmpty());
    }

    // Uses the real main window, since the closing state lives there. The flag is raised during
    // the notice, after the entry has already passed its first checks.
    void no_window_opens_while_the_main_window_closes()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        linked_source(a, QStringLiteral("One"));
        SemanticFakes fakes;
        MainWindow window(load_settings(), false);
        window.resize(1500, 900);
        window.show();
        window._activate_project(QVariant(a));
        QCOMPARE(window.project_view->current_project->id, a);
        fakes.during_notice = [&] { window._is_closing = true; };
        window.project_view->_open_semantic_search();
        QCOMPARE(fakes.notices, 1);
        QVERIFY(fakes.windows.isEmpty());
        // Put back before the window is destroyed, so that it ends in its normal state.
        window._is_closing = false;
    }

    void a_notice_that_failed_is_shown_again()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        linked_source(a, QStringLiteral("One"));
        SemanticFakes fakes;
        fakes.notice_fails = true;
        Hosted host;
        host.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*host.view));
        // The exception has to pass through to the caller. On its way out the active flag must be
        // cleared, or every later entry would be ignored as if the notice were still open. The
        // shown flag must stay false, because the user has seen nothing.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, host.view->_open_semantic_search());
        QVERIFY(!card_display::_SEMANTIC_BETA_NOTICE_SHOWN());
        QVERIFY(!card_display::_SEMANTIC_BETA_NOTICE_ACTIVE());
        QVERIFY(fakes.windows.isEmpty());
        fakes.notice_fails = false;
        host.view->_open_semantic_search();
        // The failed attempt is one of the two; the second notice was shown and led to the window.
        QCOMPARE(fakes.notices, 2);
        QCOMPARE(fakes.windows.size(), 1);
    }

    void the_window_forwards_its_results()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        const qint64 s = linked_source(a, QStringLiteral("One"));
        SemanticFakes fakes;
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        view._open_semantic_search();
        QSignalSpy opened(&view, &ProjectView::semantic_result_requested);
        SemanticOpenTarget target;
        target.project_id = a;
        target.source_id = s;
        target.page_number = 4;
        // Emitted on the window's behalf. The page has to pass the target on unchanged.
        Q_EMIT fakes.windows[0]->open_result_requested(target);
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.first().first().value<SemanticOpenTarget>(), target);
        // A page result handed over as a note record becomes a target of its own.
        Q_EMIT fakes.windows[0]->open_note_result_requested(
            {{"project_id", a}, {"source_id", s}, {"page_number", 2}, {"chunk_text", " Passage "},
             {"passage_anchor", QVariantMap{{"normalized_text", "Passage"}, {"block_id", "4"}}}});
        QCOMPARE(opened.count(), 2);
        // The target is built from loosely typed values: the passage " Passage " loses its outer
        // blanks, and the block id given as text "4" becomes the number 4.
        const auto built = opened.last().first().value<SemanticOpenTarget>();
        QCOMPARE(built.source_id, s);
        QCOMPARE(built.page_number, 2);
        QCOMPARE(built.passage, QStringLiteral("Passage"));
        QCOMPARE(built.anchor.normalized_text, QStringLiteral("Passage"));
        QCOMPARE(built.anchor.block_id, std::optional<int>(4));
        // A record whose source is no number has nowhere to open: nothing is emitted.
        Q_EMIT fakes.windows[0]->open_note_result_requested(
            {{"project_id", a}, {"source_id", "not a number"}, {"page_number", 2}, {"chunk_text", "Passage"}});
        QCOMPARE(opened.count(), 2);
        fakes.windows[0]->close();
        // Checked without waiting: the page lets go of the window while close() is still running.
        QVERIFY(!view._semantic_dialog);
    }

    // ---- Note results ----

    void a_note_result_of_another_project_goes_to_the_main_window()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        const qint64 b = make_project(QStringLiteral("B"));
        Hosted host;
        host.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*host.view));
        QSignalSpy elsewhere(host.view, &ProjectView::semantic_note_result_requested);
        // Names project B while A is shown, which is what makes the page hand the result on.
        const QVariantMap result{{"project_id", b}, {"content_type", "project_note"}, {"chunk_text", "x"}};
        host.view->_open_semantic_note_result(result);
        QCOMPARE(elsewhere.count(), 1);
        QCOMPARE(elsewhere.first().first().toMap(), result);
        // The page must not react itself as well, so the side panel stays on its first tab.
        QCOMPARE(host.view->side_panel_tabs->currentIndex(), 0);
    }

    void a_project_note_result_selects_its_passage_in_a_narrow_window()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        // 130 characters: the first 8 of the x's are replaced by "Harbour ", which is also 8 long,
        // so the length stays the same. That is longer than the 120 characters the search uses.
        const QString long_passage = QString(130, QLatin1Char('x')).replace(0, 8, QStringLiteral("Harbour "));
        // The note holds the passage twice. First comes a lower-case "harbour " with 112 x's,
        // exactly 120 characters and then different text; later comes the full passage in its own
        // case. A search for all 130 characters, or one that minds letter case, would find the
        // second place instead.
        LibraryManager::save_project_note(
            a, QStringLiteral("Intro.\nharbour ") + long_passage.mid(8, 112) + QStringLiteral(" and more.\nSecond ")
                   + long_passage);
        // Narrow enough for the side panel to start hidden, so opening the result has to reveal it
        // as well.
        Hosted host(1200);
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        QVERIFY(view.is_narrow_layout());
        QVERIFY(view.side_panel_frame->isHidden());

        // The two leading blanks are not in the note at that place. They have to be trimmed before
        // the first 120 characters are taken.
        view._open_semantic_note_result(
            {{"project_id", a}, {"content_type", "project_note"}, {"chunk_text", QStringLiteral("  ") + long_passage}});
        QVERIFY(!view.side_panel_frame->isHidden());
        QCOMPARE(view.side_panel_tabs->currentIndex(), 2);
        QTextEdit* editor = view.project_notes_panel->editor;
        // The first 120 characters, found in any letter case at their first occurrence.
        QCOMPARE(editor->textCursor().selectedText(), QStringLiteral("harbour ") + long_passage.mid(8, 112));
        // "Intro." is 6 characters and the line break is one more, so the first occurrence starts
        // at 7.
        QCOMPARE(editor->textCursor().selectionStart(), 7);

        // Text that isn't found still opens the note, but with the cursor at the start. The
        // selection from the result before must be gone, or it would pass for a match.
        view._open_semantic_note_result({{"project_id", a}, {"content_type", "project_note"}, {"chunk_text", "absent"}});
        QCOMPARE(editor->textCursor().position(), 0);
        QVERIFY(!editor->textCursor().hasSelection());
    }

    void the_main_window_activates_the_project_of_a_note_result()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        const qint64 b = make_project(QStringLiteral("B"));
        LibraryManager::save_project_note(b, QStringLiteral("Notes of B with a needle."));
        MainWindow window(load_settings(), false);
        window.resize(1500, 900);
        window.show();
        window._activate_project(QVariant(a));
        // The view shows A, so it passes the result on, and the main window switches to B and has
        // the note opened there. "NEEDLE" is written in capitals to show that letter case doesn't
        // matter on this path either.
        window.project_view->_open_semantic_note_result(
            {{"project_id", b}, {"content_type", "project_note"}, {"chunk_text", "NEEDLE"}});
        QCOMPARE(window.active_project_id, std::optional<qint64>(b));
        QCOMPARE(window.project_view->side_panel_tabs->currentIndex(), 2);
        QCOMPARE(window.project_view->project_notes_panel->editor->textCursor().selectedText(), QStringLiteral("needle"));

        // A note of the shown project, asked for while another page covers the project view.
        window.project_view->side_panel_tabs->setCurrentIndex(0);
        // The settings page now covers the view, and the tab was just set back to the first one.
        // Project B is already active, so the result is opened without a project switch, and the
        // page still has to be brought to the front.
        window._show_settings_page();
        QVERIFY(!window.project_view->isVisible());
        window.project_view->_open_semantic_note_result(
            {{"project_id", b}, {"content_type", "project_note"}, {"chunk_text", "notes of"}});
        QCOMPARE(window.content_stack()->currentWidget(), window.project_view);
        QVERIFY(window.project_view->isVisible());
        QCOMPARE(window.project_view->side_panel_tabs->currentIndex(), 2);
        QCOMPARE(window.project_view->project_notes_panel->editor->textCursor().selectedText(), QStringLiteral("Notes of"));
    }

    // ---- Adding from another project ----

    void adding_a_linked_source_shows_the_already_added_box()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        const qint64 s = linked_source(a, QStringLiteral("Shared"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        QSignalSpy changed(&view, &ProjectView::library_changed);
        // Picks the source that project A already has, so the add has nothing to link.
        view._entry_dialogs.choose_source_from_project = [s](qint64) { return std::optional<qint64>(s); };
        ModalAnswerer answerer({QStringLiteral("OK")});
        view._open_add_from_project_dialog();
        QCOMPARE(answerer.texts, QStringList{tr_text("source_already_linked_project")});
        // Nothing was changed, so listeners must not be told to reload.
        QCOMPARE(changed.count(), 0);
    }

    // The link is made before the question about the translation is answered. Going back therefore
    // has to undo it, and may undo nothing else.
    void going_back_in_the_translation_question_removes_the_new_link()
    {
        const qint64 a = make_project(QStringLiteral("A"), QStringLiteral("APA7"), QStringLiteral("en"));
        const qint64 b = make_project(QStringLiteral("B"));
        const qint64 s = linked_source(b, QStringLiteral("Die Flüsse"));
        // German against the project's English is what brings up the question, so the language is
        // written straight into the source's row.
        execute_and_commit(QStringLiteral("UPDATE sources SET language = 'de' WHERE id = ?"), {s});
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        QSignalSpy changed(&view, &ProjectView::library_changed);
        view._entry_dialogs.choose_source_from_project = [s](qint64) { return std::optional<qint64>(s); };
        {
            // Lives in a block of its own, so that it is gone before the English source is added.
            // That add must come through without a question.
            ModalAnswerer answerer({tr_text("back")});
            view._open_add_from_project_dialog();
            QCOMPARE(answerer.answered(), 1);
        }
        // Going back removes the link to A alone: the link to B and the source itself must still
        // be there.
        QVERIFY(!LibraryManager::get_project_source(a, s));
        QVERIFY(LibraryManager::get_project_source(b, s));
        QVERIFY(LibraryManager::get_source(s));
        QVERIFY(view.cards().isEmpty());
        QCOMPARE(changed.count(), 0);

        // An English source needs no translation: it is linked and shown.
        const qint64 english = linked_source(b, QStringLiteral("Rivers"));
        view._entry_dialogs.choose_source_from_project = [english](qint64) { return std::optional<qint64>(english); };
        view._open_add_from_project_dialog();
        QVERIFY(LibraryManager::get_project_source(a, english));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.cards().size(), 1);
        // One signal in total: the add that was taken back sent none, the finished one sent one.
        QCOMPARE(changed.count(), 1);
    }

    // ---- Context menus ----

    void right_clicks_open_the_right_menu()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        linked_source(a, QStringLiteral("One"));
        const qint64 empty = make_project(QStringLiteral("Empty"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        // The clicks below are aimed by the card's geometry, so the layout has to be done first.
        QApplication::processEvents();
        const QStringList background{tr_text("add_pdf"), tr_text("add_from_another_project")};

        QStringList seen;
        // Sends a context menu event to one widget and leaves the entries of the menu that opened
        // in seen, or leaves it empty. The watcher is set up before the event, because a menu
        // blocks until it is closed, and it is stopped afterwards for the case that no menu came.
        auto right_click = [&](QWidget* widget, QPoint position) {
            seen.clear();
            const QPointer<QTimer> watcher = when_menu([&](QMenu* menu) { seen = menu_texts(menu); });
            QContextMenuEvent event(QContextMenuEvent::Mouse, position, widget->mapToGlobal(position));
            QApplication::sendEvent(widget, &event);
            stop_watching(watcher);
        };
        SourceCard* card = view.cards().first();
        // The card's menu and the background menu are told apart by one entry of each.
        right_click(card, QPoint(20, 10));
        QVERIFY(seen.contains(tr_text("manage_tags")));
        QVERIFY(!seen.contains(tr_text("add_from_another_project")));

        // On the container, at the card's place, the card's own menu is meant: none opens here.
        right_click(view.cards_container, card->geometry().center());
        QVERIFY(seen.isEmpty());

        // Six pixels below the card: inside the container but on no card, so the background menu
        // is due.
        const QPoint below_cards(20, card->geometry().bottom() + 6);
        right_click(view.cards_container, below_cards);
        QCOMPARE(seen, background);
        // The viewport reaches beyond the container's cards, and a click near its lower edge has
        // to give the same menu.
        right_click(view.scroll_area->viewport(), QPoint(20, view.scroll_area->viewport()->height() - 10));
        QCOMPARE(seen, background);

        view.set_project(project_record(empty));
        QVERIFY(wait_for_sources(view));
        QVERIFY(!view.empty_state->isHidden());
        right_click(view.empty_state, QPoint(30, 30));
        QCOMPARE(seen, background);

        view.set_project(std::nullopt);
        QVERIFY(wait_for_sources(view));
        // Without a project there is nothing to add to, so the same place that gave a menu before
        // must give none.
        right_click(view.empty_state, QPoint(30, 30));
        QVERIFY(seen.isEmpty());
    }

    void the_background_menu_adds_pdfs_through_the_import_queue()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        // One PDF with its extension in capitals and one text file. The queue must take the first
        // and drop the second, which makes its size 1.
        view._entry_dialogs.choose_pdf_files = [](const QString&) {
            return QStringList{QStringLiteral("/nowhere/a.PDF"), QStringLiteral("/nowhere/notes.txt")};
        };
        // The queue takes the next file on a later turn of the event loop: look before that.
        when_menu([&](QMenu* menu) { choose_menu_entry(menu, tr_text("add_pdf")); });
        view._show_library_background_context_menu(view.empty_state, QPoint(10, 10));
        QCOMPARE(view._import_pipeline->_pending_file_imports.size(), 1);
        QCOMPARE(view._import_pipeline->_pending_file_imports.first().file_path, QStringLiteral("/nowhere/a.PDF"));
        // Cleared before the event loop can start on the file, which doesn't exist.
        view._import_pipeline->_pending_file_imports.clear();
        view.shutdown_workers(5000);
    }

    void clearing_the_citation_history_from_its_tab()
    {
        const qint64 a = make_project(QStringLiteral("A"));
        const qint64 s = linked_source(a, QStringLiteral("One"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        QTabBar* tabs = view.side_panel_tabs->tabBar();
        // Opens the menu over the second tab, index 1, chooses its entry and returns the texts
        // that were seen. The menu blocks, so the watcher has to be in place before the call.
        auto clear_history = [&] {
            QStringList seen;
            when_menu([&](QMenu* menu) {
                seen = menu_texts(menu);
                choose_menu_entry(menu, tr_text("clear_citation_history"));
            });
            view._open_side_panel_tab_context_menu(tabs->tabRect(1).center());
            return seen;
        };
        // No citation exists yet, so the entry is offered but leads to a warning and no question.
        QCOMPARE(clear_history(), QStringList{tr_text("clear_citation_history")});
        ToastSeen toast = last_toast(view);
        QCOMPARE(toast.text, tr_text("nothing_to_clear"));
        QCOMPARE(toast.kind, QStringLiteral("warning"));
        QCOMPARE(toast.timeout_ms, 1500);

        // A citation belongs to the link between project and source, not to the source itself, so
        // the link's id is needed.
        const qint64 link = LibraryManager::get_project_source(a, s)->id;
        cite(link);
        cite(link);
        // The citations were added behind the view's back. It has to reload them before it can
        // tell that there is something to clear.
        view.refresh_citations();
        {
            ModalAnswerer answerer({tr_text("delete")});
            QCOMPARE(clear_history(), QStringList{tr_text("clear_citation_history")});
            QCOMPARE(answerer.answered(), 1);
        }
        // A connection of the test's own, so the poll below reads what is stored rather than what
        // the view shows.
        const auto connection = DatabaseManager::connect();
        // Deleted on the citation store's worker.
        QTRY_COMPARE_WITH_TIMEOUT(
            connection->execute(QStringLiteral("SELECT COUNT(*) FROM citations")).fetchone()->value(0).toInt(), 0, 30000);
        toast = last_toast(view);
        QCOMPARE(toast.text, tr_text("citation_history_cleared"));
        QCOMPARE(toast.kind, QStringLiteral("success"));
        QCOMPARE(toast.timeout_ms, 1500);

        // Outside any tab nothing opens.
        bool opened = false;
        const QPointer<QTimer> watcher = when_menu([&](QMenu*) { opened = true; });
        view._open_side_panel_tab_context_menu(QPoint(-5, -5));
        // No menu used up the watcher, so it is stopped by hand. Otherwise it could catch a menu
        // opened later.
        stop_watching(watcher);
        QVERIFY(!opened);
    }

    // Clearing the history or the notes and removing a source ask first, naming what goes, with
    // Cancel as the default; an empty history or note is cleared without a question.
    void losing_work_is_asked_first_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("with_content");
        QTest::addColumn<QString>("answer");
        // Three actions with three answers give nine rows. An empty answer stands for Escape. The
        // two rows with nothing to lose expect no question, so their answer is never used.
        for (const QString action : {QStringLiteral("history"), QStringLiteral("notes"), QStringLiteral("source")}) {
            QTest::addRow("%s, cancelled", qPrintable(action)) << action << true << QStringLiteral("cancel");
            QTest::addRow("%s, escaped", qPrintable(action)) << action << true << QString();
            QTest::addRow("%s, confirmed", qPrintable(action)) << action << true << QStringLiteral("confirm");
        }
        QTest::newRow("empty history") << QStringLiteral("history") << false << QString();
        QTest::newRow("empty notes") << QStringLiteral("notes") << false << QString();
    }
    void losing_work_is_asked_first()
    {
        QFETCH(QString, action);
        QFETCH(bool, with_content);
        QFETCH(QString, answer);
        const qint64 a = make_project(QStringLiteral("Harbour Ledgers"));
        SourceFields fields;
        fields.file_path = QDir(get_paths().library_dir).filePath(QStringLiteral("tide_tables.pdf"));
        QDir().mkpath(get_paths().library_dir);
        // Opening for writing creates the file, empty, and the temporary QFile closes it at once.
        // The file has to exist so that its removal, or its survival, can be checked.
        QVERIFY(QFile(fields.file_path).open(QIODevice::WriteOnly));
        const qint64 s = linked_source(a, QStringLiteral("Tide Tables"), QStringLiteral("[]"), fields);
        const qint64 link = LibraryManager::get_project_source(a, s)->id;
        // Two citations, one highlight and one note on a page, plus the project's own notes. The
        // different counts let the question's text be checked number by number.
        if (with_content) {
            cite(link);
            cite(link);
            insert_row(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, "
                                      "rect_x1, rect_y1) VALUES (?, 0, 0, 0, 1, 1)"),
                       {link});
            insert_row(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, 0, 'x')"),
                       {link});
            LibraryManager::save_project_note(a, QStringLiteral("Draft of chapter two"));
        }
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(a));
        QVERIFY(wait_for_sources(view));
        view.refresh_citations();
        QCOMPARE(view.project_notes_panel->has_text(), with_content);

        // Removing a source has its own button text, while both kinds of clearing share "delete".
        const QString confirm_label = action == QLatin1String("source") ? tr_text("remove_from_project") : tr_text("delete");
        ModalAnswerer answerer({answer == QLatin1String("cancel")    ? tr_text("cancel")
                                : answer == QLatin1String("confirm") ? confirm_label
                                                                     : QString()});
        // With VELMORAN_SHOTS_DIR set (on a real display), each question is pictured over the
        // workspace filling the screen.
        const QString shots = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
        // One picture per action is enough, so it is taken in the cancelled rows, where the
        // question looks the same as in the others.
        if (!shots.isEmpty() && answer == QLatin1String("cancel")) {
            host.window.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
            answerer.before_answer = [&](QMessageBox* box) {
                QVERIFY(QTest::qWaitForWindowExposed(box));
                // Being exposed doesn't mean being fully drawn, so a short wait comes before the
                // screen is grabbed.
                QTest::qWait(400);
                const QSize screen = QGuiApplication::primaryScreen()->size();
                QDir().mkpath(shots);
                QGuiApplication::primaryScreen()->grabWindow(0).save(
                    QDir(shots).filePath(QStringLiteral("confirm_%1_%2x%3.png").arg(action).arg(screen.width()).arg(screen.height())));
            };
        }
        // Removal is started by the card's signal, as the card itself would do. The question may
        // come on a later turn of the event loop, so the answer is waited for.
        if (action == QLatin1String("source")) {
            QCOMPARE(view.cards().size(), 1);
            Q_EMIT view.cards().first()->remove_requested(s);
            QTRY_COMPARE(answerer.answered(), 1);
        } else {
            const int tab = action == QLatin1String("history") ? 1 : 2;
            // Each of these tabs has its clear action as the first entry, so the entry is taken by
            // place and the same line serves both.
            when_menu([&](QMenu* menu) { choose_menu_entry(menu, menu->actions().first()->text()); });
            QTabBar* tabs = view.side_panel_tabs->tabBar();
            view._open_side_panel_tab_context_menu(tabs->tabRect(tab).center());
        }
        // Gives a late question time to appear. Without the pause, the check for no question at
        // all could pass too early.
        QTest::qWait(20);

        // Opens a fresh connection for each count, so it sees what has been committed.
        const auto count = [](const char* table) {
            const auto db = DatabaseManager::connect();
            return db->execute(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table)).fetchone()->value(0).toInt();
        };
        if (!with_content) {
            QCOMPARE(answerer.answered(), 0);
            QCOMPARE(last_toast(view).text, tr_text("nothing_to_clear"));
            return;
        }
        QCOMPARE(answerer.answered(), 1);
        // Return must never delete.
        QCOMPARE(answerer.defaults, QStringList{tr_text("cancel")});
        // What is lost may be named in the main text or in the smaller text below it, so both are
        // searched as one.
        const QString asked = answerer.texts.value(0) + QLatin1Char('\n') + answerer.informative.value(0);
        if (action == QLatin1String("source")) {
            QVERIFY2(asked.contains(QStringLiteral("“Tide Tables”")), qPrintable(asked));
            QVERIFY2(asked.contains(QStringLiteral("citations (2), highlights (1) and notes (1)")), qPrintable(asked));
            QVERIFY2(asked.contains(tr_text("remove_from_project_confirm_file")), qPrintable(asked));
        } else {
            QVERIFY2(asked.contains(QStringLiteral("“Harbour Ledgers”")), qPrintable(asked));
            if (action == QLatin1String("history"))
                QVERIFY2(asked.contains(QStringLiteral("(2 in total)")), qPrintable(asked));
        }

        const bool gone = answer == QLatin1String("confirm");
        // Citations go when the history is cleared or the source is removed, and stay at 2 when
        // the notes are cleared or the answer was no.
        QCOMPARE(count("citations"), action == QLatin1String("notes") || !gone ? 2 : 0);
        // Clearing the history must leave highlights alone. They go with the source's link.
        QCOMPARE(count("highlights"), action == QLatin1String("source") && gone ? 0 : 1);
        QCOMPARE(LibraryManager::get_project_source(a, s).has_value(), !(action == QLatin1String("source") && gone));
        // No other project uses this source, so its PDF goes with the link once the removal is
        // confirmed. In every other row the file must stay.
        QCOMPARE(QFile::exists(fields.file_path), !(action == QLatin1String("source") && gone));
        const bool notes_gone = action == QLatin1String("notes") && gone;
        QCOMPARE(view.project_notes_panel->has_text(), !notes_gone);
        // Writes the editor's text to the database now, so the stored note is compared in its
        // final state and a pending save can't bring cleared text back unseen.
        view.project_notes_panel->save_now();
        QCOMPARE(LibraryManager::get_project_note(a).isEmpty(), notes_gone);
        // Stops the citation worker before the next row resets the database, so that no work from
        // this row runs into it.
        CitationUpdater::instance().shutdown_workers();
    }
};

// The order matters. The temporary storage comes first, so that nothing touches real user data,
// and being declared first it is destroyed last. The screens are set up next, because Qt reads its
// platform settings when QApplication is built.
int main(int argc, char** argv)
{
    TemporaryStorageRoot storage;
    // One large screen makes room for the 1500 pixel windows, whatever machine runs the test. It
    // is left out when pictures are wanted, as those need a real display.
    if (!qEnvironmentVariableIsSet("VELMORAN_SHOTS_DIR"))
        use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestProjectViewEntry test;
    // The result is zero when all tests passed, so it serves directly as the exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_view_entry.moc"
