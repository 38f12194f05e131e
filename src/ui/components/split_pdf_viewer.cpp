/*
 * Shows a PDF alone or beside a second one in a splitter, and puts one toolbar for find,
 * highlighting and notes above the pair. The toolbar raises signals and displays what it is told;
 * the split view turns those signals into calls on its panes. A query goes to both panes with a
 * generation number, the panes report back with it, and their matches are merged into one list
 * that the previous and next steps walk. The selection owner, the active pane and the armed note
 * tool are likewise kept once for both panes, and closing the split resets them.
 */
#include "ui/components/split_pdf_viewer.h"

#include "core/i18n.h"
#include "ui/components/panel_text.h"
#include "ui/components/pdf_annotations.h"
#include "ui/components/search_field.h"
#include "ui/components/text_fit.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <array>

namespace velmoran {

// The toolbar stores these strings as the item data of its scope box and scope() reads them back.
// The switch has no default label, so a compiler that checks enums can point out a new enumerator.
QString split_pdf_search_scope_to_string(SplitPdfSearchScope scope)
{
    switch (scope) {
    case SplitPdfSearchScope::LEFT:
        return QStringLiteral("left");
    case SplitPdfSearchScope::RIGHT:
        return QStringLiteral("right");
    case SplitPdfSearchScope::BOTH:
        break;
    }
    return QStringLiteral("both");
}

// Compares the value with the output of split_pdf_search_scope_to_string, so both directions share
// one spelling. The match is exact, case included: "left" gives LEFT, "Left" gives nullopt. A new
// scope must join this list too, or its string is not recognised.
std::optional<SplitPdfSearchScope> split_pdf_search_scope_from_string(const QString& value)
{
    for (const SplitPdfSearchScope scope : {SplitPdfSearchScope::BOTH, SplitPdfSearchScope::LEFT, SplitPdfSearchScope::RIGHT})
        if (split_pdf_search_scope_to_string(scope) == value)
            return scope;
    return std::nullopt;
}

QString shared_toolbar_mode_to_string(SharedToolbarMode mode)
{
    return mode == SharedToolbarMode::WIDE ? QStringLiteral("wide") : QStringLiteral("compact");
}

// A result equal to the key counts as a missing translation and is replaced by the fallback.
QString _localized_or(const I18n& translator, const QString& key, const QString& fallback)
{
    const QString text = translator.t(key);
    return text == key ? fallback : text;
}

// The wheel changes the choice only while the drop-down list is open. Otherwise scrolling with the
// pointer over the closed box would switch the scope and restart the search unintentionally.
void _WheelSafeComboBox::wheelEvent(QWheelEvent* event)
{
    if (view() && view()->isVisible()) {
        QComboBox::wheelEvent(event);
        return;
    }
    // Ignored, the event travels on to the parent, which scrolls.
    event->ignore();
}

namespace {

// One row of the scope box: its value, the translation key of its name and the English name used
// when the key has no translation.
struct ScopeItem {
    SplitPdfSearchScope scope;
    const char* key;
    const char* fallback;
};

// The order here is the order in the box: _retranslate pairs entry n with item n, and the first
// entry is the choice a new toolbar starts with.
constexpr std::array<ScopeItem, 3> SCOPE_ITEMS = {{
    {SplitPdfSearchScope::BOTH, "both_pdfs", "Both PDFs"},
    {SplitPdfSearchScope::LEFT, "left_pdf", "Left PDF"},
    {SplitPdfSearchScope::RIGHT, "right_pdf", "Right PDF"},
}};

// next_pdf_match -> "Next Pdf Match".
QString title_from_key(const QString& key)
{
    QStringList words = key.split(QLatin1Char('_'));
    for (QString& word : words)
        if (!word.isEmpty())
            word = word.left(1).toUpper() + word.mid(1).toLower();
    return words.join(QLatin1Char(' '));
}

// A missing translation still gives a readable tooltip and accessible name, because the fallback
// is built from the key itself.
QString button_text(const I18n& translator, const char* key)
{
    const QString name = QLatin1String(key);
    return _localized_or(translator, name, title_from_key(name));
}

// Space the row needs beside the scope choice in the wide layout: margins 20, gaps 64, find
// field 220, context label 112, count label 58 and the five buttons 180.
constexpr int WIDE_FIXED_WIDTH = 654;
// Added to the widest item text to allow for the part of the box that is not text.
constexpr int SCOPE_FRAME_WIDTH = 38;
constexpr int MIN_SCOPE_WIDTH = 88;

// Pixel sizes for one toolbar mode. The two constants below fill it by position and every field is
// an int, so swapped values or reordered fields would compile without a word.
struct SplitLayoutSettings {
    int margin;
    int spacing;
    int scope_max;
    int find_min;
    int context_width;
    int count_width;
};

constexpr SplitLayoutSettings SPLIT_WIDE_SETTINGS{10, 8, 220, 220, 112, 64};
constexpr SplitLayoutSettings SPLIT_COMPACT_SETTINGS{6, 4, 96, 120, 72, 54};

} // namespace

// Builds the row from left to right in the order of the addWidget calls. Texts, search state and
// mode are set last, once the widgets they touch exist.
PdfSharedToolsBar::PdfSharedToolsBar(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("pdfSharedToolbar"));
    setFixedHeight(48);

