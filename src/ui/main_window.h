#pragma once

#include "config/config_manager.h"
#include "core/project_manager.h"
#include "ui/clipboard_assistant_host.h"
#include "ui/update_check.h"

#include <QDate>
#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace velmoran {

class CitationUpdater;
class ClipboardAssistant;
class PDFViewer;
class SplitPDFViewer;
class DonatePage;
class HelpPage;
class OnboardingPage;
class ProjectView;
class SemanticIndexCoordinator;
class SettingsPage;
class SupportPromptManager;
class SidebarEmptyState;
struct SourceRecord;
class ToastNotification;
class WelcomePage;
class WindowPlacementController;

// The start-up maintenance: retry queued file deletions, then ask whether a Tesseract command
// answers. It touches no widget and reports only through `probe_finished`, which it skips once
// the window has begun closing.
class StartupMaintenanceThread : public QThread {
    Q_OBJECT
public:
    struct Steps {
        std::function<void()> flush_pending_deletes;
        std::function<bool()> probe_tesseract;
    };

    StartupMaintenanceThread(Steps steps, std::shared_ptr<std::atomic_bool> closing, QObject* parent = nullptr);

Q_SIGNALS:
    void probe_finished(bool available);

protected:
    void run() override;

private:
    Steps _steps;
    std::shared_ptr<std::atomic_bool> _closing;
};

// The close pass's calls into the rest of the program, one member per call, in the order the pass
// makes them. An empty member makes the real call; tests put recorders in its place. The `stop_`
// members answer the threads still running once their wait is over.
struct ClosePassCalls {
    std::function<QList<QThread*>(int timeout_ms)> stop_title_translation_workers;
    std::function<QList<QThread*>(int timeout_ms)> stop_metadata_form_workers;
    std::function<bool(int timeout_ms)> stop_donation_page_workers;
    std::function<void()> store_reading_positions;
    std::function<void()> save_project_notes;
    std::function<SettingsRecord(const std::function<void(SettingsRecord&)>& change)> update_settings;
    std::function<void()> request_workspace_stop;
    std::function<int()> terminate_tesseract_children;
    // Each running thread with the kind of work it does.
    std::function<QList<QPair<QString, QThread*>>(int deadline_ms)> stop_workspace;
    std::function<QList<QThread*>(int deadline_ms)> stop_citation_updates;
    std::function<void()> clean_up_viewer;
};

// The application's one top-level window: a root stack whose page 1 is the shell (project sidebar
// beside a content stack of welcome page, workspace and the secondary pages) and whose page 0 is
// the onboarding page of a first run. The start sequence hands in the settings it loaded and whether onboarding
// is due, publishes the window's handle and quits when `exit_requested` arrives.
class MainWindow : public QMainWindow, public ClipboardAssistantHost {
    Q_OBJECT
public:
    // How the window is built. AtOnce: all of it in the constructor. InParts (the start sequence):
    // the constructor builds the shell with the sidebar; the welcome page with the texts, the
    // workspace, then the project list are built by `build_next_part`, one part per call, so that
    // the caller can let the event loop run between them; the stored project opens as the window
    // is first shown, so that its workspace builds only the cards in view before the first paint.
    enum class Construction { AtOnce, InParts };

    explicit MainWindow(std::optional<SettingsRecord> settings = std::nullopt,
                        std::optional<bool> show_onboarding = std::nullopt, QWidget* parent = nullptr,
                        Construction construction = Construction::AtOnce);
    ~MainWindow() override;

    // Builds the next part the constructor left out; false when none is left (the window is
    // whole and may be shown).
    bool build_next_part();

    // Batches of project rows built since the window was made (each fill, then each slice).
    int project_row_batches = 0;

    bool shows_onboarding() const { return show_onboarding; }

    // ---- State read from outside ----
    SettingsRecord settings;
    std::optional<qint64> active_project_id;
    bool show_onboarding = false;
    bool tesseract_available = false;
    bool _is_closing = false;
    CitationUpdater& citation_updater;
    ProjectView* project_view = nullptr;
    SettingsPage* settings_page = nullptr;
    HelpPage* help_page = nullptr;
    DonatePage* donate_page = nullptr;
    // Counts the side panels' qualifying actions and paces the support prompts.
    std::unique_ptr<SupportPromptManager> support_prompt_manager;
    ClosePassCalls close_pass_calls;

    void _show_toast(const QString& message, const QString& kind = QStringLiteral("accent"), int timeout_ms = 3000);
    ToastNotification* toast() const;

    // ---- Pages and navigation ----
    void _show_settings_page();
    void _show_help_page();
    void _show_donate_page();
    void _update_sidebar_nav_state();
    void retranslate_ui();
    void _handle_ocr_state_changed(bool available);
    void _complete_onboarding();
    // Builds the onboarding page into the root stack the first time it is needed.
    OnboardingPage* _ensure_onboarding_page();

