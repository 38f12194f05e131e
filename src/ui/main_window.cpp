/*
 * Assembles the top-level window, starts its background checks and switches between the pages of
 * the content stack. The constructor builds the sidebar first and then either builds everything
 * else or queues it as parts; the order matters, since translating the texts needs the welcome
 * page and opening the stored project needs the workspace. When construction ends, a zero timer
 * starts the maintenance thread, whose OCR answer returns through a queued signal to the
 * workspace. Secondary pages are built on first use, and the sidebar buttons follow whichever page
 * is current. The closing flag is shared with the thread, so it stays readable there even if the
 * window goes first.
 */
#include "ui/main_window.h"

#include "core/citation_updater.h"
#include "core/file_cleanup.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/ocr_processor.h"
#include "core/semantic_index_coordinator.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/sidebar_rows.h"
#include "ui/components/text_fit.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/donate_page.h"
#include "ui/pages/help_page.h"
#include "ui/pages/onboarding_page.h"
#include "ui/pages/project_view.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/welcome_page.h"
#include "ui/responsive.h"
#include "ui/support_prompts.h"
#include "ui/window_placement.h"
#include "util/text.h"
#include "util/thread_priority.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace velmoran {

namespace {

const Logger main_window_log(QStringLiteral("ui.main_window"));

// How long the window's destruction waits for the start-up maintenance before leaving it to
// finish on its own.
constexpr unsigned long STARTUP_THREAD_JOIN_MS = 3000;

// Accepts nothing but a stored boolean true. A missing key, the number 1 or the string "true"
// gives false, so the onboarding is shown again rather than skipped on a doubtful value.
bool stored_onboarding_done(const SettingsRecord& settings)
{
    const auto found = settings.find("onboarding_done");
    return found != settings.end() && found->is_boolean() && found->get<bool>();
}

// Keeps the stored type instead of converting it: 7 comes back as a qint64, 7.0 as a double and
// "7" as a string. Turning these into one usable id is left to `_canonical_project_id`. A missing
// key, null or another type such as a boolean gives an invalid QVariant, meaning no project.
QVariant stored_active_project(const SettingsRecord& settings)
{
    const auto found = settings.find("active_project_id");
    if (found == settings.end() || found->is_null())
        return {};
    if (found->is_number_integer())
        return QVariant::fromValue<qint64>(found->get<qint64>());
    if (found->is_number_float())
        return QVariant(found->get<double>());
    if (found->is_string())
        return QVariant(QString::fromStdString(found->get<std::string>()));
    return {};
}

// Adding the child to the layout makes the wrapper its parent, whatever parent it was created
// with, so the child is destroyed with the wrapper. The object name gives style sheets a handle on
// the margin area around the child.
QWidget* wrap(QWidget* parent, const char* object_name, QWidget* child, const QMargins& margins)
{
    auto* wrapper = new QWidget(parent);
    wrapper->setObjectName(QString::fromLatin1(object_name));
    auto* layout = new QVBoxLayout(wrapper);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    layout->addWidget(child);
    return wrapper;
}

} // namespace

// ---- Start-up maintenance ----------------------------------------------------------------------

StartupMaintenanceThread::StartupMaintenanceThread(Steps steps, std::shared_ptr<std::atomic_bool> closing,
                                                   QObject* parent)
    : QThread(parent), _steps(std::move(steps)), _closing(std::move(closing))
{
    setObjectName(QStringLiteral("velmoran-startup-maintenance"));
}

// Each step has its own try block, so a failed clean-up still lets the probe run. Nothing may
// escape from here: an exception leaving a thread's run() would end the whole process.
void StartupMaintenanceThread::run()
{
    lower_current_thread_priority();
    try {
        // An empty step is skipped; calling an empty std::function would throw
        // std::bad_function_call.
        if (_steps.flush_pending_deletes)
            _steps.flush_pending_deletes();
    } catch (const std::exception& e) {
        main_window_log.exception(LogLevel::Warning, QStringLiteral("Pending file cleanup failed during startup."), e);
    } catch (...) {
        main_window_log.warning(QStringLiteral("Pending file cleanup failed during startup."));
    }
    // Stays false when the probe is absent or throws, so listeners get an answer in those cases
    // too instead of waiting for one.
    bool available = false;
    try {
        available = _steps.probe_tesseract ? _steps.probe_tesseract() : false;
    } catch (const std::exception& e) {
        main_window_log.exception(LogLevel::Warning, QStringLiteral("OCR availability probe failed during startup."), e);
        available = false;
    } catch (...) {
        main_window_log.warning(QStringLiteral("OCR availability probe failed during startup."));
        available = false;
    }
    // Read after both steps, as the window may have begun closing while they ran. An answer
    // emitted just before the flag is set can still sit in the event queue;
    // `_handle_ocr_state_changed` drops that one.
    if (!_closing->load())
        Q_EMIT probe_finished(available);
}

