#pragma once

// A source's hits in its chunk file (through its folded copy when it has one), and the prefetch
// that searches the sources' chunk files on a few threads ahead of the search.

#include "core/exact_search/exact_folded_copy_cache.h"
#include "core/exact_search/exact_folded_copy_matching.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

namespace velmoran::exact_search {

// Hits in the source's chunk file, duplicates not yet merged; `indexed` tells whether the file
// holds an entry of its link. `search` is empty when the folded copies are not to be used.
IndexHits matches_from_index(const SourceVisit& source, const QString& needle, const NeedleSearch& search,
                             bool& indexed, const CancelCallback& should_cancel);

// Reads and searches the sources' chunk files on a few threads ahead of the caller, which takes the
// results source by source in order, so that what it combines is exactly what one thread would give.
// Cold chunk files dominate a search's time (reading, parsing, rebuilding page texts); the database
// and the live PDF scans stay on the caller's thread. Workers stay at most a window ahead, which
// bounds both the memory of pending hits and the work wasted when the caller stops early.
class IndexMatchPrefetch {
public:
    IndexMatchPrefetch(const std::vector<SourceVisit>& sources, const QString& needle, const CancelCallback& should_cancel)
        : _sources(sources), _needle(needle),
          _search(compact_copies_enabled ? compact_needle(needle) : QByteArray()), _should_cancel(should_cancel),
          _slots(sources.size())
    {
        // Cancel callables need not be thread-safe: the workers ask through one lock.
        if (should_cancel)
            _worker_cancel = [this] {
                std::lock_guard lock(_cancel_mutex);
                return _should_cancel();
            };
        // The cores this process may run on, which a process pinned to a few has fewer of than the machine.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const unsigned hardware = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                                      ? unsigned(std::max(1, CPU_COUNT(&allowed)))
                                      : std::max(1u, std::thread::hardware_concurrency());
        const size_t workers = std::min<size_t>({MAX_WORKERS, hardware, sources.size()});
        if (workers < 2)
            return;  // computed on the caller's thread in take()
        _window = WINDOW_PER_WORKER * workers;
        _threads.reserve(workers);
        for (size_t k = 0; k < workers; ++k)
            _threads.emplace_back([this] { work(); });
    }

    ~IndexMatchPrefetch()
    {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _advanced.notify_all();
        for (std::thread& thread : _threads)
            thread.join();
    }

    IndexMatchPrefetch(const IndexMatchPrefetch&) = delete;
    IndexMatchPrefetch& operator=(const IndexMatchPrefetch&) = delete;

    // The merged hits of source `position`, how many were found before merging and whether its
    // chunk file holds one of its links; rethrows what searching that source threw. Positions are
    // taken in increasing order, each once.
    struct Taken {
        IndexHits hits;
        size_t found = 0;
        bool indexed = false;
    };
    Taken take(size_t position)
    {
        Slot slot;
        if (_threads.empty()) {
            compute(position, slot, _should_cancel);
        } else {
            std::unique_lock lock(_mutex);
            _taken = position + 1;
            // One more position fits the window: one waiting worker is enough to take it.
            _advanced.notify_one();
            _ready.wait(lock, [&] { return _slots[position].ready; });
            slot = std::move(_slots[position]);
        }
        if (slot.error)
            std::rethrow_exception(slot.error);
        return {std::move(slot.hits), slot.found, slot.indexed};
    }

private:
    static constexpr size_t MAX_WORKERS = 8;
    // Sources a worker may be ahead of the caller, each. Two made the workers move in step with
    // the caller: each source taken woke one worker for one more source, and at a thousand
    // sources of folded copies those wake-ups took longer than the searches (a warm search of a
    // rare word over 1,000 sources about 34 ms with two, 15 ms with thirty-two). Hits found
    // ahead are kept until the search ends in any case; what a caller that stops early wastes is
    // the sources searched ahead by then.
    static constexpr size_t WINDOW_PER_WORKER = 32;

    struct Slot {
        IndexHits hits;
        size_t found = 0;
        bool indexed = false;
        std::exception_ptr error;
        bool ready = false;
    };

    void compute(size_t position, Slot& slot, const CancelCallback& should_cancel) const
    {
        try {
            slot.hits = matches_from_index(_sources[position], _needle, _search, slot.indexed, should_cancel);
            slot.found = slot.hits.eager.size() + slot.hits.lazy.size();
            merge_duplicates(slot.hits.eager);
        } catch (...) {
            slot.error = std::current_exception();
        }
    }

    void work()
    {
        for (;;) {
            size_t position = 0;
            {
                std::unique_lock lock(_mutex);
                _advanced.wait(lock, [&] { return _stopping || _next >= _slots.size() || _next < _taken + _window; });
                if (_stopping || _next >= _slots.size())
                    return;
                position = _next++;
            }
            Slot slot;
            compute(position, slot, _worker_cancel);
            slot.ready = true;
            {
                std::lock_guard lock(_mutex);
                _slots[position] = std::move(slot);
            }
            _ready.notify_one();
        }
    }

    const std::vector<SourceVisit>& _sources;
    const QString& _needle;
    const NeedleSearch _search;
    const CancelCallback& _should_cancel;
    CancelCallback _worker_cancel;
    std::mutex _cancel_mutex;
    std::mutex _mutex;
    // Apart, so that a finished source wakes only the caller and a taken one only a worker: waking
    // them all at each of a thousand sources cost more than some sources' search.
    std::condition_variable _ready;     // a slot became ready (the caller waits)
    std::condition_variable _advanced;  // the window moved on, or the prefetch stops (workers wait)
    std::vector<Slot> _slots;
    size_t _next = 0;   // the next position a worker takes
    size_t _taken = 0;  // positions below this have been (or are being) taken by the caller
    size_t _window = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

} // namespace velmoran::exact_search
