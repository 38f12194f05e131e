#pragma once

#include "ui/pdf_viewer_interface.h"
#include "core/ocr_core.h"
#include "core/page_detector.h"
#include "core/text_selection.h"
#include "pdf/pdf_document.h"
#include "ui/components/pdf_page_counter.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer_toolbar.h"
#include "ui/components/pdf_viewer_types.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QThread>
#include <QWidget>

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QMenu;
class QScrollArea;
class QShortcut;
class QSpacerItem;
class QTimer;
class QVBoxLayout;

class TestPdfViewer;
class TestPdfSelection;
class TestPdfAnnotations;
class TestPdfViewerToolbar;
class TestPdfFind;
class TestPdfOcr;
class TestPdfPassageFocus;
class TestSplitPdfViewer;

namespace velmoran {

class ClearableSearchField;
class ToastNotification;

// Renders one page once on its own thread, with its own document handle opened from the path:
// the viewer's document is never touched here. A stop is an interruption request, tested before
// opening, after opening, after loading the page and after extracting the units; a stopped
// worker ends with no signal but `finished`.
class PageRenderWorker : public QThread {
    Q_OBJECT
public:
    // `canvas_size` is the size of the canvas the page is drawn for: the page's reading is worked
    // out for it (an empty size reads nothing ahead).
    PageRenderWorker(QString file_path, int page_index, double dpi, int generation, QSize canvas_size = {});

    int page_index() const { return _page_index; }
    double dpi() const { return _dpi; }
    int generation() const { return _generation; }
    // The page's look, drawing and text get the whole page budget, whatever the file's time
    // account remembers of the page: the user came back to a page that ran out of its time.
    void set_whole_time(bool whole) { _whole_time = whole; }
    bool whole_time() const { return _whole_time; }

    // The page's characters as text units at `scale` pixels per point; empty when the characters
    // cannot be read.
    static TextUnits _extract_char_units(const pdf::PdfPage& page, double scale);

    // The recognised words of OCR'd pages, shared by every viewer of the process: at most 256
    // pages, least recently used first out. Written by OCR workers, read by find.
    static QString _ocr_cache_key(const QString& file_path);
    static void _store_ocr_cache(const QString& file_path, int page_index, const CompactOcrWords& words);
    static std::optional<CompactOcrWords> _get_ocr_cache(const QString& file_path, int page_index);
    static void clear_runtime_cache();
    static constexpr int _ocr_cache_max_pages = 256;

    // Tests make a page's reading run past the page's budget through this: asked on the
    // worker's thread with the page, between the steps of its reading.
    static inline std::function<bool(int page_index)> _reading_past_budget_probe;

Q_SIGNALS:
    // `reading` is the page's reading for the canvas's size, or none when it was not worked out:
    // for no canvas, or past the page's budget, when `units` is empty too.
    void rendered(int page_index, double dpi, int generation, const QImage& image, const velmoran::TextUnits& units,
                  bool should_try_ocr, const velmoran::PageReadingPointer& reading);
    void failed(const QString& message);
    // The page ran out of its time: it is slow, not damaged, and may draw when asked again.
    void stopped_for_time(const QString& message);

protected:
    void run() override;

private:
    QString _file_path;
    int _page_index;
    double _dpi;
    int _generation;
    QSize _canvas_size;
    bool _whole_time = false;
};

// Recognises the words of one rendered image page once, on its own thread with its own document
// handle. A stop request ends a running recognition pass; a stopped worker stores nothing and
// ends with no signal but `finished`.
class OCREnrichmentWorker : public QThread {
    Q_OBJECT
public:
    OCREnrichmentWorker(QString file_path, int page_index, double dpi, int generation);

    int page_index() const { return _page_index; }
    double dpi() const { return _dpi; }

    // Each word's token shared evenly over its box at the target size: one unit per character.
    static std::pair<TextUnits, CompactOcrWords> _ratio_words_to_char_units(const std::vector<OCRWordBox>& ratio_words,
                                                                            int target_width, int target_height);

Q_SIGNALS:
    // `recognised` is false when recognition could not run at all (no runtime, a killed pass):
    // the page then stays owed, so it is recognised once it can be.
    void enriched(int page_index, double dpi, int generation, const velmoran::TextUnits& units, bool recognised);
    void failed(const QString& message);

protected:
    void run() override;

private:
    QString _file_path;
    int _page_index;
    double _dpi;
    int _generation;
};

// The single-document viewer: a toolbar on top and a vertical scroll area holding one page
// canvas per page. It owns the open document (used on the GUI thread only), the page list, the
// current page, the zoom and fit mode, the timers and the signals through which the rest of the
// system hears from it. Pages get their pixels lazily from at most three render workers at a
// time, through a render cache shared by every viewer of the process.
class PDFViewer : public PdfViewerPaneInterface {
    Q_OBJECT
public:
    explicit PDFViewer(QWidget* parent = nullptr);
    ~PDFViewer() override;