    _row = new QHBoxLayout(this);
    _row->setAlignment(Qt::AlignVCenter);
    // The row must not impose its own minimum width on the bar: in the wide mode that minimum
    // could stop the bar from shrinking far enough to return to the compact one. minimumSizeHint
    // states the lower limit instead.
    _row->setSizeConstraint(QLayout::SetNoConstraint);

    scope_combo = new _WheelSafeComboBox(this);
    scope_combo->setObjectName(QStringLiteral("pdfSharedScope"));
    scope_combo->setFixedHeight(36);
    // The items get only their data here; _retranslate supplies the names, now and after a
    // language change.
    for (const ScopeItem& item : SCOPE_ITEMS)
        scope_combo->addItem(QString(), split_pdf_search_scope_to_string(item.scope));
    _row->addWidget(scope_combo, 0, Qt::AlignVCenter);

    search_field = new ClearableSearchField(this, QStringLiteral("pdfSearchField"), QStringLiteral("pdfSearchInput"),
                                            true, 36);
    search_field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    search_field->leading_icon->setPixmap(
        build_stroke_pixmap(QStringLiteral("search"), ThemeManager::get(QStringLiteral("text_secondary")), 14, 1.5));
    search_input = search_field->line_edit;
    _row->addWidget(search_field, 1, Qt::AlignVCenter);

    result_context_label = new QLabel(this);
    result_context_label->setObjectName(QStringLiteral("pdfSearchContext"));
    result_context_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    result_context_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Pane names and page labels come from the documents.
    result_context_label->setTextFormat(Qt::PlainText);
    _row->addWidget(result_context_label, 0, Qt::AlignVCenter);

    result_label = new QLabel(QStringLiteral("0/0"), this);
    result_label->setObjectName(QStringLiteral("pdfSearchCount"));
    result_label->setAlignment(Qt::AlignCenter);
    _row->addWidget(result_label, 0, Qt::AlignVCenter);

    const QString icon_color = ThemeManager::get(QStringLiteral("text_secondary"));
    // Each call also appends its button to the row, so the order of the calls below is the order
    // on screen.
    const auto icon_button = [this, &icon_color](const char* kind) {
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("pdfToolbarIconButton"));
        button->setFixedSize(36, 36);
        button->setIcon(build_stroke_icon(QLatin1String(kind), icon_color, 16, 1.7));
        button->setIconSize(QSize(16, 16));
        _row->addWidget(button, 0, Qt::AlignVCenter);
        return button;
    };
    previous_button = icon_button("left");
    next_button = icon_button("right");
    highlight_button = icon_button("highlight");
    note_button = icon_button("note");
    options_button = icon_button("more_horizontal");
    // No text is selected yet; the split view enables the button once a pane owns a selection.
    highlight_button->setEnabled(false);
    note_button->setCheckable(true);

    // Connected after the box is filled: adding the first item moves the current index from -1 to
    // 0, which would already run the handler.
    connect(scope_combo, &QComboBox::currentIndexChanged, this, &PdfSharedToolsBar::_on_scope_index_changed);
    connect(search_field, &ClearableSearchField::textChanged, this, &PdfSharedToolsBar::query_changed);
    // Enter in the find field does the same as the next button.
    connect(search_field, &ClearableSearchField::returnPressed, this, &PdfSharedToolsBar::next_requested);
    connect(previous_button, &QPushButton::clicked, this, &PdfSharedToolsBar::previous_requested);
    connect(next_button, &QPushButton::clicked, this, &PdfSharedToolsBar::next_requested);
    connect(highlight_button, &QPushButton::clicked, this, &PdfSharedToolsBar::highlight_requested);
    // clicked, not toggled: a switch from code (set_note_checked) is not the user's.
    connect(note_button, &QPushButton::clicked, this, &PdfSharedToolsBar::note_toggled);
    connect(options_button, &QPushButton::clicked, this, &PdfSharedToolsBar::options_requested);
    connect(&I18n::instance(), &I18n::language_changed, this, &PdfSharedToolsBar::_retranslate);

    _retranslate();
    set_search_state(0, 0, QString(), false);
    // The bar starts compact, until the first resize event brings a width to judge by.
    _apply_mode(SharedToolbarMode::COMPACT);
}

// Reads the data of the current item, not its translated text, so the result does not depend on
// the language. Without a current item the data is empty and BOTH is returned.
SplitPdfSearchScope PdfSharedToolsBar::scope() const
{
    return split_pdf_search_scope_from_string(scope_combo->currentData().toString()).value_or(SplitPdfSearchScope::BOTH);
}

// A running search takes precedence over the total: the count shows an ellipsis and both step
// buttons are off even if some matches are already in. Otherwise current 3 of total 12 shows
// "3/12", and current 0 means that no match is active yet.
void PdfSharedToolsBar::set_search_state(int current, int total, const QString& document_label, bool searching)
{
    if (searching) {
        _set_context_text(_localized_or(I18n::instance(), QStringLiteral("searching"), QStringLiteral("Searching\u2026")));
        set_count_label_text(result_label, QStringLiteral("\u2026"));
    } else if (total > 0) {
        _set_context_text(document_label);
        set_count_label_text(result_label, QStringLiteral("%1/%2").arg(current).arg(total));
    } else {
        _set_context_text(QString());
        set_count_label_text(result_label, QStringLiteral("0/0"));
    }
    const bool can_step = total > 0 && !searching;
    previous_button->setEnabled(can_step);
    next_button->setEnabled(can_step);
}

