/*
 * Builds a modal dialog that shows an item's tags as removable chips, offers reusable tags as
 * buttons and takes new tags from a text field. The dialog never edits its tag list itself: a
 * click or Return emits remove_requested or add_requested, and the view changes when set_tag_state
 * is called with the new lists. That call stores the state first and then rebuilds both chip areas
 * from it. Tags are compared by case-folded text throughout, so spellings that differ just in case
 * count as one tag. Chip areas wrap, so their minimum heights are measured again after rebuilds,
 * resizes and showing.
 */
#include "ui/components/tag_manager_dialog.h"

#include "core/i18n.h"
#include "ui/app_icon.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/flow_layout.h"
#include "ui/components/panel_text.h"
#include "ui/icons.h"
#include "ui/pages/source_card_display.h"
#include "ui/responsive.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QBoxLayout>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace velmoran {

namespace {

// Trimmed, empty entries dropped, the first form of each case-folded text kept, order kept.
QStringList dedupe_tags(const QStringList& tags)
{
    // For example, " Art", "art" and "" give the single entry "Art": the first is trimmed and
    // kept, the second has the same folded key, and the third is empty.
    QStringList result;
    QSet<QString> seen;
    for (const QString& raw : tags) {
        const QString tag = text::strip(raw);
        if (tag.isEmpty())
            continue;
        const QString key = text::casefold(tag);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        result << tag;
    }
    return result;
}

// The toolkit's HSL lightness runs 0..255; above this a tag colour is unreadable as text on white.
constexpr int LIGHTNESS_LIMIT = 210;
// QColor::darker takes a percentage and divides the HSV value by it, so 230 brings a value of 255
// down to about 110.
constexpr int DARKER_FACTOR = 230;

} // namespace

