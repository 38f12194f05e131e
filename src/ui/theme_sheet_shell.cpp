/*
 * Builds the part of a Qt style sheet that covers toasts, dialogs, the sidebar, project dialogs,
 * welcome and onboarding pages, prompts and the project workspace. Each helper in the unnamed
 * namespace returns one block of fixed text, and shell_rules() joins the blocks into a single
 * string. The text is a template: names in braces such as {accent} hold the place of values and
 * have to be replaced before Qt parses the result. Widgets are matched by object name, and their
 * states by pseudo-states or by properties such as selected="true". No state is kept between
 * calls.
 */
#include "ui/theme_sheet.h"

namespace velmoran::theme_sheet {

namespace {

// Toast frames start with an accent stripe, and the kind property swaps only its colour: success,
// warning and error have their own rules, with error drawing on the {danger} token. A toast with
// no kind, or with a value not listed, keeps the accent stripe. In the frame rule border has to
// stay ahead of border-left, because the shorthand sets all four sides and would wipe out the 3px
// stripe if it came later. dialogHeader and dialogFooter are pinned to 52px and 56px by equal
// minimum and maximum heights, while ocrInstallFooter has no such limits and can follow its
// content.
QString chrome_rules()
{
    // The raw literal lets selectors such as [kind="success"] carry plain quotes, and it ends at
    // the first )QSS" sequence, so that sequence can't appear inside the rules. fromLatin1() turns
    // each byte into one character, so the text should stay plain ASCII: a character stored as two
    // bytes in a UTF-8 source would come out as two wrong ones. Braces do two jobs here, opening
    // rule blocks and marking tokens like {bg_card}. A token's spelling must match the name being
    // substituted, since one left in place is not a value Qt can parse.
    return QString::fromLatin1(R"QSS(
/* ---- Toast ---- */
QFrame#toastNotification {
    background: {bg_card};
    border: 1px solid {border_strong};
    border-left: 3px solid {accent};
    border-radius: 8px;
}
QFrame#toastNotification[kind="success"] {
    border-left-color: {success};
}
QFrame#toastNotification[kind="warning"] {
    border-left-color: {warning};
}
QFrame#toastNotification[kind="error"] {
    border-left-color: {danger};
}
QLabel#toastTitle {
    color: {text_primary};
    font-size: 12px;
    font-weight: 500;
}
QLabel#toastBody {
    color: {text_secondary};
    font-size: 11px;
}

/* ---- Dialog chrome ---- */
QFrame#dialogHeader {
    background: transparent;
    border-bottom: 1px solid {border};
    min-height: 52px;
    max-height: 52px;
}
QFrame#dialogFooter {
    background: transparent;
    border-top: 1px solid {border};
    min-height: 56px;
    max-height: 56px;
}
QFrame#ocrInstallFooter {
    background: transparent;
    border-top: 1px solid {border};
}
QLabel#dialogTitle {
    color: {dialog_title};
    font-size: 18px;
    font-weight: 700;
}
QLabel#dialogBodyText {
    color: {text_secondary};
    font-size: 14px;
    line-height: 1.5;
}
QLabel#dialogDescription {
    color: {text_secondary};
    font-size: 13px;
}
QFrame#dialogInfoBar {
    background: {accent_subtle};
    border-left: 3px solid {accent};
    border-radius: 4px;
}
QLabel#dialogInfoText {
    color: #374151;
    font-size: 13px;
}
QLabel#metadataFormFileLabel {
    color: #111827;
    font-size: 14px;
    font-weight: 600;
}
QLabel#dialogInfoText[error="true"] {
    color: #DC2626;
}
QLabel#fieldLabel {
    color: #6B7280;
    font-size: 11px;
    font-weight: 600;
    letter-spacing: 0.08em;
}
QLabel#fieldErrorLabel {
    color: #DC2626;
    font-size: 13px;
}
QPushButton#dialogCloseButton {
    background: transparent;
    border: none;
    color: {dialog_close};
    border-radius: 8px;
    padding: 0;
    font-size: 16px;
    font-weight: 500;
}
QPushButton#dialogCloseButton:hover {
    background: {dialog_close_hover_bg};
    color: {dialog_close_hover_text};
}
QFrame#dialogCard {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 8px;
}
QWidget#appDialogShell, QWidget#appDialogBody, QScrollArea#appDialogScrollArea {
    background: #FFFFFF;
    border: none;
}
QFrame#appDialogHeader {
    background: #FFFFFF;
    border: none;
    border-bottom: 1px solid {border};
}
QFrame#appDialogFooter {
    background: #FFFFFF;
    border: none;
    border-top: 1px solid {border};
}
)QSS");
}

