/*
 * Drives the project dialogs with simulated clicks and key presses on an offscreen desktop and
 * checks what they accept, refuse and report. Tests typically build a dialog, show it without
 * blocking, send it input, then read result() and the value getters, which still work once the
 * dialog has closed. main() sets up temporary storage and two fake screens before the application
 * starts, and the theme and English texts are loaded once before the first test. The loaded
 * language is the state shared between tests, so it is reset after each one. Pictures are written
 * along the way only when an environment variable names a folder.
 */
#include "core/i18n.h"
#include "offscreen_screens.h"
#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/delete_project_dialog.h"
#include "ui/components/panel_text.h"
#include "ui/components/project_dialogs.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

using namespace velmoran;

namespace {

// The two screens lie side by side: the second starts at x = 1920, exactly where the first ends.
// Its height of 400 is what forces the delete dialog to shrink and scroll.
const QRect DESK(0, 0, 1920, 1080);
const QRect SHORT_SCREEN(1920, 0, 1280, 400);

// Does nothing unless the variable is set, so ordinary runs write no pictures. It asserts nothing,
// so taking a picture cannot decide a test's outcome.
void save_shot(QWidget* widget, const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(name));
}

// Falls back to the primary screen when no screen has the name, so the result does not by itself
// prove that the named screen exists.
QScreen* screen_named(const QString& name)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen;
    return QGuiApplication::primaryScreen();
}

// Uses show() instead of exec(), which would block until the dialog closed and leave the test
// unable to send input. The helper returns void because QVERIFY leaves the function with a bare
// return on failure. The extra 30 ms runs the event loop so that pending layout and focus events
// are handled before the checks.
void show_and_wait(QWidget* widget)
{
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget));
    QTest::qWait(30);
}

// Returns every selected code in card order instead of the first one found, so comparing with a
// one-item list also catches two cards being selected at once, or none.
QStringList marked_codes(const FormatCards& cards)
{
    QStringList codes;
    for (const auto& [code, card] : cards)
        if (card->is_selected())
            codes << code;
    return codes;
}

} // namespace

