#pragma once

#include "core/semantic_index_coordinator.h"
#include "core/semantic_manifest.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/components/semantic_result_cards.h"
#include "ui/components/semantic_search_window.h"

#include <QComboBox>
#include <QFrame>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

class QAction;
class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace velmoran {

class ClearableSearchField;
class I18n;
class ResponsiveModeController;
class SemanticBetaBadge;
class SemanticIndexCoordinator;
class SemanticInstallManager;
class SemanticWorker;
class SemanticWorkerClient;
class _SemanticProjectPicker;
class SemanticRefineDialog;

// The translator's text for `key`; when it has none, the text for `fallback_key` (or that key
// itself when it has none either).
QString _semantic_text(const I18n& i18n, const QString& key, const QString& fallback_key);

// (current clamped to 0..total, bar value on the 0..10000 scale, ratio); all zero without a total.
std::tuple<qint64, int, double> _progress_bar_value(qint64 current, qint64 total);
inline constexpr int _PROGRESS_BAR_RESOLUTION = 10000;

// A combo box whose current text is cut with an ellipsis instead of widening the box.
class _ElidingComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A combo box that leaves the wheel to the surrounding scroll area while its list is closed.
class _NoWheelComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// Content of a vertically scrolling area: reporting width 0 makes long texts wrap to the viewport
// instead of widening the area.
class _VerticalScrollContent : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

using SemanticTaskProgress = std::function<void(const QString& stage, qint64 current, qint64 total, const QString& detail)>;
using SemanticTaskCancel = std::function<bool()>;

// One operation run once on its own thread. The owner receives exactly one of succeeded, failed or
// cancelled_signal, then finished.
class _SemanticTask : public QThread {
    Q_OBJECT
public:
    using Operation = std::function<QVariant(const SemanticTaskProgress&, const SemanticTaskCancel&)>;

    explicit _SemanticTask(Operation operation, QObject* parent = nullptr, bool cancellable = true);
    ~_SemanticTask() override;

    void cancel();
    bool cancelled() const { return _cancelled.load(); }
    bool cancellable() const { return _cancellable; }

Q_SIGNALS:
    void succeeded(const QVariant& value);
    void failed(const QString& error);
    void cancelled_signal();
    void progress_changed(const QString& stage, qint64 current, qint64 total, const QString& detail);

protected:
    void run() override;

private:
    Operation _operation;
    bool _cancellable;
    std::atomic<bool> _cancelled{false};
};

// The search window's one long-lived search thread. Every run gets the worker client of its model,
// kept between runs; a shutdown run closes that client on this thread.
class _PersistentSemanticSearchTask : public QThread {
    Q_OBJECT
public:
    using Operation = std::function<QVariant(SemanticWorker& worker, const SemanticTaskCancel& cancel)>;
    // A preflight answers from a cache without a worker; no value is a miss.
    using Preflight = std::function<std::optional<QVariant>(const SemanticTaskCancel& cancel)>;

    explicit _PersistentSemanticSearchTask(QObject* parent = nullptr);
    // Closes a held client on a shutdown run of its own; never destroys a running thread's state.
    ~_PersistentSemanticSearchTask() override;

    // Each throws Error while the thread runs.
    void configure(SemanticModelCode code, Operation operation);
    void set_preflight(Preflight preflight);
    void prepare_shutdown();

    bool has_client() const { return static_cast<bool>(_client); }
    void cancel() { cancelled.store(true); }
    // The held client's worker process id, or 0; read only while the thread is idle.
    qint64 client_worker_pid() const;
    std::optional<SemanticModelCode> client_code() const { return _client_code; }

    bool last_run_was_shutdown = false;
    std::atomic<bool> cancelled{false};

Q_SIGNALS:
    void succeeded(const QVariant& value);
    void failed(const QString& error);
    void cancelled_signal();
    void progress_changed(const QString& stage, qint64 current, qint64 total, const QString& detail);

protected:
    void run() override;

private:
    void _close_client();