// The blocker keeps the button silent for the length of this call, so showing a state that the
// split view has already set does not come back to it as a request.
void PdfSharedToolsBar::set_note_checked(bool checked)
{
    const QSignalBlocker blocker(note_button);
    note_button->setChecked(checked);
}

// Picks the mode from the new width. The threshold is measured again on each resize because it
// depends on the translated scope names and the font.
void PdfSharedToolsBar::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    const SharedToolbarMode target =
        event->size().width() >= _wide_threshold() ? SharedToolbarMode::WIDE : SharedToolbarMode::COMPACT;
    // The first resize applies its mode even if that is the compact one set by the constructor;
    // later ones do work only when the mode changes.
    if (_first_resize_seen && _mode == target)
        return;
    _first_resize_seen = true;
    _apply_mode(target);
}

// Based on the compact sizes even while the bar is wide, so a parent layout may shrink it below
// the threshold. With nine widgets in the row the width is 12 + 8 * 4 + 88 + 120 + 72 + 54 + 180 =
// 558.
QSize PdfSharedToolsBar::minimumSizeHint() const
{
    const SplitLayoutSettings& compact = SPLIT_COMPACT_SETTINGS;
    const int gaps = _row->count() - 1;
    const int buttons = 5 * 36;
    return {2 * compact.margin + gaps * compact.spacing + MIN_SCOPE_WIDTH + compact.find_min + compact.context_width
                + compact.count_width + buttons,
            48};
}

// Width that shows the longest scope name in full, but at least MIN_SCOPE_WIDTH: a widest text of
// 70 gives 70 + 38 = 108, one of 40 gives 78 and is raised to 88.
int PdfSharedToolsBar::_measured_scope_width() const
{
    const QFontMetrics metrics(scope_combo->font());
    int widest = 0;
    for (int index = 0; index < scope_combo->count(); ++index)
        widest = std::max(widest, metrics.horizontalAdvance(scope_combo->itemText(index)));
    return std::max(MIN_SCOPE_WIDTH, widest + SCOPE_FRAME_WIDTH);
}

// With the smallest scope box, 88 wide, the wide mode starts at 654 + 88 = 742; longer scope names
// push it up.
int PdfSharedToolsBar::_wide_threshold() const
{
    return WIDE_FIXED_WIDTH + _measured_scope_width();
}

// Writes all sizes of the mode each time, so it can be called again for the same mode. The context
// label has to get its new width before its text is elided to fit it.
void PdfSharedToolsBar::_apply_mode(SharedToolbarMode mode)
{
    _mode = mode;
    const bool wide = mode == SharedToolbarMode::WIDE;
    const SplitLayoutSettings& settings = wide ? SPLIT_WIDE_SETTINGS : SPLIT_COMPACT_SETTINGS;
    _row->setContentsMargins(settings.margin, 4, settings.margin, 4);
    _row->setSpacing(settings.spacing);
    scope_combo->setMaximumWidth(settings.scope_max);
    // Wide reserves room for the longest name up to scope_max; compact accepts that a name may be
    // cut off, and the tooltip set below still shows it whole.
    scope_combo->setMinimumWidth(wide ? std::min(_measured_scope_width(), settings.scope_max) : MIN_SCOPE_WIDTH);
    search_field->setMinimumWidth(settings.find_min);
    result_context_label->setFixedWidth(settings.context_width);
    set_count_label_slot(result_label, settings.count_width);
    _refresh_context_elision();
    scope_combo->setToolTip(scope_combo->currentText());
    // Lays the row out at once with the new sizes instead of waiting for the next layout pass.
    _row->invalidate();
    _row->activate();
}

// The accessible name doubles as the store of the full text, so it must be set before
// _refresh_context_elision reads it.
void PdfSharedToolsBar::_set_context_text(const QString& text)
{
    const QString full = text::strip(text);
    result_context_label->setToolTip(plain_tooltip(full));
    result_context_label->setAccessibleName(full);
    _refresh_context_elision();
}

void PdfSharedToolsBar::_refresh_context_elision()
{
    // The accessible name keeps the full text (the tooltip holds its escaped form); the label shows what fits.
    const QString full = result_context_label->accessibleName();
    // Leaves 4 pixels unused and never goes below 0, even for a label narrower than that.
    const int available = std::max(0, result_context_label->width() - 4);
    result_context_label->setText(result_context_label->fontMetrics().elidedText(full, Qt::ElideRight, available));
}

// The tooltip follows the choice because the compact box may cut the name off.
void PdfSharedToolsBar::_on_scope_index_changed(int index)
{
    scope_combo->setToolTip(scope_combo->itemText(index));
    Q_EMIT scope_changed(scope());
}