    // Records the document's identity and opens it on a worker; the pages are laid out once its
    // page count and first sizes arrive. Calls that need the pages meanwhile (a page to scroll to,
    // a reader state, a passage, a find) wait for them.
    void load_pdf(const QString& file_path, int source_id, int project_id);
    void clear_pdf();
    bool has_loaded_pdf() const;
    // A document is being opened: its path and ids are set, its pages are not there yet.
    bool is_opening() const { return _opening; }
    // Runs `step` once the document being opened is shown, or at once when none is being opened.
    // Dropped when that opening fails, finds no page, or another document (or none) replaces it.
    void when_opened(std::function<void()> step);
    // Tests hold the opening here: called on the opening worker with the path, before it opens.
    static inline std::function<void(const QString& path)> _open_probe;
    // Tests watch the reading of pages for a drag or a copy (their running heads, the text a copy
    // goes on with) through this: called on the reading thread with the page, before it is read.
    static inline std::function<void(int page_index)> _page_read_probe;
    std::optional<int> get_source_id() const { return _source_id; }
    std::optional<int> get_project_id() const { return _project_id; }
    int get_current_page() const { return current_page_index; }
    // The viewer's own document, lent on the GUI thread: the caller neither keeps nor closes it.
    const pdf::PdfDocument* get_fitz_doc() const;
    void scroll_to_page(int page_index) override;
    // What the clipboard assistant and the main window use of a pane.
    const pdf::PdfDocument* get_pdf_document() const override { return get_fitz_doc(); }
    bool focus_passage(const SemanticOpenTarget& target) override;
    ReaderState capture_reader_state() const;
    void restore_reader_state(const ReaderState& state);
    // Split view and its shared tools.
    void set_split_document_mode(bool enabled);
    void set_workspace_search_query(const QString& query, int generation, bool restart = false);
    void set_workspace_note_mode(bool enabled);
    void clear_text_selection();
    bool has_text_selection() const;
    bool split_document_mode() const { return _split_document_mode; }
    AnnotationToolMode annotation_tool_mode() const { return _annotation_tool_mode; }

    // Find in document. The split view and the main window drive it through these: they read the
    // match list and the scan timer, set the active index and repaint, focus or report.
    void _run_pdf_search();
    void _jump_to_next_pdf_match();
    void _jump_to_prev_pdf_match();
    void _focus_pdf_match(int page_index, const text_selection::PageFractionRect& rect);
    void _apply_pdf_search_highlights();
    // Repaints the marks of the pages that hold the matches at `previous` and at the active index,
    // after a move from `previous` to the active match.
    void _apply_pdf_search_highlight_move(int previous);
    void _update_pdf_search_status();
    void refresh_theme();
    // The matches of one page: [first, end) in _pdf_search_matches; empty for a page not scanned.
    std::pair<int, int> _pdf_search_page_range(int page_index) const;
    QList<PdfFindMatch> _pdf_search_matches;
    // The scan appends matches page by page: the end of each scanned page's run in the list, so
    // that painting one page's marks never walks the whole list.
    QList<int> _pdf_search_page_ends;
    int _pdf_search_index = -1;
    // A find's scan is running on its worker; pages arrive in order until it ends or is stopped.
    bool _pdf_search_scanning = false;
    // Tests watch the scan through this: called on the scanning thread with the query and the
    // page, before the page is read.
    static inline std::function<void(const QString& query, int page_index)> _pdf_search_page_probe;

    // OCR of image pages: the recognised words of a page as find reads them; never starts OCR.
    FindWords _ocr_words_for_page(int page_index, bool cached_only = true);

    // The 0-based pages whose canvas holds a rendered image.
    QList<int> loaded_page_indexes() const;
    QSize minimumSizeHint() const override;

    // Empties the process-wide render cache (and the other process-wide viewer caches).
    static void clear_runtime_caches();
    // Forgets the recognised words of the open document; find asks the shared cache again.
    void clear_ocr_word_cache() { _ocr_word_cache.clear(); }

