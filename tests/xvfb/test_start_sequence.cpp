// The harness's own check: the application's start sequence on a real X server, on a fresh
// storage root, with its network clients on the loopback server.
#include "xvfb/xvfb_app.h"

#include "config/config_manager.h"
#include "ui/pages/onboarding_page.h"

#include <QGuiApplication>
#include <QImage>
#include <QStackedWidget>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

xvfb::LoopbackServices* services = nullptr;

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
        QCOMPARE(shot.size(), window->size() * window->devicePixelRatio());
    }

    void start_up_update_check_asks_the_loopback_manifest()
    {
        // A first start has never checked, so the deferred start-up check is due at once.
        QTRY_VERIFY_WITH_TIMEOUT(manifest_requests() == 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(load_settings().contains("update_last_check_at"), 30000);
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot root;
    xvfb::LoopbackServices loopback;
    services = &loopback;
    loopback.server.route("/manifest.json", [](const TestRequest&) {
        return TestResponse::text(R"({"latest_version": "1.0.0"})");
    });
    loopback.install_before_start();
    TestStartSequence test;
    return xvfb::run_in_application(test, argc, argv, &loopback);
}

#include "test_start_sequence.moc"
