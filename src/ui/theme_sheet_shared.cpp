/*
 * Supplies the pieces of a Qt style sheet as text: a table of named colours, a long block of rules
 * with {name} placeholders, and the function that fills placeholders from such a table. The three
 * do not call one another, so the caller has to bring rules and values together through
 * substitute(). The rules use more names than surface_tokens() provides, for instance
 * {bg_primary}, {font_family} and {caret_url}, and a name without a value throws. The complete
 * table therefore has to be ready before the rules are filled in.
 */
#include "ui/theme_sheet.h"

#include "ui/theme.h"

#include <QRegularExpression>

#include <stdexcept>

namespace velmoran::theme_sheet {

// Copies text into a new string and replaces each placeholder on the way. Three forms are handled:
// {name} takes the table's value, {name@alpha} passes that value through rgba(), and
// {#colour@alpha} does the same with a colour written in the template. Neither argument is
// changed. An unknown name, a malformed alpha or a literal colour without alpha ends the call with
// std::logic_error, and the partly built result is lost.
QString substitute(const QString& text, const SheetValues& values)
{
    // Group 1 is the name or literal colour, group 2 the optional alpha after the @. The name must
    // follow the brace directly and the closing brace must follow the name or alpha, so the
    // opening brace of a rule block, which has a line break after it, does not match. Text such as
    // {my-name} or {accent@50%} does not match either and is copied through unchanged, without an
    // error. The pattern is static, so it is built on the first call and reused afterwards.
    static const QRegularExpression placeholder(QStringLiteral(R"(\{([#A-Za-z0-9_]+)(?:@([0-9.]+))?\})"));
    QString result;
    // Reserves a quarter more than the template's length, since values may be longer than their
    // placeholders: 8000 characters reserve room for 10000. This saves reallocations and sets no
    // limit, because the string still grows if the values need more.
    result.reserve(text.size() + text.size() / 4);
    // Index in text of the first character not yet handled. At the start of each pass, result
    // holds the finished form of everything before this index.
    qsizetype copied = 0;
    // The matches come from left to right without overlapping, and they are searched for in text,
    // not in result. An inserted value is therefore never scanned again: a value that itself
    // contains {accent} would keep those characters literally, so values have to be fully resolved
    // before they enter the table.
    QRegularExpressionMatchIterator matches = placeholder.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Still carries the leading # when the template gives a literal colour; that character is
        // what separates the two kinds of placeholder below.
        const QString name = match.captured(1);
        QString value;
        // A leading # skips the table altogether, so an entry whose key began with # could not be
        // reached from a template.
        if (name.startsWith(QLatin1Char('#'))) {
            value = name;
        } else {
            // Looking up an iterator, rather than asking for the value directly, lets a missing
            // name be told apart from a name whose value is an empty string. The empty string is
            // accepted and simply removes the placeholder.
            const auto found = values.constFind(name);
            // A misspelled or forgotten name stops here with the name in the message, instead of
            // leaving a raw placeholder or a gap in the finished sheet.
            if (found == values.constEnd())
                throw std::logic_error("style sheet template names an unknown value: " + name.toStdString());
            // The value is plain text and need not be a colour. In shared_rules(), {caret_url}
            // stands where the image property expects a complete url(...) expression, and
            // {tooltip_rule} stands on a line of its own between two rules, where a whole rule
            // fits.
            value = found.value();
        }
        if (match.hasCaptured(2)) {
            bool ok = false;
            const double alpha = match.captured(2).toDouble(&ok);
            // Quotes the whole placeholder, braces included, so that it can be searched for in the
            // template.
            if (!ok)
                throw std::logic_error("style sheet template has a bad alpha: " + match.captured(0).toStdString());
            value = rgba(value, alpha);
        } else if (name.startsWith(QLatin1Char('#'))) {
            // Without an alpha there is nothing to compute, so a fixed colour belongs in the
            // template without braces, as in color: #FFFFFF. Writing {#FFFFFF} is treated as a
            // mistake in the template.
            throw std::logic_error("a literal colour placeholder needs an alpha: " + match.captured(0).toStdString());
        }
        // Adds the untouched text between the previous placeholder and this one. In "color:
        // {accent};" the match starts at 7, so the first 7 characters are copied. Two adjacent
        // placeholders give a length of 0 and add nothing. The view avoids building a temporary
        // string for each piece.
        result += QStringView(text).mid(copied, match.capturedStart(0) - copied);
        result += value;
        // Moves past the closing brace so that the placeholder itself is not copied. In the
        // example above this becomes 15, the index of the semicolon.
        copied = match.capturedEnd(0);
    }
    // Adds what follows the last placeholder, the semicolon in the example above. Without any
    // match, copied is still 0 and the whole template is added, so text without placeholders comes
    // back with the same content.
    result += QStringView(text).mid(copied);
    return result;
}

