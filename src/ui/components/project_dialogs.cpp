/*
 * Builds the modal dialogs that create a project, rename it, edit its description and change its
 * citation style. Each constructor fills the root layout made by BaseProjectDialog, and every show
 * passes through the base showEvent, which calls before_show first so that the two style dialogs
 * can refit before they are centred. A chosen card emits a signal that leads to _select_format,
 * which stores the normalised code and then repaints the whole set of cards from it. The dialogs
 * change no project themselves: they only accept or reject, and the entered data is read
 * afterwards through values(), value() or selected_format().
 */
#include "ui/components/project_dialogs.h"

#include "core/citation_styles.h"
#include "core/i18n.h"
#include "core/language_support.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/sidebar_rows.h"
#include "ui/components/text_fit.h"
#include "ui/responsive.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

namespace {

// Caps the height on the first show only, and only for dialogs that do not carry the
// contentFitDialog property.
constexpr int FIRST_SHOW_MAX_HEIGHT = 600;
// These two bounds hold for every card: the constructor sets them, recommended_height clamps to
// them and fit_style_dialog restores them before it measures.
constexpr int CARD_MIN_HEIGHT = 72;
constexpr int CARD_MAX_HEIGHT = 112;

// The five styles in the order their cards stand; the two subtitles are keys.
struct StyleCardSpec {
    // Must be spelled exactly as normalize_style_code returns it, because mark_cards compares the
    // two strings for equality; a card with another spelling would never show as selected.
    const char* code;
    const char* new_project_subtitle;
    const char* change_format_subtitle;
};
constexpr StyleCardSpec STYLE_CARDS[] = {
    {"APA7", "sciences", "sciences_and_social_sciences"},
    {"MLA9", "humanities", "humanities_and_literature"},
    {"CHICAGO18AD", "author_date", "author_date"},
    {"CHICAGO18NB", "notes_bibliography", "notes_bibliography"},
    {"IEEE", "engineering_and_technology", "engineering_and_technology"},
};

// The cards are children of parent, which deletes them; the returned list only holds plain
// pointers, in the order of STYLE_CARDS. That order matters, as _arrange_format_cards places cards
// by index.
FormatCards build_format_cards(QWidget* parent, bool change_format)
{
    FormatCards cards;
    for (const StyleCardSpec& spec : STYLE_CARDS) {
        const QString code = QString::fromLatin1(spec.code);
        const QString subtitle =
            tr_key(QString::fromLatin1(change_format ? spec.change_format_subtitle : spec.new_project_subtitle));
        cards.append({code, new FormatChoiceCard(_project_format_label(code), subtitle, parent)});
    }
    return cards;
}

// Sets the state of every card, not just the new one, so the former choice is cleared in the same
// pass. A code that matches no card leaves all of them unselected.
void mark_cards(const FormatCards& cards, const QString& selected)
{
    for (const auto& [code, card] : cards)
        card->set_selected(code == selected);
}

// All cards take the height of the tallest, so the rows line up whatever the translations.
void equalize_card_heights(const FormatCards& cards)
{
    // Starting at the minimum makes the result valid even for an empty list. With recommended
    // heights of 72, 84 and 95, every card is fixed at 95.
    int height = CARD_MIN_HEIGHT;
    for (const auto& entry : cards)
        height = std::max(height, entry.second->recommended_height());
    for (const auto& entry : cards)
        entry.second->setFixedHeight(height);
}

// Runs a content fit: lift the limits, lay out at the policy's width, equalise the cards at that
// width, then fix the dialog to its content.
void fit_style_dialog(QDialog* dialog, const FormatCards& cards, const ContentFitDialogPolicy& policy)
{
    // The width is asked for before the limits are lifted, while the dialog still has the size it
    // had on entry.
    const int width = policy.width_for(dialog);
    // An earlier fit or the base constructor's fixed width may still bind the dialog; without
    // lifting both limits the resize below would be held to the old size.
    dialog->setMinimumSize(0, 0);
    dialog->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    for (const auto& entry : cards) {
        // Undoes the setFixedHeight of an earlier pass, which had set minimum and maximum to one
        // value, so the cards can shrink as well as grow.
        entry.second->setMinimumHeight(CARD_MIN_HEIGHT);
        entry.second->setMaximumHeight(CARD_MAX_HEIGHT);
    }
    dialog->resize(width, std::max(1, dialog->height()));
    // First layout pass, for the new width: recommended_height reads each card's current width, so
    // measuring before this would wrap the text at the old one.
    if (dialog->layout()) {
        dialog->layout()->invalidate();
        dialog->layout()->activate();
    }
    equalize_card_heights(cards);
    // Second pass, because the fixed card heights have just changed and the layout's cached size
    // hints no longer match them.
    if (dialog->layout()) {
        dialog->layout()->invalidate();
        dialog->layout()->activate();
    }
    policy.apply(dialog, width);
}

QLabel* make_field_label(const QString& text, QWidget* parent, bool capitals)
{
    auto* label = new QLabel(capitals ? text.toUpper() : text, parent);
    label->setObjectName(QStringLiteral("fieldLabel"));
    // Plain text keeps a translation that contains markup characters from being rendered as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    if (capitals) {
        label->setStyleSheet(QStringLiteral("font-size: 11pt; font-weight: 600;"));
        // font() gives a read-only reference, so the spacing is changed on a copy and set back.
        // Absolute spacing adds 0.88 px after each letter.
        QFont font = label->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.88);
        label->setFont(font);
    }
    return label;
}

