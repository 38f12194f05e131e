// OCR of image pages: after a page with a raster image and few characters of its own is rendered,
// a worker recognises its words, which become character units merged into the page's own units and
// are kept process-wide for find.
#include "ui/components/pdf_viewer.h"

#include "core/log.h"
#include "core/ocr_processor.h"
#include "core/passage_copy.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/thread_priority.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <set>

namespace velmoran {

namespace {

constexpr double OCR_MIN_CONFIDENCE = 20.0;

// The list owns the words and the map holds an iterator into it for each key, so the two must
// change together and under the lock. List iterators stay valid while other entries are moved or
// erased, which is what lets the map keep them.
struct OcrWordCache {
    using Key = std::pair<QString, int>;
    using Order = std::list<std::pair<Key, CompactOcrWords>>;
    QMutex lock;
    Order entries; // least recently used first
    std::map<Key, Order::iterator> index;
};

// Built on first use and shared by the whole process: worker threads write to it while viewers
// read it for find.
OcrWordCache& ocr_word_cache()
{
    static OcrWordCache cache;
    return cache;
}

// Halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
int rounded(double value)
{
    return int(text::round_half_even(value));
}

} // namespace

// ---- The process-wide OCR word cache ----

QString PageRenderWorker::_ocr_cache_key(const QString& file_path)
{
    // The canonical path gives one key to a file reached through different links. Size and
    // modification time are part of the key, so a file rewritten in place misses its old words,
    // which then age out of the cache. When the file cannot be resolved or read for its status,
    // the path as given is the key.
    const QString resolved = QFileInfo(file_path).canonicalFilePath();
    struct stat status {};
    if (resolved.isEmpty() || ::stat(QFile::encodeName(resolved).constData(), &status) != 0)
        return file_path;
    // Widened to 64 bits before multiplying, as seconds counted in nanoseconds far exceed 32 bits.
    const qint64 mtime_ns = qint64(status.st_mtim.tv_sec) * 1000000000LL + qint64(status.st_mtim.tv_nsec);
    return resolved + QLatin1Char('|') + QString::number(qint64(status.st_size)) + QLatin1Char('|')
           + QString::number(mtime_ns);
}

void PageRenderWorker::_store_ocr_cache(const QString& file_path, int page_index, const CompactOcrWords& words)
{
    // The key is built before the lock is taken, so the file system is not queried while other
    // threads wait for the cache.
    const OcrWordCache::Key key{_ocr_cache_key(file_path), page_index};
    OcrWordCache& cache = ocr_word_cache();
    QMutexLocker locker(&cache.lock);
    // An entry stored again is removed and appended anew, which replaces its words and also makes
    // it the most recent.
    if (const auto found = cache.index.find(key); found != cache.index.end()) {
        cache.entries.erase(found->second);
        cache.index.erase(found);
    }
    cache.entries.emplace_back(key, words);
    cache.index.emplace(key, std::prev(cache.entries.end()));
    // The map entry goes first, because its key is read from the list node that the next line
    // destroys.
    while (cache.entries.size() > std::size_t(_ocr_cache_max_pages)) {
        cache.index.erase(cache.entries.front().first);
        cache.entries.pop_front();
    }
}

std::optional<CompactOcrWords> PageRenderWorker::_get_ocr_cache(const QString& file_path, int page_index)
{
    const OcrWordCache::Key key{_ocr_cache_key(file_path), page_index};
    OcrWordCache& cache = ocr_word_cache();
    QMutexLocker locker(&cache.lock);
    const auto found = cache.index.find(key);
    if (found == cache.index.end())
        return std::nullopt;
    // Splicing moves the node to the recent end without copying it, and the iterator held in the
    // map still points at it. A lookup therefore changes the list and needs the same lock as a
    // store.
    cache.entries.splice(cache.entries.end(), cache.entries, found->second);
    return found->second->second;
}

void PageRenderWorker::clear_runtime_cache()
{
    OcrWordCache& cache = ocr_word_cache();
    QMutexLocker locker(&cache.lock);
    cache.index.clear();
    cache.entries.clear();
}

// ---- The worker ----

OCREnrichmentWorker::OCREnrichmentWorker(QString file_path, int page_index, double dpi, int generation)
    : _file_path(std::move(file_path)), _page_index(page_index), _dpi(dpi), _generation(generation)
{
}

// Runs on the worker's own thread with a document it opens itself. An interrupted run returns
// without emitting a result or an error; the viewer then tidies up on the thread's finished signal
// alone.
void OCREnrichmentWorker::run()
{
    lower_current_thread_priority();
    if (isInterruptionRequested())
        return;
    TextUnits units;
    bool recognised = false;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(_file_path);
        if (isInterruptionRequested())
            return;
        const pdf::PdfPage page = document.page(_page_index);
        // PDF units are 1/72 inch, so 144 dpi gives a scale of 2 and a page of 612 by 792 becomes
        // 1224 by 1584 pixels. The lower bounds keep a tiny page or dpi from giving a zero size.
        const double render_scale = std::max(0.1, _dpi / 72.0);
        const QRectF bounds = page.rect();
        const int target_width = std::max(1, rounded(bounds.width() * render_scale));
        const int target_height = std::max(1, rounded(bounds.height() * render_scale));
        // Recognition has its own scale, held between 2.2 and 3.1: 96 dpi would give 2.0 and is
        // raised to 2.2, 144 dpi gives 3.0, and 192 dpi would give 4.0 and is cut to 3.1. It may
        // differ from the display scale because the boxes come back as fractions of the page.
        const double ocr_scale = std::clamp(render_scale * 1.5, 2.2, 3.1);
        const PageOCRResult result = extract_page_ocr_word_ratios(
            &page, _file_path, _page_index, std::nullopt, OCR_MIN_CONFIDENCE, ocr_scale, QStringLiteral("viewer_fast"),
            [this]() { return isInterruptionRequested(); });
        if (isInterruptionRequested())
            return;
        recognised = !result.no_pass_ran;
        // One result in two forms: units in pixels, good only for this dpi, and words as page
        // fractions, which the cache can serve at any zoom.
        auto [ocr_units, words] = _ratio_words_to_char_units(result.words, target_width, target_height);
        // A result of recognition that could not run is no answer for the page: nothing is kept.
        if (recognised)
            PageRenderWorker::_store_ocr_cache(_file_path, _page_index, words);
        units = std::move(ocr_units);
    } catch (const std::exception& failure) {
        const auto* error = dynamic_cast<const Error*>(&failure);
        Q_EMIT failed(error ? error->message() : QString::fromLocal8Bit(failure.what()));
        return;
    }
    // The dpi and generation go back with the units, so the viewer can tell whether they still fit
    // what it shows.
    Q_EMIT enriched(_page_index, _dpi, _generation, units, recognised);
}

