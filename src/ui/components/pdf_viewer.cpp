// The viewer frame: widget tree, timers, shortcuts, loading, resetting and the reader state.
#include "ui/components/pdf_viewer.h"

#include "ui/background_job.h"

#include "core/annotation_manager.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/ocr_processor.h"
#include "core/page_detector.h"
#include "core/text_selection.h"
#include "pdf/page_budget.h"
#include "ui/components/pdf_viewer_services.h"
#include "util/task_clock.h"
#include "util/text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QShortcut>
#include <QKeyEvent>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>

namespace velmoran {

namespace {

const Logger pdf_viewer_log(QStringLiteral("ui.pdf_viewer"));

// How long a closing viewer waits for its page workers. A stopped render ends within
// milliseconds; a page still being read past this runs out its own budget on its own.
constexpr int CLOSE_WAIT_MS = 2000;

QTimer* make_timer(QObject* parent, int interval_ms, bool single_shot)
{
    auto* timer = new QTimer(parent);
    timer->setInterval(interval_ms);
    timer->setSingleShot(single_shot);
    return timer;
}

QString text_or(const QString& key, const QString& fallback)
{
    const QString text = I18n::instance().t(key);
    return text == key ? fallback : text;
}

} // namespace

PDFViewer::PDFViewer(QWidget* parent) : PdfViewerPaneInterface(parent)
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->setSizeConstraint(QLayout::SetNoConstraint);

    _build_toolbar();
    root->addWidget(_toolbar);

    _scroll_area = new QScrollArea(this);
    _scroll_area->setObjectName(QStringLiteral("pdfScrollArea"));
    _scroll_area->setWidgetResizable(true);
    _scroll_area->setFrameShape(QFrame::NoFrame);
    _scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QWidget* viewport = _scroll_area->viewport();
    viewport->setObjectName(QStringLiteral("pdfScrollViewport"));
    viewport->setAutoFillBackground(true);
    viewport->setAttribute(Qt::WA_OpaquePaintEvent, false);
    viewport->setAttribute(Qt::WA_StaticContents, true);
    viewport->installEventFilter(this);
    root->addWidget(_scroll_area, 1);

    _pages_container = new QWidget();
    _pages_container->setObjectName(QStringLiteral("pdfPagesContainer"));
    _pages_container->setAutoFillBackground(true);
    // Its canvases are placed by hand at their pages' positions (see _place_canvases).
    _pages_container->installEventFilter(this);
    _scroll_area->setWidget(_pages_container);

    _passage_focus_timer = make_timer(this, 70, true);
    _visible_pages_timer = make_timer(this, 26, true);
    _resize_refresh_timer = make_timer(this, 100, true);
    _find_timer = make_timer(this, 120, true);
    _prefetch_timer = make_timer(this, 18, false);
    _background_render_timer = make_timer(this, 320, true);
    _vote_read_ahead_timer = make_timer(this, VOTE_READ_AHEAD_DELAY_MS, true);
    _evidence_in_view_timer = make_timer(this, 120, true);
    connect(_passage_focus_timer, &QTimer::timeout, this, [this]() { _try_pending_passage_focus(); });
    connect(_visible_pages_timer, &QTimer::timeout, this, &PDFViewer::_update_visible_pages);
    connect(_resize_refresh_timer, &QTimer::timeout, this, &PDFViewer::_apply_debounced_resize_refresh);
    connect(_prefetch_timer, &QTimer::timeout, this, &PDFViewer::_process_prefetch_queue);
    connect(_background_render_timer, &QTimer::timeout, this, &PDFViewer::_queue_background_page_renders);
    connect(_vote_read_ahead_timer, &QTimer::timeout, this, &PDFViewer::_start_vote_read_ahead);
    connect(_evidence_in_view_timer, &QTimer::timeout, this, &PDFViewer::_want_running_head_evidence_in_view);
    connect(&OcrRuntimeNotifier::instance(), &OcrRuntimeNotifier::runtime_changed, this,
            &PDFViewer::_handle_ocr_runtime_changed);
    connect(_scroll_area->verticalScrollBar(), &QScrollBar::valueChanged, this, &PDFViewer::_on_scroll_changed);

