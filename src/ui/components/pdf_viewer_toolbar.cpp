// The viewer toolbar: its controls, the four layouts and the choice between them, the controls'
// states and texts, and page navigation by the page counter.
#include "ui/components/pdf_viewer_toolbar.h"

#include "core/i18n.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/search_field.h"
#include "ui/components/text_fit.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <initializer_list>

namespace velmoran {

// ---- Layout arithmetic ----

QString pdf_toolbar_mode_to_string(PdfToolbarMode mode)
{
    // Narrow leaves the switch by break and shares the final return, so the function ends in a
    // value on each path.
    switch (mode) {
    case PdfToolbarMode::Wide:
        return QStringLiteral("wide");
    case PdfToolbarMode::Standard:
        return QStringLiteral("standard");
    case PdfToolbarMode::Compact:
        return QStringLiteral("compact");
    case PdfToolbarMode::Narrow:
        break;
    }
    return QStringLiteral("narrow");
}

// Finds the mode by spelling out each known one and comparing, so the two conversions cannot drift
// apart. The match is exact and case-sensitive; an unknown or empty string gives nullopt, and the
// caller picks the default.
std::optional<PdfToolbarMode> pdf_toolbar_mode_from_string(const QString& value)
{
    for (const PdfToolbarMode mode : _PDF_TOOLBAR_MODES)
        if (pdf_toolbar_mode_to_string(mode) == value)
            return mode;
    return std::nullopt;
}

// The least toolbar width at which the mode's controls fit, as toolbar_layout::measure worked it
// out. For a split document the standard and wide values equal the compact one.
int PdfToolbarMetrics::minimum_width(PdfToolbarMode mode) const
{
    switch (mode) {
    case PdfToolbarMode::Wide:
        return wide;
    case PdfToolbarMode::Standard:
        return standard;
    case PdfToolbarMode::Compact:
        return compact;
    case PdfToolbarMode::Narrow:
        break;
    }
    return narrow;
}

namespace toolbar_layout {

namespace {

// Margins on both sides, the groups, the gaps between them and 6 pixels for the frame.
int total(std::initializer_list<int> groups, int margin, int spacing)
{
    // Three groups of 60, 78 and 36 with margin 4 and spacing 3 give 8 + 174 + 6 + 6 = 194. The
    // list must not be empty, or the gap count would be -1.
    int sum = 0;
    for (const int group : groups)
        sum += group;
    return 2 * margin + sum + spacing * (static_cast<int>(groups.size()) - 1) + 6;
}

} // namespace

// The mode's position in _PDF_TOOLBAR_MODES. mode_with_hysteresis takes a higher rank for a wider
// layout, so that array has to run from narrow to wide.
int mode_rank(PdfToolbarMode mode)
{
    const auto* found = std::find(_PDF_TOOLBAR_MODES.begin(), _PDF_TOOLBAR_MODES.end(), mode);
    return static_cast<int>(found - _PDF_TOOLBAR_MODES.begin());
}

// Adds up the least width of each layout from fixed control sizes and three measured widths,
// without touching a widget. The sizes, margins and gaps repeat those set in _build_toolbar and
// _apply_toolbar_mode, so a change there has to be made here too.
PdfToolbarMetrics measure(int counter_width, int highlight_text_width, int note_text_width, bool split_document_mode)
{
    // The counter never counts for less than 78 pixels. At that floor the page group with its two
    // step buttons comes to 36 + 78 + 36 + 16 = 166.
    const int counter = std::max(78, counter_width);
    const int page_group_with_steps = 36 + counter + 36 + 16;
    const int zoom_display_only = 60;
    // Two 36 pixel buttons, the 60 pixel zoom display and two gaps of 4. The fit buttons add 36 +
    // 36 and two more gaps, which makes 220.
    const int zoom_with_steps = 140;
    const int zoom_with_fit = zoom_with_steps + 36 + 36 + 8;
    const int close = 36;
    // A split document has no search or annotation groups and so only two distinct widths. With a
    // counter of 78 they are 194 without the page steps and 60 + 166 + 36 + 12 + 8 + 6 = 288 with
    // them.
    if (split_document_mode) {
        const int compact = total({zoom_display_only, page_group_with_steps, close}, 6, 4);
        return {total({zoom_display_only, counter, close}, 4, 3), compact, compact, compact};
    }
    const int collapsed_search = 40;
    const int compact_annotations = 116;
    // Each text button is its text plus 28 pixels for icon and padding, and no less than an icon
    // button. Texts of 50 and 30 pixels give 78 and 58, so the wide annotation group takes 78 + 58
    // + 36 + 8 = 180.
    const int highlight = std::max(36, highlight_text_width + 28);
    const int note = std::max(36, note_text_width + 28);
    const int wide_annotations = highlight + note + 36 + 8;
    PdfToolbarMetrics metrics;
    // With a counter of 78 the narrow layout needs 8 + 294 + 12 + 6 = 320 pixels, the compact one
    // 452 and the standard one 724. The 80 stands for the two annotation buttons, which are 36
    // pixels wide here with a gap of 2.
    metrics.narrow = total({zoom_display_only, counter, collapsed_search, 80, close}, 4, 3);
    metrics.compact = total({zoom_display_only, page_group_with_steps, collapsed_search, compact_annotations, close}, 6, 4);
    metrics.standard = total({zoom_with_steps, page_group_with_steps, 220, compact_annotations, close}, 8, 6);
    // The wide layout is the only one that depends on translated text. The fallback is its lower
    // bound, so short words cannot bring the wide layout in earlier than that.
    metrics.wide = std::max(_PDF_TOOLBAR_FALLBACK_MIN_WIDTH.wide,
                            total({zoom_with_fit, page_group_with_steps, 260, wide_annotations, close}, 10, 8));
    return metrics;
}

// The widest layout whose minimum fits, with no regard to the one in use. With minimums of 452 for
// compact and 724 for standard, a width of 500 gives compact. Narrow is the last resort and is
// returned even when the width is below its own minimum.
PdfToolbarMode mode_for_width(const PdfToolbarMetrics& metrics, int width, bool split_document_mode)
{
    // A negative width counts as zero.
    const int available = std::max(0, width);
    if (split_document_mode)
        return available >= metrics.compact ? PdfToolbarMode::Compact : PdfToolbarMode::Narrow;
    // Widest first: a width that fits one layout also fits the smaller ones, so the first match
    // has to be the largest.
    for (const PdfToolbarMode mode : {PdfToolbarMode::Wide, PdfToolbarMode::Standard, PdfToolbarMode::Compact})
        if (available >= metrics.minimum_width(mode))
            return mode;
    return PdfToolbarMode::Narrow;
}

// Keeps a pane resized around a threshold from flipping between two layouts. Going wider needs the
// new layout's minimum plus _PDF_TOOLBAR_HYSTERESIS; going narrower happens as soon as the applied
// layout no longer fits.
PdfToolbarMode mode_with_hysteresis(const PdfToolbarMetrics& metrics, int width, bool split_document_mode,
                                    std::optional<PdfToolbarMode> applied)
{
    const PdfToolbarMode target = mode_for_width(metrics, width, split_document_mode);
    // With no layout applied yet there is nothing to hold on to, and the plain choice stands.
    if (!applied || target == *applied)
        return target;
    // If compact is applied and standard needs 724, a width of exactly 724 still keeps compact:
    // the margin has to be reached as well.
    if (mode_rank(target) > mode_rank(*applied))
        return width >= metrics.minimum_width(target) + _PDF_TOOLBAR_HYSTERESIS ? target : *applied;
    // No margin on the way down, since staying would squeeze controls below the width they need.
    return width < metrics.minimum_width(*applied) ? target : *applied;
}

} // namespace toolbar_layout

// ---- Building ----

namespace {

// Stroke colour of the ordinary controls: zoom, page steps and the closed search toggle.
const QString TOOLBAR_ICON = QStringLiteral("#374151");
// Quieter colour for the field's search icon, the match arrows and the close button.
const QString MUTED_ICON = QStringLiteral("#6B7280");
// Accent for the annotation buttons, and also for the search toggle while the compact search is
// open.
const QString ANNOTATION_ICON = QStringLiteral("#4F46E5");

// A translation that comes back equal to its key counts as missing, and the fallback text is shown
// instead of the raw key.
QString localized_or(const QString& key, const QString& fallback)
{
    const QString text = I18n::instance().t(key);
    return text == key ? fallback : text;
}

// Makes the frame of one toolbar group and hands its row back through layout. The frame belongs to
// parent and the row to the frame, so the caller deletes neither.
QFrame* make_group(QWidget* parent, QHBoxLayout** layout)
{
    auto* group = new QFrame(parent);
    group->setObjectName(QStringLiteral("pdfToolbarGroup"));
    // The bar is 48 pixels high with 4 above and below its contents, which leaves exactly these
    // 40.
    group->setFixedHeight(40);
    *layout = new QHBoxLayout(group);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(4);
    return group;
}

// The cast is unchecked: the widget must already have a layout, and it must be a QHBoxLayout. The
// groups get theirs from make_group, while the search field brings its own.
QHBoxLayout* row_of(QWidget* widget)
{
    return static_cast<QHBoxLayout*>(widget->layout());
}

} // namespace

// Makes a square icon button of the 36 pixels that toolbar_layout::measure counts for each. It has
// no text, so it says nothing to the user or a screen reader until retranslate_ui gives it a
// tooltip and an accessible name.
QPushButton* PDFViewer::_make_toolbar_icon_button(QWidget* parent, const QString& kind, const QString& color,
                                                  double stroke_width)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("pdfToolbarIconButton"));
    button->setFixedSize(36, 36);
    button->setIcon(build_stroke_icon(kind, color, 16, stroke_width));
    button->setIconSize(QSize(16, 16));
    return button;
}