    // Zoom, fit and page geometry.
    int _available_page_width() const;
    double _current_dpi(int page_index) const;
    QSize _page_size_for_index(int page_index) const;
    std::optional<ViewAnchor> _capture_view_anchor() const;
    void _restore_view_anchor(const std::optional<ViewAnchor>& anchor);
    void _refresh_page_sizes(bool preserve_view_anchor = false,
                             const std::optional<ViewAnchor>& view_anchor = std::nullopt);
    void _set_zoom_percentage(int zoom_value);
    void _step_zoom(int direction);
    void _fit_width();
    void _fit_page(const std::optional<ViewAnchor>& view_anchor = std::nullopt);
    void _show_zoom_options_menu();
    std::optional<QString> view_fit_mode() const { return _view_fit_mode; }

    // Rendering.
    void _request_initial_pages();
    void _queue_background_page_renders();
    void _request_page_render(int page_index);
    void _process_prefetch_queue();
    void _handle_page_rendered(int page_index, double dpi, int generation, const QImage& image, const TextUnits& units,
                               bool should_try_ocr, const PageReadingPointer& reading = nullptr);
    void _handle_render_worker_finished(int page_index, PageRenderWorker* worker);
    std::pair<int, int> _visible_page_range() const;
    void _update_visible_pages();
    // Queued renders of pages far from the view are dropped, the rest served nearest first.
    void _reorder_render_queue(int first_visible, int last_visible);
    // Canvases more than a few screens from the view give their image and units up.
    void _release_distant_pages();
    void _update_current_page_indicator();
    void _demote_active_renders();
    // No value: wait without a limit.
    void _wait_for_render_workers(std::optional<int> timeout_ms = 5000);
    void _schedule_resize_refresh();

    static QString _compute_file_signature(const QString& file_path);
    static CompactTextUnits _compact_words_for_cache(const TextUnits& units);
    static TextUnits _expand_words_from_cache(const CompactTextUnits& words);
    static std::optional<RenderCacheEntry> _get_cached_render_entry(const QString& signature, int page_index, double dpi);
    static void _store_cached_render_entry(const QString& signature, int page_index, double dpi, const QImage& image,
                                          const TextUnits& words, bool should_try_ocr, bool ocr_complete,
                                          const PageReadingPointer& reading = nullptr);
    static constexpr int _render_cache_max_entries = 48;
    static constexpr qint64 _render_cache_max_bytes = 268435456;

    // Attributes that other components read or write.
    QLineEdit* page_input = nullptr;
    QLabel* page_slash_label = nullptr;
    // Held as the counter's own label type, whose setText leaves an unchanged total alone.
    _PageCounterLabel* page_total_label = nullptr;
    QLineEdit* search_input = nullptr; // the find field's line edit
    QPushButton* close_button = nullptr;
    QPushButton* zoom_display_label = nullptr;

    // The toolbar's controls (pdf_viewer_toolbar.cpp).
    QPushButton* zoom_out_button = nullptr;
    QPushButton* zoom_in_button = nullptr;
    QPushButton* fit_width_button = nullptr;
    QPushButton* fit_page_button = nullptr;
    QPushButton* previous_page_button = nullptr;
    PdfPageCounter* page_counter = nullptr;
    QPushButton* next_page_button = nullptr;
    QPushButton* search_toggle_button = nullptr;
    ClearableSearchField* search_field = nullptr;
    QLabel* search_result_label = nullptr;
    QPushButton* search_prev_button = nullptr;
    QPushButton* search_next_button = nullptr;
    QPushButton* highlight_button = nullptr;
    QPushButton* add_note_button = nullptr;
    QPushButton* annotation_options_button = nullptr;
    QFrame* zoom_group = nullptr;
    QFrame* page_group = nullptr;
    QFrame* search_group = nullptr;
    QFrame* annotation_group = nullptr;
    QWidget* toolbar_flex_spacer = nullptr;
    // The applied layout; none before the first.
    std::optional<PdfToolbarMode> _toolbar_mode;
    int page_count = 0;
    int current_page_index = 0;
    int zoom_percentage = 100;
    QString file_path;
    std::optional<int> project_source_id;
    // The canvas of each page, in page order; null for a page away from the view. Only the pages
    // near the view (and those holding a selection or the keyboard focus) have one, whatever the
    // page count.
    QList<PDFPageLabel*> page_widgets;
    // Canvases made for the loaded document so far.
    int canvases_made = 0;
    QList<PageMetrics> page_metrics;

Q_SIGNALS:
    // `last_page` is the last page of a selection spread over several pages, else `page`.
    void copy_event(const QString& text, int page, int source_id, int project_id, int last_page);
    void copy_event_paraphrase(const QString& text, int page, int source_id, int project_id, int last_page);
    void index_refresh_requested(int source_id, int link_id);
    void reading_position_changed(int source_id, int project_id, int page);
    void pdf_search_updated(int current, int total, bool searching);
    void pdf_workspace_search_updated(int current, int total, bool searching, int generation);
    void selection_available_changed(bool available);
    void note_placement_requested();
    void close_requested();

public Q_SLOTS:
    void retranslate_ui();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class ::TestPdfViewer;
    friend class ::TestPdfSelection;
    friend class ::TestPdfViewerToolbar;
    friend class ::TestPdfAnnotations;
    friend class ::TestPdfFind;
    friend class ::TestPdfOcr;
    friend class ::TestSplitPdfViewer;
    friend class ::TestPdfPassageFocus;
    friend class PDFPageLabel;
    friend class SplitPDFViewer;

