/*
 * Opens the main window on a simulated 1366 x 728 screen and checks that it stays within it, both
 * on a first opening and with a placement saved on a larger monitor. The entry point sets up
 * temporary storage and the screen before the application exists, then hands the test object to Qt
 * Test. Each test shows a window, waits for its placement to be armed, and only then measures it.
 */
#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"

#include "ui/theme.h"
#include "ui/window_placement.h"

#include "util/json_text.h"

#include <QFrame>

using namespace velmoran;

// A screen smaller than the window's default size and minimum.
class TestMainWindowLaptop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test, so the windows of both tests share this
    // language, theme and schema.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        DatabaseManager::initialize_schema();
        test::use_quiet_startup_steps();
    }

    void first_open_fits_the_screen_and_is_centred()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.placement()->armed());
        QCoreApplication::processEvents();
        QCOMPARE(window.size(), QSize(1229, 640));
        const QRect frame = window.frameGeometry();
        // The screen's centre is 1366 / 2 = 683 by 728 / 2 = 364; three pixels of slack absorb
        // rounding and uneven frame margins.
        QVERIFY2(std::abs(frame.center().x() - 683) <= 3 && std::abs(frame.center().y() - 364) <= 3,
                 qPrintable(QStringLiteral("%1,%2").arg(frame.center().x()).arg(frame.center().y())));
        QCOMPARE(window.sidebar()->width(), 280);
    }

    // A place saved on a large monitor that is gone: the window comes back inside the laptop's
    // available area with its native frame, maximized or not, and its minimum leaves the frame
    // room, or the window manager could not fit it and its bottom edge would be cut.
    void a_place_from_a_large_screen_fits_the_laptop_with_its_frame_data()
    {
        QTest::addColumn<bool>("maximized");
        QTest::newRow("maximized") << true;
        QTest::newRow("normal") << false;
    }
    void a_place_from_a_large_screen_fits_the_laptop_with_its_frame()
    {
        QFETCH(bool, maximized);
        SettingsRecord settings = load_settings();
        // Both 1840 and 1000 exceed the 1366 x 728 screen, so a window restored unchanged would
        // fail the containment check below.
        settings["window_placements"]["main_window"] = json::parse(
            QStringLiteral(R"({"version": 2, "screen_name": "Desk", "normal_geometry": [40, 30, 1840, 1000],
                              "maximized": %1})")
                .arg(maximized ? QStringLiteral("true") : QStringLiteral("false"))
                .toUtf8());
        MainWindow window(settings);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.placement()->armed());
        QCoreApplication::processEvents();
        QCOMPARE(window.isMaximized(), maximized);
        const QRect available = window.screen()->availableGeometry();
        const QMargins frame = test::frame_margins_of(window);
        // With no title bar the margins could be zero, and the checks below would no longer show
        // that room is left for a frame.
        QVERIFY(frame.top() > 0);
        // A widget's minimum size excludes the native frame, so the margins are added before
        // comparing with the available area.
        const QSize minimum = window.minimumSize().grownBy(frame);
        QVERIFY2(minimum.width() <= available.width() && minimum.height() <= available.height(),
                 qPrintable(QStringLiteral("minimum %1 x %2 with its frame").arg(minimum.width()).arg(minimum.height())));
        QVERIFY2(available.contains(window.frameGeometry()),
                 qPrintable(QStringLiteral("frame %1,%2 %3 x %4")
                                .arg(window.frameGeometry().x())
                                .arg(window.frameGeometry().y())
                                .arg(window.frameGeometry().width())
                                .arg(window.frameGeometry().height())));
        // Fitting the screen is not enough: a window smaller than its layout's minimum hint would
        // squeeze or clip its content.
        const QSize content = window.minimumSizeHint();
        QVERIFY(content.width() <= window.width() && content.height() <= window.height());
    }
};

int main(int argc, char** argv)
{
    // Declared first, the storage outlives the application and the test object, since locals are
    // destroyed in reverse order.
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Laptop"), QRect(0, 0, 1366, 728)}});
    QApplication app(argc, argv);
    TestMainWindowLaptop test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_laptop.moc"