// Returns a reference to a function-local static, so an assignment through it replaces the steps
// for each window in the process whose thread has not been created yet. The factory is called when
// the thread is made, not when the window is.
std::function<StartupMaintenanceThread::Steps()>& MainWindow::startup_steps_factory()
{
    static std::function<StartupMaintenanceThread::Steps()> factory = [] {
        return StartupMaintenanceThread::Steps{[] { flush_pending_file_deletes(); },
                                               [] { return is_tesseract_available(); }};
    };
    return factory;
}

// Empty unless a caller assigns to it. The constructor reads it once, so a replacement has to be
// in place before the window is created.
UpdateCheckController::CheckerFactory& MainWindow::update_checker_factory()
{
    static UpdateCheckController::CheckerFactory factory;
    return factory;
}

// ---- Construction ------------------------------------------------------------------------------

MainWindow::MainWindow(std::optional<SettingsRecord> settings_in, std::optional<bool> show_onboarding_in,
                       QWidget* parent, Construction construction)
    : QMainWindow(parent), citation_updater(CitationUpdater::instance())
{
    setObjectName(QStringLiteral("mainWindow"));
    setProperty("windowPlacementKey", QStringLiteral("main_window"));

    // The settings come first because both lines below are derived from them.
    settings = settings_in ? std::move(*settings_in) : load_settings();
    active_project_id = _canonical_project_id(stored_active_project(settings));
    // An argument from the caller wins over the stored flag: false suppresses the onboarding even
    // on a first run, and true shows it although it was completed before.
    show_onboarding = show_onboarding_in.value_or(!stored_onboarding_done(settings));
    support_prompt_manager = std::make_unique<SupportPromptManager>(this);
    // The controller reports message, timeout and kind, while `_show_toast` takes message, kind
    // and timeout; the lambda swaps the last two.
    _update_check = new UpdateCheckController(
        this, [this](const QString& message, int timeout_ms, const QString& kind) {
            _show_toast(message, kind, timeout_ms);
        },
        this);
    _update_check->set_checker_factory(update_checker_factory());

    setWindowTitle(tr_key("app_title"));
    // The application's icon may still be in the making (the start sequence prepares it on a
    // thread); scaling the logo here would hold the first paint.
    when_app_icon_ready(this, [this] { setWindowIcon(resolve_dialog_icon()); });

    WindowPlacementSpec spec;
    spec.key = QStringLiteral("main_window");
    spec.default_size = QSize(MAIN_WINDOW_DEFAULT_WIDTH, MAIN_WINDOW_DEFAULT_HEIGHT);
    spec.min_size = QSize(MAIN_WINDOW_MIN_WIDTH, MAIN_WINDOW_MIN_HEIGHT);
    spec.max_width_ratio = 1.0;
    spec.max_height_ratio = 1.0;
    // `_update_window_size_guard` uses the same 0.9 and 0.88 for its minimum on small screens.
    // Change them together, or the guard's minimum no longer fits the first-open size.
    spec.first_open_max_width_ratio = 0.9;
    spec.first_open_max_height_ratio = 0.88;
    spec.remember_maximized = true;
    spec.legacy_geometry_key = QStringLiteral("main_window_geometry");
    spec.legacy_maximized_key = QStringLiteral("main_window_maximized");
    _placement = WindowPlacementManager().attach(this, spec, &settings, true, false, false,
                                                 DEFAULT_PLACEMENT_SAVE_DELAY_MS, false);

    _root_stack = new QStackedWidget(this);
    _root_stack->setObjectName(QStringLiteral("mainRootStack"));
    _root_stack->setAttribute(Qt::WA_StyledBackground, true);

    // A started update raises the pending count, and a finish or a failure lowers it. The signal
    // in between only sets a flag, which the last finish reads to decide whether a notice is due.
    connect(&citation_updater, &CitationUpdater::update_started, this, &MainWindow::_on_citation_update_started);
    connect(&citation_updater, &CitationUpdater::citations_updated, this, [this] { _citations_rewritten = true; });
    connect(&citation_updater, &CitationUpdater::update_finished, this, &MainWindow::_on_citation_update_finished);
    connect(&citation_updater, &CitationUpdater::update_failed, this, &MainWindow::_on_citation_update_failed);
    // The thread's answer is first re-emitted as the window's own signal and then handled here.
    // That makes the window the sender, which is how the handler tells a probe answer from a
    // report by a page.
    connect(this, &MainWindow::ocr_probe_completed, this, &MainWindow::_handle_ocr_state_changed,
            Qt::QueuedConnection);
    connect(&I18n::instance(), &I18n::language_changed, this, &MainWindow::retranslate_ui);

    _shell_page = new QWidget(_root_stack);
    _shell_page->setObjectName(QStringLiteral("mainShellPage"));
    _shell_page->setAttribute(Qt::WA_StyledBackground, true);
    _build_shell(_shell_page);
    _root_stack->addWidget(_shell_page);
    // Most starts never show the onboarding: it costs its build only on a first run.
    if (show_onboarding)
        _root_stack->setCurrentWidget(_ensure_onboarding_page());
    else
        _root_stack->setCurrentWidget(_shell_page);
    setCentralWidget(_root_stack);

    // With an interval of 0 and a single shot, each start of the timer yields one call on a later
    // turn of the event loop, so input and painting can come between batches of rows.
    _project_rows_timer = new QTimer(this);
    _project_rows_timer->setSingleShot(true);
    _project_rows_timer->setInterval(0);
    connect(_project_rows_timer, &QTimer::timeout, this, &MainWindow::_build_next_project_rows);
    if (construction == Construction::AtOnce) {
        _build_welcome_page();
        _build_workspace();
        // Fills the project list too.
        retranslate_ui();
        _finish_construction();
        return;
    }
    // Set only when a stored project will open and no onboarding stands before it.
    // `_finish_construction` then leaves the loading to the first show event; in the other cases,
    // and with AtOnce, it loads straight away.
    _startup_project_pending = !show_onboarding && active_project_id.has_value();
    // The flag and the filter are in place before the third part fills the list, so they already
    // hold for that first fill.
    _rows_wait_for_first_paint = true;
    _project_list->viewport()->installEventFilter(this);
    // The order is binding: `_retranslate_texts` calls into the welcome page, and
    // `_finish_construction` may open a project and starts the probe whose answer goes to the
    // workspace.
    _parts_to_build = {
        [this] {
            _build_welcome_page();
            _retranslate_texts();
        },
        [this] { _build_workspace(); },
        [this] {
            refresh_project_list(active_project_id ? QVariant::fromValue<qint64>(*active_project_id) : QVariant());
            _finish_construction();
        },
    };
}