void PdfSharedToolsBar::_retranslate()
{
    const I18n& translator = I18n::instance();
    // Only the item texts change. Index and item data stay as they are, so a language switch keeps
    // the chosen scope.
    for (int index = 0; index < static_cast<int>(SCOPE_ITEMS.size()); ++index)
        scope_combo->setItemText(index, _localized_or(translator, QLatin1String(SCOPE_ITEMS[index].key),
                                                      QLatin1String(SCOPE_ITEMS[index].fallback)));
    const QString find = translator.t(QStringLiteral("find_in_pdf"));
    search_field->setPlaceholderText(find);
    search_field->setAccessibleName(find);
    const std::array<std::pair<QPushButton*, const char*>, 5> buttons = {{
        {previous_button, "previous_pdf_match"},
        {next_button, "next_pdf_match"},
        {highlight_button, "highlight"},
        {note_button, "note"},
        {options_button, "annotation_options"},
    }};
    for (const auto& [button, key] : buttons) {
        const QString text = button_text(translator, key);
        button->setToolTip(text);
        button->setAccessibleName(text);
    }
    scope_combo->setToolTip(scope_combo->currentText());
}

// ---- The split view ----

QList<SplitPdfMatch> combine_split_matches(const QList<SplitPaneMatches>& panes)
{
    QList<SplitPdfMatch> combined;
    for (const SplitPaneMatches& pane : panes) {
        // Numbers the matches of one page within one pane, starting again for each pane. Matches
        // on pages 2, 2 and 5 get the ordinals 0, 1 and 0, since a missing map entry starts at 0.
        QMap<int, int> ordinals;
        for (const PdfFindMatch& match : pane.matches)
            combined.append(
                SplitPdfMatch{pane.viewer, pane.pane_order, match.page_index, ordinals[match.page_index]++, match.rect});
    }
    // Stable, so entries with equal keys keep the order in which the panes and their matches were
    // added.
    std::stable_sort(combined.begin(), combined.end(),
                     [](const SplitPdfMatch& a, const SplitPdfMatch& b) { return a.sort_key() < b.sort_key(); });
    return combined;
}

// Places the menu under the button with their right edges aligned. QRect::right() and bottom() are
// the last pixel inside, hence the + 1 and - 1 terms. A button at (100, 50) of 36 by 36 has right
// 135 and bottom 85, so a menu 200 wide starts at x = 135 - 200 + 1 = -64 and y = 86.
QPoint shared_menu_position(const QRect& button_global, const QSize& menu_size, const std::optional<QRect>& available)
{
    int x = button_global.right() - menu_size.width() + 1;
    int y = button_global.bottom() + 1;
    if (!available)
        return {x, y};
    // Pushes the menu back inside the screen; x = -64 from the case above becomes 0 on a screen
    // that starts at 0. The left edge wins if the menu is wider than the screen.
    x = std::max(available->left(), std::min(x, available->right() - menu_size.width() + 1));
    // A menu that would run past the lower edge opens above the button instead, its last row just
    // over the button's top.
    if (y + menu_size.height() - 1 > available->bottom())
        y = button_global.top() - menu_size.height();
    // Applied after the flip, since the place above the button may be too high as well. If the
    // menu is taller than the screen, its top stays visible.
    y = std::max(available->top(), std::min(y, available->bottom() - menu_size.height() + 1));
    return {x, y};
}

