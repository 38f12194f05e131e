#pragma once

// What every part of exact search shares: its log, the cancel tests and the progress texts, the
// stamps of the files it reads, row values, and a small least-recently-used map.

#include "core/log.h"
#include "core/search_engine.h"
#include "database/db_manager.h"

#include <QString>

#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <utility>

#include <sys/stat.h>

namespace velmoran::exact_search {

extern const Logger search_engine_log;

using Json = json::Json;

// Ends a search at a cancel test; caught by search_exact, which then answers with nothing.
struct SearchCancelled {};

SearchIndexingError indexing_cancelled();
void check_index_cancel(const CancelCallback& should_cancel);
void check_search_cancel(const CancelCallback& should_cancel);
QString translated(const QString& key, const QString& fallback);
QString progress_text(const QString& key, const QString& fallback, int current, int total);

struct FileToken {
    qint64 mtime_ns = 0;
    qint64 size = 0;
    friend bool operator==(const FileToken&, const FileToken&) = default;
};

std::optional<struct stat> stat_of(const QString& path);
qint64 mtime_ns_of(const struct stat& info);
std::optional<FileToken> examine(const QString& path);
QString resolved_path(const QString& path);
QString index_dir();
QString row_text(const Row& row, const QString& column);

template <typename Key, typename Value>
class LruMap {
public:
    std::optional<Value> get(const Key& key)
    {
        const auto found = _index.find(key);
        if (found == _index.end())
            return std::nullopt;
        _order.splice(_order.end(), _order, found->second);
        return found->second->second;
    }
    void put(const Key& key, Value value, size_t limit)
    {
        erase(key);
        _order.emplace_back(key, std::move(value));
        _index[key] = std::prev(_order.end());
        while (_order.size() > limit) {
            _index.erase(_order.front().first);
            _order.pop_front();
        }
    }
    void erase(const Key& key)
    {
        const auto found = _index.find(key);
        if (found == _index.end())
            return;
        _order.erase(found->second);
        _index.erase(found);
    }
    void clear()
    {
        _order.clear();
        _index.clear();
    }

private:
    std::list<std::pair<Key, Value>> _order;  // least recently used first
    std::map<Key, typename std::list<std::pair<Key, Value>>::iterator> _index;
};

} // namespace velmoran::exact_search
