#pragma once

#include "core/project_manager.h"
#include "core/search_engine.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_open_target.h"
#include "ui/components/source_card.h"
#include "ui/pages/project_view_workers.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QDate>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressDialog;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QThread;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace velmoran {

class AdaptiveLabel;
class BibliographyPanel;
class CitationHistoryPanel;
class ClearableSearchField;
class FlowLayout;
class ProjectImportPipeline;
class ProjectNotepad;
class SemanticBetaBadge;
class SemanticIndexStatusStrip;
class TagManagerDialog;
class ToastNotification;
class SearchResultSourceGroup;
class SearchResultCard;
class SourceLoadThread;
struct SourceFilter;

// The page on which the user works with one project: toolbar, header, tag filter bar, status
// strip, the card list of the project's sources with the floating exact-search panel over it, and
// the side panel with bibliography, citation history and project notes. The main window builds
// one at start and switches it between projects with `set_project`. GUI thread only.
class ProjectView : public QWidget {
    Q_OBJECT
public:
    // Card and layout limits of the page.
    static constexpr int _MAX_CARD_WIDTH = 920;
    static constexpr int _MIN_CARD_WIDTH = 280;
    static constexpr int _LIBRARY_MIN_WIDTH = 320;
    static constexpr int _TOOLBAR_NARROW_BREAKPOINT = 1180;
    static constexpr int _TOOLBAR_ULTRA_BREAKPOINT = 980;
    static constexpr int _LAYOUT_SYNC_DELAY_MS = 16;
    static constexpr int _DEFERRED_INDEX_DELAY_MS = 1200;
    static constexpr int _SEARCH_DEBOUNCE_MS = 220;
    static constexpr int _FILTER_DEBOUNCE_MS = _SEARCH_DEBOUNCE_MS;
    // Cards are built in slices of about this much time per turn of the event loop, after a
    // first slice that fills the visible list. The turn that runs a slice often also runs the
    // history's slice, a batch of search results and the paint of what changed: together they
    // must stay within what a user notices.
    static constexpr int _CARD_SLICE_MS = 12;
    // Listed cards that a flag change (an index job's start or end) rebuilds in one turn of the
    // event loop; a project opened with hundreds of unindexed links changes many at once, and the
    // rest wait for the following turns.
    static constexpr int _CARD_REFRESHES_PER_TURN = 1;
    static constexpr int _SPINNER_INTERVAL_MS = 220;

    explicit ProjectView(QWidget* parent = nullptr);
    ~ProjectView() override;

    // ---- Driven by the main window ----
    void set_project(const std::optional<ProjectRecord>& project);
    // Reloads the project's sources on a worker; the cards follow when the rows are there. While a
    // load runs, further requests join one more load after it.
    void refresh_sources(bool ensure_indexed = true);
    // Whether sources are being read for the shown project: true from a request until its rows
    // are applied and the visible part of the list holds their cards.
    bool sources_loading() const;
    // Asks for one refresh_sources at the next turn of the event loop; requests made before it
    // runs join it (an ensure_indexed request among them is kept).
    void schedule_sources_refresh(bool ensure_indexed = true);
    void handle_citation_added(qint64 project_id, qint64 source_id, qint64 citation_id);
    // Stops every worker of the page. Without a deadline each running thread is waited for until
    // it has ended; with one, all waits share it. True when no worker is left running. After the
    // first call, results that workers still deliver change nothing.
    bool shutdown_workers(std::optional<int> deadline_ms = std::nullopt);
    // The first half of shutdown_workers: closes the semantic search window and asks every worker
    // to stop, without waiting for any. Idempotent.
    void request_workers_stop();
    // Undoes a stop whose reason went away (a reset of all data that failed): the page takes
    // work again. Applied after the results the stopped workers still have on their way, which
    // are dropped like any other result after a stop.
    void resume_workers();
    // The workers still running, each with the kind of work it does ("import", "metadata lookup",
    // "indexing", "exact search", "OCR").
    QList<QPair<QString, QThread*>> running_workers() const;
    void set_tesseract_available(bool available);
    void _start_ocr_for_source(qint64 source_id);
    void request_reindex(qint64 source_id, qint64 project_source_id);
    void _open_semantic_note_result(const QVariantMap& result);

    std::optional<ProjectRecord> current_project;