// Creates the widgets before the connections and the first fill, because retranslate_ui and the
// rebuild methods use the labels, wraps and layouts without null checks. The tag lists are still
// empty here, so the dialog starts with its empty-state labels until set_tag_state supplies data.
TagManagerDialog::TagManagerDialog(const QString& source_title, QWidget* parent)
    : QDialog(parent), _source_title(source_title)
{
    setProperty("windowPlacementKey", QStringLiteral("tag_manager"));
    setObjectName(QStringLiteral("tagManagerDialog"));
    setWindowIcon(load_app_icon());
    setModal(true);
    setMinimumSize(560, 460);
    setMaximumSize(760, 720);
    resize(620, 560);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("tagManagerHeader"));
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(18, 18, 18, 14);
    header_layout->setSpacing(6);
    title_label = new QLabel(header);
    title_label->setObjectName(QStringLiteral("tagManagerTitle"));
    header_layout->addWidget(title_label);
    source_title_label = new AdaptiveLabel(source_title, 2, header);
    source_title_label->setObjectName(QStringLiteral("tagManagerSourceTitle"));
    source_title_label->setToolTip(plain_tooltip(source_title));
    header_layout->addWidget(source_title_label);
    subtitle_label = new QLabel(header);
    subtitle_label->setObjectName(QStringLiteral("tagManagerSubtitle"));
    subtitle_label->setWordWrap(true);
    header_layout->addWidget(subtitle_label);
    root->addWidget(header);

    scroll_area = new QScrollArea(this);
    scroll_area->setObjectName(QStringLiteral("tagManagerScrollArea"));
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setWidgetResizable(true);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it. Its layout must be installed before the sections are built, since _build_section
    // takes the card's parent from that layout.
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("tagManagerContent"));
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(18, 18, 18, 18);
    content_layout->setSpacing(16);

    // Reused for the three sections: after a _build_section call it points at the newest card's
    // layout, so the widgets added next land in that card. Adding them also reparents them from
    // the content widget to the card.
    QVBoxLayout* body = nullptr;
    _build_section(content_layout, &current_section_title, &body);
    current_empty_label = new QLabel(content);
    current_empty_label->setObjectName(QStringLiteral("tagManagerEmptyLabel"));
    current_empty_label->setWordWrap(true);
    body->addWidget(current_empty_label);
    tag_wrap = new QWidget(content);
    tag_wrap->setObjectName(QStringLiteral("tagManagerTagWrap"));
    tag_wrap_layout = new FlowLayout(tag_wrap, 0, std::nullopt, 8, 8);
    body->addWidget(tag_wrap);

    _build_section(content_layout, &suggestion_section_title, &body);
    suggestion_hint_label = new QLabel(content);
    suggestion_hint_label->setObjectName(QStringLiteral("tagManagerSectionHint"));
    suggestion_hint_label->setWordWrap(true);
    body->addWidget(suggestion_hint_label);
    suggestion_empty_label = new QLabel(content);
    suggestion_empty_label->setObjectName(QStringLiteral("tagManagerEmptyLabel"));
    suggestion_empty_label->setWordWrap(true);
    body->addWidget(suggestion_empty_label);
    suggestion_wrap = new QWidget(content);
    suggestion_wrap->setObjectName(QStringLiteral("tagManagerSuggestionWrap"));
    suggestion_wrap_layout = new FlowLayout(suggestion_wrap, 0, std::nullopt, 8, 8);
    body->addWidget(suggestion_wrap);

    _build_section(content_layout, &add_section_title, &body);
    // A plain QBoxLayout rather than a QHBoxLayout, because _update_input_row_mode later flips its
    // direction. It has no parent until addLayout places it in the section.
    input_row = new QBoxLayout(QBoxLayout::LeftToRight);
    input_row->setSpacing(10);
    tag_input = new QLineEdit(content);
    tag_input->setObjectName(QStringLiteral("tagEntryInput"));
    add_button = new QPushButton(content);
    add_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    add_button->setFixedHeight(40);
    add_button->setMinimumWidth(80);
    input_row->addWidget(tag_input, 1);
    input_row->addWidget(add_button, 0);
    body->addLayout(input_row);
    // Takes up spare height below the sections, so that the cards stay packed at the top when the
    // dialog is taller than its content.
    content_layout->addStretch(1);
    scroll_area->setWidget(content);
    root->addWidget(scroll_area, 1);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("tagManagerFooter"));
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(18, 14, 18, 18);
    footer_layout->setSpacing(12);
    footer_layout->addStretch(1);
    close_button = new QPushButton(footer);
    close_button->setObjectName(QStringLiteral("dialogSecondaryButton"));
    close_button->setProperty("secondary", true);
    close_button->setFixedHeight(40);
    close_button->setMinimumWidth(96);
    footer_layout->addWidget(close_button);
    root->addWidget(footer);

    // Return in the input adds a tag; with a default button it would also close the dialog.
    configure_dialog_buttons({add_button, close_button}, nullptr);

    // Closing ends with the accepted result. Nothing is waiting to be confirmed at that point,
    // since adds and removals were signalled as they happened.
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(add_button, &QPushButton::clicked, this, &TagManagerDialog::_submit_input);
    connect(tag_input, &QLineEdit::returnPressed, this, &TagManagerDialog::_submit_input);
    // Also fires when the field is cleared from code, which is how the button goes disabled again
    // after a submission.
    connect(tag_input, &QLineEdit::textChanged, this, &TagManagerDialog::_update_add_button);
    connect(&I18n::instance(), &I18n::language_changed, this, &TagManagerDialog::retranslate_ui);

    retranslate_ui();
    _rebuild_current_tags();
    _rebuild_suggestions();
    _update_add_button();
    // Gives the input row a layout before the first resize event arrives.
    _update_input_row_mode(contentsRect().width());
}

