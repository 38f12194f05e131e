/*
 * Checks how window rectangles are restored, fitted to a screen, captured and saved, using three
 * simulated screens laid side by side. `main` sets up a temporary storage root and the screens
 * before it creates the application, and `initTestCase` confirms the layout that the expected
 * coordinates rely on. Restore tests hand `restore_or_place` a settings record and compare the
 * resulting geometry. Tests of delayed saving attach a controller through `MemorySettings`, move
 * the window, and count the writes as the event loop runs. One test near the end goes through the
 * real settings functions instead.
 */
#include "offscreen_screens.h"
#include "support/temp_storage.h"
#include "ui/window_placement.h"
#include "util/json_text.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <memory>
#include <stdexcept>

using namespace velmoran;

namespace {

// Laptop first: the cursor sits on it, so it is every parentless window's first-open screen.
const QRect LAPTOP(0, 0, 1366, 728);
// Starts where the laptop ends, at x = 1366, so a rectangle with x = 1466 lies 100 px inside this
// screen. Several expected positions are written as offsets from `WIDE.x()`.
const QRect WIDE(1366, 0, 1920, 1080);
// Begins at 1366 + 1920 = 3286. It is small enough that ordinary dialog sizes cannot fit, which
// exercises the last cap on size.
const QRect TINY(3286, 0, 300, 200);

QScreen* screen_named(const QString& name)
{
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == name)
            return screen;
    }
    // A null result means that no screen has this name. `initTestCase` has already required the
    // laptop to exist before a test looks it up.
    return nullptr;
}

// Settings held in memory; every update is counted as one write of the settings file.
struct MemorySettings {
    // Starts as an empty object rather than null, so a manager's first read sees valid settings
    // with no placements.
    SettingsRecord record = SettingsRecord::object();
    int writes = 0;

    WindowPlacementManager manager()
    {
        // Both callbacks hold `this`, so the `MemorySettings` must outlive whatever still uses
        // them. The tests that attach a controller declare it before the window, so that it is
        // destroyed after the window.
        return WindowPlacementManager([this] { return record; },
                                      [this](const std::function<void(SettingsRecord&)>& mutate) {
                                          // The change is made on a copy and stored afterwards. If
                                          // `mutate` throws, the record stays as it was and no
                                          // write is counted. A call that changes nothing still
                                          // counts as a write.
                                          SettingsRecord copy = record;
                                          mutate(copy);
                                          record = copy;
                                          ++writes;
                                          return copy;
                                      });
    }
};

// Comparing the serialized text lets a failed `QCOMPARE` print both values.
QString dumped(const SettingsRecord& value)
{
    return QString::fromStdString(json::dump(value));
}

SettingsRecord record_json(const char* text)
{
    return json::parse(QByteArray(text));
}

// Builds the nesting that saved placements use. The key is taken literally, so it has to be the
// form the manager looks up, without surrounding spaces.
SettingsRecord placements_with(const std::string& key, const SettingsRecord& record)
{
    SettingsRecord settings = SettingsRecord::object();
    settings["window_placements"][key] = record;
    return settings;
}

WindowPlacementSpec main_window_spec()
{
    WindowPlacementSpec spec;
    // The spaces are deliberate. Other tests store their record under `main_window`, so finding it
    // proves that the key is trimmed before the lookup.
    spec.key = QStringLiteral("  main_window ");
    spec.default_size = QSize(1460, 840);
    spec.min_size = QSize(900, 600);
    spec.first_open_max_width_ratio = 0.9;
    spec.first_open_max_height_ratio = 0.88;
    spec.remember_maximized = true;
    return spec;
}

} // namespace

