/*
 * Drives the workspace page of one project: it loads the project's sources on a thread, shows the
 * filtered ones as cards, and hosts the toolbar, the floating search results and the side panels.
 * Reload requests end in refresh_sources; the finished load passes through _take_loaded_sources to
 * _rebuild_cards and _place_cards, and rows further down are built in timed slices. An epoch
 * counter, raised on a project switch, makes late loads drop out. Imports go to a pipeline that
 * sees the page through callbacks. Workers sit in lists by kind, so that a stop can interrupt them
 * and wait for them.
 */
#include "ui/pages/project_view.h"

#include "config/config_manager.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "database/db_manager.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/flow_layout.h"
#include "ui/components/project_notepad.h"
#include "ui/components/search_field.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_index_status.h"
#include "ui/components/semantic_search_window.h"
#include "ui/components/toast_notification.h"
#include "ui/icons.h"
#include "ui/pages/project_import_pipeline.h"
#include "ui/pages/project_view_workers.h"
#include "ui/pages/source_card_display.h"
#include "util/text.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmoran {

using namespace card_display;

namespace {

constexpr int CARD_SPACING = 12;
constexpr int CARD_SIDE_ALLOWANCE = 24;
constexpr int SEARCH_PANEL_MIN_WIDTH = 320;
constexpr int SEARCH_PANEL_MAX_WIDTH = 840;
constexpr int SEARCH_MIN_QUERY_LENGTH = 2;
constexpr int BIBLIOGRAPHY_FEEDBACK_TIMEOUT_MS = 1000;

const QStringList SPINNER_FRAMES{QStringLiteral("|"), QStringLiteral("/"), QStringLiteral("-"), QStringLiteral("\\")};


// Follows parentWidget() upwards, which also crosses from a child window to the widget that owns
// it, so a popup opened with the search field as its parent still counts as part of the field. A
// null widget gives false.
bool is_ancestor_or_self(const QWidget* ancestor, const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (w == ancestor)
            return true;
    }
    return false;
}

struct ToolbarModeSettings {
    int search_max_width;
    int search_input_min_width;
    bool icon_only;
};

ToolbarModeSettings toolbar_settings(const QString& mode)
{
    if (mode == QLatin1String("ultra"))
        return {420, 140, true};
    if (mode == QLatin1String("narrow"))
        return {460, 180, false};
    return {560, 220, false};
}


// A soft shadow painted behind a floating panel, from a picture made once per size. A
// QGraphicsDropShadowEffect blurs the panel's whole picture again on every repaint inside it (a
// status line, each batch of results), a stall of a few hundred milliseconds per keystroke.
class PanelShadow : public QWidget {
public:
    // The shadow is a sibling of the panel, since a child would be clipped to the panel's own
    // rectangle. The panel therefore needs its parent before this runs, and that parent owns both.
    // Mouse presses pass through to whatever lies below.
    PanelShadow(QWidget* panel, int spread, QPoint offset, const QColor& color)
        : QWidget(panel->parentWidget()), _panel(panel), _spread(spread), _offset(offset), _color(color)
    {
        setObjectName(QStringLiteral("floatingPanelShadow"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        panel->installEventFilter(this);
        _follow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == _panel) {
            switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ZOrderChange:
                _follow();
                break;
            default:
                break;
            }
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        // The picture depends on nothing but the size, so moving the panel or repainting part of
        // it reuses the one already made; a resize makes it anew at the next paint.
        if (_picture.size() != size())
            _picture = _draw(size());
        QPainter(this).drawImage(0, 0, _picture);
    }

private:
    void _follow()
    {
        // With a spread of 16 and an offset of (0, 10), a 600 by 400 panel at (100, 8) gets a
        // shadow of 632 by 432 at (84, 2): larger by the spread on all sides, then moved down.
        setGeometry(_panel->geometry().adjusted(-_spread, -_spread, _spread, _spread).translated(_offset));
        // Shown only with the panel on screen: a panel that is hidden before it was ever shown
        // gets no hide event, and a shadow following "not hidden" would then stay on the cards.
        setVisible(_panel->isVisible());
        stackUnder(_panel);
    }

    // Nested rounded rectangles, each a little inside the last: where they overlap most the shadow
    // is darkest, fading out over `_spread` pixels like a blur.
    QImage _draw(const QSize& size) const
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const int layers = std::max(1, _spread / 2);
        QColor layer = _color;
        // A layer's opacity is chosen so that the full stack adds up to the requested one. For
        // alpha 28 of 255, about 0.110, and 8 layers, a layer gets 1 - 0.890^(1/8), about 0.0144,
        // and eight of them on top of one another give 0.110 again. Using the colour's own alpha
        // per layer would make the middle far too dark.
        layer.setAlphaF(1.0 - std::pow(1.0 - _color.alphaF(), 1.0 / layers));
        painter.setBrush(layer);
        for (int i = 0; i < layers; ++i) {
            // Spread 16 gives 8 layers with insets 0, 2, 4 up to 14 and corner radii from 28 down
            // to 14, so the corners stay concentric. The multiplication comes before the division,
            // or integer division would lose part of an odd spread.
            const int inset = i * _spread / layers;
            const QRectF rect = QRectF(image.rect()).adjusted(inset, inset, -inset, -inset);
            if (rect.width() <= 0 || rect.height() <= 0)
                break;
            painter.drawRoundedRect(rect, _spread - inset + 12, _spread - inset + 12);
        }
        return image;
    }

    QWidget* _panel;
    int _spread;
    QPoint _offset;
    QColor _color;
    QImage _picture;
};

} // namespace

// ---- Construction ------------------------------------------------------------------------------

ProjectView::ProjectView(QWidget* parent) : QWidget(parent)
{
    // The widgets come first, then the timers, then the connections to services, because later
    // steps reach for what earlier ones made: the scroll bar connections need scroll_area, and
    // _connect_services needs the coordinator and the panels. The forced passes near the end fill
    // in texts, widths and icons that the build methods leave open, and the application-wide
    // filter goes in last, once the widgets it dereferences exist.
    setObjectName(QStringLiteral("projectView"));
    setMinimumWidth(_PROJECT_VIEW_MIN_WIDTH);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAcceptDrops(true);

    // The workspace is the first to ask for the coordinator, so it comes to life here.
    _coordinator = &get_semantic_index_coordinator();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    _build_toolbar(root);
    _build_body(root);

    _deferred_index_timer = new QTimer(this);
    _deferred_index_timer->setSingleShot(true);
    connect(_deferred_index_timer, &QTimer::timeout, this, &ProjectView::_run_deferred_index_check);

    _layout_sync_timer = new QTimer(this);
    _layout_sync_timer->setSingleShot(true);
    _layout_sync_timer->setInterval(_LAYOUT_SYNC_DELAY_MS);
    connect(_layout_sync_timer, &QTimer::timeout, this, &ProjectView::_run_layout_pass);

    _processing_spinner_timer = new QTimer(this);
    _processing_spinner_timer->setInterval(_SPINNER_INTERVAL_MS);
    connect(_processing_spinner_timer, &QTimer::timeout, this, &ProjectView::_advance_spinner);

    _search_debounce_timer = new QTimer(this);
    _search_debounce_timer->setSingleShot(true);
    _search_debounce_timer->setInterval(_SEARCH_DEBOUNCE_MS);
    connect(_search_debounce_timer, &QTimer::timeout, this, &ProjectView::_run_search);

    // Single-shot timers that run their slot once at the next turn (or after the given delay).
    const auto turn_timer = [this](int interval_ms, void (ProjectView::*slot)()) {
        // Starting such a timer while it runs restarts it, so many requests within one turn end in
        // a single call of the slot.
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(interval_ms);
        connect(timer, &QTimer::timeout, this, slot);
        return timer;
    };
    _filter_debounce_timer = turn_timer(_FILTER_DEBOUNCE_MS, &ProjectView::_apply_filters);
    _sources_refresh_timer = turn_timer(0, &ProjectView::_run_scheduled_sources_refresh);
    _reference_refresh_timer = turn_timer(0, &ProjectView::_refresh_reference_panels);
    _card_build_timer = turn_timer(0, &ProjectView::_build_next_card_slice);
    _card_retire_timer = turn_timer(0, &ProjectView::_delete_retired_cards);
    _card_refresh_timer = turn_timer(0, &ProjectView::_run_queued_card_refreshes);
    // Scrolling or a taller list area asks for the cards further down.
    connect(scroll_area->verticalScrollBar(), &QScrollBar::valueChanged, this, &ProjectView::_continue_card_slices);
    connect(scroll_area->verticalScrollBar(), &QScrollBar::rangeChanged, this, &ProjectView::_continue_card_slices);

    _connect_services();
    _connect_entry_points();

    _update_toolbar_responsiveness(true);
    _sync_search_results_width();
    _retranslate_ui();
    _update_empty_state();
    _update_processing_label();
    _install_app_event_filter();
}

ProjectView::~ProjectView()
{
    // The worker threads have no parent and write to the database: none may outlive the page
    // that started them. After the window's close pass has waited its bound, a thread still
    // running is on the shutdown list and the process ends before this page goes; waiting for it
    // again would only lengthen the exit.
    shutdown_workers(_shutdown_started ? 0 : 10000);
    _remove_app_event_filter();
}