    // Copying passages and selections over several pages.
    void _copy_from_focused_page(bool paraphrase = false);
    void _emit_copy_signal(const QString& text, int page_index, bool paraphrase);
    static QString _normalize_copied_text(const QString& text);
    static bool _is_non_body_line(const QString& line);
    // The text a copy goes on with from a next page, once a worker has read it for the copy being
    // made; until then empty, with the page noted in `_evidence_missed`.
    QString _extract_next_page_continuation(int page_index, const PDFPageLabel* canvas, const TextUnits& units,
                                            bool entry_only = false);
    // A copy taken from the selection, its text not made yet: the text may need a spelling
    // dictionary that is still being read, which this thread does not wait for.
    struct PassageCopyRequest {
        QStringList fragments;  // one page's selection, or several pages' in order
        int page_index = 0;     // the page where the selection starts
        bool reaches_page_end = false;  // a one-page selection that may go on from the next pages
        bool ends_entry = false;        // ... whose page ends in a labelled entry (a reference)
        bool paraphrase = false;
        std::optional<int> last_page_index;  // the last page a selection over several pages holds
    };
    // Tells, over the viewer, that a copy found nothing to copy.
    void _show_copy_notice(const QString& message);
    ToastNotification* _copy_notice = nullptr;
    void _queue_passage_copy(PassageCopyRequest request);
    // The copy's text; `last_page` receives the last page it took text from.
    QString _passage_copy_text(const PassageCopyRequest& request, int* last_page = nullptr);
    // Emits the waiting copies in order, as long as their texts can be made without waiting (or
    // waiting, with `wait`: before the pages they read go).
    void _emit_waiting_passage_copies(bool wait = false);
    std::vector<PassageCopyRequest> _waiting_passage_copies;
    QStringList _passage_copy_languages;  // the dictionaries the first waiting copy needs
    QTimer* _passage_copy_timer = nullptr;
    bool _emitting_passage_copies = false;
    void _handle_page_selection_changed(int page_index, const QString& text, bool has_selection);
    void _update_cross_page_drag_selection(int start_page_index, QPoint global_pos, bool final);
    void _set_cross_page_selection_preview(int page_index, int start, int end);
    void _clear_cross_page_selection_preview();

    void _build_toolbar();
    void _reset_viewer();
    // Makes every copy still waiting for pages being read with what has been read of them, and
    // drops any that cannot be made: the document is going, or the reader closed it.
    void _settle_waiting_copies();
    void _load_annotations();
    void _show_viewer_error(const QString& message);
    void _emit_reading_position_changed();
    void _apply_debounced_resize_refresh();
    void _on_scroll_changed();
    void _request_close();
    void _refresh_toolbar_measurements();
    void _close_compact_search();
    void _jump_relative_page(int offset);
    void _jump_to_page_from_input();
    void _relayout_page_column();
    void _apply_page_annotations(int page_index);
    void _start_prefetch_timer();

    // Seams where the frame calls the features built on it (toolbar, selection, OCR, find,
    // annotations, passage focus); each keeps the frame's calls in one place.
    void _update_toolbar_action_states();
    void _refresh_fit_button_states();
    void _update_zoom_accessibility();
    void _update_highlight_button_state();
    void _update_toolbar_mode(std::optional<int> width = std::nullopt, bool use_hysteresis = false, bool force = false);
    void _invalidate_toolbar_metrics();