// Builds the colours of the individual screens and controls, keyed by the names that templates put
// in braces. Most are fixed hex values. The four taken from the palette follow a change of
// LIGHT_THEME, while fixed ones such as welcome_primary or semantic_danger_hover keep their value
// and have to be edited here.
SheetValues surface_tokens()
{
    // Read for the semantic group alone, through the keys accent, accent_hover and danger.
    const ThemePalette& p = LIGHT_THEME;
    // Names that share a colour remain separate entries, so one can change without the others. For
    // example, dialog_secondary_bg and dialog_secondary_hover_bg are both #FFFFFF and the two text
    // colours match as well, so hovering that button shows in its border colour, which the rule
    // sets itself.
    SheetValues t;
    // A name may contain only letters, digits and underscores. With a hyphen, the placeholder
    // would not match the pattern in substitute() and would stay in the sheet as written; with a
    // leading #, it would be taken for a literal colour.
    auto set = [&t](const char* name, const QString& value) { t.insert(QString::fromLatin1(name), value); };
    // Converts the text without checking it, so a keyword such as transparent passes just like a
    // hex value. Keep this in mind before adding an @alpha to a placeholder: sidebar_border would
    // hand the word transparent to rgba(), and help_scroll_thumb already has its alpha of 0.24
    // applied.
    auto lit = [](const char* colour) { return QString::fromLatin1(colour); };

    // Sidebar
    set("sidebar_surface", lit("#FFFFFF"));
    set("sidebar_border", lit("transparent"));
    set("sidebar_hover", lit("#F3F4F6"));
    set("sidebar_text", lit("#374151"));
    set("sidebar_nav_text", lit("#374151"));
    set("sidebar_nav_hover_text", lit("#374151"));
    set("sidebar_muted", lit("#6B7280"));
    set("sidebar_label", lit("#9CA3AF"));
    set("sidebar_header_border", lit("#E5E7EB"));
    set("sidebar_new_bg", lit("#EEF2FF"));
    set("sidebar_new_text", lit("#4338CA"));
    set("sidebar_new_hover_text", lit("#3730A3"));
    set("sidebar_new_border", lit("#C7D2FE"));
    // Welcome
    set("welcome_bg", lit("#F0F2F7"));
    set("welcome_title", lit("#1A1A2E"));
    set("welcome_subtitle", lit("#6B7280"));
    set("welcome_primary", lit("#4F4FCC"));
    set("welcome_primary_border", lit("#4F4FCC"));
    set("welcome_primary_text", lit("#FFFFFF"));
    set("welcome_primary_hover", lit("#3D3DB5"));
    // Onboarding
    set("onboarding_window_bg", lit("#F3F4F6"));
    set("onboarding_card_bg", lit("#FFFFFF"));
    set("onboarding_card_border", lit("#E5E7EB"));
    set("onboarding_title", lit("#1A1A2E"));
    set("onboarding_description", lit("#64748B"));
    set("onboarding_skip", lit("#6B7280"));
    set("onboarding_skip_hover", lit("#4F4FCC"));
    set("onboarding_brand", lit("#4F4FCC"));
    set("onboarding_inactive_dot", lit("#D1D5DB"));
    set("onboarding_button_bg", lit("#4F46E5"));
    // Dialogs
    set("dialog_title", lit("#1A1A2E"));
    set("dialog_close", lit("#9CA3AF"));
    set("dialog_close_hover_bg", lit("#F3F4F6"));
    set("dialog_close_hover_text", lit("#374151"));
    set("dialog_input_bg", lit("#FFFFFF"));
    set("dialog_input_border", lit("#D1D5DB"));
    set("dialog_input_text", lit("#1A1A2E"));
    set("dialog_input_placeholder", lit("#9CA3AF"));
    set("dialog_focus", lit("#4F46E5"));
    set("dialog_secondary_bg", lit("#FFFFFF"));
    set("dialog_secondary_hover_bg", lit("#FFFFFF"));
    set("dialog_secondary_border", lit("#D1D5DB"));
    set("dialog_secondary_text", lit("#374151"));
    set("dialog_secondary_hover_text", lit("#374151"));
    set("dialog_primary_bg", lit("#4F4FCC"));
    set("focus_ring", lit("#4F46E5"));
    // Format cards
    set("format_card_bg", lit("#FFFFFF"));
    set("format_card_border", lit("#D1D5DB"));
    set("format_card_title", lit("#374151"));
    set("format_card_subtitle", lit("#6B7280"));
    set("format_card_selected_subtitle", lit("#6B7280"));
    set("format_card_selected_bg", lit("#EEF2FF"));
    set("format_card_selected_border", lit("#4F46E5"));
    set("format_card_selected_title", lit("#4338CA"));
    // Workspace
    set("project_toolbar_bg", lit("#FFFFFF"));
    set("project_toolbar_border", lit("#E5E7EB"));
    set("project_toolbar_text", lit("#374151"));
    set("project_search_bg", lit("#F9FAFB"));
    set("project_search_border", lit("#D1D5DB"));
    set("project_search_icon", lit("#9CA3AF"));
    set("project_muted", lit("#6B7280"));
    set("source_card_bg", lit("#FFFFFF"));
    set("source_card_border", lit("#F3F4F6"));
    set("source_card_hover", lit("#F8F9FB"));
    set("source_title", lit("#1A1A2E"));
    set("source_meta", lit("#9CA3AF"));
    set("source_icon_bg", lit("#EEF2FF"));
    set("source_icon_fg", lit("#4F4FCC"));
    set("status_unread_bg", lit("#FFFFFF"));
    set("status_unread_border", lit("#D1D5DB"));
    set("status_unread_text", lit("#374151"));
    set("status_badge_hover_bg", lit("#F9FAFB"));
    set("shared_badge_bg", lit("#EEF2FF"));
    set("shared_badge_border", lit("#A5B4FC"));
    set("shared_badge_text", lit("#4F46E5"));
    set("pending_bg", lit("#FEF3C7"));
    set("pending_text", lit("#92400E"));
    set("pending_border", lit("#FCD34D"));
    set("search_results_bg", lit("#FFFFFF"));
    set("search_results_border", lit("#E5E7EB"));
    set("search_results_muted", lit("#6B7280"));
    set("search_results_icon", lit("#9CA3AF"));
    // Export dialog
    set("export_section_bg", lit("#FFFFFF"));
    set("export_checkbox_bg", lit("#FFFFFF"));
    set("export_section_border", lit("#E5E7EB"));
    set("export_row_hover", lit("#F3F4F6"));
    set("export_option_text", lit("#374151"));
    set("export_radio_border", lit("#D1D5DB"));
    set("export_checkbox_border", lit("#D1D5DB"));
    set("export_radio_selected_border", lit("#4F46E5"));
    set("export_radio_selected_fill", lit("#4F46E5"));
    // Side panels
    set("history_panel_bg", lit("#FFFFFF"));
    set("history_filter_bg", lit("#FFFFFF"));
    set("bibliography_panel_bg", lit("#FFFFFF"));
    set("bibliography_footer_bg", lit("#FFFFFF"));
    set("project_notes_bg", lit("#FFFFFF"));
    set("history_filter_border", lit("#D1D5DB"));
    set("history_filter_text", lit("#374151"));
    set("history_search_text", lit("#374151"));
    set("bibliography_empty_title", lit("#374151"));
    set("project_notes_text", lit("#374151"));
    set("history_search_placeholder", lit("#9CA3AF"));
    set("history_empty", lit("#9CA3AF"));
    set("bibliography_empty_subtitle", lit("#9CA3AF"));
    set("bibliography_footer_border", lit("#E5E7EB"));
    // Settings
    set("settings_page_bg", lit("#F5F6FA"));
    set("settings_title", lit("#1A1A2E"));
    set("settings_section", lit("#6B7280"));
    set("settings_section_card_bg", lit("#FFFFFF"));
    set("settings_section_card_border", lit("#E5E7EB"));
    set("settings_row_label", lit("#374151"));
    set("settings_row_border", lit("#F3F4F6"));
    set("settings_combo_bg", lit("#F9FAFB"));
    set("settings_combo_border", lit("#D1D5DB"));
    set("settings_combo_text", lit("#374151"));
    set("settings_primary_bg", lit("#4F4FCC"));
    set("settings_primary_hover", lit("#3D3DB5"));
    // Semantic
    set("semantic_primary_bg", p.value(QStringLiteral("accent")));
    set("semantic_toolbar_hover", p.value(QStringLiteral("accent")));
    set("semantic_primary_hover", p.value(QStringLiteral("accent_hover")));
    set("semantic_danger_bg", p.value(QStringLiteral("danger")));
    set("semantic_danger_hover", lit("#A9363D"));
    // Help and donation
    set("help_page_bg", lit("#FCFCFC"));
    set("help_content_bg", lit("#FCFCFC"));
    set("help_text", lit("#2D3748"));
    set("help_scroll_thumb", rgba(QStringLiteral("#2D3748"), 0.24));
    set("donate_page_bg", lit("#FFFFFF"));
    set("donate_title", lit("#1A1A2E"));
    set("donate_description", lit("#6B7280"));
    set("donate_primary_bg", lit("#4F4FCC"));
    // The table is built anew on each call and returned by value, so a caller can add the
    // remaining names to its own copy without affecting later calls.
    return t;
}