    std::unique_ptr<SemanticWorkerClient> _client;
    std::optional<SemanticModelCode> _client_code;
    std::optional<SemanticModelCode> _requested_code;
    Operation _operation;
    Preflight _preflight;
    bool _shutdown_requested = false;
};

// What the window's results pane shows when nothing else decides it.
enum class SemanticViewState {
    FIRST_USE,
    READY_EMPTY,
    SEARCHING,
    RESULTS,
    MANY_RESULTS,
    NO_RESULTS,
    INDEX_REQUIRED,
    MODEL_MISMATCH,
    INDEXING,
    COMPONENT_BUSY,
    PARTIAL,
    LANGUAGE_REQUIRED,
    QUERY_TOO_BROAD,
    NO_DIRECT_EVIDENCE,
    REFINED_EMPTY,
    ERROR,
};
QString to_string(SemanticViewState state);
std::optional<SemanticViewState> semantic_view_state_from_string(const QString& value);

// Everything the status card shows for one state, built fresh for every rendering.
struct SemanticStatusPresentation {
    SemanticViewState state = SemanticViewState::READY_EMPTY;
    QString heading;
    QString body;
    QString metric;
    bool active = false;
    bool show_decision_actions = false;
};

// A card that sizes itself by height for width and never shrinks below its natural height.
class _SemanticStatusCard : public QFrame {
    Q_OBJECT
public:
    using QFrame::QFrame;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;
};

// A fixed-size activity ring: indeterminate, or filled to a fraction.
class _SemanticActivityIndicator : public QWidget {
    Q_OBJECT
public:
    explicit _SemanticActivityIndicator(QWidget* parent = nullptr);
    void set_progress(std::optional<double> progress);
    void advance();
    double angle() const { return _angle; }
    std::optional<double> progress() const { return _progress; }
    // The arc length the next paint draws, in degrees.
    double sweep_degrees() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _angle = 0.0;
    std::optional<double> _progress;
};

// The semantic search window of one project.
class SemanticSearchDialog : public SemanticSearchWindow {
    Q_OBJECT
public:
    explicit SemanticSearchDialog(qint64 project_id, QWidget* parent = nullptr);
    ~SemanticSearchDialog() override;

    // SemanticSearchWindow
    qint64 project_id() const override { return _project_id; }
    bool has_active_search() const override;
    bool _close_pending() const override { return _close_pending_flag; }
    bool shutdown_workers(int timeout_ms = 3000) override;

    void retranslate_ui();
    SemanticModelCode selected_code() const;
    QString selected_scope() const;

    // ---- construction and header
    void _update_feedback_link();
    void _reflow_beta_header(bool compact);
    void _sync_tab_order();
    void _open_feedback_email();

    // ---- search thread and lifecycle
    // Starts one run on the search thread: the shared start of searches, result pages and
    // refinements. False while the thread still runs.
    bool _start_search_task(SemanticModelCode code, _PersistentSemanticSearchTask::Operation operation,
                            _PersistentSemanticSearchTask::Preflight preflight = {});
    void _search_cancelled();
    void _search_failed(const QString& error);
    void _cancel_active_operation();
    void _set_progress_metrics(qint64 current, qint64 total);
    void _handle_search_progress(const QString& stage, qint64 current, qint64 total, const QString& detail);
    void _handle_progress(const QString& stage, qint64 current, qint64 total, const QString& detail);
    void _search_task_finished();
    void _release_idle_search_worker();
    void _sync_busy_controls();
    void _continue_pending_close();
    void _show_error(const QString& error);
    QString _progress_stage_text(const QString& stage) const;