    // ---- Project list and actions ----
    void refresh_project_list(const QVariant& selected_project_id = QVariant());
    void _reconcile_project_selection(const QVariant& project_id);
    void _load_startup_project();
    void _activate_project(const QVariant& project_id);
    void _show_welcome_page();
    void _handle_library_changed();
    void _open_new_project_dialog();
    void _open_rename_dialog(const ProjectRecord& project);
    void _open_edit_description_dialog(const ProjectRecord& project);
    void _open_change_format_dialog(const ProjectRecord& project);
    void _open_delete_dialog(const ProjectRecord& project);
    bool _begin_modal_action(const QString& key);
    void _finish_modal_action(const QString& key);
    void _sync_project_item_sizes();
    void _open_project_context_menu(const QPoint& position);
    bool deletion_pending(qint64 project_id) const { return _pending_deletions.contains(project_id); }

    // ---- Sources in the viewer ----
    // Both are created on the first opening and live as long as the window.
    SplitPdfViewerInterface* pdf_viewer() const override;
    SplitPDFViewer* split_pdf_viewer() const { return _pdf_viewer; }
    ClipboardAssistant* clipboard_assistant() const { return _clipboard_assistant; }
    // A source that still needs OCR (marked so, or found scanned while OCR is available) is not
    // shown: the workspace converts it first and the end of that run opens it.
    void _open_pdf_source(qint64 source_id, bool restore_last_page = true) override;
    // Activates the target's project, opens its source, brings the window forward and selects the
    // passage; a source that waits for OCR gets the passage once the run reopens it.
    void _open_semantic_result(const SemanticOpenTarget& target) override;
    void _handle_project_ocr_finished(qint64 source_id, bool success);
    void _open_side_by_side_source(qint64 source_id);
    // The second source of a pair, picked from the active project's other readable sources.
    std::optional<qint64> _prompt_side_by_side_source(std::optional<qint64> preferred, qint64 exclude);
    void _handle_semantic_passage_focus_failed(int page);
    std::optional<qint64> pending_auto_ocr_source_id() const { return _pending_auto_ocr_source_id; }
    const std::optional<SemanticOpenTarget>& pending_semantic_open_target() const
    {
        return _pending_semantic_open_target;
    }
    // A semantic note result of a project that may not be active: activates it, then lets the
    // workspace show the note.
    void _open_semantic_note_result(const QVariant& result);
    void _open_search_result(qint64 source_id, int page_number);
    void _close_pdf_viewer();
    void _persist_last_viewed_pages();
    void _persist_last_viewed_pages_if_pdf_active();
    void _restore_last_viewed_page_for_viewer(PDFViewer* pane, qint64 project_id, qint64 source_id);
    void _handle_reading_position_changed(int source_id, int project_id, int page);
    void _flush_pending_reading_positions();
    bool pdf_viewer_is_current() const;
    int pending_reading_position_count() const { return int(_pending_reading_positions.size()); }

    // ---- Widgets ----
    QStackedWidget* root_stack() const { return _root_stack; }
    // None until a first run shows it.
    OnboardingPage* onboarding_page() const { return _onboarding_page; }
    QWidget* shell_page() const { return _shell_page; }
    UpdateCheckController* update_check() const { return _update_check; }
    QStackedWidget* content_stack() const { return _content_stack; }
    QFrame* sidebar() const { return _sidebar; }
    QListWidget* project_list() const { return _project_list; }
    SidebarEmptyState* empty_state() const { return _empty_state; }
    QStackedWidget* project_list_area() const { return _list_area; }
    WelcomePage* welcome_page() const { return _welcome_page; }
    QLabel* title_label() const { return _title_label; }
    QLabel* section_label() const { return _section_label; }
    QPushButton* new_project_button() const { return _new_project_button; }
    QPushButton* settings_button() const { return _settings_button; }
    QPushButton* help_button() const { return _help_button; }
    QPushButton* donate_button() const { return _donate_button; }
    WindowPlacementController* placement() const { return _placement; }
    int pending_citation_updates() const { return _pending_citation_updates; }