// Returns the rules with their placeholders still in place, so the text has to pass through
// substitute() before Qt can use it. Specificity decides before order:
// QPushButton#dialogPrimaryButton:focus shows its 2px border although the plain id rule with
// border: none comes later. At equal specificity, position decides: a hovered danger="true" button
// stays {danger} because that rule follows QPushButton:hover, and a QTextEdit has a border because
// the text input rule follows the one for QAbstractScrollArea. Moving a section can change such
// results. fromLatin1() requires the block to stay within Latin-1.
QString shared_rules()
{
    // Order matters: equal-specificity conflicts are won by the later rule, so the plain push
    // button's states come before the property variants, which keep their look in those states.
    return QString::fromLatin1(R"QSS(
/* ---- Base ---- */
QMainWindow, QDialog {
    background: {bg_primary};
}
QStackedWidget#mainRootStack, QWidget#mainShellPage {
    background: {bg_primary};
}
QWidget {
    color: {text_primary};
    font-family: {font_family};
    font-size: 13px;
}
QScrollArea, QAbstractScrollArea {
    background: transparent;
    border: none;
}
QAbstractItemView {
    outline: none;
}
/* A header is a scroll area too: left transparent by the rule above, the toolkit's file dialog
   drew its column titles dark text on black. */
QHeaderView {
    background: {bg_card};
    border: none;
}
QHeaderView::section {
    background: {bg_secondary};
    color: {text_primary};
    padding: 4px 8px;
    border: none;
    border-right: 1px solid {border};
    border-bottom: 1px solid {border};
}
QScrollBar:vertical {
    background: {scrollbar};
    width: 6px;
    border-radius: 3px;
    margin: 0;
}
QScrollBar:horizontal {
    background: {scrollbar};
    height: 6px;
    border-radius: 3px;
    margin: 0;
}
QScrollBar::handle:vertical, QScrollBar::handle:horizontal {
    background: {scrollbar_thumb};
    border-radius: 3px;
    min-height: 30px;
    min-width: 30px;
}
QScrollBar::add-line, QScrollBar::sub-line, QScrollBar::add-page, QScrollBar::sub-page {
    width: 0;
    height: 0;
    border: none;
    background: transparent;
}

/* ---- Keyboard focus ring ---- */
/* A click-focused plain input shows a thin accent border; the ring below replaces it after Tab. */
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus {
    border: 1px solid {accent};
}
QPushButton[focusVisible="true"], QToolButton[focusVisible="true"], QLineEdit[focusVisible="true"],
QTextEdit[focusVisible="true"], QPlainTextEdit[focusVisible="true"], QComboBox[focusVisible="true"],
QAbstractItemView[focusVisible="true"], QListWidget[focusVisible="true"], QTextBrowser[focusVisible="true"],
QCheckBox[focusVisible="true"], QRadioButton[focusVisible="true"], QTabBar[focusVisible="true"],
QMenu[focusVisible="true"] {
    border: 2px solid #4F46E5;
    border-radius: 8px;
}
QPushButton#nextButton[focusVisible="true"], QPushButton#nextButton:focus {
    border: none;
}
QFrame#onboardingButtonFrame[focusVisible="true"] {
    outline: 2px solid #4F46E5;
    outline-offset: 3px;
}
QPushButton#dialogPrimaryButton:focus, QPushButton#secondaryButton:focus, QPushButton#metadataCancelButton:focus {
    border: 2px solid #4F4FCC;
}
QLineEdit#dialogLineEdit:focus, QTextEdit#dialogTextEdit:focus {
    border: 1px solid #4F46E5;
}
QLineEdit#dialogLineEdit[focusVisible="true"], QTextEdit#dialogTextEdit[focusVisible="true"] {
    border: 2px solid #4F46E5;
}
QComboBox#settingsComboBox:focus, QComboBox#settingsComboBox[focusVisible="true"] {
    border: 2px solid #4F46E5;
    padding: 0 31px 0 11px;
}
QFrame#settingsComboFrame[focusVisible="true"] {
    border: none;
}
QFrame#formatChoiceCard[focusVisible="true"] {
    border: 3px solid #4F46E5;
}
QFrame#sourceCard[focusVisible="true"], QFrame#searchResultCard[focusVisible="true"],
QPushButton#sidebarNewProjectButton[focusVisible="true"],
QDialog#exportDialog QFrame#exportOptionRow[focusVisible="true"],
QDialog#exportDialog QFrame#formatChoiceCard[focusVisible="true"] {
    border: 2px solid #4F46E5;
}

