/*
 * Checks the helpers that dialogs share: byte-size texts, the default button, style refresh,
 * centring, the darkening overlay and the shell of header, body and footer. Each case builds its
 * own plain Qt widgets and leaves no state for the next, so cases can run in any order. The
 * byte-size rows feed one comparison, while the window cases show windows and compare geometry.
 * The backdrop case is one long sequence of attach, resize, nest, close and reopen, in which each
 * step relies on the state left by the step before.
 */
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/dialog_shell.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace velmoran;

namespace {

// Counts only overlays that are still visible. A closed one is hidden at once but deleted later,
// so a plain child search right after closing could still find it.
QList<QWidget*> overlays_of(QWidget* main_window)
{
    QList<QWidget*> found;
    for (QWidget* child : main_window->findChildren<QWidget*>(QStringLiteral("dialogBackdropOverlay"),
                                                               Qt::FindDirectChildrenOnly)) {
        if (child->isVisible())
            found << child;
    }
    return found;
}

} // namespace

class TestDialogHelpers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void byte_sizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        // Sizes below zero are shown as zero, not with a minus sign.
        QTest::newRow("negative") << qint64(-5) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1 KB";
        // 1536 / 1024 is 1.5 and 2560 / 1024 is 2.5, both exact ties. Ties go to the even digit,
        // so both read 2 KB; rounding half up would give 3 KB for the second.
        QTest::newRow("1536 half to even") << qint64(1536) << "2 KB";
        QTest::newRow("2560 half to even") << qint64(2560) << "2 KB";
        // The unit is chosen from the byte count before rounding. 1048575 is below 1048576, so it
        // stays in KB, and 1023.999 then rounds to 1024.
        QTest::newRow("just below a MB") << qint64(1048575) << "1024 KB";
        QTest::newRow("1 MB") << qint64(1048576) << "1.0 MB";
        // 1310720 / 1048576 is exactly 1.25, a tie at the first decimal, and the even digit 2 wins
        // over 3.
        QTest::newRow("1.25 MB half to even") << qint64(1310720) << "1.2 MB";
        QTest::newRow("just below a GB") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("1 GB") << qint64(1073741824) << "1.0 GB";
        // The qint64 comes first so that the whole product is computed in 64 bits. The result is 5
        // * 1024 = 5120 GB, because no larger unit follows.
        QTest::newRow("no unit above GB") << qint64(5) * 1024 * 1073741824 << "5120.0 GB";
    }

    void byte_sizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(format_byte_size(bytes), text);
    }

    void enter_presses_the_one_default_button()
    {
        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        auto* first = new QPushButton(QStringLiteral("First"), &dialog);
        auto* second = new QPushButton(QStringLiteral("Second"), &dialog);
        auto* third = new QPushButton(QStringLiteral("Third"), &dialog);
        for (QPushButton* button : {first, second, third})
            layout->addWidget(button);
        // Starts with the wrong default button, so the call below has to clear an old choice as
        // well as set the new one.
        first->setDefault(true);
        configure_dialog_buttons({first, second, third}, second);
        QCOMPARE(first->isDefault() || first->autoDefault(), false);
        QVERIFY(second->isDefault() && second->autoDefault());
        QCOMPARE(third->isDefault() || third->autoDefault(), false);

        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy pressed(second, &QPushButton::clicked);
        // Focus on the third button is the case that matters: with autoDefault off it does not
        // become the default by being focused, so Enter still presses the second.
        third->setFocus();
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(pressed.size(), 1);

        // Without a chosen button the call clears both flags on every button it is given,
        // including the second, which held them until now.
        configure_dialog_buttons({first, second, third});
        for (QPushButton* button : {first, second, third})
            QVERIFY(!button->isDefault() && !button->autoDefault());
    }

    void a_dynamic_property_takes_effect_after_a_refresh()
    {
        QPushButton button(QStringLiteral("Tall"));
        button.setStyleSheet(QStringLiteral("QPushButton[kind=\"tall\"] { min-height: 70px; }"));
        // Applies the style sheet while the property is still unset, so the rule does not match
        // yet. Qt evaluates property selectors when it polishes a widget, so setting the property
        // later changes nothing until the refresh.
        button.ensurePolished();
        QVERIFY(button.minimumHeight() < 70);
        button.setProperty("kind", QStringLiteral("tall"));
        refresh_dynamic_style(&button);
        QVERIFY(button.minimumHeight() >= 70);
    }

    void dialogs_are_centred_over_their_parent()
    {
        QMainWindow main_window;
        main_window.setGeometry(100, 100, 900, 700);
        main_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main_window));

        QDialog first(&main_window);
        first.resize(400, 300);
        center_dialog_over_parent(&first);
        QCOMPARE(first.frameGeometry().center(), main_window.frameGeometry().center());

        // A dialog opened from a dialog centres on that dialog.
        first.move(30, 40);
        // The first dialog was moved to 30, 40, so its centre now differs from the main window's.
        // Otherwise centring on the wrong one of the two would pass unnoticed.
        QDialog second(&first);
        second.resize(200, 100);
        center_dialog_over_parent(&second);
        QCOMPARE(second.frameGeometry().center(), first.frameGeometry().center());

        // Any other parent: the main window it belongs to.
        auto* panel = new QWidget(&main_window);
        QDialog third(panel);
        third.resize(300, 200);
        center_dialog_over_parent(&third);
        QCOMPARE(third.frameGeometry().center(), main_window.frameGeometry().center());
    }

    void without_a_main_window_there_is_neither_centring_nor_backdrop()
    {
        QDialog dialog;
        dialog.setGeometry(10, 20, 300, 200);
        center_dialog_over_parent(&dialog);
        QCOMPARE(dialog.geometry(), QRect(10, 20, 300, 200));
        attach_dialog_backdrop(&dialog);
        // Full opacity means that no fade was started, since the first fade takes the dialog below
        // 1.0.
        QCOMPARE(dialog.windowOpacity(), 1.0);
    }

    void the_backdrop_covers_the_main_window_while_the_dialog_is_open()
    {
        QMainWindow main_window;
        main_window.setGeometry(100, 100, 800, 600);
        main_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main_window));

        QDialog dialog(&main_window);
        dialog.show();
        attach_dialog_backdrop(&dialog);
        // The second call must find the overlay from the first and add nothing; two overlays would
        // darken the window twice.
        attach_dialog_backdrop(&dialog);
        QCOMPARE(overlays_of(&main_window).size(), 1);
        QWidget* overlay = overlays_of(&main_window).first();
        QCOMPARE(overlay->geometry(), main_window.rect());
        QCOMPARE(overlay->styleSheet(), QStringLiteral("background-color: rgba(0, 0, 0, 0.4);"));
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(overlay->graphicsEffect());
        QVERIFY(effect);
        // The first show fades in.
        QVERIFY(dialog.windowOpacity() < 1.0);
        // The fade runs in the event loop, so both end values are polled for and not compared at
        // once.
        QTRY_COMPARE(effect->opacity(), 1.0);
        QTRY_COMPARE(dialog.windowOpacity(), 1.0);

        main_window.resize(1000, 650);
        QTRY_COMPARE(overlay->geometry(), main_window.rect());

        // A nested dialog darkens the main window, not the first dialog.
        QDialog nested(&dialog);
        nested.show();
        attach_dialog_backdrop(&nested);
        // Both overlays lie on the main window, one for each open dialog, until the nested dialog
        // is closed.
        QCOMPARE(overlays_of(&main_window).size(), 2);
        QVERIFY(dialog.findChildren<QWidget*>(QStringLiteral("dialogBackdropOverlay")).isEmpty());
        nested.reject();

        // A QPointer turns null when its object is deleted, so it can show the two stages of
        // closing: hidden at once, deleted in a later pass.
        QPointer<QWidget> guarded(overlay);
        dialog.reject();
        QVERIFY(overlays_of(&main_window).isEmpty());
        QTRY_VERIFY(!guarded);

        // Shown again: at full strength at once, no fade.
        dialog.show();
        attach_dialog_backdrop(&dialog);
        QCOMPARE(overlays_of(&main_window).size(), 1);
        auto* again = qobject_cast<QGraphicsOpacityEffect*>(overlays_of(&main_window).first()->graphicsEffect());
        // Compared directly, without polling, because a fade that had just begun would still show
        // a value below 1.0 here.
        QCOMPARE(again->opacity(), 1.0);
        QCOMPARE(dialog.windowOpacity(), 1.0);
        dialog.accept();
    }

    void the_dialog_shell_has_its_parts()
    {
        QDialog dialog;
        // The shell is declared after its dialog, so it is destroyed first. In the other order the
        // dialog would delete a child that lives on the stack. The blank description must count as
        // no description: its label exists but stays hidden.
        AppDialogShell shell(&dialog, QStringLiteral("Title <b>x</b>"), QStringLiteral("  \t "));
        QCOMPARE(dialog.layout()->count(), 1);
        QCOMPARE(dialog.layout()->itemAt(0)->widget(), &shell);
        QCOMPARE(shell.objectName(), QStringLiteral("appDialogShell"));
        QCOMPARE(shell.header->objectName(), QStringLiteral("appDialogHeader"));
        QCOMPARE(shell.title_label->objectName(), QStringLiteral("dialogTitle"));
        QCOMPARE(shell.title_label->textFormat(), Qt::PlainText);
        QCOMPARE(shell.description_label->objectName(), QStringLiteral("dialogDescription"));
        QVERIFY(shell.description_label->isHidden());
        QCOMPARE(shell.scroll_area->objectName(), QStringLiteral("appDialogScrollArea"));
        QCOMPARE(shell.scroll_area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(shell.scroll_area->widget(), shell.body);
        QCOMPARE(shell.body->objectName(), QStringLiteral("appDialogBody"));
        QCOMPARE(shell.body_layout->contentsMargins(), QMargins(24, 18, 24, 18));
        QCOMPARE(shell.footer->objectName(), QStringLiteral("appDialogFooter"));
        QCOMPARE(shell.footer_layout->contentsMargins(), QMargins(24, 12, 24, 14));

        QDialog described;
        AppDialogShell with_text(&described, QStringLiteral("Title"), QStringLiteral("Details"));
        // isHidden() is asked because the dialog is not shown: isVisible() would be false for both
        // labels and tell nothing.
        QVERIFY(!with_text.description_label->isHidden());
    }
};

QTEST_MAIN(TestDialogHelpers)
#include "test_dialog_helpers.moc"
