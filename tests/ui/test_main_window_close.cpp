/*
 * Closes a MainWindow under many conditions and checks the order of the outside calls it makes,
 * how long each may wait, what reaches the settings and the database, and which threads are left
 * to the shutdown list. Most cases run in this process, with members of close_pass_calls or the
 * semantic coordinator swapped for recording or scripted ones. One case starts this same
 * executable again with CHILD_MODE set, which sends main through run_child into startup::main, and
 * judges that child by its exit code, error output and log files. The cases share one storage
 * root, so init resets projects and settings before each row, and a window is built only after the
 * state it reads at construction is in place.
 */
#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "fixtures/core/page_number_pdfs.h"
#include "support/temp_storage.h"

#include "app_paths.h"
#include "core/library_manager.h"
#include "core/ocr_core.h"
#include "core/ocr_processor.h"
#include "core/project_manager.h"
#include "core/shutdown_list.h"
#include "core/single_instance.h"
#include "ui/components/metadata_form.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/pages/project_view.h"
#include "ui/pages/welcome_page.h"
#include "ui/startup.h"
#include "ui/theme.h"
#include "ui/window_placement.h"

#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QScopeGuard>
#include <QEventLoop>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// The only screen main sets up. It has to contain the windows placed here: the rectangle in
// window_state_decides_what_is_stored ends at x 1600 and y 1020.
const QRect WIDE(0, 0, 2560, 1440);
// Environment variable with two roles: being set at all turns the executable into the child, and
// its value picks the situation in run_child.
const char* const CHILD_MODE = "VELMORAN_CLOSE_TEST_CHILD";

// Each page prints its own number counted from 1, so a count of 12 gives the numbers 1 to 12 on
// pages with indexes 0 to 11. The result is the path from make_pdf, and initTestCase stops the run
// if it is empty.
QString make_book(const QString& dir, const QString& name, int count)
{
    std::vector<FixturePage> pages;
    for (int i = 0; i < count; ++i) {
        FixturePage page;
        page.texts.push_back({72, 250, QStringLiteral("Merchants kept ledgers of every promise they made"), 11});
        page.texts.push_back({290, 810, QString::number(i + 1), 9});
        pages.push_back(page);
    }
    return make_pdf(dir, name, pages);
}

// Row ids of one project and one source linked to it. Both stay 0 in cases that add no project.
struct Project {
    qint64 project = 0;
    qint64 source = 0;
};

// Inserts a project, a source and the row linking them, using the ids the first two inserts
// return. Each call adds new rows, and init clears the projects before the next case. The active
// project is left alone, so callers set it themselves.
Project add_project_with_source(const QString& file_path)
{
    auto db = DatabaseManager::connect();
    Project p;
    p.project = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language, "
                                           "updated_at) VALUES ('Ledgers', 'APA7', 'en', '2026-01-01T00:00:00')"))
                    .lastrowid();
    p.source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'book', "
                                          "'Ledgers of the North')"),
                           {file_path})
                   .lastrowid();
    db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                {p.project, p.source});
    // Committed before returning, because the window and LibraryManager read these rows on their
    // own later.
    db->commit();
    return p;
}

// The result of the lookup is dereferenced directly, so p must come from add_project_with_source;
// a default Project names no stored pair.
qint64 stored_page(const Project& p)
{
    return LibraryManager::get_project_source(p.project, p.source)->last_viewed_page;
}

// A coordinator whose shutdown does what the test says.
class ScriptedCoordinator : public SemanticIndexCoordinator {
public:
    // Left empty, shutdown answers true at once, as if no build were running. A test sets it to
    // see the bound it was given or to answer false for a build that is still running.
    std::function<bool(int)> on_shutdown;
    bool shutdown(int wait_ms) override { return on_shutdown ? on_shutdown(wait_ms) : true; }
};

// A thread that ignores every request to stop until the test lets it go.
struct StubbornThread {
    // Starts without permits, so the thread blocks in acquire. Declared before the thread, it
    // exists before the thread can touch it and is destroyed after the thread object.
    QSemaphore release;
    std::unique_ptr<QThread> thread{QThread::create([this] { release.acquire(); })};
    StubbornThread() { thread->start(); }
    // Release has to come before wait, or the wait would never end, and the wait has to come
    // before the member is destroyed, since destroying a running QThread aborts the process. A
    // release the test already made does no harm; the extra permit is simply left over.
    ~StubbornThread()
    {
        release.release();
        thread->wait();
    }
};