// Creates the toolbar's controls once, hidden or not, and connects those whose work belongs to the
// viewer's zoom, pages and closing. Layouts later only show, hide and resize these same widgets.
// It must run before any other toolbar method, since they use the widgets without checking them.
// Tooltips and the search placeholder are left to retranslate_ui, which also applies a layout.
void PDFViewer::_build_toolbar()
{
    I18n& translator = I18n::instance();
    _toolbar = new QFrame(this);
    _toolbar->setObjectName(QStringLiteral("pdfToolbar"));
    _toolbar->setFixedHeight(48);
    _toolbar_layout = new QHBoxLayout(_toolbar);
    _toolbar_layout->setContentsMargins(10, 4, 10, 4);
    _toolbar_layout->setSpacing(8);
    _toolbar_layout->setAlignment(Qt::AlignVCenter);

    // Zoom.
    QHBoxLayout* zoom_row = nullptr;
    zoom_group = make_group(_toolbar, &zoom_row);
    zoom_group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    zoom_out_button = _make_toolbar_icon_button(zoom_group, QStringLiteral("remove"), TOOLBAR_ICON, 1.8);
    // A button despite its name: it shows the percentage, and a click opens the zoom menu.
    zoom_display_label = new QPushButton(QStringLiteral("100%"), zoom_group);
    zoom_display_label->setObjectName(QStringLiteral("zoomDisplay"));
    zoom_display_label->setFixedSize(60, 36);
    zoom_in_button = _make_toolbar_icon_button(zoom_group, QStringLiteral("add"), TOOLBAR_ICON, 1.8);
    fit_width_button = _make_toolbar_icon_button(zoom_group, QStringLiteral("fit_width"), TOOLBAR_ICON, 1.7);
    // The style sheet can select on this property. It is set before the button is first styled;
    // later changes need refresh_dynamic_style to show.
    fit_width_button->setProperty("active", false);
    fit_page_button = _make_toolbar_icon_button(zoom_group, QStringLiteral("fit_page"), TOOLBAR_ICON, 1.7);
    fit_page_button->setProperty("active", false);
    for (QWidget* control : {static_cast<QWidget*>(zoom_out_button), static_cast<QWidget*>(zoom_display_label),
                             static_cast<QWidget*>(zoom_in_button), static_cast<QWidget*>(fit_width_button),
                             static_cast<QWidget*>(fit_page_button)})
        zoom_row->addWidget(control, 0, Qt::AlignVCenter);
    connect(zoom_out_button, &QPushButton::clicked, this, [this]() { _step_zoom(-1); });
    connect(zoom_display_label, &QPushButton::clicked, this, &PDFViewer::_show_zoom_options_menu);
    connect(zoom_in_button, &QPushButton::clicked, this, [this]() { _step_zoom(1); });
    connect(fit_width_button, &QPushButton::clicked, this, [this]() { _fit_width(); });
    connect(fit_page_button, &QPushButton::clicked, this, [this]() { _fit_page(); });

    // Pages.
    QHBoxLayout* page_row = nullptr;
    page_group = make_group(_toolbar, &page_row);
    page_group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    previous_page_button = _make_toolbar_icon_button(page_group, QStringLiteral("left"), TOOLBAR_ICON, 1.7);
    page_counter = new PdfPageCounter(translator, page_group);
    // These three point into the counter's own widgets, so they live exactly as long as it does.
    // The rest of the viewer reads and writes the page number through them.
    page_input = page_counter->current_input;
    page_slash_label = page_counter->separator_label;
    page_total_label = page_counter->total_label;
    next_page_button = _make_toolbar_icon_button(page_group, QStringLiteral("right"), TOOLBAR_ICON, 1.7);
    page_row->addWidget(previous_page_button, 0, Qt::AlignVCenter);
    page_row->addWidget(page_counter, 0, Qt::AlignVCenter);
    page_row->addWidget(next_page_button, 0, Qt::AlignVCenter);
    connect(previous_page_button, &QPushButton::clicked, this, [this]() { _jump_relative_page(-1); });
    connect(next_page_button, &QPushButton::clicked, this, [this]() { _jump_relative_page(1); });
    connect(page_input, &QLineEdit::returnPressed, this, &PDFViewer::_jump_to_page_from_input);
    // The copy keys reach the viewer from the page box unless the box has text selected.
    page_input->installEventFilter(this);

    // Find. The toggle's click, Return in the field and the find timer's work belong to find in
    // document; here an edit only restarts the timer.
    QHBoxLayout* search_row = nullptr;
    search_group = make_group(_toolbar, &search_row);
    search_group->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    search_toggle_button = _make_toolbar_icon_button(search_group, QStringLiteral("search"), TOOLBAR_ICON, 1.7);
    search_toggle_button->setCheckable(true);
    search_toggle_button->setProperty("active", false);
    search_field = new ClearableSearchField(search_group, QStringLiteral("pdfSearchField"),
                                            QStringLiteral("pdfSearchInput"), true, 36);
    search_field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Starting limits only: _apply_toolbar_mode sets both again for each layout.
    search_field->setMinimumWidth(220);
    search_field->setMaximumWidth(520);
    search_field->leading_icon->setObjectName(QStringLiteral("pdfSearchIcon"));
    search_field->leading_icon->setPixmap(build_stroke_pixmap(QStringLiteral("search"), MUTED_ICON, 14, 1.5));
    search_input = search_field->line_edit;
    search_input->setFrame(false);
    // Qt styles a widget's tooltip with the widget's own style sheet, so the theme's tooltip rules
    // are added to this one.
    search_input->setStyleSheet(
        QStringLiteral("QLineEdit#pdfSearchInput { selection-background-color: #4338CA; selection-color: #FFFFFF; }\n")
        + ThemeManager::tooltip_qss());
    search_input->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    search_input->setMinimumWidth(40);
    search_input->installEventFilter(this);
    // Starting a running QTimer begins its interval anew, so quick typing puts the find off until
    // the typing pauses. The signal also comes when code changes the text, not just the user.
    connect(search_input, &QLineEdit::textChanged, this, [this]() {
        if (_find_timer)
            _find_timer->start();
    });

    // The match count and the two arrows go into the field's own row, so they appear and disappear
    // with the field.
    QHBoxLayout* find_row = row_of(search_field);
    search_result_label = new QLabel(QStringLiteral("0/0"), search_field);
    search_result_label->setObjectName(QStringLiteral("pdfSearchCount"));
    search_result_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    search_result_label->setMinimumWidth(42);
    search_result_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    find_row->addWidget(search_result_label, 0, Qt::AlignVCenter);
    // The loop runs over the addresses of the members, so that each new button is stored in its
    // member. Both arrows start disabled, and _update_toolbar_action_states does not enable them.
    for (QPushButton** arrow : {&search_prev_button, &search_next_button}) {
        *arrow = new QPushButton(search_field);
        (*arrow)->setObjectName(QStringLiteral("pdfSearchNavButton"));
        (*arrow)->setFixedSize(36, 36);
        (*arrow)->setIconSize(QSize(14, 14));
        (*arrow)->setEnabled(false);
        find_row->addWidget(*arrow, 0, Qt::AlignVCenter);
    }
    search_prev_button->setIcon(build_stroke_icon(QStringLiteral("left"), MUTED_ICON, 14, 1.7));
    search_next_button->setIcon(build_stroke_icon(QStringLiteral("right"), MUTED_ICON, 14, 1.7));
    search_row->addWidget(search_toggle_button, 0, Qt::AlignVCenter);
    search_row->addWidget(search_field, 1, Qt::AlignVCenter);
    // Past its maximum width the field keeps to the left of its group, where the icon belongs.
    search_row->addStretch(0);

    // Takes up the free width when the search group is collapsed or hidden, which keeps the
    // annotation and close buttons at the right edge.
    toolbar_flex_spacer = new QWidget(_toolbar);
    toolbar_flex_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // Annotations. Their clicks and context menus belong to highlights and notes.
    QHBoxLayout* annotation_row = nullptr;
    annotation_group = make_group(_toolbar, &annotation_row);
    annotation_group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    highlight_button = new QPushButton(translator.t(QStringLiteral("highlight")), annotation_group);
    add_note_button = new QPushButton(translator.t(QStringLiteral("note")), annotation_group);
    // The note button stays down while its tool is active; highlighting is a single action on the
    // selection and needs no such state.
    add_note_button->setCheckable(true);
    for (QPushButton* button : {highlight_button, add_note_button}) {
        button->setObjectName(QStringLiteral("viewerModeButton"));
        button->setProperty("secondary", true);
        button->setFixedHeight(36);
        // With this policy a right click emits customContextMenuRequested instead of going to the
        // button's own handling.
        button->setContextMenuPolicy(Qt::CustomContextMenu);
        button->setIconSize(QSize(16, 16));
        annotation_row->addWidget(button, 0, Qt::AlignVCenter);
    }
    highlight_button->setIcon(build_stroke_icon(QStringLiteral("highlight"), ANNOTATION_ICON, 16, 1.55));
    add_note_button->setIcon(build_stroke_icon(QStringLiteral("note"), ANNOTATION_ICON, 16, 1.55));
    annotation_options_button =
        _make_toolbar_icon_button(annotation_group, QStringLiteral("more_horizontal"), ANNOTATION_ICON, 1.55);
    annotation_row->addWidget(annotation_options_button, 0, Qt::AlignVCenter);

    close_button = new QPushButton(_toolbar);
    close_button->setObjectName(QStringLiteral("splitCloseButton"));
    close_button->setFixedSize(36, 36);
    close_button->setIcon(build_stroke_icon(QStringLiteral("close"), MUTED_ICON, 16, 1.7));
    close_button->setIconSize(QSize(16, 16));
    connect(close_button, &QPushButton::clicked, this, &PDFViewer::_request_close);

    // The search group and the spacer both have stretch 1. _apply_toolbar_mode shows the spacer
    // only when the search does not expand, so the two never compete for the free width.
    _toolbar_layout->addWidget(zoom_group, 0, Qt::AlignVCenter);
    _toolbar_layout->addWidget(page_group, 0, Qt::AlignVCenter);
    _toolbar_layout->addWidget(search_group, 1, Qt::AlignVCenter);
    _toolbar_layout->addWidget(toolbar_flex_spacer, 1);
    _toolbar_layout->addWidget(annotation_group, 0, Qt::AlignVCenter);
    _toolbar_layout->addWidget(close_button, 0, Qt::AlignVCenter);
}