    // Toolbar layouts (pdf_viewer_toolbar.cpp).
    // Language, font description, device pixel ratio, screen name, logical DPI, page total text,
    // split document mode.
    using ToolbarMetricsKey = std::tuple<QString, QString, double, QString, double, QString, bool>;
    ToolbarMetricsKey _toolbar_metrics_cache_key() const;
    PdfToolbarMetrics _measure_toolbar_metrics() const;
    PdfToolbarMetrics _toolbar_metrics() const;
    PdfToolbarMode _toolbar_mode_for_width(int width) const;
    PdfToolbarMode _toolbar_mode_with_hysteresis(int width) const;
    void _apply_toolbar_mode(PdfToolbarMode mode, bool force = false);
    void _refresh_search_toggle_icon();
    void _update_search_toggle_text();
    static QPushButton* _make_toolbar_icon_button(QWidget* parent, const QString& kind, const QString& color,
                                                  double stroke_width);
    // Class-wide, in the order stored; the first stored goes when a 65th context arrives.
    static inline std::vector<std::pair<ToolbarMetricsKey, PdfToolbarMetrics>> _toolbar_metrics_cache;
    static constexpr int _toolbar_metrics_cache_max_entries = 64;
    void _capture_selection_restore_snapshots();
    void _restore_page_selection(int page_index);
    void _set_page_search_matches(int page_index);
    // Find in document (pdf_viewer_find.cpp).
    void _build_find();
    void _reset_find_state();
    void _schedule_pdf_search();
    // The worker's hits on one page, in page order; `has_images` asks for the recognised words too.
    void _take_pdf_search_page(int scan, int page_index, const QList<text_selection::PageFractionRect>& hits,
                               bool has_images);
    void _finish_pdf_search_scan(int scan);
    void _stop_pdf_search_scan();
    void _finalize_pdf_search(const QString& query);
    void _emit_pdf_search_updated(int current, int total, bool searching);
    void _refresh_pdf_search_nav_icons();
    QList<text_selection::PageFractionRect> _ocr_search_rects_for_page(int page_index, const QString& query,
                                                                       bool cached_only = true);
    void _focus_pdf_search();
    void _toggle_compact_search(bool checked);
    void _set_compact_search_active(bool active);
    void _request_ocr_enrichment(int page_index, double dpi);
    void _handle_ocr_enrichment_ready(int page_index, double dpi, int generation, const TextUnits& ocr_units,
                                      bool recognised);
    void _handle_ocr_enrichment_finished(int page_index, OCREnrichmentWorker* worker);
    int _running_ocr_workers() const;
    // Starts queued OCR for the pages nearest the view while slots are free.
    void _process_ocr_queue();
    // Stops the OCR of pages that left the view's neighbourhood; they stay owed in the queue.
    void _stop_distant_ocr(int first_visible, int last_visible);
    void _handle_ocr_runtime_changed();
    void _set_page_ocr_processing(int page_index, bool active);
    void _clear_ocr_processing_indicators();
    // One attempt at the pending passage; with a page, only when that page is the target's.
    bool _try_pending_passage_focus(std::optional<int> page_index = std::nullopt);
    void _drop_pending_passage_focus();

    // Highlights and sticky notes (pdf_viewer_annotations.cpp).
    using HighlightOperation = QList<std::pair<int, qint64>>;
    void _build_annotation_tools();
    void _connect_page_annotations(PDFPageLabel* canvas);
    void _create_highlight_from_selection();
    int _count_matching_highlights(int page_index, const text_selection::PageFractionRect& rect,
                                    const QString& text) const;
    void _finish_highlight_selection(const QList<PDFPageLabel*>& pages);
    void _undo_last_highlight(bool require_canvas_focus = true);
    void _handle_highlight_removed(int page_index, int highlight_id);
    void _remove_highlight_by_id(int page_index, qint64 highlight_id);
    void _remove_highlight_from_view(int page_index, qint64 highlight_id);
    void _clear_all_highlights();
    void _clear_all_notes();
    void _export_notes_to_txt();
    void _show_highlight_options_menu(const QPoint& position);
    void _show_note_options_menu(const QPoint& position);
    void _show_annotation_options_menu();
    void _populate_highlight_options_menu(QMenu* menu);
    void _populate_note_options_menu(QMenu* menu);
    void _set_highlight_color(const QString& color);
    void _set_highlight_opacity(double value);
    QColor _current_highlight_color() const;
    void _toggle_note_mode(bool enabled);
    void _set_note_tool_active(bool enabled, const QString& reason);
    void _claim_annotation_focus();
    void _handle_note_requested(int page_index, double pos_x, double pos_y);
    void _handle_note_clicked(int page_index, int note_id);
    void _open_note_editor(int page_index, qint64 note_id);
    std::optional<NoteRecord> _find_note(int page_index, qint64 note_id) const;
    void _show_annotation_notice(const QString& message);
    void _refresh_toolbar_button_styles();
    void _refresh_annotation_icons();
    bool _confirm_annotation_clear(const QString& title, const QString& message_key, const QString& fallback,
                                   int count);
    void _emit_index_refresh_requested();
    // A store failure goes to the error handler; the caller's state stays as it was.
    static void _report_annotation_failure(const std::exception_ptr& failure);
    void _show_export_failure(const QString& message);
    int _highlight_count() const;
    int _note_count() const;

