// The search that ties exact search together: a project's sources visited in order (chunk-file
// hits from the prefetch, highlight and note rows, the live scan of sources without an index),
// the hits ordered by score, title, page and first match, and the result set that makes records
// only when asked. Also the public records and the clearing of the in-memory caches.

#include "core/search_engine.h"

#include "core/exact_search/exact_chunk_files.h"
#include "core/exact_search/exact_folded_copy_cache.h"
#include "core/exact_search/exact_folded_copy_mapping.h"
#include "core/exact_search/exact_folded_copy_matching.h"
#include "core/exact_search/exact_index_prefetch.h"
#include "core/exact_search/exact_live_scan.h"
#include "core/exact_search/exact_search_support.h"
#include "core/exact_search/exact_text_folding.h"
#include "database/db_manager.h"
#include "util/text.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>

#include <sys/mman.h>

namespace velmoran::exact_search {

namespace {

std::vector<Hit> annotation_matches_from_db(const SourceVisit& source, const QString& needle,
                                            const CancelCallback& should_cancel)
{
    std::vector<Hit> results;
    if (source.links.isEmpty())
        return results;
    QStringList marks;
    QVariantList parameters;
    for (const qint64 link : source.links) {
        marks << QStringLiteral("?");
        parameters << link;
    }
    const QString in = marks.join(u',');
    parameters += parameters;
    const std::vector<Row> rows =
        DatabaseManager::connect()
            ->execute(QStringLiteral("SELECT 'highlight' AS kind, project_source_id, page_number, highlighted_text AS body "
                                     "FROM highlights WHERE project_source_id IN (%1) "
                                     "UNION ALL "
                                     "SELECT 'note' AS kind, project_source_id, page_number, note_text AS body "
                                     "FROM notes WHERE project_source_id IN (%1)")
                          .arg(in),
                      parameters)
            .fetchall();
    quint32 text_id = 0;
    for (const Row& row : rows) {
        check_search_cancel(should_cancel);
        ++text_id;
        const qint64 link = row.value(QStringLiteral("project_source_id")).toLongLong();
        if (!source.links.contains(link))
            continue;
        const QString body = SearchEngine::_normalize_text(row.value(QStringLiteral("body")).toString());
        if (body.isEmpty())
            continue;
        const QVariant page = row.value(QStringLiteral("page_number"));
        add_results_for_text(results, body, needle, source,
                             page.isNull() ? std::nullopt : std::optional<int>(page.toInt()), 2.0,
                             row.value(QStringLiteral("kind")).toString(), link, text_id);
    }
    return results;
}

// Asks for huge pages under a large buffer about to be filled. A frequent word's results fill
// hundreds of megabytes that are new to the process at every search, and where faulting in a
// small page is slow (virtual machines) that costs more than building them.
void prefer_huge_pages(const void* data, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
    if (!data || bytes < 2 * HUGE_PAGE)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (begin < end)
        ::madvise(reinterpret_cast<void*>(begin), size_t(end - begin), MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

bool code_point_less(const QString& a, const QString& b)
{
    // UTF-16 order differs from code-point order only where surrogates meet U+E000..U+FFFF, so
    // only a first difference at a surrogate needs the strings as code points.
    const qsizetype n = std::min(a.size(), b.size());
    qsizetype k = 0;
    while (k < n && a[k] == b[k])
        ++k;
    if (k == n)
        return a.size() < b.size();
    if (!a[k].isSurrogate() && !b[k].isSurrogate())
        return a[k].unicode() < b[k].unicode();
    return text::to_code_points(a) < text::to_code_points(b);
}

} // namespace

} // namespace velmoran::exact_search

namespace velmoran {

using namespace exact_search;

// ---- Public records ------------------------------------------------------------------------------------

SearchIndexingError::SearchIndexingError(const QString& error_key, bool retryable, const QString& details)
    : Error(details.isEmpty() ? (error_key.isEmpty() ? QStringLiteral("indexing_failed_generic") : error_key) : details),
      _error_key(error_key.isEmpty() ? QStringLiteral("indexing_failed_generic") : error_key),
      _retryable(retryable)
{
}

QString exact_display_type(const QString& type)
{
    if (type == u"ocr_text")
        return QStringLiteral("ocr_passage");
    if (type == u"highlight")
        return QStringLiteral("highlight");
    if (type == u"note" || type == u"pdf_note")
        return QStringLiteral("pdf_note");
    if (type == u"project_note")
        return QStringLiteral("project_note");
    return QStringLiteral("pdf_passage");
}

Json ExactSearchResult::to_json() const
{
    Json ranges = Json::array();
    for (const auto& [start, end] : match_ranges)
        ranges.push_back(Json::array({start, end}));
    Json out = Json::object();
    out["source_id"] = source_id;
    out["source_title"] = json::to_utf8(source_title);
    out["chunk_text"] = json::to_utf8(chunk_text);
    out["match_ranges"] = ranges;
    out["natural_start"] = natural_start;
    out["natural_end"] = natural_end;
    out["display_type"] = json::to_utf8(display_type);
    out["page_number"] = page_number ? Json(*page_number) : Json();
    out["score"] = score;
    out["type"] = json::to_utf8(type);
    out["project_source_id"] = project_source_id;
    return out;
}

void SearchEngine::clear_exact_search_memory_caches()
{
    {
        QMutexLocker lock(&ocr_text_cache().mutex);
        ocr_text_cache().map.clear();
    }
    {
        QMutexLocker lock(&page_text_cache().mutex);
        page_text_cache().map.clear();
    }
    {
        MetadataCache& cache = metadata_cache();
        QMutexLocker lock(&cache.mutex);
        cache.order.clear();
        cache.index.clear();
        cache.total = 0;
    }
    {
        QMutexLocker lock(&link_set_cache().mutex);
        link_set_cache().sets.clear();
    }
    {
        CompactCache& copies = compact_cache();
        QMutexLocker lock(&copies.mutex);
        copies.clear_locked();
    }
}

// ---- Search ----------------------------------------------------------------------------------------------

// The folded copies a result set refers to are held as untyped pointers: the record type of the
// copies is private to this file.
struct ExactSearchHits::Data {
    struct Source {
        qint64 source_id = 0;
        QString title;
        QString language;
    };
    struct Copy {
        std::shared_ptr<const void> copy;  // a CompactText, kept mapped while results refer to it
        quint32 source = 0;
    };
    // A result: excerpt `excerpt` of page text `page` of copy `copy`, or, with `copy` RECORD,
    // record `page`.
    struct Ref {
        static constexpr quint32 RECORD = std::numeric_limits<quint32>::max();
        quint32 copy = RECORD;
        quint32 page = 0;
        quint32 excerpt = 0;
    };
    // The excerpts of the page texts cut last: the results of one page text lie close together.
    struct Memo {
        struct Entry {
            quint32 copy = Ref::RECORD;
            quint32 page = 0;
            std::vector<ExactSearchExcerpt> excerpts;
        };
        std::array<Entry, 8> entries;
        size_t next = 0;
    };

