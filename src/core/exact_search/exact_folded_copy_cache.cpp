// The folded copies in use and how a search gets one.

#include "core/exact_search/exact_folded_copy_cache.h"

#include "core/exact_search/exact_chunk_files.h"
#include "core/exact_search/exact_folded_copy_mapping.h"
#include "core/exact_search/exact_folded_copy_writing.h"

#include <QFile>

namespace velmoran::exact_search {

CompactCache& compact_cache()
{
    static CompactCache cache;
    return cache;
}

std::atomic<bool> compact_copies_enabled{true};

void remember_compact(qint64 key, std::shared_ptr<const CompactText> copy)
{
    if (!copy->mapped() && qint64(copy->size()) > SearchEngine::_DIGEST_CACHE_MAX_BYTES)
        return;
    CompactCache& cache = compact_cache();
    QMutexLocker lock(&cache.mutex);
    cache.remove_locked(key);
    (copy->mapped() ? cache.mapped_total : cache.held_total) += qint64(copy->size());
    cache.order.emplace_back(key, std::move(copy));
    cache.index.insert(key, std::prev(cache.order.end()));
    while (!cache.order.empty()
           && (cache.mapped_total > SearchEngine::_COMPACT_MAPPED_MAX_BYTES
               || cache.held_total > SearchEngine::_DIGEST_CACHE_MAX_BYTES
               || cache.order.size() > size_t(SearchEngine::_COMPACT_MAPPED_MAX_FILES)))
        cache.remove_locked(cache.order.front().first);
}

std::shared_ptr<const CompactText> compact_copy(qint64 source_id, const QString& locale)
{
    const QString path = SearchEngine::_index_file_path(source_id);
    const std::optional<CompactToken> token = examine_compact(path);
    if (!token)
        return nullptr;
    const qint64 key = source_id;
    {
        CompactCache& cache = compact_cache();
        std::shared_ptr<const CompactText> held;
        {
            QMutexLocker lock(&cache.mutex);
            const auto found = cache.index.find(key);
            if (found != cache.index.end())
                held = found.value()->second;
        }
        // The copy's own file is looked at before its mapping is read (outside the lock: it is a
        // stat of a file).
        const bool usable = held && held->chunk_token() == *token && held->file_unchanged();
        QMutexLocker lock(&cache.mutex);
        const auto found = cache.index.find(key);
        if (held && found != cache.index.end() && found.value()->second == held) {
            if (usable) {
                cache.order.splice(cache.order.end(), cache.order, found.value());
                return held;
            }
            cache.remove_locked(key);
        }
    }
    const QString file = compact_path(source_id);
    if (auto copy = open_compact_file(file, *token, path)) {
        remember_compact(key, copy);
        return copy;
    }
    const std::shared_ptr<const IndexSearchView> view = load_search_view(source_id);
    if (view->texts.empty() && view->links.isEmpty())
        return nullptr;
    // Stamped only with a token seen both before and after the read, so that it names this text;
    // the chunk file's bytes are read again for their check sum (from the page cache, mostly).
    const std::optional<quint64> checksum = chunk_file_checksum(path, *token);
    if (!checksum)
        return nullptr;
    QByteArray bytes = compact_bytes(*view, *token, *checksum, locale);
    std::shared_ptr<const CompactText> copy;
    if (write_compact_file(file, bytes))
        copy = open_compact_file(file, *token, path);
    else
        QFile::remove(file);  // a damaged or stale copy is not left for the next start to try
    if (!copy) {
        const char* data = bytes.constData();
        const size_t size = size_t(bytes.size());
        copy = CompactText::adopt(data, size, false, std::move(bytes));
    }
    if (copy)
        remember_compact(key, copy);
    return copy;
}

std::shared_ptr<const CompactText> held_compact_copy(qint64 source_id, const QString& locale, const CompactToken& token)
{
    const QString path = SearchEngine::_index_file_path(source_id);
    if (examine_compact(path) != token)
        return nullptr;
    const std::shared_ptr<const IndexSearchView> view = load_search_view(source_id);
    if (examine_compact(path) != token)
        return nullptr;
    // Never written: no check sum of the chunk file is needed.
    QByteArray bytes = compact_bytes(*view, token, 0, locale);
    const char* data = bytes.constData();
    const size_t size = size_t(bytes.size());
    return CompactText::adopt(data, size, false, std::move(bytes));
}

std::shared_ptr<const CompactText> replace_damaged_copy(qint64 source_id, const QString& locale,
                                                        const CompactText& damaged)
{
    if (damaged.mapped() && damaged.file_unchanged())
        QFile::remove(compact_path(source_id));
    {
        CompactCache& cache = compact_cache();
        QMutexLocker lock(&cache.mutex);
        const auto found = cache.index.find(source_id);
        if (found != cache.index.end() && found.value()->second.get() == &damaged)
            cache.remove_locked(source_id);
    }
    return held_compact_copy(source_id, locale, damaged.chunk_token());
}

} // namespace velmoran::exact_search

namespace velmoran {

using namespace exact_search;

void SearchEngine::_set_folded_digests_enabled(bool enabled)
{
    compact_copies_enabled = enabled;
}

int SearchEngine::_digest_cache_size()
{
    CompactCache& cache = compact_cache();
    QMutexLocker lock(&cache.mutex);
    return int(cache.order.size());
}

} // namespace velmoran