// The part is moved out and removed before it runs, so a nested call made while it runs gets the
// next part, not the same one again. A part that throws is not retried. The three parts give true
// three times and the fourth call gives false; after AtOnce the first call already does.
bool MainWindow::build_next_part()
{
    if (_parts_to_build.empty())
        return false;
    const std::function<void()> part = std::move(_parts_to_build.front());
    _parts_to_build.erase(_parts_to_build.begin());
    part();
    return true;
}

// Runs as the last step of both ways of construction. The zero timer delays the checks until
// control is back in the event loop, so the thread does not start inside the constructor.
void MainWindow::_finish_construction()
{
    if (!_startup_project_pending)
        _load_startup_project();
    _update_sidebar_nav_state();
    QTimer::singleShot(0, this, &MainWindow::_run_deferred_startup_checks);
}

MainWindow::~MainWindow()
{
    // After the close pass a probe still running is on the shutdown list, which the start
    // sequence joins once; the window waits for it only when it goes without a pass.
    const bool pass_ran = _is_closing;
    _is_closing = true;
    // Set before the wait, so that a thread finishing during it sends no answer to a window that
    // is going away.
    _closing_flag->store(true);
    if (_startup_thread) {
        // Cuts what the thread could still deliver to this object, because its members are
        // destroyed once this body ends.
        disconnect(_startup_thread, nullptr, this, nullptr);
        if (!pass_ran)
            _startup_thread->wait(STARTUP_THREAD_JOIN_MS);
        if (_startup_thread->isRunning()) {
            // Still probing: a running QThread must not be destroyed. It uses nothing of the
            // window, so it is left to end with the process.
            main_window_log.warning(QStringLiteral("Start-up maintenance still running at exit; left to finish."));
            // As a child of the window, the thread would be deleted by the QObject destructor that
            // follows. Without a parent it outlives the window, and its own share of the closing
            // flag keeps that flag valid.
            _startup_thread->setParent(nullptr);
            connect(_startup_thread, &QThread::finished, _startup_thread, &QObject::deleteLater);
        }
    }
}