// Scales each word box to pixels and cuts it into equal slices, one per character. The order key
// is the word number times 1000 plus the character's index, so word 3 of five letters takes 3000
// to 3004. Both returned lists skip empty tokens and boxes that are not finite.
std::pair<TextUnits, CompactOcrWords>
OCREnrichmentWorker::_ratio_words_to_char_units(const std::vector<OCRWordBox>& ratio_words, int target_width,
                                                int target_height)
{
    TextUnits units;
    CompactOcrWords words;
    // Line numbers in a margin become lines of their own after the page's text, as a text layer
    // sets them: a selection reads them as lines, which a copy drops as page furniture, and never
    // inside the line they stand beside.
    const std::vector<bool> margin_numbers = passage_copy::margin_line_numbers(ratio_words);
    // One above the highest block in use: with blocks 0 to 3, the margin numbers go into block 4.
    qint64 margin_block = 0;
    for (const OCRWordBox& box : ratio_words)
        margin_block = std::max(margin_block, box.block + 1);
    int margin_line = 0;
    // The previous word of the text, for the space a text layer sets between two words of a line:
    // the gap alone cannot tell a word space from the spacing of letters at every size.
    struct Placed {
        int block, line, word, right, top, bottom, characters;
    };
    std::optional<Placed> previous;
    for (std::size_t index = 0; index < ratio_words.size(); ++index) {
        const OCRWordBox& box = ratio_words[index];
        // Split by code point, so a character outside the basic plane counts as one and gets one
        // slice.
        const QStringList characters = text::split_code_points(box.token);
        if (characters.isEmpty())
            continue;
        // A NaN or an infinity has no integer value to round to, and converting one to int is
        // undefined.
        if (!std::isfinite(box.x0) || !std::isfinite(box.y0) || !std::isfinite(box.x1) || !std::isfinite(box.y1))
            continue;
        const int x0 = rounded(box.x0 * target_width);
        const int y0 = rounded(box.y0 * target_height);
        const int x1 = rounded(box.x1 * target_width);
        const int y1 = rounded(box.y1 * target_height);
        const int token_width = std::max(1, x1 - x0);
        const int token_height = std::max(1, y1 - y0);
        // At 1224 pixels wide, a box from 0.1 to 0.2 runs from 122 to 245; five characters get
        // 24.6 pixels each. The floor of one pixel means a token with more characters than pixels
        // runs past its box.
        const double char_width = std::max(1.0, double(token_width) / double(characters.size()));
        const bool margin = margin_numbers[index];
        const int block = int(margin ? margin_block : box.block);
        const int line = margin ? margin_line++ : int(box.line);
        const int word = int(box.word);
        // The cached word keeps the recogniser's own block and line and its unrounded box, even
        // where the unit below is moved to the margin block.
        words.append(CompactOcrWord{box.x0, box.y0, box.x1, box.y1, box.token, int(box.block), int(box.line), word});
        // The space takes the key right after the previous word's last character, such as 3005
        // after 3000 to 3004. From 1000 characters on, that key would reach into the next word's
        // range, so no space is set.
        if (!margin && previous && previous->block == block && previous->line == line
            && previous->characters < 1000) {
            const int top = std::min(previous->top, y0);
            const int bottom = std::max(previous->bottom, y0 + token_height);
            // The space spans the height of both words and is at least one pixel wide, even where
            // their boxes touch or overlap.
            units.append(TextUnit{QRect(previous->right, top, std::max(1, x0 - previous->right), bottom - top),
                                  QStringLiteral(" "), block, line, previous->word * 1000 + previous->characters,
                                  QStringLiteral("char")});
        }
        // A margin number does not become the previous word, so the words on either side of it in
        // the list can still be joined by a space.
        if (!margin)
            previous = Placed{block, line, word, x0 + token_width, y0, y0 + token_height, int(characters.size())};
        // Both edges are rounded from the word's start, not from the last slice, so rounding
        // errors do not add up and one character's right edge is the next one's left.
        for (int i = 0; i < characters.size(); ++i) {
            const int left = rounded(x0 + i * char_width);
            const int right = rounded(x0 + (i + 1) * char_width);
            units.append(TextUnit{QRect(left, y0, std::max(1, right - left), token_height), characters[i], block, line,
                                  word * 1000 + i, QStringLiteral("char")});
        }
    }
    return {units, words};
}