// Adds an empty titled card to the parent layout and hands back its title label and layout through
// the two pointers. Both must be non-null, as they are written unconditionally. The title has no
// text until retranslate_ui sets it.
QFrame* TagManagerDialog::_build_section(QVBoxLayout* parent_layout, QLabel** title, QVBoxLayout** body)
{
    auto* card = new QFrame(parent_layout->parentWidget());
    card->setObjectName(QStringLiteral("tagManagerSectionCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    *title = new QLabel(card);
    (*title)->setObjectName(QStringLiteral("tagManagerSectionTitle"));
    layout->addWidget(*title);
    parent_layout->addWidget(card);
    *body = layout;
    return card;
}

// Runs once during construction and again on a language change. Suggestion buttons carry just the
// tag text, so they need no rebuild here.
void TagManagerDialog::retranslate_ui()
{
    setWindowTitle(tr_key("manage_tags"));
    title_label->setText(tr_key("manage_tags"));
    subtitle_label->setText(tr_key("tag_changes_apply_immediately"));
    current_section_title->setText(tr_key("current_tags"));
    current_empty_label->setText(tr_key("tag_popup_empty"));
    suggestion_section_title->setText(tr_key("project_tags"));
    suggestion_hint_label->setText(tr_key("project_tags_hint"));
    suggestion_empty_label->setText(tr_key("no_reusable_tags_yet"));
    add_section_title->setText(tr_key("add_new_tag"));
    tag_input->setPlaceholderText(tr_key("add_tag_placeholder"));
    add_button->setText(tr_key("add"));
    close_button->setText(tr_key("close_dialog"));
    // The remove buttons name their tag in the current language.
    _rebuild_current_tags();
}

// Replaces the whole displayed state. The tags, suggestions and colours are all stored before the
// rebuilds, because the visible suggestions depend on the current tags and the chip colours on the
// new map. Text being typed is kept, so the add button is checked again: that text may have just
// become a duplicate, or stopped being one.
void TagManagerDialog::set_tag_state(const QString& source_title, const QStringList& tags,
                                     const QStringList& suggestions, const QHash<QString, QString>& colors)
{
    _tags = dedupe_tags(tags);
    _suggestions = dedupe_tags(suggestions);
    _source_title = source_title;
    source_title_label->setText(source_title);
    source_title_label->setToolTip(plain_tooltip(source_title));
    _colors = colors;
    _rebuild_current_tags();
    _rebuild_suggestions();
    scroll_area->verticalScrollBar()->setValue(0);
    _update_add_button();
}

// Returns an uppercase #RRGGBB colour for a tag. The map is searched by exact spelling, unlike the
// case-folded tag comparisons; a missing or unparsable entry falls back to the first palette
// colour. The fallback goes through the lightness check too. For example, #FFF0C0 has a lightness
// of about 223, above the limit of 210, so it is darkened before use.
QString TagManagerDialog::_chip_color(const QString& tag) const
{
    const QString fallback = card_display::TAG_COLOR_PALETTE().value(0);
    QColor color(_colors.value(tag, fallback));
    if (!color.isValid())
        color = QColor(fallback);
    if (color.lightness() > LIGHTNESS_LIMIT)
        color = color.darker(DARKER_FACTOR);
    return color.name(QColor::HexRgb).toUpper();
}

// Leaves out suggestions the item already has, keeping the order of the rest. With tags "Art" and
// suggestions "art" and "Music", just "Music" remains.
QStringList TagManagerDialog::visible_suggestions() const
{
    QSet<QString> current;
    for (const QString& tag : _tags)
        current.insert(text::casefold(text::strip(tag)));
    QStringList result;
    for (const QString& suggestion : _suggestions) {
        if (!current.contains(text::casefold(text::strip(suggestion))))
            result << suggestion;
    }
    return result;
}

// Empties a wrap before it is refilled. takeAt hands over the layout item but not the widget
// behind it, so the two are disposed of separately.
void TagManagerDialog::_clear_wrap(FlowLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // The widget may be the very button whose click led to this rebuild, so it must
            // outlive its own signal handler: deleteLater postpones the deletion to the event
            // loop. Hiding and unparenting it at once keeps the old chip from showing beside the
            // new ones meanwhile.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

// Discards the chips and creates them anew from the stored tags, showing either the empty label or
// the wrap. Visibility is set before the final height sync because a hidden wrap is given no
// height.
void TagManagerDialog::_rebuild_current_tags()
{
    _clear_wrap(tag_wrap_layout);
    current_empty_label->setVisible(_tags.isEmpty());
    tag_wrap->setVisible(!_tags.isEmpty());
    const QString delete_text = tr_key("delete");
    for (const QString& tag : _tags) {
        const QString color = _chip_color(tag);
        auto* chip = new QFrame(tag_wrap);
        chip->setObjectName(QStringLiteral("tagManagerActiveChip"));
        chip->setStyleSheet(QStringLiteral("QFrame#tagManagerActiveChip { background: %1; border: 1px solid %2;"
                                           " border-radius: 12px; }")
                                .arg(card_display::_alpha_color(color, 0.14), card_display::_alpha_color(color, 0.32)));
        auto* layout = new QHBoxLayout(chip);
        layout->setContentsMargins(10, 2, 6, 2);
        layout->setSpacing(8);
        auto* label = new QLabel(tag, chip);
        // Tag text is free input; without this, QLabel could detect markup in it and render it
        // instead of showing the characters.
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 12px; font-weight: 700; background: transparent;"
                                            " border: none; padding: 0px; }")
                                 .arg(color));
        layout->addWidget(label);
        auto* remove = new QToolButton(chip);
        remove->setObjectName(QStringLiteral("tagRemoveButton"));
        remove->setAutoRaise(true);
        remove->setFixedSize(32, 32);
        remove->setIcon(build_stroke_icon(QStringLiteral("close"), color, 12, 1.8));
        remove->setIconSize(QSize(12, 12));
        remove->setCursor(Qt::PointingHandCursor);
        remove->setStyleSheet(QStringLiteral("QToolButton#tagRemoveButton { border: none; background: transparent; }")
                              + ThemeManager::tooltip_qss());
        // The button shows just an icon, so its tooltip and accessible name must say both the
        // action and the tag it applies to.
        const QString name = delete_text + QStringLiteral(": ") + tag;
        remove->setToolTip(plain_tooltip(name));
        remove->setAccessibleName(name);
        // The tag is captured by value, so the handler does not depend on the stored list, which
        // may be replaced while the signal is being handled.
        connect(remove, &QToolButton::clicked, this, [this, tag] { Q_EMIT remove_requested(tag); });
        layout->addWidget(remove);
        tag_wrap_layout->addWidget(chip);
    }
    _sync_wrap_heights();
}

// Must run whenever the current tags change as well as the suggestions, since a tag that was added
// leaves this list and a removed one may return to it.
void TagManagerDialog::_rebuild_suggestions()
{
    _clear_wrap(suggestion_wrap_layout);
    const QStringList shown = visible_suggestions();
    suggestion_empty_label->setVisible(shown.isEmpty());
    suggestion_wrap->setVisible(!shown.isEmpty());
    for (const QString& tag : shown) {
        // QPushButton treats an ampersand in its text as a shortcut marker, so the label goes
        // through mnemonic_safe while the click sends the unaltered tag.
        auto* button = new QPushButton(mnemonic_safe(tag), suggestion_wrap);
        button->setCursor(Qt::PointingHandCursor);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        button->setStyleSheet(card_display::_tag_suggestion_stylesheet(_chip_color(tag)));
        connect(button, &QPushButton::clicked, this, [this, tag] { Q_EMIT add_requested(tag); });
        suggestion_wrap_layout->addWidget(button);
    }
    _sync_wrap_heights();
}

// Reserves the height the wrapped rows need at the present width, so the scroll area's content
// grows instead of squeezing them. A hidden or empty wrap reserves nothing. isHidden reads the
// wrap's own flag, so a wrap made visible before the dialog opens is still measured, which
// isVisible would not allow.
void TagManagerDialog::_sync_wrap_height(QWidget* wrap, FlowLayout* layout)
{
    if (wrap->isHidden() || layout->count() == 0) {
        wrap->setMinimumHeight(0);
        return;
    }
    int width = wrap->contentsRect().width();
    // Before the first layout pass the wrap may have no width yet, so the parent's width stands in
    // for it.
    if (width <= 0) {
        const QWidget* parent = wrap->parentWidget();
        width = parent ? parent->contentsRect().width() : 320;
        if (width <= 0 && !parent)
            width = 320;
    }
    // Measures at 120 or more: a width of 90 is treated as 120, which avoids an extreme height
    // from a passing narrow size. If the layout gives no positive height, its minimum size is
    // used.
    const int height = layout->heightForWidth(std::max(120, width));
    wrap->setMinimumHeight(height > 0 ? height : layout->minimumSize().height());
}

void TagManagerDialog::_sync_wrap_heights()
{
    _sync_wrap_height(tag_wrap, tag_wrap_layout);
    _sync_wrap_height(suggestion_wrap, suggestion_wrap_layout);
}

// Returns the cleaned text of the field, or an empty string when there is nothing to add. With
// "Big Data" among the tags, typing "big   data" is collapsed to "big data", matches by folded key
// and gives an empty result. Suggestions are not consulted, so typing one of them is accepted.
QString TagManagerDialog::_submittable_input() const
{
    const QString cleaned = text::collapse_whitespace(tag_input->text());
    if (cleaned.isEmpty())
        return {};
    const QString key = text::casefold(cleaned);
    for (const QString& tag : _tags) {
        if (text::casefold(tag) == key)
            return {};
    }
    return cleaned;
}

// Serves both the button and Return. Return can arrive while the button is disabled, so the text
// is checked again here; a duplicate is left in the field for the user to edit.
void TagManagerDialog::_submit_input()
{
    const QString tag = _submittable_input();
    if (tag.isEmpty())
        return;
    // Cleared before the signal goes out, so receivers find the field already empty; the tag
    // itself is held in a local copy.
    tag_input->clear();
    Q_EMIT add_requested(tag);
}

void TagManagerDialog::_update_add_button()
{
    add_button->setEnabled(!_submittable_input().isEmpty());
}

// Picks the limit by the present layout, so switching to compact and switching back can happen at
// different widths. Without a present layout, a separate first limit decides.
bool TagManagerDialog::_next_input_row_compact(std::optional<bool> current, int content_width)
{
    if (!current)
        return content_width < _COMPACT_BELOW_FIRST;
    return content_width < (*current ? _STAY_COMPACT_BELOW : _TURN_COMPACT_BELOW);
}

// Applies the layout for the given width and returns whether it changed. While no mode is stored,
// the comparison is unequal for either outcome, so the first call does set the direction and size
// policy.
bool TagManagerDialog::_update_input_row_mode(int content_width)
{
    const bool compact = _next_input_row_compact(_input_row_compact, content_width);
    if (_input_row_compact == compact)
        return false;
    _input_row_compact = compact;
    input_row->setDirection(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // Stacked under the field, the button stretches across the row; beside it, the button asks for
    // no more than its own width and leaves the rest to the field.
    add_button->setSizePolicy(compact ? QSizePolicy::Expanding : QSizePolicy::Minimum, QSizePolicy::Fixed);
    return true;
}

// A new width can change both the input row's direction and the number of chip rows, so both are
// worked out again after the base class has handled the event.
void TagManagerDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    _update_input_row_mode(contentsRect().width());
    _sync_wrap_heights();
}

// Bounds the window size before centring, so that the position is chosen for the bounded size.
// Heights are synced after the base handler.
void TagManagerDialog::showEvent(QShowEvent* event)
{
    apply_responsive_window_bounds(this, std::nullopt, std::nullopt, 0.92, 0.9, false);
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
    _sync_wrap_heights();
    // The zero timer delays the focus change until control returns to the event loop, after the
    // show has been handled. Passing the dialog as context drops the call if the dialog is
    // destroyed first.
    QTimer::singleShot(0, this, [this] { tag_input->setFocus(Qt::OtherFocusReason); });
}

} // namespace velmoran