// The selected look of a project entry comes from projectListItemContainer and its selected
// property, because the list's own ::item:selected is painted transparent. Code that changes the
// selection therefore has to update that property too, and then re-polish the widget, as Qt does
// not re-evaluate property selectors by itself. Each container state repeats border and then
// border-left, in that order, since the shorthand would otherwise reset the left rail. The rail
// keeps the same width in all four states and changes only between transparent and accent, so the
// content does not jump sideways when an entry is hovered or selected.
QString sidebar_rules()
{
    return QString::fromLatin1(R"QSS(
/* ---- Main window and sidebar ---- */
QFrame#sidebar {
    background: {sidebar_surface};
    border-right: 1px solid {sidebar_border};
}
QFrame#sidebarHeader {
    background: {sidebar_surface};
    border-bottom: 1px solid {sidebar_header_border};
    min-height: 68px;
    max-height: 68px;
}
QWidget#sidebarNewProjectWrap, QWidget#sidebarListWrap, QWidget#sidebarProjectListArea,
QWidget#sidebarDividerWrap, QWidget#sidebarEmptyStateWrap, QWidget#sidebarFooter,
QWidget#sidebarButtonsWrap, QListWidget#projectList,
QListWidget#projectList > QWidget#qt_scrollarea_viewport {
    background: {sidebar_surface};
    border: none;
}
QListWidget#projectList {
    padding: 0;
}
QListWidget#projectList::item {
    background: transparent;
    padding: 4px 0;
}
QListWidget#projectList::item:selected, QListWidget#projectList::item:selected:hover {
    background: transparent;
    border: none;
    outline: none;
}
QFrame#sidebarDivider {
    background: {sidebar_header_border};
    border: none;
    min-height: 1px;
    max-height: 1px;
}
QFrame#appIconPlaceholder {
    background: transparent;
    border-radius: 8px;
    min-width: 32px;
    max-width: 32px;
    min-height: 32px;
    max-height: 32px;
}
QFrame#appIconPlaceholder[logoLoaded="false"] {
    background: #4F4FCC;
}
QLabel#appTitleLabel {
    color: #1A1A2E;
    font-size: 16px;
    font-weight: 700;
}
QLabel#sidebarSectionLabel {
    color: {sidebar_label};
    font-size: 10px;
    font-weight: 600;
    letter-spacing: 0.08em;
    text-transform: uppercase;
}
QLabel#sidebarEmptyState {
    color: {sidebar_label};
    font-size: 12px;
}
QPushButton#sidebarNavButton {
    background: transparent;
    border: none;
    border-left: 2px solid transparent;
    border-radius: 10px;
    color: {sidebar_nav_text};
    padding: 10px 16px 10px 18px;
    text-align: left;
    font-size: 14px;
    font-weight: 500;
}
QPushButton#sidebarNavButton:hover {
    background: {sidebar_hover};
    color: {sidebar_nav_hover_text};
}
QPushButton#sidebarNavButton[selected="true"], QPushButton#sidebarNavButton[selected="true"]:hover {
    background: {sidebar_hover};
    border-left: 2px solid #4F46E5;
}
QPushButton#sidebarNewProjectButton {
    background: {sidebar_new_bg};
    color: {sidebar_new_text};
    border: 1px solid {sidebar_new_border};
    border-radius: 8px;
    padding: 8px 16px;
    text-align: center;
    font-size: 13px;
    font-weight: 500;
}
QPushButton#sidebarNewProjectButton:hover, QPushButton#sidebarNewProjectButton[hovered="true"] {
    border-color: #4F4FCC;
    color: {sidebar_new_hover_text};
    background: {sidebar_hover};
}
QPushButton#sidebarNewProjectButton[focusVisible="true"] {
    border: 2px solid #4F46E5;
}
QFrame#projectListItemContainer {
    background: transparent;
    border: 1px solid transparent;
    border-left: {rail}px solid transparent;
    border-radius: 10px;
}
QFrame#projectListItemContainer:hover {
    background: {bg_hover};
    border: 1px solid {accent@0.16};
    border-left: {rail}px solid transparent;
}
QFrame#projectListItemContainer[selected="true"] {
    background: {accent@0.14};
    border: 1px solid {accent};
    border-left: {rail}px solid {accent};
}
QFrame#projectListItemContainer[selected="true"]:hover {
    background: {accent@0.17};
    border: 1px solid {accent};
    border-left: {rail}px solid {accent};
}
QLabel#projectItemName {
    color: {sidebar_text};
    font-size: 13px;
    font-weight: 500;
}
QLabel#projectItemMeta {
    color: {sidebar_muted};
    font-size: 11px;
}
QLabel#projectItemDescription {
    color: {sidebar_muted};
    font-size: 11px;
    font-style: italic;
}
)QSS");
}

