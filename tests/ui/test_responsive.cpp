/*
 * Exercises the window-sizing helpers and the width-driven mode switching on four simulated
 * screens, so that each expected size and position is an exact number. Most tests build their
 * windows on the stack, put them on a screen by name and compare the geometry after one call.
 * Others show a window and let the event filter, installed once for the whole run, do the work
 * through the event loop. That filter, the cursor position and the temporary settings storage are
 * shared by the tests. The simulated screens must be set up before the QApplication exists, which
 * main takes care of.
 */
#include "offscreen_screens.h"
#include "support/temp_storage.h"
#include "ui/responsive.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "util/json_text.h"

#include <stdexcept>

namespace velmoran::test {

// Stands for the application's own window classes (they live in the velmoran namespace).
class ProbeDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
};

// Q_OBJECT gives each probe class a meta-object name of its own, here velmoran::test::ProbeWindow.
// Without it, metaObject()->className() would report the plain Qt base class.
class ProbeWindow : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

} // namespace velmoran::test

using namespace velmoran;
using velmoran::test::ProbeDialog;
using velmoran::test::ProbeWindow;

namespace {

// The four screens stand side by side without gaps: 1280 + 1366 = 2646, and 2646 + 1920 = 4566.
// Changing one width means moving every screen to its right, and the expected sizes in the tests
// follow from these numbers too.
const QRect SMALL(0, 0, 1280, 720);
const QRect LAPTOP(1280, 0, 1366, 728);
const QRect WIDE(2646, 0, 1920, 1080);
const QRect NARROW(4566, 0, 500, 800);

// Puts a top-level widget on a screen without showing it. A name that matches no screen leaves the
// widget where it was and reports nothing, so a misspelt name shows up only as a wrong size later.
void put_on(QWidget& widget, const QString& screen_name)
{
    // Asking for the id forces the native window into being; before that windowHandle() may be
    // null and the setScreen call below would dereference it.
    widget.winId();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == screen_name)
            widget.windowHandle()->setScreen(screen);
    }
}

// The plain boundaries are 716 and 916. The tests expect a margin of 20 around each: entering from
// below takes 736 or 936, leaving downwards takes a width under 696 or 896.
QList<ResponsiveModeController::Breakpoint> layout_modes()
{
    // Given out of order on purpose: the controller sorts them.
    return {{916, QStringLiteral("wide")}, {0, QStringLiteral("narrow")}, {716, QStringLiteral("medium")}};
}

} // namespace

