// The live scan of sources without a chunk file.

#include "core/exact_search/exact_live_scan.h"

#include "core/exact_search/exact_page_ocr.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <functional>
#include <optional>

namespace velmoran::exact_search {

using pdf::PdfDocument;
using pdf::PdfPage;

// Searches a PDF page by page for a needle and appends the hits to the caller's list. Each page's
// own text is searched first, and a page with little of it is also searched through recognised
// text. Both texts are kept in process-wide caches, each read and written under its own mutex, so
// a repeated search can skip the costly reading. A page that fails with a PDF error is passed
// over, while a cancel leaves the scan as an exception.
PageCache& page_text_cache()
{
    static PageCache cache;
    return cache;
}

// Kept apart from the page text cache because both use the same key for a page: in one map,
// recognised text and native text would replace each other.
PageCache& ocr_text_cache()
{
    static PageCache cache;
    return cache;
}

namespace {

// The key holds the file's time and size, so a changed file misses its old entries. A failed
// compute never reaches the put, so the next call tries the page again.
QString cached_page_text(PageCache& cache, const PageKey& key, const std::function<QString()>& compute,
                         bool store_on_failure)
{
    {
        QMutexLocker lock(&cache.mutex);
        if (auto hit = cache.map.get(key))
            return *hit;
    }
    // Computed with the mutex released, so a slow page does not block other lookups; two threads
    // that miss together may both do the work.
    QString value;
    try {
        value = compute();
    } catch (...) {
        if (!store_on_failure)
            throw;
        return {};
    }
    QMutexLocker lock(&cache.mutex);
    cache.map.put(key, value, size_t(SearchEngine::_CACHE_MAX_PAGES));
    return value;
}

QString extract_ocr_page_text(const PdfPage& page, const QString& path, const FileToken& token, int index,
                              const QString& language, const CancelCallback& should_cancel)
{
    const PageKey key{path, token.mtime_ns, token.size, index};
    PageCache& cache = ocr_text_cache();
    {
        QMutexLocker lock(&cache.mutex);
        if (auto hit = cache.map.get(key))
            return *hit;
    }
    try {
        const QString native = SearchEngine::_normalize_text(page.text());
        QString value;
        if (page_needs_ocr(page, native, 36)) {
            // A cancelled recognition is empty and must not be remembered as the page's text.
            value = SearchEngine::_normalize_text(run_page_ocr(path, index, language, should_cancel).ocr_text);
            if (should_cancel && should_cancel())
                return {};
        }
        // A page that needs no recognition is stored too, as empty text, which spares later
        // searches the check.
        QMutexLocker lock(&cache.mutex);
        cache.map.put(key, value, size_t(SearchEngine::_CACHE_MAX_PAGES));
        return value;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

// The caller must make sure top_k holds a value. With a floor of 40, a top_k of 10 gives 40 and
// one of 30 gives 60.
size_t early_stop_bound(std::optional<int> top_k, size_t floor)
{
    return std::max<size_t>(size_t(2 * std::max(0, *top_k)), floor);
}

// `gathered`: the number of hits the search held before this source.
void scan_pdf_live(std::vector<Hit>& results, size_t gathered, const SourceVisit& source, qint64 link,
                   const QString& needle, std::optional<int> top_k, const CancelCallback& should_cancel)
{
    const QString path = source.file_path;
    const FileToken token = examine(path).value_or(FileToken{});
    try {
        const PdfDocument document = PdfDocument::open(path);
        const int total = document.page_count();
        for (int index = 0; index < total; ++index) {
            check_search_cancel(should_cancel);
            // A page that cannot be read (damaged, or past its budget) has no hits; the pages
            // after it are still searched.
            std::optional<PdfPage> loaded;
            QString page_text;
            try {
                loaded.emplace(document.page(index));
                page_text = cached_page_text(
                    page_text_cache(), PageKey{path, token.mtime_ns, token.size, index},
                    [&] { return SearchEngine::_normalize_text(loaded->text()); }, false);
            } catch (const pdf::PdfError& e) {
                search_engine_log.warning(QStringLiteral("Exact search skipped page %1 of %2: %3")
                                              .arg(index + 1)
                                              .arg(path, e.message()));
                continue;
            }
            const PdfPage& page = *loaded;
            // Native text takes the even number and recognised text the odd one after it: index 3
            // gives 6 and 7.
            add_results_for_text(results, page_text, needle, source, index, 1.0, QStringLiteral("pdf_text"), link,
                                 quint32(2 * index));
            if (text::length(page_text) < 36) {
                check_search_cancel(should_cancel);
                const QString ocr = extract_ocr_page_text(page, path, token, index, source.language, should_cancel);
                add_results_for_text(results, ocr, needle, source, index, 1.0, QStringLiteral("ocr_text"), link,
                                     quint32(2 * index + 1));
            }
            // Tested only after both texts of a page are searched, so no page is left half done.
            // Without top_k every page is visited.
            if (top_k && gathered + results.size() >= early_stop_bound(top_k, 40))
                return;
        }
    } catch (const SearchCancelled&) {
        throw;
    } catch (const std::exception& e) {
        search_engine_log.exception(LogLevel::Error,
                         QStringLiteral("Exact search PDF read failed for source_id=%1 file=%2").arg(source.source_id).arg(path),
                         e);
    }
}

} // namespace velmoran::exact_search