    // ---- view states
    void _set_result_status(const QString& key, const QVariantMap& values = {});
    static SemanticViewState _view_state_for_status_key(const QString& key);
    QString _translated_result_status() const;
    void _refresh_result_status_translation();
    void _set_view_state(SemanticViewState state);
    void _set_idle_view_state(std::optional<bool> component_ready = std::nullopt, bool repair_required = false,
                              bool model_mismatch = false);
    SemanticStatusPresentation _presentation_for_state(SemanticViewState state) const;
    void _render_status_presentation(const SemanticStatusPresentation& presentation);
    void _sync_search_animation(SemanticViewState state);
    void _advance_search_animation();
    QString _search_wait_message(int index) const;
    QString _current_search_wait_message() const;
    void _advance_search_wait_message();
    void _schedule_status_card_geometry();
    void _apply_scheduled_status_card_geometry();
    void _settle_status_card_geometry();
    void _sync_status_card_geometry();
    void _reflow_decision_actions(int card_width);
    void _set_results_busy(bool busy);
    void _clear_result_cards(const std::optional<QString>& status = std::nullopt);

    // ---- model and scope state; completed with the model and scope handling
    // Checks the selected model (its probe may hash gigabytes) and the scope's indexes (loading
    // their records) on a thread of its own; the window says "checking…" until the answer is
    // applied. A refresh asked for meanwhile runs once more after it.
    void _refresh_state();
    bool state_checking() const { return _state_check_running; }
    // Whether the scope's indexes answer for `wanted`: every selected project's, any project's for
    // all projects, else the project's own. Any thread.
    static bool _scope_usable(const QList<qint64>& candidates, const QString& scope, qint64 project_id,
                              const QString& wanted);
    // The same answer, with the number of candidates whose usable index is `wanted` when the
    // scope is the chosen projects (their progress line counts them). Any thread.
    struct ScopeUsability {
        bool usable = false;
        int ready_count = 0;
    };
    static ScopeUsability _scope_usability(const QList<qint64>& candidates, const QString& scope, qint64 project_id,
                                           const QString& wanted);
    // Makes the shared manager when none exists yet, and follows it.
    SemanticModelManagerDialog* _shared_model_manager();
    // Follows the shared manager's operations: at once when it exists, else from when it is made.
    void _follow_model_manager();
    void _connect_model_manager(SemanticModelManagerDialog* shared);
    void _sync_selected_model_operation();
    void _model_selection_changed(int index);
    void _update_model_combo_tooltip();
    void _poll_component_state();
    void _apply_component_poll(SemanticModelCode code, const QString& probed_state, bool operation_active);
    void _drop_poll_in_flight();
    void _install_selected();
    void _enable_or_build();
    void _build_index();
    void _open_model_manager();
    void _toggle_model_details();
    void _disable_project();
    void _model_operation_progress(SemanticModelCode code, const QString& stage, qint64 current, qint64 total,
                                   const QString& detail);
    void _model_operation_finished(SemanticModelCode code, const SemanticOperationResult& result);
    void _install_finished(const SemanticOperationResult& result);
    // The coordinator's report: shown once per turn of the event loop, the latest one.
    void _index_progress_reported(const SemanticIndexProgressSnapshot& snapshot);
    void _index_progress_changed(const SemanticIndexProgressSnapshot& snapshot);
    // Whether a build's report may change which indexes of the scope can answer: a new job, state
    // or stage, or, while none can answer yet, a step of the build (its checkpoint may have grown).
    bool _usability_may_change(const SemanticIndexProgressSnapshot& snapshot);
    // Asks again, off the GUI thread, whether the scope can be searched; one check at a time, and
    // one more after it when asked meanwhile.
    void _check_scope_usability();
    void _index_queue_changed();
    void _index_job_finished(const SemanticIndexProgressSnapshot& snapshot);
    std::optional<SemanticIndexProgressSnapshot> _scope_index_snapshot() const;
    bool _scope_has_usable_index(SemanticModelCode code) const;
    // True while the shared manager runs an install or repair of the selected model that has not
    // been asked to stop: the only component operation the window's cancel button can end.
    bool _selected_install_cancellable() const;
    static void _set_badge_kind(QLabel* label, const QString& kind);
    bool _scope_index_busy() const;
    // In the all-projects scope, the projects the last check off the GUI thread listed.
    QList<qint64> _scope_candidate_ids() const;
    // The candidates of `scope` read now; lists the projects for all projects. Any thread.
    static QList<qint64> _candidates_for(const QString& scope, const QList<qint64>& chosen, qint64 project_id);
    // Keeps what a check listed for the all-projects scope.
    void _take_scope_candidates(const QString& scope, const QList<qint64>& candidates);

