// Closing the running application while the donation page's supporters download waits on a
// server that holds its answer back: the process still ends within the close pass's bound.
#include "xvfb/xvfb_app.h"

#include "config/config_manager.h"
#include "core/shutdown_list.h"
#include "ui/pages/donate_page.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace velmoran;
using namespace velmoran::test;

namespace {

xvfb::LoopbackServices* services = nullptr;
// Set once the application's run has returned to main().
std::atomic<bool> run_returned{false};
QElapsedTimer since_close;

// Only a hang reaches it: the download alone would hold the close for two minutes.
constexpr int HANG_GUARD_MS = 180000;

int supporters_requests()
{
    int count = 0;
    for (const TestRequest& request : services->server.requests())
        count += request.path == "/supporters" ? 1 : 0;
    return count;
}

} // namespace

class TestDonatePageClose : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_supporters_download_is_waiting()
    {
        MainWindow* window = xvfb::main_window();
        QVERIFY(window);
        QTest::mouseClick(window->donate_button(), Qt::LeftButton);
        QVERIFY(window->donate_page);
        QCOMPARE(window->content_stack()->currentWidget(), static_cast<QWidget*>(window->donate_page));
        QTRY_COMPARE_WITH_TIMEOUT(supporters_requests(), 1, 20000);
        QTest::qWait(300);
        QVERIFY(window->donate_page->fetch_running());
        QVERIFY(shutdown::running_count() >= 1);
        QVERIFY(!xvfb::capture(window, QStringLiteral("donate_page_waiting_for_supporters")).isEmpty());
    }

    void cleanupTestCase()
    {
        // The harness closes the window right after this. A fetch left running past the join at
        // exit would end the process without returning here; the watchdog makes a hang a failure.
        since_close.start();
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(HANG_GUARD_MS));
            if (!run_returned.load()) {
                std::fprintf(stderr, "FAIL: the application did not end within %d ms of its close.\n", HANG_GUARD_MS);
                std::fflush(stderr);
                std::_Exit(3);
            }
        }).detach();
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot root;
    update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
    xvfb::LoopbackServices loopback;
    services = &loopback;
    loopback.server.route("/manifest.json", [](const TestRequest&) {
        return TestResponse::text(R"({"latest_version": "1.0.0"})");
    });
    loopback.server.route("/supporters", [](const TestRequest&) {
        // The answer comes one byte a second: never silent long enough for the read time-out,
        // so only the stop asked at close ends the download early.
        TestResponse response = TestResponse::text(QByteArray(120, ' ') + R"({"supporters": ["Never shown"]})");
        response.piece_size = 1;
        response.piece_interval = std::chrono::milliseconds(1000);
        return response;
    });
    loopback.install_before_start();
    set_supporters_source(
        SupportersSource{{loopback.server.url(QStringLiteral("/supporters"))}, loopback.server.ca_file()});
    TestDonatePageClose test;
    const int result = xvfb::run_in_application(test, argc, argv, &loopback);
    run_returned = true;
    const qint64 elapsed = since_close.elapsed();
    std::fprintf(stderr, "The application ended %lld ms after its close began.\n", static_cast<long long>(elapsed));
    if (result == 0 && shutdown::running_count() != 0)
        return 2;
    return result;
}

#include "test_donate_page_close.moc"
