/*
 * Supplies the style rules for the application's panels, viewer, secondary dialogs and pages as
 * template text. Six local functions return one block of rule text apiece, and panel_rules joins
 * them into a single string. No state is kept and no colour is looked up: the text still holds its
 * placeholders, which substitute must fill before Qt parses it. Widgets are picked by object name
 * and dynamic property, so those strings form a contract with the widget code, and renaming one
 * side alone drops the styling. Where selectors weigh the same, the later rule wins, so rule order
 * carries meaning.
 */
#include "ui/theme_sheet.h"

namespace velmoran::theme_sheet {

namespace {

// Styles three panels whose look follows dynamic properties set by widget code: a card's hovered,
// an action button's success, the notes frame's focused and the status label's state. The values
// must match as text, and a status other than saved or unsaved keeps the plain secondary colour.
// Qt does not re-evaluate a property selector when the property changes, so the widget has to be
// polished again before the new look shows. A property adds weight to the object name, which is
// why these variants beat their base rules; the card's hover and hovered selectors share one
// border colour.
QString side_panel_rules()
{
    // A raw literal takes backslashes and quotes as they stand and ends at the closing mark, while
    // fromLatin1 turns each byte into one character, so keep the text plain ASCII: an accented
    // letter saved as UTF-8 would come out as two characters. The source filter is 36px of content
    // plus two 1px borders, 38px tall. The notes editor's 15px radius is its frame's 16px less the
    // 1px border, which keeps the corners parallel, and the frame fills with the accent when
    // focused so no grey shows at those corners. A max-height of 16777215px is Qt's no-limit
    // value.
    return QString::fromLatin1(R"QSS(
/* ---- Citation history panel ---- */
QFrame#citationHistoryPanel {
    background: {history_panel_bg};
}
QScrollArea#citationHistoryScrollArea, QWidget#citationHistoryCardsContainer, QWidget#historyBulkActions,
QWidget#historyEmptyState {
    background: transparent;
    border: none;
}
QPushButton#historySourceFilterButton {
    background: {history_filter_bg};
    color: {history_filter_text};
    border: 1px solid {history_filter_border};
    border-radius: 10px;
    padding: 0 34px 0 12px;
    font-size: 13px;
    min-height: 36px;
    max-height: 36px;
    text-align: left;
}
QPushButton#historySourceFilterButton:hover {
    border-color: {accent};
}
QPushButton#historySourceFilterButton:pressed {
    background: #EEF2FF;
}
QLabel#historySourceFilterArrow {
    background: transparent;
    color: #374151;
    font-size: 11px;
    font-weight: 600;
}
QLineEdit#historySearchInput, QLineEdit#historySearchInput:focus {
    background: transparent;
    color: {history_search_text};
    border: none;
    border-radius: 0;
    padding: 0;
    font-size: 13px;
    min-height: 0;
    max-height: 16777215px;
    selection-background-color: #4338CA;
    selection-color: #FFFFFF;
}
QLineEdit#historySearchInput::placeholder {
    color: {history_search_placeholder};
}
QPushButton#historyCopyAllButton {
    background: {accent};
    color: #FFFFFF;
    border: 1px solid {accent};
    border-radius: 8px;
    padding: 0 10px;
    font-size: 12px;
    font-weight: 600;
}
QPushButton#historyCopyAllButton:hover {
    background: {accent_hover};
    border-color: {accent_hover};
}
QPushButton#historyDeleteAllButton {
    background: {danger@0.1};
    color: {danger};
    border: 1px solid {danger@0.25};
    border-radius: 8px;
    padding: 0 10px;
    font-size: 12px;
    font-weight: 600;
}
QPushButton#historyDeleteAllButton:hover {
    background: {danger@0.16};
}
QLabel#historyEmptyLabel {
    color: {history_empty};
    font-size: 13px;
    font-style: normal;
}
QFrame#citationCard {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    border-radius: 14px;
}
QFrame#citationCard:hover, QFrame#citationCard[hovered="true"] {
    border-color: #C7D2FE;
}
QLabel#citationCardTitle {
    color: #111827;
    font-size: 13px;
    font-weight: 700;
}
QLabel#citationCardPageBadge {
    background: transparent;
    color: #4F46E5;
    border: none;
    padding: 0;
    font-size: 11px;
    font-weight: 700;
}
QFrame#citationCardExcerptFrame {
    background: #F8FAFC;
    border: 1px solid #E5E7EB;
    border-radius: 12px;
}
QLabel#citationCardExcerpt {
    color: #1F2937;
    font-size: 13px;
    font-weight: 500;
    line-height: 1.55;
}
QFrame#citationCardInlineFrame {
    background: #F5F3FF;
    border: 1px solid #DDD6FE;
    border-radius: 12px;
}
QLabel#citationCardInlineLabel {
    color: #4338CA;
    font-size: 13px;
    font-weight: 400;
    line-height: 1.5;
}
QPushButton#citationCardActionButton {
    background: #FFFFFF;
    color: #475569;
    border: 1px solid #CBD5E1;
    border-radius: 10px;
    min-height: 32px;
    max-height: 32px;
    min-width: 72px;
    padding: 0 12px;
    font-size: 12px;
    font-weight: 600;
}
QPushButton#citationCardActionButton:hover {
    background: #F8FAFC;
    border-color: #94A3B8;
}
QPushButton#citationCardActionButton[success="true"] {
    background: #ECFDF3;
    color: #047857;
    border: 1px solid #A7F3D0;
}
QPushButton#citationCardDeleteButton {
    background: {danger@0.08};
    color: {danger};
    border: 1px solid {danger@0.22};
    border-radius: 10px;
    min-height: 32px;
    max-height: 32px;
    min-width: 72px;
    padding: 0 12px;
    font-size: 12px;
    font-weight: 600;
}
QPushButton#citationCardDeleteButton:hover {
    background: {danger@0.14};
}

