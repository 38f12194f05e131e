/*
 * Checks the application icon, the Windows taskbar identity and native frame calls, and the
 * styling of message and input boxes. Windows calls go through a replaceable platform shell: a
 * test installs a recording one, which notes calls in a log owned by the test and gives preset
 * answers, so call order can be checked without Windows. The logo path can be replaced too, which
 * decides between scaled logo images and drawn tiles. Shell and path outlive a single test, so
 * cleanup() resets both after each one. Log messages are read through a sink that stays attached
 * only while its capture object lives.
 */
#include "app_info.h"
#include "core/log.h"
#include "core/popup_theme_hook.h"
#include "ui/app_icon.h"
#include "ui/platform_shell.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace velmoran;

namespace {

// Records every shell call; answers as told.
struct ShellLog {
    QStringList app_ids;
    std::vector<std::pair<int, quint32>> attributes;
    int high_contrast_queries = 0;
};

// Holds the log by reference because the shell itself is handed over on installation. cleanup()
// replaces the shell after the test function has returned and its ShellLog is gone, so a
// destructor here must not touch _log.
class RecordingShell final : public PlatformShell {
public:
    explicit RecordingShell(ShellLog& log) : _log(log) {}

    bool windows = true;
    // Left empty the call succeeds; any text is taken as the failure and ends up in the log.
    QString app_id_failure;
    // An empty optional plays a query that failed, zero a query that worked and found no flag set.
    std::optional<quint32> high_contrast = quint32(0);
    // Answers attribute 20 only. Zero accepts the setting, a negative value refuses it as a failed
    // HRESULT would.
    long dark_mode_result = 0;
    bool throw_on_attribute = false;

    bool is_windows() const override { return windows; }
    QString set_app_user_model_id(const QString& app_id) override
    {
        _log.app_ids << app_id;
        return app_id_failure;
    }
    std::optional<quint32> high_contrast_flags() override
    {
        ++_log.high_contrast_queries;
        return high_contrast;
    }
    long set_window_attribute(quintptr, int attribute, quint32 value) override
    {
        // Throws before anything is recorded, so a failing call leaves log.attributes unchanged.
        if (throw_on_attribute)
            throw std::runtime_error("dwmapi is missing");
        _log.attributes.emplace_back(attribute, value);
        return attribute == 20 ? dark_mode_result : 0;
    }

private:
    ShellLog& _log;
};

// Takes over the log sink for its own lifetime. The sink holds a pointer to this object, so it
// must stay where it was built, and the destructor detaches the sink before the records are
// destroyed.
struct LogCapture {
    QList<QPair<LogLevel, QString>> records;
    LogCapture()
    {
        // With a higher threshold debug messages might not reach the sink, and count() would miss
        // them.
        logging::set_level(LogLevel::Debug);
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString&) {
            records.append({level, message});
        });
    }
    ~LogCapture() { logging::detach_sink(); }
    // Matches the start of the message only, so a path or an error text may follow the prefix. The
    // level is not looked at.
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const auto& record : records)
            n += record.second.startsWith(prefix) ? 1 : 0;
        return n;
    }
};

// The plain pointer is taken before ownership moves away. It lets a test change the answers
// between calls and is valid only while this shell stays installed.
RecordingShell* install_recording_shell(ShellLog& log)
{
    auto shell = std::make_unique<RecordingShell>(log);
    RecordingShell* raw = shell.get();
    set_platform_shell(std::move(shell));
    return raw;
}

// Gives a logo whose visible part is known exactly. A null block paints nothing and leaves the
// canvas fully transparent.
QImage logo_with_block(QSize canvas, QRect block)
{
    QImage image(canvas, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels; without the fill the alpha checks would read garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(block, QColor(200, 40, 40));
    // Painting has to be over before the image is handed on, as a paint device must not be given
    // away under an active painter.
    painter.end();
    return image;
}

} // namespace