// ---- Metrics ----

PDFViewer::ToolbarMetricsKey PDFViewer::_toolbar_metrics_cache_key() const
{
    const QScreen* current_screen = screen();
    return {I18n::instance().current_language(),
            font().toString(),
            text::round_half_even(devicePixelRatioF(), 2),
            current_screen ? current_screen->name() : QString(),
            current_screen ? text::round_half_even(current_screen->logicalDotsPerInch(), 2) : 96.0,
            page_total_label->text(),
            _split_document_mode};
}

PdfToolbarMetrics PDFViewer::_measure_toolbar_metrics() const
{
    // Two advances and arithmetic: laying the toolbar out in four layouts to measure them would
    // cost a full layout pass each, on every resize of every pane.
    const QFontMetrics metrics(font());
    I18n& translator = I18n::instance();
    return toolbar_layout::measure(page_counter->sizeHint().width(),
                                   metrics.horizontalAdvance(translator.t(QStringLiteral("highlight"))),
                                   metrics.horizontalAdvance(translator.t(QStringLiteral("note"))),
                                   _split_document_mode);
}

// Looks the present key up among the stored measurements and measures only when it is not there,
// since this is asked on each choice of layout.
PdfToolbarMetrics PDFViewer::_toolbar_metrics() const
{
    const ToolbarMetricsKey key = _toolbar_metrics_cache_key();
    for (const auto& [stored_key, stored] : _toolbar_metrics_cache)
        if (stored_key == key)
            return stored;
    const PdfToolbarMetrics measured = _measure_toolbar_metrics();
    // New entries go to the back and the front one is dropped when the limit is passed, so the
    // oldest measurement goes first, however recently it was used.
    _toolbar_metrics_cache.emplace_back(key, measured);
    if (_toolbar_metrics_cache.size() > static_cast<size_t>(_toolbar_metrics_cache_max_entries))
        _toolbar_metrics_cache.erase(_toolbar_metrics_cache.begin());
    return measured;
}