/* ---- Push buttons ---- */
QPushButton {
    background: {accent};
    color: #FFFFFF;
    border: none;
    border-radius: 6px;
    padding: 8px 16px;
    font-size: 13px;
    font-weight: 500;
}
QPushButton:hover {
    background: {accent_hover};
}
QPushButton:pressed {
    background: {accent};
    padding-top: 8px;
}
QPushButton:checked {
    background: {accent};
    color: #FFFFFF;
    border-color: {accent};
}
QPushButton:disabled {
    background: {bg_selected};
    color: {text_disabled};
}
QPushButton[secondary="true"], QPushButton#authorActionButton, QPushButton#toolbarSquareButton {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
}
QPushButton[secondary="true"]:hover, QPushButton#authorActionButton:hover, QPushButton#toolbarSquareButton:hover {
    background: {bg_hover};
}
QPushButton[secondary="true"]:checked, QPushButton#toolbarSquareButton:checked {
    background: {accent_subtle};
    color: {accent};
    border-color: {accent};
}
QPushButton#secondaryButton, QPushButton#metadataCancelButton {
    background: {dialog_secondary_bg};
    color: {dialog_secondary_text};
    border: 1px solid {dialog_secondary_border};
    border-radius: 8px;
    min-height: 36px;
    max-height: 36px;
    padding: 0 20px;
    font-size: 13px;
    font-weight: 500;
}
QPushButton#secondaryButton:hover, QPushButton#metadataCancelButton:hover {
    background: {dialog_secondary_hover_bg};
    color: {dialog_secondary_hover_text};
    border-color: #4F4FCC;
}
QPushButton#secondaryButton:checked {
    background: {accent_subtle};
    color: {accent};
    border-color: {accent};
}
QPushButton#dialogPrimaryButton {
    background: {dialog_primary_bg};
    color: #FFFFFF;
    border: none;
    border-radius: 8px;
    min-height: 36px;
    max-height: 36px;
    padding: 0 20px;
    font-size: 13px;
    font-weight: 600;
}
QPushButton#dialogPrimaryButton:hover {
    background: #3D3DB5;
}
QPushButton#dialogPrimaryButton:disabled {
    background: {bg_selected};
    color: {text_disabled};
    border: 1px solid {border};
}
QPushButton[danger="true"], QPushButton#dangerButton {
    background: {danger};
    color: #FFFFFF;
}
QPushButton[danger="true"]:disabled, QPushButton#dangerButton:disabled {
    background: #FDECEC;
    color: #A04A4A;
    border-color: #E8B4B4;
}
QPushButton[semanticPrimary="true"] {
    background: {semantic_primary_bg};
    color: #FFFFFF;
}
QPushButton[semanticPrimary="true"]:hover {
    background: {semantic_primary_hover};
}
QPushButton[semanticPrimary="true"]:pressed {
    background: {semantic_primary_bg};
}
QPushButton[semanticPrimary="true"]:disabled {
    background: {bg_selected};
    color: {text_disabled};
}
QPushButton#settingsLinkButton[semanticPrimary="true"] {
    background: {semantic_primary_bg};
    color: #FFFFFF;
}
QPushButton#settingsLinkButton[semanticPrimary="true"]:hover {
    background: {semantic_primary_hover};
}
QPushButton#settingsLinkButton[semanticPrimary="true"]:pressed {
    background: {semantic_primary_bg};
}
QPushButton#settingsLinkButton[semanticPrimary="true"]:disabled {
    background: {bg_selected};
    color: {text_disabled};
}
QPushButton[semanticDanger="true"] {
    background: {semantic_danger_bg};
    color: #FFFFFF;
}
QPushButton[semanticDanger="true"]:hover {
    background: {semantic_danger_hover};
}
QPushButton[semanticDanger="true"]:disabled {
    background: {bg_selected};
    color: {text_disabled};
}
QPushButton[semanticBetaAction="primary"], QPushButton#supportPromptPrimaryButton {
    background: {accent};
    color: #FFFFFF;
    border: 1px solid {accent};
    border-radius: 10px;
    padding: 0 18px;
    min-height: 38px;
    font-weight: 650;
}
QPushButton[semanticBetaAction="primary"]:hover, QPushButton#supportPromptPrimaryButton:hover {
    background: {accent_hover};
}
QPushButton[semanticBetaAction="secondary"], QPushButton#supportPromptSecondaryButton {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 10px;
    padding: 0 16px;
    min-height: 38px;
    font-weight: 600;
}
QPushButton[semanticBetaAction="secondary"]:hover, QPushButton#supportPromptSecondaryButton:hover {
    background: {bg_hover};
    border-color: {accent};
}
QPushButton#authorActionButton {
    min-width: 36px;
    max-width: 36px;
    min-height: 36px;
    max-height: 36px;
    background: #FFFFFF;
    color: #6B7280;
    border: 1px solid #D1D5DB;
    border-radius: 8px;
    padding: 0;
}
QPushButton#authorActionButton:hover {
    background: #F3F4F6;
    border-color: #4F4FCC;
    color: #4F4FCC;
}