QLabel* make_body_text(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("dialogBodyText"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setFixedHeight(36);
    return button;
}

} // namespace

// ---- BaseProjectDialog -------------------------------------------------------------------------

BaseProjectDialog::BaseProjectDialog(const QString& title, QWidget* parent, bool show_custom_header,
                                     const QString& placement_key)
    : QDialog(parent)
{
    // The key is left unset when empty, so a dialog without one carries no placement property at
    // all.
    if (!placement_key.isEmpty())
        setProperty("windowPlacementKey", placement_key);
    setWindowTitle(title);
    setWindowIcon(load_app_icon());
    setModal(true);
    // Sets minimum and maximum width together, so a subclass that wants another width has to
    // replace both.
    setFixedWidth(440);
    setObjectName(QStringLiteral("baseProjectDialog"));
    _root_layout = new QVBoxLayout(this);
    _root_layout->setContentsMargins(24, 24, 24, 24);
    _root_layout->setSpacing(0);
    // Without the custom header both _title_label and _header_spacer stay null, so title_label()
    // returns null for the rename and description dialogs.
    if (show_custom_header) {
        auto* header = new QHBoxLayout();
        header->setContentsMargins(0, 0, 0, 0);
        _title_label = new QLabel(title, this);
        _title_label->setObjectName(QStringLiteral("dialogTitle"));
        _title_label->setTextFormat(Qt::PlainText);
        header->addWidget(_title_label);
        header->addStretch(1);
        _root_layout->addLayout(header);
        // The layout owns the spacer once it is added; the pointer is kept only so that
        // set_header_spacing can resize it later.
        _header_spacer = new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
        _root_layout->addSpacerItem(_header_spacer);
    }
    // The shortcut covers the whole window, so Escape rejects the dialog whichever child has the
    // focus.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QDialog::reject);
}

