// The source card: its two layouts, badges and their precedence, the tag row, the chip squeeze,
// the status menu, the context menu and which clicks open the source.

#include "core/i18n.h"
#include "ui/components/panel_text.h"
#include "ui/components/source_card.h"
#include "ui/pages/source_card_display.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QVBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWidgetAction>

#include <functional>

using namespace velmoran;

namespace {

// Looks the text up when called, so expected values follow the language loaded in initTestCase
// instead of repeating the wording.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// The plain card that the tests alter: readable, no OCR, no tags, used by one project. The two ids
// differ on purpose of the checks: open and remove signals must carry source id 7, status changes
// and index retries the link id 31, so a mix-up shows.
SourceCardRecord record()
{
    SourceCardRecord card;
    card.source.project_source_id = 31;
    card.source.source.id = 7;
    card.source.source.file_path = QStringLiteral("/lib/paper.pdf");
    card.source.source.title = QStringLiteral("Ledgers of the Northern Ports");
    card.source.source.authors = QStringLiteral(R"([{"last": "Marlowe", "first": "Ada"}])");
    card.source.source.year = 2021;
    card.source.reading_status = QStringLiteral("reading");
    card.source.project_usage_count = 1;
    return card;
}

// Finds badges by object name and then by kind. Hidden badges are returned too, since findChildren
// ignores visibility, so a count of 1 does not mean that the badge can be seen.
QList<QWidget*> badges(SourceCard& card, const QString& badge)
{
    QList<QWidget*> found;
    for (QLabel* label : card.findChildren<QLabel*>(QStringLiteral("sourceSpecialBadge"))) {
        if (label->property("badge").toString() == badge)
            found << label;
    }
    return found;
}

// Tells the OCR button from the chips by its "secondary" property, not by its text, which changes
// with layout and OCR setup. The first match wins, so a second button with that property would
// make the result ambiguous. Null means that the card offers no OCR button.
QPushButton* ocr_button(SourceCard& card)
{
    for (QPushButton* button : card.findChildren<QPushButton*>()) {
        if (button->property("secondary").toBool())
            return button;
    }
    return nullptr;
}

// Runs `inspect` on the popup menu once it is open, then closes it unless `inspect` chose an entry.
void with_popup(const std::function<void(QMenu*)>& inspect)
{
    // Must be called before the line that opens the menu. That call blocks in the menu's own event
    // loop, where this timer then fires, so whatever `inspect` stores is ready once the opening
    // call returns. The function is captured by value because with_popup has returned by then.
    QTimer::singleShot(0, [inspect] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // A failure here leaves only the callback: `inspect` is not run, and the caller's
        // variables keep their initial values.
        QVERIFY(menu);
        inspect(menu);
        // A menu left open would keep the opening call blocked and hang the test.
        if (menu->isVisible())
            menu->close();
    });
}

// Compares entries by the key in their data, independent of language. Menu order is kept, so a
// test that compares the list also checks the order; separators are left out and their place goes
// unchecked.
QStringList action_keys(QMenu* menu)
{
    QStringList keys;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator())
            keys << action->data().toString();
    }
    return keys;
}

} // namespace

