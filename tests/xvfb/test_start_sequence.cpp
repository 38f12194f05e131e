// The harness's own check: the application's start sequence on a real X server, on a fresh
// storage root, with its network clients on the loopback server.
#include "xvfb/xvfb_app.h"

#include "config/config_manager.h"
#include "core/i18n.h"
#include "ui/pages/welcome_page.h"
#include "ui/pages/onboarding_page.h"

#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// A first start is driven from onboarding to the update check, with each slot continuing from the
// window state the one before it left. The server lives in main(), which sets this pointer before
// the run so that the last slot can count the requests that arrived.
xvfb::LoopbackServices* services = nullptr;

// Counts over the server's whole request log on each call, so it can be polled and gives the total
// since the start.
int manifest_requests()
{
    int count = 0;
    for (const TestRequest& request : services->server.requests())
        if (request.path == "/manifest.json")
            ++count;
    return count;
}

} // namespace

class TestStartSequence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void first_start_shows_onboarding_in_a_real_window()
    {
        // Guards against a run on another platform plugin, such as offscreen, where no real window
        // would be tested.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        MainWindow* window = xvfb::main_window();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QVERIFY(window->isWindow());
        QVERIFY(window->shows_onboarding());
        QCOMPARE(window->root_stack()->currentWidget(), static_cast<QWidget*>(window->onboarding_page()));

        const QString path = xvfb::capture(window, QStringLiteral("start_sequence_first_start"));
        QVERIFY(!path.isEmpty());
        const QImage shot(path);
        // The picture is measured in device pixels, the window in logical ones: 800x600 at a ratio
        // of 2 gives 1600x1200.
        QCOMPARE(shot.size(), window->size() * window->devicePixelRatio());
    }

    // Next walks the four screens; the last one's button finishes onboarding, which is stored and
    // leads to the welcome page (no project exists yet).
    void onboarding_walked_to_its_end_leads_to_the_welcome_page()
    {
        MainWindow* window = xvfb::main_window();
        OnboardingPage* page = window->onboarding_page();
        auto* next = page->findChild<QPushButton*>(QStringLiteral("nextButton"));
        auto* skip = page->findChild<QPushButton*>(QStringLiteral("skipButton"));
        // findChild returns null when no button has that object name; stopping here keeps the loop
        // from using a null pointer.
        QVERIFY(next && skip);
        for (int screen = 0; screen < OnboardingPage::SCREEN_COUNT; ++screen) {
            // Waits for the page to arrive at the screen, since the click of the previous round
            // may take effect later.
            QTRY_COMPARE(page->current_index(), screen);
            const bool last = screen == OnboardingPage::SCREEN_COUNT - 1;
            QCOMPARE(skip->isVisible(), !last);
            QCOMPARE(next->text(), I18n::instance().t(last ? QStringLiteral("lets_start") : QStringLiteral("next")));
            QVERIFY(!xvfb::capture(window, QStringLiteral("onboarding_screen_%1").arg(screen + 1)).isEmpty());
            // Checked before each click, the last screen's included, so only the final click can
            // have stored the flag. A missing key counts as not done.
            QVERIFY(!load_settings().value("onboarding_done", false));
            QTest::mouseClick(next, Qt::LeftButton);
        }
        QTRY_COMPARE(window->root_stack()->currentWidget(), window->findChild<QWidget*>(QStringLiteral("mainShellPage")));
        QCOMPARE(window->content_stack()->currentWidget(), static_cast<QWidget*>(window->welcome_page()));
        QVERIFY(load_settings().value("onboarding_done", false));
        QVERIFY(!xvfb::capture(window, QStringLiteral("after_onboarding_welcome")).isEmpty());
    }

    void start_up_update_check_asks_the_loopback_manifest()
    {
        // A first start has never checked, so the deferred start-up check is due at once.
        QTRY_VERIFY_WITH_TIMEOUT(manifest_requests() == 1, 30000);
        // The request is counted when it reaches the server, which can be before the application
        // has handled the answer, so the stored time gets a wait of its own.
        QTRY_VERIFY_WITH_TIMEOUT(load_settings().contains("update_last_check_at"), 30000);
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot root;
    xvfb::LoopbackServices loopback;
    services = &loopback;
    // The route is in place before the application starts, so the check finds an answer whenever
    // it comes.
    loopback.server.route("/manifest.json", [](const TestRequest&) {
        return TestResponse::text(R"({"latest_version": "1.0.0"})");
    });
    // Has to precede the run, because the clients are pointed at the server before start-up. The
    // run gets the same object to repeat this for the DOI lookup once the window is shown.
    loopback.install_before_start();
    TestStartSequence test;
    return xvfb::run_in_application(test, argc, argv, &loopback);
}

#include "test_start_sequence.moc"