    // ---- scope and project picker
    // Works out off the GUI thread which chosen projects lack an index of the selected model,
    // then submits their builds.
    void _queue_selected_scope_indexes();
    // Queue checks on their way (tests wait for them).
    int _scope_builds_checking = 0;
    void _scope_changed(int index);
    void _commit_scope_change(const QString& scope);
    void _schedule_scope_project_picker(bool revert_on_cancel);
    void _open_scheduled_scope_project_picker();
    // The ticked projects, or none when the picker was rejected or nothing was ticked.
    std::optional<QSet<qint64>> _choose_scope_projects();
    void _edit_selected_projects();
    void _update_scope_help();

    // ---- results; the search requests themselves come with the search services
    void _search(bool preserve_limit = false, bool append_page = false);
    void _show_results(const QVariant& payload);
    void _release_result_set_session();
    bool _is_many_result_set() const;
    bool _should_offer_more_results() const;
    void _query_text_changed(const QString& text);
    void _retry_show_all_without_session();
    void _start_stored_result_page(std::optional<int> page_size, const std::optional<QString>& cursor,
                                   bool append_page, bool show_all);
    void _show_first_results();
    void _show_all_results();
    void _load_more();
    void _customize_search();
    void _clear_search_snapshot();
    void _clear_source_filter(bool run_search = true);
    static bool _is_page_result(const QVariantMap& result);
    void _update_export_actions();
    static SemanticResultKey _result_key(const QVariantMap& result);
    void _record_search_snapshot(const QVariantMap& snapshot);
    void _filter_source(qint64 source_id, const QString& title);
    void _toggle_broader_results(bool checked);
    void _reveal_first_result();

    // ---- result cards, opening and selection
    void _open_result_and_minimize(const SemanticOpenTarget& target);
    void _open_virtual_result(const QVariantMap& record);
    void _rebuild_virtual_card_proxies();
    void _expand_result_context(SemanticResultCard* card, qint64 row_id);
    void _expand_virtual_result_context(int row, qint64 row_id);
    void _set_selection_mode(bool enabled, bool select_all = true);
    void _toggle_select_all_visible(bool checked);
    QVariantList _selected_results() const;

    // ---- refinement within results and exports
    void _update_refine_button_visibility();
    void _refresh_refinement_count(std::optional<int> visible_count = std::nullopt);
    void _refine_query();
    void _apply_refinement_from_dialog(const QString& query);
    // False when it starts no run.
    bool _apply_refinement(const QString& query);
    void _cancel_refinement();
    void _refine_dialog_finished(int result);
    void _show_refined_results(const QVariantMap& payload);
    void _restore_after_refinement_session_expiry();
    void _clear_refinement();
    // After a cancelled or failed refinement: the status of before it, the refinement window idle.
    void _refinement_ended_without_result();
    // A loaded result list as a run payload of the intake; `refinement` marks it as refined.
    QVariantMap _loaded_set_payload(const QVariantList& results, bool refinement) const;
    QVariantList _export_results(bool page_only = false) const;
    void _export_report();
    void _export_pages();
    void _run_export(bool pages);
    void _show_export_saved_feedback(const QString& filename);
    void _update_export_action_texts();

    // ---- responsive layout
    bool _uses_compact_height_layout() const;
    bool _has_search_feedback() const;
    bool _feedback_comes_first() const;
    void _apply_responsive_mode(const QString& mode);
    void _update_responsive_content();
    void _reflow_config_panels(const QString& mode);
    void _reflow_setup_controls(const QString& mode);
    void _reflow_model_actions(bool compact_inline = false, std::optional<int> viewport_width = std::nullopt);
    void _reflow_search_controls();
    void _sync_status_badge_layout();
    void _schedule_config_geometry();
    void _apply_scheduled_config_geometry();
    void _settle_config_geometry();
    void _sync_config_geometry();
    void _update_config_height();
    void _sync_footer_layout(bool offer_more = false);
    QString _result_card_layout_mode() const;
    void _sync_result_view_palette();
    void _schedule_full_repaint();
    void _update_semantic_surfaces();
    void _repaint_semantic_surfaces();
    QList<QWidget*> _semantic_paint_surfaces() const;
    void _settle_visible_layout();
    // The current width mode, "medium" before the first evaluation.
    QString _layout_mode() const;

