/*
 * Drives the update check controller from request to outcome against a local HTTPS server. A test
 * stores a manifest address in the settings, builds a controller, requests a check and waits in
 * settle until the result is handled. Outcomes are read from four places: the recorded notices,
 * the links passed to the link handler, the stored settings and the texts an answerer takes from
 * the dialog. Server, settings and link handler last for the whole run, so use_manifest resets the
 * update settings and init empties the two recorders. An answerer has to exist before a dialog can
 * open, because it clicks the button from inside the dialog's own event loop.
 */
#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/shutdown_list.h"
#include "support/https_test_server.h"
#include "support/temp_storage.h"
#include "ui/external_links.h"
#include "ui/update_check.h"
#include "util/json_text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace velmoran;
using velmoran::test::HttpsTestServer;
using velmoran::test::TestRequest;
using velmoran::test::TestResponse;

namespace {

// The fields stand in the order of the controller's notice callback, which fills them by position.
struct Notice {
    QString message;
    int timeout_ms;
    QString kind;
};

QString text_of(const QString& key)
{
    return I18n::instance().t(key);
}

// Loads the settings anew on each call, so a test sees what the controller has saved and not an
// earlier copy.
QString setting(const char* key)
{
    return json::string_or(load_settings()[key]);
}

// Loads, changes and saves the whole record, so the keys that the change does not touch keep their
// stored values.
void store_settings(const std::function<void(SettingsRecord&)>& change)
{
    SettingsRecord settings = load_settings();
    change(settings);
    save_settings(settings);
}

// Answers the update dialog with the button of the given text, after recording its texts and,
// when asked, a picture of it.
class UpdateBoxAnswerer : public QObject {
public:
    // Starts polling at once. The timer goes on firing while a modal dialog runs its nested event
    // loop, which is how the dialog can be answered although the test is blocked inside it.
    explicit UpdateBoxAnswerer(QString answer, QString shot = {}) : _answer(std::move(answer)), _shot(std::move(shot))
    {
        _poll.setInterval(10);
        connect(&_poll, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A clicked box is hidden before it is gone. Without the visibility check a later tick
            // could record the same box twice, and the tests count the entries in texts to count
            // dialogs.
            if (!box || !box->isVisible())
                return;
            texts << box->text();
            for (QAbstractButton* button : box->buttons())
                buttons << button->text();
            default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
            const QString folder = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
            // A picture is saved when both a file name was given and VELMORAN_SHOTS_DIR is set; an
            // ordinary run writes none.
            if (!_shot.isEmpty() && !folder.isEmpty()) {
                QDir().mkpath(folder);
                box->grab().save(QDir(folder).filePath(_shot));
            }
            for (QAbstractButton* button : box->buttons())
                if (button->text() == _answer) {
                    // Returning right away matters: the click ends the dialog, so the box and its
                    // button list must not be used afterwards.
                    button->click();
                    return;
                }
            // Reached when no button carries the expected text. The recorded button texts then
            // show what the dialog did offer.
            box->close();
        });
        _poll.start();
    }
    QStringList texts;
    QStringList buttons;
    QString default_button;

private:
    QString _answer;
    QString _shot;
    QTimer _poll;
};

} // namespace