    QList<HighlightOperation> _highlight_history;
    QColor _highlight_color{0xFA, 0xCC, 0x15};
    double _highlight_opacity = 0.45;
    QShortcut* _undo_shortcut = nullptr;
    QShortcut* _note_escape_shortcut = nullptr;
    // The one viewer of the process whose own note tool is armed.
    static inline QPointer<PDFViewer> _armed_note_viewer;

    // Passage focus.
    std::optional<SemanticOpenTarget> _pending_passage_focus;
    // Monotonic milliseconds (QDeadlineTimer clock); 0 without a pending target.
    qint64 _passage_focus_deadline_ms = 0;

    // Identity.
    std::optional<int> _source_id;
    std::optional<int> _project_id;
    std::optional<QString> _file_signature;
    std::unique_ptr<pdf::PdfDocument> _document;

    // View.
    std::optional<QString> _view_fit_mode = QStringLiteral("width");
    int _render_available_width = 0;
    std::optional<int> _last_reported_page;
    std::optional<ViewAnchor> _pending_resize_anchor;
    // A page asked for while that re-layout waits; shown again once it has run.
    std::optional<int> _pending_resize_page;
    QMap<int, SelectionSnapshot> _selection_snapshots;
    // A snapshot is being replayed: its page's selection joins those the other pages got back.
    bool _restoring_selection = false;
    bool _screen_change_connected = false;
    bool _split_document_mode = false;
    // The collapsed find field of the compact and narrow layouts is open.
    bool _compact_search_open = false;
    bool _toolbar_has_real_geometry = false;
    int _workspace_search_generation = 0;
    int _pdf_search_scan_generation = 0;
    QString _pdf_search_scan_query;
    // The find text a restored reader state brought; its find does not jump to the first match.
    QString _restored_find_query;
    // Pages of the running or last scan whose hits have arrived.
    int _pdf_search_scan_page = 0;
    // Which scan the arriving pages belong to, and the flag that stops it.
    int _pdf_search_scan_id = 0;
    std::shared_ptr<std::atomic<bool>> _pdf_search_scan_stop;
    // When the running scan last reported its progress.
    qint64 _pdf_search_reported_ms = 0;
    // Recognised words per page for find, for the open document; emptied by every reset.
    QMap<int, FindWords> _ocr_word_cache;
    AnnotationToolMode _annotation_tool_mode = AnnotationToolMode::None;
    // The enabled and toggled states the Highlight and Note buttons were last styled in.
    std::optional<std::array<bool, 3>> _styled_toolbar_state;

    // Rendering.
    int _render_generation = 0;
    QMap<int, QPointer<PageRenderWorker>> _active_renders;
    QList<QPointer<PageRenderWorker>> _lingering_renders;
    QMap<int, QPointer<OCREnrichmentWorker>> _active_ocr_enrichments;
    QList<QPointer<OCREnrichmentWorker>> _lingering_ocr_enrichments;
    // Image pages that owe OCR and wait for a slot, with the DPI of their render; pages away from
    // the view wait here until they come near it again.
    QMap<int, double> _queued_ocr_enrichments;
    // Pages on which recognition ran no pass (no runtime): owed, but asked again only once the
    // runtime changes or another document is opened.
    QSet<int> _ocr_owed_without_runtime;
    // Each worker runs one Tesseract child at a time, so this also bounds the viewer's children.
    static constexpr int _max_parallel_ocr = 2;

public:
    // The view's neighbourhood: pages this far before and after the visible ones are rendered
    // ahead and keep their OCR running.
    static constexpr int _near_pages_before = 2;
    static constexpr int _near_pages_after = 5;

private:
    QList<int> _prefetch_queue;
    int _max_parallel_renders = 3;
    QMap<int, TextUnits> _page_native_units;
    QMap<int, HighlightRecords> _highlights_by_page;
    QMap<int, NoteRecords> _notes_by_page;
    std::optional<QString> _last_error;