/* ---- Text inputs and search fields ---- */
QLineEdit, QTextEdit, QPlainTextEdit {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 6px;
    padding: 8px 12px;
    font-size: 13px;
    selection-background-color: #4338CA;
    selection-color: #FFFFFF;
}
QLineEdit::placeholder, QTextEdit::placeholder, QPlainTextEdit::placeholder {
    color: {text_disabled};
}
QLineEdit#dialogLineEdit, QTextEdit#dialogTextEdit {
    background: {dialog_input_bg};
    color: {dialog_input_text};
    border: 1px solid {dialog_input_border};
    border-radius: 8px;
    font-size: 14px;
    selection-background-color: #4338CA;
    selection-color: #FFFFFF;
}
QLineEdit#dialogLineEdit::placeholder, QTextEdit#dialogTextEdit::placeholder {
    color: {dialog_input_placeholder};
}
QLineEdit#dialogLineEdit {
    min-height: 40px;
    max-height: 40px;
    padding: 0 12px;
}
QTextEdit#dialogTextEdit {
    padding: 10px 12px;
}
QLineEdit[invalid="true"], QTextEdit[invalid="true"], QComboBox[invalid="true"], QFrame[invalid="true"] {
    border: 2px solid #DC2626;
    background: {#DC2626@0.05};
}
QFrame[clearableSearchField="true"] {
    background: #FFFFFF;
    border: 1px solid #D1D5DB;
    border-radius: 8px;
}
QFrame[clearableSearchField="true"][focused="true"] {
    border: 1px solid #4F46E5;
}
QFrame[clearableSearchField="true"] QLineEdit, QFrame[clearableSearchField="true"] QLineEdit:focus {
    background: transparent;
    border: none;
    border-radius: 0;
    padding: 0;
    min-height: 0;
    max-height: 16777215px;
}
QToolButton#clearableSearchClearButton {
    background: transparent;
    border: none;
    border-radius: 8px;
    padding: 0;
}
QToolButton#clearableSearchClearButton:hover {
    background: {bg_hover};
}
QToolButton#clearableSearchClearButton:focus {
    border: 1px solid #4F46E5;
}