void BaseProjectDialog::set_header_spacing(int px)
{
    // Dialogs built without a header have no spacer, and the call then does nothing.
    if (!_header_spacer)
        return;
    _header_spacer->changeSize(0, px, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // A spacer does not tell its layout about a changed size; without this the old spacing would
    // stay in the cached geometry.
    _root_layout->invalidate();
}

// The leading stretch takes the spare width and pushes the buttons to the end, in list order. The
// returned row already belongs to the root layout, so a caller may add to it but must not delete
// it.
QHBoxLayout* BaseProjectDialog::add_button_row(const QList<QPushButton*>& buttons)
{
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addStretch(1);
    for (QPushButton* button : buttons)
        row->addWidget(button);
    _root_layout->addLayout(row);
    return row;
}

void BaseProjectDialog::showEvent(QShowEvent* event)
{
    // Comes first because a subclass may resize the dialog here; the property tests, the bounds
    // and the centring below must work on the final size.
    before_show();
    // A content-fitted dialog already has its size, so it skips adjustSize, the responsive bounds
    // and the first-show cap and is only centred.
    if (property("contentFitDialog").toBool()) {
        center_dialog_over_parent(this);
        attach_dialog_backdrop(this);
        QDialog::showEvent(event);
        return;
    }
    // adjustSize would replace a size the subclass chose on purpose, so such a dialog opts out
    // through this property.
    if (!property("preserveExplicitDialogSize").toBool())
        adjustSize();
    apply_responsive_window_bounds(this, std::nullopt, std::nullopt, 0.92, 0.9, false, true);
    // The flag is stored on the dialog itself, so the cap applies once per instance and later
    // shows keep the height they have.
    if (!property("initialProjectDialogPlacementApplied").toBool()) {
        setProperty("initialProjectDialogPlacementApplied", true);
        // The minimum height wins over the cap: a dialog 720 high with a minimum of 280 becomes
        // 600, while one with a minimum of 640 becomes 640. The width is left alone.
        if (height() > FIRST_SHOW_MAX_HEIGHT)
            resize(width(), std::max(FIRST_SHOW_MAX_HEIGHT, minimumHeight()));
    }
    // Centring depends on the size, so it has to follow every resize above.
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
}

// ---- FormatChoiceCard --------------------------------------------------------------------------

FormatChoiceCard::FormatChoiceCard(const QString& title, const QString& subtitle, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("formatChoiceCard"));
    // This dynamic property is the only place the selected state is kept: is_selected reads it
    // back, and there is no member to hold in step with it.
    setProperty("selected", false);
    setProperty("trackHoverState", true);
    setCursor(Qt::PointingHandCursor);
    // Lets the card take focus by Tab and by click; without it keyPressEvent would get no keys and
    // the tab order set by the dialogs would pass the card by.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);
    setMinimumHeight(CARD_MIN_HEIGHT);
    setMaximumHeight(CARD_MAX_HEIGHT);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMinimumWidth(0);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(2);
    // This stretch and its twin after the labels share the spare height equally, which keeps the
    // text centred when a card is made taller than it needs.
    column->addStretch(1);
    _title = new QLabel(title, this);
    _title->setObjectName(QStringLiteral("formatChoiceTitle"));
    _subtitle = new QLabel(subtitle, this);
    _subtitle->setObjectName(QStringLiteral("formatChoiceSubtitle"));
    for (QLabel* label : {_title, _subtitle}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setMinimumWidth(0);
        // With the horizontal size hint ignored, a long translation wraps inside the card instead
        // of widening its grid column.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Mouse events pass through the labels to the card, so a press on the text counts as a
        // press on the card.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(label);
    }
    column->addStretch(1);
}

// Measures the wrapped text at the card's present width, so the result holds only until the width
// changes. The layout must have placed the card first.
int FormatChoiceCard::recommended_height() const
{
    const QMargins margins = layout()->contentsMargins();
    // A card 220 px wide leaves 220 - 12 - 12 = 196 px for text. The floor of 1 keeps the
    // measuring rectangle valid for a card that has hardly any width yet.
    const int content_width = std::max(1, width() - margins.left() - margins.right());
    auto measure = [content_width](QLabel* label) {
        // Polishing applies the style sheet's font; measured earlier, the label could still report
        // its default one.
        label->ensurePolished();
        const QFontMetrics metrics(label->font());
        // The rectangle is far taller than any label text, so only the width decides where lines
        // break.
        return metrics
            .boundingRect(QRect(0, 0, content_width, 100000), Qt::AlignHCenter | Qt::TextWordWrap, label->text())
            .height();
    };
    // The 2 repeats the column spacing from the constructor and must change with it; 12 more
    // pixels are added as slack. A title of 20 and a subtitle of 17 give 8 + 8 + 20 + 17 + 2 + 12
    // = 67, which the clamp raises to 72; a two-line subtitle of 34 gives 84.
    const int height = margins.top() + margins.bottom() + measure(_title) + measure(_subtitle) + 2 + 12;
    return std::clamp(height, CARD_MIN_HEIGHT, CARD_MAX_HEIGHT);
}