void ProjectView::_build_toolbar(QVBoxLayout* root)
{
    toolbar_frame = new QFrame(this);
    toolbar_frame->setObjectName(QStringLiteral("projectToolbarFrame"));
    auto* toolbar = new QHBoxLayout(toolbar_frame);
    toolbar->setContentsMargins(20, 16, 20, 16);
    toolbar->setSpacing(10);

    auto* left = new QHBoxLayout();
    left->setSpacing(10);
    search_field = new ClearableSearchField(toolbar_frame, QStringLiteral("projectSearchField"),
                                            QStringLiteral("librarySearchInput"), true, 36);
    search_field->leading_icon->setObjectName(QStringLiteral("projectSearchIcon"));
    search_field->clear_button->setObjectName(QStringLiteral("projectSearchClearButton"));
    search_input = search_field->line_edit;
    search_clear_button = search_field->clear_button;
    search_input->setStyleSheet(QStringLiteral("QLineEdit { selection-color: #FFFFFF; selection-background-color: #4338CA; }"));
    left->addWidget(search_field, 1);

    status_filter = new QComboBox(toolbar_frame);
    status_filter->setObjectName(QStringLiteral("statusFilter"));
    status_filter->setFixedSize(100, 36);
    // The items carry fixed codes as user data and get their texts in _retranslate_ui, which
    // relies on this order. They are added before the signal is connected below, so the first item
    // becoming current does not run the filters on a half-built page.
    for (const char* value : {"all", "unread", "reading", "done"})
        status_filter->addItem(QString(), QString::fromLatin1(value));
    left->addWidget(status_filter);

    add_from_project_button = new QPushButton(toolbar_frame);
    add_from_project_button->setObjectName(QStringLiteral("toolbarSquareButton"));
    add_from_project_button->setFixedSize(32, 32);
    add_from_project_button->setIconSize(QSize(18, 18));
    left->addWidget(add_from_project_button);

    side_panel_toggle_button = new QPushButton(toolbar_frame);
    side_panel_toggle_button->setObjectName(QStringLiteral("toolbarSquareButton"));
    side_panel_toggle_button->setFixedSize(32, 32);
    side_panel_toggle_button->setCheckable(true);
    side_panel_toggle_button->setIconSize(QSize(16, 16));
    side_panel_toggle_button->hide();
    left->addWidget(side_panel_toggle_button);
    toolbar->addLayout(left, 1);
    toolbar->addStretch(1);

    auto* right = new QHBoxLayout();
    right->setSpacing(10);
    semantic_search_control = new QWidget(toolbar_frame);
    semantic_search_control->setObjectName(QStringLiteral("semanticSearchToolbarControl"));
    semantic_search_control->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto* semantic_layout = new QHBoxLayout(semantic_search_control);
    semantic_layout->setContentsMargins(0, 0, 0, 0);
    semantic_layout->setSpacing(6);
    semantic_search_button = new QPushButton(semantic_search_control);
    semantic_search_button->setObjectName(QStringLiteral("semanticSearchButton"));
    semantic_search_button->setFixedHeight(36);
    semantic_search_button->setIconSize(QSize(16, 16));
    semantic_search_button->setEnabled(false);
    semantic_layout->addWidget(semantic_search_button);
    semantic_search_beta_badge = new SemanticBetaBadge(semantic_search_control);
    semantic_search_beta_badge->setCursor(Qt::PointingHandCursor);
    semantic_layout->addWidget(semantic_search_beta_badge, 0, Qt::AlignVCenter);
    right->addWidget(semantic_search_control);

    export_button = new QPushButton(toolbar_frame);
    export_button->setObjectName(QStringLiteral("exportProjectButton"));
    export_button->setFixedHeight(36);
    right->addWidget(export_button);

    add_pdf_button = new QPushButton(toolbar_frame);
    add_pdf_button->setObjectName(QStringLiteral("addPdfButton"));
    add_pdf_button->setFixedHeight(36);
    add_pdf_button->setMinimumWidth(90);
    right->addWidget(add_pdf_button);
    toolbar->addLayout(right);

    root->addWidget(toolbar_frame);

    connect(search_field, &ClearableSearchField::textChanged, this, &ProjectView::_on_search_text_changed);
    connect(status_filter, &QComboBox::currentIndexChanged, this, [this] { _apply_filters(); });
    connect(side_panel_toggle_button, &QPushButton::clicked, this, &ProjectView::_on_side_panel_toggled);
    connect(semantic_search_button, &QPushButton::clicked, this, &ProjectView::_open_semantic_search);
    // Going through the button's click() makes the badge follow the button's state: a click on a
    // disabled button does nothing.
    connect(semantic_search_beta_badge, &SemanticBetaBadge::activated, semantic_search_button, &QPushButton::click);
}