/* ---- Combo boxes, lists and text browsers ---- */
QComboBox {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 6px;
    padding: 5px 10px;
    font-size: 13px;
}
QComboBox:hover {
    border-color: {accent};
}
QComboBox::drop-down {
    border: none;
    width: 24px;
}
/* A styled drop-down loses the native arrow: every styled combo box shows the caret. */
QComboBox::down-arrow {
    image: {caret_url};
    width: 12px;
    height: 8px;
}
QComboBox QAbstractItemView {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    selection-background-color: {bg_selected};
}
QListWidget {
    background: transparent;
    border: none;
    outline: none;
}
QListWidget::item {
    padding: 8px 12px;
    border-radius: 6px;
    color: {text_primary};
}
QListWidget::item:hover {
    background: {bg_hover};
}
QListWidget::item:selected {
    background: {bg_selected};
    color: {text_primary};
}
QTextBrowser {
    background: transparent;
    border: none;
    color: {text_primary};
    font-size: 14px;
}
QTextBrowser a {
    color: {accent};
}

/* ---- Labels ---- */
QLabel {
    background: transparent;
    color: {text_primary};
}
QLabel#projectMetaLabel, QLabel#searchResultGroupMeta, QLabel#searchFilterLabel {
    color: {text_secondary};
    font-size: 11px;
    font-weight: 600;
}
QLabel#panelTitle {
    color: {text_primary};
    font-size: 15px;
    font-weight: 600;
}