// Emits nothing, so mark_cards can call it from within _select_format without starting another
// selection.
void FormatChoiceCard::set_selected(bool selected)
{
    setProperty("selected", selected);
    // Qt does not re-evaluate style sheet rules when a dynamic property changes, so the style has
    // to be refreshed by hand.
    refresh_dynamic_style(this);
    update();
}

bool FormatChoiceCard::is_selected() const
{
    return property("selected").toBool();
}

void FormatChoiceCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        event->accept();
        // The card only reports the press and does not mark itself; the dialog's _select_format
        // decides and then updates all cards.
        Q_EMIT selected();
        return;
    }
    QFrame::mousePressEvent(event);
}

void FormatChoiceCard::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        event->accept();
        Q_EMIT selected();
        return;
    }
    QFrame::keyPressEvent(event);
}

void _arrange_format_cards(QGridLayout* grid, const FormatCards& cards)
{
    // Taking the cards out first lets the function run again on the same grid without adding a
    // widget twice; on a fresh grid it has no effect.
    for (const auto& entry : cards)
        grid->removeWidget(entry.second);
    // Six equal columns with two per card give thirds of the width, and still allow the second row
    // to be shifted by half a card.
    for (int column = 0; column < 6; ++column)
        grid->setColumnStretch(column, 1);
    // Pairs of row and starting column. In the second row the cards cover columns 1-2 and 3-4,
    // which leaves columns 0 and 5 empty on either side.
    static constexpr int positions[5][2] = {{0, 0}, {0, 2}, {0, 4}, {1, 1}, {1, 3}};
    // Fewer than five cards simply leave cells empty; cards beyond the fifth are not placed in the
    // grid.
    for (qsizetype i = 0; i < cards.size() && i < 5; ++i)
        grid->addWidget(cards[i].second, positions[i][0], positions[i][1], 1, 2);
}

// ---- NewProjectDialog --------------------------------------------------------------------------