// The states of formatChoiceCard are equally specific, one property or pseudo-state each, so their
// order decides: hover, then selected, then focusVisible. A selected card under the mouse keeps
// its selected background, and a focused one gets the 3px ring in place of the 2px selected border
// while the selected background remains. Moving the hover rule below the others would break this.
// The title and subtitle labels are recoloured through the card's selected property as
// descendants, so when it changes the labels need re-polishing along with the card, or they can
// keep their old colours.
QString project_dialog_rules()
{
    // The changeFormat variant enlarges dialogTitle to 22px. Its selector names the dialog as well
    // as the label, so it outweighs the 18px rule in chrome_rules() wherever the two stand in the
    // sheet, and the title colour still comes from that other rule. Summary rows draw a bottom
    // line unless lastRow is "true", so the flag has to move when a row is added or removed at the
    // end. {check_url} is written without url() around it, so the replacement must supply the
    // whole url(...) value. Hex colours such as #111827 are literals and stay the same whatever
    // values the tokens receive.
    return QString::fromLatin1(R"QSS(
/* ---- Project dialogs ---- */
QDialog#baseProjectDialog {
    background: #FFFFFF;
}
QDialog#baseProjectDialog[dialogVariant="changeFormat"] {
    background: #F8FAFC;
}
QDialog#baseProjectDialog[dialogVariant="changeFormat"] QLabel#dialogTitle {
    font-size: 22px;
    font-weight: 750;
}
QFrame#newProjectSectionCard, QFrame#changeFormatOptionsCard {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 12px;
}
QFrame#formatChoiceCard {
    background: {format_card_bg};
    border: 1px solid {format_card_border};
    border-radius: 8px;
}
QFrame#formatChoiceCard:hover, QFrame#formatChoiceCard[hovered="true"] {
    background: {bg_hover};
    border-color: {format_card_selected_border};
}
QFrame#formatChoiceCard[selected="true"] {
    background: {format_card_selected_bg};
    border: 2px solid {format_card_selected_border};
}
QFrame#formatChoiceCard[focusVisible="true"] {
    border: 3px solid {focus_ring};
}
QLabel#formatChoiceTitle {
    color: {format_card_title};
    font-size: 14px;
    font-weight: 600;
}
QFrame#formatChoiceCard[selected="true"] QLabel#formatChoiceTitle {
    color: {format_card_selected_title};
}
QLabel#formatChoiceSubtitle {
    color: {format_card_subtitle};
    font-size: 12px;
}
QFrame#formatChoiceCard[selected="true"] QLabel#formatChoiceSubtitle {
    color: {format_card_selected_subtitle};
}
QFrame#changeFormatSummaryCard {
    background: {accent_subtle};
    border: 1px solid {accent@0.3};
    border-left: 4px solid {accent};
    border-radius: 10px;
}
QLabel#changeFormatKicker {
    color: {accent};
    font-size: 10px;
    font-weight: 700;
    letter-spacing: 1px;
}
QLabel#changeFormatCurrentValue {
    color: {text_primary};
    font-size: 16px;
    font-weight: 700;
}
QLabel#changeFormatSectionTitle {
    color: {text_primary};
    font-size: 14px;
    font-weight: 700;
}
QLabel#changeFormatWarningText {
    color: {text_secondary};
    font-size: 12px;
    font-weight: 500;
}
QScrollArea#deleteProjectScrollArea, QWidget#deleteProjectScrollContent, QLabel#deleteProjectSharedIcon {
    background: transparent;
    border: none;
}
QFrame#deleteProjectHeader {
    background: #FFFFFF;
    border: none;
    border-bottom: 1px solid {border};
}
QFrame#deleteProjectFooter {
    background: #FFFFFF;
    border: none;
    border-top: 1px solid {border};
}
QLabel#deleteProjectHeroIcon {
    background: {danger@0.08};
    border: 1px solid {danger@0.18};
    border-radius: 12px;
}
QLabel#deleteProjectHeading {
    color: #111827;
    font-size: 19px;
    font-weight: 750;
}
QLabel#deleteProjectSectionTitle {
    color: #111827;
    font-size: 15px;
    font-weight: 700;
}
QLabel#deleteProjectMetricValue {
    color: #111827;
    font-size: 14px;
    font-weight: 700;
}
QLabel#deleteProjectLead {
    color: {text_secondary};
    font-size: 13px;
}
QLabel#deleteProjectMetricLabel, QLabel#deleteProjectSharedNote {
    color: {text_secondary};
    font-size: 12px;
}
QFrame#deleteProjectSummaryCard {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    border-radius: 12px;
}
QFrame#deleteProjectSummaryRow {
    background: transparent;
    border-bottom: 1px solid {border};
    border-radius: 0;
}
QFrame#deleteProjectSummaryRow[lastRow="true"] {
    border-bottom: none;
}
QFrame#deleteProjectMetricDivider {
    background: {border};
    border: none;
    min-width: 1px;
    max-width: 1px;
}
QFrame#deleteProjectSharedNotice {
    background: {accent@0.045};
    border: 1px solid {accent@0.14};
    border-radius: 9px;
}
QFrame#deleteProjectConfirmation {
    background: {danger@0.045};
    border: 1px solid {danger@0.18};
    border-radius: 9px;
}
QLabel#deleteProjectConfirmLabel {
    color: #7F1D1D;
    font-size: 13px;
    font-weight: 600;
}
QCheckBox#deleteProjectConfirmCheckbox {
    color: {text_primary};
    spacing: 10px;
    font-size: 13px;
    font-weight: 600;
}
QCheckBox#deleteProjectConfirmCheckbox::indicator:checked {
    background: {danger};
    border-color: {danger};
    image: {check_url};
}
)QSS");
}