// Builds both panes up front and hides the right one, so opening a second PDF only loads and shows
// it. Child signals are wired here once and stay connected whether or not the split is open.
SplitPDFViewer::SplitPDFViewer(QWidget* parent) : SplitPdfViewerInterface(parent)
{
    // Gathers bursts of size changes: every start() restarts the 100 ms, so dragging the handle or
    // the window edge leads to one re-layout after the movement pauses.
    _viewer_layout_timer = new QTimer(this);
    _viewer_layout_timer->setSingleShot(true);
    _viewer_layout_timer->setInterval(100);
    connect(_viewer_layout_timer, &QTimer::timeout, this, &SplitPDFViewer::_relayout_panes);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    shared_tools = new PdfSharedToolsBar(this);
    shared_tools->hide();
    root->addWidget(shared_tools);

    splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(6);
    root->addWidget(splitter, 1);
    connect(splitter, &QSplitter::splitterMoved, this, [this]() { _viewer_layout_timer->start(); });

    for (auto [frame, viewer] : {std::pair{&primary_pane, &primary_viewer}, std::pair{&secondary_pane, &secondary_viewer}}) {
        *frame = new QFrame(splitter);
        (*frame)->setObjectName(QStringLiteral("viewerPane"));
        (*frame)->setMinimumWidth(0);
        (*frame)->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        auto* layout = new QVBoxLayout(*frame);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // Made inside its frame: a viewer built on its own and moved in afterwards has the style
        // of its whole widget tree worked out again, which the first opening waits for.
        *viewer = new PDFViewer(*frame);
        PDFViewer* pane = *viewer;
        pane->setMinimumWidth(0);
        pane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(pane, 1);
        splitter->addWidget(*frame);
    }
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    secondary_pane->hide();
    primary_close_button = primary_viewer->close_button;
    secondary_close_button = secondary_viewer->close_button;

    // Closing the left pane moves the right document over to the left; closing the right pane just
    // ends the split.
    connect(primary_viewer, &PDFViewer::close_requested, this, &SplitPDFViewer::_promote_secondary_pane);
    connect(secondary_viewer, &PDFViewer::close_requested, this, &SplitPDFViewer::close_second_viewer);
    for (PDFViewer* pane : {primary_viewer, secondary_viewer}) {
        connect(pane, &PDFViewer::copy_event, this,
                [this](const QString& text, int page, int source, int project, int last_page) {
                    Q_EMIT copy_event(text, page, source, project, last_page);
                });
        connect(pane, &PDFViewer::copy_event_paraphrase, this,
                [this](const QString& text, int page, int source, int project, int last_page) {
                    Q_EMIT copy_event_paraphrase(text, page, source, project, last_page);
                });
        connect(pane, &PDFViewer::index_refresh_requested, this, &SplitPDFViewer::index_refresh_requested);
        connect(pane, &PDFViewer::selection_available_changed, this,
                [this, pane](bool available) { _handle_pane_selection(pane, available); });
        connect(pane, &PDFViewer::note_placement_requested, this, [this, pane]() { _end_shared_note(pane); });
        // The first two numbers of the report are dropped, because the shared counter is worked
        // out from the merged list and not from one pane.
        connect(pane, &PDFViewer::pdf_workspace_search_updated, this,
                [this, pane](int, int, bool searching, int generation) {
                    _handle_pane_search_report(pane, generation, searching);
                });
        // Moving through a document makes its pane the active one, which the options menu falls
        // back on when no pane owns a selection.
        connect(pane, &PDFViewer::reading_position_changed, this, [this, pane]() { _set_active_viewer(pane); });
    }

    // A new text and a new scope both start the query afresh, since either changes which matches
    // belong to the merged list.
    connect(shared_tools, &PdfSharedToolsBar::query_changed, this, &SplitPDFViewer::_start_shared_query);
    connect(shared_tools, &PdfSharedToolsBar::scope_changed, this, &SplitPDFViewer::_start_shared_query);
    connect(shared_tools, &PdfSharedToolsBar::previous_requested, this, [this]() { _jump_shared_match(-1); });
    connect(shared_tools, &PdfSharedToolsBar::next_requested, this, [this]() { _jump_shared_match(1); });
    connect(shared_tools, &PdfSharedToolsBar::highlight_requested, this, &SplitPDFViewer::_shared_highlight);
    connect(shared_tools, &PdfSharedToolsBar::note_toggled, this, &SplitPDFViewer::_toggle_shared_note);
    connect(shared_tools, &PdfSharedToolsBar::options_requested, this, &SplitPDFViewer::_show_shared_options_menu);

    // Enabled only while the shared note tool is armed: an enabled shortcut would take Escape
    // from the page canvases and the find fields, and two enabled ones for one key fire neither.
    cancel_shared_note_shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    cancel_shared_note_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    cancel_shared_note_shortcut->setEnabled(false);
    connect(cancel_shared_note_shortcut, &QShortcut::activated, this, [this]() { _toggle_shared_note(false); });

    _active_viewer = primary_viewer;
}

// Ends any split first, so the new document stands alone in the left pane. The split is therefore
// already closed if the load throws.
void SplitPDFViewer::load_pdf(const QString& file_path, int source_id, int project_id)
{
    close_second_viewer();
    primary_viewer->load_pdf(file_path, source_id, project_id);
    _set_active_viewer(primary_viewer);
}

void SplitPDFViewer::open_second_viewer(const QString& file_path, int source_id, int project_id)
{
    secondary_pane->show();
    try {
        secondary_viewer->load_pdf(file_path, source_id, project_id);
    } catch (...) {
        // A document that cannot be loaded must not leave an empty pane on show; the exception
        // still reaches the caller.
        secondary_pane->hide();
        throw;
    }
    primary_viewer->set_split_document_mode(true);
    secondary_viewer->set_split_document_mode(true);
    shared_tools->show();
    // Every opening searches the new pane, also when the shared field already holds this text.
    const QString left_text = primary_viewer->search_input->text();
    // A changed text starts the query through the field's textChanged signal. Setting an equal
    // text emits nothing, hence the direct call in the other branch.
    if (shared_tools->search_input->text() != left_text)
        shared_tools->search_input->setText(left_text);
    else
        _start_shared_query();
    _set_active_viewer(secondary_viewer);
    _equalize_split();
}

// Also runs when no split is open, as load_pdf calls it each time. The note tool is disarmed
// first, while both panes can still be told; the shared state is reset after the panes have left
// split mode.
void SplitPDFViewer::close_second_viewer()
{
    _toggle_shared_note(false);
    try {
        secondary_viewer->clear_pdf();
    } catch (const std::exception&) {
        // Clearing the right pane is best effort: the split closes in any case.
    }
    _leave_split_layout();
    _reset_shared_state();
    _set_active_viewer(primary_viewer);
    // Gives the whole width to the left pane, and the next line drops a re-layout still waiting
    // from the time of the split.
    splitter->setSizes({1, 0});
    _viewer_layout_timer->stop();
}

void SplitPDFViewer::_leave_split_layout()
{
    secondary_pane->hide();
    shared_tools->hide();
    primary_viewer->set_split_document_mode(false);
    secondary_viewer->set_split_document_mode(false);
    // The shared find moved through the left pane's matches without its own counter.
    primary_viewer->_update_pdf_search_status();
}

// Resets the split view's own state and the toolbar, not the panes: callers take those out of note
// mode through _toggle_shared_note beforehand.
void SplitPDFViewer::_reset_shared_state()
{
    _selection_owner = nullptr;
    _combined_matches.clear();
    _combined_match_index = -1;
    _pending_search_viewers.clear();
    // Makes reports from a scan that is still running count as outdated, so they cannot refill the
    // list just cleared.
    ++_search_generation;
    _activated_search_generation = -1;
    _update_shared_highlight_button();
    shared_tools->set_note_checked(false);
    cancel_shared_note_shortcut->setEnabled(false);
}