    const auto shortcut = [this](const QKeySequence& keys, auto handler) {
        auto* action = new QShortcut(keys, this);
        action->setContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QShortcut::activated, this, handler);
        return action;
    };
    // Every binding of the platform's Copy key (Ctrl+Insert as well on Windows).
    auto* copy_shortcut = new QShortcut(this);
    copy_shortcut->setKeys(QKeySequence::Copy);
    copy_shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(copy_shortcut, &QShortcut::activated, this, [this]() { _copy_from_focused_page(false); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), [this]() { _copy_from_focused_page(true); });
    shortcut(QKeySequence::ZoomIn, [this]() { _step_zoom(1); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Equal), [this]() { _step_zoom(1); });
    shortcut(QKeySequence::ZoomOut, [this]() { _step_zoom(-1); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_0), [this]() { _fit_width(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_1), [this]() { _fit_page(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), [this]() { _jump_relative_page(-1); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), [this]() { _jump_relative_page(1); });
    _build_annotation_tools();
    _build_find();

    connect(&I18n::instance(), &I18n::language_changed, this, &PDFViewer::retranslate_ui);
    _update_toolbar_mode(std::nullopt, false, true);
    _refresh_fit_button_states();
    _update_toolbar_action_states();
    retranslate_ui();
    // The first resize after construction takes the plain layout for its width.
    _toolbar_has_real_geometry = false;
}

PDFViewer::~PDFViewer()
{
    if (_vote_read_ahead_stop)
        *_vote_read_ahead_stop = true;
    // No running thread object may be destroyed: the workers have no parent and delete
    // themselves once they end, so one still busy after the wait is left running.
    _wait_for_render_workers(CLOSE_WAIT_MS);
}

// ---- Loading ----

// What the opening worker hands to the GUI thread: the document (used there from then on, one
// thread at a time), its page count, the sizes read so far and the pages a repair lost.
struct PDFViewer::OpenedDocument {
    std::unique_ptr<pdf::PdfDocument> document;
    std::vector<QSizeF> sizes;
    bool rest_pending = false; // the sizes past FIRST_SIZES_READ are still to be read
    std::vector<int> damaged;
    std::exception_ptr failure;
};

void PDFViewer::load_pdf(const QString& path, int source_id, int project_id)
{
    if (path == file_path && _source_id == source_id && _project_id == project_id && (page_count > 0 || _opening))
        return;

    _reset_viewer();
    file_path = path;
    _file_signature = _compute_file_signature(path);
    _source_id = source_id;
    _project_id = project_id;
    if (const std::optional<qint64> link = AnnotationManager::get_project_source_id(project_id, source_id))
        project_source_id = static_cast<int>(*link);

    // Opening walks the page tree and reads the cross-reference table, which grows with the file
    // (object streams of a long manual, the table of a file of thousands of pages): a worker does
    // it, and the pages are laid out when the count and the first sizes are there.
    _opening = true;
    const int generation = _open_generation;
    _update_toolbar_action_states();
    run_background_job(this, QStringLiteral("open document"),
                       [this, path, generation, probe = _open_probe](const std::atomic<bool>& gone) -> GuiStep {
        auto opened = std::make_shared<OpenedDocument>();
        try {
            if (probe)
                probe(path);
            if (gone)
                return {};
            // A document of its own, handed over whole: only the GUI thread uses it from then on.
            auto document = std::make_unique<pdf::PdfDocument>(pdf::PdfDocument::open(path));
            // Reading every page's size grows with the page count: a long document reads its
            // first pages now and the rest on another worker, the others standing in with the
            // first page's size meanwhile.
            const int count = document->page_count();
            if (count <= FIRST_SIZES_READ || count > SIZES_ON_WORKER_LIMIT) {
                opened->sizes = document->page_sizes();
            } else {
                for (int page = 0; page < FIRST_SIZES_READ; ++page) {
                    try {
                        opened->sizes.push_back(document->page_size(page));
                    } catch (const pdf::PdfError&) {
                        opened->sizes.emplace_back();
                    }
                }
                opened->sizes.resize(static_cast<std::size_t>(count), QSizeF());
                opened->rest_pending = true;
            }
            opened->damaged = document->damaged_pages();
            opened->document = std::move(document);
        } catch (const std::exception&) {
            opened->failure = std::current_exception();
        }
        return [this, generation, opened] { _finish_open(generation, opened); };
    });
}

void PDFViewer::when_opened(std::function<void()> step)
{
    if (_opening)
        _after_open.push_back(std::move(step));
    else
        step();
}

void PDFViewer::_finish_open(int generation, const std::shared_ptr<OpenedDocument>& opened)
{
    // A reset or another document since: this opening is no longer wanted.
    if (generation != _open_generation || !_opening)
        return;
    _opening = false;
    std::vector<std::function<void()>> waiting = std::exchange(_after_open, {});
    _find_after_open = false;
    if (opened->failure) {
        try {
            std::rethrow_exception(opened->failure);
        } catch (const std::exception& failure) {
            _show_load_failure(failure);
        }
        _update_toolbar_action_states();
        return;
    }
    _document = std::move(opened->document);
    if (opened->rest_pending)
        _read_page_sizes_on_worker(file_path);
    const auto [metrics, damaged_pages] =
        _page_metrics_from_sizes(opened->sizes, _page_sizes_pending ? FIRST_SIZES_READ : -1);

    page_metrics = metrics;
    page_count = static_cast<int>(metrics.size());
    page_widgets = QList<PDFPageLabel*>(page_count, nullptr);
    page_total_label->setText(QString::number(page_count));
    page_input->setText(QStringLiteral("1"));
    current_page_index = 0;
    _last_reported_page.reset();
    ++_render_generation;
    if (page_count == 0) {
        // An empty document shows nothing and asks for nothing.
        _update_toolbar_action_states();
        return;
    }

    _load_annotations();

    _damaged_pages = damaged_pages;
    // Pages of a truncated file whose content was lost load but draw nothing; they say why
    // instead. The file's objects need not lie in page order, so later pages may draw again.
    const std::vector<int>& missing = opened->damaged;
    _content_missing_pages = QSet<int>(missing.begin(), missing.end());
    _damaged_from = -1;
    if (!missing.empty()) {
        pdf_viewer_log.warning(QStringLiteral("%1 is damaged: %2 pages cannot be drawn, the first is page %3")
                                   .arg(QFileInfo(file_path).fileName())
                                   .arg(missing.size())
                                   .arg(missing.front() + 1));
        // "From page N on" is said only where it holds.
        if (missing.front() + static_cast<int>(missing.size()) == page_count)
            _damaged_from = missing.front();
    }
    _render_available_width = _available_page_width();
    // Only the first screens get canvases; the rest of the column is its height alone.
    _relayout_page_column();
    _update_highlight_button_state();

    _scroll_area->verticalScrollBar()->setValue(0);
    _sync_canvas_pool_to_view();
    _request_initial_pages();
    _background_render_timer->start();

    _update_toolbar_action_states();
    _invalidate_toolbar_metrics();
    _update_toolbar_mode(width(), false, true);

    QTimer::singleShot(0, this, &PDFViewer::_update_visible_pages);

    // What was asked of the document while it opened, in the order asked, after the visible-page
    // update (as a caller's own zero-delay step after a load would run); a step that opens
    // another document ends the rest.
    if (waiting.empty())
        return;
    const int shown = _open_generation;
    QTimer::singleShot(0, this, [this, shown, waiting = std::move(waiting)] {
        for (const std::function<void()>& step : waiting) {
            if (_open_generation != shown)
                break;
            step();
        }
    });
}

PDFPageLabel* PDFViewer::_make_page_canvas(int page)
{
    auto* canvas = new PDFPageLabel(page, _pages_container);
    ++canvases_made;
    canvas->installEventFilter(this);
    connect(canvas, &PDFPageLabel::selection_changed, this, &PDFViewer::_handle_page_selection_changed);
    connect(canvas, &PDFPageLabel::copy_requested, this, &PDFViewer::_emit_copy_signal);
    _connect_page_annotations(canvas);
    canvas->setFixedSize(_page_size_for_index(page));
    // Everything the page shows besides its image lives in the viewer, so that a page that comes
    // back into view gets a new canvas with the same marks.
    canvas->set_damaged(_damaged_pages.contains(page));
    canvas->set_slow(_slow_pages.contains(page));
    if (_content_missing_pages.contains(page))
        canvas->set_content_missing(_damaged_from >= 0 ? _damaged_from + 1 : 0);
    canvas->set_highlights(_highlights_by_page.value(page));
    canvas->set_notes(_notes_by_page.value(page));
    if (_annotation_tool_mode == AnnotationToolMode::Note)
        canvas->set_note_mode(true);
    canvas->set_ocr_processing_indicator(_active_ocr_enrichments.contains(page));
    return canvas;
}

QList<PDFPageLabel*> PDFViewer::_canvases() const
{
    QList<PDFPageLabel*> canvases;
    for (PDFPageLabel* canvas : page_widgets)
        if (canvas)
            canvases.append(canvas);
    return canvases;
}

void PDFViewer::_show_load_failure(const std::exception& failure)
{
    const QString message = dynamic_cast<const Error*>(&failure) ? static_cast<const Error&>(failure).message()
                                                                 : QString::fromLocal8Bit(failure.what());
    pdf_viewer_log.warning(QStringLiteral("PDF could not be opened in the viewer: %1").arg(message));
    page_input->setText(QStringLiteral("1"));
    page_total_label->setText(QStringLiteral("0"));
    _show_viewer_error(text_or(QStringLiteral("pdf_viewer_load_failed"), QStringLiteral("Unable to load PDF viewer for this file."))
                       + QLatin1Char('\n') + message);
}

std::pair<QList<PageMetrics>, QSet<int>> PDFViewer::_page_metrics_from_sizes(const std::vector<QSizeF>& sizes,
                                                                              int known) const
{
    // A page the tree cannot give takes the size of the first page that it can give, so that the
    // column keeps its shape around it. Pages from `known` on (when not -1) are not read yet:
    // they are neither damaged nor sized but stand in.
    const auto end = known < 0 ? sizes.end() : sizes.begin() + std::min<std::size_t>(known, sizes.size());
    const auto usable = std::find_if(sizes.begin(), end, [](const QSizeF& size) { return size.isValid(); });
    const QSizeF stand_in = usable != end ? *usable : QSizeF(612.0, 792.0);
    QList<PageMetrics> metrics;
    QSet<int> damaged;
    metrics.reserve(static_cast<qsizetype>(sizes.size()));
    for (std::size_t page = 0; page < sizes.size(); ++page) {
        const QSizeF& size = sizes[page];
        if (!size.isValid() && (known < 0 || static_cast<int>(page) < known))
            damaged.insert(static_cast<int>(page));
        const QSizeF shown = size.isValid() ? size : stand_in;
        metrics.append(PageMetrics{shown.width(), shown.height()});
    }
    if (!damaged.isEmpty())
        pdf_viewer_log.warning(QStringLiteral("%1 of %2 pages cannot be read and are shown as damaged")
                           .arg(damaged.size())
                           .arg(metrics.size()));
    return {metrics, damaged};
}

void PDFViewer::_read_page_sizes_on_worker(const QString& path)
{
    _page_sizes_pending = true;
    const int generation = ++_page_sizes_generation;
    // The step runs only while the viewer lives.
    run_background_job(this, QStringLiteral("page sizes"), [this, path, generation](const std::atomic<bool>&) -> GuiStep {
        // A document of its own: MuPDF handles are not shared between threads.
        std::vector<QSizeF> sizes;
        std::exception_ptr failure;
        try {
            sizes = pdf::PdfDocument::open(path).page_sizes();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        return [this, generation, sizes = std::move(sizes), failure] { _apply_page_sizes(generation, sizes, failure); };
    });
}

void PDFViewer::_apply_page_sizes(int generation, std::vector<QSizeF> sizes, const std::exception_ptr& failure)
{
    if (generation != _page_sizes_generation || !_page_sizes_pending || !_document)
        return;
    _page_sizes_pending = false;
    if (failure) {
        // The whole tree failed where its first pages did not: the document is shown as the
        // synchronous read would have left it, unloaded with the reason.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            _reset_viewer();
            _show_load_failure(error);
        }
        return;
    }
    sizes.resize(static_cast<std::size_t>(page_count), QSizeF());
    const auto [metrics, damaged] = _page_metrics_from_sizes(sizes, -1);
    bool changed = false;
    for (int page = 0; page < page_count && !changed; ++page)
        changed = metrics[page].width_points != page_metrics[page].width_points
                  || metrics[page].height_points != page_metrics[page].height_points;
    page_metrics = metrics;
    // Pages that failed to draw meanwhile stay damaged.
    _damaged_pages.unite(damaged);
    for (int page : damaged)
        if (PDFPageLabel* canvas = page_widgets.value(page))
            canvas->set_damaged(true);
    if (changed)
        _refresh_page_sizes(true);
    else
        _relayout_page_column();
}

void PDFViewer::_load_annotations()
{
    _highlights_by_page.clear();
    _notes_by_page.clear();
    if (!project_source_id)
        return;
    for (const HighlightRecord& record : AnnotationManager::get_highlights(*project_source_id))
        _highlights_by_page[static_cast<int>(record.page_number)].append(record);
    for (const NoteRecord& record : AnnotationManager::get_notes(*project_source_id))
        _notes_by_page[static_cast<int>(record.page_number)].append(record);
}

void PDFViewer::clear_pdf()
{
    _reset_viewer();
    file_path.clear();
    _source_id.reset();
    _project_id.reset();
    page_input->setText(QStringLiteral("1"));
    page_total_label->setText(QStringLiteral("0"));
}

bool PDFViewer::has_loaded_pdf() const
{
    return !file_path.isEmpty() && _source_id.has_value() && page_count > 0;
}

const pdf::PdfDocument* PDFViewer::get_fitz_doc() const
{
    return _document.get();
}

QList<int> PDFViewer::loaded_page_indexes() const
{
    QList<int> pages;
    for (const PDFPageLabel* canvas : page_widgets)
        if (canvas && canvas->has_rendered_pixmap())
            pages.append(canvas->page_index());
    return pages;
}

QSize PDFViewer::minimumSizeHint() const
{
    return {320, 240};
}

void PDFViewer::_settle_waiting_copies()
{
    // Copies waiting for the pages they tell running heads by (and for a drag those pages redo)
    // are made now, with what has been read of those pages: reading the rest here would hold the
    // window for as long as they take, which on a slow page is long.
    const bool at_hand = std::exchange(_evidence_at_hand_only, true);
    if (!_copies_waiting_for_evidence.empty() || _passage_copies_wait_for_evidence)
        _running_head_evidence_arrived();
    _emit_waiting_passage_copies(true);
    _evidence_at_hand_only = at_hand;
    // What could not be made even so is dropped: a copy made later would land on the clipboard
    // long after the reader left it, or when the document is next opened.
    _drag_waiting_for_evidence.reset();
    _copies_waiting_for_evidence.clear();
    _passage_copies_wait_for_evidence = false;
    _waiting_passage_copies.clear();
    if (_passage_copy_timer)
        _passage_copy_timer->stop();
    _read_continuations.clear();
}

void PDFViewer::_reset_viewer()
{
    _settle_waiting_copies();
    _set_note_tool_active(false, QStringLiteral("reset"));
    _demote_active_renders();
    _clear_ocr_processing_indicators();
    _ocr_owed_without_runtime.clear();
    // Dropping a long document frees every object its reading parsed (a manual's object streams,
    // thousands of pages): a worker does it. The viewer no longer uses it from here on.
    // The documents copies from this file would have reused go with it.
    if (_document)
        run_background_job(qApp, QStringLiteral("close document"),
                           [document = std::shared_ptr<pdf::PdfDocument>(std::move(_document)),
                            path = file_path](const std::atomic<bool>&) mutable -> GuiStep {
                               document.reset();
                               DetectionDocument::forget(path);
                               return {};
                           });
    _file_signature.reset();
    page_metrics.clear();
    const QList<PDFPageLabel*> canvases = _canvases();
    page_widgets.clear();
    _page_tops.clear();
    _laid_page_sizes.clear();
    _damaged_pages.clear();
    _slow_pages.clear();
    _pages_tried_in_view.clear();
    _content_missing_pages.clear();
    _damaged_from = -1;
    _page_sizes_pending = false;
    ++_page_sizes_generation;
    // An opening under way is dropped with what waits for it; its worker's result is ignored.
    _opening = false;
    ++_open_generation;
    _after_open.clear();
    _find_after_open = false;
    _stop_vote_read_ahead();
    _voted_sequence.reset();
    _edge_facts_by_page.clear();
    _running_head_evidence_by_page.clear();
    _evidence_wanted.clear();
    _evidence_reading.reset();
    ++_evidence_generation;
    if (_evidence_stop)
        *_evidence_stop = true;
    _drag_waiting_for_evidence.reset();
    _copies_waiting_for_evidence.clear();
    _passage_copies_wait_for_evidence = false;
    _read_continuations.clear();
    // A continuation still being read for the document that went tells the next one nothing.
    _continuation_reading.reset();
    canvases_made = 0;
    page_count = 0;
    current_page_index = 0;
    _last_reported_page.reset();
    _render_available_width = 0;
    _last_error.reset();
    _highlights_by_page.clear();
    _notes_by_page.clear();
    _highlight_history.clear();
    project_source_id.reset();
    for (QTimer* timer : {_visible_pages_timer, _resize_refresh_timer, _find_timer, _prefetch_timer,
                          _background_render_timer, _passage_focus_timer, _evidence_in_view_timer})
        timer->stop();
    _pending_resize_anchor.reset();
    _pending_resize_page.reset();
    _drop_pending_passage_focus();
    _selection_snapshots.clear();
    _cross_page_drag_active = false;
    _cross_page_selection_pages.clear();
    _cross_page_preview_pages.clear();
    _prefetch_queue.clear();
    _page_native_units.clear();
    _reset_find_state();
    if (search_input) {
        search_input->clear();
        search_input->setToolTip(QString());
    }
    _update_toolbar_action_states();

    for (PDFPageLabel* canvas : canvases) {
        canvas->hide();
        canvas->deleteLater();
    }
    _pages_container->setMinimumSize(0, 0);
}

// ---- Errors ----

void PDFViewer::_show_viewer_error(const QString& message)
{
    _set_note_tool_active(false, QStringLiteral("error"));
    if (_last_error && *_last_error == message)
        return;
    _last_error = message;
    QMessageBox box(QMessageBox::Warning, I18n::instance().t(QStringLiteral("app_title")), message, QMessageBox::Ok,
                    this);
    box.setTextFormat(Qt::PlainText);
    viewer_services::apply_popup_theme_compat(&box);
    box.exec();
}

// ---- Position ----

void PDFViewer::_emit_reading_position_changed()
{
    if (!_source_id || !_project_id || page_count == 0)
        return;
    const int page = std::clamp(current_page_index, 0, page_count - 1);
    if (_last_reported_page == page)
        return;
    _last_reported_page = page;
    _vote_read_ahead_timer->start();
    Q_EMIT reading_position_changed(*_source_id, *_project_id, page);
}

void PDFViewer::_start_vote_read_ahead()
{
    if (!_document || !_source_id || *_source_id <= 0 || page_count == 0)
        return;
    const int page = std::clamp(current_page_index, 0, page_count - 1);
    const std::pair<int, int> wanted(_vote_read_ahead_generation, page);
    if (_vote_read_ahead_done == wanted || _vote_read_ahead_running == wanted)
        return;
    if (_vote_read_ahead_running) {
        // The reading under way is for a page the reader has left; its end starts this one.
        *_vote_read_ahead_stop = true;
        return;
    }
    _vote_read_ahead_running = wanted;
    _vote_read_ahead_stop = std::make_shared<std::atomic<bool>>(false);
    const QString path = file_path;
    const qint64 source_id = *_source_id;
    const int generation = _vote_read_ahead_generation;
    run_background_job(this, QStringLiteral("page vote"),
                       [this, path, source_id, page, generation,
                        stop = _vote_read_ahead_stop](const std::atomic<bool>& gone) -> GuiStep {
                           // Readers the reading hands pages to may outlive this thread, so they
                           // hold the viewer's own flag, which its reset and its end raise.
                           const auto stopped = [stop] { return stop->load(); };
                           std::optional<PageNumberResolution> vote;
                           try {
                               // A document of its own: MuPDF handles are not shared between threads.
                               // Given back afterwards, it spares a copy on this page the opening.
                               const DetectionDocument document(path);
                               vote = PageNumberResolver(document.get(), source_id).prepare_document_vote(page, stopped);
                           } catch (const std::exception& e) {
                               // The copy votes again and reports what goes wrong there.
                               pdf_viewer_log.exception(LogLevel::Debug,
                                                        QStringLiteral("The page-number vote could not be read ahead."), e);
                           }
                           const bool completed = !stopped() && !gone;
                           return [this, generation, page, completed, vote] {
                               _vote_read_ahead_finished(generation, page, completed, vote);
                           };
                       });
}

void PDFViewer::_vote_read_ahead_finished(int generation, int page, bool completed,
                                          const std::optional<PageNumberResolution>& vote)
{
    _vote_read_ahead_running.reset();
    if (completed && generation == _vote_read_ahead_generation) {
        _vote_read_ahead_done = std::make_pair(generation, page);
        // A sure sequence numbers the pages its evidence spans: their running heads carry it.
        if (vote && vote->provenance == PageNumberProvenance::VisualSequence && vote->offset && vote->pdf_start
            && vote->pdf_end)
        {
            _voted_sequence = VotedSequence{*vote->offset, *vote->pdf_start, *vote->pdf_end};
            _running_head_evidence_by_page.clear();
        }
    }
    // A page reached meanwhile, or a document opened meanwhile, is read now unless a burst of
    // moves is still going on.
    if (!_vote_read_ahead_timer->isActive())
        _start_vote_read_ahead();
}

bool PDFViewer::_has_running_head_evidence(int page_index) const
{
    if (!_document || page_index < 0 || page_index >= page_count
        || _running_head_evidence_by_page.count(page_index) != 0)
        return true;
    for (int other = std::max(0, page_index - 2); other <= std::min(page_count - 1, page_index + 2); ++other)
        if (_edge_facts_by_page.count(other) == 0)
            return false;
    return true;
}

const text_selection::RunningHeadEvidence& PDFViewer::_running_head_evidence(int page_index)
{
    // Asked on every move of a drag over the page: kept until the document or the vote changes.
    static const text_selection::RunningHeadEvidence none;
    if (!_document || page_index < 0 || page_index >= page_count)
        return none;
    const auto known = _running_head_evidence_by_page.find(page_index);
    if (known != _running_head_evidence_by_page.end())
        return known->second;
    // Two pages on each side: running heads often alternate between left and right pages.
    const auto gather = [this, page_index](text_selection::RunningHeadEvidence& evidence) {
        evidence.page = page_index;
        evidence.printed_numbers = _printed_numbers_of(page_index);
        for (int other = page_index - 2; other <= page_index + 2; ++other) {
            const auto facts = _edge_facts_by_page.find(other);
            if (other == page_index || facts == _edge_facts_by_page.end())
                continue;
            const std::vector<text_selection::EdgeRow>& rows = facts->second.rows;
            evidence.nearby_rows.insert(evidence.nearby_rows.end(), rows.begin(), rows.end());
            if (!rows.empty())
                for (const int number : _printed_numbers_of(other))
                    evidence.nearby_printed_numbers.emplace_back(other, number);
        }
    };
    if (!_has_running_head_evidence(page_index)) {
        _evidence_told_alone = text_selection::RunningHeadEvidence{};
        _evidence_told_alone.page = page_index;
        if (_evidence_at_hand_only) {
            // The document is going: what has been read of the pages around it is all it gets.
            gather(_evidence_told_alone);
        } else {
            _want_running_head_evidence(page_index);
            _evidence_missed.insert(page_index);
        }
        return _evidence_told_alone;
    }
    text_selection::RunningHeadEvidence& evidence = _running_head_evidence_by_page[page_index];
    gather(evidence);
    return evidence;
}

std::vector<int> PDFViewer::_printed_numbers_of(int page_index) const
{
    // Labels that count the file's pages need not be the numbers printed on them: both count.
    std::vector<int> numbers;
    if (const auto facts = _edge_facts_by_page.find(page_index); facts != _edge_facts_by_page.end() && facts->second.label_number)
        numbers.push_back(*facts->second.label_number);
    if (_voted_sequence && page_index >= _voted_sequence->first && page_index <= _voted_sequence->last)
        numbers.push_back(page_index + _voted_sequence->offset);
    return numbers;
}

PDFViewer::EdgeFacts PDFViewer::_read_edge_facts(const pdf::PdfDocument& document, int page_index)
{
    // Started before the page is loaded: its reading and everything made of it share the budget.
    const TaskClock clock = TaskClock::current_thread();
    const std::chrono::milliseconds budget = pdf::page_time_budget();
    const auto past_budget = [&clock, budget] { return clock.elapsed() > budget; };
    EdgeFacts facts;
    if (const std::optional<PageLocator> label = PageNumberResolver::_detect_locator_from_page_labels(document, page_index))
        facts.label_number = label->numeric_value();
    // The page's characters as its canvas gets them, at a scale where small print keeps whole
    // pixels; the rows' tests are relative to the page's height.
    constexpr double SCALE = 2.0;
    try {
        const pdf::PdfPage page = document.page(page_index);
        const TextUnits units = PageRenderWorker::_extract_char_units(page, SCALE);
        if (past_budget())
            return facts;
        const TextUnits ordered = text_selection::ordered_units(units);
        if (past_budget())
            return facts;
        facts.rows = text_selection::edge_rows(ordered, static_cast<int>(page.rect().height() * SCALE), past_budget);
        if (past_budget()) {
            facts.rows.clear();
            return facts;
        }
        for (text_selection::EdgeRow& row : facts.rows)
            row.page = page_index;
    } catch (const std::exception& e) {
        pdf_viewer_log.exception(LogLevel::Debug, QStringLiteral("Page %1 could not be read for its edge rows.").arg(page_index), e);
    }
    return facts;
}

void PDFViewer::_want_running_head_evidence(int page_index)
{
    if (!_document || page_index < 0 || page_index >= page_count || _has_running_head_evidence(page_index))
        return;
    _evidence_wanted.insert(page_index);
    _start_edge_facts_reading();
}

void PDFViewer::_want_running_head_evidence_in_view()
{
    // The pages in view, and the one after them that a copy reaching the last one's foot goes on
    // with: read before a drag or a copy asks, they seldom keep one waiting.
    const auto [first, last] = _visible_page_range();
    for (int page = std::max(0, first); page <= std::min(page_count - 1, last + 1); ++page)
        _want_running_head_evidence(page);
}

void PDFViewer::_start_edge_facts_reading()
{
    if (_evidence_reading || !_document || file_path.isEmpty())
        return;
    std::vector<int> pages;
    for (auto it = _evidence_wanted.begin(); it != _evidence_wanted.end();) {
        if (_has_running_head_evidence(*it)) {
            it = _evidence_wanted.erase(it);
            continue;
        }
        for (int other = std::max(0, *it - 2); other <= std::min(page_count - 1, *it + 2); ++other)
            if (_edge_facts_by_page.count(other) == 0 && std::find(pages.begin(), pages.end(), other) == pages.end())
                pages.push_back(other);
        ++it;
    }
    if (pages.empty())
        return;
    const int generation = _evidence_generation;
    _evidence_reading = generation;
    if (!_evidence_stop || *_evidence_stop)
        _evidence_stop = std::make_shared<std::atomic<bool>>(false);
    run_background_job(this, QStringLiteral("running heads"),
                       [this, path = file_path, pages, generation, stop = _evidence_stop,
                        probe = _page_read_probe](const std::atomic<bool>& gone) -> GuiStep {
                           std::map<int, EdgeFacts> facts;
                           try {
                               // A document of its own: MuPDF handles are not shared between threads.
                               const DetectionDocument document(path);
                               for (const int page : pages) {
                                   if (gone || *stop)
                                       break;
                                   if (probe)
                                       probe(page);
                                   facts.emplace(page, _read_edge_facts(document.get(), page));
                               }
                           } catch (const std::exception& e) {
                               // Pages that cannot be read tell nothing: their rows stay text.
                               pdf_viewer_log.exception(LogLevel::Debug, QStringLiteral("The running heads could not be read."), e);
                               for (const int page : pages)
                                   facts.try_emplace(page);
                           }
                           return [this, generation, pages, facts = std::move(facts)]() mutable {
                               _edge_facts_read(generation, pages, std::move(facts));
                           };
                       });
}

void PDFViewer::_edge_facts_read(int generation, const std::vector<int>& pages, std::map<int, EdgeFacts> facts)
{
    if (_evidence_reading == generation)
        _evidence_reading.reset();
    if (generation != _evidence_generation) {
        // Read for a document the viewer no longer shows.
        _start_edge_facts_reading();
        return;
    }
    for (const int page : pages) {
        const auto read = facts.find(page);
        if (read != facts.end())
            _edge_facts_by_page.emplace(page, std::move(read->second));
    }
    _start_edge_facts_reading();
    _running_head_evidence_arrived();
}

void PDFViewer::_running_head_evidence_arrived()
{
    if (_drag_waiting_for_evidence) {
        const EvidenceWaitingDrag drag = *_drag_waiting_for_evidence;
        PDFPageLabel* start = page_widgets.value(drag.start_page);
        PDFPageLabel* target = page_widgets.value(drag.target_page);
        if (!start || !target || !start->has_selection() || start->_selection_anchor_index != drag.start_anchor) {
            _drag_waiting_for_evidence.reset();
        } else {
            if (_evidence_at_hand_only || std::all_of(drag.missed.begin(), drag.missed.end(),
                                                      [this](int page) { return _has_running_head_evidence(page); })) {
                // The drag's selection as it would have been with the evidence there: the same
                // place on the page it ended over, at that page's present size.
                const QPoint point(drag.target_size.width() > 0 ? drag.target_point.x() * target->width() / drag.target_size.width()
                                                                : drag.target_point.x(),
                                   drag.target_size.height() > 0 ? drag.target_point.y() * target->height() / drag.target_size.height()
                                                                 : drag.target_point.y());
                _update_cross_page_drag_selection(drag.start_page, target->mapToGlobal(point), drag.final);
            }
        }
    }
    if (!_copies_waiting_for_evidence.empty() && !_drag_waiting_for_evidence) {
        // In order; one that meets a page still being read waits again, and those after it too.
        const std::vector<std::function<void()>> copies = std::exchange(_copies_waiting_for_evidence, {});
        for (const std::function<void()>& copy : copies) {
            if (_copies_waiting_for_evidence.empty())
                copy();
            else
                _copies_waiting_for_evidence.push_back(copy);
        }
    }
    if (_passage_copies_wait_for_evidence) {
        _passage_copies_wait_for_evidence = false;
        _emit_waiting_passage_copies();
    }
}

void PDFViewer::_stop_vote_read_ahead()
{
    _vote_read_ahead_timer->stop();
    if (_vote_read_ahead_stop)
        *_vote_read_ahead_stop = true;
    ++_vote_read_ahead_generation;
    _vote_read_ahead_done.reset();
}

void PDFViewer::scroll_to_page(int page_index)
{
    if (_opening) {
        when_opened([this, page_index] { scroll_to_page(page_index); });
        return;
    }
    if (page_index < 0 || page_index >= page_widgets.size())
        return;
    // As the scroll area brings a child widget into view, the page's canvas or not: along each
    // axis a page moved just inside the view; a page longer than the view shows its top (its
    // heading and printed number), across a page wider than the view its middle.
    const auto bring_into_view = [](QScrollBar* bar, int start, int length, int view_length, bool from_start) {
        const int view_start = bar->value();
        if (length > view_length && from_start)
            bar->setValue(start);
        else if (length > view_length)
            bar->setValue(start + (length - 1) / 2 - view_length / 2);
        else if (start + length > view_start + view_length)
            bar->setValue(start + length - view_length);
        else if (start < view_start)
            bar->setValue(start);
    };
    QRect focus = _page_rect(page_index);
    const QRect visible(_scroll_area->horizontalScrollBar()->value(), _scroll_area->verticalScrollBar()->value(),
                        _scroll_area->viewport()->width(), _scroll_area->viewport()->height());
    if (!visible.contains(focus)) {
        // The margin never takes the view's centre off the page (a view shorter than the margin,
        // as in a pane squeezed to a strip, would show only the gap above the page and name the
        // page before it current).
        const int margin = std::clamp(visible.height() / 2 - 1, 0, 20);
        focus.adjust(0, -margin, 0, margin);
        bring_into_view(_scroll_area->horizontalScrollBar(), focus.x(), focus.width(), visible.width(), false);
        bring_into_view(_scroll_area->verticalScrollBar(), focus.y(), focus.height(), visible.height(), true);
    }
    _sync_canvas_pool_to_view();
    current_page_index = page_index;
    // A re-layout still waiting on a resize would bring back the place it saw before this page.
    if (_resize_refresh_timer->isActive())
        _pending_resize_page = page_index;
    page_input->setText(QString::number(page_index + 1));
    _update_visible_pages();
    _update_toolbar_action_states();
    _emit_reading_position_changed();
}

void PDFViewer::_jump_relative_page(int offset)
{
    if (page_widgets.isEmpty())
        return;
    const int target = std::clamp(current_page_index + offset, 0, page_count - 1);
    if (target != current_page_index)
        scroll_to_page(target);
}

ReaderState PDFViewer::capture_reader_state() const
{
    ReaderState state;
    state.view_anchor = _capture_view_anchor();
    state.current_page_index = current_page_index;
    state.zoom_percentage = zoom_percentage;
    state.fit_mode = _view_fit_mode;
    state.search_text = search_input ? search_input->text() : QString();
    for (const PDFPageLabel* canvas : _canvases()) {
        const QString text = canvas->selected_text();
        if (!text.isEmpty())
            state.selections.insert(canvas->page_index(), text);
    }
    return state;
}

void PDFViewer::restore_reader_state(const ReaderState& state)
{
    if (_opening) {
        when_opened([this, state] { restore_reader_state(state); });
        return;
    }
    if (page_widgets.isEmpty())
        return;
    if (state.fit_mode == QStringLiteral("page")) {
        _fit_page();
    } else if (state.fit_mode == QStringLiteral("width")) {
        _fit_width();
    } else {
        int zoom = state.zoom_percentage.value_or(0);
        if (zoom == 0)
            zoom = zoom_percentage;
        _set_zoom_percentage(std::clamp(zoom, ZOOM_LEVELS.first(), ZOOM_LEVELS.last()));
    }
    if (search_input) {
        // The find this starts shows its matches without moving away from the restored place.
        _restored_find_query = text::strip(state.search_text);
        search_input->setText(state.search_text);
    }
    for (auto it = state.selections.cbegin(); it != state.selections.cend(); ++it)
        if (it.key() >= 0 && it.key() < page_widgets.size() && !it.value().isEmpty())
            _selection_snapshots.insert(it.key(), SelectionSnapshot{it.value(), std::nullopt, std::nullopt});
    if (state.view_anchor) {
        const ViewAnchor anchor = *state.view_anchor;
        QTimer::singleShot(0, this, [this, anchor]() {
            _restore_view_anchor(anchor);
            // A re-layout still waiting on a resize (the pane grows as the split closes) would
            // bring back the place it saw before this one, unless a page was asked for since.
            if (_resize_refresh_timer->isActive() && !_pending_resize_page)
                _pending_resize_anchor = anchor;
        });
    } else {
        const int page = state.current_page_index;
        QTimer::singleShot(0, this, [this, page]() { scroll_to_page(page); });
    }
}

// ---- Split view ----

void PDFViewer::set_split_document_mode(bool enabled)
{
    if (enabled == _split_document_mode)
        return;
    _split_document_mode = enabled;
    if (enabled)
        _close_compact_search();
    _invalidate_toolbar_metrics();
    _update_toolbar_mode(std::nullopt, false, true);
}

void PDFViewer::set_workspace_search_query(const QString& query, int generation, bool restart)
{
    _workspace_search_generation = generation;
    if (!search_input)
        return;
    if (search_input->text() != query)
        search_input->setText(query); // the find field's edit starts the find timer
    else if (restart)
        _find_timer->start();
}

void PDFViewer::set_workspace_note_mode(bool enabled)
{
    const bool armed = enabled && project_source_id.has_value() && !page_widgets.isEmpty();
    _annotation_tool_mode = armed ? AnnotationToolMode::Note : AnnotationToolMode::None;
    if (armed)
        clear_text_selection();
    for (PDFPageLabel* canvas : _canvases())
        canvas->set_note_mode(armed);
}

void PDFViewer::clear_text_selection()
{
    bool cleared = false;
    for (PDFPageLabel* canvas : _canvases()) {
        if (canvas->has_selection()) {
            canvas->clear_selection();
            cleared = true;
        }
    }
    _update_highlight_button_state();
    if (cleared)
        Q_EMIT selection_available_changed(false);
}

bool PDFViewer::has_text_selection() const
{
    return std::any_of(page_widgets.cbegin(), page_widgets.cend(),
                       [](const PDFPageLabel* canvas) { return canvas && canvas->has_selection(); });
}

// ---- Resizing, showing, closing ----

void PDFViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _update_toolbar_mode(event->size().width(), true, false);
    _schedule_resize_refresh();
}