// Every outside call of the pass replaced by one that only writes its name down.
std::shared_ptr<QStringList> record_close_calls(MainWindow& window, ScriptedCoordinator& coordinator)
{
    // Shared because the stored lambdas outlive this function: each keeps its own reference, and
    // the caller reads the same list. Bounds are written into the entries, so one list comparison
    // checks order, number of calls and waiting times together.
    auto calls = std::make_shared<QStringList>();
    ClosePassCalls& c = window.close_pass_calls;
    // An empty list of threads means that none outlived its wait, so the pass has nothing to log
    // or hand on for this step.
    c.stop_title_translation_workers = [calls](int ms) {
        *calls << QStringLiteral("title translations %1").arg(ms);
        return QList<QThread*>();
    };
    c.stop_metadata_form_workers = [calls](int ms) {
        *calls << QStringLiteral("metadata form %1").arg(ms);
        return QList<QThread*>();
    };
    c.stop_donation_page_workers = [calls](int ms) {
        *calls << QStringLiteral("donation page %1").arg(ms);
        return true;
    };
    c.store_reading_positions = [calls] { *calls << QStringLiteral("reading positions"); };
    c.save_project_notes = [calls] { *calls << QStringLiteral("project notes"); };
    // Runs the change on an empty record and returns it. The caller's change is still exercised,
    // but nothing reaches the settings file.
    c.update_settings = [calls](const std::function<void(SettingsRecord&)>& change) {
        *calls << QStringLiteral("settings");
        SettingsRecord record = SettingsRecord::object();
        change(record);
        return record;
    };
    c.request_workspace_stop = [calls] { *calls << QStringLiteral("workspace asked to stop"); };
    c.terminate_tesseract_children = [calls] {
        *calls << QStringLiteral("tesseract children ended");
        return 0;
    };
    c.stop_workspace = [calls](int ms) {
        *calls << QStringLiteral("workspace %1").arg(ms);
        return QList<QPair<QString, QThread*>>();
    };
    // The semantic build is stopped through the coordinator rather than through ClosePassCalls, so
    // it is recorded by scripting the coordinator. The caller keeps ownership and must keep it
    // alive until the window has closed.
    coordinator.on_shutdown = [calls](int ms) {
        *calls << QStringLiteral("semantic builds %1").arg(ms);
        return true;
    };
    window.set_semantic_coordinator(&coordinator);
    c.stop_citation_updates = [calls](int ms) {
        *calls << QStringLiteral("citation updates %1").arg(ms);
        return QList<QThread*>();
    };
    c.clean_up_viewer = [calls] { *calls << QStringLiteral("viewer released"); };
    return calls;
}

// What a search window does while its search runs: it hides instead of closing.
class HidingWindow : public QDialog {
protected:
    // Ignoring the event makes QWidget::close report failure and keeps Qt::WA_DeleteOnClose from
    // taking effect, so the window stays alive, only hidden.
    void closeEvent(QCloseEvent* event) override
    {
        hide();
        event->ignore();
    }
};

// The application's start sequence in a child process, in one of two situations:
// - "stubborn": closed as soon as its window shows while a metadata form worker that never looks
//   at its stop request runs;
// - "terminate": sent SIGTERM while a window that refuses to close is open.
int run_child(int argc, char** argv)
{
    // Both this and the hook below must be in place before startup::main runs, because that call
    // builds the window and returns only when the application ends.
    use_quiet_startup_steps();
    const QByteArray mode = qgetenv(CHILD_MODE);
    // The hook is stored and called later, so it takes the mode by value. Every value other than
    // "terminate" leads to the stubborn worker.
    startup::_main_window_shown_hook() = [mode](MainWindow& window) {
        // The window's teardown waits for its threads; it may only come once none runs.
        QObject::connect(&window, &QObject::destroyed, [] {
            // The parent process searches the child's error output for exactly this text, so the
            // two strings must stay the same.
            if (shutdown::running_count() > 0)
                std::fputs("window torn down under a running thread\n", stderr);
        });
        if (mode == "terminate") {
            auto* search = new HidingWindow;
            search->setAttribute(Qt::WA_DeleteOnClose);
            search->show();
            // Raised from the event loop, after the hook has returned, so the signal arrives in a
            // running application with this window still open.
            QTimer::singleShot(0, search, [] { std::raise(SIGTERM); });
            return;
        }
        // Sleeps through interruption requests. Its 60 s are far longer than the 10500 ms the pass
        // grants metadata form workers, so it is certain to outlast that wait.
        QThread* worker = QThread::create([] { QThread::sleep(60); });
        // Handed over before it starts, so the pass finds it among the metadata form workers; the
        // log lines expected by the parent depend on that.
        _retain_thread_until_finished(worker);
        worker->start();
        QTimer::singleShot(0, &window, &QWidget::close);
    };
    return startup::main(argc, argv);
}