    // ---- fields
    qint64 _project_id = 0;
    I18n* i18n = nullptr;
    bool _feedback_header_stacked = false;
    _PersistentSemanticSearchTask* _search_task = nullptr;
    bool _search_completion_pending = false;
    bool _close_pending_flag = false;
    bool _search_cancelling = false;
    QString _search_progress_metric;

    QVariantList _results;
    QVariantList _broader_results;
    QList<QPointer<SemanticResultCard>> _broader_cards;
    QList<std::shared_ptr<_VirtualResultProxy>> _cards;
    QHash<SemanticResultKey, std::shared_ptr<_VirtualResultProxy>> _card_proxies;
    _SemanticResultListModel* _result_model = nullptr;
    _SemanticResultDelegate* _result_delegate = nullptr;
    QVariantList _loaded_atomic_results;
    QSet<SemanticResultKey> _pending_selected_keys;
    QString _executed_query;
    QString _executed_model_code;
    QString _executed_model_revision;
    int _total_direct_count = 0;
    bool _count_is_lower_bound = false;
    bool _has_more_results = false;
    QString _next_result_cursor;
    QString _result_set_token;
    QString _result_mode = QStringLiteral("discover");
    std::optional<qint64> _executed_filter_id;
    QString _executed_scope = QStringLiteral("current_project");
    QList<qint64> _executed_project_ids;
    QString _refinement_query;
    bool _show_all_requested = false;
    // The next run continues a choice made at the decision, so its answer is listed, not asked about.
    bool _decision_continuation = false;
    int _current_limit = 20;
    // The service that reads a result's surrounding passages; replaceable in tests.
    std::function<QString(qint64 project_id, qint64 row_id, const std::optional<QString>& model_code)> _context_lookup;
    QString _result_guidance_key = QStringLiteral("semantic_result_guidance");
    QVariantList _base_results;
    int _display_atomic_count = 0;
    bool _decision_required = false;
    int _scope_omission_count = 0;
    QString _source_filter_title;
    std::optional<qint64> _source_filter_id;
    QString _pending_refinement_query;
    bool _refinement_active = false;
    bool _selection_mode = false;
    QPointer<SemanticRefineDialog> _refine_dialog;
    // The status key and values a running refinement replaced.
    std::optional<std::pair<QString, QVariantMap>> _status_before_refinement;

    SemanticViewState _view_state = SemanticViewState::READY_EMPTY;
    QString _result_status_key;
    QVariantMap _result_status_values;
    bool _results_busy = false;
    bool _status_geometry_pending = false;
    bool _status_geometry_followup = false;
    int _last_status_viewport_width = -1;
    int _search_wait_message_index = 0;
    bool _search_wait_message_active = false;