// QTest runs the private slots one after another and treats those ending in _data as row tables
// for the slot of the same name. Q_OBJECT inside a .cpp file is the reason the .moc file must be
// included at the end.
class TestProjectDialogs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before the first test. The theme has to be applied here because later checks look
    // for its colours in the widgets' style sheets.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    // Runs after each test function and each data row, even a failed one, so a row that loaded
    // German or Japanese cannot upset the English texts expected elsewhere.
    void cleanup()
    {
        I18n::instance().load(QStringLiteral("en"));
    }

    // Covers the whole life of the error mark: a refused name sets it, typing clears it, and a
    // valid name then closes the dialog.
    void new_project_blank_name_marks_and_keeps_open()
    {
        NewProjectDialog dialog;
        show_and_wait(&dialog);
        save_shot(&dialog, QStringLiteral("new_project_dialog.png"));
        QVERIFY(dialog.name_edit()->hasFocus());
        const QString danger = ThemeManager::get(QStringLiteral("danger"));

        // Three spaces instead of an empty string show that the name is trimmed before it is
        // judged blank.
        dialog.name_edit()->setText(QStringLiteral("   "));
        QTest::mouseClick(dialog.create_button(), Qt::LeftButton);
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.name_marked());
        QVERIFY(dialog.name_label()->styleSheet().contains(danger));
        QVERIFY(dialog.name_edit()->styleSheet().contains(danger));
        save_shot(&dialog, QStringLiteral("new_project_dialog_blank_name.png"));

        // A real key press is sent because the mark should go as soon as the user types. The field
        // then holds the three spaces plus a letter, which is no longer blank.
        QTest::keyClick(dialog.name_edit(), Qt::Key_A);
        QVERIFY(!dialog.name_marked());
        QVERIFY(!dialog.name_label()->styleSheet().contains(danger));
        QVERIFY(!dialog.name_edit()->styleSheet().contains(danger));

        dialog.name_edit()->setText(QStringLiteral("  Coastal archives  "));
        QTest::mouseClick(dialog.create_button(), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Only the name was entered, so the other values are the defaults: empty description, APA7
        // and en. The spaces around the name are gone, while the one inside it stays.
        const NewProjectValues values = dialog.values();
        QCOMPARE(values.name, QStringLiteral("Coastal archives"));
        QCOMPARE(values.description, QString());
        QCOMPARE(values.citation_format, QStringLiteral("APA7"));
        QCOMPARE(values.project_language, QStringLiteral("en"));
    }

    void new_project_keys_cards_and_enter()
    {
        NewProjectDialog dialog;
        show_and_wait(&dialog);
        QCOMPARE(marked_codes(dialog.cards()), QStringList{QStringLiteral("APA7")});
        QCOMPARE(dialog.language_combo()->count(), 8);
        // findData() returns -1 when no entry carries the data, so a negative index means "other"
        // is not offered.
        QVERIFY(dialog.language_combo()->findData(QStringLiteral("other")) < 0);

        // Enter or Space on a focused card only selects it.
        FormatChoiceCard* ieee = dialog.cards()[4].second;
        ieee->setFocus(Qt::TabFocusReason);
        QTest::keyClick(ieee, Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        QCOMPARE(marked_codes(dialog.cards()), QStringList{QStringLiteral("IEEE")});
        FormatChoiceCard* nb = dialog.cards()[3].second;
        nb->setFocus(Qt::TabFocusReason);
        QTest::keyClick(nb, Qt::Key_Space);
        QCOMPARE(marked_codes(dialog.cards()), QStringList{QStringLiteral("CHICAGO18NB")});
        QTest::mouseClick(dialog.cards()[1].second, Qt::LeftButton);
        QCOMPARE(marked_codes(dialog.cards()), QStringList{QStringLiteral("MLA9")});
        QVERIFY(dialog.isVisible());

        // The language is chosen by its stored code and not by position or visible text, so the
        // order and wording of the list can change freely.
        dialog.language_combo()->setCurrentIndex(dialog.language_combo()->findData(QStringLiteral("de")));
        dialog.description_edit()->setPlainText(QStringLiteral("  notes \n"));
        dialog.name_edit()->setFocus();
        dialog.name_edit()->setText(QStringLiteral("Maps"));
        // Return in the name field submits the dialog, unlike Return on a card, which must leave
        // it open.
        QTest::keyClick(dialog.name_edit(), Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.values().citation_format, QStringLiteral("MLA9"));
        QCOMPARE(dialog.values().project_language, QStringLiteral("de"));
        QCOMPARE(dialog.values().description, QStringLiteral("notes"));
    }

    // Here the error state is read from the dynamic property "invalid". A property that was never
    // set also reads as false, so the first check holds whether the dialog sets it up front or
    // not.
    void rename_marks_invalid_until_the_next_keystroke()
    {
        RenameProjectDialog dialog(QStringLiteral("Old name"));
        show_and_wait(&dialog);
        save_shot(&dialog, QStringLiteral("rename_project_dialog.png"));
        // The old name starts fully selected, so typing replaces it at once.
        QCOMPARE(dialog.name_edit()->selectedText(), QStringLiteral("Old name"));
        QCOMPARE(dialog.name_edit()->property("invalid").toBool(), false);
        dialog.name_edit()->clear();
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.name_edit()->property("invalid").toBool(), true);
        QTest::keyClick(dialog.name_edit(), Qt::Key_N);
        QCOMPARE(dialog.name_edit()->property("invalid").toBool(), false);
        dialog.name_edit()->setText(QStringLiteral(" New name "));
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.value(), QStringLiteral("New name"));
    }

    // Unlike a project name, a description may be blank: text made only of whitespace is accepted
    // and comes back as an empty string.
    void description_may_be_emptied()
    {
        EditProjectDescriptionDialog dialog(QStringLiteral("Field notes"));
        show_and_wait(&dialog);
        save_shot(&dialog, QStringLiteral("edit_description_dialog.png"));
        QCOMPARE(dialog.description_edit()->toPlainText(), QStringLiteral("Field notes"));
        dialog.description_edit()->setPlainText(QStringLiteral("  \n "));
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.value(), QString());
    }

    // The 800 px filler makes the content taller than the dialogs may open, so a height of exactly
    // 600 shows the cap at work and not a natural size. Each filler belongs to its dialog, which
    // deletes it.
    void tall_dialogs_open_at_600_px()
    {
        RenameProjectDialog rename(QStringLiteral("A"));
        auto* filler = new QWidget(&rename);
        filler->setFixedHeight(800);
        rename.root_layout()->addWidget(filler);
        // The braces matter: with QString() in their place, C++ would read this line as a function
        // declaration and no dialog would be created.
        EditProjectDescriptionDialog description(QString{});
        auto* filler2 = new QWidget(&description);
        filler2->setFixedHeight(800);
        description.root_layout()->addWidget(filler2);
        for (QDialog* dialog : QList<QDialog*>{&rename, &description}) {
            show_and_wait(dialog);
            QCOMPARE(dialog->height(), 600);
        }
        // Without the filler the rename dialog keeps its own minimum.
        RenameProjectDialog small(QStringLiteral("A"));
        show_and_wait(&small);
        QVERIFY(small.height() >= 280 && small.height() < 600);
        QCOMPARE(small.width(), 500);
    }

    // Each row gives the stored code, the code the dialog should settle on and the label it should
    // show. VANCOUVER is not a known code and falls back to APA7, while ieee is matched regardless
    // of case and becomes IEEE.
    void change_format_apply_follows_the_choice_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("label");
        QTest::newRow("notes-bibliography") << QStringLiteral("CHICAGO18NB") << QStringLiteral("CHICAGO18NB")
                                           << QStringLiteral("Current style: Chicago 18 Notes-Bibliography");
        QTest::newRow("unknown code") << QStringLiteral("VANCOUVER") << QStringLiteral("APA7")
                                      << QStringLiteral("Current style: APA 7");
        QTest::newRow("lower case") << QStringLiteral("ieee") << QStringLiteral("IEEE")
                                    << QStringLiteral("Current style: IEEE");
    }

    // Apply is enabled only while the choice differs from the current format, so it must turn on
    // after picking another card and off again after going back.
    void change_format_apply_follows_the_choice()
    {
        QFETCH(QString, stored);
        QFETCH(QString, current);
        QFETCH(QString, label);
        ChangeFormatDialog dialog(stored);
        show_and_wait(&dialog);
        if (stored == QLatin1String("CHICAGO18NB"))
            save_shot(&dialog, QStringLiteral("change_format_dialog.png"));
        QCOMPARE(dialog.current_value_label()->text(), label);
        QCOMPARE(marked_codes(dialog.cards()), QStringList{current});
        QVERIFY(!dialog.apply_button()->isEnabled());
        // Picks a card that is surely not the current one. Index 1 is MLA9, so it serves unless
        // MLA9 itself is current, in which case index 0 is used.
        FormatChoiceCard* other = dialog.cards()[current == QLatin1String("MLA9") ? 0 : 1].second;
        QTest::mouseClick(other, Qt::LeftButton);
        QVERIFY(dialog.apply_button()->isEnabled());
        QCOMPARE(marked_codes(dialog.cards()).size(), 1);
        // The current card is found by its code, since its position differs from row to row.
        for (const auto& [code, card] : dialog.cards())
            if (code == current)
                QTest::mouseClick(card, Qt::LeftButton);
        QVERIFY(!dialog.apply_button()->isEnabled());
        // The getter returns the normalised code and not the stored text: for the row storing ieee
        // it gives IEEE.
        QCOMPARE(dialog.selected_format(), current);
    }

    // Three languages times two dialogs give six rows. Text length and line breaks differ by
    // language, which is what could make card heights drift apart.
    void cards_share_one_height_and_centre_the_second_row_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("change_format");
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("ja")}) {
            QTest::newRow(qPrintable(language + QStringLiteral(" new"))) << language << false;
            QTest::newRow(qPrintable(language + QStringLiteral(" change"))) << language << true;
        }
    }

    void cards_share_one_height_and_centre_the_second_row()
    {
        QFETCH(QString, language);
        QFETCH(bool, change_format);
        // The language must be loaded before the dialog is built, so that the cards are laid out
        // with its texts. cleanup() restores English afterwards.
        I18n::instance().load(language);
        std::unique_ptr<QDialog> dialog;
        // Points into the dialog created below, so it is valid only while the unique_ptr holds
        // that dialog. The cards are fetched through the concrete type because QDialog has no
        // cards() method.
        const FormatCards* cards = nullptr;
        if (change_format) {
            auto* d = new ChangeFormatDialog(QStringLiteral("APA7"));
            cards = &d->cards();
            dialog.reset(d);
        } else {
            auto* d = new NewProjectDialog();
            cards = &d->cards();
            dialog.reset(d);
        }
        show_and_wait(dialog.get());
        if (language == QLatin1String("de") && change_format)
            save_shot(dialog.get(), QStringLiteral("change_format_dialog_de.png"));
        if (language == QLatin1String("ja") && !change_format)
            save_shot(dialog.get(), QStringLiteral("new_project_dialog_ja.png"));
        // Sizes are read only after the dialog is shown, when the layout has run. The first card
        // sets the reference height, which must lie between 72 and 112 and be matched by the
        // others.
        const int height = (*cards)[0].second->height();
        QVERIFY2(height >= 72 && height <= 112, qPrintable(QString::number(height)));
        for (const auto& entry : *cards)
            QCOMPARE(entry.second->height(), height);
        // Uniting the outer cards of a row gives the span of the whole row. geometry() is relative
        // to the parent widget, so the two rows can be compared only while the cards share one
        // parent.
        const QRect first_row = (*cards)[0].second->geometry().united((*cards)[2].second->geometry());
        const QRect second_row = (*cards)[3].second->geometry().united((*cards)[4].second->geometry());
        QVERIFY(second_row.top() > first_row.bottom());
        // Two pixels of slack absorb integer rounding. If the first row ran from x = 20 to 480,
        // its centre would be 250 and the second row's centre could lie from 248 to 252.
        QVERIFY2(std::abs(first_row.center().x() - second_row.center().x()) <= 2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(first_row.center().x()).arg(second_row.center().x())));
    }

    void delete_follows_the_box_and_enter_never_deletes()
    {
        DeleteProjectDialog dialog(QStringLiteral("Coastal archives"));
        // The spy counts acceptances from the start, so one triggered by a stray Enter is recorded
        // even if the dialog's visibility did not reveal it.
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        show_and_wait(&dialog);
        // Focus starts on Cancel, so an Enter pressed by reflex right after opening cannot delete
        // anything.
        QCOMPARE(QApplication::focusWidget(), dialog.cancel_button());
        QVERIFY(!dialog.delete_button()->isEnabled());

        // Enter on the box toggles it; Enter on the enabled Delete button does nothing.
        dialog.confirm_checkbox()->setFocus();
        QTest::keyClick(dialog.confirm_checkbox(), Qt::Key_Return);
        QVERIFY(dialog.confirm_checkbox()->isChecked());
        QVERIFY(dialog.delete_button()->isEnabled());
        dialog.delete_button()->setFocus();
        // Key_Enter is the keypad key and Key_Return the main one. Qt reports them separately, so
        // both have to be tried.
        QTest::keyClick(dialog.delete_button(), Qt::Key_Enter);
        QTest::keyClick(dialog.delete_button(), Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        QCOMPARE(accepted.count(), 0);

        // Clicks on the text and on the row's free space toggle the box.
        QTest::mouseClick(dialog.confirmation_card(), Qt::LeftButton, {},
                          dialog.confirm_label()->geometry().center());
        // The box was ticked by the Return key above, so this first click on the card unticks it
        // and must disable Delete again.
        QVERIFY(!dialog.confirm_checkbox()->isChecked());
        QVERIFY(!dialog.delete_button()->isEnabled());
        // Aims 3 px inside the top right corner of the card, away from the text, and ticks the box
        // a second time. Delete is therefore enabled when Cancel is tried next.
        QTest::mouseClick(dialog.confirmation_card(), Qt::LeftButton, {},
                          QPoint(dialog.confirmation_card()->width() - 3, 3));
        QVERIFY(dialog.confirm_checkbox()->isChecked());

        // Enter on Cancel cancels.
        dialog.cancel_button()->setFocus();
        QTest::keyClick(dialog.cancel_button(), Qt::Key_Return);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(accepted.count(), 0);

        // A fresh dialog is used because the first has been rejected. Ticking the box and clicking
        // Delete is the path that does accept.
        DeleteProjectDialog again(QStringLiteral("B"));
        show_and_wait(&again);
        QTest::mouseClick(again.confirm_checkbox(), Qt::LeftButton);
        QTest::mouseClick(again.delete_button(), Qt::LeftButton);
        QCOMPARE(again.result(), int(QDialog::Accepted));
    }

    void summary_counts_and_shared_notice()
    {
        // A default summary stands for an empty project: the numbers read 0, the index size reads
        // 0 B, and no shared notice is created at all.
        DeletionSummary none;
        DeleteProjectDialog empty(QStringLiteral("A"), nullptr, none);
        QVERIFY(empty.shared_notice() == nullptr);
        QStringList values;
        for (QLabel* label : empty.findChildren<QLabel*>(QStringLiteral("deleteProjectMetricValue")))
            values << label->text();
        QCOMPARE(values, (QStringList{"0", "0", "0", "0", "0", "0 B"}));

        DeletionSummary full;
        full.sources = 12;
        full.citations = 40;
        full.highlights = 7;
        full.pdf_notes = 3;
        full.project_notes = 1;
        full.shared_sources = 3;
        // 1048576 is 1024 × 1024 bytes, hence the expected "1.0 MB".
        full.semantic_bytes = 1048576;
        DeleteProjectDialog dialog(QStringLiteral("A"), nullptr, full);
        values.clear();
        for (QLabel* label : dialog.findChildren<QLabel*>(QStringLiteral("deleteProjectMetricValue")))
            values << label->text();
        QCOMPARE(values, (QStringList{"12", "40", "7", "3", "1", "1.0 MB"}));
        // Reads full_text() and not text(), so the comparison does not depend on how much of the
        // wording fits the label's width.
        const auto words_of = [](const DeleteProjectDialog& shown) {
            QStringList words;
            for (auto* label : shown.findChildren<AdaptiveLabel*>(QStringLiteral("deleteProjectMetricLabel")))
                words << label->full_text();
            return words;
        };
        // The order follows the labels in the widget tree and matches the counts above. Wording
        // follows the number: 3 gives "PDF notes", but 1 gives "project note".
        QCOMPARE(words_of(dialog), (QStringList{"sources", "citation history entries", "highlights", "PDF notes",
                                                "project note", "semantic search index"}));
        DeletionSummary ones;
        ones.sources = 1;
        ones.citations = 1;
        // Counts of 1, 1 and 0 show that one takes the singular and zero the plural. The temporary
        // dialog lives until the full expression ends, and the helper returns copies of its texts.
        QCOMPARE(words_of(DeleteProjectDialog(QStringLiteral("A"), nullptr, ones)).mid(0, 3),
                 (QStringList{"source", "citation history entry", "highlights"}));
        QVERIFY(dialog.shared_notice() != nullptr);
        auto* note = dialog.findChild<QLabel*>(QStringLiteral("deleteProjectSharedNote"));
        QVERIFY(note->text().startsWith(QStringLiteral("3 of these sources")));
        show_and_wait(&dialog);
        // Counts and words stand in two columns down the card, whatever the numbers' widths.
        QMap<int, QList<int>> value_right;
        QMap<int, QList<int>> words_left;
        // Maps the widget's top left corner into dialog coordinates, since the labels may sit in
        // different parents, and returns 0 for the left half and 1 for the right.
        const auto column_of = [&](QWidget* widget) { return widget->mapTo(&dialog, QPoint(0, 0)).x() < dialog.width() / 2 ? 0 : 1; };
        // Numbers are compared by the right edge of their labels and words by the left edge, so
        // "12" and "7" must end at the same x however wide they are.
        for (QLabel* label : dialog.findChildren<QLabel*>(QStringLiteral("deleteProjectMetricValue")))
            value_right[column_of(label)] << label->mapTo(&dialog, QPoint(label->width(), 0)).x();
        for (QLabel* label : dialog.findChildren<QLabel*>(QStringLiteral("deleteProjectMetricLabel")))
            words_left[column_of(label)] << label->mapTo(&dialog, QPoint(0, 0)).x();
        for (const QMap<int, QList<int>>& edges : {value_right, words_left}) {
            // Requires both columns to be present. Without this, labels that all landed in one
            // half could still line up and pass.
            QCOMPARE(edges.size(), 2);
            for (const QList<int>& column : edges)
                QVERIFY2(std::all_of(column.begin(), column.end(), [&](int x) { return x == column.first(); }),
                         qPrintable(QString::number(column.size())));
        }
        save_shot(&dialog, QStringLiteral("delete_project_dialog.png"));
    }

    // The name carries HTML tags to show that it is treated as text: the heading is set to plain
    // text, and the tooltip, which Qt may otherwise read as rich text, holds the tags escaped.
    void long_name_heading_is_cut_with_tooltip()
    {
        const QString name = QStringLiteral("An extraordinarily long project name that keeps going well past the "
                                            "width of any reasonable dialog heading, about maritime trade ledgers "
                                            "of the Hanseatic cities and their correspondents <b>abroad</b>");
        DeleteProjectDialog dialog(name);
        show_and_wait(&dialog);
        // Retries until the shown text differs from the full one, because the heading may be
        // shortened only after the layout has given it a width.
        QTRY_VERIFY(dialog.heading()->text() != dialog.heading()->full_text());
        QVERIFY(dialog.heading()->full_text().contains(name));
        QCOMPARE(dialog.heading()->textFormat(), Qt::PlainText);
        QVERIFY(dialog.heading()->toolTip().contains(QStringLiteral("&lt;b&gt;abroad")));
        save_shot(&dialog, QStringLiteral("delete_project_dialog_long_name.png"));
    }

    void fits_within_a_short_screen_and_scrolls()
    {
        DeletionSummary summary;
        summary.shared_sources = 2;
        DeleteProjectDialog dialog(QStringLiteral("A"), nullptr, summary);
        // Screen and position are both set before showing, so that the dialog measures itself
        // against the short screen. The move puts it at (1960, 10), inside that screen.
        dialog.setScreen(screen_named(QStringLiteral("Short")));
        dialog.move(SHORT_SCREEN.topLeft() + QPoint(40, 10));
        show_and_wait(&dialog);
        QTest::qWait(50);
        // The dialog may take at most nine tenths of the screen height: 400 × 0.9 = 360.
        const int limit = int(SHORT_SCREEN.height() * 0.9);
        QVERIFY2(dialog.height() <= limit, qPrintable(QString::number(dialog.height())));
        QCOMPARE(dialog.scroll_area()->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        // A maximum above zero means the content is taller than the visible area, so there really
        // is something to scroll.
        QVERIFY(dialog.scroll_area()->verticalScrollBar()->maximum() > 0);
        save_shot(&dialog, QStringLiteral("delete_project_dialog_short_screen.png"));

        DeleteProjectDialog roomy(QStringLiteral("A"));
        show_and_wait(&roomy);
        QTest::qWait(50);
        QCOMPARE(roomy.scroll_area()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // With enough room the dialog is just as tall as header, scroll area and footer together,
        // unless its minimum height is larger, so no empty strip is left over.
        QCOMPARE(roomy.height(), std::max(roomy.minimumHeight(), roomy.header()->height() + roomy.footer()->height()
                                                                    + roomy.scroll_area()->height()));
    }

    void side_by_side_preselects_the_preferred_source()
    {
        const QList<SideBySideSourceDialog::Choice> choices = {
            {QStringLiteral("Ledgers of Lübeck"), 4}, {QStringLiteral("scan_0012.pdf"), 9}, {QStringLiteral("Atlas"), 11}};
        // The second argument is a source id and not a position: 9 belongs to the second choice.
        SideBySideSourceDialog preferred(choices, 9);
        QCOMPARE(preferred.source_combo()->currentText(), QStringLiteral("scan_0012.pdf"));
        QCOMPARE(preferred.source_combo()->toolTip(), plain_tooltip(QStringLiteral("scan_0012.pdf")));
        preferred.source_combo()->setCurrentIndex(2);
        // The tooltip has to follow the selection, not just the initial choice. Both expectations
        // go through plain_tooltip(), the same form the dialog must use.
        QCOMPARE(preferred.source_combo()->toolTip(), plain_tooltip(QStringLiteral("Atlas")));
        show_and_wait(&preferred);
        save_shot(&preferred, QStringLiteral("side_by_side_dialog.png"));
        QTest::mouseClick(preferred.open_button(), Qt::LeftButton);
        QCOMPARE(preferred.result(), int(QDialog::Accepted));
        // Index 2 was selected above, so the id is 11. The fallback 0 is not among the ids, so a
        // missing selection would fail the comparison.
        QCOMPARE(preferred.selected_source_id().value_or(0), qint64(11));

        // An id that matches nothing falls back to the first choice, id 4. With no choices at all
        // the result is empty, even though a preferred id was given.
        SideBySideSourceDialog unmatched(choices, 77);
        QCOMPARE(unmatched.selected_source_id().value_or(0), qint64(4));
        SideBySideSourceDialog empty({}, 4);
        QVERIFY(!empty.selected_source_id());
    }
};

int main(int argc, char** argv)
{
    // Created first and so destroyed last, which keeps the storage in place for as long as the
    // application and the tests exist.
    velmoran::test::TemporaryStorageRoot storage;
    // Must come before QApplication, because Qt sets up its platform and screens while the
    // application object is being constructed.
    velmoran::test::use_offscreen_screens(storage.path(),
                                          {{QStringLiteral("Desk"), DESK}, {QStringLiteral("Short"), SHORT_SCREEN}});
    QApplication app(argc, argv);
    TestProjectDialogs test;
    // The exit code is the number of failed checks reported by QTest, so zero means success.
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_dialogs.moc"
