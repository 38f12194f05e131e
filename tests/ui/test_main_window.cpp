/*
 * Drives whole main windows against a temporary database and an offscreen screen, and checks the
 * window, its pages and the stored records together. Each test starts from an empty project table,
 * adds its own projects and then builds a window, because the window reads the stored state as it
 * starts. Modal dialogs and menus block their caller, so whatever answers them is set up before
 * the call that opens them. Work that arrives through the event loop is awaited with QTRY macros,
 * while plain comparisons demand that the effect is there when the call returns. The order of
 * projects in the list follows their time of change, so most tests fix these times.
 */
#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"

#include "config/config_manager.h"
#include "core/citation_updater.h"
#include "core/project_manager.h"
#include "ui/components/delete_project_dialog.h"
#include "ui/components/project_dialogs.h"
#include "ui/components/sidebar_rows.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/project_view.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/help_page.h"
#include "ui/pages/donate_page.h"
#include "ui/pages/welcome_page.h"
#include "ui/theme.h"
#include "ui/window_placement.h"
#include "ui/components/adaptive_label.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStackedWidget>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Wide enough for the default window of 1460 by 840 and for the resize to 2560 in the first test.
const QRect WIDE(0, 0, 2560, 1440);

// Reads the ids from the list items, not from the row widgets, so it also covers rows whose widget
// is not built yet.
QList<qint64> listed_ids(MainWindow& window)
{
    QList<qint64> ids;
    for (int row = 0; row < window.project_list()->count(); ++row)
        ids << window.project_list()->item(row)->data(Qt::UserRole).toLongLong();
    return ids;
}

// Returns no value when no row is marked and -1 when the state contradicts itself: two marked
// rows, or a row whose look differs from the list's selection. As -1 matches neither a real id nor
// the empty value, either fault fails the caller's comparison. Rows without a widget are skipped.
std::optional<qint64> selected_id(MainWindow& window)
{
    QList<qint64> marked;
    for (int row = 0; row < window.project_list()->count(); ++row) {
        QListWidgetItem* item = window.project_list()->item(row);
        auto* widget = qobject_cast<ProjectListItemWidget*>(window.project_list()->itemWidget(item));
        if (widget && widget->is_selected())
            marked << item->data(Qt::UserRole).toLongLong();
        // The list's own selection and the rows' look always agree.
        if (widget && widget->is_selected() != item->isSelected())
            return -1;
    }
    if (marked.size() > 1)
        return -1;
    return marked.isEmpty() ? std::nullopt : std::optional<qint64>(marked.front());
}

// The rectangle is in viewport coordinates, which is what the mouse clicks and the context menu
// call expect. An id that is not listed gives an empty rectangle.
QRect row_rect(MainWindow& window, qint64 id)
{
    for (int row = 0; row < window.project_list()->count(); ++row)
        if (window.project_list()->item(row)->data(Qt::UserRole).toLongLong() == id)
            return window.project_list()->visualItemRect(window.project_list()->item(row));
    return {};
}

