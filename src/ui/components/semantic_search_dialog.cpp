/*
 * Builds a non-modal search window for one project and connects its widgets to the index
 * coordinator, the install manager and a search thread. The constructor sets up services and
 * timers, builds the header, workspace, results pane and footer in that order, restores the last
 * model, and only then fills in texts and state. A query runs on one reusable search task whose
 * signals bring results, progress, failure or cancellation back to the dialog. Choosing another
 * model saves the choice, drops the old results and refreshes the state. Polling and animation
 * timers run while the window is on screen and stop when it is hidden or minimized.
 */
#include "ui/components/semantic_search_dialog.h"

#include "app_info.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "ui/app_icon.h"
#include "ui/components/search_field.h"
#include "ui/components/semantic_beta.h"
#include "ui/icons.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>

namespace velmoran {

namespace {

constexpr int HEADER_SIDE_MARGIN = 22;
// Used in two ways: as the validator's limit in code points and, doubled, as the line edit's limit
// in UTF-16 units. Change it here only, so that the two limits stay in step.
constexpr int QUERY_MAX_CODE_POINTS = 512;
constexpr std::array<const char*, 5> WAIT_KEYS{"semantic_search_wait_1", "semantic_search_wait_2",
                                               "semantic_search_wait_3", "semantic_search_wait_4",
                                               "semantic_search_wait_5"};
// One settings key for both directions: _model_selection_changed writes it and
// _choose_initial_model reads it back when the next dialog opens.
const QString LAST_MODEL_SETTING = QStringLiteral("semantic_last_model_code");
// Passed as the count in the label of the button that shows the first results. The label is
// rebuilt from this constant on each language change, so the number must not be typed into a
// translation.
constexpr int RESULT_PAGE_SIZE = 26;

// QLineEdit's own limit counts UTF-16 units; the query limit counts code points.
class CodePointLimitValidator : public QValidator {
public:
    CodePointLimitValidator(int limit, QObject* parent) : QValidator(parent), _limit(limit) {}
    // Invalid makes QLineEdit refuse the edit and keep the text it had. Intermediate is not
    // needed, since a shorter text, even an empty one, is already a complete query. With a limit
    // of 512, a text of 512 emoji of one code point each passes although it fills 1024 UTF-16
    // units, and one more is refused.
    State validate(QString& input, int&) const override
    {
        return text::length(input) <= _limit ? Acceptable : Invalid;
    }

private:
    int _limit;
};

// Push buttons inside a dialog are auto-default in Qt, so Enter in the query field could click one
// of them. Both flags are switched off to leave Enter to the dialog's own handling. The optional
// property is a boolean that style sheet selectors can match; null sets none.
QPushButton* make_button(QWidget* parent, const char* property)
{
    auto* button = new QPushButton(parent);
    button->setAutoDefault(false);
    button->setDefault(false);
    if (property)
        button->setProperty(property, true);
    return button;
}

// With plain false the label keeps Qt's automatic format, which renders text that looks like HTML
// as rich text. Pass true for labels that show text from outside the translations, such as task
// status or a source title.
QLabel* make_muted_label(QWidget* parent, bool plain, bool wrap)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("semanticMutedLabel"));
    if (plain)
        label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

// If the pattern cannot be filled, the raw pattern is returned, so a faulty translation shows its
// placeholders instead of leaving the label blank.
QString fill_dialog_text(const QString& pattern, const text::Placeholders& values)
{
    return text::format_named(pattern, values).value_or(pattern);
}

} // namespace

// A lookup that gives back the key itself is taken to mean that the language has no such text. For
// example, if semantic_cancel_search has no translation, the search button gets the text of cancel
// instead of the bare key.
QString _semantic_text(const I18n& i18n, const QString& key, const QString& fallback_key)
{
    const QString value = i18n.t(key);
    if (value != key)
        return value;
    return i18n.t(fallback_key);
}

// ---- Small widgets ---------------------------------------------------------------------------------