NewProjectDialog::NewProjectDialog(QWidget* parent)
    : BaseProjectDialog(tr_key(QStringLiteral("new_project")), parent, true, QStringLiteral("new_project"))
{
    set_header_spacing(12);
    _root_layout->setContentsMargins(20, 14, 20, 14);
    // Stops the base showEvent from calling adjustSize over the size that _fit_content has worked
    // out.
    setProperty("preserveExplicitDialogSize", true);
    setProperty("disableWindowPlacementPersistence", true);

    auto* details = new QFrame(this);
    details->setObjectName(QStringLiteral("newProjectSectionCard"));
    auto* grid = new QGridLayout(details);
    grid->setContentsMargins(14, 12, 14, 12);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(5);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    _name_label = make_field_label(tr_key(QStringLiteral("project_name")), details, true);
    grid->addWidget(_name_label, 0, 0);
    grid->addWidget(make_field_label(tr_key(QStringLiteral("project_language")), details, true), 0, 1);
    _name_edit = new QLineEdit(details);
    _name_edit->setObjectName(QStringLiteral("dialogLineEdit"));
    _name_edit->setFixedHeight(40);
    _name_edit->setPlaceholderText(tr_key(QStringLiteral("enter_project_name")));
    _name_edit->setAccessibleName(tr_key(QStringLiteral("project_name")));
    grid->addWidget(_name_edit, 1, 0);
    _language_combo = new QComboBox(details);
    _language_combo->setObjectName(QStringLiteral("dialogComboBox"));
    _language_combo->setFixedHeight(40);
    _language_combo->setAccessibleName(tr_key(QStringLiteral("project_language")));
    // The visible name is the item text and the code travels as item data, which is what values()
    // reads. The first option in the list is the default.
    for (const LanguageOption& option : PROJECT_LANGUAGE_OPTIONS)
        _language_combo->addItem(option.name, option.code);
    _language_combo->setCurrentIndex(0);
    grid->addWidget(_language_combo, 1, 1);
    grid->addWidget(make_field_label(tr_key(QStringLiteral("description")), details, true), 2, 0, 1, 2);
    _description_edit = new QPlainTextEdit(details);
    _description_edit->setObjectName(QStringLiteral("dialogTextEdit"));
    _description_edit->setFixedHeight(54);
    _description_edit->setPlaceholderText(tr_key(QStringLiteral("optional_project_description")));
    _description_edit->setAccessibleName(tr_key(QStringLiteral("description")));
    // Tab leaves the editor instead of typing a tab character, so the keyboard can reach the
    // controls that follow.
    _description_edit->setTabChangesFocus(true);
    grid->addWidget(_description_edit, 3, 0, 1, 2);
    _root_layout->addWidget(details);
    _root_layout->addSpacing(10);

    auto* styles = new QFrame(this);
    styles->setObjectName(QStringLiteral("newProjectSectionCard"));
    auto* styles_layout = new QVBoxLayout(styles);
    styles_layout->setContentsMargins(14, 11, 14, 13);
    styles_layout->setSpacing(7);
    styles_layout->addWidget(make_field_label(tr_key(QStringLiteral("citation_format")), styles, true));
    auto* cards_grid = new QGridLayout();
    cards_grid->setHorizontalSpacing(16);
    cards_grid->setVerticalSpacing(10);
    _cards = build_format_cards(styles, false);
    _arrange_format_cards(cards_grid, _cards);
    styles_layout->addLayout(cards_grid);
    _root_layout->addWidget(styles);
    _root_layout->addSpacing(12);
    // The code is copied into each lambda because the connection outlives the loop variables.
    for (const auto& [code, card] : _cards)
        connect(card, &FormatChoiceCard::selected, this, [this, code = code] { _select_format(code); });

    _cancel_button = make_button(tr_key(QStringLiteral("cancel")), "secondaryButton", this);
    _create_button = make_button(tr_key(QStringLiteral("create")), "dialogPrimaryButton", this);
    _create_button->setAccessibleName(tr_key(QStringLiteral("create_project")));
    add_button_row({_cancel_button, _create_button});
    configure_dialog_buttons({_cancel_button, _create_button}, _create_button);
    connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(_create_button, &QPushButton::clicked, this, &NewProjectDialog::_submit);
    // Any edit removes the error mark, even before the new text has been checked; _submit checks
    // again.
    connect(_name_edit, &QLineEdit::textChanged, this, [this] { _set_name_marked(false); });

    // Chains the focus as name, description, language, cards, Cancel, Create. Each call links one
    // pair, so previous must always hold the last widget linked. The language box comes after the
    // description although it stands beside the name.
    QWidget* previous = _name_edit;
    for (QWidget* next : QList<QWidget*>{_description_edit, _language_combo}) {
        setTabOrder(previous, next);
        previous = next;
    }
    for (const auto& entry : _cards) {
        setTabOrder(previous, entry.second);
        previous = entry.second;
    }
    setTabOrder(previous, _cancel_button);
    setTabOrder(_cancel_button, _create_button);

    // Needs the finished cards, since it marks the matching one.
    _select_format(QStringLiteral("APA7"));
    _fit_content();
}

void NewProjectDialog::_fit_content()
{
    fit_style_dialog(this, _cards, ContentFitDialogPolicy{720, 600, 760, 0.92, 0.94});
}

// Repeats the constructor's fit on each show, before the base class centres the dialog.
void NewProjectDialog::before_show()
{
    _fit_content();
}

void NewProjectDialog::showEvent(QShowEvent* event)
{
    BaseProjectDialog::showEvent(event);
    // Follows the base handling so the name field ends up with the focus. Selecting the text lets
    // typing replace a name left from an earlier show.
    _name_edit->setFocus(Qt::OtherFocusReason);
    _name_edit->selectAll();
}

