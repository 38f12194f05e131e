// The export dialog: its starting choices and results, clicks on cards and rows, the summary and
// Export's state, and its size and layout on screens of different widths.

#include "core/i18n.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"
#include "ui/components/export_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QWindow>

using namespace velmoran;

namespace {

// The screens stand side by side, each starting where the one before ends: 0 + 1200 = 1200, 1200 +
// 700 = 1900, 1900 + 500 = 2400. A change to one width has to move the screens to its right.
const QRect WIDE(0, 0, 1200, 1000);
const QRect MEDIUM(1200, 0, 700, 1000);
const QRect NARROW(1900, 0, 500, 1000);
const QRect SHORT(2400, 0, 1200, 320);

// Picks the screen before the dialog is shown. A name that matches no screen leaves the widget
// where it is, so callers must use the names registered in main().
void put_on(QWidget& widget, const QString& screen_name)
{
    // Asking for the window id creates the native window; until then windowHandle() is null and
    // there is nothing to call setScreen() on.
    widget.winId();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == screen_name)
            widget.windowHandle()->setScreen(screen);
    }
}

// Builds the expected text from the language loaded at the time of the call. The total is fixed at
// 5, one for each section the dialog offers, so a new section needs a change here too.
QString summary(int selected)
{
    return I18n::instance()
        .t(QStringLiteral("export_selection_summary"))
        .replace(QStringLiteral("{selected}"), QString::number(selected))
        .replace(QStringLiteral("{total}"), QStringLiteral("5"));
}

} // namespace