void _ElidingComboBox::paintEvent(QPaintEvent*)
{
    // Paints in two passes so that a long name ends in an ellipsis instead of being cut off. The
    // frame and arrow are drawn first with the text blanked, so the style cannot paint the full
    // name; then the label is drawn with the shortened text.
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QString full = option.currentText;
    option.currentText.clear();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Four pixels are kept free beside the text. In a very narrow combo box the difference could
    // go negative, for example 3 - 4 = -1, so it is held at 0.
    const int width = std::max(0, field.width() - 4);
    option.currentText = fontMetrics().elidedText(full, Qt::ElideRight, width);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

// With the list closed, a wheel turn over the combo box would change the selection while the user
// only wants to scroll the panel. Ignoring the event hands it on to the parent, so the surrounding
// area scrolls. With the list open, the base class scrolls the list as usual.
void _NoWheelComboBox::wheelEvent(QWheelEvent* event)
{
    if (view() && view()->isVisible()) {
        QComboBox::wheelEvent(event);
        return;
    }
    event->ignore();
}

// Reports no preferred width, so the content never asks the scroll area for more room and takes
// the width it is given. The height still comes from the layout and drives the vertical scroll
// bar.
QSize _VerticalScrollContent::sizeHint() const
{
    return {0, QWidget::sizeHint().height()};
}

// The minimum width has to be 0 as well: the scroll area that holds this content has its
// horizontal scroll bar switched off, so anything wider than the viewport would be out of reach.
QSize _VerticalScrollContent::minimumSizeHint() const
{
    return {0, QWidget::minimumSizeHint().height()};
}

// ---- Message boxes ---------------------------------------------------------------------------------

QMessageBox* _semantic_message_box(QWidget* parent, int icon, const QString& title, const QString& text,
                                   int buttons, const QString& informative_text, const QString& detailed_text)
{
    // Builds the box without showing it, so callers can still set default buttons or details
    // before exec(). The box is a child of parent, but a caller may delete it earlier, which also
    // takes it off the parent's list. Icon and buttons arrive as plain integers and are cast back
    // to the QMessageBox enums. Empty informative or detailed text leaves that section out.
    auto* box = new QMessageBox(parent);
    apply_popup_theme_compat(box);
    box->setIcon(static_cast<QMessageBox::Icon>(icon));
    box->setWindowTitle(title);
    // Outside text (error details) never renders as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (!informative_text.isEmpty())
        box->setInformativeText(informative_text);
    if (!detailed_text.isEmpty())
        box->setDetailedText(detailed_text);
    box->setStandardButtons(static_cast<QMessageBox::StandardButtons>(buttons));
    return box;
}

// Returns true only for a click on Yes or its keyboard equivalent. No is both the default and the
// escape button, so Enter, Escape and closing the box all count as a refusal, which suits
// questions asked before a costly or destructive step.
bool _ask_semantic_question(QWidget* parent, const QString& title, const QString& text)
{
    // The unique_ptr deletes the box as soon as the answer is in. Left to its parent, each
    // question asked would stay in memory until the parent window went away.
    std::unique_ptr<QMessageBox> box(_semantic_message_box(parent, QMessageBox::Question, title, text,
                                                           QMessageBox::Yes | QMessageBox::No));
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    return box->exec() == QMessageBox::Yes;
}

void _show_semantic_warning(QWidget* parent, const QString& title, const QString& text, const QString& details)
{
    std::unique_ptr<QMessageBox> box(_semantic_message_box(parent, QMessageBox::Warning, title, text));
    box->setDetailedText(details);
    box->exec();
}

// ---- Construction ----------------------------------------------------------------------------------

SemanticSearchDialog::SemanticSearchDialog(qint64 project_id, QWidget* /*caller*/)
    : SemanticSearchWindow(nullptr)
{
    // The base class gets a null parent and the caller argument is not used, so the window is not
    // a child of the window that opened it and is not deleted along with it.
    _project_id = project_id;
    i18n = &I18n::instance();
    // The install manager belongs to this dialog and is deleted with it. The coordinator is
    // fetched by reference from a global getter and only pointed to, so the dialog must not delete
    // it.
    manager = std::make_unique<SemanticInstallManager>();
    index_coordinator = &get_semantic_index_coordinator();
    connect(index_coordinator, &SemanticIndexCoordinator::progress_changed, this,
            &SemanticSearchDialog::_index_progress_reported);
    connect(index_coordinator, &SemanticIndexCoordinator::queue_changed, this,
            &SemanticSearchDialog::_index_queue_changed);
    connect(index_coordinator, &SemanticIndexCoordinator::job_finished, this,
            &SemanticSearchDialog::_index_job_finished);

    // One task object serves all searches of this dialog, so these connections are made once. It
    // is a QThread owned by the dialog: signals emitted from its run() are queued to the dialog's
    // own thread, where widgets may be touched. QThread::finished comes whatever the outcome was,
    // which makes its handler the place for clean-up common to success, failure and cancellation.
    _search_task = new _PersistentSemanticSearchTask(this);
    connect(_search_task, &_PersistentSemanticSearchTask::succeeded, this, &SemanticSearchDialog::_show_results);
    connect(_search_task, &_PersistentSemanticSearchTask::failed, this, &SemanticSearchDialog::_search_failed);
    connect(_search_task, &_PersistentSemanticSearchTask::cancelled_signal, this,
            &SemanticSearchDialog::_search_cancelled);
    connect(_search_task, &QThread::finished, this, &SemanticSearchDialog::_search_task_finished);
    connect(_search_task, &_PersistentSemanticSearchTask::progress_changed, this,
            &SemanticSearchDialog::_handle_search_progress);

    // Counts the time after which an unused search worker is released. The constant is in seconds
    // and the timer wants milliseconds, hence the factor; 60 seconds would give 60000. It is only
    // configured here, not started.
    _search_idle_timer = new QTimer(this);
    _search_idle_timer->setSingleShot(true);
    _search_idle_timer->setInterval(SemanticWorkerClient::IDLE_SECONDS * 1000);
    connect(_search_idle_timer, &QTimer::timeout, this, &SemanticSearchDialog::_release_idle_search_worker);
    // Repeats every 900 ms once started. showEvent and a return from the minimized state start it;
    // hideEvent and minimizing stop it, so a window that cannot be seen does not poll.
    _component_state_timer = new QTimer(this);
    _component_state_timer->setInterval(900);
    connect(_component_state_timer, &QTimer::timeout, this, &SemanticSearchDialog::_poll_component_state);

    // Both lists start with just the dialog's own project, which matches the scope combo box,
    // whose first entry is current_project.
    _scope_project_ids = {_project_id};
    _executed_project_ids = {_project_id};
    // Makes a zero-interval, one-time timer that calls a member function once control is back in
    // the event loop. Starting a timer that is already pending only restarts it, so several layout
    // requests made in one go end in a single pass, after Qt has dealt with the changes that
    // caused them.
    const auto single_shot = [this](auto handler) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(0);
        connect(timer, &QTimer::timeout, this, handler);
        return timer;
    };
    _status_geometry_timer = single_shot(&SemanticSearchDialog::_apply_scheduled_status_card_geometry);
    _status_geometry_settle_timer = single_shot(&SemanticSearchDialog::_settle_status_card_geometry);
    _config_geometry_timer = single_shot(&SemanticSearchDialog::_apply_scheduled_config_geometry);
    _config_geometry_settle_timer = single_shot(&SemanticSearchDialog::_settle_config_geometry);

    setObjectName(QStringLiteral("semanticSearchDialog"));
    setProperty("windowPlacementKey", QStringLiteral("semantic_search"));
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(true);
    setModal(false);
    // setWindowFlags replaces the whole set, so the title bar, system menu and close button have
    // to be named along with minimize and maximize. It also hides a window that is already
    // showing, which is why it belongs in construction.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    resize(960, 680);
    setMinimumSize(680, 520);
    apply_dialog_icon(this);

    auto* shell = new QVBoxLayout(this);
    shell->setContentsMargins(0, 0, 0, 0);
    shell->setSpacing(0);
    // The order of the build calls matters. The results pane is placed in the workspace widget and
    // its grid, and the footer step uses the progress bar that the workspace step creates, so
    // neither can move ahead of _build_workspace.
    _build_header();
    shell->addWidget(header_widget);
    _build_workspace();
    _build_results_pane();
    shell->addWidget(workspace, 1);
    _build_footer();
    shell->addLayout(footer_layout);

    // Runs after the combo box is filled and connected but before _construction_complete is set.
    // The selection change it may cause is therefore saved, yet does not go on to clear results or
    // refresh a half-built window.
    _choose_initial_model();
    connect(i18n, &I18n::language_changed, this, &SemanticSearchDialog::retranslate_ui);

    // The breakpoints apply to the width inside the header's side margins, not to the window
    // width. At the initial 960 pixels that is 960 - 2 * 22 = 916, exactly the entry width of
    // wide; at the minimum of 680 it is 636, which is narrow. Changing the margin or the initial
    // size can thus change the mode the window opens in.
    _responsive = new ResponsiveModeController({{0, QStringLiteral("narrow")}, {716, QStringLiteral("medium")},
                                                {916, QStringLiteral("wide")}},
                                               20, 0, this);
    // A jump from narrow to just short of the wide entry width lands in medium, not wide.
    _responsive->set_rise_to_entered_mode(true);
    // Connected ahead of the first update_width, so that a mode change reported by that call
    // already reaches _apply_responsive_mode.
    connect(_responsive, &ResponsiveModeController::mode_changed, this, &SemanticSearchDialog::_apply_responsive_mode);
    _responsive->update_width(std::max(0, width() - 2 * HEADER_SIDE_MARGIN), true);

    // The widgets were created without texts, so this first call gives them their labels. It comes
    // before the state calls because those build on a window that is already labelled and laid out
    // for its mode.
    retranslate_ui();
    _follow_model_manager();
    _refresh_state();
    _set_idle_view_state();
    _sync_busy_controls();
    _sync_selected_model_operation();
    // Set last. Up to here _model_selection_changed stops after saving the choice and
    // _sync_tab_order does nothing, because both would otherwise work on state that is not yet set
    // up.
    _construction_complete = true;
}

SemanticSearchDialog::~SemanticSearchDialog()
{
    // The translation object is shared and outlives this window. Cutting the link first keeps a
    // language change from calling retranslate_ui while the window is being taken down.
    disconnect(i18n, nullptr, this, nullptr);
    if (_search_task && _search_task->isRunning()) {
        // Never destroy a running thread: let it end on its own and delete itself then.
        _search_task->cancel();
        // Blocks the calling thread for up to three seconds. If the search ends in that time, the
        // task is still a child of the dialog and is deleted with it in the normal way.
        if (!_search_task->wait(3000)) {
            Logger(QStringLiteral("velmoran.ui.semantic_search"))
                .warning(QStringLiteral("Semantic search thread still running while its window is deleted."));
            _search_task->disconnect(this);
            // Taking the task off the dialog's child list is the key step: QObject deletes its
            // children, and destroying a QThread that still runs aborts the program. Its signals
            // to the dialog are dropped first, as their receiver is about to vanish.
            _search_task->setParent(nullptr);
            connect(_search_task, &QThread::finished, _search_task, &QObject::deleteLater);
        }
    }
}