class TestUpdateCheck : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    std::unique_ptr<HttpsTestServer> _server;
    std::vector<Notice> _notices;
    QList<QUrl> _opened;
    // Parent window for the controllers. A widget as a member needs the QApplication to exist
    // before the test object, which QTEST_MAIN provides.
    QWidget _window;

    // The notice callback holds this, so a controller must not outlive the test object; the tests
    // keep theirs in a local variable.
    std::unique_ptr<UpdateCheckController> make_controller()
    {
        auto controller = std::make_unique<UpdateCheckController>(
            &_window, [this](const QString& message, int timeout, const QString& kind) {
                _notices.push_back({message, timeout, kind});
            });
        const QString ca = _server->ca_file();
        // Keeps the options the controller passes in and replaces only the HTTPS client, which is
        // given the test server's own CA file. The path is captured by value, so the factory does
        // not reach back into _server.
        controller->set_checker_factory([ca](const UpdateCheckerOptions& options) {
            return UpdateChecker(options, net::HttpsClient({ca}));
        });
        return controller;
    }

    // The empty defaults are written too. They clear the check time and skipped version left by an
    // earlier test, and an empty check time makes an automatic check due.
    void use_manifest(const QString& path, const QString& last_check = {}, const QString& skip = {})
    {
        store_settings([&](SettingsRecord& s) {
            s["update_manifest_url"] = json::to_utf8(_server->url(path));
            s["update_last_check_at"] = json::to_utf8(last_check);
            s["update_skip_version"] = json::to_utf8(skip);
        });
    }

    // Waits until the controller's check has run and its result has been handled.
    static bool settle(UpdateCheckController& controller)
    {
        // qWaitFor keeps the event loop running, so the result can arrive and a dialog can be
        // opened and answered within this wait. After 8000 ms it gives up and settle returns
        // false.
        const bool ended = QTest::qWaitFor([&] { return !controller.is_checking(); }, 8000);
        // Gives events still queued at the end of the check time to run before the count of
        // running work is read.
        QTest::qWait(50);
        return ended && shutdown::running_count() == 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        _server = std::make_unique<HttpsTestServer>(500);
        _server->route("/m/newer", [](const TestRequest&) {
            return TestResponse::text(R"({"latest_version": "99.0.0"})");
        });
        // 0.0.1 is expected to count as older than the running build, so this route ends in "up to
        // date". The 600 ms stall leaves time to act while the check is still under way.
        _server->route("/m/slow", [](const TestRequest&) {
            TestResponse response = TestResponse::text(R"({"latest_version": "0.0.1"})");
            response.stall = std::chrono::milliseconds(600);
            return response;
        });
        _server->route("/m/broken", [](const TestRequest&) { return TestResponse::text("not json"); });
        // Records the link and reports success, so no test opens a browser. It is installed once
        // and stays for the whole run.
        set_link_handler([this](const QUrl& url) {
            _opened << url;
            return true;
        });
    }

    // QtTest calls this before every test function and, for those with a table, before every row,
    // so counts of notices and links start at zero.
    void init()
    {
        _notices.clear();
        _opened.clear();
    }

    void the_automatic_check_is_due_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("due");
        const QDateTime now = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), QTimeZone::utc());
        const auto z = [](const QDateTime& t) { return t.toString(Qt::ISODate); };
        QTest::newRow("missing") << QString() << true;
        QTest::newRow("blank") << QStringLiteral("   ") << true;
        QTest::newRow("unreadable") << QStringLiteral("yesterday") << true;
        // The limit is inclusive: exactly 6 h is due, while 60 seconds less, in the next row, is
        // not.
        QTest::newRow("6 h ago") << z(now.addSecs(-6 * 3600)) << true;
        QTest::newRow("5 h 59 min ago") << z(now.addSecs(-6 * 3600 + 60)) << false;
        // Read as UTC, 08:07:09 is exactly 6 h before 14:07:09. The next row is one minute later
        // and has a blank in place of the T, which has to be readable as well.
        QTest::newRow("zoneless 6 h ago, read as UTC") << QStringLiteral("2026-03-05T08:07:09") << true;
        QTest::newRow("zoneless 5 h 59 min ago") << QStringLiteral("2026-03-05 08:08:09") << false;
        // The offset has to be applied: 13:07:09+02:00 is 11:07:09 UTC, 3 h ago. In the next row
        // 09:07:09+02:00 is 07:07:09 UTC, 7 h ago.
        QTest::newRow("with a zone, 3 h ago") << QStringLiteral("2026-03-05T13:07:09+02:00") << false;
        QTest::newRow("with a zone, 7 h ago") << QStringLiteral("2026-03-05T09:07:09+02:00") << true;
        // A time slightly in the future counts as recent. One 7 h ahead is due, so a clock that
        // was set back cannot block the automatic check until that time comes.
        QTest::newRow("5 h ahead") << z(now.addSecs(5 * 3600)) << false;
        QTest::newRow("7 h ahead, clock set back") << z(now.addSecs(7 * 3600)) << true;
    }

    void the_automatic_check_is_due()
    {
        QFETCH(QString, stored);
        QFETCH(bool, due);
        SettingsRecord settings = DEFAULT_SETTINGS;
        // A null string stands for the missing row and leaves the default in place. The blank row
        // is not null, so its spaces are stored.
        if (!stored.isNull())
            settings["update_last_check_at"] = json::to_utf8(stored);
        const QDateTime now = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), QTimeZone::utc());
        QCOMPARE(UpdateCheckController::_should_run_auto_update_check(settings, now), due);
    }

    void a_failed_automatic_check_stores_its_time_silently()
    {
        use_manifest(QStringLiteral("/m/broken"));
        auto controller = make_controller();
        controller->_request_update_check(false);
        QVERIFY(settle(*controller));
        // The time is stored although the manifest could not be read, in UTC to the second with a
        // trailing Z. A failure thus also counts as a check and holds back the next automatic one.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(setting("update_last_check_at"))
                    .hasMatch());
        QVERIFY(_notices.empty());
        // Now it is not due: a second automatic request does not reach the server.
        const int requests = _server->tls_request_count();
        controller->_request_update_check(false);
        // Read straight after the request, with no event loop in between, so it shows that the
        // check was never started and not that it ended quickly.
        QVERIFY(!controller->is_checking());
        QCOMPARE(_server->tls_request_count(), requests);
    }

    void a_skipped_version_is_silent_automatically_and_shown_on_demand()
    {
        for (const bool manual : {false, true}) {
            // The skipped version is "99.0" while the server offers "99.0.0"; the two have to
            // count as equal. Resetting the settings inside the loop also gives both passes the
            // same start.
            use_manifest(QStringLiteral("/m/newer"), {}, QStringLiteral("99.0"));
            auto controller = make_controller();
            UpdateBoxAnswerer answerer(text_of(QStringLiteral("update_action_later")));
            controller->_request_update_check(manual);
            QVERIFY(settle(*controller));
            QCOMPARE(answerer.texts.size(), manual ? 1 : 0);
        }
    }

    void the_dialog_offers_skip_later_and_open_data()
    {
        QTest::addColumn<QString>("answer_key");
        QTest::addColumn<QString>("stored_skip");
        QTest::addColumn<int>("opened");
        QTest::addColumn<QString>("notice");
        // Skipping is the one answer that stores a version and shows a notice. "Later" leaves no
        // trace, and opening passes one link to the handler.
        QTest::newRow("skip") << "update_action_skip_version" << "99.0.0" << 0 << "Version 99.0.0 will not be offered again.";
        QTest::newRow("later") << "update_action_later" << "" << 0 << "";
        QTest::newRow("open") << "update_action_open_download" << "" << 1 << "";
    }

    void the_dialog_offers_skip_later_and_open()
    {
        QFETCH(QString, answer_key);
        QFETCH(QString, stored_skip);
        QFETCH(int, opened);
        QFETCH(QString, notice);
        use_manifest(QStringLiteral("/m/newer"));
        auto controller = make_controller();
        // The dialog looks the same in all three rows, so one row is enough for the picture.
        UpdateBoxAnswerer answerer(text_of(answer_key),
                                   answer_key.endsWith(QLatin1String("skip_version")) ? QStringLiteral("update_dialog.png")
                                                                                      : QString());
        controller->_request_update_check(false);
        QVERIFY(settle(*controller));
        QCOMPARE(answerer.texts.size(), 1);
        QVERIFY(answerer.texts.first().contains(QLatin1String("99.0.0")));
        QCOMPARE(answerer.buttons.size(), 3);
        QCOMPARE(answerer.default_button, text_of(QStringLiteral("update_action_open_download")));
        QCOMPARE(setting("update_skip_version"), stored_skip);
        QCOMPARE(_opened.size(), opened);
        if (opened)
            QCOMPARE(_opened.first().scheme(), QStringLiteral("https"));
        if (notice.isEmpty()) {
            QVERIFY(_notices.empty());
        } else {
            QCOMPARE(_notices.size(), size_t(1));
            QCOMPARE(_notices[0].message, notice);
            QCOMPARE(_notices[0].timeout_ms, 2600);
            QCOMPARE(_notices[0].kind, QStringLiteral("accent"));
        }
    }

    void opening_a_target_that_fails_the_link_rule_is_refused_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("button_key");
        QTest::addColumn<bool>("opens");
        // The blanks around the address have to be trimmed before the link is judged. The refused
        // exe rows use plain http, a user name within https, and the store scheme.
        QTest::newRow("exe, https") << "exe" << " https://example.org/download " << "update_action_open_download" << true;
        QTest::newRow("exe, plain http") << "exe" << "http://example.org/download" << "update_action_open_download" << false;
        QTest::newRow("exe, user in https") << "exe" << "https://u:p@example.org/" << "update_action_open_download" << false;
        QTest::newRow("exe, store scheme") << "exe" << "ms-windows-store://pdp/?ProductId=9N0000000000" << "update_action_open_download" << false;
        // The store build's product link passes the checker but not the application's link rule.
        QTest::newRow("store, store scheme") << "store" << "ms-windows-store://pdp/?ProductId=9N0000000000" << "update_action_open_store" << false;
        QTest::newRow("store, https") << "store" << "https://example.org/store" << "update_action_open_store" << true;
    }

    void opening_a_target_that_fails_the_link_rule_is_refused()
    {
        QFETCH(QString, channel);
        QFETCH(QString, target);
        QFETCH(QString, button_key);
        QFETCH(bool, opens);
        auto controller = make_controller();
        UpdateBoxAnswerer answerer(text_of(button_key));
        // Hands a finished result straight to the controller, so no server or manifest takes part.
        // Nothing waits afterwards: the dialog has to be answered by the time this call returns.
        controller->_handle_update_check_result({.status = QString::fromLatin1(STATUS_UPDATE_AVAILABLE),
                                                 .current_version = QStringLiteral("1.0.0"),
                                                 .latest_version = QStringLiteral("2.0.0"),
                                                 .distribution_channel = channel,
                                                 .target_url = target},
                                                true);
        // Without this button the answerer would have closed the box. The check tells that case
        // apart from a link that was clicked and then refused.
        QVERIFY(answerer.buttons.contains(text_of(button_key)));
        QCOMPARE(_opened.size(), opens ? 1 : 0);
        if (opens) {
            QVERIFY(_notices.empty());
        } else {
            QCOMPARE(_notices.size(), size_t(1));
            QCOMPARE(_notices[0].message, text_of(QStringLiteral("update_open_failed")));
            QCOMPARE(_notices[0].timeout_ms, 3200);
            QCOMPARE(_notices[0].kind, QStringLiteral("warning"));
        }
    }

    void a_manual_check_says_how_it_ended_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QString>("kind");
        QTest::newRow("up to date") << "/m/slow" << "update_up_to_date" << 2800 << "success";
        // The empty manifest marks the row without a server. It gets another message than a reply
        // that is not JSON, though both are warnings shown for 4200 ms.
        QTest::newRow("no network") << "" << "update_check_network_error" << 4200 << "warning";
        QTest::newRow("bad manifest") << "/m/broken" << "update_check_manifest_error" << 4200 << "warning";
    }

    void a_manual_check_says_how_it_ended()
    {
        QFETCH(QString, manifest);
        QFETCH(QString, key);
        QFETCH(int, timeout);
        QFETCH(QString, kind);
        if (manifest.isEmpty()) {
            // A loopback port nothing listens on.
            store_settings([](SettingsRecord& s) { s["update_manifest_url"] = "https://127.0.0.1:9/manifest.json"; });
        } else {
            use_manifest(manifest);
        }
        auto controller = make_controller();
        controller->_request_update_check(true);
        QVERIFY(settle(*controller));
        QCOMPARE(_notices.size(), size_t(1));
        QCOMPARE(_notices[0].message, text_of(key));
        QCOMPARE(_notices[0].timeout_ms, timeout);
        QCOMPARE(_notices[0].kind, kind);
        QVERIFY(!setting("update_last_check_at").isEmpty());
    }

    void a_second_press_while_checking_is_answered_and_the_page_is_busy()
    {
        use_manifest(QStringLiteral("/m/slow"));
        auto controller = make_controller();
        QObject early_page;
        QList<bool> early_states;
        controller->attach_settings_page(&early_page, [&](bool busy) { early_states << busy; });
        controller->_request_update_check(true);
        controller->_request_update_check(true);
        // Of the two further requests only the manual one is answered. An automatic request during
        // a check stays silent, so there is one notice and not two.
        controller->_request_update_check(false);
        QCOMPARE(_notices.size(), size_t(1));
        QCOMPARE(_notices[0].message, text_of(QStringLiteral("update_check_in_progress")));
        QCOMPARE(_notices[0].timeout_ms, 2600);
        QCOMPARE(_notices[0].kind, QStringLiteral("warning"));
        // A page created while the check runs starts busy and follows it from then on.
        QObject late_page;
        QList<bool> late_states;
        controller->attach_settings_page(&late_page, [&](bool busy) { late_states << busy; });
        QCOMPARE(late_states, QList<bool>{true});
        QVERIFY(settle(*controller));
        // Attaching reports the present state at once, false for the early page and true for the
        // late one. The end of the check is expected at the late page alone: once it is attached,
        // the early page hears nothing more.
        QCOMPARE(early_states, (QList<bool>{false, true}));
        QCOMPARE(late_states, (QList<bool>{true, false}));
        QCOMPARE(_notices.size(), size_t(2));
        QCOMPARE(_notices[1].message, text_of(QStringLiteral("update_up_to_date")));
    }

    void the_join_after_the_event_loop_stops_a_running_check()
    {
        // A manifest that never comes: only the stop ends the request before its deadline.
        use_manifest(QStringLiteral("/stall"));
        auto controller = make_controller();
        controller->_request_update_check(true);
        // Lets the request get under way, so that the join has running work to stop and not a
        // check that has yet to begin.
        QTest::qWait(200);
        QVERIFY(controller->is_checking());
        controller->set_closing();
        // An empty list means that no work was left running after at most 5000 ms. The settle that
        // follows lets a late result arrive, which must not produce a notice.
        QVERIFY(shutdown::join_all(std::chrono::milliseconds(5000)).isEmpty());
        QVERIFY(settle(*controller));
        QVERIFY(_notices.empty());
    }

    void a_result_after_closing_began_is_dropped()
    {
        use_manifest(QStringLiteral("/m/slow"));
        auto controller = make_controller();
        controller->_request_update_check(true);
        // Closing begins at once, while the server holds its reply back for 600 ms, so the result
        // certainly comes afterwards.
        controller->set_closing();
        QVERIFY(settle(*controller));
        QVERIFY(_notices.empty());
        // The check time is still the empty one from use_manifest: a dropped result is neither
        // shown nor stored. A null QString compares equal to an empty one.
        QCOMPARE(setting("update_last_check_at"), QString());
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
