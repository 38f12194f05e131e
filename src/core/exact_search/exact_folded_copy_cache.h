#pragma once

// The folded copies in use: mapped or held copies by source id under their bounds, and the one
// way a search gets a source's copy (from memory, from its file, or built from the chunk file and
// written for the next start).

#include "core/exact_search/exact_folded_copy_format.h"

#include <QHash>
#include <QMutex>

#include <atomic>
#include <list>
#include <memory>

namespace velmoran::exact_search {

// Mapped copies, by source id. Mapped bytes are file pages the system
// may drop and read again, so they are bounded well above what a heap cache could hold; copies
// held in memory (their file could not be written) count against the smaller bound.
struct CompactCache {
    QMutex mutex;
    std::list<std::pair<qint64, std::shared_ptr<const CompactText>>> order;  // least recently used first
    QHash<qint64, std::list<std::pair<qint64, std::shared_ptr<const CompactText>>>::iterator> index;
    qint64 mapped_total = 0;
    qint64 held_total = 0;

    void remove_locked(qint64 key)
    {
        const auto found = index.find(key);
        if (found == index.end())
            return;
        const CompactText& copy = *found.value()->second;
        (copy.mapped() ? mapped_total : held_total) -= qint64(copy.size());
        order.erase(found.value());
        index.erase(found);
    }
    void clear_locked()
    {
        order.clear();
        index.clear();
        mapped_total = 0;
        held_total = 0;
    }
};

CompactCache& compact_cache();

// Off: every chunk file is read and parsed (tests and benchmarks set both ways side by side).
extern std::atomic<bool> compact_copies_enabled;

// Keeps `copy` as the most recently used copy of the chunk file of source `key`.
void remember_compact(qint64 key, std::shared_ptr<const CompactText> copy);
// The folded copy of the source's chunk file as the file now reads: from memory, from its file
// on disk, or built from the parsed chunk file (and written for the next start) with its sentences
// found for `locale`. Nothing when the chunk file is missing, unusable or changed while it was read.
std::shared_ptr<const CompactText> compact_copy(qint64 source_id, const QString& locale);
// A copy of the source's chunk file made in memory, not written, while that file is still the
// one `token` stamps; nothing once it changed.
std::shared_ptr<const CompactText> held_compact_copy(qint64 source_id, const QString& locale, const CompactToken& token);
// Gives up `damaged`, a copy of the source's chunk file found damaged after its search: its file
// goes while it is still the one that was mapped, the cache forgets it, and a copy is made anew
// in memory while the chunk file is still the one it was built from (held_compact_copy).
std::shared_ptr<const CompactText> replace_damaged_copy(qint64 source_id, const QString& locale,
                                                        const CompactText& damaged);

} // namespace velmoran::exact_search