/* ---- Bibliography panel ---- */
QTextEdit#bibliographyTextEdit {
    background: {bibliography_panel_bg};
    border: 1px solid {bibliography_footer_border};
    border-radius: 6px;
    padding: 16px;
    color: {text_primary};
    selection-background-color: #4338CA;
    selection-color: #FFFFFF;
}
QFrame#bibliographyFooterBar {
    background: {bibliography_footer_bg};
    border-top: 1px solid {bibliography_footer_border};
    min-height: 52px;
}
QPushButton#bibliographyFooterButton {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    color: #6B7280;
    border-radius: 8px;
    font-size: 13px;
    font-weight: 500;
    padding: 8px 14px;
}
QPushButton#bibliographyFooterButton:hover {
    background: #F3F4F6;
    color: #374151;
    border-color: #D1D5DB;
}
QPushButton#bibliographyGenerateButton {
    background: #4F46E5;
    border: none;
    color: #FFFFFF;
    border-radius: 8px;
    font-size: 13px;
    font-weight: 600;
    padding: 8px 14px;
}
QPushButton#bibliographyGenerateButton:hover {
    background: #4338CA;
}
QFrame#bibliographyUpdateDot {
    background: {warning};
    border-radius: 4px;
}
QLabel#bibliographyEmptyTitle {
    color: {bibliography_empty_title};
    font-size: 14px;
    font-weight: 500;
}
QLabel#bibliographyEmptySubtitle {
    color: {bibliography_empty_subtitle};
    font-size: 13px;
    line-height: 1.5;
}

/* ---- Project notes ---- */
QFrame#projectNotesPanel, QFrame#projectNotesShell {
    background: {project_notes_bg};
}
QFrame#projectNotesShell {
    border-left: none;
}
QFrame#projectNotesEditorFrame {
    background: #E5E7EB;
    border: 1px solid #CBD5E1;
    border-radius: 16px;
}
QFrame#projectNotesEditorFrame[focused="true"] {
    border: 1px solid {accent};
    background: {accent};
}
QTextEdit#projectNotesEditor {
    background: #FFFFFF;
    border: none;
    border-radius: 15px;
    padding: 24px 30px;
    color: {project_notes_text};
    font-size: 14px;
    line-height: 1.8;
    selection-background-color: #4338CA;
    selection-color: #FFFFFF;
}
QLabel#projectNotesPlaceholder {
    color: #64748B;
    font-size: 14px;
    font-style: normal;
    background: transparent;
}
QLabel#projectNotesStatus {
    color: {text_secondary};
}
QLabel#projectNotesStatus[state="saved"] {
    color: {success};
}
QLabel#projectNotesStatus[state="unsaved"] {
    color: {warning};
}
QLabel#projectNotesCount {
    color: #9CA3AF;
    font-size: 11px;
    min-width: 64px;
}
)QSS");
}

