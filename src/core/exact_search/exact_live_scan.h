#pragma once

// The live scan of a source without a chunk file: its PDF's page texts (and page OCR of pages
// with too little text) searched as they are read, with small caches of both by file stamp.

#include "core/exact_search/exact_matching.h"

#include <QMutex>

#include <optional>
#include <tuple>

namespace velmoran::exact_search {

// (path as given, modification time in ns, size, page)
using PageKey = std::tuple<QString, qint64, qint64, int>;

struct PageCache {
    QMutex mutex;
    LruMap<PageKey, QString> map;
};

PageCache& page_text_cache();
PageCache& ocr_text_cache();

// How many hits a search with `top_k` gathers before it stops early, at least `floor`.
size_t early_stop_bound(std::optional<int> top_k, size_t floor);
// `gathered`: the number of hits the search held before this source.
void scan_pdf_live(std::vector<Hit>& results, size_t gathered, const SourceVisit& source, qint64 link,
                   const QString& needle, std::optional<int> top_k, const CancelCallback& should_cancel);

} // namespace velmoran::exact_search