void NewProjectDialog::_select_format(const QString& code)
{
    // Storing the normalised code keeps the comparison in mark_cards exact and means values()
    // hands out the same spelling as the cards use.
    _selected_format = normalize_style_code(code);
    mark_cards(_cards, _selected_format);
}

void NewProjectDialog::_set_name_marked(bool marked)
{
    // Runs on every keystroke through textChanged, so an unchanged state returns early and spares
    // the style sheets from being set again.
    if (marked == _name_marked)
        return;
    _name_marked = marked;
    if (marked) {
        const QString danger = ThemeManager::get(QStringLiteral("danger"));
        // setStyleSheet replaces the whole sheet, so the size and weight from make_field_label
        // have to be repeated here and in the other branch, or the label would change its look.
        _name_label->setStyleSheet(QStringLiteral("font-size: 11pt; font-weight: 600; color: %1;").arg(danger));
        _name_edit->setStyleSheet(QStringLiteral("QLineEdit#dialogLineEdit { border: 1px solid %1; }").arg(danger));
    } else {
        _name_label->setStyleSheet(QStringLiteral("font-size: 11pt; font-weight: 600;"));
        // An empty sheet drops the local border and lets the inherited style show again.
        _name_edit->setStyleSheet(QString());
    }
}

void NewProjectDialog::_submit()
{
    // A name made only of spaces strips to nothing and counts as missing: the dialog stays open,
    // with the field marked and focused.
    if (text::strip(_name_edit->text()).isEmpty()) {
        _set_name_marked(true);
        _name_edit->setFocus(Qt::OtherFocusReason);
        return;
    }
    accept();
}

NewProjectValues NewProjectDialog::values() const
{
    QString language = _language_combo->currentData().toString();
    // Covers a combo box with no current item or an item without data, so the result always has a
    // language.
    if (language.isEmpty())
        language = QStringLiteral("en");
    // The order must follow the fields of NewProjectValues: name, description, citation format,
    // language. All four are strings, so a swapped pair would still compile.
    return {text::strip(_name_edit->text()), text::strip(_description_edit->toPlainText()), _selected_format,
            language};
}

// ---- RenameProjectDialog -----------------------------------------------------------------------

RenameProjectDialog::RenameProjectDialog(const QString& current_name, QWidget* parent)
    : BaseProjectDialog(tr_key(QStringLiteral("rename")), parent, false, QStringLiteral("rename_project"))
{
    // Both bounds are needed to replace the 440 px fixed by the base class; raising the minimum
    // alone would leave it above the maximum.
    setMinimumWidth(500);
    setMaximumWidth(500);
    setMinimumHeight(280);
    _root_layout->addWidget(make_body_text(tr_key(QStringLiteral("rename_project_intro")), this));
    _root_layout->addSpacing(16);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("dialogCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(10);
    column->addWidget(make_field_label(tr_key(QStringLiteral("project_name")), card, false));
    _name_edit = new QLineEdit(current_name, card);
    _name_edit->setObjectName(QStringLiteral("dialogLineEdit"));
    _name_edit->setPlaceholderText(tr_key(QStringLiteral("enter_project_name")));
    _name_edit->setAccessibleName(tr_key(QStringLiteral("project_name")));
    // Holds the error state for the style sheet: _submit sets it and the next edit clears it.
    _name_edit->setProperty("invalid", false);
    _name_edit->selectAll();
    column->addWidget(_name_edit);
    _root_layout->addWidget(card);
    _root_layout->addSpacing(20);
    auto* cancel = make_button(tr_key(QStringLiteral("cancel")), "secondaryButton", this);
    _save_button = make_button(tr_key(QStringLiteral("save")), "dialogPrimaryButton", this);
    add_button_row({cancel, _save_button});
    configure_dialog_buttons({cancel, _save_button}, _save_button);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save_button, &QPushButton::clicked, this, &RenameProjectDialog::_submit);
    connect(_name_edit, &QLineEdit::textChanged, this, [this] {
        // The check limits the style refresh to the first edit after a failed save.
        if (_name_edit->property("invalid").toBool()) {
            _name_edit->setProperty("invalid", false);
            refresh_dynamic_style(_name_edit);
        }
    });
    _name_edit->setFocus(Qt::OtherFocusReason);
}