// Needed where a width changes without any part of the key changing; retranslate_ui calls it
// before it chooses a layout.
void PDFViewer::_invalidate_toolbar_metrics()
{
    _toolbar_metrics_cache.clear();
}

// ---- Choosing and applying a layout ----

PdfToolbarMode PDFViewer::_toolbar_mode_for_width(int width) const
{
    return toolbar_layout::mode_for_width(_toolbar_metrics(), width, _split_document_mode);
}

// Compares against the layout now applied, so the answer can differ from _toolbar_mode_for_width
// at the same width.
PdfToolbarMode PDFViewer::_toolbar_mode_with_hysteresis(int width) const
{
    return toolbar_layout::mode_with_hysteresis(_toolbar_metrics(), width, _split_document_mode, _toolbar_mode);
}

// Chooses the layout for the given width, or for the viewer's present width when none is given,
// and applies it. With force the layout is set up again even if the mode stays the same, as is
// needed when the texts or the split mode have changed.
void PDFViewer::_update_toolbar_mode(std::optional<int> width, bool use_hysteresis, bool force)
{
    const int available = width.value_or(this->width());
    // A widget that has not been laid out yet reports a default width. A layout chosen from that
    // must not hold back the first real one, so hysteresis waits until a real width has been seen.
    const PdfToolbarMode mode = use_hysteresis && _toolbar_has_real_geometry ? _toolbar_mode_with_hysteresis(available)
                                                                             : _toolbar_mode_for_width(available);
    _apply_toolbar_mode(mode, force);
    // Set only after applying, so the first real width is still judged without hysteresis.
    if (width || isVisible())
        _toolbar_has_real_geometry = true;
}