    // ---- Shared with the concerns that live on this page ----
    void _show_toast(const QString& message, const QString& kind = QStringLiteral("accent"), int timeout_ms = 3000);
    void _schedule_layout_sync();
    // Shows the cards of `sources` in that order. A source keeps its card while nothing the card
    // shows has changed; other cards are hidden, not destroyed. Cards still to be built come in
    // slices over the next turns of the event loop, so a large project never stalls the window.
    void _rebuild_cards(const std::vector<SourceCardRecord>& sources);
    // The retry columns this page holds for the row's link, over what the row was read with.
    void _take_held_retry_columns(ProjectSourceRecord& row) const;
    // Brings the loaded record of one link and its card up to date with the page's indexing
    // state, without reloading the project.
    // `recheck_index` false keeps the link's index state as read (nothing wrote its chunk file).
    void _refresh_source_flags(qint64 project_source_id, bool recheck_index = true);
    // Cards built since the page was created; a refresh that rebuilds every card shows in it.
    qint64 _card_constructions = 0;
    // Sources whose listed cards wait for a later turn to be rebuilt with their new flags.
    QList<qint64> _queued_card_refreshes;
    // The shown sources whose cards are not listed yet, in order, behind the listed ones: the next
    // slices build or show them while they are within reach of the view.
    std::vector<SourceCardRecord> _cards_to_build;
    // The source ids of the list as the filters last gave it, in order.
    std::vector<qint64> _card_order;
    // Rows of cards that fill the visible list, and that the list holds at the current scroll place.
    int _card_rows_in_view() const;
    int _card_rows_wanted() const;
    // Schedules the next slice of cards when the list holds fewer than wanted.
    void _continue_card_slices();
    // Nested loops of menus opened from a card or a tag chip that are running now. While one
    // runs no card or chip is destroyed: the refresh it would do waits until the last one ends.
    int _popup_depth = 0;
    void _refresh_reference_panels();
    void refresh_citations();
    void _sync_search_results_width();
    void _update_toolbar_responsiveness(bool force = false);
    // The reference panels reload at the next turn of the event loop, once however often asked.
    void _schedule_reference_refresh();
    void _apply_side_panel_layout(bool force = false);
    // The loaded record of a source of the current project (before any filter), or none.
    const SourceCardRecord* _find_source(std::optional<qint64> source_id) const;
    static bool _source_requires_ocr_before_auto_index(const SourceRecord* source);

    // ---- Background indexing of the project's links ----
    // The retry bookkeeping of one link; everything but `pending_auto_retry` mirrors its columns.
    struct IndexRetryEntry {
        qint64 attempt_count = 0;
        bool auto_retry_done = false;
        bool blocked_after_failure = false;
        bool pending_auto_retry = false;
        QString last_error_key;
    };
    static constexpr int _INDEX_RETRY_DELAY_MS = 900;
    // How many index jobs run at once by default: the machine's ideal thread count, at most 4.
    static int _default_index_job_limit();
    void _retry_index_for_source(qint64 source_id, qint64 project_source_id);
    void _queue_index_for_source(qint64 source_id);
    void _ensure_ready_sources_indexed(const std::vector<SourceCardRecord>& records);
    // Starts indexing of the links that need it; at least a few per turn of the event loop and
    // then as many as fit the slice's time, the rest at the next turn (unless the project changed).
    void _ensure_links_indexed(std::vector<qint64> links);
    static constexpr int _INDEX_STARTS_PER_SLICE = 4;
    static constexpr int _INDEX_START_SLICE_MS = 20;
    void _run_deferred_index_check();
    void _apply_search_flags(std::vector<SourceCardRecord>& records);
    // The flags that come from the page's own state (indexing, blocked, OCR), not from the disk.
    void _apply_page_flags(std::vector<SourceCardRecord>& records);
    void _start_indexing(qint64 source_id, qint64 project_source_id, bool manual);
    void _handle_indexing_finished(qint64 source_id, qint64 project_source_id, bool success, const QString& error_key,
                                   bool retryable);
    void _schedule_single_index_retry(qint64 source_id, qint64 project_source_id);
    // The status line that indexing, whole-document OCR and the search panel share.
    void _show_search_status_message(const QString& message);
    void _update_processing_label();