void RenameProjectDialog::_submit()
{
    // Tests the same stripped text that the caller will read, so an accepted dialog never returns
    // an empty name. A name equal to the old one is accepted too.
    if (value().isEmpty()) {
        _name_edit->setProperty("invalid", true);
        refresh_dynamic_style(_name_edit);
        return;
    }
    accept();
}

QString RenameProjectDialog::value() const
{
    return text::strip(_name_edit->text());
}

// ---- EditProjectDescriptionDialog --------------------------------------------------------------

EditProjectDescriptionDialog::EditProjectDescriptionDialog(const QString& current_description, QWidget* parent)
    : BaseProjectDialog(tr_key(QStringLiteral("edit_description")), parent, false,
                        QStringLiteral("edit_project_description"))
{
    setMinimumWidth(500);
    setMaximumWidth(500);
    _root_layout->addWidget(make_body_text(tr_key(QStringLiteral("edit_description_intro")), this));
    _root_layout->addSpacing(16);
    _description_edit = new QPlainTextEdit(current_description, this);
    _description_edit->setObjectName(QStringLiteral("dialogTextEdit"));
    _description_edit->setFixedHeight(120);
    _description_edit->setPlaceholderText(tr_key(QStringLiteral("optional_project_description")));
    _description_edit->setAccessibleName(tr_key(QStringLiteral("description")));
    _description_edit->setTabChangesFocus(true);
    _root_layout->addWidget(_description_edit);
    _root_layout->addSpacing(20);
    auto* cancel = make_button(tr_key(QStringLiteral("cancel")), "secondaryButton", this);
    _save_button = make_button(tr_key(QStringLiteral("save")), "dialogPrimaryButton", this);
    add_button_row({cancel, _save_button});
    configure_dialog_buttons({cancel, _save_button}, _save_button);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Goes straight to accept with no check, unlike the rename dialog, because the description is
    // optional.
    connect(_save_button, &QPushButton::clicked, this, &QDialog::accept);
    _description_edit->setFocus(Qt::OtherFocusReason);
}

// May return an empty string after a save, which means the description was cleared.
QString EditProjectDescriptionDialog::value() const
{
    return text::strip(_description_edit->toPlainText());
}

// ---- ChangeFormatDialog ------------------------------------------------------------------------