// Prefixes its selectors with the dialog's object name, so generic names such as dialogHeader and
// bare types such as QCheckBox are restyled inside this dialog alone. Two object names also
// outweigh a global rule that uses one, wherever it stands in the sheet. For the option rows the
// order is hover, selected, focusVisible, and these weigh the same: a hovered selected row keeps
// the selected fill, and a focused one swaps its border for the 2px ring while its fill stays.
// Secondary buttons name their hover state in the base rule, so pointing at one keeps the same
// colours.
QString export_dialog_rules()
{
    // The check box and radio button are squeezed to a 22px square with no spacing, which fits the
    // indicator but no caption; titles are separate labels. An unchecked radio ring takes 18 + 2 x
    // 1 = 20px, a checked one 18 + 2 x 2 = 22px, filling the square, so a larger indicator or
    // border needs a larger control. Its dot is a gradient: solid up to stop 0.40 of a 0.55
    // radius, hence 2 x 0.55 x 0.40 = 0.44 of the box across, then white from 0.41, which keeps
    // the edge crisp.
    return QString::fromLatin1(R"QSS(
/* ---- Export dialog ---- */
QDialog#exportDialog {
    background: #FFFFFF;
    border: 1px solid #E5E7EB;
    border-radius: 18px;
}
QDialog#exportDialog QFrame#dialogHeader {
    background: #F8FAFC;
    min-height: 0;
    max-height: 16777215px;
    border-bottom: 1px solid {border};
}
QDialog#exportDialog QFrame#dialogFooter {
    background: #FFFFFF;
    border-top: 1px solid {border};
}
QDialog#exportDialog QLabel#dialogBodyText, QDialog#exportDialog QLabel#exportSectionText {
    color: #6B7280;
    font-size: 13px;
    line-height: 1.55;
}
QDialog#exportDialog QFrame#exportSectionCard {
    background: {export_section_bg};
    border: 1px solid {export_section_border};
    border-radius: 14px;
}
QDialog#exportDialog QFrame#exportOptionRow {
    background: #FFFFFF;
    border: 1px solid {export_section_border};
    border-radius: 10px;
    min-height: 0;
    max-height: 16777215px;
}
QDialog#exportDialog QFrame#exportOptionRow:hover {
    background: {bg_hover};
    border-color: #C7D2FE;
}
QDialog#exportDialog QFrame#exportOptionRow[selected="true"] {
    background: #F8FAFC;
    border-color: #C7D2FE;
}
QDialog#exportDialog QFrame#exportOptionRow[focusVisible="true"] {
    border: 2px solid #4F46E5;
}
QDialog#exportDialog QFrame#formatChoiceCard {
    background: #FFFFFF;
    border: 1px solid {export_section_border};
    border-radius: 10px;
}
QDialog#exportDialog QFrame#formatChoiceCard:hover {
    background: #F8FAFC;
    border-color: #C7D2FE;
}
QDialog#exportDialog QFrame#formatChoiceCard[selected="true"] {
    background: #EEF2FF;
    border: 1px solid #4F46E5;
}
QDialog#exportDialog QLabel#formatChoiceTitle, QDialog#exportDialog QLabel#exportOptionTitle {
    color: #111827;
    font-size: 14px;
    font-weight: 600;
}
QDialog#exportDialog QLabel#formatChoiceSubtitle, QDialog#exportDialog QLabel#exportOptionSubtitle {
    color: #6B7280;
    font-size: 12px;
    line-height: 1.5;
}
QDialog#exportDialog QCheckBox, QDialog#exportDialog QRadioButton {
    color: {export_option_text};
    font-size: 14px;
    spacing: 0;
    background: transparent;
    border: none;
    padding: 0;
    margin: 0;
    min-width: 22px;
    max-width: 22px;
    min-height: 22px;
    max-height: 22px;
}
QDialog#exportDialog QCheckBox::indicator {
    width: 18px;
    height: 18px;
    border: 1px solid {export_checkbox_border};
    border-radius: 4px;
    background: {export_checkbox_bg};
}
QDialog#exportDialog QCheckBox::indicator:checked {
    background: #4F46E5;
    border-color: #4F46E5;
    image: {check_url};
}
QDialog#exportDialog QRadioButton::indicator {
    width: 18px;
    height: 18px;
    border: 1px solid {export_radio_border};
    border-radius: 9px;
    background: transparent;
}
QDialog#exportDialog QRadioButton::indicator:checked {
    border: 2px solid {export_radio_selected_border};
    background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.55, fx: 0.5, fy: 0.5,
        stop: 0 {export_radio_selected_fill}, stop: 0.40 {export_radio_selected_fill},
        stop: 0.41 #FFFFFF, stop: 1 #FFFFFF);
}
QDialog#exportDialog QPushButton#exportInlineAction {
    background: #EEF2FF;
    color: {accent};
    border: 1px solid #C7D2FE;
    border-radius: 7px;
    padding: 4px 10px;
    min-height: 28px;
    max-height: 28px;
    font-size: 12px;
    font-weight: 600;
}
QDialog#exportDialog QPushButton#exportInlineAction:hover {
    background: #E0E7FF;
    color: {accent_hover};
    border-color: {accent};
}
QDialog#exportDialog QLabel#exportSelectionSummary {
    color: {text_secondary};
    font-size: 12px;
    font-weight: 600;
}
QDialog#exportDialog QPushButton[secondary="true"], QDialog#exportDialog QPushButton[secondary="true"]:hover {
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
QDialog#exportDialog QScrollArea#exportDialogContent {
    background: transparent;
    border: none;
}
)QSS");
}