    QString needle;
    std::vector<Source> sources;
    std::vector<Copy> copies;
    std::vector<ExactSearchResult> records;
    std::vector<Ref> order;

    mutable QMutex memo_mutex;
    mutable Memo memo;
    mutable std::atomic<size_t> made{0};

    const Source& source_of(const Ref& ref) const { return sources[copies[ref.copy].source]; }

    // Copy `k` as it may be read now, asked under memo_mutex. A mapped copy whose file changed
    // since the search is not read again: its hits are cut from a copy made anew in memory from
    // the chunk file it was built from, whose page texts lie in the same order, and which takes
    // its place. Where that file changed as well, the copy's hits come back as bare records of
    // their source (a null copy). Callers read the copy they were handed, never the slot.
    std::shared_ptr<const void> usable_copy(quint32 k)
    {
        Copy& held = copies[k];
        if (held.copy && !static_cast<const CompactText*>(held.copy.get())->file_unchanged()) {
            const Source& source = sources[held.source];
            held.copy = held_compact_copy(source.source_id, source.language,
                                          static_cast<const CompactText*>(held.copy.get())->chunk_token());
        }
        return held.copy;
    }

    // `held`, copy `k` as usable_copy handed it out, once the text of its page `page` proved
    // intact; a search checks only what finds and orders hits, so a text damaged on disk is found
    // here. Its copy is then replaced as one whose file changed is (made anew from the chunk file,
    // or a null copy once that changed too), and the damaged file goes. Asked under memo_mutex.
    std::shared_ptr<const void> checked_copy(quint32 k, quint32 page, std::shared_ptr<const void> held)
    {
        const auto intact = [page](const std::shared_ptr<const void>& copy) {
            const auto& text = *static_cast<const CompactText*>(copy.get());
            return text.page_text_intact(text.pages()[page]);
        };
        if (!held || intact(held))
            return held;
        Copy& slot = copies[k];
        if (slot.copy == held) {
            const Source& source = sources[slot.source];
            slot.copy = replace_damaged_copy(source.source_id, source.language,
                                             *static_cast<const CompactText*>(held.get()));
        }
        // A copy made anew holds the chunk file's text, unless that was damaged in memory.
        return slot.copy && intact(slot.copy) ? slot.copy : nullptr;
    }

