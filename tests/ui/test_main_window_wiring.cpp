/*
 * Checks how the main window joins its parts: onboarding with the shell, the update check with the
 * settings page, the project list with the workspace, and the side panels with the support
 * prompts. Each test prepares the stored settings and projects, builds a window, acts on its
 * widgets and then reads the screen and the settings again. Update checks go through a replaceable
 * factory, which lets a test hold a check halfway and look at the state in between. Settings and
 * factory have to be in place before the window is constructed, since a due check starts by
 * itself.
 */
#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"

#include "config/config_manager.h"
#include "core/project_manager.h"
#include "core/time_text.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/onboarding_page.h"
#include "ui/pages/project_view.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/welcome_page.h"
#include "ui/support_prompts.h"
#include "ui/theme.h"
#include "util/json_text.h"

#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSemaphore>
#include <QStackedWidget>

#include <atomic>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Loads the settings anew on each call, so it sees what the window wrote and can be polled. A
// missing key or a value that is not text gives an empty string, which compares equal to a stored
// "".
QString stored_text(const char* key)
{
    const SettingsRecord settings = load_settings();
    const auto found = settings.find(key);
    return found != settings.end() && found->is_string() ? json::to_qstring(found->get<std::string>()) : QString();
}

void store_last_check(const QString& value)
{
    update_settings([&](SettingsRecord& settings) { settings["update_last_check_at"] = json::to_utf8(value); });
}

QString toast_text(MainWindow& window)
{
    // No toast and a hidden toast both count as no text. Title and body are joined, so a caller
    // can search for a message without knowing which label holds it.
    if (!window.toast() || !window.toast()->isVisible())
        return {};
    return window.toast()->title_label()->text() + QLatin1Char('\n') + window.toast()->body_label()->text();
}

// A checker factory that holds every check until the test lets it go, and counts the checks.
struct GatedChecks {
    // Both members are shared because the checker lambda takes its own share of them. A check
    // still waiting on another thread keeps the semaphore and the counter alive, even when the
    // test's GatedChecks object is gone.
    std::shared_ptr<QSemaphore> gate = std::make_shared<QSemaphore>(0);
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

    UpdateCheckController::CheckerFactory factory() const
    {
        return [gate = gate, started = started](const UpdateCheckerOptions& options) {
            // Counted before the wait, so a count of 1 tells the test that a check has begun and
            // has not passed the gate. It is atomic because the checks run away from the test's
            // thread: acquire() would otherwise block the test that is to release it.
            ++*started;
            gate->acquire();
            return offline_update_checker(options);
        };
    }
    // A semaphore keeps permits that nobody has taken yet, so this may be called before the check
    // starts. 16 is far more than the one check that a test here lets through.
    void release() const { gate->release(16); }
};

} // namespace