// Qt Test runs the private slots by name: `initTestCase` goes first, and a slot ending in `_data`
// supplies the rows for the test it is named after. The class is declared in a source file, so the
// generated `.moc` has to be included at the end.
class TestWindowPlacement : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here stops the whole run, which is better than a string of misleading geometry
        // failures from a wrong screen layout.
        QCOMPARE(QGuiApplication::screens().size(), 3);
        // Windows without a parent open on the screen under the cursor, so the cursor position is
        // part of the fixture. Tests that expect laptop coordinates break if it moves.
        QCursor::setPos(LAPTOP.center());
        QCOMPARE(QGuiApplication::screenAt(QCursor::pos())->name(), QStringLiteral("Laptop"));
    }

    void first_open_is_bounded_by_the_first_open_ratios_and_centred()
    {
        QWidget window;
        MemorySettings settings;
        const SettingsRecord empty = SettingsRecord::object();
        // False means that no saved rectangle was restored. The window is still placed: the
        // default 1460 x 840 exceeds both limits, so the ratios decide. 1229.4 and 640.64 lose
        // their fractions, and the spare 137 and 88 px are halved to offsets of 68 and 44.
        QVERIFY(!settings.manager().restore_or_place(&window, main_window_spec(), &empty));
        // 0.9 x 1366 and 0.88 x 728, centred on the screen under the cursor.
        QCOMPARE(window.geometry(), QRect(68, 44, 1229, 640));
        // The policy's minimum stays as it is because 900 x 600 fits inside the 1229 x 640 opening
        // size.
        QCOMPARE(window.minimumSize(), QSize(900, 600));
    }

    void first_open_follows_the_parent_screen()
    {
        QWidget parent;
        parent.setGeometry(WIDE.x() + 100, 100, 400, 300);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        // Without `Qt::Window` a widget with a parent would be embedded in it, and its geometry
        // would be relative to the parent instead of the desktop.
        QWidget child(&parent, Qt::Window);
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("dialog");
        spec.default_size = QSize(600, 400);
        const SettingsRecord empty = SettingsRecord::object();
        QVERIFY(!WindowPlacementManager().restore_or_place(&child, spec, &empty));
        // The cursor is still on the laptop, so landing here shows that the parent's screen takes
        // precedence. The offsets centre the default size: (1920 - 600) / 2 = 660 and (1080 - 400)
        // / 2 = 340.
        QCOMPARE(child.geometry(), QRect(WIDE.x() + 660, 340, 600, 400));
    }

    void records_are_read_by_version_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<bool>("restored");
        QTest::newRow("version 2") << QByteArray(R"({"version": 2, "screen_name": "Wide", "normal_geometry": [1466, 50, 700, 500]})") << true;
        QTest::newRow("version 1") << QByteArray(R"({"version": 1, "screen_name": "Wide", "normal_geometry": [1466, 50, 700, 500]})") << true;
        // Numbers stored as text are accepted, even with spaces around them, both for the version
        // and inside the rectangle.
        QTest::newRow("numeric text") << QByteArray(R"({"version": " 2 ", "screen_name": "Wide", "normal_geometry": ["1466", 50, 700, 500]})") << true;
        QTest::newRow("version 3") << QByteArray(R"({"version": 3, "screen_name": "Wide", "normal_geometry": [1466, 50, 700, 500]})") << false;
        QTest::newRow("version 0") << QByteArray(R"({"version": 0, "normal_geometry": [1466, 50, 700, 500]})") << false;
        QTest::newRow("no version") << QByteArray(R"({"screen_name": "Wide", "normal_geometry": [1466, 50, 700, 500]})") << false;
        QTest::newRow("three values") << QByteArray(R"({"version": 2, "screen_name": "Wide", "normal_geometry": [1466, 50, 700]})") << false;
        // A rectangle without area is rejected as a whole; its valid position is not used with
        // another width.
        QTest::newRow("zero width") << QByteArray(R"({"version": 2, "screen_name": "Wide", "normal_geometry": [1466, 50, 0, 500]})") << false;
        QTest::newRow("word") << QByteArray(R"({"version": 2, "screen_name": "Wide", "normal_geometry": [1466, "x", 700, 500]})") << false;
        // The placement entry itself is an array here, so the reader has to check the type before
        // it looks up any field.
        QTest::newRow("not an object") << QByteArray(R"([2, "Wide"])") << false;
    }

    void records_are_read_by_version()
    {
        QFETCH(QByteArray, record);
        QFETCH(bool, restored);
        QWidget window;
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("note_editor");
        spec.default_size = QSize(500, 300);
        const SettingsRecord settings = placements_with("note_editor", json::parse(record));
        QCOMPARE(WindowPlacementManager().restore_or_place(&window, spec, &settings), restored);
        // Rejected rows check the default size alone. Where the window then opens is a separate
        // question, because a screen name may still count when the rectangle does not.
        if (restored)
            QCOMPARE(window.geometry(), QRect(1466, 50, 700, 500));
        else
            QCOMPARE(window.size(), QSize(500, 300));
    }

    void an_unreadable_geometry_still_opens_on_the_named_screen()
    {
        QWidget window;
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("note_editor");
        spec.default_size = QSize(500, 300);
        const SettingsRecord settings =
            placements_with("note_editor", record_json(R"({"version": 2, "screen_name": "Wide", "normal_geometry": []})"));
        // The result is false because no rectangle could be restored, yet the record's screen name
        // is still used. The window is centred on the wide screen, at (1920 - 500) / 2 = 710 and
        // (1080 - 300) / 2 = 390, not on the laptop under the cursor.
        QVERIFY(!WindowPlacementManager().restore_or_place(&window, spec, &settings));
        QCOMPARE(window.geometry(), QRect(WIDE.x() + 710, 390, 500, 300));
    }

    void a_record_from_a_missing_screen_is_clamped_into_the_first_open_screen()
    {
        QWidget window;
        WindowPlacementSpec spec = main_window_spec();
        const SettingsRecord settings = placements_with(
            "main_window",
            record_json(R"({"version": 2, "screen_name": "Gone", "normal_geometry": [5000, 40, 800, 600], "maximized": true})"));
        // A missing screen does not make the record unusable, so this counts as a restore. The
        // width goes from 800 to the minimum 900, x = 5000 is pulled back to 1366 - 900 = 466, and
        // y = 40 already fits.
        QVERIFY(WindowPlacementManager().restore_or_place(&window, spec, &settings));
        // Raised to the policy's minimum width and kept as far right as the laptop allows, not
        // centred; the record's state is restored.
        QCOMPARE(window.normalGeometry(), QRect(466, 40, 900, 600));
        // The rectangle above is read through `normalGeometry()` because a maximized window's
        // `geometry()` is not the rectangle it returns to.
        QVERIFY(window.isMaximized());
    }

    void a_saved_rectangle_larger_than_the_screen_is_shrunk_with_its_minimum()
    {
        QWidget window;
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("export_project");
        // Larger than the laptop's 1366 x 728 in both directions, so applying this minimum
        // unchanged would force the window past the screen edges.
        spec.min_size = QSize(1400, 800);
        const SettingsRecord settings = placements_with(
            "export_project",
            record_json(R"({"version": 2, "screen_name": "Laptop", "normal_geometry": [-50, -20, 2000, 1000]})"));
        QVERIFY(WindowPlacementManager().restore_or_place(&window, spec, &settings));
        QCOMPARE(window.geometry(), LAPTOP);
        // The minimum shrinks along with the rectangle. Otherwise Qt would enlarge the window
        // again to 1400 x 800.
        QCOMPARE(window.minimumSize(), LAPTOP.size());
    }

    // Once the native frame is known (the window shown), the frame, title bar included, fits the
    // available area, and so does the minimum with it: a minimum as large as the screen left the
    // window manager no way to fit a maximized window, whose bottom edge was then cut.
    void a_shown_window_fits_its_frame_into_the_screen_data()
    {
        QTest::addColumn<bool>("maximized");
        QTest::newRow("normal") << false;
        QTest::newRow("maximized") << true;
    }
    void a_shown_window_fits_its_frame_into_the_screen()
    {
        QFETCH(bool, maximized);
        MemorySettings settings;
        settings.record = placements_with(
            "export_project",
            record_json(maximized ? R"({"version": 2, "screen_name": "Laptop", "normal_geometry": [-50, -20, 2000, 1000], "maximized": true})"
                                  : R"({"version": 2, "screen_name": "Laptop", "normal_geometry": [-50, -20, 2000, 1000]})"));
        QWidget window;
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("export_project");
        spec.min_size = QSize(1400, 800);
        spec.remember_maximized = true;
        // Nothing else in this test restores the record, so attaching with the default arguments
        // has to do so. The margins of the native frame are not known until the window is shown.
        settings.manager().attach(&window, spec);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.isMaximized(), maximized);
        const QMargins frame = test::frame_margins_of(window);
        // Guards the checks below: without a title bar they would pass even if the frame were
        // ignored.
        QVERIFY(frame.top() > 0);
        // The laptop starts at the origin, so containing a rectangle placed at (0, 0) is purely a
        // size test for the minimum plus its frame. The check is retried because the correction
        // may arrive with later events.
        QTRY_VERIFY(LAPTOP.contains(QRect(QPoint(0, 0), window.minimumSize().grownBy(frame))));
        QTRY_VERIFY(LAPTOP.contains(window.frameGeometry()));
        // Restoring and fitting the window are not user changes, so neither may write the
        // settings.
        QCOMPARE(settings.writes, 0);
    }

    void the_ratio_floors_never_exceed_a_tiny_screen()
    {
        QWidget window;
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("tag_manager");
        spec.default_size = QSize(800, 600);
        spec.first_open_max_width_ratio = 0.5;
        spec.first_open_max_height_ratio = 0.5;
        const SettingsRecord settings = placements_with(
            "tag_manager", record_json(R"({"version": 2, "screen_name": "Tiny", "normal_geometry": "lost"})"));
        // The rectangle is text and cannot be read, so the first-open rules apply on the named
        // screen. Half of 300 x 200 would be 150 x 100, but a lower bound on the limited size
        // lifts it, and the screen caps that bound, which leaves the full 300 x 200.
        QVERIFY(!WindowPlacementManager().restore_or_place(&window, spec, &settings));
        QCOMPARE(window.geometry(), TINY);
    }

    void maximized_state_is_remembered_only_when_the_policy_asks()
    {
        for (const bool remember : {true, false}) {
            QWidget window;
            // Set before maximizing, so that the window has a known normal rectangle for the
            // capture to find.
            window.setGeometry(200, 100, 640, 400);
            window.showMaximized();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            WindowPlacementSpec spec;
            spec.key = QStringLiteral("semantic_search");
            spec.remember_maximized = remember;
            SettingsRecord settings = SettingsRecord::object();
            const std::optional<SettingsRecord> record =
                WindowPlacementManager().capture_into_settings(&window, spec, settings);
            QVERIFY(record);
            // The window is maximized in both passes. When the policy does not ask for the state,
            // the record says false instead of leaving the field out.
            QCOMPARE((*record)["maximized"].get<bool>(), remember);
            QCOMPARE(dumped((*record)["normal_geometry"]), dumped(SettingsRecord::array({200, 100, 640, 400})));
            QCOMPARE((*record)["screen_name"].get<std::string>(), std::string("Laptop"));
            QCOMPARE(dumped((*record)["available_geometry"]), dumped(SettingsRecord::array({0, 0, 1366, 728})));
            QCOMPARE(settings["window_placements_version"].get<int>(), 2);

            QWidget reopened;
            QVERIFY(WindowPlacementManager().restore_or_place(&reopened, spec, &settings));
            QCOMPARE(reopened.isMaximized(), remember);
            reopened.show();
            QVERIFY(QTest::qWaitForWindowExposed(&reopened));
            // Leaving the maximized state reveals whether the normal rectangle survived the round
            // trip. The window system may apply the change later, hence the retried comparison.
            reopened.showNormal();
            QTRY_COMPARE(reopened.geometry(), QRect(200, 100, 640, 400));
        }
    }

    void minimized_and_full_screen_windows_are_not_captured()
    {
        QWidget window;
        window.setGeometry(100, 100, 500, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("ocr_component");
        for (const Qt::WindowState state : {Qt::WindowMinimized, Qt::WindowFullScreen}) {
            window.setWindowState(state);
            // Another window's entry is present so that the comparison below shows that a refused
            // capture leaves the settings entirely alone, without adding a version field either.
            SettingsRecord settings = record_json(R"({"window_placements": {"other": {"version": 2}}})");
            const SettingsRecord before = settings;
            QVERIFY(!WindowPlacementManager().capture_into_settings(&window, spec, settings));
            QCOMPARE(dumped(settings), dumped(before));
        }
    }

    void an_old_class_name_record_is_found_and_dropped_on_the_next_save()
    {
        SettingsRecord settings = record_json(R"({"window_placements": {
            "velmoran.ui.components.metadata_confirm_dialog.ManualMetadataDialog":
                {"version": 2, "screen_name": "Laptop", "normal_geometry": [10, 20, 600, 400]},
            "velmoran.ui.components.metadata_form.MetadataFormDialog": "not a record",
            "keep_me": {"version": 2}}})");
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("metadata_form");
        // Both older names belong to `metadata_form`. The one holding plain text is passed over,
        // and the lookup goes on to the one with a usable record.
        const std::optional<SettingsRecord> found = WindowPlacementManager::placement_from_settings(settings, spec);
        QVERIFY(found);
        QCOMPARE(dumped((*found)["normal_geometry"]), dumped(SettingsRecord::array({10, 20, 600, 400})));

        QWidget window;
        QVERIFY(WindowPlacementManager().restore_or_place(&window, spec, &settings));
        QVERIFY(WindowPlacementManager().capture_into_settings(&window, spec, settings));
        const SettingsRecord& placements = settings["window_placements"];
        // Three entries went in. Saving removes both older names, even the unusable one, and adds
        // `metadata_form`; the unrelated `keep_me` stays, which makes two.
        QCOMPARE(placements.size(), std::size_t(2));
        QVERIFY(placements.contains("metadata_form"));
        QVERIFY(placements.contains("keep_me"));
    }

    void legacy_geometry_values_are_read_and_written()
    {
        QWidget source;
        source.setGeometry(300, 200, 700, 450);
        source.show();
        QVERIFY(QTest::qWaitForWindowExposed(&source));
        WindowPlacementSpec spec = main_window_spec();
        // The 900 x 600 minimum would enlarge the 700 x 450 rectangle and hide whether the older
        // value was read exactly.
        spec.min_size.reset();
        spec.legacy_geometry_key = QStringLiteral("main_window_geometry");
        spec.legacy_maximized_key = QStringLiteral("main_window_maximized");
        SettingsRecord settings = SettingsRecord::object();
        // The older format is Qt's own `saveGeometry()` data written as hex text. There is no
        // entry under `window_placements`, so a restore has to come from this value.
        settings["main_window_geometry"] = source.saveGeometry().toHex().toStdString();
        settings["main_window_maximized"] = false;

        QWidget restored;
        QVERIFY(WindowPlacementManager().restore_or_place(&restored, spec, &settings));
        QCOMPARE(restored.geometry(), QRect(300, 200, 700, 450));

        // These fail in different ways: text that is not hex, an odd number of digits, and valid
        // hex that decodes to just two bytes, too short for Qt's geometry data.
        for (const char* broken : {"not hex", "abc", "ffff"}) {
            settings["main_window_geometry"] = broken;
            QWidget fresh;
            QVERIFY(!WindowPlacementManager().restore_or_place(&fresh, spec, &settings));
        }

        // The older key still holds the last broken value, so the comparison below also proves
        // that capturing replaces it.
        QVERIFY(WindowPlacementManager().capture_into_settings(&source, spec, settings));
        QCOMPARE(json::to_qstring(settings["main_window_geometry"].get<std::string>()),
                 QString::fromLatin1(source.saveGeometry().toHex()));
        QCOMPARE(settings["main_window_maximized"].get<bool>(), false);
    }

    void attach_refuses_a_blank_key()
    {
        QWidget window;
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("   ");
        try {
            WindowPlacementManager().attach(&window, spec);
            QFAIL("attach accepted a blank key");
        } catch (const std::invalid_argument& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Window placement requires a stable, non-empty key"));
        }
        // The key is rejected before the window is marked as managed, so a failed attach leaves no
        // trace on it.
        QVERIFY(!window.property("_velmoranWindowPlacementManaged").isValid());
    }

    void a_burst_of_moves_is_saved_once_after_the_delay()
    {
        MemorySettings settings;
        QWidget window;
        window.setGeometry(100, 100, 500, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("note_editor");
        WindowPlacementController* controller =
            settings.manager().attach(&window, spec, nullptr, false, true);
        QVERIFY(controller->armed());
        QCOMPARE(window.property("_velmoranWindowPlacementKey").toString(), QStringLiteral("note_editor"));
        // The moves are 50 ms apart and end at x = 200. All five fall within the save delay, so no
        // write may have happened when the loop ends.
        for (int i = 1; i <= 5; ++i) {
            window.move(100 + 20 * i, 100);
            QTest::qWait(50);
        }
        QCOMPARE(settings.writes, 0);
        QTRY_COMPARE_WITH_TIMEOUT(settings.writes, 1, 1000);
        // Waits longer than the save delay, so a second write left over from the burst would show
        // up in the count.
        QTest::qWait(600);
        QCOMPARE(settings.writes, 1);
        // move() places the frame; the record holds the client rectangle inside the 2 px frame.
        QCOMPARE(dumped(settings.record["window_placements"]["note_editor"]["normal_geometry"]),
                 dumped(SettingsRecord::array({202, 102, 500, 300})));

        // Closing within the delay writes at once.
        window.move(250, 120);
        QTest::qWait(50);
        // Confirms that the move has been noticed and its save is still waiting. Without this, the
        // write at closing could be mistaken for an ordinary delayed one.
        QVERIFY(controller->save_pending());
        window.close();
        // Checked without running the event loop again, so the write has to happen during
        // `close()` itself.
        QCOMPARE(settings.writes, 2);
        QCOMPARE(dumped(settings.record["window_placements"]["note_editor"]["normal_geometry"]), dumped(SettingsRecord::array({252, 122, 500, 300})));
    }

    void a_pending_save_is_dropped_on_close_without_flush_on_close()
    {
        MemorySettings settings;
        QWidget window;
        window.setGeometry(100, 100, 500, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("main_window");
        // The last argument, false, turns off the write on closing. The 500 before it is the save
        // delay in milliseconds, which the 50 ms wait below stays well within.
        settings.manager().attach(&window, spec, nullptr, false, true, true, 500, false);
        window.move(180, 100);
        QTest::qWait(50);
        window.close();
        // Runs past the 500 ms delay, to show that the pending save was cancelled by closing and
        // not merely postponed.
        QTest::qWait(700);
        QCOMPARE(settings.writes, 0);
    }

    void changes_before_arming_are_not_saved()
    {
        MemorySettings settings;
        QWidget window;
        window.setGeometry(100, 100, 500, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("page_number");
        // Attached without being armed, so the move below must not start a delayed save. Recording
        // begins with the explicit `arm()`.
        WindowPlacementController* controller = settings.manager().attach(&window, spec, nullptr, false, false, false);
        window.move(150, 100);
        QTest::qWait(700);
        QCOMPARE(settings.writes, 0);
        controller->arm();
        window.setWindowState(Qt::WindowMinimized);
        controller->flush();
        // A flush while minimized rewrites the settings without a record.
        QVERIFY(settings.writes >= 1);
        // Capturing refuses a minimized window, so the update runs but has no rectangle to store.
        // The earlier move is not saved afterwards either.
        QVERIFY(!settings.record.contains("window_placements"));
    }

    void a_screen_change_pulls_the_window_back_without_saving()
    {
        MemorySettings settings;
        QWidget window;
        window.setGeometry(100, 100, 500, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("semantic_refine");
        settings.manager().attach(&window, spec, nullptr, false, true);
        // The user drags the window mostly off the laptop's bottom edge ...
        window.move(400, 650);
        // Long enough for the move event to arrive, short enough to leave its save pending when
        // the screen signal comes.
        QTest::qWait(50);
        // ... and within the save delay the laptop's screen reports a change (a monitor left).
        Q_EMIT screen_named(QStringLiteral("Laptop"))->availableGeometryChanged(LAPTOP);
        // The frame is 2 px wide, so the lowest client position is 728 - 2 - 300 = 426. The
        // horizontal position already fits and keeps the user's 402.
        QTRY_COMPARE(window.geometry(), QRect(402, 426, 500, 300));
        QTest::qWait(700);
        // Two writes are ruled out here: the pending save of the dragged position, and one caused
        // by the corrective move itself.
        QCOMPARE(settings.writes, 0);
        // The next user move is saved again.
        window.move(420, 300);
        // Ignoring the corrective move must not last; a later move by the user has to start the
        // delay again.
        QTRY_COMPARE_WITH_TIMEOUT(settings.writes, 1, 1500);
    }

    void persist_goes_through_the_settings_file()
    {
        QWidget window;
        window.setGeometry(40, 60, 520, 320);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        WindowPlacementSpec spec;
        spec.key = QStringLiteral("critical_error_details");
        // A manager built without callbacks uses the application's own settings, which
        // `load_settings()` then reads back. The temporary storage root in `main` keeps this away
        // from real user data.
        WindowPlacementManager().persist(&window, spec);
        const SettingsRecord stored = load_settings();
        QCOMPARE(dumped(stored["window_placements"]["critical_error_details"]["normal_geometry"]), dumped(SettingsRecord::array({40, 60, 520, 320})));
        QCOMPARE(stored["window_placements"]["critical_error_details"]["surface_key"].get<std::string>(),
                 std::string("critical_error_details"));
    }
};

int main(int argc, char** argv)
{
    // Declared first so that it exists before anything looks up a storage path and is destroyed
    // after the application and the test object.
    velmoran::test::TemporaryStorageRoot storage;
    // Has to come before `QApplication`, because Qt loads its platform plugin and creates the
    // screens while the application object is being constructed.
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Laptop"), LAPTOP},
                                                           {QStringLiteral("Wide"), WIDE},
                                                           {QStringLiteral("Tiny"), TINY}});
    QApplication app(argc, argv);
    TestWindowPlacement test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_placement.moc"