    QHash<qint64, IndexRetryEntry> _index_retry_state;
    QSet<qint64> _indexing_project_sources;
    int _pending_index_jobs = 0;
    QHash<qint64, QTimer*> _index_retry_timers;
    // Links whose job waits for a free slot, in the order asked; they already count as indexing.
    QList<std::pair<qint64, qint64>> _waiting_index_jobs;
    int _index_job_limit = _default_index_job_limit();

    // ---- Exact-search results panel ----
    static QString _highlighted_search_excerpt(const QString& text, const std::vector<std::pair<qsizetype, qsizetype>>& ranges);
    void _schedule_search();
    void _run_search();
    void _reset_search_ui();
    void _rebuild_search_results(const ExactSearchResultList& results);
    void _rebuild_search_results(const std::vector<ExactSearchResult>& results);
    void _render_next_search_result_batch();
    SearchResultCard* _create_search_result_card(const ExactSearchResult& result);
    void _open_search_result(qint64 source_id, int page_number);
    void _handle_search_results(int request_id, const QString& query, const ExactSearchResultList& results);
    void _handle_search_results(int request_id, const QString& query, const QList<ExactSearchResult>& results);
    void _handle_search_failed(int request_id, const QString& message);
    // Title, author and year over the results of one source.
    std::tuple<QString, QString, QString> _search_result_group_header(const ExactSearchResult& result) const;
    void _update_search_results_status(const QString& message);
    void _show_search_results_panel();
    void _clear_search_results();

    // ---- Whole-document OCR ----
    void _update_ocr_progress(qint64 source_id, int current_page, int total_pages);
    void _handle_ocr_finished(qint64 source_id, bool success, const QString& message);
    void _resume_pending_ocr_source();

    std::optional<qint64> _pending_ocr_install_source_id;
    bool _ocr_installer_connected = false;
    QPointer<QProgressDialog> _ocr_progress_dialog;
    // The progress dialog of each source whose run is going: one run per source.
    QHash<qint64, QPointer<QProgressDialog>> _ocr_run_dialogs;
    // The local PDF files of a drag, in the order given.
    static QStringList _pdf_paths_from_mime(const QMimeData* mime);
    // Hands dropped or chosen PDFs to the import queue; ignored while no project is shown.
    void _enqueue_pdf_imports(const QStringList& paths);
    // The import queue's entry: the PDFs among the paths join it for the project shown now.
    void _process_files(const QStringList& file_paths);
    // Slot of `source_added`: looks up the metadata of a new untitled source.
    void _start_metadata_processing(qint64 source_id);
    // Applies the filters of the page to the loaded sources and rebuilds the cards. Until the
    // filters exist every loaded source is shown.
    void _apply_filters();
    // Keeps `thread` in `list` until it has finished.
    void _track_thread(QList<QThread*>& list, QThread* thread);
    // Runs `apply` with a worker's result unless the workers are being stopped.
    void _deliver_worker_result(const std::function<void()>& apply);
    bool _workers_shutting_down() const { return _shutdown_started; }
    // The card width for the given available room (see `_card_width_for`).
    int _compute_card_width(const QList<SourceCard*>& pending) const;
    // Where the results panel stands in a library area of the given size.
    static QRect _search_panel_rect_for(int library_width, int library_height);
    QList<SourceCard*> cards() const;
    bool is_narrow_layout() const { return _is_narrow_layout; }
    QString toolbar_mode() const { return _toolbar_responsive_mode.value_or(QString()); }
    std::optional<int> last_card_width() const { return _last_card_width; }

    // ---- Project tags ----
    // Opens the modal tag manager for a loaded source of the current project (the position is
    // not used: the dialog centres itself).
    void _show_tag_manager_dialog(qint64 source_id, const QPoint& position = QPoint());
    void _add_tag_to_active_dialog_source(const QString& tag);
    void _remove_tag_from_active_dialog_source(const QString& tag);
    // Refills the open tag manager, or closes it when its source is gone.
    void _refresh_active_tag_manager_dialog();
    void _clear_active_tag_manager_dialog(int result);
    void _sync_project_tags(const std::optional<QStringList>& sorted_tags = std::nullopt);
    // Redraws the filter bar from `tags`, or from the stored tags of the project when none given.
    void _rebuild_tag_filter_chips(const std::optional<QStringList>& tags = std::nullopt);
    void _toggle_tag_filter(const QString& tag);
    void _clear_tag_filters();
    void _open_tag_filter_context_menu(const QPoint& position);
    void _clear_all_project_tags();
    void _save_project_tag_colors();
    void _ensure_project_tag_colors(const QStringList& tags);
    // The distinct tags of the current project in code-point order (capitals first).
    QStringList _sorted_project_tags() const;
    static QStringList _sorted_tags(const QSet<QString>& distinct);
    QList<QPushButton*> tag_filter_chips() const;
    QPointer<TagManagerDialog> _tag_manager_dialog;
    std::optional<qint64> _tag_manager_source_id;