void MainWindow::_build_shell(QWidget* shell)
{
    auto* row = new QHBoxLayout(shell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _sidebar = _build_sidebar(shell);
    row->addWidget(_sidebar);

    _content_stack = new QStackedWidget(shell);
    _content_stack->setObjectName(QStringLiteral("mainContentStack"));
    _content_stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Only this stack has a stretch factor, so extra width goes to the pages while the sidebar
    // keeps its fixed width.
    row->addWidget(_content_stack, 1);
}

void MainWindow::_build_welcome_page()
{
    _welcome_page = new WelcomePage(_content_stack);
    // The first widget added to an empty QStackedWidget becomes the current one, so the content
    // area shows the welcome page until something else is selected.
    _content_stack->addWidget(_welcome_page);
    // Queued, so that the dialog opens after the page's own handler has returned instead of
    // running its loop inside it.
    connect(_welcome_page, &WelcomePage::create_project_requested, this, &MainWindow::_open_new_project_dialog,
            Qt::QueuedConnection);
}

void MainWindow::_build_workspace()
{
    project_view = new ProjectView(_content_stack);
    _content_stack->addWidget(project_view);
    connect(project_view, &ProjectView::library_changed, this, &MainWindow::_handle_library_changed);
    connect(project_view, &ProjectView::ocr_availability_changed, this, &MainWindow::_handle_ocr_state_changed);
    connect(project_view, &ProjectView::source_open_requested, this,
            [this](qint64 source_id) { _open_pdf_source(source_id); });
    connect(project_view, &ProjectView::search_result_requested, this, &MainWindow::_open_search_result);
    connect(project_view, &ProjectView::semantic_note_result_requested, this,
            [this](const QVariantMap& result) { _open_semantic_note_result(QVariant(result)); });
    connect(project_view, &ProjectView::semantic_result_requested, this, &MainWindow::_open_semantic_result);
    // Queued: the request comes from a card's context menu, and the dialog's loop must not run
    // inside that card's handler, as a refresh of the workspace may replace the card meanwhile.
    connect(project_view, &ProjectView::side_by_side_requested, this, &MainWindow::_open_side_by_side_source,
            Qt::QueuedConnection);
    connect(project_view, &ProjectView::ocr_finished, this, &MainWindow::_handle_project_ocr_finished);
    const auto record = [this](const QString& action) { support_prompt_manager->record_interaction(action); };
    // Queued: a prompt's loop must not run inside the handler of the citation card that reported
    // the action, as a reload of the history may replace the card meanwhile.
    connect(project_view->bibliography_panel, &BibliographyPanel::action_invoked, this, record, Qt::QueuedConnection);
    connect(project_view->citation_history_panel, &CitationHistoryPanel::action_invoked, this, record,
            Qt::QueuedConnection);
    // Matches the initial value of `tesseract_available`: OCR counts as unavailable until the
    // start-up probe or a page reports otherwise.
    project_view->set_tesseract_available(false);
}

QFrame* MainWindow::_build_sidebar(QWidget* parent)
{
    auto* sidebar = new QFrame(parent);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(SIDEBAR_WIDTH);
    sidebar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame(sidebar);
    header->setObjectName(QStringLiteral("sidebarHeader"));
    header->setFixedHeight(68);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(16, 0, 16, 0);
    header_row->setSpacing(10);
    _logo_box = new QFrame(header);
    _logo_box->setObjectName(QStringLiteral("appIconPlaceholder"));
    _logo_box->setFixedSize(32, 32);
    auto* logo_layout = new QVBoxLayout(_logo_box);
    logo_layout->setContentsMargins(0, 0, 0, 0);
    _logo_glyph = new QLabel(_logo_box);
    _logo_glyph->setObjectName(QStringLiteral("appLogoGlyph"));
    _logo_glyph->setFixedSize(24, 24);
    _logo_glyph->setAlignment(Qt::AlignCenter);
    _logo_box->setProperty("logoLoaded", false);
    // Registered after the box and the glyph label exist, since `_show_brand_logo` touches both
    // and the icon may be ready already.
    when_app_icon_ready(this, [this] { _show_brand_logo(); });
    logo_layout->addWidget(_logo_glyph, 0, Qt::AlignCenter);
    header_row->addWidget(_logo_box);
    _title_label = new QLabel(header);
    _title_label->setObjectName(QStringLiteral("appTitleLabel"));
    _title_label->setTextFormat(Qt::PlainText);
    header_row->addWidget(_title_label, 1);
    column->addWidget(header);

    _new_project_button = new QPushButton(sidebar);
    _new_project_button->setObjectName(QStringLiteral("sidebarNewProjectButton"));
    _new_project_button->setFixedHeight(36);
    _new_project_button->setProperty("trackHoverState", true);
    _new_project_button->setCursor(Qt::PointingHandCursor);
    connect(_new_project_button, &QPushButton::clicked, this, &MainWindow::_open_new_project_dialog,
            Qt::QueuedConnection);
    column->addWidget(wrap(sidebar, "sidebarNewProjectWrap", _new_project_button, QMargins(16, 12, 16, 12)));

    _section_label = new QLabel(sidebar);
    _section_label->setObjectName(QStringLiteral("sidebarSectionLabel"));
    _section_label->setTextFormat(Qt::PlainText);
    _section_label->setFixedHeight(32);
    _section_label->setContentsMargins(16, 8, 16, 6);
    _section_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(_section_label);

    _list_area = new QStackedWidget(sidebar);
    _list_area->setObjectName(QStringLiteral("sidebarProjectListArea"));
    _project_list = new QListWidget(_list_area);
    _project_list->setObjectName(QStringLiteral("projectList"));
    _project_list->setSpacing(0);
    _project_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _project_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _project_list->setWordWrap(false);
    // QListWidget emits `customContextMenuRequested` only under this policy; with another one the
    // project menu would not open.
    _project_list->setContextMenuPolicy(Qt::CustomContextMenu);
    _project_list->setFrameShape(QFrame::NoFrame);
    _project_list->viewport()->setAutoFillBackground(false);
    _project_list->setSelectionMode(QAbstractItemView::SingleSelection);
    _empty_state = new SidebarEmptyState(_list_area);
    _empty_state->setObjectName(QStringLiteral("sidebarEmptyStateWrap"));
    _list_area->addWidget(_project_list);
    _list_area->addWidget(_empty_state);
    // The list has no rows yet, so the empty state is in front from the start.
    _list_area->setCurrentWidget(_empty_state);
    // Both signals are needed. `currentRowChanged` also covers the keyboard and selection from
    // code, but stays silent when the row that is already current is clicked; `itemClicked`
    // reports that click, for instance to return from the settings page to the same project.
    connect(_project_list, &QListWidget::currentRowChanged, this, &MainWindow::_on_current_row_changed);
    connect(_project_list, &QListWidget::itemClicked, this, &MainWindow::_on_item_clicked);
    connect(_project_list, &QListWidget::customContextMenuRequested, this, &MainWindow::_open_project_context_menu);
    auto* list_wrap = wrap(sidebar, "sidebarListWrap", _list_area, QMargins(12, 0, 12, 0));
    column->addWidget(list_wrap, 1);

    auto* divider = new QFrame(sidebar);
    divider->setObjectName(QStringLiteral("sidebarDivider"));
    divider->setFixedHeight(1);
    column->addWidget(wrap(sidebar, "sidebarDividerWrap", divider, QMargins(12, 0, 12, 0)));

    auto* footer = new QWidget(sidebar);
    footer->setObjectName(QStringLiteral("sidebarFooter"));
    // By the sizes set here the contents ask for 224 pixels: three buttons of 44, two gaps of 10,
    // 18 of inner margins, 6 of spacing and 48 of footer margins. A fourth button would raise that
    // to 278, while this minimum would stay as it is.
    footer->setMinimumHeight(216);
    auto* footer_layout = new QVBoxLayout(footer);
    footer_layout->setContentsMargins(12, 20, 12, 28);
    footer_layout->setSpacing(0);
    auto* buttons = new QWidget(footer);
    buttons->setObjectName(QStringLiteral("sidebarButtonsWrap"));
    auto* buttons_layout = new QVBoxLayout(buttons);
    buttons_layout->setContentsMargins(0, 8, 0, 10);
    buttons_layout->setSpacing(10);
    // Buttons appear in the order of the calls below, since each call appends to the layout. The
    // slot is a member function pointer without arguments, so the `checked` value of the click is
    // dropped.
    auto make_nav = [&](void (MainWindow::*slot)()) {
        auto* button = new QPushButton(buttons);
        button->setObjectName(QStringLiteral("sidebarNavButton"));
        button->setFixedHeight(44);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setIconSize(QSize(18, 18));
        button->setLayoutDirection(Qt::LeftToRight);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, slot);
        buttons_layout->addWidget(button);
        return button;
    };
    _settings_button = make_nav(&MainWindow::_show_settings_page);
    _help_button = make_nav(&MainWindow::_show_help_page);
    _donate_button = make_nav(&MainWindow::_show_donate_page);
    footer_layout->addWidget(buttons);
    footer_layout->addSpacing(6);
    column->addWidget(footer);
    return sidebar;
}

