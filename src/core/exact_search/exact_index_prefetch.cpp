// A source's chunk-file hits, and the threads that find them ahead of the search.

#include "core/exact_search/exact_index_prefetch.h"

#include "core/exact_search/exact_chunk_files.h"
#include "core/exact_search/exact_folded_copy_writing.h"

#include <QFile>

#include <algorithm>

namespace velmoran::exact_search {

// Finds one source's hits through its folded copy when there is one, and otherwise by scanning the
// search view of its chunk file. The copy gives lazy hits, the view finished records. When the
// copy fails during the search, it is discarded and the same call goes on to the view, so the
// caller still gets an answer. On both paths `indexed` depends on the links alone, not on whether
// the needle was found.
IndexHits matches_from_index(const SourceVisit& source, const QString& needle, const NeedleSearch& search,
                             bool& indexed, const CancelCallback& should_cancel)
{
    if (!search.empty()) {
        check_search_cancel(should_cancel);
        if (const auto copy = compact_copy(source.source_id, source.language)) {
            // A search without matches still returns a value here, with empty lists, so it does
            // not fall through to the scan.
            if (auto hits = matches_from_compact(copy, source, needle, search, should_cancel)) {
                indexed = std::any_of(source.links.begin(), source.links.end(),
                                      [&](qint64 link) { return copy->has_link(link); });
                return std::move(*hits);
            }
            // Damaged on disk since it was mapped: built again by the next search.
            drop_cached_metadata(resolved_path(SearchEngine::_index_file_path(source.source_id)));
            QFile::remove(compact_path(source.source_id));
        }
    }
    IndexHits index_hits;
    std::vector<Hit>& results = index_hits.eager;
    const std::shared_ptr<const IndexSearchView> view = load_search_view(source.source_id);
    indexed = std::any_of(source.links.begin(), source.links.end(), [&](qint64 link) { return view->links.contains(link); });
    for (size_t k = 0; k < view->texts.size(); ++k) {
        const IndexedText& text = view->texts[k];
        check_search_cancel(should_cancel);
        // The folded text is searched only for links of this source.
        if (!source.links.contains(text.link) || !folded_holds(text.folded, needle))
            continue;
        const std::optional<int> page = text.page ? std::optional<int>(int(*text.page)) : std::nullopt;
        const FoldedText prepared{text.text, text.folded, text.unit_for_unit};
        add_results_for_text(results, text.text, needle, source, page, 1.35, text.type, text.link, quint32(k), &prepared);
    }
    return index_hits;
}

} // namespace velmoran::exact_search