// Slots ending in _data supply the rows for the slot of the same name, which runs once per row and
// builds fresh cards each time, so no state carries over between rows.
class TestSourceCard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Text lengths and styles decide the widths and heights measured below, so both are fixed
        // before the first card is built.
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void chip_squeeze_data()
    {
        QTest::addColumn<std::vector<int>>("needs");
        QTest::addColumn<int>("available");
        QTest::addColumn<std::vector<int>>("expected");
        // The chips need 300 and have 200, so each ends at an equal share of 200 / 4 = 50.
        QTest::newRow("floors not enough, capped") << std::vector<int>{70, 90, 80, 60} << 200 << std::vector<int>{50, 50, 50, 50};
        // The chips need 160 and have 140. The 20 missing come off the 90 alone, which brings it
        // level with the 70.
        QTest::newRow("widest gives first") << std::vector<int>{70, 90} << 140 << std::vector<int>{70, 70};
        // The 10 missing come off the first of two equal chips, not 5 off each, so the result does
        // not depend on chance.
        QTest::newRow("equal widths in row order") << std::vector<int>{80, 80} << 150 << std::vector<int>{70, 80};
        QTest::newRow("fits") << std::vector<int>{70, 90} << 200 << std::vector<int>{70, 90};
        // An equal share would be 40 / 3, about 13. The floor of 36 wins, and the result, 108 in
        // all, is wider than the space given: callers cannot count on the sum fitting.
        QTest::newRow("cap never below 36") << std::vector<int>{70, 90, 80} << 40 << std::vector<int>{36, 36, 36};
        // The share is 120 / 3 = 40, which is exactly what the first chip needs, so it loses
        // nothing while the other two shrink to it.
        QTest::newRow("small chips keep their need as floor") << std::vector<int>{40, 50, 90} << 120
                                                              << std::vector<int>{40, 40, 40};
    }

    void chip_squeeze()
    {
        QFETCH(std::vector<int>, needs);
        QFETCH(int, available);
        QFETCH(std::vector<int>, expected);
        QCOMPARE(SourceCard::_squeeze_chip_widths(needs, available), expected);
    }

    // Three heights are expected: 72 for desktop, 102 for compact and 140 for compact with the OCR
    // button. The button never adds height on desktop, but it needs more width there: 600 with the
    // button is still compact, while 640 without it is already desktop.
    void layout_mode_and_height_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("needs_ocr");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<int>("height");
        // Width 0 stands for a card that has no size yet. It must count as desktop even with the
        // OCR button, or it would start out at the tall compact height.
        QTest::newRow("not laid out") << 0 << true << false << 72;
        QTest::newRow("379") << 379 << false << true << 102;
        QTest::newRow("379 with OCR button") << 379 << true << true << 140;
        // Beside the status column the title would keep less than its first 30 characters.
        QTest::newRow("380") << 380 << false << true << 102;
        QTest::newRow("380 with OCR button") << 380 << true << true << 140;
        QTest::newRow("640") << 640 << false << false << 72;
        QTest::newRow("600 with OCR button") << 600 << true << true << 140;
        QTest::newRow("900 with OCR button") << 900 << true << false << 72;
        QTest::newRow("wide") << 900 << false << false << 72;
    }

    void layout_mode_and_height()
    {
        QFETCH(int, width);
        QFETCH(bool, needs_ocr);
        QFETCH(bool, compact);
        QFETCH(int, height);
        SourceCardRecord data = record();
        data.source.source.ocr_required = needs_ocr ? 1 : 0;
        SourceCard card(data);
        // Passing the card's own height back means that any height change seen below was made by
        // the card itself.
        card.resize(width, card.height());
        // The page asks for the hint before the cards are shown; asking decides the mode.
        QCOMPARE(card.desktop_right_column_width_hint() == 0, compact);
        // Read after the hint above, which settles the mode. A hint of 0 is how a compact card
        // says that it has no right column to share.
        QCOMPARE(card.layout_mode() == SourceCard::Layout::Compact, compact);
        QCOMPARE(card.height(), height);
        if (width > 0) {
            // Shown at that width, the title keeps some room and every button lies inside the card.
            card.show();
            QVERIFY(QTest::qWaitForWindowExposed(&card));
            // Gives layout work queued by showing the card time to finish before positions are
            // read.
            QTest::qWait(60);
            QVERIFY(card.findChild<QLabel*>(QStringLiteral("sourceTitleLabel"))->width() >= 24);
            for (const QPushButton* button : card.findChildren<QPushButton*>())
                if (button->isVisible())
                    QVERIFY2(card.contentsRect().contains(QRect(button->mapTo(&card, QPoint(0, 0)), button->size())),
                             qPrintable(button->text()));
            card.hide();
        }
        // Back to a desktop width restores the desktop height, also once shown.
        card.resize(900, card.height());
        // For the row with width 0 this is the first time the card is shown; the other rows go
        // through a second show after the resize.
        card.show();
        QVERIFY(card.desktop_right_column_width_hint() > 0);
        QCOMPARE(card.height(), 72);
    }

    // The title is shortened against the label's own width whenever that changes, also when only
    // the status column beside it grows or shrinks: never cut without an ellipsis, never short of
    // room it has.
    void the_title_follows_its_own_width()
    {
        SourceCardRecord data = record();
        data.source.source.title = QStringLiteral("The memoir clauses of the northern harbour ledgers");
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        auto* card = new SourceCard(data, {}, nullptr, &page);
        // With the card's width fixed, only the status column can change the room left for the
        // title.
        card->setFixedWidth(920);
        column->addWidget(card);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto* title = card->findChild<QLabel*>(QStringLiteral("sourceTitleLabel"));
        const QString full = data.source.source.title.value();
        // Accepts the whole title, or a true beginning of it followed by the ellipsis U+2026, and
        // in both cases only if the text is no wider than the label. For "The mem…" chopped(1)
        // leaves "The mem", which must begin the full title. A title cut off by the label's edge
        // without an ellipsis fails the width test.
        const auto fits = [&] {
            const QString shown = title->text();
            const bool whole_or_elided = shown == full || (shown.endsWith(QChar(0x2026)) && full.startsWith(shown.chopped(1)));
            return whole_or_elided && QFontMetrics(title->font()).horizontalAdvance(shown) <= title->contentsRect().width();
        };
        // Polled, since the label gets its final width only once events have run. The comparison
        // with the full title is needed as well, because `fits` alone would also accept a title
        // shortened without need.
        QTRY_VERIFY(fits() && title->text() == full);

        // Another card's wider status column is shared: the title loses room but not its ellipsis.
        card->set_desktop_right_column_width(420);
        QTRY_VERIFY2(fits() && title->text() != full, qPrintable(title->text()));
        // And gets its room back, in full, when the column narrows again.
        card->set_desktop_right_column_width(std::nullopt);
        // Passing no value drops the shared width, so the column returns to what this card needs
        // by itself.
        QTRY_VERIFY2(fits() && title->text() == full, qPrintable(title->text()));
    }

    // A blocked index alone would give a "paused" chip, as the precedence rows show. On an
    // unreadable source that chip must stay away, leaving the unreadable badge as the single
    // statement of what is wrong.
    void an_unreadable_source_shows_one_state()
    {
        SourceCardRecord data = record();
        data.source.source.unreadable = 1;
        data.index_blocked = true;
        SourceCard card(data);
        QVERIFY(card.findChildren<QPushButton*>(QStringLiteral("sourceActionChipButton")).isEmpty());
        QCOMPARE(badges(card, QStringLiteral("unreadable")).size(), 1);
    }

    void index_badge_precedence_data()
    {
        // Each row clears the flag that won in the row before, so the next in rank has to appear:
        // indexing, then blocked, which is shown as "paused", then searchable.
        QTest::addColumn<bool>("indexing");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<bool>("searchable");
        QTest::addColumn<QString>("state"); // empty: no badge
        QTest::newRow("indexing over blocked") << true << true << true << "indexing";
        QTest::newRow("paused over searchable") << false << true << true << "paused";
        QTest::newRow("searchable") << false << false << true << "searchable";
        QTest::newRow("none") << false << false << false << "";
    }

    void index_badge_precedence()
    {
        QFETCH(bool, indexing);
        QFETCH(bool, blocked);
        QFETCH(bool, searchable);
        QFETCH(QString, state);
        SourceCardRecord data = record();
        data.indexing = indexing;
        data.index_blocked = blocked;
        data.searchable = searchable;
        SourceCard card(data);
        const auto found = card.findChildren<QPushButton*>(QStringLiteral("sourceActionChipButton"));
        if (state.isEmpty()) {
            QVERIFY(found.isEmpty());
            return;
        }
        // The count is checked first because a failed QCOMPARE leaves the test, so found[0] is
        // never read from an empty list. The chip must be disabled: it reports a state and offers
        // no action.
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0]->property("state").toString(), state);
        QVERIFY(!found[0]->isEnabled());
    }

    void shared_badge_and_its_space()
    {
        SourceCardRecord shared = record();
        // The count includes the project the card is shown in, so the tooltip must speak of 3 - 1
        // = 2 others.
        shared.source.project_usage_count = 3;
        SourceCard shared_card(shared);
        const auto shown = badges(shared_card, QStringLiteral("shared"));
        QCOMPARE(shown.size(), 1);
        // isHidden is used because the card itself is never shown in this test, and isVisible
        // would be false for every badge.
        QVERIFY(!shown[0]->isHidden());
        QVERIFY(shown[0]->toolTip().contains(QLatin1String("2")));
        // Catches a tooltip whose placeholder was never filled in.
        QVERIFY(!shown[0]->toolTip().contains(QLatin1String("{count}")));

        SourceCard single_card(record());
        const auto hidden = badges(single_card, QStringLiteral("shared"));
        // With a single project the badge is still created and only hidden; it has to exist to
        // hold its place in the column.
        QCOMPARE(hidden.size(), 1);
        QVERIFY(hidden[0]->isHidden());
        // Desktop: the hidden badge keeps its place, so both status columns are equally wide.
        single_card.resize(800, 72);
        shared_card.resize(800, 72);
        // Cards in a list share one status column width, so a badge that is present on one card
        // and hidden on another must not change the hint.
        QCOMPARE(single_card.desktop_right_column_width_hint(), shared_card.desktop_right_column_width_hint());
        QVERIFY(hidden[0]->sizePolicy().retainSizeWhenHidden());
        single_card.resize(300, 72);
        // Asking for the hint also switches the card to compact, so this line has to come before
        // the size policy is read. A compact card has no column to align, and the hidden badge
        // gives its space back.
        QCOMPARE(single_card.desktop_right_column_width_hint(), 0);
        QVERIFY(!hidden[0]->sizePolicy().retainSizeWhenHidden());
    }

    void five_tags_show_three_and_a_count()
    {
        SourceCardRecord data = record();
        data.source.tags = QStringLiteral(R"(["alpha", "beta", "<b>gamma</b>", "delta", "epsilon"])");
        // Only alpha gets a colour here, which leaves the other tags to the palette.
        SourceCard card(data, {{QStringLiteral("alpha"), QStringLiteral("#10B981")}});
        auto* more = card.findChild<QLabel*>(QStringLiteral("sourceTagMoreLabel"));
        QVERIFY(more);
        // Three of the five tags are shown, so 5 - 3 = 2 are left for the count. The tooltip lists
        // all five, not just the two left out.
        QCOMPARE(more->text(), QStringLiteral("+2"));
        // Tag names are the user's text: markup in them is shown as written.
        QCOMPARE(more->toolTip(), QStringLiteral("<qt>alpha<br>beta<br>&lt;b&gt;gamma&lt;/b&gt;<br>delta<br>epsilon</qt>"));
        QStringList pills;
        QLabel* alpha = nullptr;
        QLabel* beta = nullptr;
        // The pills are the other labels in the count label's parent, so searching there keeps the
        // title, author and badges out of the list.
        for (QLabel* label : more->parentWidget()->findChildren<QLabel*>()) {
            if (label == more)
                continue;
            pills << label->text();
            // Plain text has to be set explicitly: a QLabel left to detect the format would take
            // "<b>gamma</b>" for markup and show it in bold.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            if (label->text() == QLatin1String("alpha"))
                alpha = label;
            if (label->text() == QLatin1String("beta"))
                beta = label;
        }
        QCOMPARE(pills, (QStringList{"alpha", "beta", "<b>gamma</b>"}));
        QVERIFY(alpha && beta);
        QVERIFY(alpha->styleSheet().contains(card_display::_alpha_color(QStringLiteral("#10B981"), 0.12)));
        // beta has no colour of its own and is expected to take the palette's first entry although
        // it stands second in the row: alpha, with its own colour, uses none up.
        QVERIFY(beta->styleSheet().contains(card_display::_alpha_color(card_display::TAG_COLOR_PALETTE().value(0), 0.12)));
    }

    // On a desktop card with few badges the button ends the badge line; a card crowded with
    // badges, and the compact card, put it under them.
    void the_ocr_button_ends_a_short_badge_line_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("crowded");
        QTest::addColumn<bool>("on_line");
        QTest::newRow("desktop") << 900 << false << true;
        QTest::newRow("desktop, crowded") << 900 << true << false;
        QTest::newRow("compact") << 360 << false << false;
    }
    void the_ocr_button_ends_a_short_badge_line()
    {
        QFETCH(int, width);
        QFETCH(bool, crowded);
        QFETCH(bool, on_line);
        SourceCardRecord data = record();
        data.source.source.ocr_required = 1;
        // Three more flags on top of the OCR one fill the badge line until the button no longer
        // has room at its end.
        if (crowded) {
            data.index_blocked = true;
            data.source.metadata_pending = 1;
            data.source.project_usage_count = 3;
        }
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        auto* card = new SourceCard(data, {}, nullptr, &page);
        card->setFixedWidth(width);
        column->addWidget(card);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::qWait(50);
        QPushButton* button = ocr_button(*card);
        QVERIFY(button && button->isVisible());
        // Button and chip can have different parents, so both rectangles are converted to the
        // card's coordinates before they are compared.
        const QRect placed(button->mapTo(card, QPoint(0, 0)), button->size());
        const QWidget* status = card->findChild<QPushButton*>(QStringLiteral("statusBadgeButton"));
        const QRect chip(status->mapTo(card, QPoint(0, 0)), status->size());
        // Being on the same line means vertical centres at most 1 px apart, which allows for
        // rounding between parts of different heights: centres at 20 and 21 count, 20 and 22 do
        // not. Comparing with on_line also makes the test fail when a button that belongs below
        // sits on the line.
        QCOMPARE(std::abs(placed.center().y() - chip.center().y()) <= 1, on_line);
        for (QWidget* badge : badges(*card, QStringLiteral("ocr"))) {
            const QRect other(badge->mapTo(card, QPoint(0, 0)), badge->size());
            // The button must stay clear of the OCR badge in every row; only on a shared line must
            // it also stand to its right.
            QVERIFY(!other.intersects(placed));
            if (on_line)
                QVERIFY(placed.left() > other.right());
        }
        QVERIFY(card->contentsRect().contains(placed));
    }

    // The unreadable and OCR badges may appear together, since both facts hold, but nothing can be
    // started on the file: there is no OCR button, and the menu has neither "ocr" nor
    // "retry_indexing" although the index is blocked.
    void unreadable_source_needing_ocr()
    {
        SourceCardRecord data = record();
        data.source.source.unreadable = 1;
        data.source.source.ocr_required = 1;
        data.index_blocked = true;
        SourceCard card(data);
        QCOMPARE(badges(card, QStringLiteral("unreadable")).size(), 1);
        QCOMPARE(badges(card, QStringLiteral("ocr")).size(), 1);
        QVERIFY(!ocr_button(card));

        QStringList keys;
        with_popup([&keys](QMenu* menu) { keys = action_keys(menu); });
        card._show_context_menu(QPoint(10, 10));
        QCOMPARE(keys, (QStringList{"open", "edit_metadata", "open_side_by_side", "manage_tags", "remove_from_project"}));
    }

    // The card's OCR state follows the row. A scan that needs OCR says so and offers it; a copy
    // whose run kept pages unread is converted already, so it is not "OCR needed", but its button
    // and menu entry offer to try those pages again.
    void ocr_state_follows_the_row_data()
    {
        // In these rows the badge needs required set and processed clear, while the button needs
        // required set and a readable file. The tooltip then depends first on whether OCR is
        // installed and only then on whether the file was processed before, so 1 and 1 without OCR
        // gives the install text, not "again".
        QTest::addColumn<int>("required");
        QTest::addColumn<int>("processed");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("ocr_enabled");
        QTest::addColumn<bool>("badge");
        QTest::addColumn<QString>("tooltip"); // of the OCR button; empty: OCR is not offered
        QTest::newRow("text PDF") << 0 << 0 << false << true << false << "";
        QTest::newRow("scan needing OCR") << 1 << 0 << false << true << true << "apply_ocr_tooltip";
        QTest::newRow("converted") << 0 << 1 << false << true << false << "";
        QTest::newRow("converted, pages kept unread") << 1 << 1 << false << true << false << "apply_ocr_again_tooltip";
        QTest::newRow("pages kept unread, OCR not installed") << 1 << 1 << false << false << false
                                                              << "tesseract_required_tooltip";
        QTest::newRow("pages kept unread, unreadable") << 1 << 1 << true << true << false << "";
    }
    void ocr_state_follows_the_row()
    {
        QFETCH(int, required);
        QFETCH(int, processed);
        QFETCH(bool, unreadable);
        QFETCH(bool, ocr_enabled);
        QFETCH(bool, badge);
        QFETCH(QString, tooltip);
        SourceCardRecord data = record();
        data.searchable = true;
        data.ocr_enabled = ocr_enabled;
        data.source.source.ocr_required = required;
        data.source.source.ocr_processed = processed;
        data.source.source.unreadable = unreadable ? 1 : 0;
        SourceCard card(data);
        QCOMPARE(badges(card, QStringLiteral("ocr")).size(), badge ? 1 : 0);
        QPushButton* button = ocr_button(card);
        // An empty tooltip in the row means that no button may exist at all, not that it exists
        // without a tooltip.
        QCOMPARE(button != nullptr, !tooltip.isEmpty());
        if (button)
            QCOMPARE(button->toolTip(), t(qPrintable(tooltip)));

        // Stays false when the menu has no such entry, which is the expected result for rows
        // without a tooltip.
        bool offered = false;
        QString entry_tooltip;
        with_popup([&](QMenu* menu) {
            for (QAction* action : menu->actions())
                if (action->data().toString() == QLatin1String("ocr")) {
                    offered = true;
                    entry_tooltip = action->toolTip();
                }
        });
        card._show_context_menu(QPoint(10, 10));
        QCOMPARE(offered, !tooltip.isEmpty());
        // The entry's tooltip is compared only for files converted before, where it must match the
        // button's. For a scan that shows the badge, only the presence of the entry is checked.
        if (offered && !badge)
            QCOMPARE(entry_tooltip, t(qPrintable(tooltip)));
    }

    void context_menu_entries_data()
    {
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<qint64>("project_source_id");
        QTest::addColumn<bool>("needs_ocr");
        QTest::addColumn<QStringList>("extra"); // entries between manage_tags and the separator
        QTest::newRow("plain") << false << qint64(31) << false << QStringList{};
        QTest::newRow("blocked") << true << qint64(31) << false << QStringList{"retry_indexing"};
        // Retrying works on the link between project and source, whose id the retry signal
        // carries. With link id 0 there is nothing to name, so the entry must be missing even
        // though the index is blocked.
        QTest::newRow("blocked without link") << true << qint64(0) << false << QStringList{};
        QTest::newRow("needs OCR") << false << qint64(31) << true << QStringList{"ocr"};
        QTest::newRow("blocked and needs OCR") << true << qint64(31) << true << QStringList{"retry_indexing", "ocr"};
    }

    void context_menu_entries()
    {
        QFETCH(bool, blocked);
        QFETCH(qint64, project_source_id);
        QFETCH(bool, needs_ocr);
        QFETCH(QStringList, extra);
        SourceCardRecord data = record();
        data.index_blocked = blocked;
        data.source.project_source_id = project_source_id;
        data.source.source.ocr_required = needs_ocr ? 1 : 0;
        SourceCard card(data);
        QStringList keys;
        with_popup([&keys](QMenu* menu) { keys = action_keys(menu); });
        card._show_context_menu(QPoint(10, 10));
        // The optional entries stand between the fixed ones, with the retry before OCR. The last
        // row therefore expects 4 + 2 + 1 = 7 keys in this exact order.
        QCOMPARE(keys, QStringList({"open", "edit_metadata", "open_side_by_side", "manage_tags"}) + extra
                           + QStringList{"remove_from_project"});
    }

    void context_menu_choices_raise_their_signal()
    {
        SourceCardRecord data = record();
        // A blocked index and a needed OCR run bring both optional entries into the menu, so that
        // one card can raise all the signals. Turning OCR off also changes the wording of the OCR
        // entry, which is checked on the way.
        data.index_blocked = true;
        data.source.source.ocr_required = 1;
        data.ocr_enabled = false;
        SourceCard card(data);
        QSignalSpy tags(&card, &SourceCard::manage_tags_requested);
        QSignalSpy retry(&card, &SourceCard::retry_index_requested);
        QSignalSpy ocr(&card, &SourceCard::ocr_requested);
        QSignalSpy removed(&card, &SourceCard::remove_requested);
        QSignalSpy opened(&card, &SourceCard::open_requested);

        // Opens the menu and picks the entry with the given key the way a user would. The key is
        // captured by value for the callback that runs inside the menu; the call returns after the
        // menu has closed, so the signal spies can be read straight away.
        auto choose = [&card](const QString& key) {
            with_popup([key](QMenu* menu) {
                for (QAction* action : menu->actions()) {
                    if (action->data().toString() != key)
                        continue;
                    // An entry drawn by its own widget takes its clicks there, so that widget is
                    // clicked instead of sending a key to the menu. If the menu is still open
                    // afterwards, with_popup closes it.
                    if (auto* widget_action = qobject_cast<QWidgetAction*>(action)) {
                        QTest::mouseClick(widget_action->defaultWidget(), Qt::LeftButton);
                        return;
                    }
                    if (key == QLatin1String("ocr")) {
                        QCOMPARE(action->text(), t("ocr_install_and_apply"));
                        QCOMPARE(action->toolTip(), t("tesseract_required_tooltip"));
                    }
                    // Return acts on the active entry, so the entry has to be made active first.
                    // This lets the menu close itself and report the choice, which calling
                    // trigger() would bypass.
                    menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                    return;
                }
            });
            card._show_context_menu(QPoint(40, 50));
        };
        choose(QStringLiteral("manage_tags"));
        QCOMPARE(tags.size(), 1);
        // The second argument must be the point given to _show_context_menu, so the receiver knows
        // where the menu was asked for.
        QCOMPARE(tags[0][1].toPoint(), QPoint(40, 50));
        choose(QStringLiteral("retry_indexing"));
        QCOMPARE(retry.size(), 1);
        QCOMPARE(retry[0][1].toLongLong(), 31);
        choose(QStringLiteral("ocr"));
        QCOMPARE(ocr.size(), 1);
        choose(QStringLiteral("remove_from_project"));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed[0][0].toLongLong(), 7);
        choose(QString()); // dismissed: nothing
        // Four signals were each seen once above, so a total of 4 leaves none for open_requested
        // and shows that no later choice raised an earlier signal again.
        QCOMPARE(opened.size() + tags.size() + retry.size() + ocr.size() + removed.size(), 4);
    }

    void status_menu()
    {
        SourceCard card(record());
        QSignalSpy changed(&card, &SourceCard::reading_status_changed);
        // The menu is built but never opened, so its actions can be triggered directly without
        // with_popup.
        QMenu* menu = card._build_status_menu();
        const auto actions = menu->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[0]->text(), t("status_mark_unread"));
        QVERIFY(actions[1]->isChecked()); // reading
        actions[1]->trigger();            // the current status again still reports
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].toLongLong(), 31);
        QCOMPARE(changed[0][1].toString(), QStringLiteral("reading"));

        SourceCardRecord unlinked = record();
        // A link id of 0 means there is no row for a status to belong to, so choosing one must not
        // report a change.
        unlinked.source.project_source_id = 0;
        unlinked.source.reading_status.clear();
        SourceCard orphan(unlinked);
        QSignalSpy orphan_changed(&orphan, &SourceCard::reading_status_changed);
        QMenu* orphan_menu = orphan._build_status_menu();
        QVERIFY(orphan_menu->actions()[0]->isChecked()); // missing status reads as unread
        // Entry 2 differs from the checked entry 0, so the missing signal cannot be put down to an
        // unchanged status.
        orphan_menu->actions()[2]->trigger();
        QCOMPARE(orphan_changed.size(), 0);
    }

    void clicks_and_keys()
    {
        SourceCardRecord data = record();
        data.source.tags = QStringLiteral(R"(["alpha"])");
        SourceCard card(data);
        card.resize(800, 72);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QSignalSpy opened(&card, &SourceCard::open_requested);

        auto* status = card.findChild<QPushButton*>(QStringLiteral("statusBadgeButton"));
        bool menu_seen = false;
        // Three entries identify the status menu; the context menu has at least five, so opening
        // the wrong one fails.
        with_popup([&menu_seen](QMenu* menu) { menu_seen = menu->actions().size() == 3; });
        QTest::mouseClick(status, Qt::LeftButton);
        QVERIFY(menu_seen);
        // The click on the status button must stop there: if it reached the card as well, choosing
        // a status would also open the source.
        QCOMPARE(opened.size(), 0);

        QLabel* pill = nullptr;
        for (QLabel* label : card.findChildren<QLabel*>()) {
            if (label->text() == QLatin1String("alpha"))
                pill = label;
        }
        QVERIFY(pill);
        // A tag pill, unlike the status button, has no action of its own, so a click on it must
        // count as a click on the card and open source 7.
        QTest::mouseClick(pill, Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0][0].toLongLong(), 7);

        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
            QTest::keyClick(&card, key);
        // One opening came from the pill and one from each of the three keys, so 1 + 3 = 4.
        QCOMPARE(opened.size(), 4);
    }

    void texts_and_year()
    {
        SourceCardRecord data = record();
        data.source.source.title = QStringLiteral("<i>Ports</i> and a long title for a narrow card");
        data.source.source.year.reset();
        SourceCard card(data);
        // A compact card: the chips stand below the title, which has the card's width.
        card.resize(300, 72);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QTest::qWait(60);
        auto* title = card.findChild<QLabel*>(QStringLiteral("sourceTitleLabel"));
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QVERIFY(title->text() != data.source.source.title);
        // While the title is cut, the whole of it is offered as a tooltip. Tooltips can be read as
        // rich text, so the markup in the title must arrive escaped, as the next check shows.
        QCOMPARE(title->toolTip(), plain_tooltip(*data.source.source.title));
        QVERIFY(title->toolTip().contains(QLatin1String("&lt;i&gt;Ports")));
        QCOMPARE(card.toolTip(), plain_tooltip(*data.source.source.title));
        QCOMPARE(card.findChild<QLabel*>(QStringLiteral("sourceYearLabel"))->text(), QStringLiteral("n.d."));
        auto* author = card.findChild<QLabel*>(QStringLiteral("sourceAuthorLabel"));

        card.resize(900, 72);
        QTest::qWait(60);
        // At 900 px the title fits again, so the full text must come back and the card's tooltip,
        // needed only while something is cut, must go.
        QCOMPARE(title->text(), *data.source.source.title);
        QVERIFY(card.toolTip().isEmpty());
        // The author line is made from the JSON in the record: the last name in full and the first
        // name as an initial, so "Ada" becomes "A.".
        QCOMPARE(author->text(), QStringLiteral("Marlowe, A."));
        QVERIFY(author->toolTip().isEmpty());
    }

    // Cards carrying every badge, five tags and the OCR button, at a desktop and a compact width:
    // everything stays inside the card (the compact card is only 140 px high), and the pictures
    // are kept for a look.
    void every_part_fits_inside_the_card_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("picture");
        QTest::newRow("desktop") << 900 << "source_cards_desktop.png";
        QTest::newRow("compact") << 360 << "source_cards_compact.png";
        // Narrow enough that the tag pills wrap.
        QTest::newRow("compact, wrapping tags") << 300 << "source_cards_compact_300.png";
    }

    void every_part_fits_inside_the_card()
    {
        QFETCH(int, width);
        QFETCH(QString, picture);
        SourceCardRecord tagged = record();
        tagged.source.source.title = QStringLiteral("LEDGERS OF THE NORTHERN PORTS: TRADE, TIDES AND TOLLS");
        tagged.source.source.authors = QStringLiteral(R"([{"last": "Marlowe", "first": "Ada Grace"}, {"last": "Okafor", "first": "Tunde"}])");
        tagged.source.tags = QStringLiteral(R"(["history", "trade", "ports", "tolls", "tides"])");
        tagged.source.source.ocr_required = 1;
        tagged.source.metadata_pending = 1;
        tagged.source.project_usage_count = 3;
        tagged.index_blocked = true;
        // The sparse case: no title, no year and an empty author list. OCR is marked as needed,
        // but as the file is unreadable the card has no OCR button, which is why its compact
        // height differs from the others.
        SourceCardRecord unreadable = record();
        unreadable.source.source.title.reset();
        unreadable.source.source.file_path = QStringLiteral("/lib/scan_0001.pdf");
        unreadable.source.source.authors = QStringLiteral("[]");
        unreadable.source.source.year.reset();
        unreadable.source.source.unreadable = 1;
        unreadable.source.source.ocr_required = 1;
        unreadable.source.reading_status = QStringLiteral("done");
        unreadable.searchable = true;
        // Copied after `tagged` is complete, so it keeps the tags and badges. It differs in the
        // index state and in OCR not being installed, which brings in the longer button text.
        SourceCardRecord no_runtime = tagged;
        no_runtime.index_blocked = false;
        no_runtime.indexing = true;
        no_runtime.ocr_enabled = false;
        const QHash<QString, QString> colors{{QStringLiteral("history"), QStringLiteral("#7C6FDB")},
                                             {QStringLiteral("trade"), QStringLiteral("#4ECDC4")}};

        QWidget page;
        // The selector names the page, so the background does not spread to the cards inside it.
        // It takes effect through the object name set on the next line.
        page.setStyleSheet(QStringLiteral("QWidget#page { background: #F3F4F8; }"));
        page.setObjectName(QStringLiteral("page"));
        auto* column = new QVBoxLayout(&page);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(12);
        QList<SourceCard*> cards;
        for (const SourceCardRecord& data : {tagged, unreadable, no_runtime}) {
            auto* card = new SourceCard(data, colors, nullptr, &page);
            card->setFixedWidth(width);
            column->addWidget(card);
            cards << card;
        }
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::qWait(80);

        // Holds for the three widths used here. It is not the card's general rule: the layout rows
        // above expect compact at 380 too, and at 600 with the OCR button.
        const bool compact = width < 380;
        QCOMPARE(cards[0]->height(), compact ? 140 : 72);
        QCOMPARE(cards[1]->height(), compact ? 102 : 72);
        for (SourceCard* card : cards) {
            // Inside the card's border, and no button squeezed below the height its text needs.
            const QRect inside = card->contentsRect();
            for (QWidget* part : card->findChildren<QWidget*>()) {
                // Parts that are hidden or have no width occupy no space, and their stale
                // positions could fail the check for nothing.
                if (!part->isVisible() || part->width() == 0)
                    continue;
                const QRect placed(part->mapTo(card, QPoint(0, 0)), part->size());
                const QString what = part->objectName() + QLatin1Char(' ') + part->property("fullChipText").toString();
                QVERIFY2(inside.contains(placed), qPrintable(what));
                if (qobject_cast<QPushButton*>(part))
                    QVERIFY2(part->height() >= part->minimumSizeHint().height(), qPrintable(what));
            }
            // The chips, the OCR button and the tag row never overlap one another.
            QList<QPair<QString, QRect>> blocks;
            for (QWidget* part : card->findChildren<QWidget*>()) {
                const bool chip = part->property("fullChipText").isValid() || ocr_button(*card) == part;
                // Only a direct parent of the "+2" label counts as the tag row. A search through
                // all levels would also match the containers around it, and those naturally
                // overlap the chips they hold.
                const bool tag_row = part->findChild<QLabel*>(QStringLiteral("sourceTagMoreLabel"), Qt::FindDirectChildrenOnly);
                if (part->isVisible() && (chip || tag_row))
                    blocks.append({part->property("fullChipText").toString(), QRect(part->mapTo(card, QPoint(0, 0)), part->size())});
            }
            // Starting j at i + 1 compares each pair once and never a block with itself.
            for (qsizetype i = 0; i < blocks.size(); ++i) {
                for (qsizetype j = i + 1; j < blocks.size(); ++j)
                    QVERIFY2(!blocks[i].second.intersects(blocks[j].second),
                             qPrintable(blocks[i].first + QStringLiteral(" / ") + blocks[j].first));
            }
        }
        QPushButton* button = ocr_button(*cards[2]);
        QVERIFY(button);
        // cards[2] is the one without OCR installed. Its button must offer the installation, with
        // a shorter text where the card is compact.
        QCOMPARE(button->text(), t(compact ? "ocr_install_compact" : "ocr_install_and_apply"));

        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/workspace_gallery");
        QDir().mkpath(dir);
        // save() returns false when the file cannot be written, so a folder that could not be
        // created fails here.
        QVERIFY(page.grab().save(dir + QLatin1Char('/') + picture));
    }
};


// Creates the application object before the tests run, so qApp is valid in initTestCase.
QTEST_MAIN(TestSourceCard)
#include "test_source_card.moc"