// If no pixmap can be loaded, the glyph stays as it was and `logoLoaded` remains false, so a style
// sheet can tell the two cases apart. The explicit refresh is needed because Qt does not restyle a
// widget when a dynamic property changes. The size 24 matches the fixed size of the glyph label.
void MainWindow::_show_brand_logo()
{
    const QPixmap brand = load_brand_pixmap(24);
    if (!brand.isNull())
        _logo_glyph->setPixmap(brand);
    _logo_box->setProperty("logoLoaded", !brand.isNull());
    refresh_dynamic_style(_logo_box);
}

// ---- Start-up checks and OCR -------------------------------------------------------------------

void MainWindow::_run_deferred_startup_checks()
{
    // The timer that leads here may fire after closing has begun, and no new thread may start
    // then.
    if (_is_closing)
        return;
    // A thread still running is left alone, so a repeated call does not start a second one. A
    // finished one is released and replaced, because its steps and answer belong to the earlier
    // run.
    if (!_startup_thread || !_startup_thread->isRunning()) {
        if (_startup_thread && _startup_thread->isFinished()) {
            _startup_thread->deleteLater();
            _startup_thread = nullptr;
        }
        if (!_startup_thread) {
            _startup_thread = new StartupMaintenanceThread(startup_steps_factory()(), _closing_flag, this);
            // Thread to window signal: delivered queued on the GUI thread.
            connect(_startup_thread, &StartupMaintenanceThread::probe_finished, this, &MainWindow::ocr_probe_completed,
                    Qt::QueuedConnection);
            // Started only after the connection is made; a quick probe could otherwise answer
            // before anyone listens.
            _startup_thread->start();
        }
    }
    _update_check->_request_update_check(false);
}