// Styles several viewer controls twice: framed when they stand alone, flat when they sit in a
// pdfToolbarGroup, whose own border frames the set. The group selectors hold two object names, so
// they beat the standalone rules although those come later. Their base rule beats even a
// standalone focus or checked rule, and so the group repeats its states. These weigh the same and
// run hover, focus, active or checked, disabled, so the last match decides. Properties a group
// rule leaves out, such as font size or the icon button's hover text colour, still come from the
// standalone rules.
QString viewer_rules()
{
    // Widths and heights here measure content, so a standalone zoomDisplay comes to 60 + 2 x 1 =
    // 62px wide and 36 + 2 x 1 = 38px tall, but loses the borders inside a group and is 36px tall
    // there, within the group's 40px. The backdrop is set on scroll area, viewport and page
    // container alike, since whichever lies on top has to show it; the page stays white. The
    // scroll bar's arrow and page parts get zero height and no fill, leaving just the thumb, whose
    // 4px radius is half the 8px width and rounds its ends.
    return QString::fromLatin1(R"QSS(
/* ---- PDF viewer ---- */
QFrame#pdfToolbar, QFrame#pdfSharedToolbar {
    background: {bg_card};
    border-bottom: 1px solid {border};
}
QComboBox#pdfSharedScope {
    min-height: 36px;
    max-height: 36px;
    padding: 0 24px 0 10px;
}
QFrame#pdfToolbarGroup {
    background: {bg_card};
    border: 1px solid {border_strong};
    border-radius: 7px;
    min-height: 40px;
    max-height: 40px;
}
QFrame#pdfToolbarGroup QPushButton#pdfToolbarIconButton, QFrame#pdfToolbarGroup QPushButton#zoomDisplay,
QFrame#pdfToolbarGroup QPushButton#viewerModeButton, QFrame#pdfToolbarGroup QPushButton#pdfSearchNavButton,
QFrame#pdfToolbarGroup QLineEdit#pdfPageInput, QFrame#pdfToolbarGroup QFrame#pdfSearchField {
    background: transparent;
    border: none;
    border-radius: 5px;
}
QFrame#pdfToolbarGroup QPushButton#pdfToolbarIconButton:hover, QFrame#pdfToolbarGroup QPushButton#zoomDisplay:hover,
QFrame#pdfToolbarGroup QPushButton#viewerModeButton:hover, QFrame#pdfToolbarGroup QPushButton#pdfSearchNavButton:hover {
    background: {bg_hover};
}
QFrame#pdfToolbarGroup QPushButton#pdfToolbarIconButton:focus, QFrame#pdfToolbarGroup QPushButton#zoomDisplay:focus,
QFrame#pdfToolbarGroup QPushButton#viewerModeButton:focus, QFrame#pdfToolbarGroup QPushButton#pdfSearchNavButton:focus {
    background: {bg_selected};
    border: none;
}
QFrame#pdfToolbarGroup QPushButton#pdfToolbarIconButton[active="true"],
QFrame#pdfToolbarGroup QPushButton#viewerModeButton:checked {
    background: {accent_subtle};
    color: {accent};
    border: none;
}
QFrame#pdfToolbarGroup QPushButton#pdfToolbarIconButton:disabled,
QFrame#pdfToolbarGroup QPushButton#viewerModeButton:disabled,
QFrame#pdfToolbarGroup QPushButton#pdfSearchNavButton:disabled {
    background: transparent;
    color: {text_disabled};
}
QPushButton#pdfToolbarIconButton {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 6px;
    font-size: 16px;
    font-weight: 500;
}
QPushButton#pdfToolbarIconButton:hover {
    border-color: #4F4FCC;
    color: #4F4FCC;
}
QPushButton#pdfToolbarIconButton[active="true"] {
    background: {accent_subtle};
    border-color: {accent};
    color: {accent};
}
QPushButton#pdfToolbarIconButton:focus {
    border: 2px solid {accent};
}
QPushButton#viewerModeButton {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 6px;
    min-height: 36px;
    max-height: 36px;
    padding: 0 14px;
    font-size: 13px;
    font-weight: 500;
}
QPushButton#viewerModeButton:hover {
    background: {bg_hover};
    border-color: {accent};
    color: {accent};
}
QPushButton#viewerModeButton:checked {
    background: {accent_subtle};
    color: {accent};
    border: 1px solid {accent};
}
QPushButton#viewerModeButton:disabled {
    background: {bg_card};
    color: {text_disabled};
    border: 1px solid {border};
}
QPushButton#zoomDisplay {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 6px;
    min-width: 60px;
    max-width: 60px;
    min-height: 36px;
    max-height: 36px;
    padding: 0;
    font-size: 13px;
    font-weight: 600;
}
QPushButton#zoomDisplay:hover, QPushButton#zoomDisplay:focus {
    border-color: {accent};
}
QLineEdit#pdfPageInput {
    background: {bg_card};
    color: {text_primary};
    border: 1px solid {border_strong};
    border-radius: 6px;
    min-height: 36px;
    max-height: 36px;
    padding: 0;
    font-size: 13px;
    font-weight: 500;
}
QLabel#pageCountLabel {
    color: #9CA3AF;
    font-size: 13px;
}
QFrame#pdfSearchField {
    background: {bg_card};
    border: 1px solid {border_strong};
    border-radius: 6px;
}
QLabel#pdfSearchIcon {
    color: #9CA3AF;
    font-size: 14px;
}
QLineEdit#pdfSearchInput {
    background: transparent;
    border: none;
    padding: 0;
    color: {text_primary};
    font-size: 13px;
    selection-background-color: #4338CA;
    selection-color: #FFFFFF;
}
QPushButton#pdfSearchNavButton {
    background: {bg_card};
    border: 1px solid {border_strong};
    border-radius: 6px;
    padding: 0;
}
QPushButton#pdfSearchNavButton:hover {
    background: {bg_hover};
    border-color: {text_secondary};
}
QPushButton#pdfSearchNavButton:pressed, QPushButton#pdfSearchNavButton:focus {
    background: {bg_selected};
    border-color: {text_secondary};
}
QPushButton#pdfSearchNavButton:disabled {
    background: {bg_secondary};
    border: 1px solid {border};
}
QScrollArea#pdfScrollArea, QWidget#pdfScrollViewport, QWidget#pdfPagesContainer {
    background: {viewer_backdrop};
}
QScrollArea#pdfScrollArea QScrollBar:vertical {
    background: transparent;
    width: 8px;
    border-radius: 4px;
}
QScrollArea#pdfScrollArea QScrollBar::handle:vertical {
    background: {scrollbar_thumb};
    border-radius: 4px;
}
QScrollArea#pdfScrollArea QScrollBar::add-line:vertical, QScrollArea#pdfScrollArea QScrollBar::sub-line:vertical,
QScrollArea#pdfScrollArea QScrollBar::add-page:vertical, QScrollArea#pdfScrollArea QScrollBar::sub-page:vertical {
    height: 0;
    border: none;
    background: transparent;
}
QLabel#pdfPage {
    background: #FFFFFF;
    color: {text_primary};
    border: none;
}
QFrame#viewerPane {
    background: {bg_primary};
    border: none;
    border-radius: 0;
}
QPushButton#splitCloseButton {
    background: {bg_card};
    color: {text_secondary};
    border: 1px solid {border_strong};
    border-radius: 6px;
    min-width: 36px;
    max-width: 36px;
    min-height: 36px;
    max-height: 36px;
    padding: 0;
}
QPushButton#splitCloseButton:hover {
    background: {bg_hover};
    color: {text_primary};
}
)QSS");
}