    // ---- Seams for tests ----
    // The start-up maintenance steps; by default the real clean-up and Tesseract probe.
    static std::function<StartupMaintenanceThread::Steps()>& startup_steps_factory();
    // The semantic build coordinator asked before a deletion; the process-wide one by default.
    void set_semantic_coordinator(SemanticIndexCoordinator* coordinator) { _semantic_coordinator = coordinator; }
    // The coordinator the window uses; the reset of all data stops it.
    SemanticIndexCoordinator& semantic_coordinator() { return _coordinator(); }
    StartupMaintenanceThread* startup_thread() const { return _startup_thread; }
    // Builds the update checker of every check; empty means the real one.
    static UpdateCheckController::CheckerFactory& update_checker_factory();
    // Whether a file is a scan that wants OCR before it is shown; is_scanned_pdf by default.
    static std::function<bool(const QString& file_path)>& scanned_pdf_test();

Q_SIGNALS:
    void ocr_probe_completed(bool available);
    // Emitted once, as the last act of the close pass.
    void exit_requested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_shell(QWidget* shell);
    void _build_welcome_page();
    void _build_workspace();
    void _finish_construction();
    // Window title, sidebar, navigation and welcome texts in the interface language.
    void _retranslate_texts();
    // Shows the logo once the application icon's images are there.
    void _show_brand_logo();
    QFrame* _build_sidebar(QWidget* parent);
    void _set_sidebar_nav_button(QPushButton* button, const QString& text, const QString& kind);
    void _run_deferred_startup_checks();
    void _update_window_size_guard();
    void _on_citation_update_started(const QString& text);
    void _on_citation_update_finished(const QString& text);
    void _on_citation_update_failed(const QString& text);
    void _on_current_row_changed(int row);
    void _on_item_clicked(QListWidgetItem* item);
    int _project_item_width() const;
    SemanticIndexCoordinator& _coordinator();
    void _wait_for_semantic_cancel_then_delete(qint64 project_id);
    void _delete_project_records(qint64 project_id);
    void _after_project_change(qint64 project_id);
    void _reload_settings();
    // Unloads both panes and ends what waits on them; the close pass calls it once the pages are
    // stored and the workers have stopped.
    void _release_pdf_viewer_for_exit();
    ClosePassCalls _close_pass_calls_with_defaults();
    void _ensure_pdf_viewer();
    void _ensure_pdf_services();
    // What follows an opening, with the primary pane, once the file is shown there; it does not
    // run when the source waits for OCR, cannot be opened, or another opening replaced this one.
    using OpenedStep = std::function<void(PDFViewer* pane)>;
    // `through_ocr_gate` false opens the file as it is, for the one opening after a failed run.
    void _open_pdf_source_checked(qint64 source_id, bool restore_last_page, bool through_ocr_gate,
                                  OpenedStep then = {});
    void _show_source_in_viewer(qint64 source_id, qint64 project_id, const QString& path, bool restore_last_page,
                                const OpenedStep& then);
    void _hold_for_ocr(qint64 source_id);
    void _show_search_hit(PDFViewer* pane, qint64 source_id, int page_number);
    void _reopen_after_ocr(qint64 source_id);
    bool _linked_to_active_project(qint64 source_id) const;
    void _select_hit_match(PDFViewer* pane, qint64 source_id, int page_number, const QString& query);

    QStackedWidget* _root_stack = nullptr;
    OnboardingPage* _onboarding_page = nullptr;
    UpdateCheckController* _update_check = nullptr;
    QWidget* _shell_page = nullptr;
    QFrame* _sidebar = nullptr;
    QFrame* _logo_box = nullptr;
    QLabel* _logo_glyph = nullptr;
    // Parts still to be built (Construction::InParts), in order.
    std::vector<std::function<void()>> _parts_to_build;
    QLabel* _title_label = nullptr;
    QPushButton* _new_project_button = nullptr;
    QLabel* _section_label = nullptr;
    QStackedWidget* _list_area = nullptr;
    QListWidget* _project_list = nullptr;
    SidebarEmptyState* _empty_state = nullptr;
    QPushButton* _settings_button = nullptr;
    QPushButton* _help_button = nullptr;
    QPushButton* _donate_button = nullptr;
    QStackedWidget* _content_stack = nullptr;
    WelcomePage* _welcome_page = nullptr;
    QPointer<ToastNotification> _toast;
    WindowPlacementController* _placement = nullptr;

    int _pending_citation_updates = 0;
    // A finished update rewrote some project's citations since the last success notice.
    bool _citations_rewritten = false;
    QSet<qint64> _pending_deletions;
    QSet<QString> _active_modal_keys;
    std::optional<int> _item_width;
    // Project rows whose widgets are still to be built, in list order.
    std::vector<std::pair<QListWidgetItem*, ProjectRecord>> _pending_project_rows;
    // The day the rows of the current list are dated against.
    QDate _project_rows_today;
    QTimer* _project_rows_timer = nullptr;
    int _make_project_row(QListWidgetItem* item, const ProjectRecord& project, int width);
    void _build_next_project_rows();
    bool _startup_project_pending = false;
    // At the start the rows out of view wait until the list has first painted: built in the turn
    // before it, they would hold the first paint.
    bool _rows_wait_for_first_paint = false;
    bool _first_show_done = false;
    SemanticIndexCoordinator* _semantic_coordinator = nullptr;
    std::shared_ptr<std::atomic_bool> _closing_flag = std::make_shared<std::atomic_bool>(false);
    StartupMaintenanceThread* _startup_thread = nullptr;

    SplitPDFViewer* _pdf_viewer = nullptr;
    ClipboardAssistant* _clipboard_assistant = nullptr;
    std::optional<qint64> _opening_source_id;
    // Openings asked for so far: the scanned-file test's answer for an older one is dropped.
    int _open_request = 0;
    // Latest page per (project, source), written when the flush timer fires.
    QHash<std::pair<qint64, qint64>, int> _pending_reading_positions;
    QTimer* _reading_position_timer = nullptr;
    // The find started for a search hit; replaced by the next hit.
    QMetaObject::Connection _hit_find_connection;
    // The one source whose opening waits for its OCR run.
    std::optional<qint64> _pending_auto_ocr_source_id;
    // The last semantic target whose passage is still to be selected.
    std::optional<SemanticOpenTarget> _pending_semantic_open_target;
};

} // namespace velmoran