// Reached from the probe, the workspace and the settings page. The workspace must exist by then,
// which holds for the probe because its thread starts only after construction is finished.
void MainWindow::_handle_ocr_state_changed(bool available)
{
    // A probe answer that was already queued when the close pass began is of no use any more.
    if (_is_closing && sender() == this)
        return;
    tesseract_available = available;
    project_view->set_tesseract_available(available);
}

// ---- Onboarding --------------------------------------------------------------------------------

OnboardingPage* MainWindow::_ensure_onboarding_page()
{
    if (!_onboarding_page) {
        _onboarding_page = new OnboardingPage(_root_stack);
        connect(_onboarding_page, &OnboardingPage::finished, this, &MainWindow::_complete_onboarding);
        // Inserting at 0 moves the shell from index 0 to 1. The code here switches the root stack
        // by widget and not by index, so the shift does not matter to it.
        _root_stack->insertWidget(0, _onboarding_page);
    }
    return _onboarding_page;
}

void MainWindow::_complete_onboarding()
{
    // A failing save throws before anything changes, so the first run stays on the onboarding
    // page and the failure reaches the application's handler.
    settings = update_settings([](SettingsRecord& record) { record["onboarding_done"] = true; });
    show_onboarding = false;
    _update_window_size_guard();
    _root_stack->setCurrentWidget(_shell_page);
    refresh_project_list();
    // On a first run `_finish_construction` has made this call already, while `show_onboarding`
    // was still true. It is repeated now that the flag is cleared and the shell is in front.
    _load_startup_project();
}

// ---- Pages -------------------------------------------------------------------------------------