// Handles the close button of the left pane. If the right pane holds a document, or is still
// opening one, that document is reloaded on the left at its old reading state; otherwise the close
// request is passed on to the owner.
void SplitPDFViewer::_promote_secondary_pane()
{
    if (!secondary_pane->isHidden() && (secondary_viewer->has_loaded_pdf() || secondary_viewer->is_opening())) {
        // Path, ids and reader state are copied out before clear_pdf, which empties the pane they
        // come from.
        const QString path = secondary_viewer->file_path;
        const std::optional<int> source = secondary_viewer->get_source_id();
        const std::optional<int> project = secondary_viewer->get_project_id();
        const ReaderState state = secondary_viewer->capture_reader_state();
        _toggle_shared_note(false);
        try {
            secondary_viewer->clear_pdf();
        } catch (const std::exception&) {
            // Best effort, as in close_second_viewer.
        }
        _leave_split_layout();
        _reset_shared_state();
        splitter->setSizes({1, 0});
        _viewer_layout_timer->stop();
        // Without a path or either id there is nothing to reload, and the code falls through to
        // close_requested with the split already closed. The reader state is restored after
        // load_pdf, as it applies to the document just loaded.
        if (!path.isEmpty() && source && project) {
            primary_viewer->load_pdf(path, *source, *project);
            primary_viewer->restore_reader_state(state);
            _set_active_viewer(primary_viewer);
            return;
        }
    }
    Q_EMIT close_requested();
}

// The left pane wins if both show the same source. The right one is tested with isHidden, not
// isVisible, so it is still found while the window itself is not on screen.
PDFViewer* SplitPDFViewer::get_viewer_for_source(qint64 source_id) const
{
    if (primary_viewer->get_source_id() && *primary_viewer->get_source_id() == source_id)
        return primary_viewer;
    if (!secondary_pane->isHidden() && secondary_viewer->get_source_id()
        && *secondary_viewer->get_source_id() == source_id)
        return secondary_viewer;
    return nullptr;
}

// Falls back to the left pane when the tracked pointer is null.
PDFViewer* SplitPDFViewer::get_active_viewer() const
{
    return _active_viewer ? _active_viewer.data() : primary_viewer;
}

bool SplitPDFViewer::has_primary_pdf() const
{
    return primary_viewer->has_loaded_pdf();
}

// Answers for the left pane even while the right one is active; get_active_viewer gives the pane
// in use.
std::optional<int> SplitPDFViewer::get_source_id() const
{
    return primary_viewer->get_source_id();
}

void SplitPDFViewer::show_open_first_tooltip()
{
    QToolTip::showText(mapToGlobal(rect().center()), I18n::instance().t(QStringLiteral("open_pdf_first_then_use_option")),
                       window());
}

// Each pane has its own try block, so a failure in the left one does not keep the right one from
// being cleared.
void SplitPDFViewer::cleanup()
{
    _viewer_layout_timer->stop();
    _toggle_shared_note(false);
    for (PDFViewer* pane : {primary_viewer, secondary_viewer}) {
        try {
            pane->clear_pdf();
        } catch (const std::exception&) {
            // The process is closing or resetting; a failed clear changes nothing there.
        }
    }
}

void SplitPDFViewer::refresh_theme()
{
    primary_viewer->refresh_theme();
    secondary_viewer->refresh_theme();
    update();
}

// Restarts the delay on each step of a resize. With the right pane hidden there is no split to
// re-lay out.
void SplitPDFViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (secondary_pane->isVisible())
        _viewer_layout_timer->start();
}

void SplitPDFViewer::closeEvent(QCloseEvent* event)
{
    cleanup();
    QWidget::closeEvent(event);
}

void SplitPDFViewer::_set_active_viewer(PDFViewer* viewer)
{
    _active_viewer = viewer;
}

// Needs the right pane on screen, so it runs after secondary_pane->show().
void SplitPDFViewer::_equalize_split()
{
    if (!secondary_pane->isVisible())
        return;
    const int width = splitter->width();
    // The sizes act as proportions, so the pixel lost to rounding does not matter: a width of 801
    // asks for 400 and 400, and the splitter shares out the rest. A splitter without a usable
    // width yet gets 1 and 1 for the same even split.
    if (width > 2)
        splitter->setSizes({std::max(1, width / 2), std::max(1, width / 2)});
    else
        splitter->setSizes({1, 1});
    _viewer_layout_timer->start();
}

void SplitPDFViewer::_relayout_panes()
{
    for (PDFViewer* pane : {primary_viewer, secondary_viewer}) {
        // A pane without page widgets has nothing to lay out.
        if (pane->page_widgets.isEmpty())
            continue;
        try {
            pane->_schedule_resize_refresh();
        } catch (const std::exception&) {
            // A pane that cannot re-lay out keeps its current layout.
        }
    }
}

// ---- Shared find ----