// Dots and icon boxes get their shape from fixed sizes plus a radius. A dotIndicator is 8px by 8px
// with a 4px radius, half its side, which makes a circle; active="true" changes only the colour
// and the width limits, so 24px by 8px with the same 4px radius becomes a pill. Both minimum and
// maximum width have to be overridden together, because raising the minimum to 24px while the
// maximum stayed at 8px would leave contradictory limits. When the size of the dot changes, the
// radius should change with it: a 10px dot needs 5px to stay round.
QString welcome_onboarding_rules()
{
    // Size limits in a Qt style sheet apply to the content, so the 1px border makes
    // welcomePrimaryButton 200 + 2 = 202px wide and 40 + 2 = 42px high outside. nextButton has no
    // border and no padding at rest, so its 240px by 44px is also its outer size. Its :pressed
    // rule must stay after :hover, because a button pressed with the mouse is usually in both
    // states and the two rules weigh the same. {onboarding_font_family} stands without quotes, so
    // any quoting a family name needs has to come with the replacement value.
    return QString::fromLatin1(R"QSS(
/* ---- Welcome and onboarding ---- */
QWidget#welcomePage {
    background: {welcome_bg};
}
QLabel#welcomeTitle {
    color: {welcome_title};
    font-size: 24px;
    font-weight: 700;
}
QLabel#welcomeSubtitle {
    color: {welcome_subtitle};
    font-size: 14px;
}
QPushButton#welcomePrimaryButton {
    background: {welcome_primary};
    color: {welcome_primary_text};
    border: 1px solid {welcome_primary_border};
    border-radius: 8px;
    padding: 0;
    min-width: 200px;
    max-width: 200px;
    min-height: 40px;
    max-height: 40px;
    font-size: 14px;
    font-weight: 500;
}
QPushButton#welcomePrimaryButton:hover {
    background: {welcome_primary_hover};
    text-decoration: underline;
}
QPushButton#welcomePrimaryButton:focus, QPushButton#welcomePrimaryButton[focusVisible="true"] {
    border: 2px solid #4F4FCC;
}
QWidget#onboardingPage {
    background: {onboarding_window_bg};
}
QWidget#onboardingScreen {
    background: transparent;
}
QFrame#onboardingCard {
    background: {onboarding_card_bg};
    border: 1px solid {onboarding_card_border};
    border-radius: 16px;
}
QLabel#onboardingTitle {
    color: {onboarding_title};
    font-size: 22px;
    font-weight: 700;
    font-family: {onboarding_font_family};
}
QLabel#onboardingTitle[variant="compact"] {
    /* The first screen's title starts at the others' size; "compact" only lets it shrink
       further when its text does not fit. */
    font-size: 22px;
    font-weight: 700;
}
QLabel#onboardingDescription {
    color: {onboarding_description};
    font-size: 14px;
    font-family: {onboarding_font_family};
}
QFrame#onboardingIconBox {
    background: {onboarding_brand};
    border-radius: 16px;
    min-width: 64px;
    max-width: 64px;
    min-height: 64px;
    max-height: 64px;
}
QLabel#onboardingIconGlyph {
    color: #FFFFFF;
    font-size: 32px;
    font-weight: 700;
}
QFrame#dotIndicator {
    background: {onboarding_inactive_dot};
    border-radius: 4px;
    min-width: 8px;
    max-width: 8px;
    min-height: 8px;
    max-height: 8px;
}
QFrame#dotIndicator[active="true"] {
    background: #4F46E5;
    min-width: 24px;
    max-width: 24px;
}
QFrame#onboardingButtonFrame {
    background: transparent;
    border: none;
}
QPushButton#nextButton {
    background: {onboarding_button_bg};
    color: #FFFFFF;
    border: none;
    border-radius: 12px;
    padding: 0;
    min-width: 240px;
    max-width: 240px;
    min-height: 44px;
    max-height: 44px;
    font-size: 15px;
    font-weight: 600;
}
QPushButton#nextButton:hover {
    background: #3D3DB5;
}
QPushButton#nextButton:pressed {
    background: #4338CA;
    padding-top: 1px;
}
QPushButton#nextButton:focus {
    border: none;
}
QPushButton#skipButton {
    background: transparent;
    border: none;
    border-radius: 0;
    color: {onboarding_skip};
    padding: 0 10px;
    min-width: 64px;
    min-height: 36px;
    font-size: 14px;
    font-weight: 500;
}
QPushButton#skipButton:hover {
    color: {onboarding_skip_hover};
    text-decoration: underline;
}
)QSS");
}