    // ---- Filters, summary and the empty state ----
    void _apply_library_filters();
    // The sources the status filter, the search text and the selected tags let through.
    std::vector<SourceCardRecord> _filtered_sources() const;
    SourceFilter _current_filter() const;
    static std::vector<SourceCardRecord> _rows_of(const std::vector<SourceCardRecord>& records,
                                                  const std::vector<std::size_t>& rows);
    // Whether a source matches a trimmed, lower-cased search term.
    static bool _source_matches_search(const SourceCardRecord& source, const QString& search_term);
    // With `known` counts, or the stored ones.
    void _update_project_summary(std::optional<ReadingStats> known = std::nullopt);
    QLabel* empty_state_title = nullptr;
    QLabel* empty_state_subtitle = nullptr;

    // ---- Entry points ----
    void _open_file_dialog();
    void _open_export_dialog();
    // "<name>_<YYYY-MM-DD>.md|.txt" with every run outside [A-Za-z0-9._-] made one underscore.
    static QString _default_export_file_name(const std::optional<ProjectRecord>& project, const QString& format,
                                             const QDate& date);
    void _open_semantic_search();
    void _maybe_show_semantic_beta_notice();
    bool _semantic_search_entry_is_valid(qint64 project_id) const;
    // Whether the shown project has any source, also while its rows are still loading.
    bool _project_has_sources() const;
    void _open_add_from_project_dialog();
    void _show_library_background_context_menu(QWidget* source_widget, const QPoint& position);
    void _open_side_panel_tab_context_menu(const QPoint& position);
    void _clear_side_panel_content(int tab_index);
    // Whether the user agrees to lose what the action deletes; true without a question when
    // nothing would be lost.
    bool _confirm_source_removal(qint64 source_id);
    bool _confirm_side_panel_clear(int tab_index);
    // Seams for the file dialogs and the two modal choosers; empty: the real dialogs.
    struct EntryDialogs {
        std::function<QStringList(const QString& start_folder)> choose_pdf_files;
        // The export dialog's format and options, or none when it was not accepted.
        std::function<std::optional<std::pair<QString, QVariantMap>>()> export_choices;
        std::function<QString(const QString& start_path, const QString& filter)> choose_export_path;
        // The source chosen in the add-from-project dialog, or none.
        std::function<std::optional<qint64>(qint64 project_id)> choose_source_from_project;
    };
    EntryDialogs _entry_dialogs;

    // ---- Page state ----
    std::vector<SourceCardRecord> _all_sources;
    QSet<QString> _selected_tag_filters;
    QHash<QString, QString> _project_tag_colors;
    QList<QThread*> _import_threads;
    QList<QThread*> _processing_threads;
    QList<QThread*> _indexing_threads;
    QList<QThread*> _active_search_threads;
    QList<QThread*> _ocr_threads;
    QList<QThread*> _source_load_threads;
    // Loads started since the page was created; a refresh that read the rows on the GUI thread
    // would not show in it.
    qint64 _source_loads_started = 0;
    QPointer<QWidget> _semantic_dialog;
    QPointer<ToastNotification> _toast_notification;
    bool _app_event_filter_installed = false;
    bool _tesseract_available = true;
    // The PDF import queue, the metadata lookups with their dialog queue and the card actions.
    ProjectImportPipeline* _import_pipeline = nullptr;