class TestAppIcon : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test function, failed ones included. The tests of the default shell and of
    // the shipped logo rely on both being put back here.
    void cleanup()
    {
        set_platform_shell(nullptr);
        _set_logo_path(std::nullopt);
    }

    void app_user_model_ids_data()
    {
        QTest::addColumn<QString>("publisher");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");
        QTest::newRow("shipped") << "Tavrun" << "Velmoran" << "Tavrun.Velmoran";
        // Spaces, the exclamation mark and the slash are dropped, while underscore, hyphen, dot
        // and digits stay: "Vel/mo_ran-2.0" becomes "Velmo_ran-2.0".
        QTest::newRow("cleaned") << " Tav run! " << "Vel/mo_ran-2.0" << "Tavrun.Velmo_ran-2.0";
        // Letters outside ASCII are dropped as well, so both parts end up empty and each is
        // replaced by "Velmoran".
        QTest::newRow("nothing left") << "***" << QStringLiteral("äöü") << "Velmoran.Velmoran";
        QTest::newRow("blank") << "  " << "" << "Velmoran.Velmoran";
    }

    void app_user_model_ids()
    {
        QFETCH(QString, publisher);
        QFETCH(QString, name);
        QFETCH(QString, id);
        QCOMPARE(app_user_model_id(publisher, name), id);
    }

    void the_taskbar_identity_is_set_and_a_failure_only_logged()
    {
        ShellLog log;
        RecordingShell* shell = install_recording_shell(log);
        LogCapture capture;
        apply_windows_app_user_model_id();
        const QString expected = app_user_model_id(QString::fromUtf8(app_info::PUBLISHER_NAME),
                                                   QString::fromUtf8(app_info::APP_NAME));
        QCOMPARE(log.app_ids, QStringList{expected});
        QCOMPARE(capture.count(QStringLiteral("Could not set AppUserModelID")), 0);
        shell->app_id_failure = QStringLiteral("HRESULT 0x80070005");
        apply_windows_app_user_model_id();
        // The prefix stops after the id, so the HRESULT text that may follow does not matter to
        // the count.
        QCOMPARE(capture.count(QStringLiteral("Could not set AppUserModelID to ") + expected), 1);

        shell->windows = false;
        apply_windows_app_user_model_id();
        // Two entries from the two Windows calls: the refused attempt was recorded too, and the
        // third call never reached the shell.
        QCOMPARE(log.app_ids.size(), 2);
    }

    void the_native_frame_is_made_light_in_order()
    {
        ShellLog log;
        RecordingShell* shell = install_recording_shell(log);
        QWidget window;
        apply_windows_light_native_frame(&window);
        using Calls = std::vector<std::pair<int, quint32>>;
        // The whole sequence is compared, so order counts as well as values. Read with the blue
        // byte first, 0x2E1D1A is #1a1d2e, the same text colour the message boxes are checked for.
        QVERIFY(log.attributes == (Calls{{20, 0}, {34, 0xFAF6F5}, {35, 0xFAF6F5}, {36, 0x2E1D1A}}));

        // Older Windows 10 builds refuse attribute 20: the same setting goes to 19.
        log.attributes.clear();
        // The signed 32-bit form of HRESULT 0x80070057; its top bit is set, which marks a failure.
        shell->dark_mode_result = -2147024809;
        apply_windows_light_native_frame(&window);
        QVERIFY(log.attributes == (Calls{{20, 0}, {19, 0}, {34, 0xFAF6F5}, {35, 0xFAF6F5}, {36, 0x2E1D1A}}));

        // A failed high-contrast query counts as off.
        log.attributes.clear();
        shell->high_contrast.reset();
        QVERIFY(!windows_high_contrast_enabled());
        apply_windows_light_native_frame(&window);
        // Five calls and not four, because dark_mode_result still refuses attribute 20 and the
        // call for 19 is made again.
        QCOMPARE(log.attributes.size(), std::size_t(5));
    }

    void high_contrast_leaves_the_frame_alone()
    {
        ShellLog log;
        RecordingShell* shell = install_recording_shell(log);
        // Two bits make the value 5, so comparing it for equality with a single flag would read
        // high contrast as off. The flag has to be masked out.
        shell->high_contrast = quint32(0x1 | 0x4);
        QVERIFY(windows_high_contrast_enabled());
        QWidget window;
        apply_windows_light_native_frame(&window);
        QVERIFY(log.attributes.empty());
        apply_windows_light_native_frame(nullptr);
        QVERIFY(log.attributes.empty());
    }

    void a_failing_frame_call_is_logged_at_debug_level()
    {
        ShellLog log;
        RecordingShell* shell = install_recording_shell(log);
        // The exception must be caught inside the frame call; if it escaped, the test function
        // itself would be left by it.
        shell->throw_on_attribute = true;
        LogCapture capture;
        QWidget window;
        apply_windows_light_native_frame(&window);
        // Each attribute call would throw, yet one message is expected and not one per attribute.
        QCOMPARE(capture.count(QStringLiteral("Could not synchronize the Windows native frame.")), 1);
    }

    void off_windows_nothing_happens()
    {
        // No recording shell is installed here: the test runs on the default one that cleanup()
        // put back and expects it not to report Windows.
        QVERIFY(!platform_shell().is_windows());
        QVERIFY(!windows_high_contrast_enabled());
        QWidget window;
        apply_windows_light_native_frame(&window);
    }

    void the_drawn_tile()
    {
        // Three points are sampled: the corner and x = 3 lie outside the tile and must be
        // transparent, x = 7 lies just inside its left edge.
        const QImage tile = _draw_fallback_tile(64).toImage();
        QCOMPARE(tile.size(), QSize(64, 64));
        QCOMPARE(qAlpha(tile.pixel(0, 0)), 0);
        // margin 5 (64 x 0.08 = 5.12), corner radius 16: the tile's left edge half way down.
        QCOMPARE(tile.pixelColor(7, 32).name(), QStringLiteral("#4f4fcc"));
        QCOMPARE(qAlpha(tile.pixel(3, 32)), 0);
        // Keeps the picture beside the test program for a look by eye. The save is verified, so
        // that directory must be writable.
        QVERIFY(tile.save(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("app_icon_tile.png"))));
    }

    void the_logo_is_cropped_and_given_a_margin()
    {
        const QImage prepared = _prepare_logo(logo_with_block(QSize(1024, 1024), QRect(100, 300, 600, 400)));
        // The 600 px side of the block decides the square: 732 leaves 66 px at either end, about
        // 9% of 732. The 400 px height is centred, (732 - 400) / 2 = 166, so the block covers x 66
        // to 665 and y 166 to 565. The checks below take its corner pixels and their outer
        // neighbours.
        QCOMPARE(prepared.size(), QSize(732, 732));
        QVERIFY(qAlpha(prepared.pixel(66, 166)) > 0);
        QVERIFY(qAlpha(prepared.pixel(665, 565)) > 0);
        QCOMPARE(qAlpha(prepared.pixel(65, 166)), 0);
        QCOMPARE(qAlpha(prepared.pixel(66, 165)), 0);
        QCOMPARE(qAlpha(prepared.pixel(666, 566)), 0);

        // A fully transparent logo has nothing to crop to. It keeps its 300 x 200 size and is not
        // made square either.
        const QImage clear = logo_with_block(QSize(300, 200), QRect());
        QCOMPARE(_prepare_logo(clear).size(), QSize(300, 200));
    }

    void a_missing_logo_gives_drawn_tiles_and_one_warning()
    {
        QTemporaryDir dir;
        // The directory is new and empty, so this path names no file.
        _set_logo_path(dir.filePath(QStringLiteral("velmoran_logo_1024.png")));
        LogCapture capture;
        const QIcon icon = load_app_icon();
        // Two more loads from the same missing file must not add to the warning counted below.
        load_app_icon();
        load_brand_pixmap(48);
        QCOMPARE(icon.availableSizes().size(), 9);
        QCOMPARE(icon.availableSizes().first(), QSize(16, 16));
        QCOMPARE(icon.availableSizes().last(), QSize(256, 256));
        QCOMPARE(capture.count(QStringLiteral("Application logo file is missing: ")), 1);
        // Sizes under 12 are raised to 12, so a request for 4 still gives a usable pixmap.
        QCOMPARE(load_brand_pixmap(4).size(), QSize(12, 12));
        // The same pixel and colour as in the_drawn_tile(), which shows that the brand pixmap
        // falls back to that tile.
        QCOMPARE(load_brand_pixmap(64).toImage().pixelColor(7, 32).name(), QStringLiteral("#4f4fcc"));
    }

    void every_dialog_gets_the_pixmaps_scaled_once()
    {
        QTemporaryDir dir;
        const QString first_path = dir.filePath(QStringLiteral("first.png"));
        const QString second_path = dir.filePath(QStringLiteral("second.png"));
        QVERIFY(logo_with_block(QSize(1024, 1024), QRect(100, 300, 600, 400)).save(first_path));
        // Cropping removes the position of the block, so only its shape can tell the two logos
        // apart: a square here against 600 x 400 before.
        QVERIFY(logo_with_block(QSize(1024, 1024), QRect(200, 200, 300, 300)).save(second_path));

        _set_logo_path(first_path);
        const QIcon first = load_app_icon();
        const QIcon again = load_app_icon();
        QCOMPARE(again.availableSizes(), first.availableSizes());
        // Equal cache keys mean shared pixmap data. Pixmaps scaled a second time would have new
        // keys even with identical pixels.
        for (const QSize& size : first.availableSizes())
            QCOMPARE(again.pixmap(size).cacheKey(), first.pixmap(size).cacheKey());

        // Another logo is scaled anew, not served from the first one's pixmaps.
        _set_logo_path(second_path);
        const QIcon other = load_app_icon();
        QCOMPARE(other.availableSizes(), first.availableSizes());
        // Compares pixels, because keys would differ for equal pictures too and prove nothing.
        QVERIFY(other.pixmap(QSize(256, 256)).toImage() != first.pixmap(QSize(256, 256)).toImage());
    }

    // The start prepares the icon on a thread of its own: its images are those of the ordinary
    // load, and the steps that wait for them run on the GUI thread, in the order they were asked.
    void a_preloaded_icon_matches_the_ordinary_one()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("logo.png"));
        QVERIFY(logo_with_block(QSize(1024, 1024), QRect(100, 300, 600, 400)).save(path));
        _set_logo_path(path);
        const QIcon ordinary = load_app_icon();
        const QImage ordinary_brand = load_brand_pixmap(24).toImage();

        // Set again between the two loads so that the preload has to make its own images. This
        // relies on the call dropping finished pixmaps even when the path is the same.
        _set_logo_path(path);
        preload_app_icon();
        QStringList order;
        QList<QThread*> threads;
        when_app_icon_ready(this, [&] {
            order << QStringLiteral("application");
            threads << QThread::currentThread();
        });
        when_app_icon_ready(this, [&] {
            order << QStringLiteral("window");
            threads << QThread::currentThread();
        });
        // The steps arrive through the event loop, which this check keeps running while it waits.
        // Comparing the whole list also verifies the order.
        QTRY_COMPARE(order, (QStringList{QStringLiteral("application"), QStringLiteral("window")}));
        // thread() is the thread the test object lives on, here the GUI thread.
        QCOMPARE(threads, (QList<QThread*>{thread(), thread()}));

        // Images are compared below and not cache keys, since the two sets of pixmaps were made
        // separately.
        const QIcon preloaded = load_app_icon();
        QCOMPARE(preloaded.availableSizes(), ordinary.availableSizes());
        for (const QSize& size : ordinary.availableSizes())
            QCOMPARE(preloaded.pixmap(size).toImage(), ordinary.pixmap(size).toImage());
        QCOMPARE(load_brand_pixmap(24).toImage(), ordinary_brand);
        // Once the images are there, a step runs at once.
        bool ran = false;
        // No events are processed between this call and the check, so the step must have run
        // inside the call.
        when_app_icon_ready(this, [&] { ran = true; });
        QVERIFY(ran);
    }

    void an_undecodable_logo_is_reported()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("velmoran_logo_1024.png"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file exists and can be opened, so the load gets past the missing-file case and fails
        // at decoding.
        file.write("not a png");
        file.close();
        _set_logo_path(path);
        LogCapture capture;
        QCOMPARE(load_app_icon().availableSizes().size(), 9);
        QCOMPARE(capture.count(QStringLiteral("Application logo could not be decoded: ") + path), 1);
    }

    void the_shipped_logo_makes_the_icon()
    {
        LogCapture capture;
        const QPixmap brand = load_brand_pixmap(256);
        QCOMPARE(brand.size(), QSize(256, 256));
        // This shorter prefix covers both the missing-file and the decoding message.
        QCOMPARE(capture.count(QStringLiteral("Application logo")), 0);
        const QImage image = brand.toImage();
        // The logo's own margin is cropped and an even 9% margin put back.
        QCOMPARE(qAlpha(image.pixel(2, 128)), 0);
        QVERIFY(qAlpha(image.pixel(40, 128)) > 0);
        QVERIFY(image.save(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("app_icon_256.png"))));
    }

    void dialogs_get_the_application_icon()
    {
        // A known icon gives a key to compare with; equal keys show that dialogs take the
        // application's icon itself and not a new drawing.
        QApplication::setWindowIcon(QIcon(_draw_fallback_tile(32)));
        const qint64 key = QApplication::windowIcon().cacheKey();
        QCOMPARE(resolve_dialog_icon().cacheKey(), key);
        QWidget widget;
        apply_dialog_icon(&widget);
        QCOMPARE(widget.windowIcon().cacheKey(), key);
        apply_dialog_icon(nullptr);
        // With no application icon left, resolving must still find one to show.
        QApplication::setWindowIcon(QIcon());
        QVERIFY(!resolve_dialog_icon().isNull());
    }

    void message_boxes_are_light_with_wide_enough_buttons()
    {
        QMessageBox box;
        box.setText(QStringLiteral("Delete?"));
        QPushButton* long_button = box.addButton(QStringLiteral("Remove the project and every one of its sources"),
                                                 QMessageBox::AcceptRole);
        QPushButton* short_button = box.addButton(QStringLiteral("No"), QMessageBox::RejectRole);
        install_popup_theme_hook();
        // Goes through the installed hook, so the test covers the registration as well as the
        // styling.
        apply_popup_theme_hook(&box);
        // A button needs its text width plus 28 px and at least 92 px. "No" stays under that floor
        // and gets 92.
        QCOMPARE(long_button->minimumWidth(), long_button->fontMetrics().horizontalAdvance(long_button->text()) + 28);
        QCOMPARE(short_button->minimumWidth(), 92);
        QCOMPARE(box.palette().color(QPalette::Window).name(), QStringLiteral("#ffffff"));
        QCOMPARE(box.palette().color(QPalette::WindowText).name(), QStringLiteral("#1a1d2e"));
        QCOMPARE(box.palette().color(QPalette::ButtonText).name(), QStringLiteral("#374151"));
        QVERIFY(box.styleSheet().contains(QStringLiteral("QMessageBox QPushButton[focusVisible=\"true\"] { border: 2px solid #4F46E5; }")));
        QVERIFY(!box.windowIcon().isNull());
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // Shown, the buttons keep those widths: the box is laid out around them.
        QCOMPARE(long_button->minimumWidth(), long_button->fontMetrics().horizontalAdvance(long_button->text()) + 28);
        QVERIFY(long_button->width() >= long_button->minimumWidth());
        QVERIFY(short_button->width() >= 92);
        QVERIFY(box.grab().save(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("popup_message_box.png"))));
        // The hook is process-wide; an empty one takes it out again for the tests that follow.
        set_popup_theme_hook({});
    }

    // A short text over several mid-length buttons under the application's theme: the box's
    // width comes from its buttons' minimum widths, so none may be squeezed below its text.
    void a_row_of_buttons_wider_than_the_text_is_not_squeezed()
    {
        ThemeManager::apply_theme(*qApp);
        struct ClearTheme {
            // Runs in the destructor so that the theme is also removed when a failed check returns
            // early.
            ~ClearTheme() { qApp->setStyleSheet(QString()); }
        } clear_theme;
        QMessageBox box;
        box.setText(QStringLiteral("Velmoran 9.9.0 is available. You are using version 1.2.0."));
        const QStringList texts{QStringLiteral("Open download page"), QStringLiteral("Skip this version"),
                                QStringLiteral("Later")};
        box.addButton(texts[0], QMessageBox::AcceptRole);
        box.addButton(texts[1], QMessageBox::DestructiveRole);
        box.addButton(texts[2], QMessageBox::RejectRole);
        apply_popup_theme_compat(&box);
        box.show();
        // The focus ring checked below appears only in a window that has the focus.
        box.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&box));
        // The focus ring re-polishes the focused button; the box lays itself out again.
        QTRY_VERIFY(box.focusWidget() && box.focusWidget()->property("focusVisible").isValid());
        // Lets the pending layout work finish; widths read earlier could be those from before the
        // re-polish.
        QCoreApplication::processEvents();
        for (QAbstractButton* button : box.buttons()) {
            const int needed = std::max(92, button->fontMetrics().horizontalAdvance(button->text()) + 28);
            QVERIFY2(button->width() >= needed, qPrintable(QStringLiteral("%1: %2 px of %3")
                                                               .arg(button->text())
                                                               .arg(button->width())
                                                               .arg(needed)));
        }
    }

    void input_boxes_name_their_line_edit_after_the_label()
    {
        QInputDialog input;
        input.setLabelText(QStringLiteral("  Title translation  "));
        apply_popup_theme_compat(&input);
        const QList<QLineEdit*> edits = input.findChildren<QLineEdit*>();
        QVERIFY(!edits.isEmpty());
        // The spaces around the label text are trimmed from the name.
        QCOMPARE(edits.first()->accessibleName(), QStringLiteral("Title translation"));
        QVERIFY(input.styleSheet().contains(QStringLiteral("QInputDialog QLineEdit")));

        QInputDialog named;
        named.setLabelText(QStringLiteral("Page"));
        // QInputDialog builds its widgets on demand. Setting a text value gives it a line edit
        // that can be named before the styling runs.
        named.setTextValue(QString());
        QVERIFY(!named.findChildren<QLineEdit*>().isEmpty());
        named.findChildren<QLineEdit*>().first()->setAccessibleName(QStringLiteral("Page number"));
        apply_popup_theme_compat(&named);
        // A name that is already set wins over the label "Page".
        QCOMPARE(named.findChildren<QLineEdit*>().first()->accessibleName(), QStringLiteral("Page number"));

        QWidget plain;
        apply_popup_theme_compat(&plain);
        // A widget that is neither a message box nor an input dialog is left unstyled.
        QVERIFY(plain.styleSheet().isEmpty());
        apply_popup_theme_compat(nullptr);
    }
};

// Supplies a main() with a QApplication, which the pixmaps and widgets above need.
QTEST_MAIN(TestAppIcon)
#include "test_app_icon.moc"