// The support prompt and the semantic beta notice share their look through selector lists: one
// block for the dialogs, one for the cards, and likewise for eyebrows, titles, body texts,
// dividers and footers. A change inside such a block alters both dialogs; to alter one, take its
// selector out of the list or add a more specific rule. The icon badge exists only for the support
// prompt and the text badge only for the beta notice. semanticBetaNoticeStatus is grouped with the
// body text and has no property variants, so these rules colour it the same whatever message it
// carries.
QString prompt_rules()
{
    // The dividers get a background but no height, unlike sidebarDivider, which is held at 1px by
    // its rule, so their thickness has to be set on the widget or by its layout. The footers are
    // transparent and show whatever lies behind them. On semanticBetaBadge, padding and border add
    // 2 x 2 + 2 x 1 = 6px to the height of the text and 2 x 8 + 2 x 1 = 18px to its width. Its 9px
    // corners need 18px of outer height to be drawn in full, which means a text line at least 12px
    // high.
    return QString::fromLatin1(R"QSS(
/* ---- Support prompt and semantic beta notice ---- */
QDialog#supportPromptDialog, QDialog#semanticBetaNoticeDialog {
    background: {bg_primary};
    border-radius: 18px;
}
QFrame#supportPromptCard, QFrame#semanticBetaNoticeCard {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 16px;
}
QFrame#supportPromptIconBadge {
    background: {accent_subtle};
    border: 1px solid {border_strong};
    border-radius: 12px;
}
QLabel#supportPromptIcon {
    background: transparent;
    border: none;
}
QLabel#supportPromptEyebrow, QLabel#semanticBetaNoticeEyebrow {
    color: {accent};
    font-size: 11px;
    font-weight: 700;
    letter-spacing: 0.08em;
    text-transform: uppercase;
}
QLabel#supportPromptTitle, QLabel#semanticBetaNoticeTitle {
    color: {text_primary};
    font-size: 20px;
    font-weight: 750;
}
QLabel#supportPromptBody, QLabel#semanticBetaNoticeBody, QLabel#semanticBetaNoticeFeedbackHelp,
QLabel#semanticBetaNoticeSupportHelp, QLabel#semanticBetaNoticeStatus {
    color: {text_secondary};
    font-size: 14px;
    line-height: 1.45;
}
QFrame#supportPromptDivider, QFrame#semanticBetaNoticeDivider {
    background: {border};
    border: none;
}
QFrame#supportPromptFooter, QFrame#semanticBetaNoticeFooter {
    background: transparent;
    border: none;
}
QLabel#semanticBetaBadge {
    background: {accent_subtle};
    color: {accent};
    border: 1px solid {accent};
    border-radius: 9px;
    padding: 2px 8px;
    font-size: 10px;
    font-weight: 750;
    letter-spacing: 0.06em;
}
)QSS");
}