// The project must exist, as the result of the lookup is dereferenced unchecked.
QString stored_updated_at(qint64 id)
{
    return ProjectManager::get_project(id)->updated_at;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        // The donation page asks no address here.
        set_supporters_source(SupportersSource{});
        ThemeManager::apply_theme(*qApp);
        // The tables must be there before init() runs, because it clears the projects ahead of the
        // first test.
        DatabaseManager::initialize_schema();
        use_quiet_startup_steps();
    }

    void init()
    {
        // Loaded again for each test, since the language test leaves German behind and many checks
        // compare English texts.
        I18n::instance().load(QStringLiteral("en"));
        clear_projects();
        // The active project is stored outside the window, so one left by an earlier test would be
        // opened by the next window.
        ProjectManager::set_active_project(std::nullopt);
        // A returning user: the windows here start on the shell.
        update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
        // Two tests put their own steps into the static factory, and those capture locals of the
        // test by reference. They must not be used by a window of a later test.
        use_quiet_startup_steps();
    }

    void first_open_size_and_fixed_sidebar()
    {
        // Without a stored placement the window falls back to its default size, which is what a
        // first start shows.
        update_settings([](SettingsRecord& s) { s["window_placements"] = SettingsRecord::object(); });
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.size(), QSize(1460, 840));
        QTest::qWait(100);
        save_shot(&window, QStringLiteral("main_window_welcome_empty_sidebar.png"));
        // Moves made before the placement is armed are not what this test is about, so it waits
        // for that state.
        QTRY_VERIFY(window.placement()->armed());
        // One width below and one above the default, so neither squeezing nor stretching may reach
        // the sidebar.
        for (int width : {1024, 2560}) {
            window.resize(width, 800);
            QCoreApplication::processEvents();
            QCOMPARE(window.sidebar()->width(), SIDEBAR_WIDTH);
        }
        // Saving waits for 500 ms of quiet after the last move: a second move restarts the wait,
        // so the save lands no sooner than 500 ms after it however slowly this machine runs
        // (a coarse timer may fire 5 % early).
        window.move(10, 10);
        QTest::qWait(100);
        window.move(20, 20);
        // The clock starts after the second move has returned, so it can only show less time than
        // has really passed since. That keeps the lower limit below strict.
        QElapsedTimer since_last_move;
        since_last_move.start();
        QVERIFY(window.placement()->save_pending());
        // A slow turn may have let the first move's save through already; only the second counts.
        update_settings([](SettingsRecord& s) { s["window_placements"] = SettingsRecord::object(); });
        // The entry was emptied just above, so finding it again proves that a save has run since.
        QTRY_VERIFY(load_settings()["window_placements"].contains("main_window"));
        // The limit is 500 ms less 5 %, that is 500 - 25 = 475.
        QVERIFY2(since_last_move.elapsed() >= 475, qPrintable(QString::number(since_last_move.elapsed())));
    }

    void startup_maintenance_failures_are_logged_data()
    {
        // Each row names which step throws, the answer the window must end with and the message
        // that must be logged. The first row shows that the two steps are independent: a failed
        // flush does not keep the probe from answering true.
        QTest::addColumn<bool>("flush_fails");
        QTest::addColumn<bool>("probe_fails");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("logged");
        QTest::newRow("flush fails, probe still answers")
            << true << false << true << QStringLiteral("Pending file cleanup failed during startup.");
        QTest::newRow("probe fails, OCR stays off")
            << false << true << false << QStringLiteral("OCR availability probe failed during startup.");
    }

    void startup_maintenance_failures_are_logged()
    {
        QFETCH(bool, flush_fails);
        QFETCH(bool, probe_fails);
        QFETCH(bool, answer);
        QFETCH(QString, logged);
        // Set up before the window, because the startup steps may log as soon as it exists.
        LogCapture logs;
        // Atomic because the probe runs on the startup thread while the test reads the flag on its
        // own.
        std::atomic_bool probed = false;
        // The factory has to be in place before the window is built. The steps refer to locals of
        // this test, which is why these are declared ahead of the window and outlive it.
        MainWindow::startup_steps_factory() = [&] {
            return StartupMaintenanceThread::Steps{
                [&] {
                    if (flush_fails)
                        throw std::runtime_error("disk gone");
                },
                [&]() -> bool {
                    probed = true;
                    if (probe_fails)
                        throw std::runtime_error("no tesseract");
                    return true;
                }};
        };
        MainWindow window;
        // Until the probe has answered, OCR counts as unavailable.
        QVERIFY(!window.tesseract_available);
        QSignalSpy answers(&window, &MainWindow::ocr_probe_completed);
        // A probe that throws must still produce an answer, exactly one, so that whoever waits for
        // the signal is not left hanging.
        QTRY_COMPARE(answers.count(), 1);
        QVERIFY(probed);
        QCOMPARE(window.tesseract_available, answer);
        QVERIFY2(logs.messages().contains(logged), qPrintable(logs.messages().join('|')));
    }

    void probe_answer_after_closing_is_dropped()
    {
        // Starts with no permits, so the probe blocks in acquire() until the test releases it.
        // This holds the startup thread at a known point while the window closes.
        QSemaphore release;
        MainWindow::startup_steps_factory() = [&] {
            return StartupMaintenanceThread::Steps{[] {}, [&] {
                                                       release.acquire();
                                                       return true;
                                                   }};
        };
        MainWindow window;
        QSignalSpy exit(&window, &MainWindow::exit_requested);
        // Closing before the thread runs would test a different case, so the test waits until it
        // is under way.
        QTRY_VERIFY(window.startup_thread() && window.startup_thread()->isRunning());
        window.close();
        // The exit request comes while the probe is still blocked, so closing does not wait for
        // the startup thread.
        QCOMPARE(exit.count(), 1);
        release.release();
        // Once the thread has ended, an answer it sent can only be waiting in the event queue. The
        // short wait that follows lets it be delivered, and it must change nothing.
        QVERIFY(window.startup_thread()->wait(60000));
        QTest::qWait(50);
        QVERIFY(!window.tesseract_available);
        // A queued answer that slipped through before the flag was seen is dropped as well.
        Q_EMIT window.ocr_probe_completed(true);
        // Leaves time for a handler that is queued rather than called directly.
        QTest::qWait(20);
        QVERIFY(!window.tesseract_available);
    }

    void overlapping_citation_updates_end_with_one_notice()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The updater is shared by the whole process. Its signals are emitted by hand here, so no
        // real update runs and the order of events is exact.
        CitationUpdater& updater = CitationUpdater::instance();
        // A save of a source without citations rewrites nothing: no notice covers the panel.
        Q_EMIT updater.update_started(QStringLiteral("Updating citations…"));
        Q_EMIT updater.update_finished(QStringLiteral("Citations updated"));
        QCOMPARE(window.pending_citation_updates(), 0);
        QVERIFY(!window.toast() || !window.toast()->isVisible());

        // Three updates overlap. The first two finishes bring the count from 3 to 1 and stay
        // silent; the third reaches 0 and shows the notice.
        for (int i = 0; i < 3; ++i)
            Q_EMIT updater.update_started(QStringLiteral("Updating citations…"));
        // This report of rewritten citations is what earns a notice. The first round had none and
        // stayed silent even though its finish carried a text.
        Q_EMIT updater.citations_updated(7);
        Q_EMIT updater.update_finished(QString());
        Q_EMIT updater.update_finished(QString());
        QVERIFY(!window.toast() || !window.toast()->isVisible());
        Q_EMIT updater.update_finished(QString());
        QVERIFY(window.toast() && window.toast()->isVisible());
        // The last finish came with an empty text, so the notice has to supply its own.
        QCOMPARE(window.toast()->body_label()->text(), QStringLiteral("Citations updated"));
        QCOMPARE(window.toast()->property("kind").toString(), QStringLiteral("success"));
        QCOMPARE(window.pending_citation_updates(), 0);

        Q_EMIT updater.update_started(QString());
        Q_EMIT updater.update_started(QString());
        // A failure is shown at once, although the other update is still running, and it lowers
        // the count from 2 to 1.
        Q_EMIT updater.update_failed(QStringLiteral("database is locked"));
        QCOMPARE(window.toast()->property("kind").toString(), QStringLiteral("error"));
        QCOMPARE(window.toast()->title_label()->text(), QStringLiteral("Updating citations failed"));
        QCOMPARE(window.toast()->body_label()->text(), QStringLiteral("database is locked"));
        QCOMPARE(window.pending_citation_updates(), 1);
        Q_EMIT updater.update_failed(QString());
        // An empty reason is replaced, so the error notice does not appear without a body.
        QCOMPARE(window.toast()->body_label()->text(), QStringLiteral("Unknown"));
        // A finish without a matching start arrives when the count is already 0. Were it to fall
        // to -1, the next update would bring it back to 0 while still running.
        Q_EMIT updater.update_finished(QStringLiteral("never below zero"));
        QCOMPARE(window.pending_citation_updates(), 0);
    }

    void settings_button_refreshes_only_when_coming_from_elsewhere()
    {
        MainWindow window;
        QTest::mouseClick(window.settings_button(), Qt::LeftButton);
        QVERIFY(window.settings_page);
        QCOMPARE(window.content_stack()->currentWidget(), window.settings_page);
        // The first visit counts as one refresh, which is the base for the counts below.
        QCOMPARE(window.settings_page->refresh_count(), 1);
        QCOMPARE(window.settings_button()->property("selected").toBool(), true);
        QTest::mouseClick(window.settings_button(), Qt::LeftButton);
        // A click on the button of the page already shown changes neither the count nor the
        // button's mark.
        QCOMPARE(window.settings_page->refresh_count(), 1);
        QCOMPARE(window.settings_button()->property("selected").toBool(), true);
        QTest::mouseClick(window.help_button(), Qt::LeftButton);
        QCOMPARE(window.settings_button()->property("selected").toBool(), false);
        QCOMPARE(window.help_button()->property("selected").toBool(), true);
        QTest::mouseClick(window.settings_button(), Qt::LeftButton);
        // Coming back from the help page is a real change of page, so the settings are read again.
        QCOMPARE(window.settings_page->refresh_count(), 2);
        // The help page's donation link leads to the donation page.
        QTest::mouseClick(window.help_button(), Qt::LeftButton);
        // The label is found by the link in its text, and its signal is emitted as a click on the
        // link would do.
        for (QLabel* label : window.help_page->findChildren<QLabel*>()) {
            if (label->text().contains(QLatin1String("velmoran://donate")))
                Q_EMIT label->linkActivated(QStringLiteral("velmoran://donate"));
        }
        QCOMPARE(window.content_stack()->currentWidget(), window.donate_page);
        QCOMPARE(window.donate_button()->property("selected").toBool(), true);
    }

    void language_change_rebuilds_every_text()
    {
        // The single source matters: the German row must later read "1 Quelle", in the singular.
        const qint64 id = add_project(QStringLiteral("Ledgers"), QStringLiteral("2026-03-05 10:00:00"), 1);
        MainWindow window;
        window._activate_project(id);
        // The guarded pointer turns null when the row widget is destroyed, which tells a rebuilt
        // row from one that was merely given new text.
        QPointer<QWidget> old_row = window.project_list()->itemWidget(window.project_list()->item(0));
        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(window.windowTitle(), I18n::instance().t(QStringLiteral("app_title")));
        QCOMPARE(window.new_project_button()->text(), QStringLiteral("+  Neues Projekt"));
        QCOMPARE(window.new_project_button()->accessibleName(), QStringLiteral("Neues Projekt"));
        QCOMPARE(window.section_label()->text(), QStringLiteral("Projekte"));
        QCOMPARE(window.settings_button()->text(), QStringLiteral("Einstellungen"));
        QCOMPARE(window.settings_button()->property("fullText").toString(), QStringLiteral("Einstellungen"));
        QCOMPARE(window.donate_button()->accessibleName(), QStringLiteral("Spenden"));
        // The old row may outlive the change of language until the event loop deletes it, so this
        // is awaited.
        QTRY_VERIFY(old_row.isNull());
        auto* row = qobject_cast<ProjectListItemWidget*>(window.project_list()->itemWidget(window.project_list()->item(0)));
        QVERIFY(row->meta_label()->full_text().startsWith(QStringLiteral("1 Quelle · ")));
        // Rebuilding the list must not lose the mark of the active project.
        QVERIFY(row->is_selected());
        QCOMPARE(window.welcome_page()->create_button()->text(), QStringLiteral("Erstes Projekt erstellen"));
    }

    void startup_shows_the_stored_project_or_the_welcome_page_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("stored project") << true;
        QTest::newRow("vanished project") << false;
    }

    void startup_shows_the_stored_project_or_the_welcome_page()
    {
        QFETCH(bool, exists);
        const qint64 id = add_project(QStringLiteral("Harbours"), QStringLiteral("2026-01-01 10:00:00"));
        // With a single project in the table, id + 100 stands for one that was deleted after it
        // was stored as active.
        ProjectManager::set_active_project(exists ? id : id + 100);
        MainWindow window(load_settings(), false);
        QCOMPARE(window.root_stack()->currentWidget(), window.shell_page());
        // A start that does not show the onboarding never builds it.
        QVERIFY(!window.onboarding_page());
        if (exists) {
            QCOMPARE(window.content_stack()->currentWidget(), window.project_view);
            QCOMPARE(window.project_view->current_project->id, id);
            // Page, project and list row have to agree right after construction, without any event
            // processing in between.
            QCOMPARE(selected_id(window), id);
        } else {
            QCOMPARE(window.content_stack()->currentWidget(), window.welcome_page());
            QVERIFY(!window.project_view->current_project);
            // The stale id is also removed from the store, so the next start does not look for it
            // again.
            QCOMPARE(ProjectManager::get_active_project_id(), std::nullopt);
        }
    }

    void closing_stops_the_workers_before_asking_to_exit()
    {
        MainWindow window(load_settings(), false);
        // The worker stops only when it is interrupted, and then needs another 50 ms. Closing must
        // therefore both ask it to stop and wait for it; doing just one of these would fail the
        // test.
        QThread* worker = QThread::create([] {
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(5);
            QThread::msleep(50);
        });
        // Entered in the view's list of import threads, where closing can find it.
        window.project_view->_track_thread(window.project_view->_import_threads, worker);
        worker->start();
        bool finished_at_exit = false;
        int exits = 0;
        connect(&window, &MainWindow::exit_requested, this, [&] {
            // Recorded inside the signal, because the order is the point: looked at later, the
            // worker would be finished in any case.
            finished_at_exit = worker->isFinished();
            ++exits;
        });
        window.show();
        window.close();
        QCOMPARE(exits, 1);
        QVERIFY(finished_at_exit);
        QVERIFY(window._is_closing);
        // Closing a second time must not ask for the exit again.
        window.close();
        QCOMPARE(exits, 1);
        // The list drops the worker through the event loop. Waiting for that before the delete
        // keeps it from holding a pointer to a destroyed thread.
        QTRY_VERIFY(window.project_view->_import_threads.isEmpty());
        delete worker;
    }

    // ---- Project list ----

    void list_order_and_selection_rules()
    {
        // The two ties share a time of change, so the id decides between them: the later added one
        // has the higher id and comes first. Added from oldest to newest, the expected list is the
        // exact reverse.
        const qint64 older = add_project(QStringLiteral("Older"), QStringLiteral("2026-01-01 10:00:00"));
        const qint64 tie_low = add_project(QStringLiteral("Tie low"), QStringLiteral("2026-02-01 10:00:00"));
        const qint64 tie_high = add_project(QStringLiteral("Tie high"), QStringLiteral("2026-02-01 10:00:00"));
        const qint64 newest = add_project(QStringLiteral("Newest"), QStringLiteral("2026-03-01 10:00:00"), 2);
        MainWindow window;
        window.resize(1460, 840);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(listed_ids(window), (QList<qint64>{newest, tie_high, tie_low, older}));
        QCOMPARE(window.content_stack()->currentWidget(), window.welcome_page());
        QCOMPARE(selected_id(window), std::nullopt);

        // An id that belongs to no project selects nothing and does not fall back to another row.
        window.refresh_project_list(QVariant::fromValue<qint64>(999));
        QCOMPARE(selected_id(window), std::nullopt);

        // Activation never reorders.
        QTest::mouseClick(window.project_list()->viewport(), Qt::LeftButton, {}, row_rect(window, older).center());
        QCOMPARE(window.active_project_id, older);
        QCOMPARE(window.content_stack()->currentWidget(), window.project_view);
        QCOMPARE(listed_ids(window), (QList<qint64>{newest, tie_high, tie_low, older}));
        QCOMPARE(selected_id(window), older);
        // Activation is written to the store as well, which is what the next start reads.
        QCOMPARE(ProjectManager::get_active_project_id(), older);
        save_shot(&window, QStringLiteral("main_window_sidebar_projects.png"));

        // A click on the active row from a sidebar page returns without reloading the project.
        QTest::mouseClick(window.help_button(), Qt::LeftButton);
        // The changed name exists in memory only. If the click below loaded the project again, the
        // database would overwrite it with "Older".
        window.project_view->current_project->name = QStringLiteral("marker kept in memory");
        QTest::mouseClick(window.project_list()->viewport(), Qt::LeftButton, {}, row_rect(window, older).center());
        QCOMPARE(window.content_stack()->currentWidget(), window.project_view);
        QCOMPARE(window.project_view->current_project->name, QStringLiteral("marker kept in memory"));
        QCOMPARE(window.help_button()->property("selected").toBool(), false);

        // Renaming moves the project to the top and keeps it selected.
        DialogAnswerer<RenameProjectDialog> rename([](RenameProjectDialog* dialog) {
            // The blanks around the name must be gone from the stored record, as the comparison
            // below expects.
            dialog->name_edit()->setText(QStringLiteral("  Renamed  "));
            QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        });
        // Blocks until the dialog closes, so the answerer above has to exist first.
        window._open_rename_dialog(*ProjectManager::get_project(older));
        QCOMPARE(rename.opened, 1);
        QCOMPARE(ProjectManager::get_project(older)->name, QStringLiteral("Renamed"));
        // A rename counts as a change and renews the time, which lifts the oldest project above
        // the three others.
        QCOMPARE(listed_ids(window).front(), older);
        QCOMPARE(selected_id(window), older);
        QCOMPARE(window.project_view->current_project->name, QStringLiteral("Renamed"));
    }

    // Built in parts, as the start sequence builds it: the constructor makes neither the
    // workspace nor a project row. A long list builds the rows of its first screen at once and the
    // others in slices, one fill per start; the stored project opens as the window is first
    // shown, and its row, among the last built, is still marked.
    void long_project_list_builds_its_rows_in_slices()
    {
        constexpr int count = 120;
        QList<qint64> ids;
        // Five projects share each day: n = 0 to 4 fall on 1 January and n = 119 on 119 / 5 + 1 =
        // 24, so every date is valid. The first project has the earliest day and the lowest id,
        // which puts it in the last row.
        for (int n = 0; n < count; ++n)
            ids << add_project(QStringLiteral("Project %1").arg(n),
                               QStringLiteral("2026-01-%1 10:00:00").arg(n / 5 + 1, 2, 10, QLatin1Char('0')));
        const qint64 oldest = ids.front();
        ProjectManager::set_active_project(oldest);
        // Counts the rows that have a widget. The items themselves appear all at once, so count()
        // alone would not show the slices.
        const auto built_rows = [&](MainWindow& window) {
            int built = 0;
            for (int row = 0; row < window.project_list()->count(); ++row)
                built += window.project_list()->itemWidget(window.project_list()->item(row)) != nullptr;
            return built;
        };
        // The counter runs for the whole process, so its value before the window is built is the
        // base for the comparison.
        const qint64 date_reads = project_rows_date_reads();
        MainWindow window(load_settings(), false, nullptr, MainWindow::Construction::InParts);
        QVERIFY(!window.welcome_page());
        QVERIFY(!window.project_view);
        QCOMPARE(window.content_stack()->count(), 0);
        QCOMPARE(window.project_list()->count(), 0);
        QCOMPARE(window.project_row_batches, 0);
        // Each call builds one part, in a fixed order: the welcome page at index 0, the project
        // view at index 1, then the list. The fourth call finds nothing left and returns false.
        QVERIFY(window.build_next_part());
        QCOMPARE(window.content_stack()->indexOf(window.welcome_page()), 0);
        QVERIFY(!window.project_view);
        QVERIFY(window.build_next_part());
        QCOMPARE(window.content_stack()->indexOf(window.project_view), 1);
        QCOMPARE(window.project_list()->count(), 0);
        QVERIFY(window.build_next_part());
        QVERIFY(!window.build_next_part());
        QCOMPARE(window.project_list()->count(), count);
        // All 120 items exist by now, but only the rows of about one screen have their widget.
        QVERIFY2(built_rows(window) < 40, qPrintable(QString::number(built_rows(window))));
        QCOMPARE(window.project_row_batches, 1);
        // Building the parts does not open the stored project; that is left to the first show.
        QVERIFY(!window.project_view->current_project);
        window.resize(1460, 840);
        window.show();
        // Checked without running the event loop, so the project is open as soon as show() returns
        // and the welcome page does not flash up first.
        QCOMPARE(window.content_stack()->currentWidget(), window.project_view);
        QCOMPARE(window.project_view->current_project->id, oldest);
        // The remaining slices are built from the event loop, which this wait keeps running. The
        // long limit is for slow machines.
        QTRY_COMPARE_WITH_TIMEOUT(built_rows(window), count, 20000);
        // How many rows a slice builds depends on how fast the machine is; that the rest came in
        // slices after the first is what the count shows.
        QVERIFY2(window.project_row_batches > 1, qPrintable(QString::number(window.project_row_batches)));
        // The day the rows are dated against is read once per fill of the list (reading it looks
        // at the time zone), never once per row, its later slices included.
        QVERIFY2(project_rows_date_reads() - date_reads <= 2,
                 qPrintable(QString::number(project_rows_date_reads() - date_reads)));
        QCOMPARE(listed_ids(window).back(), oldest);
        // Its row was built long after the project was opened, so the mark had to be applied to a
        // row made later.
        QCOMPARE(selected_id(window), oldest);
        for (int row = 0; row < count; ++row) {
            QListWidgetItem* item = window.project_list()->item(row);
            // The item reserves the height of its row plus 10. A row built in a late slice must
            // set this too, or the rows would be laid out with the wrong height.
            QCOMPARE(item->sizeHint().height(), window.project_list()->itemWidget(item)->height() + 10);
        }
    }

    void empty_list_then_first_project()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // With no projects the area shows the text page of its stack in place of the list.
        QCOMPARE(window.project_list_area()->currentWidget(), window.empty_state());
        QCOMPARE(window.empty_state()->text(), QStringLiteral("No projects yet"));
        DialogAnswerer<NewProjectDialog> create([](NewProjectDialog* dialog) {
            dialog->name_edit()->setText(QStringLiteral("First"));
            QTest::mouseClick(dialog->create_button(), Qt::LeftButton);
        });
        // The welcome page's button emits once and opens the dialog.
        QTest::mouseClick(window.welcome_page()->create_button(), Qt::LeftButton);
        // The dialog and the new row are both awaited, so the test does not depend on whether the
        // click opens the dialog at once.
        QTRY_COMPARE(create.opened, 1);
        QTRY_COMPARE(window.project_list()->count(), 1);
        const qint64 id = listed_ids(window).front();
        QCOMPARE(window.project_list_area()->currentWidget(), window.project_list());
        // The new project is at once listed, marked, shown and active, without a further click.
        QCOMPARE(selected_id(window), id);
        QCOMPARE(window.content_stack()->currentWidget(), window.project_view);
        QCOMPARE(window.project_view->current_project->id, id);
        QCOMPARE(window.active_project_id, id);
    }

    void right_click_activates_before_the_menu()
    {
        // No project is active at first, and this one sits in the second row, so it can become
        // active only through the right click.
        const qint64 first = add_project(QStringLiteral("First"), QStringLiteral("2026-01-01 10:00:00"));
        const qint64 second = add_project(QStringLiteral("Second"), QStringLiteral("2026-02-01 10:00:00"));
        MainWindow window;
        window.resize(1460, 840);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        std::optional<qint64> active_when_menu_opened;
        int menus = 0;
        QTimer poll;
        poll.setInterval(10);
        // The menu blocks the call that opens it, but its own event loop still serves this timer.
        // The callback can therefore inspect the menu and close it.
        connect(&poll, &QTimer::timeout, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                ++menus;
                // Taken while the menu is still open; read after the call, the value would not
                // show which came first.
                active_when_menu_opened = window.active_project_id;
                QStringList texts;
                for (QAction* action : menu->actions())
                    texts << action->text();
                QCOMPARE(texts, (QStringList{"Rename", "Edit description", "Change citation style", "Delete"}));
                // Lets the blocked call return. It also keeps the next tick from counting the same
                // menu twice.
                menu->close();
            }
        });
        poll.start();
        window._open_project_context_menu(row_rect(window, first).center());
        QCOMPARE(menus, 1);
        QCOMPARE(active_when_menu_opened, first);
        // Five pixels above the lower edge lies below the two rows, so there is no project under
        // the point: no menu opens and the active project stays.
        window._open_project_context_menu(QPoint(5, window.project_list()->viewport()->height() - 5));
        QCOMPARE(menus, 1);
        QCOMPARE(window.active_project_id, first);
        Q_UNUSED(second);
    }

    void modal_keys_open_one_dialog()
    {
        const qint64 id = add_project(QStringLiteral("One"), QStringLiteral("2026-01-01 10:00:00"));
        MainWindow window;
        const ProjectRecord project = *ProjectManager::get_project(id);
        // Counts the nested request coming back. If it opened a dialog of its own, the answerer
        // would count more than one.
        int second_returned_while_first_open = 0;
        DialogAnswerer<RenameProjectDialog> answer([&](RenameProjectDialog* dialog) {
            // A second request for the same action while this one is open.
            window._open_rename_dialog(project);
            ++second_returned_while_first_open;
            dialog->reject();
        });
        window._open_rename_dialog(project);
        QCOMPARE(answer.opened, 1);
        QCOMPARE(second_returned_while_first_open, 1);
        // Released afterwards, whichever way the flow ended.
        QVERIFY(window._begin_modal_action(QStringLiteral("rename_project:%1").arg(id)));
        window._finish_modal_action(QStringLiteral(" rename_project:%1 ").arg(id));
        // An empty key names no action and is refused.
        QVERIFY(!window._begin_modal_action(QString()));

        // After closing, no action may begin, so both calls below return without a dialog.
        window.close();
        QVERIFY(!window._begin_modal_action(QStringLiteral("new_project")));
        window._open_new_project_dialog();
        window._open_rename_dialog(project);
        // Gives a dialog that is opened late the time to appear before the count is checked.
        QTest::qWait(50);
        QCOMPARE(answer.opened, 1);
    }

    void style_change_stores_and_queues_only_a_new_style()
    {
        const qint64 id = add_project(QStringLiteral("Styled"), QStringLiteral("2026-01-01 10:00:00"));
        const qint64 other = add_project(QStringLiteral("Other"), QStringLiteral("2026-02-01 10:00:00"));
        MainWindow window;
        window._activate_project(id);
        // Watches the shared updater, so a queued update is seen however the window starts it.
        QSignalSpy started(&CitationUpdater::instance(), &CitationUpdater::update_started);
        // Captured by reference, so the one answerer picks a different card at each opening.
        QString choose;
        DialogAnswerer<ChangeFormatDialog> answer([&](ChangeFormatDialog* dialog) {
            for (const auto& [code, card] : dialog->cards())
                if (code == choose)
                    QTest::mouseClick(card, Qt::LeftButton);
            dialog->accept();
        });
        // This is the style the project already has. Accepting it must write nothing, which the
        // unchanged time shows, and queue nothing.
        choose = QStringLiteral("APA7");
        window._open_change_format_dialog(*ProjectManager::get_project(id));
        QCOMPARE(stored_updated_at(id), QStringLiteral("2026-01-01 10:00:00"));
        QCOMPARE(started.count(), 0);

        choose = QStringLiteral("IEEE");
        window._open_change_format_dialog(*ProjectManager::get_project(id));
        QCOMPARE(answer.opened, 2);
        QCOMPARE(ProjectManager::get_project(id)->citation_format, QStringLiteral("IEEE"));
        // The spy still stood at 0, so this one start belongs to the new style. The stored change
        // also moves the project above the other, which was newer until now.
        QCOMPARE(started.count(), 1);
        QCOMPARE(listed_ids(window), (QList<qint64>{id, other}));
        QCOMPARE(selected_id(window), id);
        QCOMPARE(window.project_view->current_project->citation_format, QStringLiteral("IEEE"));
        // The update runs in the background and must end before init() clears the projects for the
        // next test.
        QTRY_COMPARE(CitationUpdater::instance().running_count(), 0);
    }

    void deletion_waits_for_a_busy_coordinator_data()
    {
        // The flag decides whether the window is closed while the deletion is still waiting for
        // the coordinator.
        QTest::addColumn<bool>("close_meanwhile");
        QTest::newRow("deleted once idle") << false;
        QTest::newRow("closing keeps the project") << true;
    }

    void deletion_waits_for_a_busy_coordinator()
    {
        QFETCH(bool, close_meanwhile);
        const qint64 keep = add_project(QStringLiteral("Keep"), QStringLiteral("2026-01-01 10:00:00"));
        const qint64 doomed = add_project(QStringLiteral("Doomed"), QStringLiteral("2026-02-01 10:00:00"));
        FakeCoordinator coordinator;
        // The coordinator reports itself busy with this project until the field is set back to 0.
        coordinator.busy_project = doomed;
        MainWindow window;
        // The window keeps using the coordinator during its waits, so the object is declared
        // before the window and destroyed after it.
        window.set_semantic_coordinator(&coordinator);
        window._activate_project(doomed);
        DialogAnswerer<DeleteProjectDialog> confirm([](DeleteProjectDialog* dialog) {
            dialog->confirm_checkbox()->setChecked(true);
            QTest::mouseClick(dialog->delete_button(), Qt::LeftButton);
        });
        // Returns although nothing is deleted yet: the running work was asked once to cancel, and
        // the deletion is only noted as pending.
        window._open_delete_dialog(*ProjectManager::get_project(doomed));
        QCOMPARE(confirm.opened, 1);
        QCOMPARE(coordinator.cancels, 1);
        QVERIFY(window.deletion_pending(doomed));
        // It asks again while busy, about every 25 ms and never faster (a coarse timer may fire
        // 5 % early); a busy machine only makes the questions fewer.
        QElapsedTimer asking;
        asking.start();
        QTRY_VERIFY(coordinator.busy_queries >= 3);
        QVERIFY(ProjectManager::get_project(doomed).has_value());
        // Dividing by 23 instead of 25 allows for the early timer, and the 2 for questions asked
        // around the start of the clock. After 60 ms, for example, 60 / 23 + 2 = 4 are allowed.
        QVERIFY2(coordinator.busy_queries <= asking.elapsed() / 23 + 2,
                 qPrintable(QStringLiteral("%1 in %2 ms").arg(coordinator.busy_queries).arg(asking.elapsed())));
        // The key was released when the flow ended, before the deletion.
        QVERIFY(window._begin_modal_action(QStringLiteral("delete_project:%1").arg(doomed)));
        // Handed back at once, since the test took the key only to see that it was free.
        window._finish_modal_action(QStringLiteral("delete_project:%1").arg(doomed));
        if (close_meanwhile)
            window.close();
        coordinator.busy_project = 0;
        if (close_meanwhile) {
            // Four times the interval of 25 ms, so a retry that had survived the closing would
            // have run and deleted the project by now.
            QTest::qWait(100);
            QVERIFY(ProjectManager::get_project(doomed).has_value());
        } else {
            QTRY_VERIFY(!ProjectManager::get_project(doomed).has_value());
        }
        if (!close_meanwhile) {
            // The remaining project takes over as the active one.
            QCOMPARE(window.active_project_id, keep);
            QCOMPARE(listed_ids(window), QList<qint64>{keep});
        }
    }

    void deleting_the_only_and_one_of_several_projects()
    {
        FakeCoordinator idle;
        // By time of change the order is B, C, A. C is deleted first, from the middle, so the next
        // choice cannot be a mere neighbour in the order of adding.
        const qint64 a = add_project(QStringLiteral("A"), QStringLiteral("2026-01-01 10:00:00"));
        const qint64 b = add_project(QStringLiteral("B"), QStringLiteral("2026-03-01 10:00:00"));
        const qint64 c = add_project(QStringLiteral("C"), QStringLiteral("2026-02-01 10:00:00"));
        MainWindow window;
        window.set_semantic_coordinator(&idle);
        window._activate_project(c);
        DialogAnswerer<DeleteProjectDialog> confirm([](DeleteProjectDialog* dialog) {
            QTest::mouseClick(dialog->confirm_checkbox(), Qt::LeftButton);
            QTest::mouseClick(dialog->delete_button(), Qt::LeftButton);
        });
        // The coordinator is idle, so the deletion is complete when the call returns and the
        // checks need no wait.
        window._open_delete_dialog(*ProjectManager::get_project(c));
        QCOMPARE(window.active_project_id, b); // the most recently changed of the rest
        QCOMPARE(selected_id(window), b);
        window._open_delete_dialog(*ProjectManager::get_project(b));
        window._open_delete_dialog(*ProjectManager::get_project(a));
        QCOMPARE(confirm.opened, 3);
        QCOMPARE(window.project_list()->count(), 0);
        QCOMPARE(window.project_list_area()->currentWidget(), window.empty_state());
        QCOMPARE(window.content_stack()->currentWidget(), window.welcome_page());
        // With the last project gone, the window's own field, the stored id and the view are all
        // empty, so nothing points to a deleted record.
        QCOMPARE(window.active_project_id, std::nullopt);
        QCOMPARE(ProjectManager::get_active_project_id(), std::nullopt);
        QVERIFY(!window.project_view->current_project);
    }

    void failing_deletion_and_failing_summary()
    {
        FakeCoordinator idle;
        const qint64 id = add_project(QStringLiteral("Stubborn"), QStringLiteral("2026-01-01 10:00:00"));
        {
            auto db = DatabaseManager::connect();
            // The trigger makes every delete on the table fail with a text of its own, which the
            // notice must repeat. Renaming the highlights table breaks the counting for the
            // summary in the same dialog.
            db->execute(QStringLiteral("CREATE TRIGGER refuse_delete BEFORE DELETE ON projects "
                                       "BEGIN SELECT RAISE(ABORT, 'kept for the test'); END"));
            db->execute(QStringLiteral("ALTER TABLE highlights RENAME TO highlights_away"));
            db->commit();
        }
        // In place before the dialog opens, because the failed summary is logged while it is being
        // built.
        LogCapture logs;
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.set_semantic_coordinator(&idle);
        window._activate_project(id);
        QStringList values;
        DialogAnswerer<DeleteProjectDialog> confirm([&](DeleteProjectDialog* dialog) {
            // Read while the dialog is open, as its labels are gone afterwards.
            for (QLabel* label : dialog->findChildren<QLabel*>(QStringLiteral("deleteProjectMetricValue")))
                values << label->text();
            dialog->confirm_checkbox()->setChecked(true);
            QTest::mouseClick(dialog->delete_button(), Qt::LeftButton);
        });
        window._open_delete_dialog(*ProjectManager::get_project(id));
        {
            // The schema is repaired before the first check that follows. A failing check leaves
            // the test at once, and all later tests use the same database.
            auto db = DatabaseManager::connect();
            db->execute(QStringLiteral("DROP TRIGGER refuse_delete"));
            db->execute(QStringLiteral("ALTER TABLE highlights_away RENAME TO highlights"));
            db->commit();
        }
        // A summary that cannot be collected shows zeros and does not keep the dialog from
        // opening.
        QCOMPARE(values, (QStringList{"0", "0", "0", "0", "0", "0 B"}));
        const QStringList messages = logs.messages();
        // Only the start is compared, because the text of the database error may follow it.
        QVERIFY(std::any_of(messages.begin(), messages.end(), [&](const QString& m) {
            return m.startsWith(QStringLiteral("Could not collect project deletion summary: %1").arg(id));
        }));
        QVERIFY(window.toast() && window.toast()->isVisible());
        QCOMPARE(window.toast()->property("kind").toString(), QStringLiteral("warning"));
        QCOMPARE(window.toast()->title_label()->text(), QStringLiteral("The project could not be deleted completely"));
        QVERIFY(window.toast()->body_label()->text().contains(QStringLiteral("kept for the test")));
        // The list was reloaded from the database: the project is still there and active.
        QCOMPARE(listed_ids(window), QList<qint64>{id});
        QCOMPARE(window.active_project_id, id);
        // A failed deletion must not stay pending, or the project would remain marked as being
        // deleted.
        QVERIFY(!window.deletion_pending(id));
    }
};

// Written out in place of QTEST_MAIN because the storage and the screens have to be ready before
// the application object exists.
int main(int argc, char** argv)
{
    velmoran::test::TemporaryStorageRoot storage;
    // Qt sets up its platform and screens when QApplication is constructed, so a later call would
    // come too late.
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Wide"), WIDE}});
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window.moc"