/* ---- Check boxes and radio buttons ---- */
QCheckBox, QRadioButton {
    color: {text_primary};
    spacing: 8px;
}
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border: 1px solid {border_strong};
    border-radius: 3px;
    background: {bg_card};
}
QRadioButton::indicator {
    width: 16px;
    height: 16px;
    border: 1px solid {border_strong};
    border-radius: 8px;
    background: {bg_card};
}
QCheckBox::indicator:checked {
    background: {accent};
    border-color: {accent};
    image: {check_url};
}
QRadioButton::indicator:checked {
    background: {accent};
    border-color: {accent};
}

/* ---- Tabs, tooltip, splitter, progress bar and menu ---- */
QTabWidget::pane {
    border: none;
    background: {bg_primary};
}
QTabBar::tab {
    background: transparent;
    color: {text_secondary};
    padding: 8px 8px;
    border-bottom: 2px solid transparent;
}
QTabBar::tab:selected {
    color: {text_primary};
    border-bottom: 3px solid {accent};
}
QTabBar::tab:hover {
    color: {text_primary};
}
{tooltip_rule}
QSplitter::handle {
    background: {border};
    width: 1px;
}
QProgressBar {
    background: {bg_selected};
    border: none;
    border-radius: 3px;
    min-height: 4px;
    max-height: 4px;
}
QProgressBar::chunk {
    background: {accent};
    border-radius: 3px;
}
QProgressBar[semanticProgress="true"]::chunk {
    background: {accent};
}
QMenu {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 6px;
    padding: 4px;
}
QMenu::item {
    padding: 8px 16px;
    border-radius: 4px;
}
QMenu::item:selected {
    background: {bg_hover};
}
QMenu::item:disabled {
    color: {text_disabled};
    background: transparent;
}
QMenu::separator {
    height: 1px;
    background: {border};
    margin: 4px 8px;
}
)QSS");
}

} // namespace velmoran::theme_sheet