// Several states here depend on later rules winning over equally specific earlier ones.
// semanticSearchButton shares 16px side padding with exportProjectButton until the next rule
// narrows it to 14px, and its :disabled rule must stay below :hover.
// statusBadgeButton[status="unread"] weighs the same as the :hover rule above it and would hide
// the hover background, so an unread rule with :hover, one condition heavier, sets it again.
// Disabled action chips repeat the normal colours and so do not look greyed out; state="indexing"
// then adds a condition and turns only the text amber.
QString workspace_rules()
{
    // sourceTagMoreLabel is 14 + 2 x 4 + 2 x 1 = 24px high outside, and its 12px radius is half of
    // that, giving round ends. searchResultDot has no background of its own, so a type other than
    // pdf_text, highlight or note gets no fill from these rules. The addTransfer rules are
    // prefixed with their dialog, which also lets that dialog recolour the shared
    // sidebarSectionLabel without touching the sidebar. On addTransferRow, disabled is a plain
    // property and not Qt's :disabled state; its rule comes after selected, so a row with both
    // keeps the 2px width but takes the grey border and background.
    return QString::fromLatin1(R"QSS(
/* ---- Project workspace ---- */
QFrame#projectToolbarFrame {
    background: {project_toolbar_bg};
    border-bottom: 1px solid {project_toolbar_border};
}
QLabel#projectHeaderTitle {
    color: {text_primary};
    font-size: 20px;
    font-weight: 700;
}
QLabel#projectSummaryText {
    color: {project_muted};
    font-size: 12px;
}
QLabel#projectToolbarStatusLabel {
    color: #B45309;
    font-size: 11px;
    font-weight: 600;
}
QFrame#projectSearchField {
    background: {project_search_bg};
    border: 1px solid {project_search_border};
    border-radius: 8px;
}
QLineEdit#librarySearchInput, QLineEdit#librarySearchInput:focus {
    background: transparent;
    border: none;
    color: {project_toolbar_text};
    padding: 0;
    font-size: 13px;
    selection-background-color: #4338CA;
    selection-color: #FFFFFF;
}
QLabel#projectSearchIcon {
    color: {project_search_icon};
    font-size: 14px;
}
QToolButton#projectSearchClearButton {
    background: transparent;
    border: none;
    border-radius: 9px;
    padding: 0;
}
QToolButton#projectSearchClearButton:hover {
    background: #EEF2FF;
}
QComboBox#statusFilter {
    background: {bg_card};
    color: {project_toolbar_text};
    border: 1px solid #D1D5DB;
    border-radius: 8px;
    padding: 0 10px;
    font-size: 13px;
}
QComboBox#statusFilter:hover {
    border-color: #4F4FCC;
}
QComboBox#statusFilter::drop-down {
    border: none;
    width: 24px;
}
QComboBox#statusFilter::down-arrow {
    image: {caret_url};
    width: 12px;
    height: 8px;
}
QPushButton#toolbarSquareButton {
    background: {bg_card};
    color: {text_secondary};
    border: 1px solid {border_strong};
    border-radius: 16px;
    padding: 0;
    font-size: 14px;
    font-weight: 500;
}
QPushButton#toolbarSquareButton:hover {
    background: {bg_hover};
    color: {accent};
    border-color: {accent};
}
QPushButton#toolbarSquareButton:checked {
    background: {accent_subtle};
    color: {accent};
    border-color: {accent};
}
QPushButton#exportProjectButton, QPushButton#semanticSearchButton {
    background: {bg_card};
    color: {project_toolbar_text};
    border: 1.5px solid {border_strong};
    border-radius: 8px;
    padding: 0 16px;
    font-size: 13px;
    font-weight: 500;
}
QPushButton#semanticSearchButton {
    padding: 0 14px;
}
QPushButton#exportProjectButton:hover, QPushButton#semanticSearchButton:hover {
    background: {bg_hover};
    color: {accent};
    border-color: {accent};
}
QPushButton#semanticSearchButton:disabled {
    background: {bg_selected};
    color: {text_disabled};
    border-color: {border};
}
QPushButton#addPdfButton {
    background: #4F4FCC;
    color: #FFFFFF;
    border: none;
    border-radius: 8px;
    padding: 0 16px;
    font-size: 13px;
    font-weight: 600;
}
QPushButton#addPdfButton:hover {
    background: #3D3DB5;
}
QPushButton#addPdfButton:focus {
    border: 2px solid #4F4FCC;
}
QFrame#projectStatusStrip {
    background: transparent;
    min-height: 72px;
}
QFrame#projectProcessingBadge {
    background: #FEF9C3;
    border-radius: 12px;
    min-height: 24px;
    max-height: 24px;
}
QFrame#projectSidePanelFrame {
    background: #FFFFFF;
    border-left: none;
}
QTabWidget#projectSideTabs {
    background: transparent;
}
QTabWidget#projectSideTabs::pane {
    background: transparent;
    border: none;
}
QTabWidget#projectSideTabs > QWidget {
    background: #FFFFFF;
}
QTabWidget#projectSideTabs QTabBar::tab {
    color: #6B7280;
    min-height: 36px;
    padding: 0 10px;
    margin-right: 10px;
    min-width: 112px;
    font-size: 14px;
    font-weight: 500;
    border-bottom: 2px solid transparent;
}
QTabWidget#projectSideTabs QTabBar::tab:selected {
    color: #4F4FCC;
    font-weight: 600;
    border-bottom: 2px solid #4F4FCC;
    margin-bottom: -1px;
}
QTabWidget#projectSideTabs QTabBar::tab:hover {
    color: #4F4FCC;
}
QFrame#emptyStateIcon {
    background: transparent;
    border-radius: 0;
    min-width: 40px;
    max-width: 40px;
    min-height: 40px;
    max-height: 40px;
}
QLabel#emptyStateTitle {
    color: #374151;
    font-size: 15px;
    font-weight: 500;
}
QLabel#emptyStateSubtitle {
    color: {project_muted};
    font-size: 13px;
}
QFrame#sourceCard {
    background: {source_card_bg};
    border: 1px solid {source_card_border};
    border-radius: 14px;
}
QFrame#sourceCard:hover, QFrame#sourceCard[hovered="true"] {
    background: {source_card_hover};
}
QFrame#sourceCard[focusVisible="true"] {
    border: 2px solid #4F46E5;
}
QFrame#sourceIconBox {
    background: {source_icon_bg};
    border-radius: 6px;
}
QLabel#sourceIconGlyph {
    color: {source_icon_fg};
    font-size: 20px;
}
QLabel#sourceTitleLabel {
    color: {source_title};
    font-size: 14px;
    font-weight: 600;
}
QLabel#sourceAuthorLabel {
    color: {source_meta};
    font-size: 12px;
}
QLabel#sourceYearLabel {
    color: {source_meta};
    font-size: 11px;
}
QPushButton#statusBadgeButton, QPushButton#sourceActionChipButton, QLabel#sourceSpecialBadge {
    background: #FFFFFF;
    color: #374151;
    border: 1px solid #D1D5DB;
    border-radius: 4px;
    /* 22 + 2 x 2 padding + 2 x 1 border: the chips' 28 px */
    min-height: 22px;
    max-height: 22px;
    padding: 2px 8px;
    font-size: 12px;
    font-weight: 500;
}
QPushButton#statusBadgeButton:hover, QPushButton#sourceActionChipButton:hover {
    background: {status_badge_hover_bg};
}
QPushButton#statusBadgeButton[status="unread"] {
    background: {status_unread_bg};
    color: {status_unread_text};
    border: 1px solid {status_unread_border};
}
QPushButton#statusBadgeButton[status="unread"]:hover {
    background: {status_badge_hover_bg};
}
QPushButton#statusBadgeButton[compact="true"], QPushButton#sourceActionChipButton[compact="true"] {
    padding: 2px 8px;
    min-height: 22px;
    max-height: 22px;
}
QPushButton#sourceActionChipButton:disabled {
    background: #FFFFFF;
    color: #374151;
    border: 1px solid #D1D5DB;
}
QPushButton#sourceActionChipButton[state="indexing"]:disabled {
    color: #B45309;
}
QLabel#sourceSpecialBadge[badge="ocr"], QLabel#sourceSpecialBadge[badge="unreadable"] {
    background: #FFFFFF;
    color: #374151;
    border: 1px solid #D1D5DB;
}
QLabel#sourceSpecialBadge[badge="pending"] {
    background: {pending_bg};
    color: {pending_text};
    border: 1px solid {pending_border};
}
QLabel#sourceSpecialBadge[badge="shared"] {
    background: {shared_badge_bg};
    color: {shared_badge_text};
    border: 1px solid {shared_badge_border};
}
QLabel#sourceTagMoreLabel {
    background: #F8FAFC;
    border: 1px solid #D9DEEC;
    border-radius: 12px;
    min-height: 14px;
    max-height: 14px;
    padding: 4px 9px;
    color: #9CA3AF;
    font-size: 11px;
    font-weight: 600;
}
QFrame#tagFilterBar {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    border-radius: 14px;
    min-height: 60px;
}
QWidget#tagFilterChipRail {
    background: transparent;
}
QLineEdit#tagEntryInput {
    background: #FFFFFF;
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 10px;
    min-height: 36px;
    max-height: 36px;
    padding: 0 14px;
}
QLineEdit#tagEntryInput:focus {
    border-color: {accent};
}
QLineEdit#tagEntryInput::placeholder {
    color: {text_disabled};
}
QFrame#searchResultsPanel {
    background: {search_results_bg};
    border: 1px solid {search_results_border};
    border-radius: 16px;
}
QWidget#searchResultsHeader {
    background: transparent;
}
QFrame#searchResultsDivider {
    background: {search_results_border};
    min-height: 1px;
    max-height: 1px;
}
QLabel#searchResultsStatusLabel {
    color: {text_primary};
    font-size: 13px;
    font-weight: 700;
}
QLabel#searchResultsHelperLabel {
    color: {search_results_muted};
    font-size: 12px;
    font-weight: 500;
    padding-bottom: 2px;
}
QLabel#searchEmptyLabel {
    color: {search_results_muted};
    font-size: 13px;
}
QLabel#searchResultsEmptyIcon {
    color: {search_results_icon};
    font-size: 24px;
}
QFrame#searchResultGroupHeader {
    background: #F8FAFC;
    border: 1px solid #E2E8F0;
    border-radius: 14px;
}
QLabel#searchResultGroupTitle {
    color: #111827;
    font-size: 13px;
    font-weight: 700;
}
QFrame#searchResultCard {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    border-radius: 16px;
}
QFrame#searchResultCard:hover, QFrame#searchResultCard[hovered="true"] {
    background: #F5F3FF;
    border-color: #C7D2FE;
}
QFrame#searchResultCard[focusVisible="true"] {
    border: 2px solid #4F46E5;
}
QFrame#searchResultPreviewFrame {
    background: #F8FAFC;
    border: 1px solid #E5E7EB;
    border-radius: 12px;
}
QLabel#searchResultPreview {
    color: #475569;
    font-size: 13px;
    font-weight: 400;
}
QFrame#searchResultDot {
    border-radius: 4px;
    min-width: 8px;
    max-width: 8px;
    min-height: 8px;
    max-height: 8px;
}
QFrame#searchResultDot[type="pdf_text"] {
    background: {accent};
}
QFrame#searchResultDot[type="highlight"] {
    background: {warning};
}
QFrame#searchResultDot[type="note"] {
    background: {success};
}
QScrollArea#searchResultsScrollArea QScrollBar:vertical {
    background: transparent;
    width: 10px;
    margin: 2px 0 2px 6px;
}
QScrollArea#searchResultsScrollArea QScrollBar::handle:vertical {
    background: #CBD5E1;
    border-radius: 5px;
    min-height: 48px;
}
QScrollArea#searchResultsScrollArea QScrollBar::handle:vertical:hover {
    background: #94A3B8;
}
QScrollArea#searchResultsScrollArea QScrollBar::add-line:vertical,
QScrollArea#searchResultsScrollArea QScrollBar::sub-line:vertical,
QScrollArea#searchResultsScrollArea QScrollBar::add-page:vertical,
QScrollArea#searchResultsScrollArea QScrollBar::sub-page:vertical {
    height: 0;
    border: none;
    background: transparent;
}