// The tests share one database and one settings store, and init() brings both back to a known
// start before each test and data row. What a test needs beyond that, it stores before building
// its window.
class TestMainWindowWiring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        DatabaseManager::initialize_schema();
    }

    void init()
    {
        clear_projects();
        ProjectManager::set_active_project(std::nullopt);
        update_settings([](SettingsRecord& settings) {
            // A first run is the default here. The onboarding test builds its windows with no
            // arguments so that this flag decides, while the other tests hand over the settings
            // and an explicit false.
            settings["onboarding_done"] = false;
            // An empty time stands for "never checked", which makes a start-up check due. Tests
            // that want none at start-up store a recent time first.
            settings["update_last_check_at"] = "";
            // Every test starts before the first support prompt.
            for (const char* key : {"store_prompt_count", "store_prompt_shown_count", "donate_prompt_count",
                                    "donate_prompt_shown_count", "support_prompt_last_shown_count"})
                settings[key] = 0;
            for (const char* key : {"store_prompt_cycle_started_at", "store_prompt_last_shown_at",
                                    "donate_prompt_cycle_started_at", "donate_prompt_last_shown_at",
                                    "support_prompt_last_shown_at"})
                settings[key] = "";
        });
        // Runs before every test, so a test that installs its own update_checker_factory() does so
        // after this call.
        use_quiet_startup_steps();
    }

    // ---- Onboarding ----

    void finishing_onboarding_stores_the_flag_and_shows_the_shell_data()
    {
        // Two ways to finish and two states of the project are covered in two rows. The expected
        // page depends only on whether the project exists.
        QTest::addColumn<bool>("project_exists");
        QTest::addColumn<bool>("by_skip");
        QTest::newRow("stored project, skipped") << true << true;
        QTest::newRow("vanished project, walked through") << false << false;
    }

    void finishing_onboarding_stores_the_flag_and_shows_the_shell()
    {
        QFETCH(bool, project_exists);
        QFETCH(bool, by_skip);
        const qint64 id = add_project(QStringLiteral("Harbours"), QStringLiteral("2026-01-01 10:00:00"));
        // id + 100 belongs to no row, because this test adds a single project. The active project
        // then points at nothing, and the window must fall back to the welcome page.
        ProjectManager::set_active_project(project_exists ? id : id + 100);

        MainWindow window;
        QVERIFY(window.shows_onboarding());
        window.resize(1460, 840);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.root_stack()->currentWidget(), window.onboarding_page());
        save_shot(&window, QStringLiteral("main_window_onboarding_first_run.png"));

        if (by_skip) {
            QTest::mouseClick(window.onboarding_page()->skip_button(), Qt::LeftButton);
        } else {
            // The button is pressed once per screen and not once less: the press on the last
            // screen is the one that finishes the onboarding.
            for (int screen = 0; screen < OnboardingPage::SCREEN_COUNT; ++screen)
                QTest::mouseClick(window.onboarding_page()->next_button(), Qt::LeftButton);
        }

        QCOMPARE(window.root_stack()->currentWidget(), window.shell_page());
        // The flag is checked in the store and in the window's own copy of the settings. A stale
        // copy could disagree with the store for as long as the window is open.
        QCOMPARE(load_settings()["onboarding_done"].get<bool>(), true);
        QCOMPARE(window.settings["onboarding_done"].get<bool>(), true);
        if (project_exists) {
            QCOMPARE(window.content_stack()->currentWidget(), window.project_view);
            QCOMPARE(window.project_view->current_project->id, id);
        } else {
            QCOMPARE(window.content_stack()->currentWidget(), window.welcome_page());
        }

        // The next start goes straight to the shell.
        MainWindow next;
        QVERIFY(!next.shows_onboarding());
        QCOMPARE(next.root_stack()->currentWidget(), next.shell_page());
        QVERIFY(!next.onboarding_page());
    }

    // ---- Update check ----

    void startup_check_runs_only_when_due_data()
    {
        // A negative age stands for "never checked". The other rows lie on both sides of the
        // limit: one hour is too recent, seven hours is old enough. The table fixes no exact limit
        // between them.
        QTest::addColumn<qint64>("age_seconds");
        QTest::addColumn<bool>("due");
        QTest::newRow("never checked") << qint64(-1) << true;
        QTest::newRow("seven hours ago") << qint64(7 * 3600) << true;
        QTest::newRow("an hour ago") << qint64(3600) << false;
    }

    void startup_check_runs_only_when_due()
    {
        QFETCH(qint64, age_seconds);
        QFETCH(bool, due);
        const QString before = age_seconds < 0
            ? QString()
            : time_text::format_utc_seconds(QDateTime::currentDateTimeUtc().addSecs(-age_seconds));
        // Stored before the window is built, because load_settings() is read for the constructor
        // and the start-up check judges the age from it.
        store_last_check(before);
        GatedChecks checks;
        MainWindow::update_checker_factory() = checks.factory();
        // The gate is opened in advance, so a check that starts passes straight through. Here only
        // the fact that it started and what it wrote are of interest.
        checks.release();

        MainWindow window(load_settings(), false);
        QCoreApplication::processEvents();
        if (due) {
            // The due rows hold either nothing or a time seven hours old, so a freshly written
            // time always differs from `before`. It must also parse as UTC, which rules out a
            // stray value.
            QTRY_VERIFY(stored_text("update_last_check_at") != before);
            QVERIFY(time_text::parse_utc(stored_text("update_last_check_at")));
            QCOMPARE(checks.started->load(), 1);
            // An automatic check keeps a failure to itself.
            QTest::qWait(50);
            QVERIFY(toast_text(window).isEmpty());
        } else {
            // Nothing will happen that could be polled for, so the test gives an unwanted check
            // 150 ms to show itself before it looks at the counter.
            QTest::qWait(150);
            QCOMPARE(checks.started->load(), 0);
            QCOMPARE(stored_text("update_last_check_at"), before);
        }
    }

    // Holds a check at the gate to see the page busy, then lets it end. While it runs the button
    // is disabled, so the second request is made by emitting the page's signal directly.
    void settings_page_button_runs_a_check_and_follows_its_state()
    {
        // A check stored as done just now keeps the start-up check away. The counter then shows
        // only what the button started.
        store_last_check(time_text::format_utc_seconds(QDateTime::currentDateTimeUtc()));
        GatedChecks checks;
        MainWindow::update_checker_factory() = checks.factory();
        MainWindow window(load_settings(), false);
        window.resize(1460, 840);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        window._show_settings_page();
        SettingsPage* page = window.settings_page;
        QVERIFY(!page->update_check_busy());
        QTest::mouseClick(page->check_updates_button, Qt::LeftButton);
        // Once the count is 1 the check is waiting at the gate and cannot end. The busy states
        // below are therefore steady and need no polling.
        QTRY_COMPARE(checks.started->load(), 1);
        QVERIFY(page->update_check_busy());
        QVERIFY(window.update_check()->is_checking());

        // A second request while the first runs is answered, not started.
        page->check_updates_requested();
        QVERIFY(toast_text(window).contains(I18n::instance().t(QStringLiteral("update_check_in_progress"))));
        QCOMPARE(checks.started->load(), 1);

        checks.release();
        QTRY_VERIFY(!page->update_check_busy());
        // The offline checker makes the check fail. A check asked for by the user reports that,
        // while the start-up check above stays silent about the same failure.
        QTRY_VERIFY(toast_text(window).contains(I18n::instance().t(QStringLiteral("update_check_manifest_error"))));
    }

    void settings_page_created_during_a_check_starts_busy()
    {
        // init() left the time of the last check empty, so the window starts a check on its own
        // and the held gate keeps it running while the page is created.
        GatedChecks checks;
        MainWindow::update_checker_factory() = checks.factory();
        MainWindow window(load_settings(), false);
        // The never-checked start-up check is under way before the page exists.
        QTRY_COMPARE(checks.started->load(), 1);
        window._show_settings_page();
        // The page was not there when the check began and has missed that change. It has to be
        // given the current state on creation, and the later end of the check must still reach it.
        QVERIFY(window.settings_page->update_check_busy());
        QVERIFY(!window.settings_page->check_updates_button->isEnabled());
        checks.release();
        QTRY_VERIFY(!window.settings_page->update_check_busy());
    }

    void a_check_ending_after_close_is_dropped()
    {
        // One minute is recent enough to prevent a start-up check, yet it differs from the present
        // time. If the dropped check still wrote its time, the last comparison would show it.
        const QString before = time_text::format_utc_seconds(QDateTime::currentDateTimeUtc().addSecs(-60));
        store_last_check(before);
        GatedChecks checks;
        MainWindow::update_checker_factory() = checks.factory();
        MainWindow window(load_settings(), false);
        window.show();
        window._show_settings_page();
        QTest::mouseClick(window.settings_page->check_updates_button, Qt::LeftButton);
        QTRY_COMPARE(checks.started->load(), 1);

        // The close comes while the check is held at the gate, so its result always arrives
        // afterwards. The window is a local object and is only hidden, not destroyed, which is why
        // it can still be asked.
        window.close();
        checks.release();
        QTRY_VERIFY(!window.update_check()->is_checking());
        // The controller may be idle before a late result is handled. The pause gives a toast or a
        // write the chance to appear.
        QTest::qWait(100);
        QCOMPARE(stored_text("update_last_check_at"), before);
        QVERIFY(toast_text(window).isEmpty());
    }

    // ---- The shell at the default size ----

    void the_shell_keeps_its_sizes_at_the_default_window_size()
    {
        MainWindow empty(load_settings(), false);
        empty.resize(1460, 840);
        empty.show();
        QVERIFY(QTest::qWaitForWindowExposed(&empty));
        QTest::qWait(150);
        save_shot(&empty, QStringLiteral("main_window_welcome_empty_sidebar.png"));
        // The whole title shows where it has room.
        QCOMPARE(empty.welcome_page()->title_label()->text(), QStringLiteral("Welcome to Velmoran"));
        // The three sidebar buttons share one fixed height, which a longer text or another style
        // must not change.
        for (QPushButton* button : {empty.settings_button(), empty.help_button(), empty.donate_button()})
            QCOMPARE(button->height(), 44);
        empty.close();

        // The dates fix the order of the list, newest first: "Described" from March is row 0,
        // "Plain" from February row 1 and "Shown" from January row 2. The height checks below go
        // by these rows.
        const qint64 described = add_project(QStringLiteral("Described"), QStringLiteral("2026-03-01 10:00:00"));
        ProjectManager::update_project(described, {{"description", "Harbour records"}});
        add_project(QStringLiteral("Plain"), QStringLiteral("2026-02-01 10:00:00"));
        const qint64 shown = add_project(QStringLiteral("Shown"), QStringLiteral("2026-01-01 10:00:00"), 2);
        ProjectManager::set_active_project(shown);
        MainWindow window(load_settings(), false);
        window.resize(1460, 840);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(150);
        save_shot(&window, QStringLiteral("main_window_sidebar_projects.png"));

        // Each row is as tall as its lines, the described one a line taller, and rows follow
        // each other from the top of the list with the same small gap.
        QListWidget* list = window.project_list();
        QCOMPARE(list->count(), 3);
        // Adds up where each row must begin. With heights a and b the second row starts at a + 10
        // and the third at a + b + 20, so one wrong gap shifts every row after it.
        int expected_top = 0;
        QList<int> heights;
        for (int row = 0; row < list->count(); ++row) {
            QWidget* widget = list->itemWidget(list->item(row));
            // A row that is taller or shorter than its layout asks for would leave empty space or
            // cut a line off.
            QCOMPARE(widget->height(), widget->layout()->sizeHint().height());
            QCOMPARE(list->visualItemRect(list->item(row)).top(), expected_top);
            expected_top += widget->height() + 10;
            heights << widget->height();
        }
        // Row 0 has a description and must be taller. The other two have none and must match,
        // though one of them is the active project.
        QVERIFY2(heights[0] > heights[1] && heights[1] == heights[2] && heights[1] < 80,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(heights[0]).arg(heights[1]).arg(heights[2])));

        // A 1180 px workspace is wide enough for the semantic button's text.
        QCOMPARE(window.project_view->width(), 1180);
        QPushButton* semantic = window.project_view->semantic_search_button;
        QCOMPARE(semantic->text(), QStringLiteral("Semantic search"));
        // The label's text stays complete even when it is painted cut off, so the width is
        // compared with what the button asks for.
        QVERIFY2(semantic->width() >= semantic->sizeHint().width(), qPrintable(QString::number(semantic->width())));
    }

    void switching_to_the_workspace_paints_its_toolbar_in_the_new_mode()
    {
        // Hidden behind the welcome page the workspace keeps its narrow first size; the switch
        // widens it and paints it in the same turn.
        const qint64 id = add_project(QStringLiteral("Older"), QStringLiteral("2026-01-01 10:00:00"));
        MainWindow window(load_settings(), false);
        window.resize(1460, 840);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The workspace has not been shown yet, so its toolbar is still in the narrow "ultra" mode
        // although the window is 1460 px wide.
        QCOMPARE(window.project_view->toolbar_mode(), QStringLiteral("ultra"));
        window._activate_project(QVariant::fromValue<qint64>(id));
        // Read directly after the switch, with no event processing in between. A mode that changed
        // only on a later resize event would still be "ultra" here and show for a moment.
        QCOMPARE(window.project_view->toolbar_mode(), QStringLiteral("wide"));
        QPushButton* semantic = window.project_view->semantic_search_button;
        QVERIFY2(semantic->width() >= 112, qPrintable(QString::number(semantic->width())));
        QVERIFY(window.project_view->semantic_search_beta_badge->isVisible());
    }

    // ---- Support prompts ----

    void side_panel_actions_feed_the_support_prompts_data()
    {
        QTest::addColumn<bool>("from_history");
        QTest::newRow("bibliography panel") << false;
        QTest::newRow("citation history panel") << true;
    }

    // The same steps run for both side panels, since either one must feed the same counter.
    void side_panel_actions_feed_the_support_prompts()
    {
        QFETCH(bool, from_history);
        MainWindow window(load_settings(), false);
        QStringList prompts;
        // Takes the place of the real prompt and notes its kind. A prompt with another parent is
        // not noted, so it would make the final comparison fail.
        window.support_prompt_manager->set_prompt_runner([&](const QString& kind, QWidget* parent) {
            // Prompts open over the window.
            if (parent == &window)
                prompts << kind;
            return false;
        });
        // The signal itself must not bring up a prompt: the window only queues the work. The list
        // is therefore checked between the signal and the delivery.
        const auto invoke = [&](const QString& action) {
            if (from_history)
                Q_EMIT window.project_view->citation_history_panel->action_invoked(action);
            else
                Q_EMIT window.project_view->bibliography_panel->action_invoked(action);
            // Never inside the reporting widget's own handler: a card may be replaced while a
            // prompt runs its loop.
            QVERIFY(prompts.isEmpty());
            // Queued slot calls arrive as MetaCall events. Sending only those for this window runs
            // the waiting step now and leaves other events alone.
            QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall);
        };
        update_settings([](SettingsRecord& settings) {
            // The count starts just short of a prompt. "copy" raises 14 to 15 and nothing opens,
            // "delete_citation" leaves it at 15, and "cite", the next counted action, brings the
            // "store" prompt.
            settings["store_prompt_count"] = 14;
            settings["store_prompt_cycle_started_at"] =
                json::to_utf8(time_text::format_utc_seconds(QDateTime::currentDateTimeUtc()));
        });

        invoke(QStringLiteral("copy"));
        QCOMPARE(load_settings()["store_prompt_count"].get<int>(), 15);
        // An action that is not counted leaves the count alone.
        invoke(QStringLiteral("delete_citation"));
        QCOMPARE(load_settings()["store_prompt_count"].get<int>(), 15);
        QVERIFY(prompts.isEmpty());
        invoke(QStringLiteral("cite"));
        QCOMPARE(prompts, QStringList{QStringLiteral("store")});
    }
};

int main(int argc, char** argv)
{
    // Storage, then screens, then the application: each step needs the one before it. The test
    // object comes last and is destroyed first, while the application still exists.
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Wide"), QRect(0, 0, 2560, 1440)}});
    QApplication app(argc, argv);
    TestMainWindowWiring test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_wiring.moc"