void ProjectView::_build_body(QVBoxLayout* root)
{
    auto* body = new QHBoxLayout();
    body->setContentsMargins(20, 0, 0, 0);
    body->setSpacing(0);

    content_column = new QWidget(this);
    content_column->setObjectName(QStringLiteral("projectContentColumn"));
    content_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(content_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new QVBoxLayout();
    header->setContentsMargins(20, 20, 20, 0);
    header->setSpacing(2);
    project_title_label = new QLabel(content_column);
    project_title_label->setObjectName(QStringLiteral("projectHeaderTitle"));
    project_title_label->setTextFormat(Qt::PlainText);
    header->addWidget(project_title_label);
    project_summary_label = new AdaptiveLabel(QString(), 1, content_column);
    project_summary_label->setObjectName(QStringLiteral("projectSummaryText"));
    header->addWidget(project_summary_label);
    header->addSpacing(8);
    column->addLayout(header);

    tag_filter_bar = new QFrame(content_column);
    tag_filter_bar->setObjectName(QStringLiteral("tagFilterBar"));
    tag_filter_bar->setFrameShape(QFrame::NoFrame);
    tag_filter_bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* bar = new QHBoxLayout(tag_filter_bar);
    bar->setContentsMargins(16, 10, 16, 10);
    bar->setSpacing(10);
    tag_filter_label = new QLabel(tag_filter_bar);
    tag_filter_label->setObjectName(QStringLiteral("searchFilterLabel"));
    tag_filter_label->setMinimumWidth(42);
    // Centred against the chips and the clear button: top-aligned, the label's shorter line
    // sat above the middle of the controls beside it.
    bar->addWidget(tag_filter_label, 0, Qt::AlignVCenter);
    tag_filter_chip_rail = new QWidget(tag_filter_bar);
    tag_filter_chip_rail->setObjectName(QStringLiteral("tagFilterChipRail"));
    tag_filter_chip_rail->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    tag_filter_chip_layout = new FlowLayout(tag_filter_chip_rail, 0, std::nullopt, 8, 8);
    bar->addWidget(tag_filter_chip_rail, 1, Qt::AlignVCenter);
    tag_filter_clear_button = new QPushButton(tag_filter_bar);
    tag_filter_clear_button->setProperty("secondary", true);
    tag_filter_clear_button->setFixedHeight(36);
    tag_filter_clear_button->setMinimumWidth(102);
    tag_filter_clear_button->hide();
    bar->addWidget(tag_filter_clear_button, 0, Qt::AlignVCenter);
    tag_filter_bar->hide();
    column->addWidget(tag_filter_bar, 0, Qt::AlignHCenter);

    toolbar_status_strip = new QFrame(content_column);
    toolbar_status_strip->setObjectName(QStringLiteral("projectStatusStrip"));
    auto* strip = new QHBoxLayout(toolbar_status_strip);
    strip->setContentsMargins(20, 4, 20, 4);
    strip->setSpacing(10);
    processing_badge = new QFrame(toolbar_status_strip);
    processing_badge->setObjectName(QStringLiteral("projectProcessingBadge"));
    auto* badge = new QHBoxLayout(processing_badge);
    badge->setContentsMargins(10, 0, 10, 0);
    badge->setSpacing(6);
    processing_spinner_label = new QLabel(SPINNER_FRAMES.first(), processing_badge);
    processing_label = new QLabel(processing_badge);
    for (QLabel* label : {processing_spinner_label, processing_label}) {
        label->setObjectName(QStringLiteral("projectToolbarStatusLabel"));
        label->setTextFormat(Qt::PlainText);
        badge->addWidget(label, 0, Qt::AlignVCenter);
    }
    processing_badge->hide();
    strip->addWidget(processing_badge, 0, Qt::AlignLeft);
    search_status_label = new QLabel(toolbar_status_strip);
    search_status_label->setObjectName(QStringLiteral("projectMetaLabel"));
    search_status_label->setTextFormat(Qt::PlainText);
    search_status_label->hide();
    strip->addWidget(search_status_label, 0, Qt::AlignLeft);
    semantic_index_status = new SemanticIndexStatusStrip(toolbar_status_strip);
    semantic_index_status->hide();
    strip->addWidget(semantic_index_status, 1);
    // Holds the badge and the status line at the left while the index strip is hidden.
    strip->addStretch(0);
    toolbar_status_strip->hide();
    column->addWidget(toolbar_status_strip);

    library_container = new QWidget(content_column);
    library_container->setObjectName(QStringLiteral("projectLibraryArea"));
    library_container->setMinimumWidth(_LIBRARY_MIN_WIDTH);
    auto* library = new QVBoxLayout(library_container);
    library->setContentsMargins(0, 0, 0, 0);
    library->setSpacing(12);
    _build_empty_state();
    library->addWidget(empty_state, 1);

    scroll_area = new QScrollArea(library_container);
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setWidgetResizable(true);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cards_container = new QWidget();
    cards_container->setObjectName(QStringLiteral("projectCardsContainer"));
    cards_layout = new QVBoxLayout(cards_container);
    cards_layout->setContentsMargins(0, 0, 0, 0);
    cards_layout->setSpacing(CARD_SPACING);
    // The stretch takes the height left over, so a few cards stay at the top. It stays the last
    // item: cards are inserted in front of it by index, and _place_cards adds a new one when the
    // layout was emptied.
    cards_layout->addStretch(1);
    scroll_area->setWidget(cards_container);
    library->addWidget(scroll_area, 1);
    column->addWidget(library_container, 1);

    // Built after the empty state and the scroll area, since a later sibling lies above earlier
    // ones and the panel has to float over both.
    _build_search_results_panel();

    body->addWidget(content_column, 1);
    _build_side_panel(body);
    root->addLayout(body, 1);

    library_container->installEventFilter(this);
    scroll_area->viewport()->installEventFilter(this);
}

void ProjectView::_build_search_results_panel()
{
    // Parented to the library area but added to no layout, so it floats:
    // _sync_search_results_width sets its size and place. Its shadow, made a few lines below,
    // takes the same parent and can thus be stacked directly under it.
    search_results_panel = new QFrame(library_container);
    search_results_panel->setObjectName(QStringLiteral("searchResultsPanel"));
    search_results_panel->setMinimumWidth(SEARCH_PANEL_MIN_WIDTH);
    search_results_panel->setMaximumWidth(SEARCH_PANEL_MAX_WIDTH);
    search_results_panel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    new PanelShadow(search_results_panel, 16, QPoint(0, 10), QColor(15, 23, 42, 28));

    auto* layout = new QVBoxLayout(search_results_panel);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    auto* header = new QWidget(search_results_panel);
    header->setObjectName(QStringLiteral("searchResultsHeader"));
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    header_layout->setSpacing(4);
    search_results_status = new QLabel(header);
    search_results_status->setObjectName(QStringLiteral("searchResultsStatusLabel"));
    search_results_status->setTextFormat(Qt::PlainText);
    search_results_status->hide();
    header_layout->addWidget(search_results_status);
    search_results_helper = new QLabel(header);
    search_results_helper->setObjectName(QStringLiteral("searchResultsHelperLabel"));
    search_results_helper->setWordWrap(true);
    header_layout->addWidget(search_results_helper);
    layout->addWidget(header);

    search_results_divider = new QFrame(search_results_panel);
    search_results_divider->setObjectName(QStringLiteral("searchResultsDivider"));
    search_results_divider->setFixedHeight(1);
    search_results_divider->hide();
    layout->addWidget(search_results_divider);

    search_results_scroll_area = new QScrollArea(search_results_panel);
    search_results_scroll_area->setObjectName(QStringLiteral("searchResultsScrollArea"));
    search_results_scroll_area->setFrameShape(QFrame::NoFrame);
    search_results_scroll_area->setWidgetResizable(true);
    search_results_scroll_area->setMinimumHeight(180);
    search_results_scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    search_results_container = new QWidget();
    search_results_layout = new QVBoxLayout(search_results_container);
    search_results_layout->setContentsMargins(0, 0, 8, 4);
    search_results_layout->setSpacing(12);
    search_results_scroll_area->setWidget(search_results_container);
    layout->addWidget(search_results_scroll_area, 1);

    search_results_panel->hide();
}

// The three tabs are added in the order in which _retranslate_ui names them by index:
// bibliography, history, notes. They start with empty titles, which that method fills, so a new
// tab needs an entry in both places.
void ProjectView::_build_side_panel(QHBoxLayout* body)
{
    side_panel_frame = new QFrame(this);
    side_panel_frame->setObjectName(QStringLiteral("projectSidePanelFrame"));
    side_panel_frame->setFixedWidth(_WIDE_SIDE_PANEL_WIDTH);
    side_panel_frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(side_panel_frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    side_panel_tabs = new QTabWidget(side_panel_frame);
    side_panel_tabs->setObjectName(QStringLiteral("projectSideTabs"));
    side_panel_tabs->setDocumentMode(true);
    side_panel_tabs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    side_panel_tabs->setMinimumSize(0, 0);
    QTabBar* tabs = side_panel_tabs->tabBar();
    tabs->setDrawBase(false);
    tabs->setUsesScrollButtons(false);
    tabs->setElideMode(Qt::ElideNone);
    tabs->setExpanding(false);
    // The sheets of the layout the page starts in, before the panels exist: set after them, they
    // would style every widget of the three panels once more.
    const QWidget* top = window();
    _apply_side_panel_style((top ? top->width() : width()) < _NARROW_LAYOUT_BREAKPOINT);
    bibliography_panel = new BibliographyPanel(side_panel_tabs);
    citation_history_panel = new CitationHistoryPanel(side_panel_tabs);
    project_notes_panel = new ProjectNotepad(side_panel_tabs);
    side_panel_tabs->addTab(bibliography_panel, QString());
    side_panel_tabs->addTab(citation_history_panel, QString());
    side_panel_tabs->addTab(project_notes_panel, QString());
    side_panel_tabs->setCurrentIndex(0);
    layout->addWidget(side_panel_tabs);
    body->addWidget(side_panel_frame, 0);
}

void ProjectView::_connect_services()
{
    connect(&I18n::instance(), &I18n::language_changed, this, &ProjectView::_retranslate_ui);
    // The pipeline sees the page through these callbacks. They capture this, which holds because
    // the pipeline is a child of the page and goes with it, and they read the page's state at the
    // time of the call: current_project hands out the project shown then, not the one shown when
    // the host was made.
    ProjectImportHost host;
    host.widget = this;
    host.current_project = [this] { return current_project; };
    host.refresh_sources = [this](bool ensure_indexed) { schedule_sources_refresh(ensure_indexed); };
    host.show_toast = [this](const QString& message, const QString& kind, int timeout_ms) {
        _show_toast(message, kind, timeout_ms);
    };
    host.update_processing_label = [this] { _update_processing_label(); };
    host.queue_index_for_source = [this](qint64 source_id) { _queue_index_for_source(source_id); };
    host.track_import_thread = [this](QThread* thread) { _track_thread(_import_threads, thread); };
    host.track_processing_thread = [this](QThread* thread) { _track_thread(_processing_threads, thread); };
    host.shutting_down = [this] { return _workers_shutting_down(); };
    host.emit_source_added = [this](qint64 source_id) { Q_EMIT source_added(source_id); };
    host.emit_library_changed = [this] { Q_EMIT library_changed(); };
    host.imports_ended = [this] { _show_standing_query_after_import(); };
    _import_pipeline = new ProjectImportPipeline(std::move(host), this);
    // The pipeline's own announcement comes back to it here: emit_source_added raises the page's
    // signal, and this connection starts the lookup for the new source.
    connect(this, &ProjectView::source_added, this, &ProjectView::_start_metadata_processing);
    CitationUpdater& updater = CitationUpdater::instance();
    connect(&updater, &CitationUpdater::citations_updated, this, [this](qint64 project_id) {
        if (current_project && current_project->id == project_id)
            refresh_citations();
    });
    connect(&updater, &CitationUpdater::bibliography_refresh_requested, this, [this](qint64 project_id) {
        if (current_project && current_project->id == project_id)
            bibliography_panel->mark_update_needed();
    });
    connect(bibliography_panel, &BibliographyPanel::action_feedback, this, &ProjectView::_on_bibliography_feedback);
    // The history has reloaded itself already: only the bibliography's state follows, read off
    // this thread, since it reads every citation of the project.
    connect(citation_history_panel, &CitationHistoryPanel::citations_changed, this,
            [this] { bibliography_panel->refresh_status_in_background(); });
    connect(semantic_index_status, &SemanticIndexStatusStrip::open_requested, this, &ProjectView::_open_semantic_search);
    connect(semantic_index_status, &SemanticIndexStatusStrip::cancel_requested, this,
            [this](qint64 project_id, const QString& model_code) { _coordinator->cancel(project_id, model_code); });
    connect(_coordinator, &SemanticIndexCoordinator::progress_changed, this, &ProjectView::_on_semantic_progress);
    connect(_coordinator, &SemanticIndexCoordinator::queue_changed, this, &ProjectView::_sync_semantic_index_status);
}

// ---- Texts and icons ---------------------------------------------------------------------------

void ProjectView::_retranslate_ui()
{
    // Runs once from the constructor and again on a language change, so it has to work without a
    // project. Texts that depend on state are set through the methods that own that state, such as
    // _update_processing_label, rather than repeated here.
    project_title_label->setText(current_project && !current_project->name.isEmpty() ? current_project->name
                                                                                       : tr_key("project_library"));
    search_field->setPlaceholderText(tr_key("search_in_project"));
    search_field->setAccessibleName(tr_key("search_in_project"));
    search_field->set_clear_accessibility(tr_key("clear_search"));
    {
        const QSignalBlocker blocker(status_filter);
        // Same order as the codes added in _build_toolbar: item 1 is unread in both, or the text
        // shown would not match the filter applied.
        const char* keys[] = {"all", "unread", "reading", "done"};
        for (int i = 0; i < 4; ++i)
            status_filter->setItemText(i, tr_key(keys[i]));
        status_filter->setAccessibleName(tr_key("status_filter_label"));
    }
    add_pdf_button->setText(tr_key("add_pdf"));
    export_button->setText(tr_key("export_project"));
    semantic_search_button->setToolTip(tr_key("semantic_beta_accessible_label"));
    semantic_search_button->setAccessibleName(tr_key("semantic_beta_accessible_label"));
    semantic_search_beta_badge->retranslate_ui();
    add_from_project_button->setToolTip(tr_key("add_source_from_another_project"));
    add_from_project_button->setAccessibleName(tr_key("add_source_from_another_project"));
    tag_filter_label->setText(tr_key("filter"));
    tag_filter_clear_button->setText(tr_key("clear"));
    side_panel_tabs->setTabText(0, tr_key("bibliography"));
    side_panel_tabs->setTabText(1, tr_key("citation_history"));
    side_panel_tabs->setTabText(2, tr_key("project_notes"));
    search_results_helper->setText(tr_key("search_results_helper"));
    if (search_results_status->isHidden())
        search_results_status->setText(tr_key("search_in_project"));
    _update_processing_label();
    _retranslate_empty_state();
    semantic_index_status->retranslate_ui();
    _redraw_toolbar_icons();
    _update_toolbar_responsiveness(true);
    _refresh_side_panel_toggle();
    _update_summary();
    if (current_project) {
        // The cards follow the language at once; the reload on its way changes none of them.
        _apply_filters();
        refresh_sources(true);
    }
    _update_clear_button();
}

void ProjectView::_redraw_toolbar_icons()
{
    semantic_search_button->setIcon(build_stroke_icon(QStringLiteral("semantic_search"), QStringLiteral("#4F46E5"), 16, 1.7));
    add_from_project_button->setIcon(build_stroke_icon(QStringLiteral("project_import"), QStringLiteral("#6B7280"), 18, 1.5));
    search_field->refresh_theme();
}

// ---- Project switching and reloading -----------------------------------------------------------

void ProjectView::set_project(const std::optional<ProjectRecord>& project)
{
    // Handles three cases: no project, another project, and the same one again, for instance with
    // a changed name. The old id is read before current_project is overwritten, since the
    // comparison decides how much is thrown away: the same project keeps its cards, its search
    // text and a load in progress.
    const std::optional<qint64> previous_id = current_project ? std::optional<qint64>(current_project->id) : std::nullopt;
    const std::optional<qint64> next_id = project ? std::optional<qint64>(project->id) : std::nullopt;
    if (previous_id != next_id)
        _detach_exact_search();
    _clear_indexing_retry_state();

    if (previous_id != next_id || !project) {
        // The counter catches what an id comparison cannot: after switching from A to B and back
        // to A, a load from the first visit carries A's id but the old epoch, and is dropped.
        ++_project_epoch;
        // The old load is asked to stop but not waited for. Forgetting the pointer lets the new
        // project start its load at once, and the thread stays in its tracking list until it
        // finishes and deletes itself.
        if (_source_load)
            _source_load->requestInterruption();
        _source_load = nullptr;
        _source_reload_wanted = false;
        _source_load_ensure_indexed = false;
        _links_changed_during_load.clear();
        _switch_load_pending = false;
    }
    if (!project) {
        current_project.reset();
        _selected_tag_filters.clear();
        _project_tag_colors.clear();
        project_title_label->setText(tr_key("project_library"));
        _all_sources.clear();
        _rebuild_cards({});
        _rebuild_tag_filter_chips();
        bibliography_panel->set_project(std::nullopt);
        citation_history_panel->set_project(std::nullopt);
        project_notes_panel->set_project(std::nullopt);
        _update_summary();
        _update_clear_button();
        semantic_search_button->setEnabled(false);
        semantic_index_status->set_snapshot(std::nullopt);
        _update_status_strip_visibility();
        _update_empty_state();
        return;
    }

    current_project = project;
    // The entry stays disabled until a semantic search window is installed.
    semantic_search_button->setEnabled(static_cast<bool>(semantic_search_window_factory()));
    _selected_tag_filters.clear();
    // Loaded ahead of the rebuild below: the colours are part of the card context, so loading them
    // later would throw the first cards away again.
    _load_project_tag_colors();
    project_title_label->setText(project->name.isEmpty() ? tr_key("project_library") : project->name);
    if (previous_id != next_id) {
        // The previous project's cards must not stand under the new title while its rows load;
        // the list stays in place, empty, so the first cards need no other layout change.
        _switch_load_pending = true;
        _all_sources.clear();
        _rebuild_cards({});
        _rebuild_tag_filter_chips(QStringList());
        // Told explicitly that the project is not empty: left to count the cards, it would show
        // the empty state for the moment until the first rows arrive.
        _update_empty_state(false);
        _update_summary();
    }
    refresh_sources(false);
    bibliography_panel->set_project(project);
    citation_history_panel->set_project(project);
    project_notes_panel->set_project(project);
    // Both panels have just loaded the new project: the refresh the source reload asked for
    // would only repeat that.
    _reference_refresh_timer->stop();
    _deferred_index_timer->start(_DEFERRED_INDEX_DELAY_MS);
    _sync_semantic_index_status();
}

// At most one load for the current project is under way. Requests that arrive during it set one
// flag, so five of them lead to one further load, which starts after the running one has been
// taken. Without a project the lists are emptied on the spot, with no thread involved.
void ProjectView::refresh_sources(bool ensure_indexed)
{
    if (!current_project) {
        _all_sources.clear();
        _sync_project_tags();
        _refresh_active_tag_manager_dialog();
        _apply_filters();
        _update_summary();
        _schedule_reference_refresh();
        return;
    }
    // Joined with or, so that a request asking for indexing is not lost when a later one during
    // the same load does not ask.
    _source_load_ensure_indexed = _source_load_ensure_indexed || ensure_indexed;
    if (_source_load) {
        // Its rows may predate the change that asks now: one more load follows it.
        _source_reload_wanted = true;
        return;
    }
    _start_source_load();
}

// Covers the whole way from a request to a painted list: a running load, one that must follow, one
// that waits for its timer, and cards of the visible part still being built.
bool ProjectView::sources_loading() const
{
    return _source_load || _source_reload_wanted || _sources_refresh_timer->isActive() || _visible_cards_pending;
}

// Starts a load thread stamped with what is needed to judge its result later: the project id, the
// filter it applies and the epoch. Callers make sure that no other load is current. Nothing starts
// once the page is stopping.
void ProjectView::_start_source_load()
{
    _source_reload_wanted = false;
    if (!current_project || _shutdown_started)
        return;
    _links_changed_during_load.clear();
    auto* thread = new SourceLoadThread(current_project->id, _current_filter());
    thread->epoch = _project_epoch;
    thread->ensure_indexed = std::exchange(_source_load_ensure_indexed, false);
    _source_load = thread;
    ++_source_loads_started;
    _track_thread(_source_load_threads, thread);
    // Both slots are queued to this thread in the order they were connected, so the result is read
    // before the thread object is deleted.
    connect(thread, &QThread::finished, this, [this, thread] { _take_loaded_sources(thread); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Turns a finished load into cards. Steps in order: drop a result that no longer belongs, bring
// rows up to date whose index jobs moved meanwhile, store the rows, settle tags and filter, then
// show. The empty state is judged by the project's rows, not by the filtered ones, so a filter
// that matches nothing leaves an empty list rather than the page for an empty project.
void ProjectView::_take_loaded_sources(SourceLoadThread* thread)
{
    const bool latest = _source_load == thread;
    if (latest)
        _source_load = nullptr;
    // A load for a project shown before the last switch: the switch started its own.
    if (!latest || _shutdown_started || thread->epoch != _project_epoch || !current_project
        || current_project->id != thread->project_id())
        return;
    SourceLoadThread::Result& result = thread->result();
    // A failed reload leaves the cards that are there. After a switch there are none, so the
    // result is taken even when it failed; otherwise the switch would stay marked as pending.
    if (result.loaded || _switch_load_pending) {
        std::vector<SourceCardRecord> records = std::move(result.records);
        // The rows the worker let through hold while the filter is still the one it used.
        const bool filter_held = result.loaded && _current_filter() == thread->filter();
        std::vector<SourceCardRecord> shown = filter_held ? std::move(result.shown) : std::vector<SourceCardRecord>();
        // A link can stand in both lists; its index check runs once and the second row takes the
        // stored answer.
        QHash<qint64, SourceCardRecord> rechecked;
        for (std::vector<SourceCardRecord>* list : {&records, &shown}) {
            for (SourceCardRecord& record : *list) {
                const qint64 link = record.source.project_source_id;
                if (!_links_changed_during_load.contains(link))
                    continue;
                // The row was read before the link's job started or ended; the columns that job
                // wrote are the ones this page holds.
                _take_held_retry_columns(record.source);
                if (!rechecked.contains(link)) {
                    std::vector<SourceCardRecord> one{record};
                    check_search_indexes(one);
                    rechecked.insert(link, one.front());
                }
                record.searchable = rechecked.value(link).searchable;
                record.index_outdated = rechecked.value(link).index_outdated;
            }
        }
        _links_changed_during_load.clear();
        _apply_page_flags(records);
        _apply_page_flags(shown);
        _all_sources = std::move(records);
        // The reference panels loaded the project themselves when it was switched to.
        const bool first_after_switch = std::exchange(_switch_load_pending, false);
        _sync_project_tags(result.loaded ? std::optional<QStringList>(result.tags) : std::nullopt);
        _refresh_active_tag_manager_dialog();
        // Asked a second time, because the tag steps just above run between the first comparison
        // and the display. Rows filtered for another choice are dropped and the filter runs here
        // instead.
        if (!filter_held || _current_filter() != thread->filter())
            shown = _filtered_sources();
        _update_empty_state(_all_sources.empty());
        _rebuild_cards(shown);
        _update_project_summary(result.loaded ? std::optional<ReadingStats>(result.stats) : std::nullopt);
        if (!first_after_switch)
            _schedule_reference_refresh();
        if (thread->ensure_indexed)
            _ensure_ready_sources_indexed(_all_sources);
    }
    if (_source_reload_wanted)
        _start_source_load();
}

void ProjectView::schedule_sources_refresh(bool ensure_indexed)
{
    _scheduled_refresh_ensure_indexed = _scheduled_refresh_ensure_indexed || ensure_indexed;
    _sources_refresh_timer->start();
}

void ProjectView::_run_scheduled_sources_refresh()
{
    const bool ensure_indexed = std::exchange(_scheduled_refresh_ensure_indexed, false);
    refresh_sources(ensure_indexed);
}

void ProjectView::_schedule_reference_refresh()
{
    _reference_refresh_timer->start();
}

// Shows either the empty state or the list. isHidden() tells a widget's own setting, while
// isVisible() would be false for both as long as the page itself is not on screen and would make
// the comparison useless. Without an argument the cards in the layout decide.
void ProjectView::_update_empty_state(std::optional<bool> empty)
{
    const bool nothing = empty.value_or(cards().isEmpty());
    if (empty_state->isHidden() == nothing || scroll_area->isHidden() != nothing) {
        empty_state->setVisible(nothing);
        scroll_area->setVisible(!nothing);
        library_container->layout()->activate();
    }
}

// Reads the colours from the settings, where they are stored by project id written as text:
// project 7 looks under "7" for an object that maps tag to colour. A missing or wrongly typed
// level leaves the map empty, and an entry that is not a string is skipped, so a damaged setting
// costs colours and not the page.
void ProjectView::_load_project_tag_colors()
{
    _project_tag_colors.clear();
    if (!current_project)
        return;
    const SettingsRecord settings = load_settings();
    const auto all = settings.find("project_tag_colors");
    if (all == settings.end() || !all->is_object())
        return;
    const auto colors = all->find(QString::number(current_project->id).toStdString());
    if (colors == all->end() || !colors->is_object())
        return;
    for (auto it = colors->begin(); it != colors->end(); ++it) {
        if (it.value().is_string())
            _project_tag_colors.insert(QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>()));
    }
}

// Stops the timer first: this call does what a waiting request asked for, so the panels are not
// loaded twice.
void ProjectView::_refresh_reference_panels()
{
    _reference_refresh_timer->stop();
    bibliography_panel->refresh_status_in_background();
    citation_history_panel->request_reload(true);
}

void ProjectView::refresh_citations()
{
    _refresh_reference_panels();
}

void ProjectView::handle_citation_added(qint64 project_id, qint64 source_id, qint64 citation_id)
{
    if (!current_project || current_project->id != project_id)
        return;
    // The panel announces the change, which refreshes the bibliography's state.
    citation_history_panel->handle_citation_added(project_id, source_id, citation_id);
}

// The pointer leads into _all_sources and is good until that list is replaced, so use it at once
// and do not keep it across a call that may take a new load.
const SourceCardRecord* ProjectView::_find_source(std::optional<qint64> source_id) const
{
    if (!source_id)
        return nullptr;
    for (const SourceCardRecord& record : _all_sources) {
        if (record.source.source.id == *source_id)
            return &record;
    }
    return nullptr;
}

bool ProjectView::_source_requires_ocr_before_auto_index(const SourceRecord* source)
{
    return card_display::_source_requires_ocr_before_auto_index(source);
}

// ---- Later concerns of the page: present, inactive until their parts exist ----------------------

void ProjectView::_edit_source_metadata(qint64 source_id)
{
    _import_pipeline->_show_edit_metadata_placeholder(source_id);
}

void ProjectView::_set_reading_status(qint64 project_source_id, const QString& status)
{
    _import_pipeline->_update_reading_status(project_source_id, status);
}

void ProjectView::_remove_source(qint64 source_id)
{
    if (!current_project)
        return;
    // Asked on the next turn: the request comes from a card's menu, and the question's loop must
    // not run under a card that a refresh may replace meanwhile.
    QTimer::singleShot(0, this, [this, source_id, project_id = current_project->id] {
        if (!current_project || current_project->id != project_id || !_confirm_source_removal(source_id))
            return;
        // The question's loop may have seen the project change.
        if (current_project && current_project->id == project_id)
            _import_pipeline->_remove_source(source_id);
    });
}

void ProjectView::_enqueue_pdf_imports(const QStringList& paths)
{
    _process_files(paths);
}

void ProjectView::_process_files(const QStringList& file_paths)
{
    _import_pipeline->_process_files(file_paths);
}

void ProjectView::_start_metadata_processing(qint64 source_id)
{
    _import_pipeline->_start_metadata_processing(source_id);
}

// ---- Semantic index status and the status strip -------------------------------------------------

void ProjectView::_sync_semantic_index_status()
{
    semantic_index_status->set_snapshot(current_project ? _coordinator->snapshot(current_project->id) : std::nullopt);
    _update_status_strip_visibility();
}

void ProjectView::_on_semantic_progress(const SemanticIndexProgressSnapshot& snapshot)
{
    // The strip shows what the coordinator reports for the shown project, which need not be the
    // build this snapshot belongs to.
    Q_UNUSED(snapshot);
    _sync_semantic_index_status();
}

// Asks isHidden(), not isVisible(): the three parts are children of the strip, and with the strip
// hidden they all count as not visible, so it could not come back once it had gone.
void ProjectView::_update_status_strip_visibility()
{
    const bool any = !processing_badge->isHidden() || !search_status_label->isHidden() || !semantic_index_status->isHidden();
    toolbar_status_strip->setVisible(any);
}

// ---- Exact search: detaching and the field ------------------------------------------------------

void ProjectView::_on_search_text_changed(const QString& text)
{
    Q_UNUSED(text);
    _update_clear_button();
    // Filtering the cards waits for a pause in typing, as the search does.
    _filter_debounce_timer->start();
    _schedule_search();
}

void ProjectView::_update_clear_button()
{
    search_clear_button->setVisible(!text::strip(search_input->text()).isEmpty());
}

// Cuts the search loose from the project being left. Timers are stopped, running search threads
// are asked to end without being waited for, and the request number moves on so that what they
// still deliver can be told from a new search.
void ProjectView::_detach_exact_search()
{
    _search_debounce_timer->stop();
    _filter_debounce_timer->stop();
    ++_search_request_id;
    for (QThread* thread : std::as_const(_active_search_threads))
        thread->requestInterruption();
    {
        // Without the blockers, clearing would run _on_search_text_changed and start the timers
        // again that were stopped above. The clear button depends on that same slot, so it is
        // updated by hand at the end.
        const QSignalBlocker field_blocker(search_field);
        const QSignalBlocker input_blocker(search_input);
        search_input->clear();
    }
    {
        // Blocked as well: the change would call _apply_filters at once, on the rows of the
        // project being left.
        const QSignalBlocker blocker(status_filter);
        status_filter->setCurrentIndex(0);
    }
    _reset_search_ui();
    _search_in_flight = false;
    _inflight_search_query.clear();
    _pending_search_query.clear();
    _update_clear_button();
}

// ---- Toast ---------------------------------------------------------------------------------------

void ProjectView::_show_toast(const QString& message, const QString& kind, int timeout_ms)
{
    QWidget* host = window() ? window() : this;
    if (!_toast_notification || _toast_notification->parentWidget() != host) {
        if (_toast_notification)
            _toast_notification->deleteLater();
        _toast_notification = new ToastNotification(host);
    }
    _toast_notification->show_message(message, timeout_ms, kind);
}

void ProjectView::_on_bibliography_feedback(const QString& message, const QString& kind)
{
    const bool known = kind == QLatin1String("success") || kind == QLatin1String("warning") || kind == QLatin1String("error");
    _show_toast(message, known ? kind : QStringLiteral("accent"), BIBLIOGRAPHY_FEEDBACK_TIMEOUT_MS);
}

// ---- Drag and drop -------------------------------------------------------------------------------

QStringList ProjectView::_pdf_paths_from_mime(const QMimeData* mime)
{
    // Takes local files by name alone, without opening them: a drop of Paper.PDF, notes.txt and a
    // web link yields Paper.PDF. A drop with no such file gives an empty list, which the three
    // handlers below take as not theirs.
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
            paths << path;
    }
    return paths;
}

void ProjectView::dragEnterEvent(QDragEnterEvent* event)
{
    if (_pdf_paths_from_mime(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void ProjectView::dragMoveEvent(QDragMoveEvent* event)
{
    if (_pdf_paths_from_mime(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void ProjectView::dropEvent(QDropEvent* event)
{
    const QStringList paths = _pdf_paths_from_mime(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    _enqueue_pdf_imports(paths);
}

// ---- Workers -------------------------------------------------------------------------------------

void ProjectView::_track_thread(QList<QThread*>& list, QThread* thread)
{
    // The lambda holds the list by reference, so the list has to be a member that lives as long as
    // the page. finished covers a normal end and destroyed a thread that was deleted without
    // having run; when both arrive, the second removal finds nothing. The pointer is merely
    // compared there, not followed.
    list.append(thread);
    auto forget = [this, &list, thread] {
        list.removeAll(thread);
        _update_processing_label();
    };
    connect(thread, &QThread::finished, this, forget);
    connect(thread, &QObject::destroyed, this, forget);
    _update_processing_label();
}

void ProjectView::_deliver_worker_result(const std::function<void()>& apply)
{
    if (_shutdown_started)
        return;
    apply();
}

// The flag goes up first, so that nothing set off by the closing window can start a new load; it
// stays up until resume_workers. The page's own threads are asked to stop and not waited for,
// which is the part shutdown_workers adds.
void ProjectView::request_workers_stop()
{
    _shutdown_started = true;
    if (_semantic_dialog) {
        // The member is cleared before the window is closed, so code run by the closing finds no
        // window to work with; the guarded pointer tells whether the window still exists after its
        // workers were stopped.
        QPointer<QWidget> dialog = _semantic_dialog;
        _semantic_dialog.clear();
        if (auto* search_window = qobject_cast<SemanticSearchWindow*>(dialog.data()))
            search_window->shutdown_workers(3000);
        if (dialog)
            dialog->close();
    }
    // Waiting index jobs never start, and no automatic retry fires any more.
    _waiting_index_jobs.clear();
    for (QTimer* timer : std::as_const(_index_retry_timers))
        timer->stop();
    const QList<QList<QThread*>*> interruptible{&_import_threads, &_processing_threads, &_indexing_threads,
                                                &_active_search_threads, &_source_load_threads};
    for (QList<QThread*>* list : interruptible) {
        for (QThread* thread : std::as_const(*list))
            thread->requestInterruption();
    }
    for (QThread* thread : std::as_const(_ocr_threads)) {
        if (auto* ocr = qobject_cast<OCRProcessingThread*>(thread))
            ocr->cancel();
        thread->requestInterruption();
    }
}

void ProjectView::resume_workers()
{
    // The stop closed every database connection, also the one the history keeps.
    if (!citation_history_panel->connection || citation_history_panel->connection->is_closed())
        citation_history_panel->connection = DatabaseManager::connect();
    // Queued, so that results and finished signals already waiting in the event loop are handled
    // first, while the flag still makes the page drop them. Lowering it directly would let rows
    // from the old data through. If two resumes are queued, the second finds the flag down and
    // does nothing.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!_shutdown_started)
                return;
            // Every worker has ended: what they had started or queued belongs to the data from
            // before the stop, whose row ids a new database gives out again.
            _indexing_project_sources.clear();
            _pending_index_jobs = 0;
            _clear_indexing_retry_state();
            _waiting_index_jobs.clear();
            _import_pipeline->resume_after_stop();
            _shutdown_started = false;
            _update_processing_label();
        },
        Qt::QueuedConnection);
}

// A finished thread can still stand in its list until the queued removal runs, so the threads are
// asked one by one whether they run.
QList<QPair<QString, QThread*>> ProjectView::running_workers() const
{
    const QList<QPair<QString, const QList<QThread*>*>> lists{
        {QStringLiteral("import"), &_import_threads},
        {QStringLiteral("metadata lookup"), &_processing_threads},
        {QStringLiteral("indexing"), &_indexing_threads},
        {QStringLiteral("exact search"), &_active_search_threads},
        {QStringLiteral("OCR"), &_ocr_threads},
        {QStringLiteral("source loading"), &_source_load_threads}};
    QList<QPair<QString, QThread*>> running;
    for (const auto& [kind, list] : lists) {
        for (QThread* thread : *list) {
            if (thread->isRunning())
                running.append({kind, thread});
        }
    }
    return running;
}

// One deadline covers the whole page, not each thread: with 10000 ms and a first thread that takes
// 4 seconds, 6 are left for the rest. A negative bound counts as zero, and no value waits without
// limit. After the deadline the loop goes on with waits that return at once, so the answer is true
// when no wait ran out.
bool ProjectView::shutdown_workers(std::optional<int> deadline_ms)
{
    const QDeadlineTimer deadline = deadline_ms ? QDeadlineTimer(std::max(0, *deadline_ms))
                                                : QDeadlineTimer(QDeadlineTimer::Forever);
    request_workers_stop();

    bool all_stopped = true;
    const QList<QList<QThread*>*> all{&_import_threads, &_processing_threads, &_indexing_threads,
                                      &_active_search_threads, &_ocr_threads, &_source_load_threads};
    for (QList<QThread*>* list : all) {
        const QList<QThread*> threads = *list;
        for (QThread* thread : threads) {
            if (thread->isRunning() && !thread->wait(deadline))
                all_stopped = false;
        }
    }
    return all_stopped;
}

void ProjectView::closeEvent(QCloseEvent* event)
{
    shutdown_workers();
    _remove_app_event_filter();
    QWidget::closeEvent(event);
}

// ---- Cards -----------------------------------------------------------------------------------------

QList<SourceCard*> ProjectView::cards() const
{
    QList<SourceCard*> result;
    for (int i = 0; i < cards_layout->count(); ++i) {
        if (auto* card = qobject_cast<SourceCard*>(cards_layout->itemAt(i)->widget()))
            result << card;
    }
    return result;
}

// Works out the width that the cards will have once laid out. Given the cards to be shown, it
// foresees the scroll bar, which the viewport does not reflect yet: ten cards of 72 pixels need
// 720 + 9 x 12 = 828, and in an area 600 high that calls for a bar. With 900 pixels of width and a
// bar of 14, 886 - 24 = 862 remain, then clamped to the limits. Without cards the viewport's
// present width is used.
int ProjectView::_compute_card_width(const QList<SourceCard*>& pending) const
{
    if (!scroll_area)
        return _MAX_CARD_WIDTH;
    int available = 0;
    if (pending.isEmpty()) {
        available = scroll_area->viewport()->width();
    } else {
        const QRect contents = scroll_area->contentsRect();
        available = contents.width();
        int total_height = 0;
        for (const SourceCard* card : pending)
            total_height += card->height();
        total_height += CARD_SPACING * (static_cast<int>(pending.size()) - 1);
        if (contents.height() > 0 && total_height > contents.height()) {
            int bar = scroll_area->verticalScrollBar()->sizeHint().width();
            if (bar <= 0)
                bar = scroll_area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_area);
            available -= bar;
        }
    }
    // So little width means that the area has not been laid out yet; the larger of two widget
    // widths stands in, and the clamp keeps the result usable.
    if (available <= CARD_SIDE_ALLOWANCE)
        available = std::max(scroll_area->width(), cards_container->width());
    return std::clamp(available - CARD_SIDE_ALLOWANCE, _MIN_CARD_WIDTH, _MAX_CARD_WIDTH);
}

// Gives the cards one common width for their right column, the widest that any of them asks for.
// Measurements are kept in right_hint, where -1 means not measured; _place_cards and the layout
// pass reset it when a card's width changes. A card missing from the map, or no longer the one the
// map holds, is measured without storing. When no card asks for a width, the common value is taken
// away.
void ProjectView::_align_right_columns(const QList<SourceCard*>& cards)
{
    int widest = 0;
    for (SourceCard* card : cards) {
        auto entry = _cards_by_source.find(card->source_id());
        if (entry == _cards_by_source.end() || entry->card != card) {
            widest = std::max(widest, card->desktop_right_column_width_hint());
            continue;
        }
        if (entry->right_hint < 0)
            entry->right_hint = card->desktop_right_column_width_hint();
        widest = std::max(widest, entry->right_hint);
    }
    const std::optional<int> shared = widest > 0 ? std::optional<int>(widest) : std::nullopt;
    for (SourceCard* card : cards)
        card->set_desktop_right_column_width(shared);
}

void ProjectView::_connect_card(SourceCard* card)
{
    connect(card, &SourceCard::open_requested, this, &ProjectView::source_open_requested);
    connect(card, &SourceCard::side_by_side_requested, this, &ProjectView::side_by_side_requested);
    // A card replaced by a refresh is deleted only once its own handlers have returned; what
    // opens a dialog from a child button's handler, where the card cannot tell, is queued.
    connect(card, &SourceCard::edit_metadata_requested, this, &ProjectView::_edit_source_metadata, Qt::QueuedConnection);
    connect(card, &SourceCard::manage_tags_requested, this, &ProjectView::_manage_source_tags, Qt::QueuedConnection);
    connect(card, &SourceCard::reading_status_changed, this, &ProjectView::_set_reading_status);
    connect(card, &SourceCard::remove_requested, this, &ProjectView::_remove_source);
    connect(card, &SourceCard::retry_index_requested, this, &ProjectView::_retry_index_for_source);
    connect(card, &SourceCard::ocr_requested, this, &ProjectView::_start_ocr_for_source, Qt::QueuedConnection);
    connect(card, &SourceCard::popup_started, this, &ProjectView::_popup_started);
    connect(card, &SourceCard::popup_finished, this, &ProjectView::_popup_finished);
}

// Joins the values by which a card's look is judged into one text; an equal text means the card
// can stay, a different one has it replaced. A new field shown on the card has to be added here,
// or its changes would not appear. Whether a text exists is kept: a missing title gives "-", an
// empty one "=", and a title that is itself a dash "=-".
QString ProjectView::_card_signature(const SourceCardRecord& record)
{
    const ProjectSourceRecord& row = record.source;
    const SourceRecord& source = row.source;
    const auto optional_text = [](const std::optional<QString>& value) {
        return value ? QLatin1Char('=') + *value : QStringLiteral("-");
    };
    const QChar separator(0x1F);
    return QStringList{QString::number(row.project_source_id),
                       optional_text(source.title),
                       source.file_path,
                       optional_text(source.authors),
                       source.year ? QString::number(*source.year) : QStringLiteral("-"),
                       optional_text(row.tags),
                       row.reading_status,
                       QString::number(source.unreadable),
                       QString::number(source.ocr_required),
                       QString::number(source.ocr_processed),
                       QString::number(row.metadata_pending),
                       QString::number(row.project_usage_count),
                       QString::number(int(record.indexing)),
                       QString::number(int(record.index_blocked)),
                       QString::number(int(record.searchable)),
                       record.ocr_enabled ? QString::number(int(*record.ocr_enabled)) : QStringLiteral("-")}
        .join(separator);
}

// Names what the cards have in common: project, citation format, languages and tag colours.
// _rebuild_cards compares it as a whole, and a difference discards the cards in the map, since
// they were built for the earlier state.
QString ProjectView::_card_context_key() const
{
    QStringList parts;
    if (current_project) {
        parts << QString::number(current_project->id) << current_project->citation_format
              << current_project->project_language;
    }
    parts << I18n::instance().current_language();
    QStringList colors;
    for (auto it = _project_tag_colors.cbegin(); it != _project_tag_colors.cend(); ++it)
        colors << it.key() + QLatin1Char('=') + it.value();
    // A hash gives its entries in no fixed order; unsorted, the same colours could yield another
    // key and throw away good cards.
    colors.sort();
    parts << colors;
    return parts.join(QChar(0x1F));
}

// The card comes out hidden, wired and styled but in no layout and in no map: the caller files it
// with its signature, and _place_cards or _replace_card shows it.
SourceCard* ProjectView::_make_card(const SourceCardRecord& record, int width)
{
    const ProjectRecord* project = current_project ? &*current_project : nullptr;
    auto* card = new SourceCard(record, _project_tag_colors, project, cards_container);
    ++_card_constructions;
    card->hide();
    card->setFixedWidth(width);
    // Styled here, inside the slice's time: left to its showing, the style of the card's whole
    // tree was worked out after the slice had stopped counting, and a slice ran over.
    card->ensurePolished();
    _connect_card(card);
    return card;
}

// Takes a card out of use without deleting it, since it may be the sender of the signal being
// handled. Callers remove it from the map or overwrite its entry. They also make sure that no
// popup is open: after the disconnect its popup_finished would not reach the page, and the depth
// count would stay up.
void ProjectView::_retire_card(SourceCard* card)
{
    card->hide();
    card->disconnect(this);
    _retired_cards << card;
    _card_retire_timer->start();
}

// Deletes cards until the time slice is used up, then passes the remaining ones on to the next
// turn. Guarded pointers are needed because a card can also go with its container in the meantime.
// With a popup open nothing is deleted; _popup_finished starts the timer again.
void ProjectView::_delete_retired_cards()
{
    // Old cards go in slices as well; one whose menu or handler is still running waits.
    if (_popup_depth > 0)
        return;
    QElapsedTimer budget;
    budget.start();
    QList<QPointer<SourceCard>> waiting;
    while (!_retired_cards.isEmpty()) {
        QPointer<SourceCard> card = _retired_cards.takeFirst();
        if (!card)
            continue;
        if (card->busy() || budget.elapsed() >= _CARD_SLICE_MS) {
            waiting << card;
            continue;
        }
        delete card.data();
    }
    _retired_cards = waiting;
    if (!_retired_cards.isEmpty())
        _card_retire_timer->start();
}

// A count rather than a flag, so that popups open at the same time are handled too. While it is
// above zero, the card list is neither rebuilt nor cleaned up.
void ProjectView::_popup_started()
{
    ++_popup_depth;
}

// Catches up on what was held back while popups were open. However many rebuilds were asked for,
// the flag leads to one, and it is lowered before that runs.
void ProjectView::_popup_finished()
{
    _popup_depth = std::max(0, _popup_depth - 1);
    if (_popup_depth > 0)
        return;
    if (std::exchange(_library_refresh_deferred, false)) {
        // After the popup's handler has returned, not inside it.
        QTimer::singleShot(0, this, [this] {
            _sync_project_tags();
            _apply_library_filters();
        });
    }
    if (!_retired_cards.isEmpty())
        _card_retire_timer->start();
}

// Estimates with a card height of 72 plus the gap of 12, so 84 pixels a row. A view of 600 pixels
// gives 600 / 84 = 7, plus 2 for rows cut at the edges, so 9; a view of 300 gives 5 and is raised
// to 8.
int ProjectView::_card_rows_in_view() const
{
    return std::max(8, scroll_area->viewport()->height() / (72 + CARD_SPACING) + 2);
}

// At the top of a 600 pixel view the reach is 1200, so 1200 / 84 + 2 = 16 rows; scrolled down by
// 840 it is 2040, which gives 26 rows.
int ProjectView::_card_rows_wanted() const
{
    // The part of the list in view, with another view's height below it ready for scrolling.
    const int reach = scroll_area->verticalScrollBar()->value() + 2 * scroll_area->viewport()->height();
    return std::max(_card_rows_in_view(), reach / (72 + CARD_SPACING) + 2);
}

// Starts the next slice when the scroll position asks for more rows than are listed. The listed
// number comes from a subtraction, which is right as long as _cards_to_build is exactly the tail
// of _card_order. A timer that is already running is left alone.
void ProjectView::_continue_card_slices()
{
    const std::size_t listed = _card_order.size() - _cards_to_build.size();
    if (!_cards_to_build.empty() && listed < static_cast<std::size_t>(_card_rows_wanted())
        && !_card_build_timer->isActive())
        _card_build_timer->start();
}

// Brings the list in line with the given rows while keeping the cards that still fit. A card with
// an equal signature is reused, a changed one is retired, and a missing one is built now or put
// off to a slice. With a popup open nothing is touched; the refresh is noted and made up for in
// _popup_finished.
void ProjectView::_rebuild_cards(const std::vector<SourceCardRecord>& sources)
{
    if (_popup_depth > 0) {
        _library_refresh_deferred = true;
        return;
    }
    _card_build_timer->stop();
    _cards_to_build.clear();

    const QString context = _card_context_key();
    if (context != _card_context) {
        _card_context = context;
        // Out of the layout first, so that hiding them does not lay the list out again each time.
        while (QLayoutItem* item = cards_layout->takeAt(0))
            delete item;
        for (const CardEntry& entry : std::as_const(_cards_by_source))
            _retire_card(entry.card);
        _cards_by_source.clear();
        _shown_cards.clear();
    }

    // On a shown page the list holds the cards from the top down to a view's height below the
    // visible part, never more: the visible part's cards are ready now, the rest come in slices
    // and, further down, as the list is scrolled. A card already listed stays (that costs
    // nothing); building or showing one costs, and a thousand of either would hold the window.
    const int provisional = _last_card_width.value_or(_compute_card_width({}));
    // A page that is not on screen builds its rows in one go, since no painting waits for it;
    // limits equal to the number of rows switch the slicing off.
    const bool sliced = isVisible();
    const std::size_t now_rows = sliced ? static_cast<std::size_t>(_card_rows_in_view()) : sources.size();
    const std::size_t wanted_rows = sliced ? static_cast<std::size_t>(_card_rows_wanted()) : sources.size();
    const QSet<SourceCard*> listed(_shown_cards.cbegin(), _shown_cards.cend());
    _card_order.clear();
    _card_order.reserve(sources.size());
    _cards_to_build.reserve(sources.size());
    QList<SourceCard*> shown;
    // Once one row is put off, the rows after it are put off too, even those with a fitting card.
    // If row 5 waited while row 6 was listed, the list would show them in the wrong order and the
    // count of listed rows would no longer mark where to go on.
    bool deferring = false;
    QElapsedTimer budget;
    budget.start();
    // Cards built in this call. The first one needed in view is built whatever the clock says, so
    // a call makes progress; after that half a slice is the limit.
    int made = 0;
    for (const SourceCardRecord& record : sources) {
        const qint64 id = record.source.source.id;
        const std::size_t row = _card_order.size();
        _card_order.push_back(id);
        const QString signature = _card_signature(record);
        auto found = _cards_by_source.find(id);
        if (found != _cards_by_source.end() && found->signature == signature) {
            if (!deferring && (row < now_rows || (row < wanted_rows && listed.contains(found->card)))) {
                shown << found->card;
                continue;
            }
        } else {
            // The old card's content is out of date. It leaves the map here and, not being in the
            // new list, is taken out of the layout by _place_cards.
            if (found != _cards_by_source.end()) {
                _retire_card(found->card);
                _cards_by_source.erase(found);
            }
            // The visible part's cards take slices of their own as well when they are many to
            // build; the list is painted once they are all there.
            if (!deferring && row < now_rows && (!sliced || made == 0 || budget.elapsed() < _CARD_SLICE_MS / 2)) {
                SourceCard* card = _make_card(record, provisional);
                _cards_by_source.insert(id, CardEntry{card, signature, -1});
                shown << card;
                ++made;
                continue;
            }
        }
        // From here on, in order, behind the cards listed.
        deferring = true;
        _cards_to_build.push_back(record);
    }
    // Sources that left the project take their cards with them; filtered-out ones keep theirs.
    if (_cards_by_source.size() > static_cast<qsizetype>(_all_sources.size())) {
        QSet<qint64> wanted;
        for (const SourceCardRecord& record : _all_sources)
            wanted.insert(record.source.source.id);
        for (auto it = _cards_by_source.begin(); it != _cards_by_source.end();) {
            if (wanted.contains(it.key())) {
                ++it;
                continue;
            }
            _retire_card(it->card);
            it = _cards_by_source.erase(it);
        }
    }
    _place_cards(shown);
    _hold_list_paint(sliced && !_cards_to_build.empty() && static_cast<std::size_t>(shown.size()) < now_rows);
    _continue_card_slices();
}

// The early return matters because switching updates back on repaints the container. The flag is
// also read by sources_loading, so a page with a held list still counts as loading.
void ProjectView::_hold_list_paint(bool hold)
{
    if (_visible_cards_pending == hold)
        return;
    _visible_cards_pending = hold;
    cards_container->setUpdatesEnabled(!hold);
}

// Builds as many waiting rows as fit in half a slice, at least one if more are wanted, and lists
// them behind the cards already there. It then lets _continue_card_slices decide whether another
// turn is needed, so building pauses once the wanted rows are listed and goes on with scrolling.
void ProjectView::_build_next_card_slice()
{
    if (_popup_depth > 0) {
        _library_refresh_deferred = true;
        return;
    }
    if (_cards_to_build.empty()) {
        _hold_list_paint(false);
        return;
    }
    const int width = _last_card_width.value_or(_compute_card_width({}));
    std::size_t listed = _card_order.size() - _cards_to_build.size();
    const std::size_t wanted_rows = static_cast<std::size_t>(_card_rows_wanted());
    QElapsedTimer budget;
    budget.start();
    QList<SourceCard*> shown = _shown_cards;
    std::size_t taken = 0;
    // Half the slice builds; the other half is the showing, in _place_cards.
    while (taken < _cards_to_build.size() && listed < wanted_rows
           && (taken == 0 || budget.elapsed() < _CARD_SLICE_MS / 2)) {
        const SourceCardRecord& record = _cards_to_build[taken++];
        const qint64 id = record.source.source.id;
        const QString signature = _card_signature(record);
        auto found = _cards_by_source.find(id);
        SourceCard* card = nullptr;
        if (found != _cards_by_source.end() && found->signature == signature) {
            card = found->card;
        } else {
            if (found != _cards_by_source.end())
                _retire_card(found->card);
            card = _make_card(record, width);
            // insert replaces the entry of a retired card under the same id, so nothing has to be
            // erased first; -1 marks the right column as not measured.
            _cards_by_source.insert(id, CardEntry{card, signature, -1});
        }
        if (card->width() != width)
            card->setFixedWidth(width);
        shown << card;
        ++listed;
    }
    _cards_to_build.erase(_cards_to_build.begin(), _cards_to_build.begin() + static_cast<std::ptrdiff_t>(taken));
    _place_cards(shown);
    if (_cards_to_build.empty() || listed >= static_cast<std::size_t>(_card_rows_in_view()))
        _hold_list_paint(false);
    _continue_card_slices();
}

// Makes the layout equal to the given list, then settles widths, right columns, visibility and the
// container's height. Widths are fixed before hidden cards are shown, and the layout is activated
// near the end, so that no card is painted at an in-between size.
void ProjectView::_place_cards(const QList<SourceCard*>& shown)
{
    // The layout is edited in place: only the cards that come, go or move are touched. The
    // cards keep their parent: reparenting walks the window's whole focus chain.
    if (shown != _shown_cards) {
        const QSet<SourceCard*> keep(shown.cbegin(), shown.cend());
        for (SourceCard* card : std::as_const(_shown_cards)) {
            if (!keep.contains(card)) {
                cards_layout->removeWidget(card);
                card->hide();
            }
        }
        // After step i the places 0 to i hold the right cards. From A, B, C to A, C, D: B has been
        // taken out above, A and C already stand where they should, and D is inserted at place 2,
        // in front of the stretch.
        for (qsizetype i = 0; i < shown.size(); ++i) {
            SourceCard* card = shown[i];
            QLayoutItem* item = cards_layout->itemAt(static_cast<int>(i));
            if (item && item->widget() == card)
                continue;
            if (cards_layout->indexOf(card) >= 0)
                cards_layout->removeWidget(card);
            cards_layout->insertWidget(static_cast<int>(i), card, 0, Qt::AlignHCenter);
        }
        _shown_cards = shown;
    }
    // Equal counts mean that the stretch is missing, as after the layout was emptied for a new
    // context; normally there is one item more than cards.
    if (cards_layout->count() == shown.size())
        cards_layout->addStretch(1);
    // Computed again from the real cards, because their heights decide whether a scroll bar takes
    // part of the width. Changing a card's width makes its measured right column stale, hence the
    // reset to -1.
    const int final_width = _compute_card_width(shown);
    for (SourceCard* card : shown) {
        if (card->width() != final_width || card->maximumWidth() != final_width) {
            card->setFixedWidth(final_width);
            auto entry = _cards_by_source.find(card->source_id());
            if (entry != _cards_by_source.end() && entry->card == card)
                entry->right_hint = -1;
        }
    }
    _align_right_columns(shown);
    for (SourceCard* card : shown) {
        if (card->isHidden())
            card->show();
    }
    if (tag_filter_bar->width() != final_width || tag_filter_bar->maximumWidth() != final_width)
        tag_filter_bar->setFixedWidth(final_width);
    _last_card_width = final_width;
    // The scroll area sizes the list a turn later; until then the layout would squeeze every
    // card into the old height (and draw them so, if painted meanwhile).
    const int needed = cards_layout->totalSizeHint().height();
    if (needed > cards_container->height())
        cards_container->resize(cards_container->width(), needed);
    cards_layout->activate();
    _sync_search_results_width();
}

// The page's own record of the automatic retries wins over the columns a load has read, which may
// be older. A link without a record gets a default entry, so its columns are reset rather than
// kept.
void ProjectView::_take_held_retry_columns(ProjectSourceRecord& row) const
{
    const IndexRetryEntry entry = _index_retry_state.value(row.project_source_id);
    row.index_attempt_count = entry.attempt_count;
    row.index_auto_retry_done = entry.auto_retry_done ? 1 : 0;
    row.index_blocked_after_failure = entry.blocked_after_failure ? 1 : 0;
    row.index_last_error_key = entry.last_error_key;
}

// Brings one row up to date after its index state changed, without loading the project again. The
// change is made on a copy and then stored, because the flag helpers take a list of records. A
// running load is told about the link, so that its older row does not undo this.
void ProjectView::_refresh_source_flags(qint64 project_source_id, bool recheck_index)
{
    if (_source_load)
        _links_changed_during_load.insert(project_source_id);
    for (SourceCardRecord& record : _all_sources) {
        if (record.source.project_source_id != project_source_id)
            continue;
        // The row's retry columns first: the flags are taken from them.
        std::vector<SourceCardRecord> one{record};
        _take_held_retry_columns(one.front().source);
        if (recheck_index)
            _apply_search_flags(one);
        else
            _apply_page_flags(one);
        record = std::move(one.front());
        // Rows still waiting to be built are copies, so they need the change as well; otherwise a
        // slice would build the card with the old state.
        for (SourceCardRecord& waiting : _cards_to_build) {
            if (waiting.source.project_source_id == project_source_id)
                waiting = record;
        }
        _refresh_card(record);
        return;
    }
}

// Limits how many visible cards are replaced in one turn, as a replacement costs a build and an
// alignment of the list. Within the limit the card changes at once; beyond it the source id joins
// a queue. A source without a card needs nothing, since its card will be built from the current
// row, and an id in the queue is not added twice.
void ProjectView::_refresh_card(const SourceCardRecord& record)
{
    const qint64 id = record.source.source.id;
    const auto found = _cards_by_source.constFind(id);
    if (found == _cards_by_source.cend() || _queued_card_refreshes.contains(id))
        return;
    // A card out of the list is only dropped, which costs nothing.
    if (!_shown_cards.contains(found->card)) {
        _replace_card(record);
        return;
    }
    if (_queued_card_refreshes.isEmpty() && _card_refreshes_this_turn < _CARD_REFRESHES_PER_TURN) {
        if (_replace_card(record)) {
            ++_card_refreshes_this_turn;
            // The next turn starts a new share.
            _card_refresh_timer->start();
        }
        return;
    }
    _queued_card_refreshes.append(id);
    _card_refresh_timer->start();
}

// Opens a new share for this turn. The timer is started again even with an empty queue if a card
// was replaced, because it takes one more run to set the count back to zero.
void ProjectView::_run_queued_card_refreshes()
{
    _card_refreshes_this_turn = 0;
    while (!_queued_card_refreshes.isEmpty() && _card_refreshes_this_turn < _CARD_REFRESHES_PER_TURN) {
        // The record as it is now: a later start or end of the same link is folded into one card.
        if (const SourceCardRecord* record = _find_source(_queued_card_refreshes.takeFirst())) {
            if (_replace_card(*record))
                ++_card_refreshes_this_turn;
        }
    }
    if (!_queued_card_refreshes.isEmpty() || _card_refreshes_this_turn > 0)
        _card_refresh_timer->start();
}

// Swaps one card in place and answers true when a visible card was built, which is what the
// callers count against their share. Equal signatures mean nothing to do. With a popup open the
// swap is put off as part of a full refresh, since the popup may belong to this very card.
bool ProjectView::_replace_card(const SourceCardRecord& record)
{
    const auto found = _cards_by_source.find(record.source.source.id);
    if (found == _cards_by_source.end())
        return false;
    const QString signature = _card_signature(record);
    if (found->signature == signature)
        return false;
    if (_popup_depth > 0) {
        _library_refresh_deferred = true;
        return false;
    }
    SourceCard* old = found->card;
    const qsizetype shown_index = _shown_cards.indexOf(old);
    const int layout_index = cards_layout->indexOf(old);
    if (shown_index < 0 || layout_index < 0) {
        // Hidden by the filters: it is built again with its new content when it shows.
        _retire_card(old);
        _cards_by_source.erase(found);
        return false;
    }
    SourceCard* card = _make_card(record, old->width() > 0 ? old->width() : _last_card_width.value_or(_MAX_CARD_WIDTH));
    *found = CardEntry{card, signature, -1};
    // The new card goes in at the old one's place and pushes it down by one; removing the old card
    // afterwards leaves the rest of the list where it was.
    cards_layout->insertWidget(layout_index, card, 0, Qt::AlignHCenter);
    cards_layout->removeWidget(old);
    _shown_cards[shown_index] = card;
    _retire_card(old);
    _align_right_columns(_shown_cards);
    card->show();
    return true;
}

// ---- Layout pass and results panel ------------------------------------------------------------------

void ProjectView::_schedule_layout_sync()
{
    // Restarted by each request: while a window is being dragged to a new size, the pass runs once
    // the requests pause.
    _layout_sync_timer->start();
}

// Applies a changed width to the listed cards in one go. The stored measurements of the right
// columns are dropped for the hidden cards too, because those will get another width when they
// return. An unset last width counts as changed.
void ProjectView::_run_layout_pass()
{
    const QList<SourceCard*> shown = cards();
    const int width = _compute_card_width(shown);
    if (width > 0 && width != _last_card_width) {
        _last_card_width = width;
        tag_filter_bar->setFixedWidth(width);
        for (SourceCard* card : shown)
            card->setFixedWidth(width);
        // Hidden cards take the width when they show again.
        for (CardEntry& entry : _cards_by_source)
            entry.right_hint = -1;
        _align_right_columns(shown);
    }
    _sync_search_results_width();
}

// Derives the floating panel's place from the library area. For 1000 by 800: 976 are available
// across, 88 percent are 880, capped at 840, so x is (1000 - 840) / 2 = 80; down, 70 percent are
// 560, within 360 and 720. The result is 840 by 560 at (80, 8). Below 520 pixels of available
// width or 360 of height the panel takes what is available.
QRect ProjectView::_search_panel_rect_for(int library_width, int library_height)
{
    const int available_width = std::max(280, library_width - 24);
    int width = available_width;
    if (available_width >= 520)
        width = std::min({SEARCH_PANEL_MAX_WIDTH, available_width, std::max(520, static_cast<int>(0.88 * library_width))});
    const int available_height = std::max(180, library_height - 16);
    int height = available_height;
    if (available_height >= 360)
        height = std::min(720, std::max(360, static_cast<int>(0.7 * library_height)));
    height = std::min(height, available_height);
    const int x = std::max(8, (library_width - width) / 2);
    return QRect(x, 8, width, height);
}

// Sizes the results panel and, if it is visible, brings it to the front, which its shadow follows
// through the z-order event. The geometry is compared with the last one, so repeated calls from
// the layout pass and _place_cards cost next to nothing. A library area without a size yet is
// skipped, as it would store a useless rectangle.
void ProjectView::_sync_search_results_width()
{
    const int w = library_container->width();
    const int h = library_container->height();
    if (w <= 0 || h <= 0)
        return;
    const QRect rect = _search_panel_rect_for(w, h);
    if (rect != _last_search_panel_geometry) {
        _last_search_panel_geometry = rect;
        // The panel floats over the library outside any layout, so nothing around it depends on
        // its size. A fixed size keeps it that way for Qt too: without it every change inside the
        // panel (a status text, a batch of cards) asks the whole page, and through it the window,
        // for a layout pass that lays out every word-wrapped label on the way.
        const int height = std::max(rect.height(), search_results_panel->layout()->totalMinimumSize().height());
        // The rectangle can be as narrow as 280, below the panel's own minimum of 320, so the
        // width is clamped once more.
        search_results_panel->setFixedSize(std::clamp(rect.width(), SEARCH_PANEL_MIN_WIDTH, SEARCH_PANEL_MAX_WIDTH), height);
        search_results_panel->move(rect.topLeft());
    }
    if (search_results_panel->isVisible())
        search_results_panel->raise();
}

// ---- Responsive rules ------------------------------------------------------------------------------

void ProjectView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _update_toolbar_responsiveness();
    _schedule_layout_sync();
    _continue_card_slices();
}

// Picks a toolbar mode from the page's width and applies it when it differs from the present one,
// or when forced because texts changed. The side panel is checked in either case, since it depends
// on the window's width, which can cross its own limit while the toolbar mode stays the same.
void ProjectView::_update_toolbar_responsiveness(bool force)
{
    const int w = width();
    const QString mode = w < _TOOLBAR_ULTRA_BREAKPOINT    ? QStringLiteral("ultra")
                         : w < _TOOLBAR_NARROW_BREAKPOINT ? QStringLiteral("narrow")
                                                          : QStringLiteral("wide");
    if (force || mode != _toolbar_responsive_mode) {
        _toolbar_responsive_mode = mode;
        const ToolbarModeSettings settings = toolbar_settings(mode);
        search_field->setMaximumWidth(settings.search_max_width);
        search_input->setMinimumWidth(settings.search_input_min_width);
        add_from_project_button->setText(QString());
        add_from_project_button->setFixedWidth(32);
        if (settings.icon_only) {
            semantic_search_button->setText(QString());
            semantic_search_button->setFixedWidth(36);
            semantic_search_beta_badge->hide();
        } else {
            semantic_search_button->setText(tr_key("semantic_search_title"));
            // Both limits are set again, because the fixed width of 36 from the icon-only mode had
            // set both to 36.
            semantic_search_button->setMinimumWidth(112);
            semantic_search_button->setMaximumWidth(220);
            semantic_search_beta_badge->show();
        }
        semantic_search_button->setToolTip(tr_key("semantic_beta_accessible_label"));
        semantic_search_button->setAccessibleName(tr_key("semantic_beta_accessible_label"));
        // The new widths take effect now rather than at the next layout request: a page switch
        // resizes the workspace and paints it in the same turn, which would otherwise show the
        // previous mode's squeezed button with the new text.
        semantic_search_control->layout()->activate();
        toolbar_frame->layout()->activate();
    }
    _apply_side_panel_layout(force);
    _schedule_layout_sync();
}

// In the wide layout the side panel is shown regardless; in the narrow one the user's choice
// decides, and it is remembered through a spell of wide layout. The pair of both answers is kept,
// so that a resize that changes neither leaves styles and widths alone.
void ProjectView::_apply_side_panel_layout(bool force)
{
    const QWidget* top = window();
    const int window_width = top ? top->width() : width();
    const bool narrow = window_width < _NARROW_LAYOUT_BREAKPOINT;
    const bool visible = !narrow || _side_panel_user_visible;
    _is_narrow_layout = narrow;
    _active_side_panel_visible = visible;
    const std::pair<bool, bool> state{narrow, visible};
    if (!force && _side_panel_layout_state == state)
        return;
    _side_panel_layout_state = state;
    side_panel_tabs->tabBar()->setExpanding(narrow);
    _apply_side_panel_style(narrow);
    if (visible) {
        side_panel_frame->setFixedWidth(narrow ? _NARROW_SIDE_PANEL_WIDTH : _WIDE_SIDE_PANEL_WIDTH);
        side_panel_frame->show();
    } else {
        side_panel_frame->hide();
    }
    _refresh_side_panel_toggle();
}

void ProjectView::_apply_side_panel_style(bool narrow)
{
    // Setting a sheet re-polishes the whole panel (the three tabs' contents) even when the text is
    // the one it has; the page's construction and each language change would pay that.
    const auto set_sheet = [](QWidget* widget, const QString& sheet) {
        if (widget->styleSheet() != sheet)
            widget->setStyleSheet(sheet);
    };
    set_sheet(side_panel_frame, QStringLiteral("QFrame#projectSidePanelFrame { background: #FFFFFF; border-left: none; }"));
    const int padding = narrow ? 8 : 14;
    const int margin = narrow ? 0 : 14;
    const int font_px = narrow ? 13 : 14;
    QString tab = QStringLiteral(
                      "QTabBar::tab { color: #6B7280; background: transparent; min-height: 40px; min-width: 0px;"
                      " padding: 0px %1px; margin-right: %2px; border: none; border-bottom: 2px solid transparent;"
                      " font-size: %3px; font-weight: 500;")
                      .arg(padding)
                      .arg(margin)
                      .arg(font_px);
    if (narrow) {
        // The 380 px panel less 2 px, shared by three tabs, less both paddings.
        const int tab_width = (_NARROW_SIDE_PANEL_WIDTH - 2) / 3 - 2 * padding;
        // (380 - 2) / 3 is 126, less 2 x 8 of padding gives 110 pixels. The sheet's width covers
        // the content without the padding, so three tabs come to 378 and fit without scroll
        // buttons, which are switched off.
        tab += QStringLiteral(" width: %1px; min-width: %1px; max-width: %1px;").arg(tab_width);
    }
    tab += QStringLiteral(" }");
    set_sheet(side_panel_tabs,
        QStringLiteral("QTabWidget#projectSideTabs, QTabWidget#projectSideTabs::pane { background: transparent; border: none; }"
                       " QTabWidget::tab-bar { left: 0px; } QTabBar { background: transparent; } ")
        + tab
        + QStringLiteral(" QTabBar::tab:selected { color: #4F46E5; font-weight: 600; border-bottom: 2px solid #4F46E5; }"
                         " QTabBar::tab:hover { color: #4F46E5; }"));
}

void ProjectView::_refresh_side_panel_toggle()
{
    side_panel_toggle_button->setVisible(_is_narrow_layout);
    side_panel_toggle_button->setEnabled(_is_narrow_layout);
    {
        const QSignalBlocker blocker(side_panel_toggle_button);
        side_panel_toggle_button->setChecked(_active_side_panel_visible);
    }
    if (_active_side_panel_visible) {
        side_panel_toggle_button->setIcon(build_stroke_icon(QStringLiteral("left"), QStringLiteral("#4F46E5"), 16, 1.8));
        side_panel_toggle_button->setToolTip(tr_key("hide_side_panel"));
        side_panel_toggle_button->setAccessibleName(tr_key("hide_side_panel"));
    } else {
        side_panel_toggle_button->setIcon(build_stroke_icon(QStringLiteral("right"), QStringLiteral("#6B7280"), 16, 1.8));
        side_panel_toggle_button->setToolTip(tr_key("show_side_panel"));
        side_panel_toggle_button->setAccessibleName(tr_key("show_side_panel"));
    }
}

// Stores the wish before the layout is applied, which reads it. The card area changes width along
// with the panel, so a layout pass follows.
void ProjectView::_on_side_panel_toggled(bool checked)
{
    _side_panel_user_visible = checked;
    _apply_side_panel_layout();
    _schedule_layout_sync();
}

// ---- Application-wide event filter ------------------------------------------------------------------

void ProjectView::_install_app_event_filter()
{
    if (_app_event_filter_installed || !qApp)
        return;
    qApp->installEventFilter(this);
    _app_event_filter_installed = true;
}

void ProjectView::_remove_app_event_filter()
{
    if (!_app_event_filter_installed)
        return;
    if (qApp)
        qApp->removeEventFilter(this);
    _app_event_filter_installed = false;
}

// Sees the events of the whole application, so it sorts by type first and passes everything on: it
// watches and does not consume.
bool ProjectView::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::Resize || type == QEvent::Show) {
        if (watched == library_container || (scroll_area && watched == scroll_area->viewport()))
            _schedule_layout_sync();
        return QWidget::eventFilter(watched, event);
    }
    const bool press = type == QEvent::MouseButtonPress;
    if (type == QEvent::FocusIn || press) {
        // Coming back to the field reopens the results. If the text is the one searched last and
        // its results are still held, they are shown at once; otherwise a search starts on the
        // next turn, after the present event has been handled.
        if (watched == search_input && search_results_panel->isHidden()) {
            const QString query = text::strip(search_input->text());
            if (text::length(query) >= SEARCH_MIN_QUERY_LENGTH) {
                if (query == _last_search_query && !_search_results_cache.empty())
                    _show_cached_search_results();
                else
                    QTimer::singleShot(0, this, &ProjectView::_run_search);
            }
        }
    }
    // Qt delivers one press to the widget and, when it does not take it, to its parents: only the
    // press as it first arrives at a widget counts.
    if (press && watched->isWidgetType() && search_results_panel->isVisible()) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        QWidget* under = QApplication::widgetAt(mouse->globalPosition().toPoint());
        // A press in another window (the file dialog, a metadata form an import opened) is no
        // press beside the search: the results stay, or the page is left with nothing on it.
        const bool other_window = under && under->window() != window();
        // With no widget under the pointer the press counts as outside and closes the panel. A
        // press on the field or the panel, or on a child of either, keeps it open; one on a card
        // hides it and still reaches the card.
        if (!other_window
            && (!under || (!is_ancestor_or_self(search_field, under) && !is_ancestor_or_self(search_results_panel, under))))
            search_results_panel->hide();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace velmoran