/* ---- Tag manager dialog ---- */
QDialog#tagManagerDialog {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    border-radius: 16px;
}
QFrame#tagManagerHeader {
    background: #F8FAFC;
    border-bottom: 1px solid #E5E7EB;
    border-top-left-radius: 16px;
    border-top-right-radius: 16px;
}
QFrame#tagManagerFooter {
    background: #FFFFFF;
    border-top: 1px solid #E5E7EB;
    border-bottom-left-radius: 16px;
    border-bottom-right-radius: 16px;
}
QLabel#tagManagerTitle {
    color: #111827;
    font-size: 18px;
    font-weight: 700;
}
QLabel#tagManagerSourceTitle {
    color: #334155;
    font-size: 13px;
    font-weight: 600;
}
QLabel#tagManagerSubtitle {
    color: #6B7280;
    font-size: 13px;
}
QFrame#tagManagerSectionCard {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    border-radius: 14px;
}
QLabel#tagManagerSectionTitle {
    color: #111827;
    font-size: 13px;
    font-weight: 700;
}
QLabel#tagManagerSectionHint, QLabel#tagManagerEmptyLabel {
    color: #6B7280;
    font-size: 12px;
}
QScrollArea#tagManagerScrollArea, QWidget#tagManagerContent {
    background: transparent;
}

