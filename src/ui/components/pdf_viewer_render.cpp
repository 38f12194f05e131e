// Page rendering: the render worker, the process-wide render cache and the scheduling of renders.
#include "ui/components/pdf_viewer.h"

#include "core/log.h"
#include "core/ocr_core.h"
#include "core/shutdown_list.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_types.h"
#include "ui/components/pdf_viewer_services.h"
#include "util/task_clock.h"
#include "util/text.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMutex>
#include <QMutexLocker>
#include <QScrollArea>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <unordered_map>

namespace velmoran {

namespace {

const Logger pdf_viewer_render_log(QStringLiteral("ui.pdf_viewer"));

// The render cache of the process: least recently used first.
struct RenderCache {
    struct Key {
        QString signature;
        int page = 0;
        double dpi = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept
        {
            return qHash(key.signature) ^ (std::size_t(key.page) * 1000003u) ^ (std::hash<double>{}(key.dpi) << 20);
        }
    };
    using Order = std::list<std::pair<Key, RenderCacheEntry>>;

    QMutex lock;
    Order entries;
    std::unordered_map<Key, Order::iterator, KeyHash> index;
    qint64 bytes = 0;

    void remove(Order::iterator it)
    {
        bytes -= it->second.cache_bytes;
        index.erase(it->first);
        entries.erase(it);
    }
};

RenderCache& render_cache()
{
    static RenderCache cache;
    return cache;
}

// Pages before and after the visible ones whose renders count as near the view: those the
// background queue asks for.
constexpr int NEAR_PAGES_BEFORE = PDFViewer::_near_pages_before;
constexpr int NEAR_PAGES_AFTER = PDFViewer::_near_pages_after;
// Screens above and below the viewport within which canvases keep their images.
constexpr int KEPT_SCREENS = 3;

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// Truncation toward zero, as the page geometry counts pixels.
int trunc_int(double value)
{
    return static_cast<int>(std::trunc(value));
}

// A render shown on a canvas holds at most this many pixels: a page far larger than the screen
// is stretched over its canvas anyway, and a bigger image only costs memory and copies.
constexpr qint64 DISPLAY_MAX_PIXELS = 16LL * 1024 * 1024;

// The render in the form the canvas shows it, made on the render thread: at most
// DISPLAY_MAX_PIXELS, in the pixmap's own 32-bit format, so that the GUI thread only wraps it.
QImage display_form(QImage image)
{
    const qint64 pixels = qint64(image.width()) * image.height();
    if (pixels > DISPLAY_MAX_PIXELS) {
        const double factor = std::sqrt(double(DISPLAY_MAX_PIXELS) / double(pixels));
        const QSize bounded(std::max(1, int(image.width() * factor)), std::max(1, int(image.height() * factor)));
        const int dots_x = image.dotsPerMeterX();
        const int dots_y = image.dotsPerMeterY();
        image = image.scaled(bounded, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The image keeps saying which resolution its pixels have.
        image.setDotsPerMeterX(std::max(1, int(dots_x * factor)));
        image.setDotsPerMeterY(std::max(1, int(dots_y * factor)));
    }
    return std::move(image).convertToFormat(QImage::Format_RGB32);
}

} // namespace

// ---- Render worker ----

PageRenderWorker::PageRenderWorker(QString file_path, int page_index, double dpi, int generation, QSize canvas_size)
    : _file_path(std::move(file_path)), _page_index(page_index), _dpi(dpi), _generation(generation),
      _canvas_size(canvas_size)
{
    qRegisterMetaType<TextUnits>("velmoran::TextUnits");
    qRegisterMetaType<PageReadingPointer>("velmoran::PageReadingPointer");
}

void PageRenderWorker::run()
{
    if (interrupted())
        return;
    // Started before the page is loaded: its drawing, its reading and the reading of its text
    // for the canvas share the page's budget.
    const TaskClock clock = TaskClock::current_thread();
    // A viewer that closes waits only a while for its workers; one still drawing is left to end
    // on its own, and the exit joins it with the other threads that outlive the event loop.
    const auto stop = std::make_shared<std::atomic_bool>(false);
    const std::shared_ptr<shutdown::Registration> registration =
        shutdown::register_thread(QStringLiteral("page render"), [stop] { *stop = true; });
    const auto finish = qScopeGuard([&registration] { registration->finish(); });
    const auto stopped = [this, stop] { return isInterruptionRequested() || stop->load(); };
    const double scale = _dpi / 72.0;
    QImage image;
    TextUnits units;
    bool should_try_ocr = false;
    PageReadingPointer reading;
    try {
        // The worker's own handle: closed when this block ends, whatever the outcome.
        const pdf::PdfDocument document = pdf::PdfDocument::open(_file_path);
        if (interrupted())
            return;
        const pdf::PdfPage page =
            document.page(_page_index, _whole_time ? pdf::PageTime::Whole : pdf::PageTime::Account);
        if (interrupted())
            return;
        // The PDF layer draws into an image that owns its pixels: nothing of MuPDF's is shared.
        image = display_form(page.render(scale, stopped));
        units = _extract_char_units(page, scale);
        if (interrupted())
            return;
        std::optional<pdf::TextPage> text_page;
        try {
            text_page = page.text_page();
        } catch (const pdf::PdfError&) {
            // Without readable characters the page has no image blocks we could see either.
        }
        should_try_ocr = velmoran::should_ocr_page(text_page ? &*text_page : nullptr, std::nullopt,
                                                   static_cast<qint64>(units.size()), 120, true);
        // The page's order, furniture and lines, so that the window's thread does not work them
        // out the first time a drag or a copy reaches the page. The reading gets a moment of its
        // own beyond what the drawing left of the page's budget, so that a page slow to draw but
        // light in text still reads.
        if (!_canvas_size.isEmpty() && !units.isEmpty()) {
            const std::chrono::milliseconds budget = pdf::page_time_budget();
            const TaskClock reading_clock = TaskClock::current_thread();
            const auto past_budget = [&] {
                if (_reading_past_budget_probe && _reading_past_budget_probe(_page_index))
                    return true;
                return stopped() || (clock.elapsed() > budget && reading_clock.elapsed() > budget / 20);
            };
            reading = PDFPageLabel::read_page(units, _canvas_size, past_budget);
            if (!reading && !stopped()) {
                // Worked out on the window's thread, the reading would hold the window as long as
                // it has held this worker: the page shows without selectable text instead.
                pdf_viewer_render_log.warning(
                    QStringLiteral("Page %1: its %2 characters could not be put in reading order within the "
                                   "page's budget; the page shows without selectable text")
                        .arg(_page_index + 1)
                        .arg(units.size()));
                units.clear();
            }
        }
        if (interrupted())
            return;
    } catch (const std::exception& failure) {
        if (stopped())
            return;
        const QString message = dynamic_cast<const Error*>(&failure)
                                    ? static_cast<const Error&>(failure).message()
                                    : QString::fromLocal8Bit(failure.what());
        if (const auto* refused = dynamic_cast<const pdf::PdfError*>(&failure); refused && refused->out_of_time())
            Q_EMIT stopped_for_time(message);
        else
            Q_EMIT failed(message);
        return;
    }
    Q_EMIT rendered(_page_index, _dpi, _generation, image, units, should_try_ocr, reading);
}

TextUnits PageRenderWorker::_extract_char_units(const pdf::PdfPage& page, double scale)
{
    pdf::TextPage text_page;
    try {
        text_page = page.text_page();
    } catch (const pdf::PdfError& failure) {
        pdf_viewer_render_log.debug(QStringLiteral("Page characters unreadable: %1").arg(failure.message()));
        return {};
    }
    TextUnits units;
    int block_number = -1;
    for (const pdf::TextBlock& block : text_page.blocks) {
        if (block.type != pdf::BlockType::Text)
            continue;
        ++block_number;
        int line_number = -1;
        for (const pdf::TextLine& line : block.lines) {
            ++line_number;
            int position = 0;
            for (const pdf::TextSpan& span : line.spans) {
                for (const pdf::TextChar& ch : span.chars) {
                    const QString glyph = ch.text();
                    if (glyph.isEmpty())
                        continue;
                    const QRectF& box = ch.bbox;
                    TextUnit unit;
                    unit.rect = QRect(trunc_int(box.left() * scale), trunc_int(box.top() * scale),
                                      std::max(1, trunc_int(box.width() * scale)),
                                      std::max(1, trunc_int(box.height() * scale)));
                    unit.text = glyph;
                    unit.block = block_number;
                    unit.line = line_number;
                    unit.word = position;
                    units.append(unit);
                    ++position;
                }
            }
        }
    }
    return units;
}

// ---- Render cache ----

QString PDFViewer::_compute_file_signature(const QString& file_path)
{
    QString path = file_path;
    if (path == QStringLiteral("~") || path.startsWith(QStringLiteral("~/")))
        path = QDir::homePath() + path.mid(1);
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    struct stat status {};
    if (resolved.isEmpty() || ::stat(QFile::encodeName(resolved).constData(), &status) != 0)
        return text::casefold(file_path.trimmed());
    const qint64 mtime_ns = qint64(status.st_mtim.tv_sec) * 1000000000LL + qint64(status.st_mtim.tv_nsec);
    return text::casefold(resolved) + QLatin1Char('|') + QString::number(qint64(status.st_size)) + QLatin1Char('|')
           + QString::number(mtime_ns);
}

CompactTextUnits PDFViewer::_compact_words_for_cache(const TextUnits& units)
{
    CompactTextUnits words;
    words.reserve(units.size());
    for (const TextUnit& unit : units) {
        words.push_back({unit.rect.x(), unit.rect.y(), unit.rect.width(), unit.rect.height(), unit.text, unit.block,
                         unit.line, unit.word, unit.unit.isEmpty() ? QStringLiteral("char") : unit.unit});
    }
    return words;
}

TextUnits PDFViewer::_expand_words_from_cache(const CompactTextUnits& words)
{
    TextUnits units;
    units.reserve(static_cast<qsizetype>(words.size()));
    for (const CompactTextUnit& word : words) {
        units.append(TextUnit{QRect(word.x, word.y, std::max(1, word.width), std::max(1, word.height)), word.text,
                              word.block, word.line, word.word, word.unit});
    }
    return units;
}

std::optional<RenderCacheEntry> PDFViewer::_get_cached_render_entry(const QString& signature, int page_index, double dpi)
{
    RenderCache& cache = render_cache();
    QMutexLocker locker(&cache.lock);
    const auto found = cache.index.find(RenderCache::Key{signature, page_index, dpi});
    if (found == cache.index.end())
        return std::nullopt;
    cache.entries.splice(cache.entries.end(), cache.entries, found->second);
    return found->second->second;
}

void PDFViewer::_store_cached_render_entry(const QString& signature, int page_index, double dpi, const QImage& image,
                                           const TextUnits& words, bool should_try_ocr, bool ocr_complete,
                                           const PageReadingPointer& reading)
{
    RenderCacheEntry entry;
    // Shared, not copied: nobody draws into a page image once it is made, and a deep copy of a
    // capped render is tens of megabytes of fresh memory on the GUI thread.
    entry.image = image;
    entry.words = std::make_shared<const CompactTextUnits>(_compact_words_for_cache(words));
    entry.should_try_ocr = should_try_ocr;
    entry.ocr_complete = ocr_complete;
    entry.cache_bytes = entry.image.sizeInBytes() + 96 * qint64(words.size());
    // The reading holds the units twice more (in reading order and by printed line).
    if (reading) {
        entry.reading = reading;
        entry.cache_bytes += 2 * 96 * qint64(words.size());
    }

    RenderCache& cache = render_cache();
    QMutexLocker locker(&cache.lock);
    RenderCache::Key key{signature, page_index, dpi};
    if (const auto found = cache.index.find(key); found != cache.index.end())
        cache.remove(found->second);
    cache.bytes += entry.cache_bytes;
    cache.entries.emplace_back(key, std::move(entry));
    cache.index.emplace(std::move(key), std::prev(cache.entries.end()));
    while (!cache.entries.empty()
           && (cache.entries.size() > std::size_t(_render_cache_max_entries) || cache.bytes > _render_cache_max_bytes))
        cache.remove(cache.entries.begin());
}

void PDFViewer::clear_runtime_caches()
{
    RenderCache& cache = render_cache();
    QMutexLocker locker(&cache.lock);
    cache.entries.clear();
    cache.index.clear();
    cache.bytes = 0;
    locker.unlock();
    _toolbar_metrics_cache.clear();
    PageRenderWorker::clear_runtime_cache();
}

// ---- Scheduling ----

void PDFViewer::_request_initial_pages()
{
    for (int page = 0; page < std::min(2, page_count); ++page)
        _request_page_render(page);
}

void PDFViewer::_start_prefetch_timer()
{
    if (!_prefetch_timer->isActive())
        _prefetch_timer->start();
}

void PDFViewer::_apply_page_annotations(int page_index)
{
    PDFPageLabel* canvas = page_widgets.value(page_index);
    if (!canvas)
        return;
    canvas->set_highlights(_highlights_by_page.value(page_index));
    canvas->set_notes(_notes_by_page.value(page_index));
}

void PDFViewer::_request_page_render(int page_index)
{
    // A page away from the view has no canvas to show an image in: it is rendered when it comes back.
    PDFPageLabel* canvas = page_widgets.value(page_index);
    if (file_path.isEmpty() || !_document || !canvas || _active_renders.contains(page_index) || canvas->is_damaged())
        return;
    const QSize target_size = _page_size_for_index(page_index);
    if (canvas->has_rendered_pixmap() && !canvas->words.isEmpty() && canvas->size() == target_size)
        return;
    const double dpi = _current_dpi(page_index);

    if (_file_signature) {
        if (const std::optional<RenderCacheEntry> entry = _get_cached_render_entry(*_file_signature, page_index, dpi);
            entry && !entry->image.isNull() && entry->words) {
            canvas->setFixedSize(target_size);
            _slow_pages.remove(page_index);
            canvas->set_slow(false);
            const TextUnits units = _expand_words_from_cache(*entry->words);
            canvas->set_rendered_content(entry->image, units, entry->reading);
            _apply_page_annotations(page_index);
            _set_page_search_matches(page_index);
            _page_native_units.insert(page_index, units);
            _restore_page_selection(page_index);
            _evidence_in_view_timer->start();
            if (entry->should_try_ocr && !entry->ocr_complete)
                _request_ocr_enrichment(page_index, dpi);
            else
                _set_page_ocr_processing(page_index, false);
            _try_pending_passage_focus(page_index);
            if (!_prefetch_queue.isEmpty())
                _process_prefetch_queue();
            return;
        }
    }

    _prefetch_queue.removeAll(page_index);
    // A page has one worker at a time. One asked to stop (by a zoom, a resize) may be inside an
    // operator that no stop reaches: another beside it would only add a second copy of that work
    // at every zoom step. The page waits in the queue until that worker ends.
    const bool stopping = std::any_of(_lingering_renders.cbegin(), _lingering_renders.cend(),
                                      [page_index](const QPointer<PageRenderWorker>& worker) {
                                          return worker && worker->page_index() == page_index && worker->isRunning();
                                      });
    if (stopping || _active_renders.size() >= _max_parallel_renders) {
        _prefetch_queue.append(page_index);
        _start_prefetch_timer();
        return;
    }

    canvas->setFixedSize(target_size);
    auto* worker = new PageRenderWorker(file_path, page_index, dpi, _render_generation, target_size);
    // A slow page the user comes back to gets a whole try: its stop said something of its moment
    // only. While it stays in view, a request (a scroll step, a zoom) gets what the file's time
    // account grants, so that a page that cannot be drawn does not cost a whole budget each time.
    if (_page_in_view(page_index)) {
        worker->set_whole_time(_slow_pages.contains(page_index) && !_pages_tried_in_view.contains(page_index));
        _pages_tried_in_view.insert(page_index);
    } else {
        _pages_tried_in_view.remove(page_index);
    }
    connect(worker, &PageRenderWorker::rendered, this, &PDFViewer::_handle_page_rendered);
    // One page that cannot be drawn (damaged, or past its work or memory) is shown as damaged and
    // not asked for again; the rest of the document stays readable.
    const int generation = _render_generation;
    connect(worker, &PageRenderWorker::failed, this, [this, page_index, generation](const QString& message) {
        if (generation != _render_generation || page_index >= page_widgets.size())
            return;
        pdf_viewer_render_log.warning(QStringLiteral("Page %1 could not be drawn: %2").arg(page_index + 1).arg(message));
        _slow_pages.remove(page_index);
        _damaged_pages.insert(page_index);
        if (PDFPageLabel* canvas = page_widgets.value(page_index)) {
            canvas->set_slow(false);
            canvas->set_damaged(true);
        }
    });
    // A page that ran out of its time is slow, not damaged: its next request (back in view, a
    // zoom) asks again, and the file's time account decides what that run may spend.
    connect(worker, &PageRenderWorker::stopped_for_time, this, [this, page_index, generation](const QString& message) {
        if (generation != _render_generation || page_index >= page_widgets.size())
            return;
        pdf_viewer_render_log.warning(QStringLiteral("Page %1 is too slow to draw: %2").arg(page_index + 1).arg(message));
        _slow_pages.insert(page_index);
        if (PDFPageLabel* canvas = page_widgets.value(page_index))
            canvas->set_slow(true);
    });
    connect(worker, &QThread::finished, this,
            [this, page_index, worker]() { _handle_render_worker_finished(page_index, worker); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _active_renders.insert(page_index, worker);
    worker->start();

    if (!_prefetch_queue.isEmpty())
        _start_prefetch_timer();
}

void PDFViewer::_handle_page_rendered(int page_index, double dpi, int generation, const QImage& image,
                                      const TextUnits& units, bool should_try_ocr, const PageReadingPointer& reading)
{
    if (generation != _render_generation || page_index < 0 || page_index >= page_widgets.size()
        || dpi != _current_dpi(page_index))
        return;
    _slow_pages.remove(page_index);
    PDFPageLabel* canvas = page_widgets[page_index];
    if (!canvas) {
        // The page left the view while it was drawn: the cache keeps it for its return.
        if (_file_signature)
            _store_cached_render_entry(*_file_signature, page_index, dpi, image, units, should_try_ocr, !should_try_ocr,
                                       reading);
        return;
    }
    canvas->set_slow(false);
    canvas->set_rendered_content(image, units, reading);
    _apply_page_annotations(page_index);
    _set_page_search_matches(page_index);
    _page_native_units.insert(page_index, units);
    _restore_page_selection(page_index);
    _evidence_in_view_timer->start();

    if (_file_signature)
        _store_cached_render_entry(*_file_signature, page_index, dpi, image, units, should_try_ocr, !should_try_ocr, reading);
    if (should_try_ocr)
        _request_ocr_enrichment(page_index, dpi);
    else
        _set_page_ocr_processing(page_index, false);
    _try_pending_passage_focus(page_index);
    if (!_prefetch_queue.isEmpty())
        _process_prefetch_queue();
}

bool PDFViewer::_page_in_view(int page_index) const
{
    const auto [first, last] = _visible_page_range();
    return page_index >= first && page_index <= last;
}

void PDFViewer::_handle_render_worker_finished(int page_index, PageRenderWorker* worker)
{
    if (const auto found = _active_renders.constFind(page_index);
        found != _active_renders.cend() && found.value().data() == worker) {
        _active_renders.remove(page_index);
        // The user came back to a slow page while a try begun away from it (a page near the
        // view) ran: the whole try is owed now.
        if (_slow_pages.contains(page_index) && !_pages_tried_in_view.contains(page_index)
            && _page_in_view(page_index))
            _request_page_render(page_index);
    }
    _lingering_renders.removeIf([worker](const QPointer<PageRenderWorker>& held) {
        return held.isNull() || held.data() == worker;
    });
    if (!_prefetch_queue.isEmpty())
        _start_prefetch_timer();
}

void PDFViewer::_process_prefetch_queue()
{
    if (page_widgets.isEmpty()) {
        _prefetch_queue.clear();
        _prefetch_timer->stop();
        return;
    }
    // A page still waiting for its stopped worker goes back to the end: each is looked at once a turn.
    for (qsizetype turns = _prefetch_queue.size();
         turns > 0 && !_prefetch_queue.isEmpty() && _active_renders.size() < _max_parallel_renders; --turns) {
        const int page = _prefetch_queue.takeFirst();
        _request_page_render(page);
    }
    if (_prefetch_queue.isEmpty())
        _prefetch_timer->stop();
    else
        _start_prefetch_timer();
}

void PDFViewer::_queue_background_page_renders()
{
    if (page_widgets.isEmpty())
        return;
    const auto [first, last] = _visible_page_range();
    const int start = std::max(0, first - 1);
    const int end = std::min(static_cast<int>(page_widgets.size()) - 1, last + NEAR_PAGES_AFTER);
    for (int page = start; page <= end; ++page) {
        const PDFPageLabel* canvas = page_widgets[page];
        if (!canvas || canvas->has_rendered_pixmap() || _active_renders.contains(page) || _prefetch_queue.contains(page))
            continue;
        _prefetch_queue.append(page);
    }
    if (!_prefetch_queue.isEmpty())
        _start_prefetch_timer();
}

std::pair<int, int> PDFViewer::_visible_page_range() const
{
    if (page_widgets.isEmpty() || _page_tops.size() != page_widgets.size() + 1)
        return {0, -1};
    const int top = _scroll_area->verticalScrollBar()->value();
    const int bottom = top + _scroll_area->viewport()->height();
    // The first page whose bottom reaches the top of the view, the last whose top is not below it.
    const auto begin = _page_tops.cbegin();
    const auto end = _page_tops.cbegin() + page_count;
    const auto first_it = std::lower_bound(begin + 1, end + 1, top + PAGE_COLUMN_SPACING);
    const int first = std::min(page_count - 1, static_cast<int>(first_it - begin) - 1);
    const auto last_it = std::upper_bound(begin, end, bottom);
    const int last = std::max(first, static_cast<int>(last_it - begin) - 1);
    return {first, last};
}

void PDFViewer::_update_visible_pages()
{
    if (page_widgets.isEmpty())
        return;
    const auto [first, last] = _visible_page_range();
    _sync_canvas_pool(first, last);
    // A slow page that leaves the view gets a whole try when the user comes back to it.
    _pages_tried_in_view.removeIf([first, last](int page) { return page < first || page > last; });
    for (int page = first; page <= last; ++page)
        _request_page_render(page);
    for (int page = first - 1; page >= std::max(0, first - 2); --page)
        _request_page_render(page);
    for (int page = last + 1; page <= std::min(page_count - 1, last + 2); ++page)
        _request_page_render(page);
    _reorder_render_queue(first, last);
    _stop_distant_ocr(first, last);
    _process_ocr_queue();
    _release_distant_pages();
    _update_current_page_indicator();
}

void PDFViewer::_sync_canvas_pool_to_view()
{
    if (page_widgets.isEmpty())
        return;
    const auto [first, last] = _visible_page_range();
    _sync_canvas_pool(first, last);
}

bool PDFViewer::_canvas_pinned(const PDFPageLabel* canvas) const
{
    // Pages whose selection, drag or keyboard focus lives in their canvas keep it while away.
    const int page = canvas->page_index();
    return canvas->has_selection() || canvas->_selection_drag_active || canvas->hasFocus()
           || _cross_page_selection_pages.count(page) != 0 || _cross_page_preview_pages.count(page) != 0;
}

void PDFViewer::_drop_canvas(int page_index)
{
    PDFPageLabel* canvas = page_widgets.value(page_index);
    if (!canvas)
        return;
    page_widgets[page_index] = nullptr;
    // A selection snapshot waiting for the page's render stays: it is replayed when the page is back.
    _page_native_units.remove(page_index);
    canvas->hide();
    canvas->deleteLater();
}

void PDFViewer::_sync_canvas_pool(int first_visible, int last_visible)
{
    if (page_widgets.isEmpty() || first_visible > last_visible)
        return;
    const int first = std::max(0, first_visible - POOL_PAGES_AROUND);
    const int last = std::min(page_count - 1, last_visible + POOL_PAGES_AROUND);
    // Nothing leaves during a drag over pages, nor while a menu or dialog opened from a canvas
    // runs its own loop: the canvas may still be on the stack below it.
    const bool may_drop = !_cross_page_drag_active && !QApplication::activePopupWidget()
                          && !QApplication::activeModalWidget();
    if (may_drop) {
        for (PDFPageLabel* canvas : _canvases()) {
            const int page = canvas->page_index();
            if ((page < first || page > last) && !_canvas_pinned(canvas))
                _drop_canvas(page);
        }
    }
    for (int page = first; page <= last; ++page) {
        if (page_widgets[page])
            continue;
        PDFPageLabel* canvas = _make_page_canvas(page);
        page_widgets[page] = canvas;
        canvas->setGeometry(_page_rect(page));
        _set_page_search_matches(page);
        canvas->show();
    }
}

void PDFViewer::_reorder_render_queue(int first_visible, int last_visible)
{
    // After a fling the queue still holds the pages flown over; serving them first would keep the
    // pages in view blank for seconds. Renders already running finish and feed the cache.
    const int near_first = first_visible - NEAR_PAGES_BEFORE;
    const int near_last = last_visible + NEAR_PAGES_AFTER;
    _prefetch_queue.removeIf([&](int page) { return page < near_first || page > near_last; });
    const auto distance = [&](int page) {
        if (page < first_visible)
            return first_visible - page;
        return page > last_visible ? page - last_visible : 0;
    };
    std::stable_sort(_prefetch_queue.begin(), _prefetch_queue.end(),
                     [&](int a, int b) { return distance(a) < distance(b); });
    if (_prefetch_queue.isEmpty())
        _prefetch_timer->stop();
}

void PDFViewer::_release_distant_pages()
{
    // Every image kept would hold its pixels for good (gigabytes over a long manual); a page that
    // comes back is served from the bounded render cache or rendered again.
    if (_cross_page_drag_active)
        return;
    const int height = std::max(1, _scroll_area->viewport()->height());
    const int top = _scroll_area->verticalScrollBar()->value() - KEPT_SCREENS * height;
    const int bottom = _scroll_area->verticalScrollBar()->value() + (KEPT_SCREENS + 1) * height;
    for (PDFPageLabel* canvas : _canvases()) {
        if (!canvas->has_rendered_pixmap() || (canvas->y() + canvas->height() >= top && canvas->y() <= bottom))
            continue;
        const int page = canvas->page_index();
        // A selection lives in the page's units: such a page keeps them.
        if (canvas->has_selection() || _cross_page_selection_pages.contains(page)
            || _cross_page_preview_pages.contains(page) || _active_renders.contains(page))
            continue;
        canvas->release_rendered_content();
        _page_native_units.remove(page);
        _set_page_ocr_processing(page, false);
    }
}

void PDFViewer::_update_current_page_indicator()
{
    if (page_widgets.isEmpty()) {
        current_page_index = 0;
        page_input->setText(QStringLiteral("1"));
        page_total_label->setText(QStringLiteral("0"));
        return;
    }
    const double centre = _scroll_area->verticalScrollBar()->value() + _scroll_area->viewport()->height() / 2.0;
    const int best = _page_nearest(centre);
    current_page_index = best;
    if (!page_input->hasFocus())
        page_input->setText(QString::number(best + 1));
    page_total_label->setText(QString::number(page_count));
    _update_toolbar_action_states();
    _emit_reading_position_changed();
}

void PDFViewer::_on_scroll_changed()
{
    // The canvases follow the scroll at once, so no part of the view waits blank for the timer.
    _sync_canvas_pool_to_view();
    _visible_pages_timer->start();
}

// ---- Stopping workers and resetting ----

void PDFViewer::_demote_active_renders()
{
    for (const QPointer<PageRenderWorker>& worker : std::as_const(_active_renders)) {
        if (worker && worker->isRunning()) {
            worker->requestInterruption();
            if (!_lingering_renders.contains(worker))
                _lingering_renders.append(worker);
        }
    }
    _active_renders.clear();
    _lingering_renders.removeIf(
        [](const QPointer<PageRenderWorker>& worker) { return worker.isNull() || !worker->isRunning(); });
    // A stop request ends a running recognition pass, so these end soon.
    for (const QPointer<OCREnrichmentWorker>& worker : std::as_const(_active_ocr_enrichments)) {
        if (worker && worker->isRunning()) {
            worker->requestInterruption();
            if (!_lingering_ocr_enrichments.contains(worker))
                _lingering_ocr_enrichments.append(worker);
        }
    }
    _active_ocr_enrichments.clear();
    _queued_ocr_enrichments.clear();
    _lingering_ocr_enrichments.removeIf(
        [](const QPointer<OCREnrichmentWorker>& worker) { return worker.isNull() || !worker->isRunning(); });
    _clear_ocr_processing_indicators();
}

void PDFViewer::_wait_for_render_workers(std::optional<int> timeout_ms)
{
    QList<QPointer<PageRenderWorker>> workers;
    for (const QPointer<PageRenderWorker>& worker : std::as_const(_active_renders))
        if (worker && !workers.contains(worker))
            workers.append(worker);
    for (const QPointer<PageRenderWorker>& worker : std::as_const(_lingering_renders))
        if (worker && !workers.contains(worker))
            workers.append(worker);
    _active_renders.clear();
    for (const QPointer<PageRenderWorker>& worker : std::as_const(workers))
        if (worker->isRunning())
            worker->requestInterruption();

    const QDeadlineTimer deadline =
        timeout_ms ? QDeadlineTimer(std::max(1, *timeout_ms)) : QDeadlineTimer(QDeadlineTimer::Forever);
    QList<QPointer<PageRenderWorker>> still_running;
    for (const QPointer<PageRenderWorker>& worker : std::as_const(workers)) {
        if (!worker || !worker->isRunning())
            continue;
        if (timeout_ms)
            worker->wait(QDeadlineTimer(std::max<qint64>(1, deadline.remainingTime())));
        else
            worker->wait();
        if (worker->isRunning())
            still_running.append(worker);
    }
    _lingering_renders = still_running;

    QList<QPointer<OCREnrichmentWorker>> ocr_workers = _active_ocr_enrichments.values();
    for (const QPointer<OCREnrichmentWorker>& worker : std::as_const(_lingering_ocr_enrichments))
        if (worker && !ocr_workers.contains(worker))
            ocr_workers.append(worker);
    _active_ocr_enrichments.clear();
    _queued_ocr_enrichments.clear();
    for (const QPointer<OCREnrichmentWorker>& worker : std::as_const(ocr_workers))
        if (worker && worker->isRunning())
            worker->requestInterruption();
    QList<QPointer<OCREnrichmentWorker>> ocr_still_running;
    for (const QPointer<OCREnrichmentWorker>& worker : std::as_const(ocr_workers)) {
        if (!worker || !worker->isRunning())
            continue;
        if (timeout_ms)
            worker->wait(QDeadlineTimer(std::max<qint64>(1, deadline.remainingTime())));
        else
            worker->wait();
        if (worker->isRunning())
            ocr_still_running.append(worker);
    }
    _lingering_ocr_enrichments = ocr_still_running;
    _prefetch_queue.clear();
    _prefetch_timer->stop();
}

} // namespace velmoran