    // Exact-search state.
    int _search_request_id = 0;
    QHash<int, qint64> _search_request_projects;
    bool _search_in_flight = false;
    QString _inflight_search_query;
    QString _pending_search_query;
    QString _last_search_query;
    ExactSearchResultList _search_results_cache;
    ExactSearchResultList _search_results_display_items;
    int _search_results_rendered_count = 0;
    int _search_results_batch_size = 50;
    // A batch's cards are built over several event-loop turns, up to this display item; a turn
    // builds cards until it has spent this many milliseconds (at least one card a turn).
    int _search_results_batch_end = 0;
    int _search_results_slice_generation = 0;
    int _search_results_turn_budget_ms = 8;
    void _render_search_result_slice(int generation);
    void _lay_out_new_search_result_card(SearchResultSourceGroup* group, SearchResultCard* card);
    // A card of the list that has been given its place: the width of every new card.
    QPointer<QWidget> _search_results_placed_card;
    QHash<QString, SearchResultSourceGroup*> _search_result_group_widgets;
    QPushButton* search_results_load_more_button = nullptr;

    // Responsive layout state.
    bool _side_panel_user_visible = false;
    bool _is_narrow_layout = false;
    bool _active_side_panel_visible = true;
    std::optional<std::pair<bool, bool>> _side_panel_layout_state;
    std::optional<QString> _toolbar_responsive_mode;
    std::optional<int> _last_card_width;
    std::optional<QRect> _last_search_panel_geometry;

    // ---- Widgets ----
    QFrame* toolbar_frame = nullptr;
    ClearableSearchField* search_field = nullptr;
    QLineEdit* search_input = nullptr;
    QToolButton* search_clear_button = nullptr;
    QComboBox* status_filter = nullptr;
    QPushButton* add_from_project_button = nullptr;
    QPushButton* side_panel_toggle_button = nullptr;
    QWidget* semantic_search_control = nullptr;
    QPushButton* semantic_search_button = nullptr;
    SemanticBetaBadge* semantic_search_beta_badge = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* add_pdf_button = nullptr;

    QWidget* content_column = nullptr;
    QLabel* project_title_label = nullptr;
    AdaptiveLabel* project_summary_label = nullptr;
    QFrame* tag_filter_bar = nullptr;
    QLabel* tag_filter_label = nullptr;
    QWidget* tag_filter_chip_rail = nullptr;
    FlowLayout* tag_filter_chip_layout = nullptr;
    QPushButton* tag_filter_clear_button = nullptr;
    QFrame* toolbar_status_strip = nullptr;
    QFrame* processing_badge = nullptr;
    QLabel* processing_spinner_label = nullptr;
    QLabel* processing_label = nullptr;
    QLabel* search_status_label = nullptr;
    SemanticIndexStatusStrip* semantic_index_status = nullptr;
    QWidget* library_container = nullptr;
    QWidget* empty_state = nullptr;
    QScrollArea* scroll_area = nullptr;
    QWidget* cards_container = nullptr;
    QVBoxLayout* cards_layout = nullptr;

    QFrame* search_results_panel = nullptr;
    QLabel* search_results_status = nullptr;
    QLabel* search_results_helper = nullptr;
    QFrame* search_results_divider = nullptr;
    QScrollArea* search_results_scroll_area = nullptr;
    QWidget* search_results_container = nullptr;
    QVBoxLayout* search_results_layout = nullptr;

    QFrame* side_panel_frame = nullptr;
    QTabWidget* side_panel_tabs = nullptr;
    BibliographyPanel* bibliography_panel = nullptr;
    CitationHistoryPanel* citation_history_panel = nullptr;
    ProjectNotepad* project_notes_panel = nullptr;