    // `held` is the result's copy as checked_copy handed it out; nothing when it could not be read
    // (its file was cut short since), and then usable_copy replaces it.
    std::optional<ExactSearchResult> record(const Ref& ref, Memo& cache, const void* held) const
    {
        if (ref.copy == Ref::RECORD)
            return records[ref.page];
        if (!held) {
            ExactSearchResult bare;
            bare.source_id = source_of(ref).source_id;
            bare.source_title = source_of(ref).title;
            bare.display_type = exact_display_type(QString());
            bare.score = 1.35;
            return bare;
        }
        const CompactText& copy = *static_cast<const CompactText*>(held);
        const CompactPage& page = copy.pages()[ref.page];
        const Source& source = source_of(ref);
        Memo::Entry* entry = nullptr;
        for (Memo::Entry& candidate : cache.entries)
            if (candidate.copy == ref.copy && candidate.page == ref.page)
                entry = &candidate;
        if (!entry) {
            entry = &cache.entries[cache.next];
            cache.next = (cache.next + 1) % cache.entries.size();
            entry->copy = ref.copy;
            entry->page = ref.page;
            entry->excerpts.clear();
            if (!copy_page_excerpts(copy, page, needle, source.language, entry->excerpts)) {
                entry->copy = Ref::RECORD;
                return std::nullopt;
            }
        }
        return copy_record(copy, page, entry->excerpts.at(ref.excerpt), source.source_id, source.title);
    }

