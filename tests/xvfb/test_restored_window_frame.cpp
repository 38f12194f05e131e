// The main window restored on a laptop's 1366 x 768 screen after it was last used at 1024 x 768 on
// a 1920 x 1080 one, under a window manager that draws frames (openbox): the frame, title bar
// included, lies on the screen, so the window can be moved and maximised by it. Without a window
// manager the frame is empty and the check would prove nothing; the test is skipped then.
#include "xvfb/xvfb_app.h"

#include "config/config_manager.h"

#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <sys/types.h>

using namespace velmoran;
using namespace velmoran::test;

namespace {

QString described(const QRect& rect)
{
    return QStringLiteral("(%1, %2) %3 x %4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace

class TestRestoredWindowFrame : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_frame_of_the_restored_window_is_on_the_screen()
    {
        MainWindow* window = xvfb::main_window();
        QVERIFY(window);
        QCOMPARE(window->screen()->geometry().size(), QSize(1366, 768));
        const QRect available = window->screen()->availableGeometry();
        // The window manager frames the window a moment after it is shown.
        QTRY_VERIFY_WITH_TIMEOUT(window->frameGeometry().top() < window->geometry().top(), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(available.contains(window->frameGeometry()),
                                  qPrintable(QStringLiteral("frame %1, client %2, screen %3")
                                                 .arg(described(window->frameGeometry()), described(window->geometry()),
                                                      described(available))),
                                  5000);
        // The saved width still fits; only the height gave way to the frame.
        QCOMPARE(window->width(), 1024);
        QVERIFY(!window->isMaximized());
        QVERIFY(!xvfb::capture(window, QStringLiteral("restored_window_1366x768")).isEmpty());
    }
};

int main(int argc, char** argv)
{
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (qEnvironmentVariableIsEmpty("DISPLAY") || openbox.isEmpty()) {
        std::fprintf(stderr, "SKIP: needs an X display and openbox (Debian package openbox).\n");
        return xvfb::SKIP_EXIT_CODE;
    }
    TemporaryStorageRoot root;
    // What a 1024 x 768 window on a 1920 x 1080 screen left behind.
    update_settings([](SettingsRecord& settings) {
        settings["onboarding_done"] = true;
        settings["window_placements_version"] = 2;
        settings["window_placements"]["main_window"] = {
            {"version", 2},
            {"surface_key", "main_window"},
            {"screen_name", "HDMI-1"},
            {"available_geometry", {0, 0, 1920, 1080}},
            {"normal_geometry", {448, 156, 1024, 768}},
            {"maximized", false}};
    });
    qint64 manager = 0;
    if (!QProcess::startDetached(openbox, {}, QString(), &manager)) {
        std::fprintf(stderr, "openbox did not start.\n");
        return 1;
    }
    // Time to take the screen over before the first window is mapped.
    QThread::msleep(1500);
    TestRestoredWindowFrame test;
    const int result = xvfb::run_in_application(test, argc, argv);
    ::kill(static_cast<pid_t>(manager), SIGTERM);
    return result;
}

#include "test_restored_window_frame.moc"
