/*
 * Checks the manager that counts a user's actions and, at set counts, asks for a store review or a
 * donation. The settings file is the shared state: the manager writes its counters there and the
 * tests read them back with number(). Most manager tests swap the dialog for a runner that records
 * the prompt and gives a scripted answer, while the last two build the real dialog. Theme,
 * language and link handler are installed once for the run; the settings file, the opened links
 * and the clock are reset before each test and each data row.
 */
#include "app_info.h"
#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "modal_answerer.h"
#include "support/temp_storage.h"
#include "ui/external_links.h"
#include "ui/support_prompts.h"
#include "ui/theme.h"
#include "util/json_text.h"

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QPushButton>
#include <QtTest>

using namespace velmoran;

namespace {

struct Shown {
    QString kind;
    qint64 count;  // the kind's count when it was shown
    // QCOMPARE on two QList<Shown> needs this equality; it compares both the kind and the count,
    // so a prompt shown one action late fails a test.
    bool operator==(const Shown&) const = default;
};

// Reads the file afresh on each call, so it sees what the manager has saved and not what it holds
// in memory. A missing or non-integer value gives -1, which cannot be mistaken for a counter that
// stands at 0.
qint64 number(const char* key)
{
    const SettingsRecord s = load_settings();
    return s.contains(key) && s[key].is_number_integer() ? s[key].get<qint64>() : -1;
}

// Writes a picture only when the environment variable names a folder; an ordinary run returns
// before anything is grabbed or created.
void save_shot(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget->grab().save(QDir(folder).filePath(name));
}

} // namespace

namespace QTest {
// Lets a failed QCOMPARE print entries such as store@16. QTest frees the returned text with
// delete[], hence qstrdup and not a pointer into a temporary.
template <>
char* toString(const Shown& shown)
{
    return qstrdup(qPrintable(QStringLiteral("%1@%2").arg(shown.kind).arg(shown.count)));
}
} // namespace QTest