// Dresses the metadata combo box down to its parts, the confirmation scroll area, and the rejected
// state of three dialog inputs. In an editable box the inner QLineEdit is transparent and
// borderless because the combo box draws the frame. For the combo box, hover, focus and invalid
// weigh the same and stand in that order, so a rejected box keeps its red border even while
// focused or under the mouse; moving the invalid rule up would let focus paint over it. The
// confirmation scroll bar is matched by its own object name, which widget code has to set.
QString metadata_rules()
{
    return QString::fromLatin1(R"QSS(
/* ---- Metadata dialogs ---- */
QComboBox#metadataComboBox {
    background: #F9FAFB;
    color: #111827;
    border: 1px solid #D1D5DB;
    border-radius: 8px;
    min-height: 40px;
    max-height: 40px;
    padding: 0 44px 0 12px;
    font-size: 14px;
}
QComboBox#metadataComboBox:hover {
    border-color: #4F4FCC;
}
QComboBox#metadataComboBox:focus, QComboBox#metadataComboBox[focusVisible="true"] {
    border: 1px solid #4F46E5;
}
QComboBox#metadataComboBox::drop-down {
    border: none;
    width: 40px;
    subcontrol-origin: padding;
    subcontrol-position: top right;
}
QComboBox#metadataComboBox::down-arrow {
    image: {caret_url};
    width: 12px;
    height: 8px;
}
QComboBox#metadataComboBox QLineEdit {
    background: transparent;
    border: none;
    color: #111827;
    padding: 0;
    selection-background-color: #4338CA;
    selection-color: #FFFFFF;
}
QComboBox#metadataComboBox QLineEdit::placeholder {
    color: #9CA3AF;
}
QComboBox#metadataComboBox QAbstractItemView {
    padding: 8px 12px;
}
QComboBox#metadataComboBox QAbstractItemView::item {
    min-height: 34px;
    padding: 6px 16px 6px 8px;
}
QScrollArea#metadataConfirmScrollArea,
QScrollArea#metadataConfirmScrollArea > QWidget > QWidget#metadataConfirmContent,
QWidget#metadataConfirmDetailRow {
    background: transparent;
}
QScrollBar#metadataConfirmVScrollBar:vertical {
    background: rgba(148, 163, 184, 0.22);
    width: 14px;
    border-radius: 7px;
    margin-left: 24px;
}
QScrollBar#metadataConfirmVScrollBar::handle:vertical {
    background: #94A3B8;
    border-radius: 7px;
    min-height: 44px;
}
QScrollBar#metadataConfirmVScrollBar::add-line:vertical, QScrollBar#metadataConfirmVScrollBar::sub-line:vertical,
QScrollBar#metadataConfirmVScrollBar::add-page:vertical, QScrollBar#metadataConfirmVScrollBar::sub-page:vertical {
    height: 0;
    border: none;
    background: transparent;
}
/* The named dialog inputs outweigh the generic invalid rule, which would leave a rejected field
   looking valid; repeat it for them. */
QLineEdit#dialogLineEdit[invalid="true"], QTextEdit#dialogTextEdit[invalid="true"],
QComboBox#metadataComboBox[invalid="true"] {
    border: 2px solid #DC2626;
    background: {#DC2626@0.05};
}
)QSS");
}