    QTimer* _deferred_index_timer = nullptr;
    QTimer* _layout_sync_timer = nullptr;
    QTimer* _processing_spinner_timer = nullptr;
    QTimer* _search_debounce_timer = nullptr;
    QTimer* _filter_debounce_timer = nullptr;
    QTimer* _sources_refresh_timer = nullptr;
    QTimer* _reference_refresh_timer = nullptr;
    QTimer* _card_build_timer = nullptr;
    QTimer* _card_retire_timer = nullptr;
    QTimer* _card_refresh_timer = nullptr;

Q_SIGNALS:
    void source_added(qint64 source_id);
    void library_changed();
    void source_open_requested(qint64 source_id);
    void side_by_side_requested(qint64 source_id);
    void search_result_requested(qint64 source_id, int page_index);
    void semantic_result_requested(const velmoran::SemanticOpenTarget& target);
    void semantic_note_result_requested(const QVariantMap& result);
    void ocr_finished(qint64 source_id, bool success);
    void ocr_availability_changed(bool available);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _build_toolbar(QVBoxLayout* root);
    void _build_body(QVBoxLayout* root);
    void _build_search_results_panel();
    void _build_side_panel(QHBoxLayout* body);
    void _connect_services();
    void _retranslate_ui();
    void _redraw_toolbar_icons();
    void _detach_exact_search();
    void _on_search_text_changed(const QString& text);
    void _update_clear_button();
    void _show_cached_search_results();
    // After an import: the results of a standing query are run again and shown.
    void _show_standing_query_after_import();
    void _clear_indexing_retry_state();
    void _start_waiting_index_jobs();
    void _sync_semantic_index_status();
    void _on_semantic_progress(const SemanticIndexProgressSnapshot& snapshot);
    void _update_status_strip_visibility();
    void _show_processing_spinner();
    void _hide_processing_spinner();
    void _advance_spinner();
    void _update_summary();
    void _load_project_tag_colors();
    void _build_empty_state();
    void _retranslate_empty_state();
    void _connect_entry_points();
    // Shows the empty state or the card list (`empty` none: as the cards shown say).
    void _update_empty_state(std::optional<bool> empty = std::nullopt);
    void _on_bibliography_feedback(const QString& message, const QString& kind);
    void _on_side_panel_toggled(bool checked);
    void _refresh_side_panel_toggle();
    void _apply_side_panel_style(bool narrow);
    void _run_layout_pass();
    void _align_right_columns(const QList<SourceCard*>& cards);
    void _connect_card(SourceCard* card);
    SourceCard* _make_card(const SourceCardRecord& record, int width);
    // Puts a new card for the record in the place of its source's card, when its content changed;
    // true when it built one.
    bool _replace_card(const SourceCardRecord& record);
    // `_replace_card` within this turn's share, else queued (once per source) for the next turns.
    void _refresh_card(const SourceCardRecord& record);
    void _run_queued_card_refreshes();
    int _card_refreshes_this_turn = 0;
    // What a card shows of its record and of the page (project style, tag colours, language).
    static QString _card_signature(const SourceCardRecord& record);
    QString _card_context_key() const;
    void _retire_card(SourceCard* card);
    void _delete_retired_cards();
    void _build_next_card_slice();
    // While the cards of the visible part are still being built over several turns, the list is
    // not painted: it shows at once, whole, as it did when they were built in one go.
    void _hold_list_paint(bool hold);
    bool _visible_cards_pending = false;
    // Puts `shown` into the card list in order, hides every other card and sizes them.
    void _place_cards(const QList<SourceCard*>& shown);
    void _popup_started();
    void _popup_finished();
    void _run_scheduled_sources_refresh();
    void _start_source_load();
    void _take_loaded_sources(SourceLoadThread* thread);
    // True while the shown project has never had its rows applied since it was switched to.
    bool _sources_loading_project() const { return _switch_load_pending; }
    void _edit_source_metadata(qint64 source_id);
    void _manage_source_tags(qint64 source_id, const QPoint& global_pos);
    void _set_reading_status(qint64 project_source_id, const QString& status);
    void _remove_source(qint64 source_id);
    void _install_app_event_filter();
    void _remove_app_event_filter();

    struct CardEntry {
        SourceCard* card = nullptr;
        QString signature;
        // The card's desktop status-column width hint at its current width; -1: not taken yet.
        int right_hint = -1;
    };
    // The built card of each source of the shown project, by source id.
    QHash<qint64, CardEntry> _cards_by_source;
    QString _card_context;
    // The cards shown, in order, as the card list holds them.
    QList<SourceCard*> _shown_cards;
    QList<QPointer<SourceCard>> _retired_cards;
    bool _library_refresh_deferred = false;
    bool _scheduled_refresh_ensure_indexed = false;
    // The load in flight for the shown project, and whether another one (and with it the index
    // check) is asked for after it. A project switch counts up the epoch: a load of an earlier one
    // finds its result dropped.
    QPointer<SourceLoadThread> _source_load;
    bool _source_reload_wanted = false;
    bool _source_load_ensure_indexed = false;
    bool _switch_load_pending = false;
    quint64 _project_epoch = 0;
    // Links whose index state changed while a load ran: their disk check may predate the change.
    QSet<qint64> _links_changed_during_load;

    SemanticIndexCoordinator* _coordinator = nullptr;
    bool _shutdown_started = false;
    int _spinner_frame = 0;
};

} // namespace velmoran