class TestSupportPrompts : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Filled by the link handler set in initTestCase, in the order in which links are opened.
    QList<QUrl> _opened;
    QDateTime _now = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), QTimeZone::utc());

    // A manager on the real settings file whose prompts answer as `accept` says and are recorded.
    std::unique_ptr<SupportPromptManager> make_manager(QList<Shown>& shown,
                                                        std::function<bool(const QString&)> accept = {})
    {
        auto manager = std::make_unique<SupportPromptManager>(nullptr);
        // The clock reads the member at the time of the call, so a test moves the manager's time
        // by assigning _now after the manager exists.
        manager->set_clock([this] { return _now; });
        // The list is captured by reference and has to outlive the manager; the tests declare it
        // first, so it is destroyed last.
        manager->set_prompt_runner([&shown, accept](const QString& kind, QWidget*) {
            // The count is read from disk while the prompt is being shown, so a recorded 16 also
            // proves that the manager saved the count before it asked.
            shown << Shown{kind, number(kind == QLatin1String("store") ? "store_prompt_count" : "donate_prompt_count")};
            // With no accept function given, each prompt is declined.
            return accept ? accept(kind) : false;
        });
        return manager;
    }

    static void act(SupportPromptManager& manager, int times, const QString& action = QStringLiteral("copy"))
    {
        for (int i = 0; i < times; ++i)
            manager.record_interaction(action);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::initialize_from_settings();
        ThemeManager::apply_theme(*qApp);
        // Takes the place of the desktop for the whole run: links are noted and reported as
        // opened, and no browser starts during the tests.
        set_link_handler([this](const QUrl& url) {
            _opened << url;
            return true;
        });
    }

    // QtTest runs this before each test function and before each data row, so counters start from
    // a settings file that does not exist yet.
    void init()
    {
        QFile::remove(get_paths().settings_path);
        _opened.clear();
        _now = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), QTimeZone::utc());
    }

    void declined_prompts_come_at_their_counts_and_at_most_three_per_kind()
    {
        QList<Shown> shown;
        auto manager = make_manager(shown);
        act(*manager, 16);
        QCOMPARE(shown, (QList<Shown>{{QStringLiteral("store"), 16}}));
        QCOMPARE(number("store_prompt_count"), 16);
        // Both counters advance with each counted action, whichever kind of prompt it brings up.
        QCOMPARE(number("donate_prompt_count"), 16);
        QCOMPARE(number("support_prompt_last_shown_count"), 16);
        QCOMPARE(number("store_prompt_shown_count"), 1);
        // Continues to 420 actions in all, well past the last donation prompt at 320, so a fourth
        // prompt of either kind within that span would show up in the list. The other action name
        // shows that different actions feed the same counters.
        act(*manager, 420 - 16, QStringLiteral("generate"));
        QCOMPARE(shown, (QList<Shown>{{QStringLiteral("store"), 16},
                                      {QStringLiteral("donate"), 48},
                                      {QStringLiteral("store"), 80},
                                      {QStringLiteral("donate"), 140},
                                      {QStringLiteral("store"), 200},
                                      {QStringLiteral("donate"), 320}}));
        QVERIFY(_opened.isEmpty());
        QCOMPARE(number("donate_prompt_shown_count"), 3);
    }

    void actions_outside_the_counted_ones_count_nothing_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("single deletion") << "delete_citation";
        QTest::newRow("empty") << "";
        QTest::newRow("other case") << "Copy";
    }

    void actions_outside_the_counted_ones_count_nothing()
    {
        QFETCH(QString, action);
        QList<Shown> shown;
        auto manager = make_manager(shown);
        // Twenty is above the first store prompt at 16, so an action wrongly counted would also
        // bring up a prompt.
        act(*manager, 20, action);
        QCOMPARE(number("store_prompt_count"), 0);
        QCOMPARE(number("donate_prompt_count"), 0);
        QVERIFY(shown.isEmpty());
    }

    void accepting_the_store_prompt_ends_it_and_opens_the_web_page()
    {
        QList<Shown> shown;
        auto manager = make_manager(shown, [](const QString& kind) { return kind == QLatin1String("store"); });
        // 330 actions pass the later store prompts at 80 and 200, which must stay away once the
        // first was accepted. The donation prompts are declined here and keep their own counts of
        // 48, 140 and 320.
        act(*manager, 330, QStringLiteral("cite"));
        QCOMPARE(shown, (QList<Shown>{{QStringLiteral("store"), 16},
                                      {QStringLiteral("donate"), 48},
                                      {QStringLiteral("donate"), 140},
                                      {QStringLiteral("donate"), 320}}));
        QVERIFY(load_settings()["store_prompt_completed"].get<bool>());
        // The review deep link is refused before it reaches the desktop; the web page opens.
        QCOMPARE(_opened, QList<QUrl>{QUrl(QString::fromUtf8(app_info::MICROSOFT_STORE_WEB_URL))});
    }

    void accepting_the_donation_prompt_opens_the_donation_page()
    {
        QList<Shown> shown;
        auto manager = make_manager(shown, [](const QString& kind) { return kind == QLatin1String("donate"); });
        act(*manager, 48);
        // The store prompt at 16 comes first and is declined, then the donation prompt at 48 is
        // accepted. Only the accepted one may open a link.
        QCOMPARE(shown.size(), 2);
        QCOMPARE(_opened, QList<QUrl>{QUrl(QString::fromUtf8(app_info::DONATE_URL))});
        // Accepting a donation must not mark the store prompt as completed; the two kinds end
        // independently.
        QVERIFY(!load_settings()["store_prompt_completed"].get<bool>());
    }

    void an_action_while_a_prompt_is_open_changes_nothing()
    {
        QList<Shown> shown;
        std::unique_ptr<SupportPromptManager> manager;
        // The runner has to call back into the manager that owns it, so the pointer is declared
        // first and captured by reference; it is filled in before the first action can run the
        // lambda.
        manager = make_manager(shown, [&](const QString&) {
            const SettingsRecord settings_before = load_settings();
            manager->record_interaction(QStringLiteral("copy"));
            manager->record_interaction(QStringLiteral("generate"));
            // The runner's answer carries the check: it accepts only if the two nested actions
            // left the settings as they were and the manager still reports an open prompt.
            return load_settings() == settings_before && manager->prompt_open();
        });
        act(*manager, 16);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(number("store_prompt_count"), 16);
        // The answer above was "accepted" only when nothing had changed during the prompt.
        QVERIFY(load_settings()["store_prompt_completed"].get<bool>());
        QVERIFY(!manager->prompt_open());
    }

    // The cycle starts with the first action, at the initial _now. A hundred actions show prompts
    // at 16, 48 and 80; the next would be at 140.
    void a_new_cycle_after_30_days_starts_counting_and_prompting_again()
    {
        QList<Shown> shown;
        auto manager = make_manager(shown);
        act(*manager, 100);
        QCOMPARE(shown.size(), 3);
        QCOMPARE(number("support_prompt_last_shown_count"), 80);

        // After 29 days the cycle still runs, so the count goes on from 100 to 101.
        _now = _now.addDays(29);
        act(*manager, 1);
        QCOMPARE(number("store_prompt_count"), 101);

        // Exactly 30 days after the start the cycle is over. The action that notices this is
        // itself the first of the new cycle, so both counts read 1 and not 0.
        _now = _now.addDays(1);
        act(*manager, 1);
        QCOMPARE(number("store_prompt_count"), 1);
        QCOMPARE(number("donate_prompt_count"), 1);
        QCOMPARE(number("store_prompt_shown_count"), 0);
        QCOMPARE(json::string_or(load_settings()["store_prompt_last_shown_at"]), QString());
        // The stored 80 of the last cycle does not hold the new cycle's prompts back.
        act(*manager, 47);
        QCOMPARE(shown.mid(3), (QList<Shown>{{QStringLiteral("store"), 16}, {QStringLiteral("donate"), 48}}));
    }

    // The stored column is JSON text, so the quotes inside the raw strings are part of the value.
    // A count that is not an integer is taken as 0 and then raised by the action: 15.5 gives 1,
    // not 16, and true gives 1, not 2.
    void stored_values_that_do_not_read_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<qint64>("store_count_after");
        QTest::newRow("text count") << "store_prompt_count" << QByteArray(R"("x")") << qint64(1);
        QTest::newRow("fractional count") << "store_prompt_count" << QByteArray("15.5") << qint64(1);
        QTest::newRow("boolean count") << "store_prompt_count" << QByteArray("true") << qint64(1);
        QTest::newRow("whole count") << "store_prompt_count" << QByteArray("7") << qint64(8);
        // A start that does not read begins a cycle now and keeps the count.
        QTest::newRow("unreadable cycle start") << "store_prompt_cycle_started_at" << QByteArray(R"("soon")") << qint64(8);
    }

    void stored_values_that_do_not_read()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, stored);
        QFETCH(qint64, store_count_after);
        SettingsRecord settings = load_settings();
        // Sound values go in first and the row's value then overwrites one of them, so the other
        // key stays readable and the outcome depends on the row alone.
        settings["store_prompt_count"] = 7;
        settings["store_prompt_cycle_started_at"] = json::to_utf8(_now.toString(Qt::ISODate));
        settings[key.toStdString()] = json::parse(stored);
        save_settings(settings);
        QList<Shown> shown;
        auto manager = make_manager(shown);
        act(*manager, 1);
        QCOMPARE(number("store_prompt_count"), store_count_after);
        QVERIFY(!json::string_or(load_settings()["store_prompt_cycle_started_at"]).isEmpty());
    }

    void a_shown_count_that_is_not_whole_counts_as_zero()
    {
        SettingsRecord settings = DEFAULT_SETTINGS;
        settings["store_prompt_count"] = 16;
        // The text "3" is not read as three prompts shown. Taken as 0, it leaves the first
        // threshold of 16 ahead, which the count has reached; the integer 3 below means all three
        // store prompts are used up.
        settings["store_prompt_shown_count"] = "3";
        QVERIFY(SupportPromptManager::_is_due(settings, QStringLiteral("store"),
                                              SupportPromptManager::STORE_PROMPT_THRESHOLDS));
        settings["store_prompt_shown_count"] = 3;
        QVERIFY(!SupportPromptManager::_is_due(settings, QStringLiteral("store"),
                                               SupportPromptManager::STORE_PROMPT_THRESHOLDS));
    }

    void the_prompt_lays_its_buttons_side_by_side_or_stacked()
    {
        QMainWindow window;
        window.resize(1000, 700);
        window.show();
        for (const QString kind : {QStringLiteral("store"), QStringLiteral("donate")}) {
            // Declared inside the loop and after the window, so each dialog is destroyed before
            // the parent it was given.
            SupportPromptDialog dialog(kind, &window);
            QCOMPARE(dialog.objectName(), QStringLiteral("supportPromptDialog"));
            QVERIFY(dialog.property("disableWindowPlacementPersistence").toBool());
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QCOMPARE(dialog.button_mode(), QStringLiteral("wide"));
            // Focus starts on the declining button and the action is no default button, so a stray
            // Enter cannot accept the prompt.
            QCOMPARE(QApplication::focusWidget(), dialog.secondary_button());
            QVERIFY(!dialog.primary_button()->isDefault() && !dialog.primary_button()->autoDefault());
            // Later on the left, the action on the right, on one row.
            QCOMPARE(dialog.secondary_button()->y(), dialog.primary_button()->y());
            QVERIFY(dialog.secondary_button()->x() < dialog.primary_button()->x());
            QVERIFY(dialog.width() >= 360 && dialog.width() <= 520);
            // Equal limits mean the user cannot resize the dialog.
            QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
            save_shot(&dialog, QStringLiteral("support_prompt_%1.png").arg(kind));
            dialog.reject();
        }

        SupportPromptDialog dialog(QStringLiteral("donate"), &window);
        // The long caption is set before the dialog is shown and is too wide for one row with the
        // other button, so the dialog changes to its stacked arrangement with the action on top.
        dialog.primary_button()->setText(QStringLiteral("Support the people who build this application with a donation"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.button_mode(), QStringLiteral("stacked"));
        QVERIFY(dialog.primary_button()->y() < dialog.secondary_button()->y());
        QCOMPARE(QApplication::focusWidget(), dialog.secondary_button());
        save_shot(&dialog, QStringLiteral("support_prompt_stacked.png"));
    }

    void the_real_prompt_answers_the_manager()
    {
        QMainWindow window;
        window.show();
        SupportPromptManager manager(&window);
        manager.set_clock([this] { return _now; });
        // No prompt runner is set here, so the action count opens the real modal dialog and
        // record_interaction waits for its answer. The answerer therefore has to exist before
        // act() is called, as it presses the button from within that wait.
        test::ModalAnswerer answerer({QStringLiteral("accept")}, [](QWidget* modal, const QString&) {
            auto* dialog = qobject_cast<SupportPromptDialog*>(modal);
            if (!dialog)
                return false;
            dialog->primary_button()->click();
            return true;
        });
        act(manager, 16);
        QCOMPARE(answerer.answered(), 1);
        QVERIFY(load_settings()["store_prompt_completed"].get<bool>());
        QCOMPARE(_opened.size(), 1);
    }
};

// Q_OBJECT in a .cpp file needs its generated moc source included after the class, as the next
// line does.
QTEST_MAIN(TestSupportPrompts)
#include "test_support_prompts.moc"