// Qt Test runs the private slots in the order they are declared. Each test builds its own dialog,
// but the translator and the application's theme are shared by them all.
class TestExportDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Language and theme are set once, before the first dialog, because text lengths and style
        // affect the sizes measured below.
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void starts_with_markdown_and_every_section()
    {
        ExportDialog dialog;
        QVERIFY(dialog.markdown_radio->isChecked());
        QCOMPARE(dialog.selected_format(), QStringLiteral("md"));
        const QVariantMap options = dialog.selected_options();
        // QVariantMap sorts its keys, so this list is alphabetical and not in the order of the
        // rows on screen.
        QCOMPARE(options.keys(), (QStringList{QStringLiteral("bibliography"), QStringLiteral("citation_history"),
                                              QStringLiteral("highlights"), QStringLiteral("pdf_notes"),
                                              QStringLiteral("project_notes")}));
        for (const QVariant& value : options)
            QVERIFY(value.toBool());
        QCOMPARE(dialog.selection_summary->text(), summary(5));
        QVERIFY(dialog.export_button->isEnabled());
        QVERIFY(dialog.export_button->isDefault());
        // Push buttons in a QDialog are autoDefault unless told otherwise, and such a button takes
        // over as default when it gets the focus. Enter on a focused Cancel must not depend on
        // that.
        QVERIFY(!dialog.cancel_button->isDefault() && !dialog.cancel_button->autoDefault());
        QCOMPARE(dialog.property("disableWindowPlacementPersistence").toBool(), true);
        QVERIFY(dialog.windowTitle() == I18n::instance().t(QStringLiteral("export_project")));
    }

    void select_all_and_clear_all_drive_export()
    {
        ExportDialog dialog;
        dialog.clear_all_button->click();
        QCOMPARE(dialog.selection_summary->text(), summary(0));
        QVERIFY(!dialog.export_button->isEnabled());
        for (QWidget* row : dialog.option_rows)
            QCOMPARE(row->property("selected").toBool(), false);
        // The dialog has to be on screen first, or the isVisible() check after the key press would
        // fail for the wrong reason.
        dialog.show();
        QTest::keyClick(&dialog, Qt::Key_Return);
        QVERIFY(dialog.isVisible());  // Enter does nothing while Export is disabled
        dialog.notes_checkbox->click();
        QVERIFY(dialog.export_button->isEnabled());
        dialog.select_all_button->click();
        QCOMPARE(dialog.selection_summary->text(), summary(5));
        // Enter reaches the dialog itself, which clicks its default button. That button is enabled
        // again now, so the same key that did nothing above accepts the dialog.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void clicks_on_rows_cards_and_boxes_toggle_once()
    {
        ExportDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        _ClickableOptionCard* row = dialog.option_rows.at(2);
        // The point lies 8 pixels from the right edge, on the row and away from its checkbox. All
        // boxes start ticked, so one toggle leaves this one off; a click handled twice would leave
        // it on.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 8, row->height() / 2));
        QVERIFY(!dialog.highlights_checkbox->isChecked());
        QCOMPARE(row->property("selected").toBool(), false);
        // Without a position the click lands in the middle of the checkbox. If the row around it
        // handled the same click as well, the box would end up off again.
        QTest::mouseClick(dialog.highlights_checkbox, Qt::LeftButton);
        QVERIFY(dialog.highlights_checkbox->isChecked());

        _ClickableOptionCard* text_card = dialog.format_cards.at(1);
        QTest::mouseClick(text_card, Qt::LeftButton, {}, QPoint(text_card->width() - 8, 8));
        QVERIFY(dialog.text_radio->isChecked() && !dialog.markdown_radio->isChecked());
        QCOMPARE(text_card->property("selected").toBool(), true);
        _ClickableOptionCard* markdown_card = dialog.format_cards.at(0);
        // Two clicks in a row show that a card selects its radio button and does not toggle it:
        // the second click must leave Markdown chosen.
        QTest::mouseClick(markdown_card, Qt::LeftButton, {}, QPoint(markdown_card->width() - 8, 8));
        QTest::mouseClick(markdown_card, Qt::LeftButton, {}, QPoint(markdown_card->width() - 8, 8));
        QVERIFY(dialog.markdown_radio->isChecked());

        dialog.citations_checkbox->setFocus(Qt::TabFocusReason);
        // Focus takes effect only once the window is active, so the property is polled instead of
        // read at once.
        QTRY_COMPARE(dialog.option_rows.at(1)->property("focusVisible").toBool(), true);
        dialog.notes_checkbox->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(dialog.option_rows.at(1)->property("focusVisible").toBool(), false);
    }

    void plain_text_with_highlights_only()
    {
        ExportDialog dialog;
        dialog.text_radio->click();
        dialog.clear_all_button->click();
        // Everything starts ticked, so Clear all has to come first; only then does one click turn
        // the highlights on rather than off.
        dialog.highlights_checkbox->click();
        QCOMPARE(dialog.selected_format(), QStringLiteral("txt"));
        const QVariantMap expected{{QStringLiteral("bibliography"), false}, {QStringLiteral("citation_history"), false},
                                   {QStringLiteral("highlights"), true},    {QStringLiteral("pdf_notes"), false},
                                   {QStringLiteral("project_notes"), false}};
        // Comparing whole maps also catches a key that is missing or added, which separate checks
        // of the five values would not.
        QCOMPARE(dialog.selected_options(), expected);
        dialog.show();
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // Qt Test calls this before the test of the same name, then runs that test once per row. The
    // widths fit 92% of the screen, capped at 720: 700 * 0.92 = 644 and 500 * 0.92 = 460, while
    // 1200 * 0.92 = 1104 is cut to 720.
    void size_and_layout_follow_the_screen_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("compact");
        QTest::newRow("1200 px") << QStringLiteral("Wide") << 720 << false;
        QTest::newRow("700 px") << QStringLiteral("Medium") << 644 << false;
        QTest::newRow("500 px") << QStringLiteral("Narrow") << 460 << true;
    }

    void size_and_layout_follow_the_screen()
    {
        QFETCH(QString, screen);
        QFETCH(int, width);
        QFETCH(bool, compact);
        ExportDialog dialog;
        put_on(dialog, screen);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Gives the event loop time for layout and resize events that are still queued after the
        // window appears.
        QTest::qWait(20);
        QCOMPARE(dialog.width(), width);
        QCOMPARE(dialog.compact_layout(), std::optional<bool>(compact));
        QVERIFY(dialog.screen()->availableGeometry().contains(dialog.frameGeometry()));
        // Header, content and footer fit the dialog exactly: nothing is cut off or squeezed.
        const QWidget* footer = dialog.footer_actions->parentWidget();
        // QRect::bottom() is top + height - 1, so a footer that ends flush with the dialog has its
        // last pixel row at height - 1.
        QCOMPARE(footer->geometry().bottom(), dialog.height() - 1);
        // The content must be as tall as its layout asks for at this width: less would squeeze the
        // rows, more would stretch them.
        QCOMPARE(dialog.scroll_content->height(), dialog.scroll_content->layout()->totalHeightForWidth(
                                                      dialog.scroll_content->width()));
        QCOMPARE(dialog.verticalScrollBarVisible(), false);
        // The wide grid: bibliography and citation history, highlights and PDF notes, project notes.
        const QList<QPair<int, int>> wide_cells{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}};
        for (int i = 0; i < 5; ++i) {
            int row = 0, column = 0, row_span = 0, column_span = 0;
            // A grid item's index says nothing about its cell, so the position has to be looked
            // up. PDF notes, row 3, belongs in cell (1, 1) of the wide grid and in (3, 0) of the
            // compact one.
            dialog.include_grid->getItemPosition(dialog.include_grid->indexOf(dialog.option_rows[i]), &row, &column,
                                                 &row_span, &column_span);
            QCOMPARE(qMakePair(row, column), compact ? qMakePair(i, 0) : wide_cells[i]);
        }
        // Summary above the buttons in the compact footer, beside them in the wide one.
        const QRect summary = dialog.selection_summary->geometry();
        const QRect actions = dialog.footer_actions->geometry();
        // Comparing with the flag tests both modes in one line: the summary must end above the
        // buttons when compact, and must not when wide.
        QCOMPARE(summary.bottom() < actions.top(), compact);
        QCOMPARE(dialog.format_cards[0]->y() < dialog.format_cards[1]->y(), compact);
        // Each radio dot shares the middle of its title's line; the card's spare height pushed
        // the title below the dot.
        const QList<QRadioButton*> radios{dialog.markdown_radio, dialog.text_radio};
        for (int i = 0; i < 2; ++i) {
            const QLabel* title = dialog.format_titles[i];
            const int dot = radios[i]->mapTo(dialog.format_cards[i], radios[i]->rect().center()).y();
            // A label can be taller than its text, so its own middle is no measure. A line of 16
            // pixels at the top of a 40 pixel label has its middle near 8, not 20; this rectangle
            // follows the label's alignment to find the line.
            const QRect line = QStyle::alignedRect(Qt::LeftToRight, title->alignment(),
                                                   QSize(1, title->fontMetrics().height()), title->contentsRect());
            const int text = title->mapTo(dialog.format_cards[i], line.center()).y();
            // Two pixels of difference are allowed, since halving odd heights rounds the centres.
            QVERIFY2(std::abs(dot - text) <= 2, qPrintable(QStringLiteral("dot %1, title %2").arg(dot).arg(text)));
        }
    }

    void a_tall_content_scrolls_on_a_short_screen()
    {
        ExportDialog dialog;
        put_on(dialog, QStringLiteral("Short"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(20);
        // The cast drops the fraction: 320 * 0.94 = 300.8 gives a limit of 300.
        QVERIFY(dialog.height() <= static_cast<int>(320 * 0.94));
        QVERIFY(dialog.verticalScrollBarVisible());
        QCOMPARE(dialog.export_button->isVisible(), true);
    }

    // Two limits keep the layout from flipping back and forth while the width moves around a
    // single one. At 530 the mode stays what it was, wide at first and compact later;
    // _update_option_layout() returns true only in the two calls here that change it.
    void the_mode_keeps_its_side_between_520_and_560()
    {
        ExportDialog dialog;
        QCOMPARE(dialog.compact_layout(), std::optional<bool>(false));
        dialog.scroll_content->resize(530, 300);
        QVERIFY(!dialog._update_option_layout());
        QCOMPARE(dialog.compact_layout(), std::optional<bool>(false));
        dialog.scroll_content->resize(519, 300);
        QVERIFY(dialog._update_option_layout());
        dialog.scroll_content->resize(530, 300);
        QVERIFY(!dialog._update_option_layout());
        QCOMPARE(dialog.compact_layout(), std::optional<bool>(true));
        dialog.scroll_content->resize(560, 300);
        QVERIFY(dialog._update_option_layout());
        QCOMPARE(dialog.compact_layout(), std::optional<bool>(false));
    }

    void a_language_switch_refits_every_text()
    {
        ExportDialog dialog;
        put_on(dialog, QStringLiteral("Wide"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        I18n::instance().load(QStringLiteral("de"));
        QTest::qWait(20);
        QCOMPARE(dialog.export_button->text(), I18n::instance().t(QStringLiteral("export_project")));
        QCOMPARE(dialog.option_titles[0]->text(), I18n::instance().t(QStringLiteral("bibliography")));
        QVERIFY(dialog.select_all_button->minimumWidth() >= 88);
        // Together the two checks ask for the larger of 88 and the text's own width plus 8: a hint
        // of 60 still needs 88, a hint of 100 needs 108.
        QVERIFY(dialog.select_all_button->minimumWidth() >= dialog.select_all_button->sizeHint().width() + 8);
        QCOMPARE(dialog.width(), 720);
        // The translator outlives this test, so later tests would otherwise run in German.
        I18n::instance().load(QStringLiteral("en"));
    }

    void never_reopens_at_a_remembered_place()
    {
        // Kept outside the block, because the first dialog must be destroyed before the second is
        // built; a position stored on closing would exist by then.
        QPoint first_position;
        {
            ExportDialog dialog;
            put_on(dialog, QStringLiteral("Wide"));
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            dialog.move(40, 40);
            first_position = dialog.pos();
        }
        ExportDialog again;
        put_on(again, QStringLiteral("Wide"));
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        QTest::qWait(20);
        QVERIFY(again.pos() != first_position);
        QCOMPARE(again.width(), 720);
    }
};

// The order matters. The storage comes first since its path is needed for the screens, and both
// must be ready before QApplication, which sets up the platform and its screens while it is
// constructed. QTEST_MAIN would leave no room for these steps.
int main(int argc, char** argv)
{
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Wide"), WIDE},
                                                           {QStringLiteral("Medium"), MEDIUM},
                                                           {QStringLiteral("Narrow"), NARROW},
                                                           {QStringLiteral("Short"), SHORT}});
    QApplication app(argc, argv);
    TestExportDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_export_dialog.moc"