// Styles the search window, its model manager and the index strip, with looks chosen by property.
// Cards list hover before selected at equal weight, so a selected card keeps its accent while
// hovered. Picker rows go further: hover needs compatible to be true, and with two conditions it
// outweighs currentProject, so a hovered compatible current row shows the strong border; the
// incompatible rule follows currentProject at equal weight, so an incompatible current row loses
// the accent. Badges know four statusKind values, ready, working, warning and error, and any other
// text falls back to the neutral look.
QString semantic_rules()
{
    // Two rules depend on a later twin. The manager footer first shares the borderless rule and
    // then gets a top line; an embedded setup card does the same, and swapping either pair would
    // erase the line. The name semanticResultScroll is styled for both QScrollArea and QListView,
    // and the type in front decides which applies. palette(base) is Qt's own syntax, resolved from
    // the widget's palette, not by substitute. The select-all rule sets just the tick, leaving the
    // box to general rules. The feedback button's transparent 1px border reserves space, so its
    // hover border appears without moving the text.
    return QString::fromLatin1(R"QSS(
/* ---- Semantic search window and index status strip ---- */
QWidget#semanticSearchDialog, QScrollArea#semanticResultScroll,
QScrollArea#semanticResultScroll > QWidget#qt_scrollarea_viewport, QWidget#semanticResultContainer,
QWidget#semanticManagerFooter {
    background: {bg_primary};
    border: none;
}
/* The Manage button opens a menu: its caret sits centred at the right edge, like a combo box's,
   not the style's small arrow in the bottom corner. */
QPushButton#semanticManageButton {
    padding-right: 30px;
}
QPushButton#semanticManageButton::menu-indicator {
    image: {caret_url};
    width: 12px;
    height: 8px;
    subcontrol-origin: padding;
    subcontrol-position: right center;
    right: 12px;
}
/* The line where the model manager's scrolled settings end and its fixed actions begin. */
QWidget#semanticManagerFooter {
    border-top: 1px solid {border};
}
QListView#semanticResultScroll, QListView#semanticResultScroll:focus {
    background: palette(base);
    border: none;
    outline: none;
}
QScrollArea#semanticDialogScroll, QScrollArea#semanticDialogScroll > QWidget#qt_scrollarea_viewport,
QWidget#semanticDialogContent {
    background: transparent;
    border: none;
}
QFrame#semanticResultCard {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 12px;
}
QFrame#semanticResultCard:hover {
    background: {bg_hover};
    border-color: {border_strong};
}
QFrame#semanticResultCard[selected="true"] {
    background: {accent_subtle};
    border: 1px solid {accent};
}
QCheckBox#semanticResultSelect::indicator {
    width: 24px;
    height: 24px;
    border: 1px solid #6366F1;
    border-radius: 4px;
    background: {bg_card};
}
QCheckBox#semanticResultSelect::indicator:checked {
    background: #4F46E5;
    border-color: #4F46E5;
    image: {check_url};
}
QCheckBox#semanticSelectAllVisible::indicator:checked {
    image: {check_url};
}
QCheckBox#semanticPauseBattery::indicator {
    width: 24px;
    height: 24px;
    border-radius: 4px;
}
QCheckBox#semanticPauseBattery::indicator:checked {
    image: {check_url};
}
QFrame#semanticIntroCard {
    background: {accent_subtle};
    border: 1px solid {accent@0.28};
    border-radius: 9px;
}
QFrame#semanticSearchSetupCard {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 11px;
}
QFrame#semanticCompactConfigCard {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 12px;
}
QFrame#semanticModelComparison {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 10px;
}
QWidget#semanticSearchDialog QFrame#settingsSection[embedded="true"],
QWidget#semanticSearchDialog QFrame#semanticSearchSetupCard[embedded="true"] {
    background: transparent;
    border: none;
    border-radius: 0;
}
QWidget#semanticSearchDialog QFrame#semanticSearchSetupCard[embedded="true"] {
    border-top: 1px solid {border};
}
QLabel#semanticActiveModelLabel {
    color: {text_primary};
    font-size: 12px;
    font-weight: 650;
}
QLabel#semanticComparisonTitle {
    color: {text_primary};
    font-size: 13px;
    font-weight: 700;
}
QLabel#semanticMutedLabel {
    color: #4B5563;
    font-size: 13px;
    font-weight: 500;
}
QLabel#semanticResultTitle {
    font-weight: 700;
}
QFrame#semanticEmptyPrompt {
    background: {bg_secondary};
    border: 1px solid {border};
    border-radius: 12px;
}
QLabel#semanticEmptyPromptIcon {
    color: {accent};
    font-size: 22px;
    font-weight: 700;
}
QListWidget#semanticProjectPickerList {
    background: transparent;
    border: none;
    outline: none;
    padding: 0;
}
QListWidget#semanticProjectPickerList::item {
    background: transparent;
    border: none;
}
QFrame#semanticProjectPickerRow {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 10px;
}
QFrame#semanticProjectPickerRow[compatible="true"]:hover {
    background: {bg_hover};
    border-color: {border_strong};
}
QFrame#semanticProjectPickerRow[currentProject="true"] {
    border-color: {accent};
}
QFrame#semanticProjectPickerRow[compatible="false"] {
    background: {bg_secondary};
    border-color: {border};
}
QFrame#semanticModelChoiceCard {
    background: {bg_primary};
    border: 1px solid {border};
    border-radius: 9px;
}
QFrame#semanticModelChoiceCard:hover {
    background: {bg_hover};
    border-color: {border_strong};
}
QFrame#semanticModelChoiceCard[selected="true"] {
    background: {accent_subtle};
    border: 2px solid {accent};
}
QLabel#semanticModelStatusBadge {
    background: {bg_hover};
    color: {text_secondary};
    border: 1px solid {border};
    border-radius: 11px;
    padding: 1px 8px;
    font-size: 11px;
    font-weight: 600;
}
QLabel#semanticModelStatusBadge[statusKind="ready"] {
    background: {success@0.11};
    border: 1px solid {success@0.38};
    color: {success};
}
QLabel#semanticModelStatusBadge[statusKind="working"] {
    background: {accent_subtle};
    border: 1px solid {accent@0.38};
    color: {accent};
}
QLabel#semanticModelStatusBadge[statusKind="warning"] {
    background: {warning@0.1};
    border: 1px solid {warning@0.38};
    color: {warning};
}
QLabel#semanticModelStatusBadge[statusKind="error"] {
    background: {danger@0.1};
    border: 1px solid {danger@0.38};
    color: {danger};
}
QFrame#semanticDangerZone {
    background: {danger@0.08};
    border: 1px solid {danger};
    border-radius: 9px;
}
QLabel#semanticLicenseLink {
    background: transparent;
    color: #3B4EB7;
    border: 1px solid transparent;
    border-radius: 4px;
    font-size: 13px;
    font-weight: 600;
    text-align: left;
    text-decoration: underline;
    padding: 2px 4px;
}
QLabel#semanticLicenseLink:hover {
    background: {accent_subtle};
    color: #2F3E9E;
}
QLabel#semanticLicenseLink:focus {
    border: 2px solid #4F46E5;
    color: #2F3E9E;
}
QPushButton#semanticFeedbackButton {
    background: transparent;
    color: {accent};
    border: 1px solid transparent;
    border-radius: 8px;
    padding: 0 10px;
    font-size: 13px;
    font-weight: 600;
}
QPushButton#semanticFeedbackButton:hover {
    background: {accent_subtle};
    border-color: {accent@0.28};
}
QPushButton#semanticFeedbackButton:focus {
    border: 2px solid #4F46E5;
}
QFrame#semanticFilterBar {
    background: {accent_subtle};
    border: 1px solid {accent};
    border-radius: 8px;
}
QFrame#semanticFilterBar QLabel {
    background: transparent;
}
QFrame#semanticIndexStatusStrip {
    background: {bg_card};
    border: 1px solid {border};
    border-radius: 12px;
}
QFrame#semanticIndexIconBadge {
    background: {accent_subtle};
    border: 1px solid {border_strong};
    border-radius: 10px;
}
QLabel#semanticIndexIcon {
    background: transparent;
    border: none;
}
QLabel#semanticIndexTitle {
    color: {text_primary};
    font-size: 13px;
    font-weight: 700;
}
QLabel#semanticIndexDetail, QLabel#semanticIndexMetric {
    color: {text_secondary};
    font-size: 11px;
    font-weight: 500;
}
QProgressBar#semanticToolbarProgress {
    background: {bg_selected};
    border: none;
    border-radius: 3px;
}
QProgressBar#semanticToolbarProgress::chunk {
    background: {accent};
    border-radius: 3px;
}
)QSS");
}