    std::unique_ptr<SemanticInstallManager> manager;
    SemanticIndexCoordinator* index_coordinator = nullptr;
    bool _index_ready = false;
    bool _allow_search_during_task = false;
    std::optional<bool> _last_component_ready;
    QString _last_component_state = QStringLiteral("missing");
    bool _component_operation_active = false;
    bool _last_repair_required = false;
    bool _last_model_mismatch = false;
    bool _model_details_expanded = false;
    bool _show_model_details = true;
    // The poll probes on a pool thread, one at a time; its answer reaches the window only while
    // this token lives.
    bool _poll_in_flight = false;
    std::shared_ptr<int> _poll_token = std::make_shared<int>(0);
    // What a state check found, off the GUI thread.
    struct StateCheck {
        SemanticModelCode code{};
        QString scope;
        QList<qint64> candidates;
        SemanticModelStatus status;
        bool operation_active = false;
        bool stored_index = false;
        qint64 index_bytes = 0;
        bool scope_usable = false;
        int scope_ready_count = 0;
        QVariantMap record;
    };
    void _apply_state(const StateCheck& check);
    // A search asked for: it starts from the answer of the state check it asked for.
    struct PendingSearch {
        bool preserve_limit = false;
        bool append_page = false;
        // A choice made at the decision: its answer is listed, not asked about again.
        bool decision_resolved = false;
    };
    std::optional<PendingSearch> _pending_search;
    void _search_checked(const StateCheck& check);
    void _drop_pending_search();
    bool search_checking() const { return _pending_search.has_value(); }
    QList<qint64> _all_project_ids;
    std::optional<SemanticIndexProgressSnapshot> _reported_progress;
    bool _progress_redraw_queued = false;
    bool _state_check_running = false;
    bool _state_check_again = false;
    bool _state_checked_once = false;
    QPointer<SemanticModelManagerDialog> _followed_model_manager;
    // The build report the scope's usability was last asked for, and the last answer's count of
    // chosen projects that can answer.
    struct UsabilityAsked {
        qint64 project_id = 0;
        SemanticIndexJobState state = SemanticIndexJobState::QUEUED;
        QString stage;
        qint64 current = 0;
    };
    std::optional<UsabilityAsked> _usability_asked;
    bool _usability_check_running = false;
    bool _usability_check_again = false;
    int _scope_ready_count = 0;

    // Ascending, never empty.
    QList<qint64> _scope_project_ids;
    QString _last_scope_value = QStringLiteral("current_project");
    QPointer<_SemanticProjectPicker> _project_picker;
    bool _project_picker_open_pending = false;
    bool _project_picker_revert_on_cancel = false;

    ResponsiveModeController* _responsive = nullptr;
    std::optional<bool> _compact_height_state;
    // Whether the last content pass put search feedback before the chrome.
    std::optional<bool> _feedback_first_state;
    bool _model_actions_compact_inline = false;
    bool _config_geometry_pending = false;
    bool _config_geometry_followup = false;
    int _last_config_viewport_width = -1;
    bool _surface_update_pending = false;
    bool _construction_complete = false;

    // ---- timers
    QTimer* _search_idle_timer = nullptr;
    QTimer* _component_state_timer = nullptr;
    QTimer* _status_geometry_timer = nullptr;
    QTimer* _status_geometry_settle_timer = nullptr;
    QTimer* _config_geometry_timer = nullptr;
    QTimer* _config_geometry_settle_timer = nullptr;
    QTimer* _search_animation_timer = nullptr;
    QTimer* _search_wait_message_timer = nullptr;
    QTimer* _feedback_status_timer = nullptr;

    // ---- widgets
    QWidget* header_widget = nullptr;
    QVBoxLayout* header_layout = nullptr;
    QHBoxLayout* title_row = nullptr;
    QHBoxLayout* title_group = nullptr;
    QLabel* title_label = nullptr;
    SemanticBetaBadge* beta_badge = nullptr;
    QPushButton* feedback_link = nullptr;
    QLabel* feedback_status_label = nullptr;
    QFrame* intro_frame = nullptr;
    QLabel* privacy_label = nullptr;
    QLabel* development_note = nullptr;