ChangeFormatDialog::ChangeFormatDialog(const QString& current_format, QWidget* parent)
    : BaseProjectDialog(tr_key(QStringLiteral("change_format")), parent, true, QStringLiteral("change_format")),
      _current_format(normalize_style_code(current_format)), _selected_format(_current_format)
{
    set_header_spacing(12);
    _root_layout->setContentsMargins(20, 10, 20, 10);
    setProperty("dialogVariant", QStringLiteral("changeFormat"));
    setProperty("preserveExplicitDialogSize", true);
    setProperty("disableWindowPlacementPersistence", true);

    auto* summary = new QFrame(this);
    summary->setObjectName(QStringLiteral("changeFormatSummaryCard"));
    auto* summary_layout = new QVBoxLayout(summary);
    summary_layout->setContentsMargins(16, 12, 16, 12);
    summary_layout->setSpacing(6);
    auto* kicker = new QLabel(tr_key(QStringLiteral("citation_format")).toUpper(), summary);
    kicker->setObjectName(QStringLiteral("changeFormatKicker"));
    kicker->setTextFormat(Qt::PlainText);
    summary_layout->addWidget(kicker);
    const QString label = _project_format_label(_current_format);
    // If the translated sentence cannot be filled in, the bare style label is shown instead, so
    // the line is never blank for that reason.
    const QString current_line = text::format_named(tr_key(QStringLiteral("current_format")),
                                                    {{QStringLiteral("format"), label}})
                                     .value_or(label);
    _current_value = new QLabel(current_line, summary);
    _current_value->setObjectName(QStringLiteral("changeFormatCurrentValue"));
    _current_value->setTextFormat(Qt::PlainText);
    _current_value->setWordWrap(true);
    summary_layout->addWidget(_current_value);
    // Created without text; _fit_warning supplies it once the rest of the dialog has been built.
    _warning = new QLabel(summary);
    _warning->setObjectName(QStringLiteral("changeFormatWarningText"));
    _warning->setTextFormat(Qt::PlainText);
    _warning->setWordWrap(true);
    summary_layout->addWidget(_warning);
    _root_layout->addWidget(summary);
    _root_layout->addSpacing(10);

    auto* options = new QFrame(this);
    options->setObjectName(QStringLiteral("changeFormatOptionsCard"));
    auto* options_layout = new QVBoxLayout(options);
    options_layout->setContentsMargins(16, 8, 16, 10);
    options_layout->setSpacing(10);
    auto* heading = new QLabel(tr_key(QStringLiteral("choose_citation_style")), options);
    heading->setObjectName(QStringLiteral("changeFormatSectionTitle"));
    heading->setTextFormat(Qt::PlainText);
    options_layout->addWidget(heading);
    auto* cards_grid = new QGridLayout();
    cards_grid->setHorizontalSpacing(12);
    cards_grid->setVerticalSpacing(10);
    _cards = build_format_cards(options, true);
    _arrange_format_cards(cards_grid, _cards);
    options_layout->addLayout(cards_grid);
    _root_layout->addWidget(options);
    _root_layout->addSpacing(12);
    for (const auto& [code, card] : _cards)
        connect(card, &FormatChoiceCard::selected, this, [this, code = code] { _select_format(code); });

    _cancel_button = make_button(tr_key(QStringLiteral("cancel")), "secondaryButton", this);
    _apply_button = make_button(tr_key(QStringLiteral("apply")), "dialogPrimaryButton", this);
    add_button_row({_cancel_button, _apply_button});
    configure_dialog_buttons({_cancel_button, _apply_button}, _apply_button);
    connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(_apply_button, &QPushButton::clicked, this, &QDialog::accept);

    // No widget comes before the first card, so the chain starts at null and the first pass only
    // records the card. After the loop previous is the last card, which leads on to Cancel.
    QWidget* previous = nullptr;
    for (const auto& entry : _cards) {
        if (previous)
            setTabOrder(previous, entry.second);
        previous = entry.second;
    }
    setTabOrder(previous, _cancel_button);
    setTabOrder(_cancel_button, _apply_button);

    // Must follow the creation of _apply_button, which it enables or disables. As the current
    // style is selected, the dialog opens with Apply disabled.
    _select_format(_current_format);
    // Comes before _fit_content because the wrapped warning adds to the height that the dialog is
    // fitted to.
    _fit_warning();
    _fit_content();
}

void ChangeFormatDialog::_select_format(const QString& code)
{
    _selected_format = normalize_style_code(code);
    mark_cards(_cards, _selected_format);
    // Both codes are normalised, so only a real change enables the button: from APA7, choosing
    // IEEE enables it and going back to APA7 disables it.
    _apply_button->setEnabled(_selected_format != _current_format);
}

void ChangeFormatDialog::_fit_warning()
{
    // The compact wording is preferred when the translation has one; otherwise the full text is
    // used.
    const auto [full, compact] = resolve_i18n_text_variants(I18n::instance(), QStringLiteral("change_format_warning"));
    fit_wrapped_label_text(_warning, compact.value_or(full), std::nullopt, 11.5, true, FIT_DEFAULT_SAFETY_MARGIN_PX,
                           false, {}, 12.0);
    // Uses the cards' present width; _fit_content, which follows in both callers, measures them
    // again at the dialog's fitted width.
    equalize_card_heights(_cards);
}

void ChangeFormatDialog::_fit_content()
{
    fit_style_dialog(this, _cards, ContentFitDialogPolicy{720, 640, 736, 0.92, 0.94});
}

void ChangeFormatDialog::before_show()
{
    // Same order as in the constructor: the warning text settles its height first, then the dialog
    // is sized around it.
    _fit_warning();
    _fit_content();
}

} // namespace velmoran