void PDFViewer::_schedule_resize_refresh()
{
    if (page_widgets.isEmpty())
        return;
    if (!_resize_refresh_timer->isActive()) {
        _pending_resize_anchor = _capture_view_anchor();
        _capture_selection_restore_snapshots();
    }
    _resize_refresh_timer->start();
}

void PDFViewer::_apply_debounced_resize_refresh()
{
    const std::optional<ViewAnchor> anchor = _pending_resize_anchor;
    _pending_resize_anchor.reset();
    const std::optional<int> page = std::exchange(_pending_resize_page, std::nullopt);
    if (page_widgets.isEmpty())
        return;
    if (_view_fit_mode == QStringLiteral("page"))
        _fit_page(anchor);
    else
        _refresh_page_sizes(false, anchor);
    if (page)
        scroll_to_page(*page);
}

void PDFViewer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!_screen_change_connected) {
        if (QWindow* handle = window()->windowHandle()) {
            connect(handle, &QWindow::screenChanged, this, &PDFViewer::_refresh_toolbar_measurements);
            _screen_change_connected = true;
        }
    }
    _invalidate_toolbar_metrics();
    _update_toolbar_mode(std::nullopt, false, true);
}

void PDFViewer::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (!_toolbar)
        return;
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::ApplicationFontChange:
    case QEvent::StyleChange:
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    case QEvent::DevicePixelRatioChange:
#endif
        QTimer::singleShot(0, this, &PDFViewer::_refresh_toolbar_measurements);
        break;
    default:
        break;
    }
}