    // The record of `ref` cut from `copy`, its copy as checked_copy handed it out; a copy that
    // cannot be read is replaced as one whose file changed, and the record cut from what replaces
    // it (made in memory, or no copy at all, neither of which fails). `locked` tells whether the
    // caller holds memo_mutex.
    ExactSearchResult record_from(const Ref& ref, Memo& cache, std::shared_ptr<const void>& copy, bool locked)
    {
        for (;;) {
            if (std::optional<ExactSearchResult> made = record(ref, cache, copy.get()))
                return std::move(*made);
            std::unique_lock<QMutex> lock(memo_mutex, std::defer_lock);
            if (!locked)
                lock.lock();
            copy = checked_copy(ref.copy, ref.page, usable_copy(ref.copy));
        }
    }
};

ExactSearchHits::ExactSearchHits(std::unique_ptr<Data> data) : _data(std::move(data)) {}

ExactSearchHits::~ExactSearchHits() = default;

ExactSearchHitsPtr ExactSearchHits::from_results(std::vector<ExactSearchResult> results)
{
    auto data = std::make_unique<Data>();
    data->order.reserve(results.size());
    for (size_t k = 0; k < results.size(); ++k)
        data->order.push_back({Data::Ref::RECORD, quint32(k), 0});
    data->records = std::move(results);
    return std::make_shared<const ExactSearchHits>(std::move(data));
}

size_t ExactSearchHits::size() const
{
    return _data->order.size();
}

ExactSearchResult ExactSearchHits::at(size_t k) const
{
    const Data::Ref& ref = _data->order.at(k);
    _data->made.fetch_add(1, std::memory_order_relaxed);
    if (ref.copy == Data::Ref::RECORD)
        return _data->records[ref.page];
    QMutexLocker lock(&_data->memo_mutex);
    std::shared_ptr<const void> copy = _data->checked_copy(ref.copy, ref.page, _data->usable_copy(ref.copy));
    return _data->record_from(ref, _data->memo, copy, true);
}

std::vector<ExactSearchResult> ExactSearchHits::to_vector() const
{
    std::vector<ExactSearchResult> results;
    results.reserve(size());
    prefer_huge_pages(results.data(), size() * sizeof(ExactSearchResult));
    std::vector<std::shared_ptr<const void>> copies(_data->copies.size());
    {
        QMutexLocker lock(&_data->memo_mutex);
        for (quint32 k = 0; k < quint32(copies.size()); ++k)
            copies[k] = _data->usable_copy(k);
    }
    Data::Memo cache;
    for (const Data::Ref& ref : _data->order) {
        if (ref.copy == Data::Ref::RECORD) {
            results.push_back(_data->records[ref.page]);
            continue;
        }
        std::shared_ptr<const void>& copy = copies[ref.copy];
        const auto* text = static_cast<const CompactText*>(copy.get());
        if (text && !text->page_text_intact(text->pages()[ref.page])) {
            QMutexLocker lock(&_data->memo_mutex);
            copy = _data->checked_copy(ref.copy, ref.page, copy);
            // Excerpts kept from the damaged copy's other pages were checked and stay as they are.
        }
        results.push_back(_data->record_from(ref, cache, copy, false));
    }
    return results;
}

qint64 ExactSearchHits::source_id(size_t k) const
{
    const Data::Ref& ref = _data->order.at(k);
    return ref.copy == Data::Ref::RECORD ? _data->records[ref.page].source_id : _data->source_of(ref).source_id;
}

const QString& ExactSearchHits::source_title(size_t k) const
{
    const Data::Ref& ref = _data->order.at(k);
    return ref.copy == Data::Ref::RECORD ? _data->records[ref.page].source_title : _data->source_of(ref).title;
}

size_t ExactSearchHits::records_made() const
{
    return _data->made.load(std::memory_order_relaxed);
}


std::vector<ExactSearchResult> SearchEngine::search_exact(const QString& query, qint64 project_id, std::optional<int> top_k,
                                                          const StatusCallback& status_callback,
                                                          const CancelCallback& should_cancel)
{
    return search_exact_hits(query, project_id, top_k, status_callback, should_cancel)->to_vector();
}

ExactSearchHitsPtr SearchEngine::search_exact_hits(const QString& query, qint64 project_id, std::optional<int> top_k,
                                                   const StatusCallback& status_callback,
                                                   const CancelCallback& should_cancel)
{
    // Records of folded copies confirmed by this search are written once its results are made,
    // whichever way it ends: they only spare later starts a read, and the caller never waits for them.
    struct RecordsAfterwards {
        ~RecordsAfterwards()
        {
            try {
                write_noted_confirmations_later();
            } catch (...) {
            }
        }
    } const records_afterwards;
    const auto nothing = [] { return std::make_shared<const ExactSearchHits>(std::make_unique<ExactSearchHits::Data>()); };
    const QString normalized = _normalize_text(query);
    if (normalized.isEmpty())
        return nothing();
    // Each source's hits in batches of their own, so that combining them never moves earlier ones.
    // The hits of a batch share its score.
    using Ref = ExactSearchHits::Data::Ref;
    struct Batch {
        std::vector<Hit> hits;
        std::vector<LazyHit> lazy;
        std::shared_ptr<const CompactText> copy;
        size_t source = 0;  // position in `sources`
        double score = 0;
        std::vector<Ref> ordered;  // its hits in their final order, where they were ordered as they came
        bool empty() const { return hits.empty() && lazy.empty() && ordered.empty(); }
    };
    std::vector<Batch> batches;
    std::vector<SourceVisit> sources;
    size_t gathered = 0;
    auto data = std::make_unique<ExactSearchHits::Data>();
    // Titles rank by code point once per source rather than at every comparison of the sort.
    std::vector<int> title_rank;
    std::vector<bool> title_shared;  // by rank: whether sources share the title
    const auto rank_titles = [&] {
        title_rank.assign(sources.size(), 0);
        std::vector<size_t> by_title(sources.size());
        for (size_t k = 0; k < by_title.size(); ++k)
            by_title[k] = k;
        std::stable_sort(by_title.begin(), by_title.end(), [&](size_t a, size_t b) {
            return sources[a].title != sources[b].title && code_point_less(sources[a].title, sources[b].title);
        });
        for (size_t k = 1; k < by_title.size(); ++k)
            title_rank[by_title[k]] = title_rank[by_title[k - 1]]
                                      + (sources[by_title[k]].title != sources[by_title[k - 1]].title ? 1 : 0);
        title_shared.assign(sources.size(), false);
        for (size_t k = 1; k < by_title.size(); ++k)
            if (title_rank[by_title[k]] == title_rank[by_title[k - 1]])
                title_shared[size_t(title_rank[by_title[k]])] = true;
    };
    // Hits in their final order. Batches are ordered as wholes by score and title, which their
    // hits share; only the hits of one title are sorted by page and first match, in a small key
    // array, and hits equal in every key keep the order in which they were found. A frequent word
    // gives a million hits, whose full sort the caller would wait for.
    // Small keys for the sort to move; `place` is where the hit's reference lies in `refs`, in
    // the order found (records are numbered with 32 bits as well).
    struct PlaceKey {
        qsizetype start;
        int page;
        quint32 place;
    };
    std::vector<PlaceKey> keys;
    std::vector<Ref> refs;
    // Appends the hits of the batches [first, last), which share their score and title, to `out`
    // in their final order.
    const auto order_run = [&](Batch* const* first, Batch* const* last, std::vector<Ref>& out) {
        keys.clear();
        refs.clear();
        size_t run_size = 0;
        for (Batch* const* r = first; r != last; ++r)
            run_size += (*r)->lazy.size() + (*r)->hits.size();
        keys.reserve(run_size);
        refs.reserve(run_size);
        for (Batch* const* r = first; r != last; ++r) {
            Batch& batch = **r;
            if (!batch.lazy.empty()) {
                const auto copy_index = quint32(data->copies.size());
                const CompactPage* const pages = batch.copy->pages();
                data->copies.push_back({std::move(batch.copy), quint32(batch.source)});
                for (const LazyHit& hit : batch.lazy) {
                    keys.push_back({hit.first_start, order_page_number(pages[hit.page]), quint32(refs.size())});
                    refs.push_back({copy_index, hit.page, hit.excerpt});
                }
            }
            for (Hit& hit : batch.hits) {
                ExactSearchResult& result = hit.result;
                keys.push_back({result.match_ranges.empty() ? 0 : result.match_ranges.front().first,
                                result.page_number.value_or(0), quint32(refs.size())});
                refs.push_back({Ref::RECORD, quint32(data->records.size()), 0});
                data->records.push_back(std::move(result));
            }
        }
        const auto by_start = [](const PlaceKey& a, const PlaceKey& b) {
            return a.start != b.start ? a.start < b.start : a.place < b.place;
        };
        // A source's hits come page by page: then only each page's few hits need sorting.
        if (std::is_sorted(keys.begin(), keys.end(), [](const PlaceKey& a, const PlaceKey& b) { return a.page < b.page; })) {
            for (auto from = keys.begin(); from != keys.end();) {
                auto to = std::find_if(from, keys.end(), [&](const PlaceKey& key) { return key.page != from->page; });
                std::sort(from, to, by_start);
                from = to;
            }
        } else {
            std::sort(keys.begin(), keys.end(), [&](const PlaceKey& a, const PlaceKey& b) {
                return a.page != b.page ? a.page < b.page : by_start(a, b);
            });
        }
        if (out.empty())
            out.reserve(keys.size());
        for (const PlaceKey& key : keys)
            out.push_back(refs[key.place]);
    };
    try {
        check_search_cancel(should_cancel);
        const QString needle = _search_fold(normalized);
        data->needle = needle;
        auto connection = DatabaseManager::connect();

        QHash<qint64, size_t> position;
        for (const Row& row : connection
                                  ->execute(QStringLiteral("SELECT source_id, id FROM project_sources WHERE project_id = ?"),
                                            {project_id})
                                  .fetchall()) {
            const qint64 source_id = row.value(0).toLongLong();
            if (!position.contains(source_id)) {
                position.insert(source_id, sources.size());
                sources.push_back({source_id, {}, {}, {}, {}, false});
            }
            sources[position.value(source_id)].links.insert(row.value(1).toLongLong());
        }
        if (sources.empty())
            return nothing();

        const int total = int(sources.size());
        // The project's source rows and the links holding highlights or notes, each in one query
        // rather than one per source: past a few hundred sources the queries cost more than the
        // scan of the texts. Only the columns a search reads: a whole row of a source is some
        // thirty values, and making them was a fifth of a first search after a start.
        QHash<qint64, Row> source_rows;
        for (Row& row : connection
                            ->execute(QStringLiteral("SELECT id, title, file_path, language, unreadable FROM sources "
                                                     "WHERE id IN (SELECT source_id FROM project_sources WHERE project_id = ?)"),
                                      {project_id})
                            .fetchall()) {
            const qint64 id = row.value(QStringLiteral("id")).toLongLong();
            source_rows.insert(id, std::move(row));
        }
        for (SourceVisit& source : sources) {
            const auto found = source_rows.constFind(source.source_id);
            const std::optional<Row> row = found == source_rows.constEnd() ? std::nullopt : std::optional<Row>(*found);
            const QString title = row ? text::strip(row_text(*row, QStringLiteral("title"))) : QString();
            source.file_path = row ? row_text(*row, QStringLiteral("file_path")) : QString();
            source.language = row ? row_text(*row, QStringLiteral("language")) : QString();
            if (source.language.isEmpty())
                source.language = QStringLiteral("other");
            source.unreadable = row && row->contains(QStringLiteral("unreadable"))
                                && row->value(QStringLiteral("unreadable")).toLongLong() != 0;
            if (!title.isEmpty())
                source.title = row_text(*row, QStringLiteral("title"));
            else if (!QFileInfo(source.file_path).fileName().isEmpty())
                source.title = QFileInfo(source.file_path).fileName();
            else
                source.title = translated(QStringLiteral("untitled_source"), QStringLiteral("Untitled source"));
        }

        IndexMatchPrefetch prefetch(sources, needle, should_cancel);
        // Asked while the prefetch threads search the first sources' copies.
        QSet<qint64> annotated;
        for (const Row& row :
             connection
                 ->execute(QStringLiteral("SELECT project_source_id FROM highlights WHERE project_source_id IN "
                                          "(SELECT id FROM project_sources WHERE project_id = ?) "
                                          "UNION SELECT project_source_id FROM notes WHERE project_source_id IN "
                                          "(SELECT id FROM project_sources WHERE project_id = ?)"),
                           {project_id, project_id})
                 .fetchall())
            annotated.insert(row.value(0).toLongLong());
        rank_titles();
        for (int i = 0; i < total; ++i) {
            SourceVisit& source = sources[size_t(i)];
            check_search_cancel(should_cancel);
            if (status_callback)
                status_callback(progress_text(QStringLiteral("searching_progress"),
                                              QStringLiteral("Searching... {current}/{total}"), i + 1, total));
            check_search_cancel(should_cancel);
            auto [index_hits, index_found, indexed] = prefetch.take(size_t(i));
            check_search_cancel(should_cancel);
            std::vector<Hit> annotation_hits;
            if (std::any_of(source.links.cbegin(), source.links.cend(), [&](qint64 link) { return annotated.contains(link); }))
                annotation_hits = annotation_matches_from_db(source, needle, should_cancel);
            check_search_cancel(should_cancel);
            // Early stops count hits as found, before duplicates are merged.
            const bool any = index_found > 0 || !annotation_hits.empty();
            gathered += index_found + annotation_hits.size();
            batches.push_back({std::move(index_hits.eager), std::move(index_hits.lazy), std::move(index_hits.copy),
                               size_t(i), 1.35, {}});
            // A title no other source has is a run of its own: its hits are put in order while the
            // prefetch threads search on, rather than all at the end, which a frequent word's
            // search would wait for.
            if (Batch& batch = batches.back(); !batch.empty() && !title_shared[size_t(title_rank[size_t(i)])]) {
                Batch* const one = &batch;
                order_run(&one, &one + 1, batch.ordered);
                batch.hits = {};
                batch.lazy = {};
            }
            merge_duplicates(annotation_hits);
            batches.push_back({std::move(annotation_hits), {}, {}, size_t(i), 2.0, {}});
            if (any && top_k && gathered >= early_stop_bound(top_k, 36))
                break;
            if (indexed)
                continue;
            if (text::strip(source.file_path).isEmpty() || source.unreadable)
                continue;
            std::vector<Hit> scanned;
            scan_pdf_live(scanned, gathered, source, *source.links.constBegin(), needle, top_k, should_cancel);
            gathered += scanned.size();
            merge_duplicates(scanned);
            batches.push_back({std::move(scanned), {}, {}, size_t(i), 1.0, {}});
            if (top_k && gathered >= early_stop_bound(top_k, 40))
                break;
        }
    } catch (const SearchCancelled&) {
        return nothing();
    }

    std::vector<Batch*> runs;
    runs.reserve(batches.size());
    for (Batch& batch : batches)
        if (!batch.empty())
            runs.push_back(&batch);
    const auto ranks_before = [&](const Batch* a, const Batch* b) {
        if (a->score != b->score)
            return a->score > b->score;
        return title_rank[a->source] < title_rank[b->source];
    };
    std::stable_sort(runs.begin(), runs.end(), ranks_before);
    data->sources.reserve(sources.size());
    for (const SourceVisit& source : sources)
        data->sources.push_back({source.source_id, source.title, source.language});
    std::vector<Ref>& order = data->order;
    order.reserve(gathered);
    for (size_t k = 0; k < runs.size();) {
        size_t end = k + 1;
        while (end < runs.size() && !ranks_before(runs[k], runs[end]))
            ++end;
        if (end == k + 1 && !runs[k]->ordered.empty())
            order.insert(order.end(), runs[k]->ordered.begin(), runs[k]->ordered.end());
        else
            order_run(&runs[k], &runs[end], order);
        k = end;
    }
    if (top_k)
        order.resize(std::min(order.size(), size_t(std::max(0, *top_k))));
    return std::make_shared<const ExactSearchHits>(std::move(data));
}

} // namespace velmoran