void SemanticSearchDialog::_build_header()
{
    // The title row is item 0 of the header layout and the feedback status label follows it.
    // _reflow_beta_header relies on this order when it moves the feedback button to position 1,
    // between the two.
    header_widget = new QWidget(this);
    header_widget->setObjectName(QStringLiteral("semanticDialogHeader"));
    header_layout = new QVBoxLayout(header_widget);
    header_layout->setContentsMargins(HEADER_SIDE_MARGIN, 18, HEADER_SIDE_MARGIN, 0);
    header_layout->setSpacing(10);

    title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(12);
    title_group = new QHBoxLayout();
    title_group->setContentsMargins(0, 0, 0, 0);
    title_group->setSpacing(8);
    title_label = new QLabel(header_widget);
    title_label->setObjectName(QStringLiteral("settingsPageTitle"));
    title_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    beta_badge = new SemanticBetaBadge(header_widget);
    title_group->addWidget(title_label);
    title_group->addWidget(beta_badge, 0, Qt::AlignVCenter);
    title_group->addStretch();
    title_row->addLayout(title_group, 1);
    feedback_link = make_button(header_widget, "secondary");
    feedback_link->setObjectName(QStringLiteral("semanticFeedbackButton"));
    feedback_link->setFocusPolicy(Qt::StrongFocus);
    feedback_link->setCursor(Qt::PointingHandCursor);
    feedback_link->setMinimumHeight(36);
    feedback_link->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    feedback_link->setIcon(build_stroke_icon(QStringLiteral("semantic_search"), QStringLiteral("#4F46E5"), 16, 1.7));
    feedback_link->setIconSize(QSize(16, 16));
    connect(feedback_link, &QPushButton::clicked, this, &SemanticSearchDialog::_open_feedback_email);
    title_row->addWidget(feedback_link, 0, Qt::AlignRight);
    header_layout->addLayout(title_row);

    feedback_status_label = make_muted_label(header_widget, true, true);
    feedback_status_label->setMinimumWidth(0);
    // With an ignored horizontal size hint the label takes the width it is given and wraps. A long
    // message or translation therefore cannot push the window wider.
    feedback_status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
    feedback_status_label->setAlignment(Qt::AlignRight);
    feedback_status_label->hide();
    header_layout->addWidget(feedback_status_label);

    intro_frame = new QFrame(header_widget);
    intro_frame->setObjectName(QStringLiteral("semanticIntroCard"));
    auto* intro_layout = new QVBoxLayout(intro_frame);
    intro_layout->setContentsMargins(14, 10, 14, 10);
    intro_layout->setSpacing(4);
    privacy_label = make_muted_label(intro_frame, false, true);
    development_note = make_muted_label(intro_frame, false, true);
    for (QLabel* label : {privacy_label, development_note}) {
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
        intro_layout->addWidget(label);
    }
    header_layout->addWidget(intro_frame);
}