void PDFViewer::closeEvent(QCloseEvent* event)
{
    clear_pdf();
    _wait_for_render_workers(CLOSE_WAIT_MS);
    QWidget::closeEvent(event);
}

bool PDFViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress && qobject_cast<PDFPageLabel*>(watched))
        _claim_annotation_focus();
    if ((watched == page_input || watched == search_input) && event->type() == QEvent::ShortcutOverride) {
        // A field of the toolbar copies its own text only while some of it is selected; otherwise
        // the copy keys copy the selection on the pages, wherever the focus is in the viewer.
        auto* key = static_cast<QKeyEvent*>(event);
        const bool copy_key = key->matches(QKeySequence::Copy)
                              || key->keyCombination() == QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_C);
        if (copy_key && !static_cast<QLineEdit*>(watched)->hasSelectedText() && has_text_selection())
            return true;
    }
    if (watched == search_input && event->type() == QEvent::KeyPress && _compact_search_open
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        _set_compact_search_active(false);
        return true;
    }
    if (watched == _pages_container && event->type() == QEvent::Resize)
        _place_canvases();
    if (watched == _scroll_area->viewport()) {
        if (event->type() == QEvent::Resize) {
            _visible_pages_timer->start();
        } else if (event->type() == QEvent::Wheel) {
            auto* wheel = static_cast<QWheelEvent*>(event);
            const int delta = wheel->angleDelta().y();
            if ((wheel->modifiers() & Qt::ControlModifier) && delta != 0) {
                _step_zoom(delta > 0 ? 1 : -1);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PDFViewer::_request_close()
{
    _set_note_tool_active(false, QStringLiteral("close"));
    // The left pane keeps its document while the window shows another page, but for the reader
    // it is closed: what a copy waits for is no longer awaited.
    _settle_waiting_copies();
    Q_EMIT close_requested();
}

void PDFViewer::_refresh_toolbar_measurements()
{
    if (!_toolbar)
        return;
    _invalidate_toolbar_metrics();
    _update_toolbar_mode(std::nullopt, false, true);
}

// ---- Seams of the toolbar, annotations, find, OCR and passage focus ----

void PDFViewer::_set_page_ocr_processing(int page_index, bool active)
{
    if (PDFPageLabel* canvas = page_widgets.value(page_index))
        canvas->set_ocr_processing_indicator(active);
}

void PDFViewer::_clear_ocr_processing_indicators()
{
    for (PDFPageLabel* canvas : _canvases())
        canvas->set_ocr_processing_indicator(false);
}


} // namespace velmoran