    // Selections over several pages.
    bool _cross_page_drag_active = false;
    std::set<int> _cross_page_selection_pages;
    std::set<int> _cross_page_preview_pages;

    // Widgets.
    QFrame* _toolbar = nullptr;
    QHBoxLayout* _toolbar_layout = nullptr;
    QScrollArea* _scroll_area = nullptr;
    QWidget* _pages_container = nullptr;

    // Timers (all on the GUI thread, stopped by the reset).
    QTimer* _passage_focus_timer = nullptr;
    QTimer* _visible_pages_timer = nullptr;
    QTimer* _resize_refresh_timer = nullptr;
    QTimer* _find_timer = nullptr;
    QTimer* _prefetch_timer = nullptr;
    QTimer* _background_render_timer = nullptr;

    // The canvases of the pages near the view, placed at their pages' positions in a column as
    // tall as the whole document; the column has no layout entry per page.
    static constexpr int POOL_PAGES_AROUND = 6;
    // Page sizes read at load; a longer document reads the rest on a worker.
    static constexpr int FIRST_SIZES_READ = 24;
    // Top of each page in the column, and the column's height after the last; the page sizes
    // they were laid out with.
    QList<int> _page_tops;
    QList<QSize> _laid_page_sizes;
    int _column_width = 0;
    QRect _page_rect(int page_index) const;
    // The page whose vertical centre lies nearest `y`.
    int _page_nearest(double y) const;
    void _compute_page_tops();
    void _place_canvases();
    // Gives a canvas to every page near the view and takes it from the pages that left it.
    void _sync_canvas_pool(int first_visible, int last_visible);
    void _sync_canvas_pool_to_view();
    bool _canvas_pinned(const PDFPageLabel* canvas) const;
    void _drop_canvas(int page_index);
    QSet<int> _damaged_pages;
    // Pages whose last drawing ran out of time: named slow, and asked again at their next request.
    QSet<int> _slow_pages;
    // Pages whose last drawing began while they were in view and which have stayed in view
    // since. A slow one among them asked again gets what the file's time account grants (a
    // moment, or a drawing refused at once); a slow page the user comes back to gets the whole
    // page budget.
    QSet<int> _pages_tried_in_view;
    bool _page_in_view(int page_index) const;
    // Pages whose content a repaired file lost, and the first of them when every later page is
    // lost too (-1 otherwise).
    QSet<int> _content_missing_pages;
    int _damaged_from = -1;
    PDFPageLabel* _make_page_canvas(int page);
    // The canvases that exist, in page order.
    QList<PDFPageLabel*> _canvases() const;

    // The opening of the document on its worker: what it hands back, and the steps that wait for it.
    struct OpenedDocument;
    bool _opening = false;
    int _open_generation = 0;
    std::vector<std::function<void()>> _after_open;
    bool _find_after_open = false;
    void _finish_open(int generation, const std::shared_ptr<OpenedDocument>& opened);

    // Page sizes of a long document still being read on a worker (the rest stand in).
    static constexpr int SIZES_ON_WORKER_LIMIT = 200000;
    bool _page_sizes_pending = false;
    int _page_sizes_generation = 0;
    void _show_load_failure(const std::exception& failure);
    std::pair<QList<PageMetrics>, QSet<int>> _page_metrics_from_sizes(const std::vector<QSizeF>& sizes, int known) const;
    void _read_page_sizes_on_worker(const QString& path);
    void _apply_page_sizes(int generation, std::vector<QSizeF> sizes, const std::exception_ptr& failure);