/* ---- Add from another project ---- */
QDialog#addFromProjectDialog {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    border-radius: 18px;
}
QDialog#addFromProjectDialog QFrame#addTransferHeader {
    background: #FFFFFF;
    border: none;
    border-bottom: 1px solid #E2E8F0;
}
QDialog#addFromProjectDialog QFrame#addTransferFooter {
    background: #FFFFFF;
    border: none;
    border-top: 1px solid #E2E8F0;
}
QDialog#addFromProjectDialog QWidget#addTransferFooterActions {
    background: transparent;
}
QDialog#addFromProjectDialog QLabel#addTransferTitle {
    color: #0F172A;
    font-size: 24px;
    font-weight: 750;
}
QDialog#addFromProjectDialog QLabel#addTransferNote {
    color: #475569;
    font-size: 12px;
    font-weight: 550;
}
QDialog#addFromProjectDialog QWidget#addTransferWorkspace {
    background: #F8FAFC;
    border: none;
}
QDialog#addFromProjectDialog QFrame#addTransferProjectRail,
QDialog#addFromProjectDialog QFrame#addTransferSourceSurface {
    background: #FFFFFF;
    border: 1px solid #DCE3EC;
    border-radius: 14px;
}
QDialog#addFromProjectDialog QPushButton#addTransferBackButton {
    background: #F8FAFC;
    color: {accent};
    border: 1px solid #CBD5E1;
    border-radius: 7px;
    padding: 0 12px;
    font-size: 12px;
    font-weight: 650;
}
QDialog#addFromProjectDialog QPushButton#addTransferBackButton:hover {
    background: #EEF2FF;
    border-color: {accent};
}
QDialog#addFromProjectDialog QListWidget#addTransferList,
QDialog#addFromProjectDialog QListWidget#addTransferList::item,
QDialog#addFromProjectDialog QListWidget#addTransferList::item:selected,
QDialog#addFromProjectDialog QListWidget#addTransferList::item:hover {
    background: transparent;
    border: none;
    outline: none;
    padding: 0;
}
QDialog#addFromProjectDialog QFrame#addTransferRow {
    background: #FFFFFF;
    border: 1px solid #DCE3EC;
    border-radius: 11px;
}
QDialog#addFromProjectDialog QFrame#addTransferRow:hover {
    border-color: #A5B4FC;
}
QDialog#addFromProjectDialog QFrame#addTransferRow[selected="true"] {
    background: #EEF2FF;
    border: 2px solid {accent};
}
QDialog#addFromProjectDialog QFrame#addTransferRow[disabled="true"] {
    background: #F8FAFC;
    border-color: #E2E8F0;
}
QDialog#addFromProjectDialog QLabel#addTransferRowTitle {
    color: #0F172A;
    font-size: 13px;
    font-weight: 700;
}
QDialog#addFromProjectDialog QFrame#addTransferRow[disabled="true"] QLabel#addTransferRowTitle {
    color: #94A3B8;
}
QDialog#addFromProjectDialog QLabel#addTransferRowMeta {
    color: #475569;
    font-size: 12px;
}
QDialog#addFromProjectDialog QLabel#addTransferRowSubtle {
    color: #94A3B8;
    font-size: 11px;
    font-weight: 600;
}
QDialog#addFromProjectDialog QLabel#addTransferRowBadge {
    background: #FFF7ED;
    color: #C2410C;
    border: 1px solid #FED7AA;
    border-radius: 8px;
    padding: 2px 7px;
    font-size: 10px;
    font-weight: 700;
}
QDialog#addFromProjectDialog QLabel#sidebarSectionLabel {
    color: #9CA3AF;
    letter-spacing: 0.08em;
}
QDialog#addFromProjectDialog QLabel#dialogInfoText {
    color: #9CA3AF;
    font-size: 13px;
}
)QSS");
}

} // namespace

// This is the only function here with external linkage; the helpers can be called from this source
// file alone. It returns the template with its tokens still in place, so a caller has to replace
// them before handing the text to Qt. Each call builds the whole string again, which suits an
// occasional theme change better than a call per widget or per repaint. A new section needs its
// own helper and a place in the sum below, because a helper that is not added there has no effect
// on the sheet.
QString shell_rules()
{
    // Qt reads the joined text as one sheet, so an unclosed block or comment in one section runs
    // on into the next and can spoil rules that look unrelated. Between equally specific rules the
    // later section wins, which gives workspace_rules() the last word and chrome_rules() the
    // first. The dialogTitle and sidebarSectionLabel overrides do not lean on this order, as their
    // selectors also name the enclosing dialog: two object names outweigh one. An override added
    // with a single object name would depend on its position, so it belongs in a section after the
    // rule it replaces.
    return chrome_rules() + sidebar_rules() + project_dialog_rules() + welcome_onboarding_rules() + prompt_rules()
        + workspace_rules();
}

} // namespace velmoran::theme_sheet