void MainWindow::_show_settings_page()
{
    // Done before the page switch, while the viewer can still be the current page; after the
    // switch the check for an active PDF would no longer hold.
    _persist_last_viewed_pages_if_pdf_active();
    if (!settings_page) {
        settings_page = new SettingsPage(_content_stack);
        _content_stack->addWidget(settings_page);
        connect(settings_page, &SettingsPage::ocr_state_changed, this, &MainWindow::_handle_ocr_state_changed);
        connect(settings_page, &SettingsPage::check_updates_requested, _update_check,
                &UpdateCheckController::_trigger_manual_update_check);
        // The connections and this callback are set up once, with the page. The page pointer is
        // captured by value and stays the same afterwards, as the page is reused on later visits.
        _update_check->attach_settings_page(settings_page, [page = settings_page](bool busy) {
            page->set_update_check_busy(busy);
        });
    }
    // A click on the button of the page already shown must not refresh it, which could disturb
    // what the user is doing there.
    if (_content_stack->currentWidget() == settings_page) {
        _update_sidebar_nav_state();
        return;
    }
    // Refreshed before it comes to the front, so the page does not first appear with the values of
    // an earlier visit.
    settings_page->refresh();
    _content_stack->setCurrentWidget(settings_page);
    _update_sidebar_nav_state();
}

// Like the donation page, this one is kept after its first use and, unlike the settings page, is
// not refreshed when shown again.
void MainWindow::_show_help_page()
{
    _persist_last_viewed_pages_if_pdf_active();
    if (!help_page) {
        help_page = new HelpPage(_content_stack);
        _content_stack->addWidget(help_page);
        connect(help_page, &HelpPage::donate_requested, this, &MainWindow::_show_donate_page);
    }
    if (_content_stack->currentWidget() != help_page)
        _content_stack->setCurrentWidget(help_page);
    _update_sidebar_nav_state();
}

void MainWindow::_show_donate_page()
{
    _persist_last_viewed_pages_if_pdf_active();
    if (!donate_page) {
        donate_page = new DonatePage(_content_stack);
        _content_stack->addWidget(donate_page);
    }
    if (_content_stack->currentWidget() != donate_page)
        _content_stack->setCurrentWidget(donate_page);
    _update_sidebar_nav_state();
}

void MainWindow::_update_sidebar_nav_state()
{
    // The null test below matters because a page not opened yet is a null pointer, and so is the
    // current widget of an empty stack; without it the two would match and mark the button as
    // selected. On the welcome page or the workspace no button is selected.
    QWidget* current = _content_stack->currentWidget();
    const QList<QPair<QPushButton*, QWidget*>> buttons = {
        {_settings_button, settings_page}, {_help_button, help_page}, {_donate_button, donate_page}};
    // Every page change comes here; a button whose state stays is not styled again.
    for (const auto& [button, page] : buttons)
        set_style_flag(button, "selected", page != nullptr && page == current);
}

void MainWindow::_set_sidebar_nav_button(QPushButton* button, const QString& text, const QString& kind)
{
    const QString label = text::strip(text);
    // Keeps the whole label apart from the visible text, so it is still known if the text on the
    // button is shortened to fit.
    button->setProperty("fullText", label);
    button->setText(label);
    button->setAccessibleName(label);
    button->setToolTip(QString());
    button->setIcon(_build_sidebar_icon(kind));
}

void MainWindow::retranslate_ui()
{
    _retranslate_texts();
    // Refilling the list gives the rows the new language too; the active project is passed along
    // so that the selection survives. An invalid QVariant stands for no active project.
    refresh_project_list(active_project_id ? QVariant::fromValue<qint64>(*active_project_id) : QVariant());
}

void MainWindow::_retranslate_texts()
{
    // Leaves the project list out, so the staged construction can set the texts before the list is
    // filled. The welcome page must exist, as its texts are set at the end.
    I18n& i18n = I18n::instance();
    apply_locale_application_font(qobject_cast<QApplication*>(QCoreApplication::instance()),
                                  i18n.current_language());
    const QString title = tr_key("app_title");
    setWindowTitle(title);
    _title_label->setText(title);
    const QString new_project = tr_key("new_project");
    const QString new_project_text = QStringLiteral("+  ") + new_project;
    _new_project_button->setText(new_project_text);
    _new_project_button->setProperty("fullText", new_project_text);
    // The accessible name leaves out the plus sign, so a screen reader reads only the words.
    _new_project_button->setAccessibleName(new_project);
    _new_project_button->setToolTip(QString());
    _section_label->setText(tr_key("projects"));
    _empty_state->setText(tr_key("no_projects_yet"));
    _set_sidebar_nav_button(_settings_button, tr_key("settings"), QStringLiteral("settings"));
    _set_sidebar_nav_button(_help_button, tr_key("help"), QStringLiteral("help"));
    _set_sidebar_nav_button(_donate_button, tr_key("donate"), QStringLiteral("donate"));
    _welcome_page->retranslate_ui();
}