// Brings margins, widths, texts and visibility in line with one mode, the split state and the
// compact search. Each property one layout changes is set by the others too, so any layout can
// follow any other.
void PDFViewer::_apply_toolbar_mode(PdfToolbarMode mode, bool force)
{
    // Before the first layout _toolbar_mode is empty and equals no mode, so the first call always
    // goes through.
    if (_toolbar_mode == mode && !force)
        return;
    // Stored before the rest because _update_zoom_accessibility, called further down, reads it.
    _toolbar_mode = mode;
    const bool wide = mode == PdfToolbarMode::Wide;
    const bool standard = mode == PdfToolbarMode::Standard;
    const bool compact = mode == PdfToolbarMode::Compact;
    const bool narrow = mode == PdfToolbarMode::Narrow;
    const bool collapsed = compact || narrow;
    // The wider layouts show the whole field and hide the toggle, so an open compact search would
    // leave a hidden button checked. It has to close before the flags below read its state.
    if (!collapsed && _compact_search_open)
        _close_compact_search();

    const bool split = _split_document_mode;
    // An open compact search takes over the bar: zoom, pages and annotations give way to the
    // field, and only the toggle and the close button stay beside it.
    const bool search_focused = collapsed && _compact_search_open;
    const bool show_navigation = !search_focused;
    const bool show_zoom_steps = show_navigation && (wide || standard) && !split;
    const bool show_fit = show_navigation && wide && !split;
    // A split document tells only compact from the rest here: the page steps show in compact.
    // Otherwise every layout but narrow has them.
    const bool show_page_steps = show_navigation && (split ? compact : !narrow);
    const bool show_full_find = (wide || standard) && !split;
    const bool search_expands = search_focused || show_full_find;

    // The same margins and gaps that toolbar_layout::measure passes to total for each layout.
    // Change them in both places, or a layout will be chosen at widths it does not fit.
    const int side_margin = wide ? 10 : standard ? 8 : compact ? 6 : 4;
    const int spacing = wide ? 8 : standard ? 6 : compact ? 4 : 3;
    _toolbar_layout->setContentsMargins(side_margin, 4, side_margin, 4);
    _toolbar_layout->setSpacing(spacing);

    if (search_focused) {
        search_field->setMinimumWidth(164);
        search_field->setMaximumWidth(QWIDGETSIZE_MAX);
    } else {
        // The minimums of 260 and 220 are the widths measure counts for the search group in the
        // wide and standard layouts.
        search_field->setMinimumWidth(wide ? 260 : standard ? 220 : 164);
        search_field->setMaximumWidth(wide ? 520 : standard ? 400 : 300);
    }
    // Exactly one of the search group and the spacer is elastic. setFixedWidth sets both minimum
    // and maximum, so each branch has to reset both limits on the widget that the other branch
    // fixed.
    if (search_expands) {
        search_group->setMinimumWidth(0);
        search_group->setMaximumWidth(QWIDGETSIZE_MAX);
        search_group->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        toolbar_flex_spacer->setFixedWidth(0);
        toolbar_flex_spacer->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    } else {
        // Room for the 36 pixel toggle alone, and the 40 that measure counts for the collapsed
        // search.
        search_group->setFixedWidth(40);
        search_group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        toolbar_flex_spacer->setMinimumWidth(0);
        toolbar_flex_spacer->setMaximumWidth(QWIDGETSIZE_MAX);
        toolbar_flex_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    set_count_label_slot(search_result_label, wide || standard ? 46 : 34);
    QHBoxLayout* find_row = row_of(search_field);
    find_row->setContentsMargins(8, 0, 4, 0);
    find_row->setSpacing(wide || standard ? 6 : 4);

    I18n& translator = I18n::instance();
    // Only the wide layout has words on the annotation buttons. Lifting the limits undoes the
    // fixed width of the icon layouts, which would otherwise cut the words off.
    if (wide) {
        highlight_button->setText(translator.t(QStringLiteral("highlight")));
        add_note_button->setText(translator.t(QStringLiteral("note")));
        for (QPushButton* button : {highlight_button, add_note_button}) {
            button->setMinimumWidth(0);
            button->setMaximumWidth(QWIDGETSIZE_MAX);
        }
    } else {
        // Without words the tooltip and accessible name have to tell what the buttons do. In
        // narrow, two of 36 pixels and the gap of 2 make 74, within the 80 measured.
        for (QPushButton* button : {highlight_button, add_note_button}) {
            button->setText(QString());
            button->setFixedWidth(narrow ? 36 : 40);
        }
    }
    row_of(page_group)->setSpacing(narrow ? 2 : 4);
    row_of(annotation_group)->setSpacing(narrow ? 2 : 4);
    search_field->setPlaceholderText(translator.t(QStringLiteral("find_in_pdf")));
    search_field->setAccessibleName(translator.t(QStringLiteral("find_in_pdf")));

    // Shown in each layout outside split mode, but not while the compact search has the bar.
    const bool show_annotations = !split && !search_focused;
    zoom_group->setVisible(show_navigation);
    zoom_display_label->setVisible(show_navigation);
    zoom_out_button->setVisible(show_zoom_steps);
    zoom_in_button->setVisible(show_zoom_steps);
    fit_width_button->setVisible(show_fit);
    fit_page_button->setVisible(show_fit);
    page_group->setVisible(show_navigation);
    page_counter->setVisible(show_navigation);
    page_input->setVisible(show_navigation);
    previous_page_button->setVisible(show_page_steps);
    next_page_button->setVisible(show_page_steps);
    search_group->setVisible(!split);
    // The toggle is there only where the field is collapsed; the wide and standard layouts show
    // the field itself.
    search_toggle_button->setVisible(!split && collapsed);
    search_field->setVisible(!split && search_expands);
    toolbar_flex_spacer->setVisible(!search_expands);
    annotation_group->setVisible(show_annotations);
    highlight_button->setVisible(show_annotations);
    add_note_button->setVisible(show_annotations);
    // In narrow the options button is dropped to save width, and the zoom menu carries its
    // entries.
    annotation_options_button->setVisible(show_annotations && !narrow);
    close_button->setVisible(true);

    zoom_display_label->setText(QString::number(zoom_percentage) + QLatin1Char('%'));
    _update_zoom_accessibility();

    // The groups' size limits and contents have changed, so each tells the layout to ask for its
    // size again. The casts give the braced list one element type.
    for (QWidget* widget : {static_cast<QWidget*>(zoom_group), static_cast<QWidget*>(page_group),
                            static_cast<QWidget*>(search_group), static_cast<QWidget*>(annotation_group),
                            toolbar_flex_spacer, static_cast<QWidget*>(close_button)})
        widget->updateGeometry();
    // Discards the cached sizes and lays the bar out at once; otherwise it would be done by a
    // later event, and the old geometry could show until then.
    _toolbar_layout->invalidate();
    _toolbar_layout->activate();
}

// ---- Compact search ----

void PDFViewer::_close_compact_search()
{
    _compact_search_open = false;
    {
        // Unchecking from code would emit toggled as a click does. The block ends with these
        // braces, so later signals pass as usual.
        const QSignalBlocker blocker(search_toggle_button);
        search_toggle_button->setChecked(false);
    }
    search_toggle_button->setProperty("active", false);
    // Qt does not restyle a widget when a dynamic property changes, so the style has to be
    // refreshed by hand.
    refresh_dynamic_style(search_toggle_button);
    _refresh_search_toggle_icon();
    _update_search_toggle_text();
}

// While the search is open the toggle is the way back and shows an arrow. It reads
// _compact_search_open, so that flag must be set first.
void PDFViewer::_refresh_search_toggle_icon()
{
    search_toggle_button->setIcon(_compact_search_open
                                      ? build_stroke_icon(QStringLiteral("left"), ANNOTATION_ICON, 16, 1.7)
                                      : build_stroke_icon(QStringLiteral("search"), TOOLBAR_ICON, 16, 1.7));
}

// The tooltip names the shortcut only while the search is closed; the accessible name leaves it
// out so that a screen reader speaks just the action.
void PDFViewer::_update_search_toggle_text()
{
    I18n& translator = I18n::instance();
    if (_compact_search_open) {
        const QString text = translator.t(QStringLiteral("close_pdf_search"));
        search_toggle_button->setToolTip(text);
        search_toggle_button->setAccessibleName(text);
    } else {
        const QString text = translator.t(QStringLiteral("find_in_pdf"));
        search_toggle_button->setToolTip(text + QStringLiteral(" (Ctrl+F)"));
        search_toggle_button->setAccessibleName(text);
    }
}

// ---- States and texts ----

void PDFViewer::_update_toolbar_action_states()
{
    const bool has_document = page_count > 0;
    // Relies on ZOOM_LEVELS being in rising order and not empty: at or beyond either end, the step
    // in that direction is disabled.
    zoom_out_button->setEnabled(has_document && zoom_percentage > ZOOM_LEVELS.first());
    zoom_in_button->setEnabled(has_document && zoom_percentage < ZOOM_LEVELS.last());
    // The controls are of different classes, and the casts give the braced list one element type.
    for (QWidget* control : {static_cast<QWidget*>(zoom_display_label), static_cast<QWidget*>(fit_width_button),
                             static_cast<QWidget*>(fit_page_button), static_cast<QWidget*>(page_input),
                             static_cast<QWidget*>(search_toggle_button), static_cast<QWidget*>(search_field)})
        control->setEnabled(has_document);
    // Page indexes start at 0: in a document of 5 pages the last is index 4, where 4 < 4 fails and
    // the next button is disabled.
    previous_page_button->setEnabled(has_document && current_page_index > 0);
    next_page_button->setEnabled(has_document && current_page_index < page_count - 1);
    const bool can_annotate = has_document && project_source_id.has_value();
    // The tool is switched off before its button is disabled, or it would stay active with no
    // button to end it.
    if (!can_annotate)
        _set_note_tool_active(false, QStringLiteral("unavailable"));
    add_note_button->setEnabled(can_annotate);
    annotation_options_button->setEnabled(can_annotate);
    // The highlight button depends on the text selection as well, so it has a rule of its own.
    _update_highlight_button_state();
}

// At most one fit button is marked, and neither when the fit mode is anything but width or page.
// Both are restyled, because the change of mode may have cleared the other one.
void PDFViewer::_refresh_fit_button_states()
{
    fit_width_button->setProperty("active", _view_fit_mode == QStringLiteral("width"));
    fit_page_button->setProperty("active", _view_fit_mode == QStringLiteral("page"));
    refresh_dynamic_style(fit_width_button);
    refresh_dynamic_style(fit_page_button);
}

// Sets the zoom button's tooltip and accessible name from the layout and the fit mode, so it has
// to run after a change of either.
void PDFViewer::_update_zoom_accessibility()
{
    I18n& translator = I18n::instance();
    if (_toolbar_mode == PdfToolbarMode::Narrow) {
        // The narrow zoom menu also carries the annotation options.
        const QString text =
            localized_or(QStringLiteral("zoom_and_annotation_options"), QStringLiteral("Zoom and annotation options"));
        zoom_display_label->setToolTip(text);
        zoom_display_label->setAccessibleName(text);
        return;
    }
    // Outside a fit mode the general name is used; the percentage itself is the button's text.
    QString mode_label;
    if (_view_fit_mode == QStringLiteral("width"))
        mode_label = translator.t(QStringLiteral("fit_width"));
    else if (_view_fit_mode == QStringLiteral("page"))
        mode_label = translator.t(QStringLiteral("fit_page"));
    else
        mode_label = translator.t(QStringLiteral("zoom_options"));
    zoom_display_label->setToolTip(mode_label + QStringLiteral(" \u00B7 ") + translator.t(QStringLiteral("zoom_options")));
    zoom_display_label->setAccessibleName(mode_label);
}

// Highlighting needs both a project source and selected text. The page selections call this on
// each change of selection, apart from _update_toolbar_action_states.
void PDFViewer::_update_highlight_button_state()
{
    const bool available = project_source_id.has_value() && has_text_selection();
    highlight_button->setEnabled(available);
    // A disabled button says what is missing instead of naming an action that cannot be taken.
    highlight_button->setToolTip(available ? I18n::instance().t(QStringLiteral("highlight"))
                                           : localized_or(QStringLiteral("select_text_to_highlight"),
                                                          QStringLiteral("Select text to highlight")));
    _refresh_toolbar_button_styles();
}

// Sets the texts that depend on the language, and serves as the first labelling too, since
// _build_toolbar leaves the tooltips empty. The cached widths go first, so that the layout at the
// end is chosen from the new words.
void PDFViewer::retranslate_ui()
{
    I18n& translator = I18n::instance();
    _invalidate_toolbar_metrics();

    add_note_button->setToolTip(localized_or(QStringLiteral("place_note"), QStringLiteral("Place note")));
    const QString options = localized_or(QStringLiteral("annotation_options"), QStringLiteral("Annotation options"));
    annotation_options_button->setToolTip(options);
    annotation_options_button->setAccessibleName(options);
    highlight_button->setAccessibleName(translator.t(QStringLiteral("highlight")));
    add_note_button->setAccessibleName(translator.t(QStringLiteral("note")));

    // The shortcut goes into the tooltip only. These strings are plain text and bind no keys, so
    // they have to be kept in step with the real shortcuts by hand.
    const auto with_shortcut = [&translator](QPushButton* button, const char* key, const char* shortcut) {
        const QString text = translator.t(QLatin1String(key));
        button->setToolTip(text + QLatin1String(shortcut));
        button->setAccessibleName(text);
    };
    with_shortcut(zoom_out_button, "zoom_out", " (Ctrl+-)");
    with_shortcut(zoom_in_button, "zoom_in", " (Ctrl++)");
    _update_zoom_accessibility();
    with_shortcut(fit_width_button, "fit_width", " (Ctrl+0)");
    with_shortcut(fit_page_button, "fit_page", " (Ctrl+1)");
    with_shortcut(previous_page_button, "previous_page", " (Ctrl+PgUp)");
    with_shortcut(next_page_button, "next_page", " (Ctrl+PgDown)");

    _update_search_toggle_text();

    close_button->setToolTip(translator.t(QStringLiteral("close_pdf_viewer")));
    close_button->setAccessibleName(translator.t(QStringLiteral("close_pdf_viewer")));
    search_prev_button->setToolTip(translator.t(QStringLiteral("previous_match")));
    search_next_button->setToolTip(translator.t(QStringLiteral("next_match")));
    search_field->set_clear_accessibility(translator.t(QStringLiteral("clear_search")));

    // Forced because the mode often stays the same while the button words and the placeholder, set
    // in _apply_toolbar_mode, must change. Hysteresis is left out because the old layout was
    // chosen for words of other widths.
    _update_toolbar_mode(std::nullopt, false, true);
    _update_highlight_button_state();
    for (PDFPageLabel* canvas : _canvases())
        canvas->update();
}

// ---- Page navigation ----

void PDFViewer::_jump_to_page_from_input()
{
    // The number is kept in 64 bits until the range check has passed, so a very large entry cannot
    // wrap into a valid page when it is cast to int.
    const std::optional<qint64> number = text::parse_int(page_input->text());
    // Text that is no number, an empty field included, is replaced by the current page's number,
    // and the view does not move.
    if (!number) {
        page_input->setText(QString::number(current_page_index + 1));
        return;
    }
    // A page outside the document is ignored and the typed text stays until the current-page
    // indicator writes the field again.
    if (*number >= 1 && *number <= page_count)
        scroll_to_page(static_cast<int>(*number - 1));
}

} // namespace velmoran