QList<PDFViewer*> SplitPDFViewer::_panes_in_scope() const
{
    // Left comes before right in the result, and _rebuild_combined_matches hands the panes to the
    // merge in that order.
    switch (shared_tools->scope()) {
    case SplitPdfSearchScope::LEFT:
        return {primary_viewer};
    case SplitPdfSearchScope::RIGHT:
        return {secondary_viewer};
    case SplitPdfSearchScope::BOTH:
        break;
    }
    return {primary_viewer, secondary_viewer};
}

// The new generation number is what tells reports of this query from late ones of the query
// before, and clearing the activated one lets the first match be opened once more.
void SplitPDFViewer::_start_shared_query()
{
    ++_search_generation;
    _activated_search_generation = -1;
    const QString query = shared_tools->search_input->text();
    const QList<PDFViewer*> scope = _panes_in_scope();
    _pending_search_viewers.clear();
    // The pending set is filled before the panes get the query, so it already names every pane
    // that has to report. A blank query leaves it empty and the status shows no search.
    if (!text::strip(query).isEmpty())
        for (PDFViewer* pane : scope)
            _pending_search_viewers.insert(pane);
    // A pane outside the scope gets an empty query in place of the shared one, so it does not go
    // on searching for the old text.
    for (PDFViewer* pane : {primary_viewer, secondary_viewer})
        pane->set_workspace_search_query(scope.contains(pane) ? query : QString(), _search_generation, true);
    _combined_matches.clear();
    _combined_match_index = -1;
    _update_shared_search_status(!_pending_search_viewers.isEmpty());
}

// Drops reports of earlier queries and of panes outside the scope, then rebuilds the list on each
// valid report, so the total grows while the search goes on.
void SplitPDFViewer::_handle_pane_search_report(PDFViewer* pane, int generation, bool searching)
{
    if (generation != _search_generation || !_panes_in_scope().contains(pane))
        return;
    if (searching)
        _pending_search_viewers.insert(pane);
    else
        _pending_search_viewers.remove(pane);
    _rebuild_combined_matches();
}

// Merges the panes' current matches again and keeps the reader's place in them. It runs on each
// report and before each step, so it must not move the view, except once per query to open the
// first match.
void SplitPDFViewer::_rebuild_combined_matches()
{
    // Copied out before the list is replaced, then looked up in the new one: matches arriving
    // ahead of it change its index, not the match itself.
    std::optional<SplitPdfMatch> remembered;
    if (_combined_match_index >= 0 && _combined_match_index < _combined_matches.size())
        remembered = _combined_matches[_combined_match_index];
    QList<SplitPaneMatches> panes;
    const QList<PDFViewer*> scope = _panes_in_scope();
    for (PDFViewer* pane : scope)
        panes.append({pane, pane == primary_viewer ? 0 : 1, pane->_pdf_search_matches});
    _combined_matches = combine_split_matches(panes);
    const qsizetype found = remembered ? _combined_matches.indexOf(*remembered) : -1;
    if (found >= 0)
        _combined_match_index = int(found);
    else if (_combined_matches.isEmpty())
        _combined_match_index = -1;
    else
        _combined_match_index = std::clamp(_combined_match_index, -1, int(_combined_matches.size()) - 1);
    // The search counts as running while a pane in scope has yet to report its end or still has
    // its scanning flag set.
    const bool searching = !_pending_search_viewers.isEmpty()
                           || std::any_of(scope.cbegin(), scope.cend(), [](const PDFViewer* pane) {
                                  return pane->_pdf_search_scanning;
                              });
    _update_shared_search_status(searching);
    // Opens the first match only after all panes in scope are done, when the order is final.
    // Storing the generation before the call makes this happen once per query, so a later rebuild
    // does not pull the reader back to the first match.
    if (!searching && !_combined_matches.isEmpty() && !text::strip(shared_tools->search_input->text()).isEmpty()
        && _activated_search_generation != _search_generation) {
        _activated_search_generation = _search_generation;
        _activate_combined_match(0);
    }
}

// Page indexes start at 0 and the list position too, so both are shown plus one: the third of 12
// matches, on page index 4 of the left pane, reads "L · p. 5" and "3/12" in English fallback
// texts. Without an active match the label is empty and the position 0.
void SplitPDFViewer::_update_shared_search_status(bool searching)
{
    const int total = int(_combined_matches.size());
    const bool valid = _combined_match_index >= 0 && _combined_match_index < total;
    QString label;
    if (valid) {
        const SplitPdfMatch& match = _combined_matches[_combined_match_index];
        const I18n& translator = I18n::instance();
        const QString side = match.pane_order == 0
                                 ? _localized_or(translator, QStringLiteral("left_pdf_short"), QStringLiteral("L"))
                                 : _localized_or(translator, QStringLiteral("right_pdf_short"), QStringLiteral("R"));
        label = side + QStringLiteral(" \u00B7 ")
                + _localized_or(translator, QStringLiteral("pdf_page_short"), QStringLiteral("p.")) + QLatin1Char(' ')
                + QString::number(match.page_index + 1);
    }
    shared_tools->set_search_state(valid ? _combined_match_index + 1 : 0, total, label, searching);
}