// A recognised character is dropped when its centre lies inside one of the page's own units, so
// text that is already selectable is not doubled. With either list empty, the other comes back
// unchanged, block numbers included.
TextUnits _merge_ocr_units(const TextUnits& native_units, const TextUnits& ocr_units)
{
    if (native_units.isEmpty())
        return ocr_units;
    if (ocr_units.isEmpty())
        return native_units;
    TextUnits merged = native_units;
    // Recognised blocks follow the page's own: sharing their numbers, lines of both would share
    // keys and interleave in the reading order.
    int first_block = 0;
    // If the page's own blocks end at 4, recognised block 0 becomes block 5.
    for (const TextUnit& native : native_units)
        first_block = std::max(first_block, native.block + 1);
    for (const TextUnit& unit : ocr_units) {
        const QPoint centre = unit.rect.center();
        const bool covered = std::any_of(native_units.cbegin(), native_units.cend(),
                                         [&](const TextUnit& native) { return native.rect.contains(centre); });
        if (!covered) {
            merged.append(unit);
            merged.back().block += first_block;
        }
    }
    return merged;
}

// ---- The viewer's side ----

void PDFViewer::_request_ocr_enrichment(int page_index, double dpi)
{
    const PDFPageLabel* shown = page_widgets.value(page_index);
    // A page is refused while its worker is active, before its image is shown, and after a run
    // that could not recognise anything; the last lasts until the runtime changes. An index
    // outside the widget list gives a null label and is refused too.
    if (file_path.isEmpty() || !shown || _active_ocr_enrichments.contains(page_index) || !shown->has_rendered_pixmap()
        || _ocr_owed_without_runtime.contains(page_index))
        return;
    // Every worker holds a Tesseract child of several hundred megabytes: a fast scroll must not
    // start one per page it passes.
    if (_running_ocr_workers() >= _max_parallel_ocr) {
        // The queue keeps one entry per page, so a later request at another zoom replaces the dpi.
        _queued_ocr_enrichments.insert(page_index, dpi);
        return;
    }
    _queued_ocr_enrichments.remove(page_index);
    auto* worker = new OCREnrichmentWorker(file_path, page_index, dpi, _render_generation);
    connect(worker, &OCREnrichmentWorker::enriched, this, &PDFViewer::_handle_ocr_enrichment_ready);
    connect(worker, &OCREnrichmentWorker::failed, this, &PDFViewer::_show_viewer_error);
    // Connected ahead of deleteLater, so the handler compares the worker's pointer before the
    // object is due for deletion.
    connect(worker, &QThread::finished, this,
            [this, page_index, worker]() { _handle_ocr_enrichment_finished(page_index, worker); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Registered before it starts, so the running count and the check for an active page include
    // it at once.
    _active_ocr_enrichments.insert(page_index, worker);
    _set_page_ocr_processing(page_index, true);
    worker->start();
}

void PDFViewer::_handle_ocr_enrichment_ready(int page_index, double dpi, int generation, const TextUnits& ocr_units,
                                             bool recognised)
{
    // Units are in pixels of one rendering, so a result from another generation or zoom would sit
    // in the wrong place and is dropped. Words the worker has already cached remain available to
    // find.
    if (generation != _render_generation || page_index < 0 || page_index >= page_widgets.size()
        || dpi != _current_dpi(page_index))
        return;
    _set_page_ocr_processing(page_index, false);
    PDFPageLabel* canvas = page_widgets[page_index];
    if (!recognised)
        _ocr_owed_without_runtime.insert(page_index);
    // Nothing to add to the page. After a recognition that ran, the cached entry is stored again
    // with its own image and words; after one that could not run, it is left as it was.
    if (ocr_units.isEmpty()) {
        if (recognised && _file_signature) {
            if (const auto entry = _get_cached_render_entry(*_file_signature, page_index, dpi);
                entry && !entry->image.isNull() && entry->words)
                _store_cached_render_entry(*_file_signature, page_index, dpi, entry->image,
                                           _expand_words_from_cache(*entry->words), false, true);
        }
        _try_pending_passage_focus(page_index);
        return;
    }
    if (!canvas) {
        // The page left the view while it was read: its words go with its cached image.
        if (_file_signature) {
            if (const auto entry = _get_cached_render_entry(*_file_signature, page_index, dpi);
                entry && !entry->image.isNull() && entry->words)
                _store_cached_render_entry(*_file_signature, page_index, dpi, entry->image,
                                           _merge_ocr_units(_expand_words_from_cache(*entry->words), ocr_units), false,
                                           true);
        }
        return;
    }
    // The units recorded for the page take precedence over those on the canvas. The merged list
    // then replaces the record, so a later merge starts from it, and a character read again at the
    // same place is found covered.
    const TextUnits native = _page_native_units.contains(page_index) ? _page_native_units.value(page_index)
                                                                     : canvas->words;
    const TextUnits merged = _merge_ocr_units(native, ocr_units);
    canvas->update_words_only(merged);
    _page_native_units.insert(page_index, merged);
    if (_file_signature) {
        if (const QImage image = canvas->rendered_image(); !image.isNull())
            _store_cached_render_entry(*_file_signature, page_index, dpi, image, merged, false, true);
    }
    _try_pending_passage_focus(page_index);
}

void PDFViewer::_handle_ocr_enrichment_finished(int page_index, OCREnrichmentWorker* worker)
{
    // The page may have been stopped and requested again, so its slot can belong to a newer
    // worker; only the worker that finished is removed.
    if (const auto found = _active_ocr_enrichments.constFind(page_index);
        found != _active_ocr_enrichments.cend() && found.value().data() == worker)
        _active_ocr_enrichments.remove(page_index);
    _lingering_ocr_enrichments.removeIf([worker](const QPointer<OCREnrichmentWorker>& held) {
        return held.isNull() || held.data() == worker;
    });
    // The busy mark stays on when a newer worker is still reading the same page.
    if (!_active_ocr_enrichments.contains(page_index))
        _set_page_ocr_processing(page_index, false);
    // A slot may have come free, so waiting pages get their turn here, whether the run succeeded,
    // failed or was interrupted.
    _process_ocr_queue();
}

int PDFViewer::_running_ocr_workers() const
{
    // A worker asked to stop still runs its child until the next poll ends it, so it keeps its
    // slot until it has finished.
    int running = int(_active_ocr_enrichments.size());
    // Deleted and finished workers do not count, and one found in both lists counts once.
    for (const QPointer<OCREnrichmentWorker>& worker : _lingering_ocr_enrichments)
        if (worker && worker->isRunning() && !_active_ocr_enrichments.values().contains(worker))
            ++running;
    return running;
}

void PDFViewer::_process_ocr_queue()
{
    if (_queued_ocr_enrichments.isEmpty() || page_widgets.isEmpty())
        return;
    const auto [first, last] = _visible_page_range();
    // With pages 5 to 7 visible, page 6 is at distance 0, and pages 3 and 9 are both at 2.
    const auto distance = [first = first, last = last](int page) {
        return page < first ? first - page : (page > last ? page - last : 0);
    };
    // Pages are collected first, because requesting one changes the queue and would upset a loop
    // over it. Entries for another zoom or a distant page are passed over and stay queued.
    QList<int> pages;
    for (auto it = _queued_ocr_enrichments.cbegin(); it != _queued_ocr_enrichments.cend(); ++it) {
        const int page = it.key();
        if (page >= page_widgets.size() || it.value() != _current_dpi(page))
            continue;
        if (page >= first - _near_pages_before && page <= last + _near_pages_after)
            pages.append(page);
    }
    std::stable_sort(pages.begin(), pages.end(), [&](int a, int b) { return distance(a) < distance(b); });
    for (const int page : std::as_const(pages)) {
        // Checked before the page is taken, so pages without a free slot keep their place in the
        // queue.
        if (_running_ocr_workers() >= _max_parallel_ocr)
            break;
        const double dpi = _queued_ocr_enrichments.take(page);
        _request_ocr_enrichment(page, dpi);
    }
}

void PDFViewer::_stop_distant_ocr(int first_visible, int last_visible)
{
    const int near_first = first_visible - _near_pages_before;
    const int near_last = last_visible + _near_pages_after;
    // A copy of the keys, since the loop removes entries from the map.
    const QList<int> pages = _active_ocr_enrichments.keys();
    for (const int page : pages) {
        if (page >= near_first && page <= near_last)
            continue;
        const QPointer<OCREnrichmentWorker> worker = _active_ocr_enrichments.take(page);
        // Interruption is only a request, so the worker moves to the lingering list and goes on
        // being counted. Its page is queued again at the same dpi and can be read once it is near
        // the view.
        if (worker && worker->isRunning()) {
            worker->requestInterruption();
            if (!_lingering_ocr_enrichments.contains(worker))
                _lingering_ocr_enrichments.append(worker);
            _queued_ocr_enrichments.insert(page, worker->dpi());
        }
        _set_page_ocr_processing(page, false);
    }
}

void PDFViewer::_handle_ocr_runtime_changed()
{
    // Words read by the old runtime stay valid; what is dropped is every "could not run" verdict
    // and the find lists built while those pages had no words.
    _ocr_word_cache.clear();
    // The set is emptied before the queue runs, because a request for a page still in it would be
    // refused.
    const QSet<int> owed = std::exchange(_ocr_owed_without_runtime, {});
    for (const int page : owed)
        if (page >= 0 && page < page_widgets.size())
            _queued_ocr_enrichments.insert(page, _current_dpi(page));
    _process_ocr_queue();
}

FindWords PDFViewer::_ocr_words_for_page(int page_index, bool cached_only)
{
    Q_UNUSED(cached_only); // find never starts recognition; nothing else asks here
    if (const auto found = _ocr_word_cache.constFind(page_index); found != _ocr_word_cache.cend())
        return found.value();
    // An invalid page is remembered as empty, whereas the two returns below remember nothing: a
    // worker may still store words for the page, and the next call must look again.
    if (!_document || page_index < 0 || page_index >= page_count) {
        _ocr_word_cache.insert(page_index, {});
        return {};
    }
    if (file_path.isEmpty())
        return {};
    const std::optional<CompactOcrWords> cached = PageRenderWorker::_get_ocr_cache(file_path, page_index);
    if (!cached)
        return {};
    FindWords words;
    // Words with the same rectangle key and the same folded text are listed once, so a word
    // recognised twice in one place gives a single hit. Folding comes first, so a difference in
    // case alone does not make two.
    std::set<std::tuple<qint64, qint64, qint64, qint64, QString>> seen;
    for (const CompactOcrWord& word : *cached) {
        const QString token = text::strip(word.token);
        if (token.isEmpty())
            continue;
        const FindWord found{text::casefold(token), word.x0, word.y0, word.x1, word.y1};
        const auto key = viewer_find::rect_key({found.x0, found.y0, found.x1, found.y1});
        if (!seen.emplace(key[0], key[1], key[2], key[3], found.text).second)
            continue;
        words.append(found);
    }
    _ocr_word_cache.insert(page_index, words);
    return words;
}

} // namespace velmoran