// Outcome of one child. With ended false the child did not start or did not finish in time; an
// exit_code of -1 stands for every end that was not a normal exit, and a log that could not be
// opened stays empty.
struct ChildRun {
    bool ended = false;
    int exit_code = -1;
    QByteArray standard_error;
    QByteArray log;
    QByteArray crash_report;
};

// Runs the child with root as its home and reads the logs back from the same folder, so root must
// be fresh for each run if the logs are to describe this child alone.
ChildRun run_started_application(const QString& root, const QString& mode)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORAN_HOME"), root);
    env.insert(QString::fromLatin1(CHILD_MODE), mode);
    child.setProcessEnvironment(env);
    // Starts the running test executable itself without arguments; the variable set above is what
    // makes its main call run_child.
    child.start(QCoreApplication::applicationFilePath(), {});
    ChildRun run;
    if (!child.waitForStarted(60000))
        return run;
    // Leaves ample room for the stubborn worker, whose 60 s of sleep the child may have to sit out
    // before it can exit.
    run.ended = child.waitForFinished(180000);
    if (!run.ended) {
        child.kill();
        child.waitForFinished(5000);
    }
    // An exit code means something only after a normal exit. A child killed above, or one that
    // died from SIGTERM instead of handling it, therefore reports -1 and cannot pass for a clean
    // 0.
    run.exit_code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.standard_error = child.readAllStandardError();
    QFile log(QDir(root).filePath(QStringLiteral("logs/velmoran.log")));
    if (log.open(QIODevice::ReadOnly))
        run.log = log.readAll();
    QFile crash(QDir(root).filePath(QStringLiteral("logs/crash_report.log")));
    if (crash.open(QIODevice::ReadOnly))
        run.crash_report = crash.readAll();
    return run;
}

} // namespace