// Styles the settings, help and donation pages. Page backgrounds are selected through QWidget, and
// a custom QWidget subclass paints a style-sheet background only if it has WA_StyledBackground or
// draws it in paintEvent. Settings rows get their dividing line from topBorder, set by the widget
// code. The combo box, not settingsComboFrame, shows keyboard focus: the frame stays plain even
// with focusVisible set. Donation buttons change the fill on hover and the border on focus, so
// both effects show together. Colours written as hex digits do not follow the palette and have to
// be edited here.
QString page_rules()
{
    // A focused settings combo box trades padding for border so its text stays put: plain it is 1
    // + 12 = 13px on the left and 1 + 32 = 33px on the right, focused 2 + 11 = 13px and 2 + 31 =
    // 33px. Change border and padding together, or the text jumps when focus arrives. The
    // drop-down is 28px wide, so the plain right padding of 32px leaves 4px between text and
    // button. On the help page the thumb's 40px minimum keeps it large enough to grab when the
    // content is long.
    return QString::fromLatin1(R"QSS(
/* ---- Settings page ---- */
QWidget#settingsPage {
    background: {settings_page_bg};
}
QLabel#settingsPageTitle {
    color: {settings_title};
    font-size: 22px;
    font-weight: 700;
}
QLabel#settingsSectionTitle {
    color: {settings_section};
    font-size: 10px;
    font-weight: 600;
}
QLabel#settingsRowLabel {
    color: {settings_row_label};
    font-size: 14px;
    font-weight: 400;
}
QLabel#settingsValueMuted {
    color: #6B7280;
    font-size: 14px;
    font-weight: 500;
}
QFrame#settingsSection {
    background: {settings_section_card_bg};
    border: 1px solid {settings_section_card_border};
    border-radius: 18px;
}
QFrame#settingsRow {
    background: transparent;
    min-height: 48px;
}
QFrame#settingsRow[topBorder="true"] {
    border-top: 1px solid {settings_row_border};
}
QFrame#settingsRow[last="true"] {
    border-bottom: none;
}
QFrame#settingsComboFrame, QFrame#settingsComboFrame[focusVisible="true"] {
    background: transparent;
    border: none;
    border-radius: 0;
}
QComboBox#settingsComboBox {
    background: {settings_combo_bg};
    color: {settings_combo_text};
    border: 1px solid {settings_combo_border};
    border-radius: 8px;
    padding: 0 32px 0 12px;
    font-size: 14px;
}
QComboBox#settingsComboBox:hover {
    border-color: {settings_combo_border};
}
/* Repeated after the hover rule so a focused box keeps its ring under the mouse. */
QComboBox#settingsComboBox:focus, QComboBox#settingsComboBox[focusVisible="true"] {
    border: 2px solid #4F46E5;
    padding: 0 31px 0 11px;
}
QComboBox#settingsComboBox::drop-down {
    background: transparent;
    border: none;
    width: 28px;
    subcontrol-origin: padding;
    subcontrol-position: top right;
}
QComboBox#settingsComboBox::down-arrow {
    image: {caret_url};
    width: 12px;
    height: 8px;
}
QPushButton#settingsLinkButton {
    background: {settings_primary_bg};
    color: #FFFFFF;
    border: none;
    border-radius: 8px;
    min-height: 36px;
    max-height: 36px;
    padding: 0 16px;
    font-size: 13px;
    font-weight: 500;
}
QPushButton#settingsLinkButton:hover {
    background: {settings_primary_hover};
}
QPushButton#settingsResetButton {
    background: {danger};
    color: #FFFFFF;
    border: none;
    border-radius: 8px;
    min-height: 36px;
    max-height: 36px;
    padding: 0 16px;
    font-size: 13px;
    font-weight: 600;
}
QPushButton#settingsResetButton:hover {
    background: #CC4A4A;
}