// Steps with wrap-around through both documents. With 5 matches, next from index 4 gives 5 % 5 = 0
// and previous from index 0 gives (0 - 1 + 5) % 5 = 4; adding the total first keeps the remainder
// from going negative.
void SplitPDFViewer::_jump_shared_match(int step)
{
    // Brings the list up to date first, so the step is counted from the panes' present matches.
    _rebuild_combined_matches();
    if (_combined_matches.isEmpty())
        return;
    const int total = int(_combined_matches.size());
    int position = 0;
    if (step > 0)
        position = _combined_match_index < 0 ? 0 : (_combined_match_index + 1) % total;
    else
        position = _combined_match_index < 0 ? total - 1 : (_combined_match_index - 1 + total) % total;
    _activate_combined_match(position);
}

// Marks one match as current across both panes, scrolls to it and makes its pane the active one.
// The position is clamped to the list.
void SplitPDFViewer::_activate_combined_match(int position)
{
    if (_combined_matches.isEmpty())
        return;
    _combined_match_index = std::clamp(position, 0, int(_combined_matches.size()) - 1);
    // A copy, so the pane calls below do not depend on the list staying unchanged.
    const SplitPdfMatch match = _combined_matches[_combined_match_index];
    for (PDFViewer* pane : {primary_viewer, secondary_viewer}) {
        const int previous = pane->_pdf_search_index;
        // Both panes lose their current match first and only the owner gets a new one, so never
        // two are marked at once. The old index goes to the highlight move, which needs it to know
        // what to unmark.
        pane->_pdf_search_index = -1;
        if (pane == match.viewer) {
            // Limits the lookup to the matches of that page, a half-open range, and finds the
            // pane's own index by the rectangle, since the merged position does not apply within
            // one pane.
            const auto [first, end] = pane->_pdf_search_page_range(match.page_index);
            for (int i = first; i < end; ++i) {
                if (pane->_pdf_search_matches[i].rect == match.rect) {
                    pane->_pdf_search_index = i;
                    break;
                }
            }
        }
        pane->_apply_pdf_search_highlight_move(previous);
    }
    match.viewer->_focus_pdf_match(match.page_index, match.rect);
    _set_active_viewer(match.viewer);
    _update_shared_search_status(false);
}

// ---- Selections, highlight, note and the options menu ----

void SplitPDFViewer::_handle_pane_selection(PDFViewer* pane, bool available)
{
    // At most one pane owns a selection: a new one clears the other pane's before the owner is
    // set.
    if (available) {
        PDFViewer* other = pane == primary_viewer ? secondary_viewer : primary_viewer;
        other->clear_text_selection();
        _selection_owner = pane;
        _set_active_viewer(pane);
    } else if (_selection_owner == pane && !pane->has_text_selection()) {
        // Reached only for the owner, and only if its selection is really gone, so a report from
        // the pane just cleared cannot take ownership from the new one.
        _selection_owner = nullptr;
    }
    _update_shared_highlight_button();
}

void SplitPDFViewer::_update_shared_highlight_button()
{
    shared_tools->highlight_button->setEnabled(_selection_owner && _selection_owner->has_text_selection());
}

void SplitPDFViewer::_shared_highlight()
{
    if (!_selection_owner || !_selection_owner->has_text_selection())
        return;
    // Kept in a local because making the highlight may end the selection, and the report of that
    // would clear _selection_owner during the call.
    PDFViewer* owner = _selection_owner;
    owner->_create_highlight_from_selection();
    _selection_owner = nullptr;
    shared_tools->highlight_button->setEnabled(false);
}

// The single switch for the note tool: button, both panes and the Escape shortcut change together.
// A request to arm is turned down while the right pane is not visible, and the button then springs
// back to unchecked.
void SplitPDFViewer::_toggle_shared_note(bool enabled)
{
    const bool armed = enabled && secondary_pane->isVisible();
    shared_tools->set_note_checked(armed);
    primary_viewer->set_workspace_note_mode(armed);
    secondary_viewer->set_workspace_note_mode(armed);
    cancel_shared_note_shortcut->setEnabled(armed);
}

// A note placed in one pane ends the tool in both, so arming it once gives one note. The pane that
// was used becomes the active one.
void SplitPDFViewer::_end_shared_note(PDFViewer* pane)
{
    _set_active_viewer(pane);
    shared_tools->set_note_checked(false);
    primary_viewer->set_workspace_note_mode(false);
    secondary_viewer->set_workspace_note_mode(false);
    cancel_shared_note_shortcut->setEnabled(false);
}

// Shows the highlight and note options of one pane: the owner of the selection if there is one,
// else the active pane. Nothing opens when that pane has no project source id.
void SplitPDFViewer::_show_shared_options_menu()
{
    PDFViewer* target = _selection_owner ? _selection_owner.data() : get_active_viewer();
    if (!target || !target->project_source_id)
        return;
    const I18n& translator = I18n::instance();
    QMenu menu(this);
    add_menu_header(&menu, translator.t(QStringLiteral("highlight")));
    target->_populate_highlight_options_menu(&menu);
    add_menu_header(&menu, translator.t(QStringLiteral("note")));
    target->_populate_note_options_menu(&menu);
    QPushButton* button = shared_tools->options_button;
    const QRect button_global(button->mapToGlobal(QPoint(0, 0)), button->size());
    // Stays empty when the centre of the button lies on no screen; the menu is then placed without
    // clamping.
    std::optional<QRect> available;
    if (const QScreen* screen = QGuiApplication::screenAt(button_global.center()))
        available = screen->availableGeometry();
    menu.exec(shared_menu_position(button_global, menu.sizeHint(), available));
}

} // namespace velmoran