    // The page-number vote read ahead around the page in view, so that a copy finds its pages
    // read. One reading at a time: a page reached while one runs asks it to stop and is read
    // when it has ended; the page settled on after a burst of moves is the one read.
    static constexpr int VOTE_READ_AHEAD_DELAY_MS = 250;
    QTimer* _vote_read_ahead_timer = nullptr;
    std::shared_ptr<std::atomic<bool>> _vote_read_ahead_stop;
    int _vote_read_ahead_generation = 0;
    // The document generation and page of the reading under way, and of the last one that ran
    // to its end.
    std::optional<std::pair<int, int>> _vote_read_ahead_running;
    std::optional<std::pair<int, int>> _vote_read_ahead_done;
    void _start_vote_read_ahead();
    void _vote_read_ahead_finished(int generation, int page, bool completed,
                                   const std::optional<PageNumberResolution>& vote = std::nullopt);
    void _stop_vote_read_ahead();

    // What tells a page's running head or foot from its text: the printed numbers (page labels,
    // or the sequence the vote read ahead found) of the page and of the two pages before and
    // after it, and their edge rows. A worker reads each page's rows and label once, from a
    // document of its own; until the pages around one are read, its evidence is what the page
    // tells alone (no neighbours, no printed number), the pages are asked for, and the page is
    // noted in `_evidence_missed`: a drag over it is done again and a copy made when they come.
    // With the document going, it is what those of the pages have told that were read by then.
    const text_selection::RunningHeadEvidence& _running_head_evidence(int page_index);
    bool _has_running_head_evidence(int page_index) const;
    void _want_running_head_evidence(int page_index);
    std::vector<int> _printed_numbers_of(int page_index) const;
    struct VotedSequence {
        int offset = 0;  // printed number minus page index
        int first = 0;   // the pages its evidence spans
        int last = 0;
    };
    std::optional<VotedSequence> _voted_sequence;
    struct EdgeFacts {
        std::vector<text_selection::EdgeRow> rows;
        std::optional<int> label_number;  // the number of the page's label, when it has one
    };
    // Read on the calling thread from `document`, which that thread alone uses. The page's time
    // budget covers all of it, the sorting of its characters into rows as well as their reading:
    // a page past it tells nothing, as one that cannot be read.
    static EdgeFacts _read_edge_facts(const pdf::PdfDocument& document, int page_index);
    std::map<int, EdgeFacts> _edge_facts_by_page;
    std::map<int, text_selection::RunningHeadEvidence> _running_head_evidence_by_page;
    text_selection::RunningHeadEvidence _evidence_told_alone;  // what a page without its evidence gets
    // Pages whose evidence is asked for; one reading at a time, of the pages around them.
    std::set<int> _evidence_wanted;
    std::optional<int> _evidence_reading;  // the generation of the reading under way
    int _evidence_generation = 0;
    std::shared_ptr<std::atomic<bool>> _evidence_stop;
    // Pages asked for without their evidence since the set was last cleared.
    std::set<int> _evidence_missed;
    // With the document about to go, a copy waiting for its pages is made with what has been
    // read of them: nothing is read, waited for or noted as missed.
    bool _evidence_at_hand_only = false;
    QTimer* _evidence_in_view_timer = nullptr;
    void _want_running_head_evidence_in_view();
    void _start_edge_facts_reading();
    void _edge_facts_read(int generation, const std::vector<int>& pages, std::map<int, EdgeFacts> facts);
    void _running_head_evidence_arrived();
    // The last move of a drag across pages that met a page without its evidence, done again
    // when the evidence comes: the pointer as a point of the page it was over, that page's
    // size then, and the anchor of the start page.
    struct EvidenceWaitingDrag {
        int start_page = 0;
        int target_page = 0;
        QPoint target_point;
        QSize target_size;
        bool final = false;
        std::optional<int> start_anchor;
        std::set<int> missed;  // the pages it met without their evidence
    };
    std::optional<EvidenceWaitingDrag> _drag_waiting_for_evidence;
    // A next page's continuation for the copy being made, read by a worker: the page, whether
    // only a labelled entry's rest is taken, the page's canvas height.
    struct ReadContinuation {
        int page = 0;
        bool entry_only = false;
        int canvas_height = 0;
        bool operator==(const ReadContinuation&) const = default;
    };
    std::vector<std::pair<ReadContinuation, QString>> _read_continuations;
    // The document generation whose continuation is being read: one reading at a time per
    // document, never one left behind by the document before.
    std::optional<int> _continuation_reading;
    // Copies asked while pages they tell running heads by were being read, in order: each made
    // again when the evidence comes.
    std::vector<std::function<void()>> _copies_waiting_for_evidence;
    bool _passage_copies_wait_for_evidence = false;
};

} // namespace velmoran