    QWidget* workspace = nullptr;
    QGridLayout* workspace_layout = nullptr;
    QScrollArea* content_scroll = nullptr;
    _VerticalScrollContent* content_widget = nullptr;
    QGridLayout* config_layout = nullptr;
    QFrame* controls_frame = nullptr;
    QVBoxLayout* model_control_layout = nullptr;
    QGridLayout* model_actions_layout = nullptr;
    _ElidingComboBox* model_combo = nullptr;
    QPushButton* install_button = nullptr;
    QPushButton* enable_button = nullptr;
    QPushButton* rebuild_button = nullptr;
    QPushButton* manage_button = nullptr;
    QPushButton* disable_button = nullptr;
    QPushButton* details_button = nullptr;
    QMenu* manage_menu = nullptr;
    QAction* manage_models_action = nullptr;
    QAction* manage_details_action = nullptr;
    QAction* manage_rebuild_action = nullptr;
    QAction* manage_disable_action = nullptr;
    QLabel* model_description = nullptr;
    QLabel* status_label = nullptr;
    QWidget* status_badges = nullptr;
    QLabel* component_state_badge = nullptr;
    QLabel* index_state_badge = nullptr;
    QLabel* actual_model_label = nullptr;
    QLabel* status_details_label = nullptr;
    QFrame* operation_frame = nullptr;
    QLabel* task_status_label = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* progress_percent_label = nullptr;
    QPushButton* cancel_task_button = nullptr;
    QFrame* search_setup_frame = nullptr;
    QWidget* scope_row_widget = nullptr;
    QLabel* scope_label = nullptr;
    _NoWheelComboBox* scope_combo = nullptr;
    QPushButton* scope_edit_button = nullptr;
    QLabel* scope_help_label = nullptr;
    QFrame* compact_config_frame = nullptr;

    QWidget* right_panel = nullptr;
    QFrame* query_frame = nullptr;
    QGridLayout* search_layout = nullptr;
    ClearableSearchField* query_field = nullptr;
    QLineEdit* query_input = nullptr;
    QToolButton* query_clear_button = nullptr;
    QPushButton* search_button = nullptr;
    QFrame* filter_bar = nullptr;
    QLabel* filter_label = nullptr;
    QPushButton* clear_filter_button = nullptr;
    QLabel* result_status = nullptr;
    QLabel* result_guidance = nullptr;
    QCheckBox* select_all_visible_check = nullptr;
    QScrollArea* empty_prompt_host = nullptr;
    QWidget* empty_prompt_canvas = nullptr;
    QVBoxLayout* empty_host_layout = nullptr;
    _SemanticStatusCard* empty_prompt = nullptr;
    QVBoxLayout* empty_prompt_layout = nullptr;
    QLabel* empty_prompt_title = nullptr;
    _SemanticActivityIndicator* search_activity_label = nullptr;
    QLabel* empty_prompt_heading = nullptr;
    QLabel* empty_prompt_body = nullptr;
    QLabel* empty_prompt_metric = nullptr;
    QWidget* many_result_actions = nullptr;
    QHBoxLayout* many_result_actions_layout = nullptr;
    QPushButton* show_first_results_button = nullptr;
    QPushButton* show_all_results_button = nullptr;
    QPushButton* customize_search_button = nullptr;
    QWidget* result_container = nullptr;
    _SemanticResultListView* result_scroll = nullptr;
    QFrame* broader_section = nullptr;
    QPushButton* broader_toggle = nullptr;
    QLabel* broader_help = nullptr;
    QWidget* broader_cards_container = nullptr;
    QGridLayout* footer_layout = nullptr;
    QPushButton* export_menu_button = nullptr;
    QPushButton* more_button = nullptr;
    QPushButton* refine_button = nullptr;
    QPushButton* close_button = nullptr;
    QMenu* export_menu = nullptr;
    QAction* export_report_action = nullptr;
    QAction* export_pages_action = nullptr;
    QAction* selection_mode_action = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _build_header();
    void _build_workspace();
    void _build_results_pane();
    void _build_footer();
    void _choose_initial_model();
    bool _animations_allowed() const;
    void _stop_shutdown_timers();
};

// The themed message boxes of the semantic search interface.
QMessageBox* _semantic_message_box(QWidget* parent, int icon, const QString& title, const QString& text,
                                   int buttons = 0x00000400 /* QMessageBox::Ok */,
                                   const QString& informative_text = {}, const QString& detailed_text = {});
bool _ask_semantic_question(QWidget* parent, const QString& title, const QString& text);
void _show_semantic_warning(QWidget* parent, const QString& title, const QString& text,
                            const QString& details = QString());

// Installs the search window behind the workspace's semantic entry.
void install_semantic_search_dialog();

} // namespace velmoran