/* ---- Help page ---- */
QWidget#helpPage, QWidget#helpContentPane, QScrollArea#helpScrollArea, QWidget#helpScrollContent {
    background: {help_page_bg};
    border: none;
}
QWidget#helpInnerShell {
    background: transparent;
}
QFrame#helpHeroSection, QFrame#helpSection {
    background: {bg_card@0.92};
    border: 1px solid {border@0.68};
    border-radius: 12px;
    padding: 18px;
}
QLabel#helpSectionLabel {
    color: #6C7FDB;
    font-size: 11px;
    font-weight: 700;
    letter-spacing: 0px;
    text-transform: uppercase;
}
QLabel#helpHeroTitle {
    color: {text_primary};
    font-size: 26px;
    font-weight: 800;
}
QLabel#helpSectionTitle {
    color: {text_primary};
    font-size: 20px;
    font-weight: 750;
}
QLabel#helpBodyText, QLabel#helpListText {
    color: {help_text};
    font-size: 13px;
}
QLabel#helpBodyText a, QLabel#helpListText a {
    color: #4F46E5;
    text-decoration: underline;
    font-weight: 600;
}
QLabel#helpBulletDot {
    color: #6C7FDB;
    font-size: 15px;
    font-weight: 800;
}
QLabel#helpStepNumber {
    background: {accent@0.1};
    color: {accent};
    border: 1px solid {accent@0.22};
    border-radius: 8px;
    font-size: 12px;
    font-weight: 700;
    padding: 0;
}
QFrame#helpFaqBlock {
    background: {bg_secondary@0.58};
    border: 1px solid {border@0.58};
    border-radius: 8px;
    padding: 12px;
}
QLabel#helpFaqQuestion {
    color: {text_primary};
    font-size: 13px;
    font-weight: 700;
}
QFrame#helpCallout {
    background: {accent@0.08};
    border-left: 3px solid {accent};
    border-radius: 6px;
}
QWidget#helpListRow, QWidget#helpStepRow {
    background: transparent;
    border: none;
}
QScrollArea#helpScrollArea QScrollBar:vertical {
    background: transparent;
    width: 8px;
    border-radius: 4px;
    margin: 8px 0 8px 0;
}
QScrollArea#helpScrollArea QScrollBar::handle:vertical {
    background: {help_scroll_thumb};
    border-radius: 4px;
    min-height: 40px;
}
QScrollArea#helpScrollArea QScrollBar::add-line:vertical, QScrollArea#helpScrollArea QScrollBar::sub-line:vertical,
QScrollArea#helpScrollArea QScrollBar::add-page:vertical, QScrollArea#helpScrollArea QScrollBar::sub-page:vertical {
    height: 0;
    border: none;
    background: transparent;
}

/* ---- Donation page ---- */
QWidget#donatePage {
    background: {donate_page_bg};
}
QWidget#donateContentContainer, QWidget#donateSideColumn, QWidget#donateActions {
    background: transparent;
    border: none;
}
QWidget#donateHeroPanel {
    background: #FFFFFF;
    border: 1px solid #D8DEEA;
    border-radius: 24px;
}
QLabel#donateTitle {
    color: {donate_title};
    font-size: 34px;
    font-weight: 760;
}
QLabel#donateDescription {
    color: {donate_description};
    font-size: 15px;
    font-weight: 500;
}
QPushButton#donatePrimaryButton {
    background: {donate_primary_bg};
    color: #FFFFFF;
    border: none;
    border-radius: 14px;
    padding: 0 22px;
    min-height: 44px;
    max-height: 44px;
    font-size: 15px;
    font-weight: 600;
}
QPushButton#donatePrimaryButton:hover {
    background: #3D3DB5;
}
QPushButton#donatePrimaryButton:focus {
    border: 2px solid #4F4FCC;
}
QPushButton#donateCoffeeButton {
    background: #FFDD00;
    color: #111827;
    border: none;
    border-radius: 14px;
    padding: 0 20px;
    min-height: 44px;
    max-height: 44px;
    font-size: 15px;
    font-weight: 600;
}
QPushButton#donateCoffeeButton:hover {
    background: #FFD24A;
}
QPushButton#donateCoffeeButton:focus {
    border: 2px solid #B88A00;
}
QFrame#donateSupportersCard {
    background: #F8FAFF;
    border: 1px solid {accent@0.24};
    border-radius: 20px;
}
QFrame#donateImpactPanel {
    background: #FFFFFF;
    border: 1px solid {border};
    border-radius: 20px;
}
QLabel#donateSupportersTitle {
    color: {text_primary};
    font-size: 13px;
    font-weight: 700;
}
QLabel#donateImpactTitle {
    color: {text_primary};
    font-size: 15px;
    font-weight: 700;
}
QLabel#donateSupportersBody {
    color: {text_secondary};
    font-size: 13px;
    font-weight: 500;
    line-height: 1.45;
}
QLabel#donateImpactBody {
    color: {text_secondary};
    font-size: 13px;
    font-weight: 500;
    line-height: 1.5;
}
)QSS");
}

} // namespace

// Returns the text of the six blocks as one new string on every call, with nothing cached, so
// whoever calls it repeatedly pays for the copying. The result is not yet a style sheet:
// substitute must run over it with values for the names used in the blocks, and one unknown name
// throws std::logic_error for the whole text instead of skipping a rule. A placeholder name added
// above therefore needs its entry in the palette, in surface_tokens or among the fixed values.
// Properties the blocks leave unset are open to more general rules such as those of shared_rules.
QString panel_rules()
{
    // The order of the blocks settles ties between rules of equal weight, and weight comes before
    // order. For example, settingsSection is styled in two blocks: semantic_rules removes the
    // frame of an embedded one inside the search window, and page_rules, joined later, draws a
    // card with an 18px radius. The first still wins, since two object names and a property
    // outweigh a single name; shortened to QFrame#settingsSection it would lose to the later
    // block. Each block starts and ends with a line break, so the last brace of one and the first
    // note of the next stay on separate lines.
    return side_panel_rules() + export_dialog_rules() + viewer_rules() + metadata_rules() + semantic_rules()
        + page_rules();
}

} // namespace velmoran::theme_sheet