// ---- Notices -----------------------------------------------------------------------------------

ToastNotification* MainWindow::toast() const
{
    return _toast.data();
}

void MainWindow::_show_toast(const QString& message, const QString& kind, int timeout_ms)
{
    // The QPointer turns null when the toast is destroyed, for example with its parent, and a new
    // one is made then. Otherwise one toast is reused, so a new message replaces the one before
    // it.
    if (!_toast || _toast->parentWidget() != this)
        _toast = new ToastNotification(this);
    _toast->show_message(message, timeout_ms, kind);
}

void MainWindow::_on_citation_update_started(const QString&)
{
    ++_pending_citation_updates;
}

void MainWindow::_on_citation_update_finished(const QString& text)
{
    // With two updates running, the first finish lowers the count to 1 and returns, and the second
    // reaches 0 and may show the notice, so a batch gives one message. The lower bound keeps an
    // unmatched finish from making the count negative, which would upset later batches.
    _pending_citation_updates = std::max(0, _pending_citation_updates - 1);
    if (_pending_citation_updates > 0)
        return;
    // A save of a source no one has cited rewrites nothing: a notice would only cover the
    // buttons the user reaches for next.
    if (!std::exchange(_citations_rewritten, false))
        return;
    _show_toast(text.isEmpty() ? tr_key("citations_updated") : text, QStringLiteral("success"), 3000);
}

void MainWindow::_on_citation_update_failed(const QString& text)
{
    // A failure is shown at once, whatever else is pending. The rewritten flag is left alone, so
    // if another update is still running, its finish can still announce what was rewritten.
    _pending_citation_updates = std::max(0, _pending_citation_updates - 1);
    const QString error = text.isEmpty() ? tr_key("unknown") : text;
    const QString pattern = tr_key("updating_citations_failed");
    // If the translated pattern cannot be filled in, the pattern itself is shown, so the failure
    // does not pass unseen.
    _show_toast(text::format_named(pattern, {{QStringLiteral("error"), error}}).value_or(pattern),
                QStringLiteral("error"), 5000);
}

// ---- Window events -----------------------------------------------------------------------------

void MainWindow::_update_window_size_guard()
{
    if (isFullScreen())
        return;
    // On a screen too small for the minimum, the minimum gives way to the first-open share of the
    // screen, which leaves room for the title bar and a task bar; otherwise the guard would undo
    // the first-open size one turn after the first show.
    const QRect available = responsive_available_geometry(this);
    // On an available area of 1280 by 720 the limits are 1152 and 633, as 633.6 is cut to a whole
    // number; whichever is smaller, the limit or the constant, becomes the minimum.
    const QSize minimum(std::min(MAIN_WINDOW_MIN_WIDTH, int(available.width() * 0.9)),
                        std::min(MAIN_WINDOW_MIN_HEIGHT, int(available.height() * 0.88)));
    // The window manager sizes a maximized window; a minimum larger than its room would push the
    // bottom edge off the screen.
    if (isMaximized()) {
        setMinimumSize(minimum);
        return;
    }
    apply_responsive_window_bounds(this, std::nullopt, minimum, 1.0, 1.0, false, false);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    apply_windows_light_native_frame(this);
    if (_first_show_done)
        return;
    // Set before the work below, so that another show event arriving during it does not repeat the
    // steps. Later shows, such as after hiding the window, only renew the native frame.
    _first_show_done = true;
    if (_startup_project_pending) {
        // The workspace is made the current page first: a shown workspace builds the cards in
        // view now and the others on later turns.
        _startup_project_pending = false;
        _content_stack->setCurrentWidget(project_view);
        _load_startup_project();
    }
    // Waits one turn so that the first show is processed before the bounds are applied. The guard
    // runs ahead of arm(), so its own correction of the size comes before the placement is armed.
    QTimer::singleShot(0, this, [this] {
        _update_window_size_guard();
        if (_placement)
            _placement->arm();
    });
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    // Going from maximized back to normal size also arrives here, and the guard then moves from
    // setting only the minimum to applying the full bounds.
    QMainWindow::resizeEvent(event);
    _sync_project_item_sizes();
    _update_window_size_guard();
    apply_windows_light_native_frame(this);
}

void MainWindow::_reload_settings()
{
    // Replaces the contents while the member keeps its address, which the placement was given at
    // construction. The active project id is not derived anew from the loaded values.
    settings = load_settings();
}

} // namespace velmoran
