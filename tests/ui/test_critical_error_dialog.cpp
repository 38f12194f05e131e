/*
 * Checks the critical error dialog's texts, sizes, button states and placement against fixed
 * values on two simulated screens. main sets up the temporary storage and the screens before the
 * application object exists, then initTestCase loads the English texts, the theme and the
 * responsive filter for all the cases. The stored settings are shared, so a placement remembered
 * in one case can reach a later one unless it is cleared. The cases before the last build the
 * dialog themselves and read it back through its accessors; the last goes through the presenter,
 * which blocks until a timer closes the dialog.
 */
#include "config/config_manager.h"
#include "core/i18n.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"
#include "ui/components/critical_error_dialog.h"
#include "ui/responsive.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

using namespace velmoran;

namespace {

// The screens lie side by side: LAPTOP covers x 0 to 1365 and SHORT begins at x 1366. Expected
// sizes and positions below are worked out from these rectangles, so a change here changes those
// numbers too.
const QRect LAPTOP(0, 0, 1366, 728);
const QRect SHORT(1366, 0, 1024, 400);

const QString MESSAGE = QStringLiteral("Velmoran could not initialize its database.");
// Holds a tag and line breaks on purpose: a view that read it as HTML would return a different
// plain text and fail the comparison with DETAILS.
const QString DETAILS = QStringLiteral("Traceback (most recent call last):\n  <b>not bold</b>\nsqlite3.OperationalError: "
                                       "unable to open database file");

QString capture_path(const QString& name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

} // namespace

class TestCriticalErrorDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Keeps the pointer on the first screen, so a placement that depends on the cursor's
        // screen starts the same way in each run.
        QCursor::setPos(LAPTOP.center());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        install_auto_responsive_dialog_filter();
    }

    void without_details_only_ok_is_offered()
    {
        // A missing text and an empty text must give the same result: no details button and the
        // small size.
        for (const std::optional<QString>& details : {std::optional<QString>(), std::optional<QString>(QString())}) {
            CriticalErrorDialog dialog(MESSAGE, details);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QVERIFY(dialog.details_button()->isHidden());
            QVERIFY(dialog.ok_button()->isVisible());
            QVERIFY(dialog.details_view()->isHidden());
            QCOMPARE(dialog.size(), QSize(560, 196));
            // Both passes would write the same file name, so only the first one saves a picture.
            if (!details)
                QVERIFY(dialog.grab().save(capture_path(QStringLiteral("critical_error_dialog.png"))));
        }
    }

    void its_texts_and_names()
    {
        CriticalErrorDialog dialog(QStringLiteral("<i>Path</i> C:\\data"), DETAILS);
        QCOMPARE(dialog.objectName(), QStringLiteral("errorDialog"));
        QCOMPARE(dialog.property("windowPlacementKey").toString(), QStringLiteral("critical_error_details"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("An error occurred"));
        QCOMPARE(dialog.title_label()->text(), QStringLiteral("An unexpected error occurred"));
        QCOMPARE(dialog.title_label()->objectName(), QStringLiteral("errorDialogTitle"));
        QCOMPARE(dialog.message_label()->objectName(), QStringLiteral("errorDialogMessage"));
        // Outside text is never read as markup.
        QCOMPARE(dialog.message_label()->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.message_label()->textInteractionFlags(), Qt::TextSelectableByMouse);
        QCOMPARE(dialog.details_view()->objectName(), QStringLiteral("errorDialogDetails"));
        QVERIFY(dialog.details_view()->isReadOnly());
        QCOMPARE(dialog.details_view()->toPlainText(), DETAILS);
        QCOMPARE(dialog.details_view()->accessibleName(), QStringLiteral("Show details"));
        QCOMPARE(dialog.details_button()->objectName(), QStringLiteral("secondaryButton"));
        QCOMPARE(dialog.details_button()->text(), QStringLiteral("Show details"));
        QCOMPARE(dialog.ok_button()->objectName(), QStringLiteral("dialogPrimaryButton"));
        QCOMPARE(dialog.ok_button()->text(), QStringLiteral("OK"));
        QVERIFY(dialog.ok_button()->isDefault());
        // Both flags count. In a QDialog a focused auto-default button takes Enter, so leaving
        // autoDefault on would let this button win over OK.
        QVERIFY(!dialog.details_button()->isDefault() && !dialog.details_button()->autoDefault());
        QVERIFY(!dialog.isSizeGripEnabled());
        QVERIFY(!dialog.windowIcon().isNull());
        QCOMPARE(dialog.maximumWidth(), CriticalErrorDialog::MAX_WIDTH);
    }

    void showing_and_hiding_the_details()
    {
        CriticalErrorDialog dialog(MESSAGE, DETAILS);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.details_button()->isVisible());
        // A real mouse click also proves that the button is connected; hiding further down calls
        // toggle_details directly.
        QTest::mouseClick(dialog.details_button(), Qt::LeftButton);
        QVERIFY(dialog.details_visible());
        QVERIFY(dialog.details_view()->isVisible());
        QCOMPARE(dialog.details_button()->text(), QStringLiteral("Hide details"));
        QCOMPARE(dialog.size(), QSize(680, 440));
        QVERIFY(dialog.grab().save(capture_path(QStringLiteral("critical_error_dialog_details.png"))));

        dialog.toggle_details();
        QVERIFY(dialog.details_view()->isHidden());
        QCOMPARE(dialog.details_button()->text(), QStringLiteral("Show details"));
        // Only the height goes back, from 440 to 196. The width stays at the 680 reached while the
        // details were open and does not return to the 560 of a dialog that never opened them.
        QCOMPARE(dialog.size(), QSize(680, 196));
    }

    void a_short_screen_cuts_the_details_height()
    {
        CriticalErrorDialog dialog(MESSAGE, DETAILS);
        // Forces the native window into existence. Before that, windowHandle() of a dialog that
        // was not shown is null and setScreen below would have no object to work on.
        dialog.winId();
        for (QScreen* screen : QGuiApplication::screens()) {
            // The name has to match the one given to the second screen in main; with no match the
            // dialog stays where it is and the height check fails.
            if (screen->name() == QLatin1String("Short"))
                dialog.windowHandle()->setScreen(screen);
        }
        dialog.toggle_details();
        // The same details give a height of 440 on the 728-high screen, which cannot fit into 400
        // here, so the height ends at 360.
        QCOMPARE(dialog.size(), QSize(680, 360));
        dialog.resize(1200, 300);
        CriticalErrorDialog::SIZE_POLICY.apply(&dialog, false);
        QCOMPARE(dialog.width(), CriticalErrorDialog::MAX_WIDTH);
    }

    void enter_presses_ok()
    {
        CriticalErrorDialog dialog(MESSAGE, DETAILS);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Focus goes to the other button first, the harder case: Enter must still reach OK and
        // must not open the details.
        dialog.details_button()->setFocus();
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.details_visible());
    }

    void it_is_centred_and_darkens_the_main_window_when_there_is_one()
    {
        // Earlier cases left a remembered placement; this one is about a first open.
        update_settings([](SettingsRecord& settings) { settings["window_placements"] = SettingsRecord::object(); });
        QMainWindow main_window;
        main_window.setGeometry(100, 60, 1000, 600);
        main_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main_window));
        CriticalErrorDialog dialog(MESSAGE, DETAILS, &main_window);
        dialog.show();
        // Its own show handling centres it over the main window ...
        QCOMPARE(dialog.frameGeometry().center(), main_window.frameGeometry().center());
        // Only direct children are searched, so this also proves that the overlay hangs on the
        // main window itself.
        const QList<QWidget*> overlays =
            main_window.findChildren<QWidget*>(QStringLiteral("dialogBackdropOverlay"), Qt::FindDirectChildrenOnly);
        QCOMPARE(overlays.size(), 1);
        // ... and one pass later its remembered placement takes over: on a first open, centred on
        // its screen.
        QTRY_COMPARE(dialog.geometry(), QRect((1366 - 560) / 2, (728 - 196) / 2, 560, 196));
        // The overlay need not be gone as soon as accept() returns, so the next check polls until
        // no such child is left at any depth.
        dialog.accept();
        QTRY_VERIFY(main_window.findChildren<QWidget*>(QStringLiteral("dialogBackdropOverlay")).isEmpty());
    }

    void the_presenter_runs_the_dialog_modally()
    {
        QString shown_message;
        // The timer has to be started before the presenter, which does not return while the dialog
        // is open. It fires inside the dialog's own event loop, reads the message and presses OK,
        // and that lets the presenter return.
        QTimer::singleShot(50, [&shown_message] {
            auto* dialog = qobject_cast<CriticalErrorDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            shown_message = dialog->message_label()->text();
            dialog->ok_button()->click();
        });
        present_critical_error_dialog(MESSAGE, QString());
        QCOMPARE(shown_message, MESSAGE);
    }
};

int main(int argc, char** argv)
{
    // The order matters. The screens are described in a file area under the storage path, and the
    // platform plugin reads its setup when QApplication is built, so both steps come first. Being
    // declared first, the storage is also destroyed last.
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Laptop"), LAPTOP},
                                                           {QStringLiteral("Short"), SHORT}});
    QApplication app(argc, argv);
    TestCriticalErrorDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_critical_error_dialog.moc"