class TestResponsive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot once before the others, so they can all rely on the filter and the
    // cursor position.
    void initTestCase()
    {
        // A first-time placement is centred on the screen under the cursor, so the cursor has to
        // rest on Small for the expected position of the keyed dialog to hold.
        QCursor::setPos(SMALL.center());
        install_auto_responsive_dialog_filter();
    }

    // On Small the limits are 0.92 * 1280 = 1177 (rounded down) and 0.9 * 720 = 648. The dialog's
    // own minimum height of 700 would not fit under 648, so the minimum drops to 420 x 360 while
    // the maximum stays unlimited.
    void a_dialog_minimum_is_relaxed_within_the_ratio_maximum()
    {
        QDialog dialog;
        put_on(dialog, QStringLiteral("Small"));
        dialog.setMinimumSize(900, 700);
        const QSize target = apply_responsive_window_bounds(&dialog, QSize(1400, 900), std::nullopt, 0.92, 0.9, true);
        QCOMPARE(target, QSize(1177, 648));
        QCOMPARE(dialog.minimumSize(), QSize(420, 360));
        QCOMPARE(dialog.size(), QSize(1177, 648));
        QCOMPARE(dialog.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    }

    // By default the minimum is only cut to the screen: 1024 fits into 1366, but 768 becomes 728.
    // With the last argument true it is relaxed to 420 x 360 instead, even though 1024 x 768 is
    // passed as the minimum.
    void a_plain_window_keeps_its_minimum_unless_asked()
    {
        QWidget window;
        put_on(window, QStringLiteral("Laptop"));
        window.setMinimumSize(1024, 768);
        apply_responsive_window_bounds(&window);
        QCOMPARE(window.minimumSize(), QSize(1024, 728));
        apply_responsive_window_bounds(&window, std::nullopt, QSize(1024, 768), 1.0, 1.0, false, true);
        QCOMPARE(window.minimumSize(), QSize(420, 360));
    }

    // The request of 900 x 900 would fit on Wide, so what limits it is the window's own maximum:
    // the width stops at 600, and the height at 240 rather than 100.
    void a_bounded_window_maximum_is_a_hard_limit()
    {
        QWidget window;
        put_on(window, QStringLiteral("Wide"));
        window.setMaximumSize(600, 100);
        const QSize target = apply_responsive_window_bounds(&window, QSize(900, 900), QSize(10, 10), 1.0, 1.0, true);
        // The window's own maximum counts as at least 320 x 240 here; it is not changed.
        QCOMPARE(target, QSize(600, 240));
        QCOMPARE(window.maximumSize(), QSize(600, 100));
    }

    void the_content_fit_width_follows_the_screen_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("width");
        QTest::newRow("500 px") << QStringLiteral("Narrow") << 460;
        QTest::newRow("1920 px") << QStringLiteral("Wide") << 480;
    }

    // Runs once per row of the matching _data slot. The QFETCH names must equal the column names
    // given there.
    void the_content_fit_width_follows_the_screen()
    {
        QFETCH(QString, screen);
        QFETCH(int, width);
        QDialog dialog;
        put_on(dialog, screen);
        QCOMPARE(ContentFitDialogPolicy().width_for(&dialog), width);
    }

    // The content needs far less than the screen offers, so the height is exactly the layout's
    // minimum, the 150 of the block plus the layout margins. Fixed means that minimum, maximum and
    // returned size are all equal.
    void a_short_content_fit_dialog_is_fixed_to_its_content()
    {
        QDialog dialog;
        put_on(dialog, QStringLiteral("Wide"));
        auto* layout = new QVBoxLayout(&dialog);
        auto* block = new QWidget(&dialog);
        block->setMinimumHeight(150);
        layout->addWidget(block);
        const QSize size = ContentFitDialogPolicy().apply(&dialog);
        QCOMPARE(size.width(), 480);
        QCOMPARE(size.height(), layout->totalMinimumSize().height());
        QCOMPARE(dialog.minimumSize(), size);
        QCOMPARE(dialog.maximumSize(), size);
        // These flags keep other code off the fitted size: the tests further down show that the
        // second stops the filter from clamping and the third stops the placement from being
        // remembered.
        for (const char* property : {"contentFitDialog", "disableAutoResponsiveClamp", "disableWindowPlacementPersistence"})
            QVERIFY(dialog.property(property).toBool());
    }

    // The block alone is 900 high, more than the 648 that 90 percent of Small allows. The dialog
    // therefore comes out 520 wide instead of 480, and its height is cut to 648.
    void a_tall_content_fit_dialog_is_widened_once_then_cut()
    {
        QDialog dialog;
        put_on(dialog, QStringLiteral("Small"));
        auto* layout = new QVBoxLayout(&dialog);
        auto* block = new QWidget(&dialog);
        block->setMinimumHeight(900);
        layout->addWidget(block);
        QCOMPARE(ContentFitDialogPolicy().apply(&dialog), QSize(520, 648));
    }

    // The simulated window frame is 2 pixels wide on each side. geometry() leaves the frame out,
    // so the expected numbers differ from the screen edges by those 2 pixels.
    void windows_are_kept_inside_their_available_area()
    {
        ProbeWindow window;
        window.setGeometry(SMALL.x() + 100, 100, 400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect inside = window.geometry();
        keep_window_within_available_geometry(&window);
        QCOMPARE(window.geometry(), inside);

        // Hanging off the right edge by its frame only: moved, not resized.
        window.setGeometry(SMALL.right() - 400 + 1, 100, 400, 300);
        keep_window_within_available_geometry(&window);
        // SMALL.right() is 1279, so the window was set to x = 880 and its content ended exactly at
        // 1279, with the frame 2 pixels beyond. Moving it to 878 brings the frame inside.
        QCOMPARE(window.geometry(), QRect(SMALL.right() - 400 - 1, 100, 400, 300));

        // Taller than the screen: shrunk so that the frame fits.
        window.setGeometry(100, 50, 400, 900);
        keep_window_within_available_geometry(&window);
        // The frame takes 2 pixels above and below: 2 + 716 + 2 = 720, the full screen height. The
        // window also has to move up from y = 50, while x and width stay.
        QCOMPARE(window.geometry(), QRect(100, 2, 400, 716));
    }

    void maximized_and_full_screen_windows_are_never_moved()
    {
        ProbeWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (const Qt::WindowState state : {Qt::WindowMaximized, Qt::WindowFullScreen}) {
            window.setWindowState(state);
            QTRY_VERIFY(window.windowState() & state);
            const QRect before = window.geometry();
            // The given area is small and far from the window, so any clamping at all would change
            // the geometry.
            keep_window_within_available_geometry(&window, QRect(5000, 5000, 100, 100));
            QCOMPARE(window.geometry(), before);
        }
    }

    void the_mode_controller_needs_a_mode()
    {
        try {
            // Both the exception type and its exact text are checked, so rewording the message
            // breaks this test.
            ResponsiveModeController controller({});
            QFAIL("an empty breakpoint list was accepted");
        } catch (const std::invalid_argument& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("ResponsiveModeController requires at least one mode"));
        }
    }

    // The margin only decides whether the current mode is left. Once it is, the plain boundaries
    // pick the new one.
    void modes_change_with_hysteresis_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("mode");
        QTest::newRow("narrow stays at 735") << 500 << 735 << QStringLiteral("narrow");
        QTest::newRow("narrow turns medium at 736") << 500 << 736 << QStringLiteral("medium");
        QTest::newRow("medium stays at 935") << 800 << 935 << QStringLiteral("medium");
        QTest::newRow("medium turns wide at 936") << 800 << 936 << QStringLiteral("wide");
        QTest::newRow("wide stays at 896") << 1000 << 896 << QStringLiteral("wide");
        QTest::newRow("wide falls to medium at 895") << 1000 << 895 << QStringLiteral("medium");
        QTest::newRow("medium stays at 696") << 800 << 696 << QStringLiteral("medium");
        QTest::newRow("medium falls to narrow at 695") << 800 << 695 << QStringLiteral("narrow");
        // 920 is past 736, so narrow is left, and the plain boundary 916 then gives wide although
        // 936 was not reached.
        QTest::newRow("narrow jumps to wide") << 500 << 920 << QStringLiteral("wide");
        // 700 is under 896, so wide is left; it is also under 716, which gives narrow even though
        // medium itself would have held down to 696.
        QTest::newRow("wide jumps to narrow") << 1000 << 700 << QStringLiteral("narrow");
        QTest::newRow("negative widths count as 0") << 800 << -50 << QStringLiteral("narrow");
    }

    void modes_change_with_hysteresis()
    {
        QFETCH(int, start);
        QFETCH(int, width);
        QFETCH(QString, mode);
        ResponsiveModeController controller(layout_modes());
        // There is no mode until the first width arrives. The first update below settles the start
        // mode, the second is the change under test; true makes each take effect at once.
        QVERIFY(!controller.mode());
        controller.update_width(start, true);
        controller.update_width(width, true);
        QCOMPARE(controller.mode().value_or(QString()), mode);
    }

    // With this option a rise ends at the highest mode whose entry width, boundary plus 20, has
    // been reached. 926 passes 736 but not 936 and gives medium, where the plain boundaries would
    // give wide.
    void rising_to_the_entered_mode_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("mode");
        QTest::newRow("narrow stays at 735") << 500 << 735 << QStringLiteral("narrow");
        QTest::newRow("narrow turns medium at 736") << 500 << 736 << QStringLiteral("medium");
        QTest::newRow("narrow jumps short of the wide entry: medium") << 656 << 926 << QStringLiteral("medium");
        QTest::newRow("narrow jumps to 935: medium") << 500 << 935 << QStringLiteral("medium");
        QTest::newRow("narrow jumps to the wide entry") << 656 << 936 << QStringLiteral("wide");
        QTest::newRow("narrow jumps past the wide entry") << 656 << 956 << QStringLiteral("wide");
        QTest::newRow("medium stays at 935") << 800 << 935 << QStringLiteral("medium");
        QTest::newRow("medium turns wide at 936") << 800 << 936 << QStringLiteral("wide");
        QTest::newRow("falling is unchanged: wide stays at 896") << 1000 << 896 << QStringLiteral("wide");
        QTest::newRow("falling is unchanged: wide to medium at 895") << 1000 << 895 << QStringLiteral("medium");
        QTest::newRow("falling is unchanged: wide jumps to narrow") << 1000 << 695 << QStringLiteral("narrow");
    }

    void rising_to_the_entered_mode()
    {
        QFETCH(int, start);
        QFETCH(int, width);
        QFETCH(QString, mode);
        ResponsiveModeController controller(layout_modes());
        controller.set_rise_to_entered_mode(true);
        controller.update_width(start, true);
        // The spy is created after the start width so that settling the first mode is not counted.
        QSignalSpy changes(&controller, &ResponsiveModeController::mode_changed);
        controller.update_width(width, true);
        QCOMPARE(controller.mode().value_or(QString()), mode);
        const char* start_mode = start < 716 ? "narrow" : start < 916 ? "medium" : "wide";
        // A jump from narrow straight to wide must be announced once, with no stop at medium in
        // between.
        QCOMPARE(changes.size(), mode == QLatin1String(start_mode) ? 0 : 1);
    }

    // Without the second argument a width is only noted and evaluated later from the event loop.
    // Of 700, 720 and 740 the last counts, and 740 is past 736.
    void a_burst_of_widths_is_evaluated_once()
    {
        ResponsiveModeController controller(layout_modes());
        controller.update_width(500, true);
        QSignalSpy changes(&controller, &ResponsiveModeController::mode_changed);
        for (const int width : {700, 720, 740})
            controller.update_width(width);
        // No events have been processed yet, so the old mode must still be in place.
        QCOMPARE(controller.mode().value_or(QString()), QStringLiteral("narrow"));
        QTRY_COMPARE(changes.size(), 1);
        QCOMPARE(changes[0][0].toString(), QStringLiteral("medium"));
        // Both widths are at or above 696, so medium holds, although 700 lies below the plain
        // boundary of 716.
        controller.update_width(725);
        controller.update_width(700);
        QTest::qWait(20);
        QCOMPARE(changes.size(), 1);
    }

    void the_filter_is_installed_once()
    {
        AutoResponsiveDialogFilter* first = install_auto_responsive_dialog_filter();
        QVERIFY(first);
        // A repeated call returns the existing filter and ignores the new ratios, so the 0.92 set
        // at the first installation remains.
        QCOMPARE(install_auto_responsive_dialog_filter(nullptr, 0.5, 0.5), first);
        QCOMPARE(first->max_width_ratio(), 0.92);
    }

    // The same limits as for the direct call on Small, this time applied by the filter when the
    // dialog is shown.
    void the_filter_clamps_application_windows_on_show()
    {
        ProbeDialog dialog;
        dialog.setMinimumSize(900, 700);
        dialog.resize(1400, 900);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.minimumSize(), QSize(420, 360));
        QCOMPARE(dialog.size(), QSize(1177, 648));
        // Without a key nothing is remembered.
        QVERIFY(!install_auto_responsive_dialog_filter()->controller_for(&dialog));
    }

    // Ownership decides here: a message box counts as an application window only when it belongs
    // to one. Even then a placement key does not make it resizable.
    void a_parentless_message_box_is_left_alone()
    {
        QMessageBox box;
        QVERIFY(!is_application_window(&box));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY(!install_auto_responsive_dialog_filter()->controller_for(&box));

        ProbeWindow owner;
        QMessageBox owned(&owner);
        QVERIFY(is_application_window(&owned));
        owned.setProperty("windowPlacementKey", QStringLiteral("boxed"));
        QVERIFY(!is_resizable_application_window(&owned));
    }

    void a_keyed_resizable_window_is_placed_and_remembered()
    {
        ProbeDialog dialog;
        // The blanks around the key are deliberate; the filter is expected to trim it and write
        // the trimmed key back to the property.
        dialog.setProperty("windowPlacementKey", QStringLiteral(" probe_dialog "));
        dialog.resize(500, 300);
        dialog.show();
        AutoResponsiveDialogFilter* filter = install_auto_responsive_dialog_filter();
        // The controller may appear and become armed only after events have run, so both are
        // polled. The null check has to come first.
        QTRY_VERIFY(filter->controller_for(&dialog) && filter->controller_for(&dialog)->armed());
        QCOMPARE(dialog.property("windowPlacementKey").toString(), QStringLiteral("probe_dialog"));
        // First open: centred on the screen under the cursor.
        QCOMPARE(dialog.geometry(), QRect(390, 210, 500, 300));

        // move() positions the frame, while the stored geometry is that of the content. With a 2
        // pixel frame, 100, 100 is therefore remembered as 102, 102.
        dialog.move(100, 100);
        // Saving happens some time after the move, so the settings are read again and again until
        // the entry turns up.
        QTRY_VERIFY_WITH_TIMEOUT(load_settings()["window_placements"].contains("probe_dialog"), 2000);
        const SettingsRecord record = load_settings()["window_placements"]["probe_dialog"];
        QVERIFY(record["normal_geometry"] == SettingsRecord::array({102, 102, 500, 300}));

        // Shown again after being hidden: put back at its remembered place.
        dialog.hide();
        // A change made while hidden must not replace the remembered place, so showing the dialog
        // has to undo it.
        dialog.setGeometry(600, 400, 500, 300);
        dialog.show();
        QTRY_COMPARE(dialog.geometry(), QRect(102, 102, 500, 300));
        QTRY_VERIFY(filter->controller_for(&dialog)->armed());
    }

    void fixed_and_opted_out_windows_are_not_remembered()
    {
        AutoResponsiveDialogFilter* filter = install_auto_responsive_dialog_filter();
        ProbeDialog fixed;
        fixed.setProperty("windowPlacementKey", QStringLiteral("fixed_probe"));
        fixed.setFixedSize(400, 300);
        ProbeDialog opted_out;
        opted_out.setProperty("windowPlacementKey", QStringLiteral("opted_out_probe"));
        opted_out.setProperty("disableWindowPlacementPersistence", true);
        for (ProbeDialog* dialog : {&fixed, &opted_out}) {
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            // Gives delayed work a chance to run, so that a controller created late would still be
            // noticed.
            QTest::qWait(20);
            QVERIFY(!filter->controller_for(dialog));
            QVERIFY(!dialog->property("_velmoranWindowPlacementManaged").isValid());
        }
    }

    // The minimum height of 700 exceeds the 648 allowed on Small, so an active clamp would have
    // lowered the minimum to 420 x 360.
    void content_fit_dialogs_are_left_alone()
    {
        ProbeDialog dialog;
        dialog.setProperty("disableAutoResponsiveClamp", true);
        dialog.setMinimumSize(900, 700);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.minimumSize(), QSize(900, 700));
    }
};

int main(int argc, char** argv)
{
    // Declared first and so destroyed last: the storage outlives the application and the tests
    // that write settings to it.
    velmoran::test::TemporaryStorageRoot storage;
    // Qt creates its platform and screens while QApplication is constructed, so the screen setup
    // has to come before that.
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Small"), SMALL},
                                                           {QStringLiteral("Laptop"), LAPTOP},
                                                           {QStringLiteral("Wide"), WIDE},
                                                           {QStringLiteral("Narrow"), NARROW}});
    QApplication app(argc, argv);
    TestResponsive test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_responsive.moc"