// Qt Test runs the private slots in order, calls init and cleanup around every data row, and feeds
// a slot from the one with the same name plus _data.
class TestMainWindowClose : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Path of the twelve-page book used by every case that needs a source.
    QString _book;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // The tables must exist before init clears the projects for the first case.
        DatabaseManager::initialize_schema();
        use_quiet_startup_steps();
        _book = make_book(_dir.path(), QStringLiteral("book.pdf"), 12);
        QVERIFY(!_book.isEmpty());
    }

    void init()
    {
        clear_projects();
        ProjectManager::set_active_project(std::nullopt);
        // Writing here also guarantees that a settings file exists when a case starts, which
        // a_failing_settings_write_still_ends_the_event_loop needs in order to remove it.
        update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
    }

    // The caches belong to the process and the cases open the same book, so without this one case
    // could start with pages loaded by the one before.
    void cleanup() { PDFViewer::clear_runtime_caches(); }

    // The number in an entry is the bound in milliseconds passed to that call. The donation page
    // and the viewer appear only in the row that created them, which shows that the pass skips
    // parts never used.
    void calls_are_made_once_in_order_data()
    {
        QTest::addColumn<bool>("used_viewer_and_donation_page");
        QTest::addColumn<QStringList>("expected");
        const QStringList head{QStringLiteral("title translations 4500"), QStringLiteral("metadata form 10500")};
        const QStringList stores{QStringLiteral("reading positions"), QStringLiteral("project notes"),
                                 QStringLiteral("settings")};
        // The workspace is asked to stop and the tesseract children are ended before the wait of
        // 10000 ms. A worker blocked on such a child cannot notice the request until the child
        // ends, so waiting first would use up the bound.
        const QStringList stops{QStringLiteral("workspace asked to stop"), QStringLiteral("tesseract children ended"),
                                QStringLiteral("workspace 10000"), QStringLiteral("semantic builds 3000"),
                                QStringLiteral("citation updates 10000")};
        QTest::newRow("never left the welcome page") << false << head + stores + stops;
        QTest::newRow("viewer and donation page used")
            << true
            << head + QStringList{QStringLiteral("donation page 5000")} + stores + stops
                + QStringList{QStringLiteral("viewer released")};
    }
    // Closes the window three times: once normally, once from inside the pass and once after it.
    // The recorded list and the number of exit signals must come out as if there had been a single
    // close.
    void calls_are_made_once_in_order()
    {
        QFETCH(bool, used_viewer_and_donation_page);
        QFETCH(QStringList, expected);
        Project p;
        if (used_viewer_and_donation_page) {
            p = add_project_with_source(_book);
            // Set before the window is built, because the window picks up the active project in
            // its constructor.
            ProjectManager::set_active_project(p.project);
        }
        MainWindow window;
        window.resize(1400, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (used_viewer_and_donation_page) {
            // Stands in for the user opening a source in the project view, which is what brings
            // the split viewer into being; the donation page below is likewise created on first
            // use.
            Q_EMIT window.project_view->source_open_requested(p.source);
            QVERIFY(window.split_pdf_viewer());
            window._show_donate_page();
            QVERIFY(window.donate_page);
        } else {
            QCOMPARE(window.content_stack()->currentWidget(), window.welcome_page());
        }
        ScriptedCoordinator coordinator;
        const std::shared_ptr<QStringList> calls = record_close_calls(window, coordinator);
        int exits = 0;
        connect(&window, &MainWindow::exit_requested, this, [&] { ++exits; });
        // A second close while the pass is busy storing is accepted and changes nothing.
        window.close_pass_calls.store_reading_positions = [&] {
            *calls << QStringLiteral("reading positions");
            QCloseEvent again;
            // A new QCloseEvent starts out accepted. Clearing that first means the check below
            // passes only if the window itself accepted the event.
            again.ignore();
            QApplication::sendEvent(&window, &again);
            // Inside the lambda a failed QVERIFY returns from the lambda only; the failure is
            // recorded, but the outer close still runs to its end.
            QVERIFY(again.isAccepted());
        };
        window.close();
        QCOMPARE(*calls, expected);
        QCOMPARE(exits, 1);
        QVERIFY(!window.isVisible());
        window.close();
        QCOMPARE(*calls, expected);
        QCOMPARE(exits, 1);
    }

    void threads_outliving_their_wait_are_logged_and_listed_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("logged");
        QTest::newRow("title translation") << QStringLiteral("title")
                                           << QStringLiteral("A title translation thread was still running after 4500 ms");
        QTest::newRow("metadata form") << QStringLiteral("metadata")
                                       << QStringLiteral("A metadata form thread was still running after 10500 ms");
        QTest::newRow("workspace") << QStringLiteral("workspace")
                                   << QStringLiteral("A workspace indexing thread was still running after 10000 ms");
        QTest::newRow("citation update") << QStringLiteral("citations")
                                         << QStringLiteral("A citation update thread was still running after 10000 ms");
    }
    // Replaces one step by a call that reports a running thread without waiting, so the 4500 to
    // 10500 ms in the messages are never spent here. What is checked is the pass's reaction: one
    // log line, one more entry in the shutdown list and still exactly one exit signal.
    void threads_outliving_their_wait_are_logged_and_listed()
    {
        QFETCH(QString, step);
        QFETCH(QString, logged);
        MainWindow window;
        ScriptedCoordinator coordinator;
        const std::shared_ptr<QStringList> calls = record_close_calls(window, coordinator);
        // Held by pointer so the thread can be ended in the middle of the test, while the window
        // still exists. The raw pointer taken from it is valid until that reset.
        auto stubborn = std::make_unique<StubbornThread>();
        QThread* thread = stubborn->thread.get();
        ClosePassCalls& c = window.close_pass_calls;
        if (step == QLatin1String("title"))
            c.stop_title_translation_workers = [thread](int) { return QList<QThread*>{thread}; };
        else if (step == QLatin1String("metadata"))
            c.stop_metadata_form_workers = [thread](int) { return QList<QThread*>{thread}; };
        else if (step == QLatin1String("workspace"))
            c.stop_workspace = [thread](int) {
                // Workspace threads come with their kind, and the pass builds the log line from
                // it: "indexing" turns up as "A workspace indexing thread".
                return QList<QPair<QString, QThread*>>{{QStringLiteral("indexing"), thread}};
            };
        else
            c.stop_citation_updates = [thread](int) { return QList<QThread*>{thread}; };
        // Taken as a baseline since other threads may already be listed; only the difference of
        // one belongs to this case.
        const int listed_before = shutdown::running_count();
        LogCapture logs;
        QSignalSpy exits(&window, &MainWindow::exit_requested);
        window.close();
        QCOMPARE(exits.size(), 1);
        QVERIFY2(logs.messages().filter(logged).size() == 1, qPrintable(logs.messages().join('|')));
        // Left to the join after the event loop, and gone from it once it ends.
        QCOMPARE(shutdown::running_count(), listed_before + 1);
        // Ends, joins and deletes the thread. The list is then polled rather than read once, so
        // the entry may also disappear through the event loop.
        stubborn.reset();
        QTRY_COMPARE(shutdown::running_count(), listed_before);
    }

    void settings_are_reloaded_and_written_data()
    {
        QTest::addColumn<QByteArray>("stored_seed"); // JSON text; empty for no value
        QTest::addColumn<qint64>("written_seed");
        QTest::addColumn<bool>("with_project");
        // Only a stored whole number is counted up, so 4 gives 5. A string, a fraction such as 4.5
        // or an absent key makes the count start at 1.
        QTest::newRow("4 becomes 5") << QByteArray("4") << qint64(5) << true;
        QTest::newRow("a word starts again at 1") << QByteArray("\"x\"") << qint64(1) << false;
        QTest::newRow("a fraction starts again at 1") << QByteArray("4.5") << qint64(1) << false;
        QTest::newRow("none gives 1") << QByteArray() << qint64(1) << true;
    }
    // Changes the settings file behind the window's back and then closes with the real calls in
    // place. The pass must work from the file's present content, not from the copy the window read
    // when it was built.
    void settings_are_reloaded_and_written()
    {
        QFETCH(QByteArray, stored_seed);
        QFETCH(qint64, written_seed);
        QFETCH(bool, with_project);
        const std::optional<qint64> project =
            with_project ? std::optional<qint64>(add_project_with_source(_book).project) : std::nullopt;
        ProjectManager::set_active_project(project);
        MainWindow window;
        QCOMPARE(window.active_project_id, project);
        // Written by another writer after the window read its copy: the pass must not undo it.
        update_settings([&](SettingsRecord& s) {
            if (stored_seed.isEmpty())
                s.erase("supporters_joke_seed");
            else
                s["supporters_joke_seed"] = SettingsRecord::parse(stored_seed.toStdString());
            // The window's copy lacks this value. If the pass wrote that copy back, the timestamp
            // would be gone from the file afterwards.
            s["support_prompt_last_shown_at"] = "2026-03-05T14:07:09Z";
        });
        window.close();
        const SettingsRecord written = load_settings();
        QCOMPARE(written["supporters_joke_seed"].get<qint64>(), written_seed);
        QCOMPARE(written["support_prompt_last_shown_at"].get<std::string>(), std::string("2026-03-05T14:07:09Z"));
        // Without a project the key is written as null, not left out.
        if (project)
            QCOMPARE(written["active_project_id"].get<qint64>(), *project);
        else
            QVERIFY(written["active_project_id"].is_null());
        // The window's own copy has to follow what was written, or later readers of it would see
        // the old seed.
        QCOMPARE(window.settings["supporters_joke_seed"].get<qint64>(), written_seed);
    }

    void window_state_decides_what_is_stored_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("normal") << QStringLiteral("normal");
        QTest::newRow("maximized") << QStringLiteral("maximized");
        QTest::newRow("full screen") << QStringLiteral("full screen");
    }
    // Settles the window in one state, notes the settings just before the close and compares them
    // with those after it. Normal and maximized windows store their geometry; a full screen window
    // leaves the stored geometry and placement as they were and counts as not maximized.
    void window_state_decides_what_is_stored()
    {
        QFETCH(QString, state);
        // Each row starts from a window that has never been placed.
        update_settings([](SettingsRecord& s) {
            for (const char* key : {"window_placements", "main_window_geometry", "main_window_maximized"})
                s.erase(key);
        });
        MainWindow window;
        const QRect normal(300, 200, 1300, 820);
        window.setGeometry(normal);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(window.geometry(), normal);
        if (state == QLatin1String("maximized")) {
            window.showMaximized();
            QTRY_VERIFY(window.isMaximized());
        } else if (state == QLatin1String("full screen")) {
            window.showFullScreen();
            QTRY_VERIFY(window.isFullScreen());
        }
        // Gives late move and resize events time to arrive, then waits out the delayed save they
        // may have started. From there on, any difference between before and after comes from the
        // close pass.
        QTest::qWait(50);
        QTRY_VERIFY(!window.placement()->save_pending());
        const SettingsRecord before = load_settings();
        // Taken while the window is still shown in its final state, and as hex text because that
        // is the form in which the setting is stored.
        const std::string geometry_at_close = window.saveGeometry().toHex().toStdString();
        window.close();
        const SettingsRecord after = load_settings();

        QCOMPARE(after["main_window_maximized"].get<bool>(), state == QLatin1String("maximized"));
        if (state == QLatin1String("full screen")) {
            QCOMPARE(after["main_window_geometry"].dump(), before["main_window_geometry"].dump());
            QCOMPARE(after["window_placements"].dump(), before["window_placements"].dump());
            return;
        }
        QCOMPARE(after["main_window_geometry"].get<std::string>(), geometry_at_close);
        const SettingsRecord& record = after["window_placements"]["main_window"];
        QCOMPARE(record["maximized"].get<bool>(), state == QLatin1String("maximized"));
        // The rectangle to come back to is the normal one, also under a maximized window.
        QCOMPARE(record["normal_geometry"].dump(),
                 SettingsRecord::array({normal.x(), normal.y(), normal.width(), normal.height()}).dump());
    }

    // Scrolling does not store the page at once but leaves a pending position. After 200 ms one is
    // pending and the database still holds 0, so the 5 found after the close can only have been
    // written by the pass.
    void closing_200_ms_after_a_scroll_stores_the_page()
    {
        const Project p = add_project_with_source(_book);
        ProjectManager::set_active_project(p.project);
        MainWindow window;
        window.resize(1400, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Q_EMIT window.project_view->source_open_requested(p.source);
        QVERIFY(window.split_pdf_viewer());
        PDFViewer* pane = window.split_pdf_viewer()->primary_viewer;
        // The document has to be loaded before there is a page 5 to scroll to; the pause after it
        // lets events from loading run first.
        QTRY_VERIFY(pane->has_loaded_pdf());
        QTest::qWait(100);
        pane->scroll_to_page(5);
        QTest::qWait(200);
        QCOMPARE(window.pending_reading_position_count(), 1);
        QCOMPARE(stored_page(p), qint64(0));
        window.close();
        QCOMPARE(stored_page(p), qint64(5));
        // The pane still exists, as the window does, but the pass has made it let go of its
        // document.
        QVERIFY(!pane->has_loaded_pdf());
    }

    // The scripted coordinator answers at once, so no real 3 s pass. A single entry of 3000 shows
    // that shutdown is called once, with the full bound, and that its false answer is logged
    // without holding up the exit.
    void a_semantic_build_is_waited_for_at_most_3000_ms()
    {
        MainWindow window;
        ScriptedCoordinator coordinator;
        // A build that never reaches a cancellation point: the coordinator is given the bound and
        // answers that the build is still running when it runs out.
        QList<int> asked;
        coordinator.on_shutdown = [&asked](int wait_ms) {
            asked << wait_ms;
            return false;
        };
        window.set_semantic_coordinator(&coordinator);
        LogCapture logs;
        QSignalSpy exits(&window, &MainWindow::exit_requested);
        window.close();
        QCOMPARE(exits.size(), 1);
        QCOMPARE(asked, QList<int>{3000});
        QVERIFY2(!logs.messages().filter(QStringLiteral("semantic index build thread was still running after 3000 ms")).isEmpty(),
                 qPrintable(logs.messages().join('|')));
    }

    // Puts a shell script named tesseract first on PATH, lets a tracked worker hang on it and
    // closes the window with the real calls. The worker can finish within close only if the pass
    // ends the child process.
    void a_tesseract_child_is_ended_so_the_workspace_stops_at_once()
    {
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString pid_file = bin.filePath(QStringLiteral("pid"));
        const QString script = bin.filePath(QStringLiteral("tesseract"));
        {
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The two queries are answered so the tool counts as installed with English available.
            // Any other call writes down its process id and then turns into sleep through exec,
            // which keeps the id, so the file names the very process the worker waits for.
            file.write("#!/bin/sh\n"
                       "case \"$1\" in\n"
                       "  --version) echo 'tesseract 5.3.0'; exit 0;;\n"
                       "  --list-langs) printf 'List of available languages (2):\\neng\\nosd\\n'; exit 0;;\n"
                       "esac\n"
                       "echo $$ > '" + pid_file.toUtf8() + "'\n"
                       "exec sleep 3600\n");
        }
        QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
        // Runs on every way out, including a failed check. The cache is reset along with PATH, as
        // it would otherwise go on pointing into the deleted folder.
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            reset_tesseract_runtime_cache();
        });
        // Drops what an earlier lookup found, so the next one searches the changed PATH and meets
        // the script.
        reset_tesseract_runtime_cache();
        QVERIFY(is_tesseract_available());
        _configure_tesseract_command();

        MainWindow window;
        // An index job whose page recognition does not watch the stop request: it reaches its
        // next check only when the running child ends.
        QThread* worker = QThread::create([] {
            QImage page(200, 100, QImage::Format_RGB32);
            page.fill(Qt::white);
            // The request is looked at only between passes. The first pass blocks on the child;
            // when the child is ended with the request already made, the check before the second
            // pass stops the loop. In the opposite order a second child could be started.
            for (int i = 0; i < 3 && !QThread::currentThread()->isInterruptionRequested(); ++i)
                ocr_detail::run_tesseract_pass(page, QStringLiteral("eng"),
                                               {QStringLiteral("--oem"), QStringLiteral("3"), QStringLiteral("--psm"),
                                                QStringLiteral("6")},
                                               ocr_detail::TesseractOutput::Text, std::nullopt, {});
        });
        // Listing the worker among the indexing threads is what makes the workspace stop reach it.
        window.project_view->_track_thread(window.project_view->_indexing_threads, worker);
        worker->start();
        // Gives 0 while the file does not exist and also while it is still empty, so polling goes
        // on until the script has written its id.
        const auto child_pid = [&pid_file] {
            QFile file(pid_file);
            return file.open(QIODevice::ReadOnly) ? static_cast<pid_t>(file.readAll().trimmed().toLongLong()) : 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(child_pid() > 0, 10000);
        const pid_t child = child_pid();

        // The child sleeps an hour, so the worker can only have finished because it was ended.
        QSignalSpy exits(&window, &MainWindow::exit_requested);
        window.close();
        QCOMPARE(exits.size(), 1);
        QVERIFY(worker->isFinished());
        // Signal 0 sends nothing and only asks whether the process exists. An ended child that
        // nobody had collected would still be found, so -1 shows it was also reaped.
        QCOMPARE(::kill(child, 0), -1);
        // The view must have dropped its pointer before the worker, which belongs to this test, is
        // deleted.
        QTRY_VERIFY(window.project_view->_indexing_threads.isEmpty());
        delete worker;
    }

    // Runs a real event loop, since the risk is an application that never ends: an error while
    // storing must not keep exit_requested from being emitted.
    void a_failing_settings_write_still_ends_the_event_loop()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A folder where the settings file belongs: reading it fails, and so does the write.
        const QString settings_path = get_paths().settings_path;
        QVERIFY(QFile::remove(settings_path));
        QVERIFY(QDir().mkpath(settings_path));
        // The folder has to go even after a failed check, because init writes the settings file
        // again before the next case.
        const auto restore = qScopeGuard([&] { QDir(settings_path).removeRecursively(); });
        LogCapture logs;
        QEventLoop loop;
        connect(&window, &MainWindow::exit_requested, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        QTimer::singleShot(0, &window, &QWidget::close);
        // Gives up after 10 s with code 1, while quit ends the loop with 0; the value of exec thus
        // tells whether the exit signal came.
        QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
        QCOMPARE(loop.exec(), 0);
        QVERIFY2(!logs.messages().filter(QStringLiteral("Closing: writing the settings failed")).isEmpty(),
                 qPrintable(logs.messages().join('|')));
    }

    void the_started_application_ends_through_the_close_pass_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("a stubborn worker") << QStringLiteral("stubborn");
        QTest::newRow("SIGTERM while a window refuses to close") << QStringLiteral("terminate");
    }
    // Runs the whole application in its own process, where the end of the event loop, the final
    // join and the exit code can be observed as well. Each row gets its own folder, so logs and
    // lease come from that child only.
    void the_started_application_ends_through_the_close_pass()
    {
        QFETCH(QString, mode);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const ChildRun run = run_started_application(root.path(), mode);
        QVERIFY2(run.ended, run.standard_error.constData());
        QCOMPARE(run.exit_code, 0);
        QVERIFY2(run.log.contains("Close pass done"), run.log.constData());
        QVERIFY2(!run.standard_error.contains("window torn down under a running thread"), run.standard_error.constData());
        if (mode == QLatin1String("stubborn")) {
            // Two different moments: the first line is written when the pass's bound runs out, the
            // second when the thread is still there after the event loop.
            QVERIFY2(run.log.contains("A metadata form thread was still running after 10500 ms at close"), run.log.constData());
            QVERIFY2(run.log.contains("A metadata form thread was still running at exit"), run.log.constData());
        }
        // Only the opening entry: nothing crashed on the way out.
        QCOMPARE(run.crash_report.count(QByteArray(80, '=')), qsizetype(1));
        QVERIFY(run.crash_report.contains("Crash reporting enabled"));
        // The lease went with the process.
        SingleInstanceCoordinator next(root.path());
        QVERIFY(next.acquire().is_primary);
        next.close();
    }

    // Makes sure the window's destructor does not wait again for threads the pass has already
    // given up on. Two threads that cannot end by themselves are running when the window is
    // deleted, and the time the deletion takes is measured.
    void after_the_pass_the_teardown_waits_for_nothing()
    {
        // A probe and a workspace job that never end: the pass hands both to the shutdown list.
        QSemaphore probe_release;
        const auto steps = MainWindow::startup_steps_factory();
        // The factory is shared by all windows of the process; left in place, it would give later
        // ones a probe that refers to this function's semaphore.
        const auto restore = qScopeGuard([&] { MainWindow::startup_steps_factory() = steps; });
        MainWindow::startup_steps_factory() = [&probe_release] {
            return StartupMaintenanceThread::Steps{[] {}, [&probe_release] {
                                                       probe_release.acquire();
                                                       return false;
                                                   }};
        };
        // Created on the heap so its teardown can be started and timed on its own, and only after
        // the factory is replaced, as the window gets its steps from there.
        auto* window = new MainWindow;
        QTRY_VERIFY(window->startup_thread() && window->startup_thread()->isRunning());
        StubbornThread job;
        ProjectView* view = window->project_view;
        view->_track_thread(view->_indexing_threads, job.thread.get());
        // As if the pass's bound for the workspace had run out.
        window->close_pass_calls.stop_workspace = [view](int) {
            view->shutdown_workers(0);
            return view->running_workers();
        };
        // Jobs the window started on its own (probes, page sizes) may still be listed and end at
        // any moment, so the two threads are looked for by kind rather than counted.
        const auto listed = [](const QString& kind) { return shutdown::running_kinds().count(kind); };
        const qsizetype probes_before = listed(QStringLiteral("start-up maintenance"));
        const qsizetype jobs_before = listed(QStringLiteral("workspace indexing"));
        window->close();
        QCOMPARE(listed(QStringLiteral("start-up maintenance")), probes_before + 1);
        QCOMPARE(listed(QStringLiteral("workspace indexing")), jobs_before + 1);
        QElapsedTimer clock;
        clock.start();
        delete window;
        // A wait with a deadline never returns before it: a teardown that waited for either
        // thread again would take at least the probe's 3 s.
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        // The teardown has neither ended nor joined the job; the thread object belongs to job, not
        // to the window.
        QVERIFY(job.thread->isRunning());
        probe_release.release();
        job.release.release();
        // Also keeps the function from returning while the probe may still be using probe_release.
        QTRY_COMPARE(listed(QStringLiteral("start-up maintenance")), probes_before);
        QTRY_COMPARE(listed(QStringLiteral("workspace indexing")), jobs_before);
    }
};

int main(int argc, char** argv)
{
    // Decided before anything else: the child must use the home folder it was given instead of a
    // temporary root, and startup::main does its own setup from argc and argv.
    if (qEnvironmentVariableIsSet(CHILD_MODE))
        return run_child(argc, argv);
    velmoran::test::TemporaryStorageRoot storage;
    // The screens must be described before QApplication is constructed, because that is when Qt
    // loads the platform plugin. The storage root is declared first so that it outlives both the
    // application and the test object.
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Wide"), WIDE}});
    QApplication app(argc, argv);
    TestMainWindowClose test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_close.moc"