void SemanticSearchDialog::_build_workspace()
{
    // Fills the left column of the workspace grid: a scroll area with the model card above the
    // search scope card. The right column stays empty until _build_results_pane adds its panel.
    workspace = new QWidget(this);
    workspace->setObjectName(QStringLiteral("semanticWorkspace"));
    workspace_layout = new QGridLayout(workspace);
    workspace_layout->setContentsMargins(22, 12, 22, 10);
    workspace_layout->setHorizontalSpacing(12);
    workspace_layout->setVerticalSpacing(10);

    content_scroll = new QScrollArea(workspace);
    content_scroll->setObjectName(QStringLiteral("semanticDialogScroll"));
    content_scroll->setWidgetResizable(true);
    content_scroll->setFrameShape(QFrame::NoFrame);
    content_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content_scroll->viewport()->setAttribute(Qt::WA_StyledBackground, true);
    content_scroll->viewport()->setAutoFillBackground(false);
    content_widget = new _VerticalScrollContent();
    content_widget->setObjectName(QStringLiteral("semanticDialogContent"));
    // Plain QWidget subclasses do not paint a style sheet background unless this attribute is set.
    content_widget->setAttribute(Qt::WA_StyledBackground, true);
    content_widget->setAutoFillBackground(false);
    content_widget->setMinimumWidth(0);
    config_layout = new QGridLayout(content_widget);
    config_layout->setContentsMargins(4, 4, 4, 4);
    config_layout->setHorizontalSpacing(12);
    config_layout->setVerticalSpacing(10);

    controls_frame = new QFrame(content_widget);
    controls_frame->setObjectName(QStringLiteral("settingsSection"));
    controls_frame->setMinimumWidth(0);
    controls_frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    model_control_layout = new QVBoxLayout(controls_frame);
    model_control_layout->setContentsMargins(16, 10, 16, 10);
    model_control_layout->setSpacing(10);

    model_actions_layout = new QGridLayout();
    model_actions_layout->setHorizontalSpacing(8);
    model_actions_layout->setVerticalSpacing(8);
    model_actions_layout->setRowMinimumHeight(0, 36);
    model_combo = new _ElidingComboBox(controls_frame);
    model_combo->setMinimumContentsLength(18);
    // The width hint is based on 18 characters instead of the longest model name, so long names do
    // not widen the column. Names that do not fit are shortened by the combo box's own painting.
    model_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    model_combo->setMinimumHeight(36);
    // The visible names are filled in by retranslate_ui, which addresses the entries by position:
    // 0 is E5L_QINT8 and 1 is BGEM3_FP32. A new or moved entry has to be changed in both places.
    // The data string is what gets saved and parsed, so it must stay the same in all languages.
    model_combo->addItem(QString(), QStringLiteral("E5L_QINT8"));
    model_combo->addItem(QString(), QStringLiteral("BGEM3_FP32"));
    install_button = make_button(controls_frame, "semanticPrimary");
    enable_button = make_button(controls_frame, "semanticPrimary");
    rebuild_button = make_button(controls_frame, "semanticPrimary");
    manage_button = make_button(controls_frame, "secondary");
    manage_button->setObjectName(QStringLiteral("semanticManageButton"));
    for (QPushButton* button : {install_button, enable_button, rebuild_button, manage_button}) {
        button->setMinimumWidth(0);
        button->setMinimumHeight(36);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    disable_button = make_button(controls_frame, "secondary");
    disable_button->hide();
    details_button = make_button(controls_frame, "secondary");
    details_button->setMinimumHeight(36);
    details_button->hide();
    connect(details_button, &QPushButton::clicked, this, &SemanticSearchDialog::_toggle_model_details);
    // Until the model state decides which primary action fits, the install action stands alone.
    enable_button->hide();
    rebuild_button->hide();
    // Install, enable and rebuild share the cell at row 1, column 0. The grid would draw them on
    // top of each other, so code that shows one of them has to hide the other two.
    model_actions_layout->addWidget(model_combo, 0, 0, 1, 2);
    model_actions_layout->addWidget(install_button, 1, 0);
    model_actions_layout->addWidget(enable_button, 1, 0);
    model_actions_layout->addWidget(rebuild_button, 1, 0);
    model_actions_layout->addWidget(manage_button, 1, 1);
    model_actions_layout->setColumnStretch(0, 1);
    _reflow_model_actions();
    model_control_layout->addLayout(model_actions_layout);

    manage_menu = new QMenu(manage_button);
    apply_popup_theme_compat(manage_menu);
    manage_models_action = manage_menu->addAction(QString());
    manage_menu->addSeparator();
    manage_details_action = manage_menu->addAction(QString());
    manage_details_action->setCheckable(true);
    manage_menu->addSeparator();
    manage_rebuild_action = manage_menu->addAction(QString());
    manage_disable_action = manage_menu->addAction(QString());
    manage_button->setMenu(manage_menu);
    connect(install_button, &QPushButton::clicked, this, &SemanticSearchDialog::_install_selected);
    connect(enable_button, &QPushButton::clicked, this, &SemanticSearchDialog::_enable_or_build);
    connect(rebuild_button, &QPushButton::clicked, this, &SemanticSearchDialog::_build_index);
    connect(manage_rebuild_action, &QAction::triggered, this, &SemanticSearchDialog::_build_index);
    connect(manage_models_action, &QAction::triggered, this, &SemanticSearchDialog::_open_model_manager);
    // Connected to triggered and not to toggled, because setChecked() does not emit triggered.
    // Clearing the tick from code after a model change therefore does not run the handler, while a
    // click by the user does.
    connect(manage_details_action, &QAction::triggered, this, &SemanticSearchDialog::_toggle_model_details);
    connect(manage_disable_action, &QAction::triggered, this, &SemanticSearchDialog::_disable_project);
    connect(disable_button, &QPushButton::clicked, this, &SemanticSearchDialog::_disable_project);

    model_description = make_muted_label(controls_frame, false, true);
    status_label = new QLabel(controls_frame);
    status_label->setTextFormat(Qt::PlainText);
    status_label->setWordWrap(true);
    status_badges = new QWidget(controls_frame);
    status_badges->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* status_badge_layout = new QHBoxLayout(status_badges);
    status_badge_layout->setContentsMargins(0, 0, 0, 0);
    status_badge_layout->setSpacing(6);
    component_state_badge = new QLabel(status_badges);
    index_state_badge = new QLabel(status_badges);
    for (QLabel* badge : {component_state_badge, index_state_badge}) {
        badge->setObjectName(QStringLiteral("semanticModelStatusBadge"));
        badge->setAlignment(Qt::AlignCenter);
        badge->setMinimumWidth(0);
        badge->setWordWrap(false);
        badge->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        status_badge_layout->addWidget(badge);
    }
    actual_model_label = new QLabel(controls_frame);
    actual_model_label->setObjectName(QStringLiteral("semanticActiveModelLabel"));
    actual_model_label->setTextFormat(Qt::PlainText);
    actual_model_label->setWordWrap(true);
    status_details_label = make_muted_label(controls_frame, true, true);

    operation_frame = new QFrame(controls_frame);
    operation_frame->setObjectName(QStringLiteral("semanticOperationRow"));
    auto* operation_layout = new QVBoxLayout(operation_frame);
    operation_layout->setContentsMargins(0, 8, 0, 0);
    operation_layout->setSpacing(6);
    task_status_label = make_muted_label(operation_frame, true, true);
    task_status_label->hide();
    progress = new QProgressBar(operation_frame);
    progress->setProperty("semanticProgress", true);
    progress->setRange(0, 100);
    progress->setTextVisible(false);
    progress->hide();
    auto* progress_row = new QHBoxLayout();
    progress_row->setContentsMargins(0, 0, 0, 0);
    progress_row->setSpacing(8);
    progress_percent_label = make_muted_label(operation_frame, true, false);
    progress_percent_label->setMinimumWidth(0);
    progress_percent_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress_percent_label->hide();
    cancel_task_button = make_button(operation_frame, "secondary");
    cancel_task_button->setMinimumSize(96, 36);
    cancel_task_button->hide();
    connect(cancel_task_button, &QPushButton::clicked, this, &SemanticSearchDialog::_cancel_active_operation);
    // A download's sizes are wider than the narrow panel leaves beside the button: they wrap.
    progress_percent_label->setWordWrap(true);
    progress_row->addWidget(progress_percent_label, 1);
    progress_row->addWidget(cancel_task_button);
    operation_layout->addWidget(task_status_label);
    operation_layout->addWidget(progress);
    operation_layout->addLayout(progress_row);
    operation_frame->hide();

    // The order of this list is the order from top to bottom in the card. The casts give the
    // elements one common type, which a braced list in a range-based for loop needs.
    for (QWidget* widget : {static_cast<QWidget*>(model_description), static_cast<QWidget*>(status_label),
                            status_badges, static_cast<QWidget*>(actual_model_label),
                            static_cast<QWidget*>(status_details_label), static_cast<QWidget*>(operation_frame)})
        model_control_layout->addWidget(widget);
    config_layout->addWidget(controls_frame, 0, 0);

    search_setup_frame = new QFrame(content_widget);
    search_setup_frame->setObjectName(QStringLiteral("semanticSearchSetupCard"));
    auto* search_setup_layout = new QGridLayout(search_setup_frame);
    search_setup_layout->setContentsMargins(14, 8, 14, 8);
    search_setup_layout->setHorizontalSpacing(12);
    search_setup_layout->setVerticalSpacing(7);
    scope_row_widget = new QWidget(search_setup_frame);
    auto* scope_row = new QHBoxLayout(scope_row_widget);
    scope_row->setContentsMargins(0, 0, 0, 0);
    scope_row->setSpacing(8);
    scope_label = make_muted_label(scope_row_widget, false, false);
    // This combo box sits inside the scrolling panel, so it uses the variant that passes wheel
    // turns on. Scrolling past it must not change which projects are searched.
    scope_combo = new _NoWheelComboBox(scope_row_widget);
    scope_combo->setMinimumHeight(36);
    // As with the model list, texts come later and by position: retranslate_ui sets entries 0, 1
    // and 2. The data strings identify the scope independently of the language.
    scope_combo->addItem(QString(), QStringLiteral("current_project"));
    scope_combo->addItem(QString(), QStringLiteral("selected_projects"));
    scope_combo->addItem(QString(), QStringLiteral("all_indexed_projects"));
    scope_edit_button = make_button(scope_row_widget, "secondary");
    scope_edit_button->setFixedSize(36, 36);
    scope_edit_button->setIcon(build_stroke_icon(QStringLiteral("more_horizontal"), QStringLiteral("#4F46E5"), 16, 1.7));
    scope_edit_button->setIconSize(QSize(16, 16));
    scope_edit_button->hide();
    scope_row->addWidget(scope_label);
    scope_row->addWidget(scope_combo, 1);
    scope_row->addWidget(scope_edit_button);
    scope_help_label = make_muted_label(search_setup_frame, false, true);
    scope_help_label->setMinimumWidth(0);
    // activated fires only for a choice made by the user, so setting the scope from code does not
    // run the handler. It also fires when the current entry is picked again, so the handler has to
    // cope with an unchanged scope.
    connect(scope_combo, &QComboBox::activated, this, &SemanticSearchDialog::_scope_changed);
    connect(scope_edit_button, &QPushButton::clicked, this, &SemanticSearchDialog::_edit_selected_projects);
    search_setup_layout->addWidget(scope_row_widget, 0, 0);
    search_setup_layout->addWidget(scope_help_label, 1, 0);
    config_layout->addWidget(search_setup_frame, 1, 0);
    // Row 2 is empty and takes up the spare height, which keeps both cards at the top instead of
    // spreading them over a tall window.
    config_layout->setRowStretch(2, 1);
    // The content widget was created without a parent; from here on the scroll area owns it. Its
    // layout has to be in place before this call, or the content would not become visible.
    content_scroll->setWidget(content_widget);

    compact_config_frame = new QFrame(workspace);
    compact_config_frame->setObjectName(QStringLiteral("semanticCompactConfigCard"));
    auto* compact_config_layout = new QVBoxLayout(compact_config_frame);
    compact_config_layout->setContentsMargins(0, 0, 0, 0);
    compact_config_layout->setSpacing(0);
    compact_config_frame->hide();

    for (QWidget* watched : {static_cast<QWidget*>(operation_frame), static_cast<QWidget*>(task_status_label),
                             static_cast<QWidget*>(progress), static_cast<QWidget*>(progress_percent_label),
                             static_cast<QWidget*>(cancel_task_button), static_cast<QWidget*>(model_description),
                             static_cast<QWidget*>(status_label), status_badges,
                             static_cast<QWidget*>(actual_model_label), static_cast<QWidget*>(status_details_label)})
        watched->installEventFilter(this);

    // Connected only after the entries were added. The first addItem moves the current index from
    // -1 to 0, and with the connection already in place that would save the first model as if the
    // user had chosen it.
    connect(model_combo, &QComboBox::currentIndexChanged, this, &SemanticSearchDialog::_model_selection_changed);
    // The wide arrangement's column width until the responsive passes measure it.
    content_scroll->setMinimumWidth(304);
    content_scroll->setMaximumWidth(336);
    workspace_layout->addWidget(content_scroll, 0, 0);
    // Extra width goes to column 1, the results. The settings column grows only within its own
    // minimum and maximum width.
    workspace_layout->setColumnStretch(0, 0);
    workspace_layout->setColumnStretch(1, 1);
    workspace_layout->setRowStretch(0, 1);
}

void SemanticSearchDialog::_build_results_pane()
{
    // Stacks the query row, filter bar, status lines, prompt area and result container from top to
    // bottom. The prompt and the results both have stretch 1 and would split the height if shown
    // together; at the start the result container is hidden, so the prompt gets all of it.
    right_panel = new QWidget(workspace);
    right_panel->setObjectName(QStringLiteral("semanticResultsPane"));
    auto* right_layout = new QVBoxLayout(right_panel);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->setSpacing(8);

    query_frame = new QFrame(right_panel);
    query_frame->setObjectName(QStringLiteral("semanticSearchSetupCard"));
    search_layout = new QGridLayout(query_frame);
    search_layout->setContentsMargins(14, 10, 14, 10);
    search_layout->setHorizontalSpacing(8);
    search_layout->setVerticalSpacing(8);
    query_field = new ClearableSearchField(query_frame, QStringLiteral("projectSearchField"),
                                          QStringLiteral("librarySearchInput"), false);
    query_input = query_field->line_edit;
    // A code point takes at most two UTF-16 units, so the field has to admit 2 * 512 = 1024 units.
    // A lower value would cut off valid queries with many characters outside the basic plane; the
    // exact limit is left to the validator.
    query_input->setMaxLength(2 * QUERY_MAX_CODE_POINTS);
    query_input->setValidator(new CodePointLimitValidator(QUERY_MAX_CODE_POINTS, query_input));
    query_input->setMinimumWidth(160);
    query_clear_button = query_field->clear_button;
    query_clear_button->setObjectName(QStringLiteral("projectSearchClearButton"));
    search_button = make_button(query_frame, "semanticPrimary");
    search_button->setMinimumHeight(36);
    search_layout->addWidget(query_field, 0, 0);
    search_layout->addWidget(search_button, 0, 1);
    search_layout->setColumnStretch(0, 1);
    query_frame->setMinimumHeight(58);
    query_frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    _reflow_search_controls();
    query_input->installEventFilter(this);
    connect(query_input, &QLineEdit::textChanged, this, &SemanticSearchDialog::_query_text_changed);
    // One button both starts and cancels. What a click does depends on whether the task is running
    // at that moment, and retranslate_ui picks the label by the same test, so the two must be
    // changed together.
    connect(search_button, &QPushButton::clicked, this, [this] {
        if (_search_task->isRunning())
            _cancel_active_operation();
        else
            _search();
    });
    right_layout->addWidget(query_frame);

    filter_bar = new QFrame(right_panel);
    filter_bar->setObjectName(QStringLiteral("semanticFilterBar"));
    auto* filter_layout = new QHBoxLayout(filter_bar);
    filter_layout->setContentsMargins(12, 8, 8, 8);
    filter_layout->setSpacing(8);
    filter_label = make_muted_label(filter_bar, true, true);
    clear_filter_button = make_button(filter_bar, "secondary");
    clear_filter_button->setMinimumHeight(36);
    filter_layout->addWidget(filter_label, 1);
    filter_layout->addWidget(clear_filter_button);
    // clicked carries a bool. Connected directly, that value would be passed to
    // _clear_source_filter as its argument, which elsewhere means something else; the lambda drops
    // it so that the default applies.
    connect(clear_filter_button, &QPushButton::clicked, this, [this] { _clear_source_filter(); });
    filter_bar->hide();
    right_layout->addWidget(filter_bar);

    result_status = make_muted_label(right_panel, true, true);
    result_status->setMinimumWidth(0);
    result_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    result_status->setContentsMargins(0, 4, 0, 0);
    right_layout->addWidget(result_status);
    result_guidance = make_muted_label(right_panel, true, true);
    result_guidance->hide();
    right_layout->addWidget(result_guidance);
    select_all_visible_check = new QCheckBox(right_panel);
    select_all_visible_check->setObjectName(QStringLiteral("semanticSelectAllVisible"));
    select_all_visible_check->setMinimumHeight(36);
    select_all_visible_check->hide();
    // toggled also fires when code changes the tick, not only on a click. Code that merely wants
    // to adjust the box to the current selection has to block its signals, or it changes the
    // selection in turn.
    connect(select_all_visible_check, &QCheckBox::toggled, this, &SemanticSearchDialog::_toggle_select_all_visible);
    right_layout->addWidget(select_all_visible_check);

    // The prompt sits in a scroll area of its own, so a tall status card in a low window can be
    // scrolled instead of forcing a larger minimum height on the window.
    empty_prompt_host = new QScrollArea(right_panel);
    empty_prompt_host->setObjectName(QStringLiteral("semanticEmptyPromptHost"));
    empty_prompt_host->setMinimumSize(0, 0);
    empty_prompt_host->setWidgetResizable(true);
    empty_prompt_host->setFrameShape(QFrame::NoFrame);
    empty_prompt_host->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    empty_prompt_host->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    empty_prompt_host->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    empty_prompt_canvas = new QWidget();
    empty_prompt_canvas->setObjectName(QStringLiteral("semanticEmptyPromptCanvas"));
    empty_host_layout = new QVBoxLayout(empty_prompt_canvas);
    empty_host_layout->setContentsMargins(24, 24, 24, 24);
    empty_host_layout->setSpacing(0);

    empty_prompt = new _SemanticStatusCard(empty_prompt_canvas);
    empty_prompt->setObjectName(QStringLiteral("semanticEmptyPrompt"));
    empty_prompt->setMaximumWidth(520);
    empty_prompt->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    empty_prompt_layout = new QVBoxLayout(empty_prompt);
    empty_prompt_layout->setContentsMargins(20, 12, 20, 12);
    empty_prompt_layout->setSpacing(4);
    // Despite its name this label holds the icon as a pixmap; the title text is in
    // empty_prompt_heading. The activity indicator below has the same object name, so style rules
    // by name apply to both.
    empty_prompt_title = new QLabel(empty_prompt);
    empty_prompt_title->setObjectName(QStringLiteral("semanticEmptyPromptIcon"));
    empty_prompt_title->setFixedSize(24, 24);
    empty_prompt_title->setPixmap(build_stroke_pixmap(QStringLiteral("semantic_search"), QStringLiteral("#4F46E5"), 18, 1.7));
    empty_prompt_title->setAlignment(Qt::AlignCenter);
    search_activity_label = new _SemanticActivityIndicator(empty_prompt);
    search_activity_label->setObjectName(QStringLiteral("semanticEmptyPromptIcon"));
    search_activity_label->hide();
    empty_prompt_heading = new QLabel(empty_prompt);
    empty_prompt_heading->setObjectName(QStringLiteral("emptyStateTitle"));
    empty_prompt_body = make_muted_label(empty_prompt, false, true);
    empty_prompt_metric = new QLabel(empty_prompt);
    empty_prompt_metric->setObjectName(QStringLiteral("semanticStatusMetric"));
    empty_prompt_metric->setTextFormat(Qt::PlainText);
    for (QLabel* label : {empty_prompt_heading, empty_prompt_body, empty_prompt_metric}) {
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumWidth(0);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    // Status texts come from translations and from outside (progress details): never rich text.
    empty_prompt_heading->setTextFormat(Qt::PlainText);
    empty_prompt_body->setTextFormat(Qt::PlainText);
    empty_prompt_metric->hide();
    many_result_actions = new QWidget(empty_prompt);
    many_result_actions->setMinimumWidth(0);
    many_result_actions->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    many_result_actions_layout = new QHBoxLayout(many_result_actions);
    many_result_actions_layout->setContentsMargins(0, 8, 0, 0);
    many_result_actions_layout->setSpacing(8);
    show_first_results_button = make_button(many_result_actions, "semanticPrimary");
    show_all_results_button = make_button(many_result_actions, "semanticPrimary");
    customize_search_button = make_button(many_result_actions, "secondary");
    connect(show_first_results_button, &QPushButton::clicked, this, &SemanticSearchDialog::_show_first_results);
    connect(show_all_results_button, &QPushButton::clicked, this, &SemanticSearchDialog::_show_all_results);
    connect(customize_search_button, &QPushButton::clicked, this, &SemanticSearchDialog::_customize_search);
    for (QPushButton* button : {show_first_results_button, show_all_results_button, customize_search_button}) {
        button->setMinimumHeight(36);
        button->setMinimumWidth(0);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        many_result_actions_layout->addWidget(button);
    }
    many_result_actions->hide();
    empty_prompt_layout->addWidget(empty_prompt_title, 0, Qt::AlignHCenter);
    empty_prompt_layout->addWidget(search_activity_label, 0, Qt::AlignHCenter);
    empty_prompt_layout->addWidget(empty_prompt_heading);
    empty_prompt_layout->addWidget(empty_prompt_body);
    empty_prompt_layout->addWidget(empty_prompt_metric);
    empty_prompt_layout->addWidget(many_result_actions);
    // Equal stretches above and below keep the card in the middle of the free height, while its
    // maximum of 520 pixels and the centred alignment keep it from spreading over a wide pane.
    empty_host_layout->addStretch();
    empty_host_layout->addWidget(empty_prompt, 0, Qt::AlignHCenter);
    empty_host_layout->addStretch();
    empty_prompt_host->setWidget(empty_prompt_canvas);
    right_layout->addWidget(empty_prompt_host, 1);

    _search_animation_timer = new QTimer(this);
    // 16 ms is about 62 steps per second. Neither this timer nor the one for the waiting texts is
    // started here; both are stopped when the window is hidden or minimized, and
    // _sync_search_animation is called when it is back.
    _search_animation_timer->setInterval(16);
    connect(_search_animation_timer, &QTimer::timeout, this, &SemanticSearchDialog::_advance_search_animation);
    _search_wait_message_timer = new QTimer(this);
    _search_wait_message_timer->setInterval(4000);
    connect(_search_wait_message_timer, &QTimer::timeout, this, &SemanticSearchDialog::_advance_search_wait_message);

    result_container = new QWidget(right_panel);
    result_container->setObjectName(QStringLiteral("semanticResultContainer"));
    result_container->setAttribute(Qt::WA_StyledBackground, true);
    result_container->setAutoFillBackground(true);
    auto* result_layout = new QVBoxLayout(result_container);
    result_layout->setContentsMargins(0, 0, 0, 0);
    result_layout->setSpacing(10);
    auto* list = new _SemanticResultListView(result_container);
    list->setObjectName(QStringLiteral("semanticResultScroll"));
    list->setFrameShape(QFrame::NoFrame);
    list->setMinimumHeight(96);
    // The vertical hint is ignored so that the list gets its height from the layout's stretch and
    // scrolls within it. The minimum of 96 pixels keeps some of it visible in a low window.
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    list->hide();
    result_scroll = list;
    _result_model = new _SemanticResultListModel(*i18n, &SemanticSearchDialog::_result_key, this);
    _result_delegate = new _SemanticResultDelegate(list, *i18n);
    // Qt's item views do not take ownership of a delegate or a model. Replacing either later does
    // not delete the old object.
    list->setItemDelegate(_result_delegate);
    list->setModel(_result_model);
    connect(_result_model, &_SemanticResultListModel::selection_changed, this,
            &SemanticSearchDialog::_update_export_actions);
    connect(_result_model, &_SemanticResultListModel::open_requested, this, &SemanticSearchDialog::_open_virtual_result);
    // Goes straight to the member declared in the base class, so whoever knows only
    // SemanticSearchWindow can react to a request to open a note; no dialog code runs in between.
    connect(_result_model, &_SemanticResultListModel::open_note_requested, this,
            &SemanticSearchWindow::open_note_result_requested);
    connect(_result_model, &_SemanticResultListModel::context_requested, this,
            &SemanticSearchDialog::_expand_virtual_result_context);
    connect(_result_model, &_SemanticResultListModel::filter_requested, this, &SemanticSearchDialog::_filter_source);
    result_layout->addWidget(list, 1);
    broader_section = new QFrame(result_container);
    broader_section->setObjectName(QStringLiteral("semanticBroaderResults"));
    auto* broader_layout = new QVBoxLayout(broader_section);
    broader_layout->setContentsMargins(0, 4, 0, 0);
    broader_layout->setSpacing(8);
    broader_toggle = make_button(broader_section, "secondary");
    broader_toggle->setCheckable(true);
    broader_toggle->setMinimumHeight(36);
    broader_help = make_muted_label(broader_section, false, true);
    broader_cards_container = new QWidget(broader_section);
    auto* broader_cards_layout = new QVBoxLayout(broader_cards_container);
    broader_cards_layout->setContentsMargins(0, 0, 0, 0);
    broader_cards_layout->setSpacing(10);
    broader_cards_container->hide();
    connect(broader_toggle, &QPushButton::toggled, this, &SemanticSearchDialog::_toggle_broader_results);
    broader_layout->addWidget(broader_toggle);
    broader_layout->addWidget(broader_help);
    broader_layout->addWidget(broader_cards_container);
    broader_section->hide();
    result_layout->addWidget(broader_section);
    result_container->hide();
    right_layout->addWidget(result_container, 1);
    // Needs the list and its delegate, so it comes after both are created. changeEvent repeats it
    // whenever the palette or style changes.
    _sync_result_view_palette();

    workspace_layout->addWidget(right_panel, 0, 1);
}

void SemanticSearchDialog::_build_footer()
{
    // The layout has no widget of its own until the constructor adds it to the shell, so the
    // buttons are given the dialog as parent directly. Export, load more and refine start hidden,
    // as there are no results yet.
    footer_layout = new QGridLayout();
    footer_layout->setContentsMargins(22, 0, 22, 20);
    footer_layout->setHorizontalSpacing(8);
    footer_layout->setVerticalSpacing(8);
    export_menu_button = make_button(this, "secondary");
    more_button = make_button(this, "secondary");
    refine_button = make_button(this, "secondary");
    close_button = make_button(this, "secondary");
    for (QPushButton* button : {export_menu_button, more_button, refine_button, close_button}) {
        button->setMinimumWidth(112);
        button->setMinimumHeight(36);
        button->setMaximumWidth(button == close_button ? 140 : 160);
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    export_menu_button->hide();
    more_button->hide();
    refine_button->hide();
    export_menu = new QMenu(export_menu_button);
    apply_popup_theme_compat(export_menu);
    export_report_action = export_menu->addAction(QString());
    export_pages_action = export_menu->addAction(QString());
    export_menu->addSeparator();
    selection_mode_action = export_menu->addAction(QString());
    selection_mode_action->setCheckable(true);
    connect(selection_mode_action, &QAction::toggled, this, [this](bool checked) { _set_selection_mode(checked); });
    export_menu_button->setMenu(export_menu);
    connect(more_button, &QPushButton::clicked, this, &SemanticSearchDialog::_load_more);
    connect(refine_button, &QPushButton::clicked, this, &SemanticSearchDialog::_refine_query);
    connect(export_report_action, &QAction::triggered, this, &SemanticSearchDialog::_export_report);
    connect(export_pages_action, &QAction::triggered, this, &SemanticSearchDialog::_export_pages);
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    _sync_footer_layout(false);
    progress->installEventFilter(this);
}

void SemanticSearchDialog::_sync_footer_layout(bool offer_more)
{
    // All four buttons are taken out and those that apply are put back, so the result does not
    // depend on the previous arrangement. removeWidget neither hides nor deletes a button; showing
    // and hiding is up to the callers.
    for (QPushButton* button : {export_menu_button, more_button, refine_button, close_button})
        footer_layout->removeWidget(button);
    for (int column = 0; column < 5; ++column)
        footer_layout->setColumnStretch(column, 0);
    // Column 1 never holds a button. As the only column with stretch it forms the gap that keeps
    // export at the left edge and pushes the rest to the right.
    footer_layout->setColumnStretch(1, 1);
    // With results present, no search busy and offer_more false, export lands in column 0 and
    // close in column 4. With no results, or while busy, export and load more are left out; close
    // is placed in either case.
    const bool shown = !_results.isEmpty() && !_results_busy;
    if (shown) {
        footer_layout->addWidget(export_menu_button, 0, 0);
        if (offer_more)
            footer_layout->addWidget(more_button, 0, 2);
    }
    // isHidden() asks whether the button itself was hidden. isVisible() would be false for as long
    // as the dialog is not on screen, and the button would be left out of a footer arranged before
    // the window is shown.
    if (!_results_busy && !refine_button->isHidden())
        footer_layout->addWidget(refine_button, 0, 3);
    footer_layout->addWidget(close_button, 0, 4, Qt::AlignRight);
}

void SemanticSearchDialog::_choose_initial_model()
{
    // The model used last in any dialog has priority; the project's own stored model counts only
    // if the setting is absent, blank or not a string. With neither, the combo box stays on its
    // first entry.
    const QVariantMap state = SemanticStateService::get_project_state(_project_id);
    const SettingsRecord settings = load_settings();
    QString stored;
    if (settings.contains(LAST_MODEL_SETTING.toStdString()) && settings[LAST_MODEL_SETTING.toStdString()].is_string())
        stored = text::strip(QString::fromStdString(settings[LAST_MODEL_SETTING.toStdString()].get<std::string>()));
    QString code = stored;
    if (code.isEmpty())
        code = text::strip(state.value(QStringLiteral("model_code")).toString());
    if (code.isEmpty())
        return;
    // An unknown code gives -1 and leaves the selection alone. A stored BGEM3_FP32 gives 1, and
    // the change signal finds the setting already equal and writes nothing. If the code came from
    // the project state instead, that same signal saves it as the last used model. E5L_QINT8 gives
    // 0, which is already current, so no signal is sent.
    const int index = model_combo->findData(code);
    if (index >= 0)
        model_combo->setCurrentIndex(index);
}

void SemanticSearchDialog::_model_selection_changed(int)
{
    const QString code = text::strip(model_combo->currentData().toString());
    if (code.isEmpty())
        return;
    const std::string key = LAST_MODEL_SETTING.toStdString();
    SettingsRecord settings = load_settings();
    // The settings are written only if the value differs, so restoring the stored model at
    // start-up does not cause a write. The update sets this one key in the record it is handed and
    // does not save the copy loaded above.
    const bool same = settings.contains(key) && settings[key].is_string()
                      && QString::fromStdString(settings[key].get<std::string>()) == code;
    if (!same) {
        update_settings([&](SettingsRecord& record) { record[key] = code.toStdString(); });
    }
    _update_model_combo_tooltip();
    // Details start collapsed for each newly chosen model. The flag, the menu tick and the menu
    // text describe the same state and are reset together.
    _model_details_expanded = false;
    {
        const QSignalBlocker blocker(manage_details_action);
        manage_details_action->setChecked(false);
    }
    manage_details_action->setText(i18n->t(QStringLiteral("show_details")));
    if (!_construction_complete)
        return;
    // The results on screen were found with the previous model, so cards, source filter and search
    // snapshot are cleared before the state is read again for the new one.
    _clear_result_cards(QString());
    _clear_source_filter(false);
    _clear_search_snapshot();
    _refresh_state();
    _sync_selected_model_operation();
    _queue_selected_scope_indexes();
    // Index progress for the chosen scope takes over the progress row if there is any. Without it
    // the row is hidden, unless a component operation is active: that one uses the same widgets
    // and would lose its display.
    if (const auto snapshot = _scope_index_snapshot()) {
        _index_progress_changed(*snapshot);
    } else if (!_component_operation_active) {
        progress->hide();
        progress_percent_label->hide();
        task_status_label->hide();
        _sync_busy_controls();
    }
}

SemanticModelCode SemanticSearchDialog::selected_code() const
{
    // An empty selection or a code the parser does not know yields E5L_QINT8, so callers get a
    // valid model in each case and need no error path.
    return semantic_model_code_from_string(model_combo->currentData().toString()).value_or(SemanticModelCode::E5L_QINT8);
}

// ---- Texts -----------------------------------------------------------------------------------------

void SemanticSearchDialog::retranslate_ui()
{
    // Runs once from the constructor and again on each language change, so it must be repeatable.
    // Texts that depend on state, such as the search button, the guidance and the filter label,
    // are derived from stored flags, keys and values and not from the text now on screen.
    const auto t = [this](const char* key) { return i18n->t(QString::fromLatin1(key)); };
    const QString title = t("semantic_search_title");
    setWindowTitle(title);
    title_label->setText(title);
    _update_feedback_link();
    beta_badge->retranslate_ui();
    const std::optional<QString> mode = _responsive ? _responsive->mode() : std::nullopt;
    // Comes after the title, the feedback button and the badge have their new texts, because it
    // measures them. The mode can be absent, in which case only the measured width decides.
    _reflow_beta_header(mode && *mode == QLatin1String("narrow"));
    model_combo->setItemText(0, t("semantic_model_balanced"));
    model_combo->setItemText(1, t("semantic_model_maximum"));
    model_combo->setAccessibleName(t("semantic_model_label"));
    _update_model_combo_tooltip();
    scope_label->setText(t("semantic_scope_label"));
    scope_combo->setAccessibleName(t("semantic_scope_label"));
    scope_combo->setItemText(0, t("semantic_scope_current"));
    scope_combo->setItemText(1, t("semantic_scope_selected"));
    scope_combo->setItemText(2, t("semantic_scope_all_indexed"));
    const QString edit_text = _semantic_text(*i18n, QStringLiteral("semantic_scope_edit_projects"),
                                             QStringLiteral("semantic_scope_choose_projects"));
    scope_edit_button->setToolTip(edit_text);
    scope_edit_button->setAccessibleName(edit_text);
    _update_scope_help();
    install_button->setText(t("semantic_install_model"));
    enable_button->setText(t("semantic_enable_project"));
    rebuild_button->setText(t("semantic_rebuild_index"));
    manage_rebuild_action->setText(t("semantic_rebuild_index"));
    manage_disable_action->setText(t("semantic_disable_project"));
    disable_button->setText(t("semantic_disable_project"));
    manage_button->setText(t("semantic_manage"));
    manage_models_action->setText(t("semantic_manage_models"));
    manage_details_action->setText(_model_details_expanded ? t("hide_details") : t("show_details"));
    // Copied from the menu action set just above, so the button and the menu entry cannot show
    // different states.
    details_button->setText(manage_details_action->text());
    query_field->setPlaceholderText(t("semantic_query_placeholder"));
    query_field->setAccessibleName(t("semantic_query_placeholder"));
    query_field->set_clear_accessibility(t("clear_search"));
    if (_search_task->isRunning())
        search_button->setText(_semantic_text(*i18n, QStringLiteral("semantic_cancel_search"), QStringLiteral("cancel")));
    else
        search_button->setText(t("semantic_search_button"));
    search_activity_label->setAccessibleName(t("searching"));
    show_all_results_button->setText(t("semantic_show_all_direct"));
    show_first_results_button->setText(fill_dialog_text(t("semantic_show_first_results"),
                                            {{QStringLiteral("count"), QString::number(RESULT_PAGE_SIZE)}}));
    customize_search_button->setText(t("semantic_customize_search"));
    _refresh_refinement_count();
    cancel_task_button->setText(t("cancel"));
    // The guidance is remembered as a translation key, not as finished text, which is what allows
    // it to be shown in the new language.
    result_guidance->setText(i18n->t(_result_guidance_key));
    broader_toggle->setText(fill_dialog_text(t("semantic_broader_results_toggle"),
                                 {{QStringLiteral("count"), QString::number(_broader_results.size())}}));
    broader_help->setText(t("semantic_broader_results_help"));
    select_all_visible_check->setText(t("semantic_select_all_visible"));
    selection_mode_action->setText(t("semantic_select_all_visible"));
    for (const QPointer<SemanticResultCard>& card : std::as_const(_broader_cards))
        if (card)
            card->retranslate_ui();
    _result_model->refresh_text();
    // New texts wrap differently, so row layouts cached for the old language no longer fit. The
    // cache is dropped first and the list then told to lay out its items again; in the other order
    // it could pick up old sizes.
    _result_delegate->invalidate_layout_cache();
    result_scroll->scheduleDelayedItemsLayout();
    clear_filter_button->setText(t("semantic_clear_source_filter"));
    if (_source_filter_id)
        filter_label->setText(fill_dialog_text(t("semantic_source_filter_active"), {{QStringLiteral("source"), _source_filter_title}}));
    more_button->setText(t("semantic_load_more"));
    refine_button->setText(t("semantic_refine_query"));
    export_menu_button->setText(t("export_short"));
    close_button->setText(t("close_dialog"));

    _refresh_result_status_translation();
    _update_export_actions();
    // The intro texts and the tool tips that stand in for hidden texts depend on the height.
    _update_responsive_content();
    _refresh_state();
    // The card's texts follow the current state in the new language.
    _render_status_presentation(_presentation_for_state(_view_state));
}

void SemanticSearchDialog::_update_feedback_link()
{
    const QString label = _semantic_text(*i18n, QStringLiteral("semantic_feedback_action"), QStringLiteral("help_support_title"));
    // Puts the address into the tool tip after the label, separated by a middle dot, so the user
    // can read it without starting a mail program.
    feedback_link->setText(label);
    feedback_link->setAccessibleName(label);
    feedback_link->setToolTip(label + QStringLiteral(" \u00B7 ") + QString::fromUtf8(app_info::SUPPORT_EMAIL));
}

void SemanticSearchDialog::_reflow_beta_header(bool compact)
{
    // Decides whether the feedback button fits beside the title or needs a row of its own. In a
    // 680 pixel window 680 - 44 = 636 are available. A title of 300, gap 8, badge 60, gap 12 and
    // button 250 need 630, and with 4 pixels of reserve 634, so they share a row. A button of 253
    // brings that to 637, and it moves below.
    const int available = std::max(0, width() - 2 * HEADER_SIDE_MARGIN);
    const int title_width = std::max(title_label->sizeHint().width(),
                                     QFontMetrics(title_label->font()).horizontalAdvance(title_label->text()));
    const int required = title_width + title_group->spacing() + beta_badge->sizeHint().width() + title_row->spacing()
                         + feedback_link->sizeHint().width();
    const bool stacked = compact || required + 4 > available;
    // Called again and again, for example on language changes; without a change of arrangement the
    // layouts are left untouched.
    if (stacked == _feedback_header_stacked)
        return;
    // The button is taken out of both layouts without checking where it is, as removing a widget
    // from a layout that does not hold it has no effect.
    title_row->removeWidget(feedback_link);
    header_layout->removeWidget(feedback_link);
    if (stacked)
        header_layout->insertWidget(1, feedback_link, 0, Qt::AlignRight);
    else
        title_row->addWidget(feedback_link, 0, Qt::AlignRight);
    _feedback_header_stacked = stacked;
    title_row->invalidate();
    header_layout->invalidate();
    // Applies the new arrangement at once instead of with the next layout event, so sizes measured
    // right after this call are already the new ones.
    header_layout->activate();
}

void SemanticSearchDialog::_sync_tab_order()
{
    // The chain depends on which sections are visible, and a child never counts as visible while
    // its window is not. Before the window is shown the result would be wrong, so nothing is done.
    if (!_construction_complete || !isVisible())
        return;
    QList<QWidget*> chain{model_combo, install_button, enable_button, rebuild_button, manage_button,
                          scope_combo,  scope_edit_button, query_input, search_button, clear_filter_button};
    if (_selection_mode)
        chain << select_all_visible_check;
    // The three buttons are left out only if their row was hidden by an explicit call. A widget
    // that has merely not been shown yet also reports isHidden(), but lacks the explicit flag and
    // keeps its place in the order.
    if (!(many_result_actions->isHidden() && many_result_actions->testAttribute(Qt::WA_WState_ExplicitShowHide)))
        chain << show_first_results_button << show_all_results_button << customize_search_button;
    chain << result_scroll;
    if (broader_section->isVisible()) {
        chain << broader_toggle;
        // Broader result cards join the chain only when their container is open. The guarded
        // pointers turn null when a card is deleted, so such entries are passed over.
        if (broader_cards_container->isVisible())
            for (const QPointer<SemanticResultCard>& card : std::as_const(_broader_cards))
                if (card)
                    for (QPushButton* button : card->action_buttons())
                        chain << button;
    }
    chain << export_menu_button << more_button << refine_button << close_button;
    // setTabOrder places the second widget directly after the first, so the pairs have to be set
    // from front to back. Hidden or disabled buttons may stay in the chain, as Qt passes over them
    // when Tab is pressed.
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// ---- Qt events -------------------------------------------------------------------------------------

bool SemanticSearchDialog::_animations_allowed() const
{
    // A minimized window still counts as visible in Qt, so both conditions are needed.
    return isVisible() && !isMinimized();
}

// Polls once right away, since the timer's first tick comes only after 900 ms and the user would
// see an old state until then. The animation is brought back in line with the current view,
// because hiding stopped its timers.
void SemanticSearchDialog::showEvent(QShowEvent* event)
{
    SemanticSearchWindow::showEvent(event);
    apply_windows_light_native_frame(this);
    _component_state_timer->start();
    _poll_component_state();
    _sync_search_animation(_view_state);
    // Delayed to the next turn of the event loop, when the show event is over and the widgets have
    // their real sizes to measure.
    QTimer::singleShot(0, this, &SemanticSearchDialog::_settle_visible_layout);
}

// Stops the periodic work of a window nobody sees and gives up a poll that is under way. Nothing
// here cancels a running search, so its signals can still arrive while the window is hidden.
void SemanticSearchDialog::hideEvent(QHideEvent* event)
{
    SemanticSearchWindow::hideEvent(event);
    _component_state_timer->stop();
    _drop_poll_in_flight();
    _search_animation_timer->stop();
    _search_wait_message_timer->stop();
}

void SemanticSearchDialog::changeEvent(QEvent* event)
{
    SemanticSearchWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // Palette and style events can arrive during construction, before the results pane has
        // made its delegate. After that, the cached row layouts must go too, since a new style can
        // bring other fonts and spacing.
        if (_result_delegate) {
            _sync_result_view_palette();
            _result_delegate->invalidate_layout_cache();
            result_scroll->viewport()->update();
        }
        return;
    }
    if (event->type() != QEvent::WindowStateChange)
        return;
    // Minimizing leaves isVisible() true and does not reliably bring a hide event, so the steps of
    // hideEvent are repeated here. The other branch does the same for showEvent and checks
    // isVisible(), so that a state change before the first show does not start the polling.
    if (isMinimized()) {
        _component_state_timer->stop();
        _drop_poll_in_flight();
        _search_animation_timer->stop();
        _search_wait_message_timer->stop();
    } else if (isVisible()) {
        _component_state_timer->start();
        _poll_component_state();
        _sync_search_animation(_view_state);
    }
}

// ---- Installation ----------------------------------------------------------------------------------

void install_semantic_search_dialog()
{
    // Registers how the window is made, so that other code can open it knowing only the base
    // class. This has to run before the factory is first used. The new dialog has no parent that
    // would delete it, so its lifetime is up to the code that receives it.
    semantic_search_window_factory() = [](qint64 project_id, QWidget* owner) -> SemanticSearchWindow* {
        return new SemanticSearchDialog(project_id, owner);
    };
}

} // namespace velmoran
