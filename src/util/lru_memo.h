#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

// A fixed-size, thread-safe least-recently-used memo of a pure function, shared by the search
// threads. The value is computed outside the lock, so two threads that miss the same key at once
// both compute it and the later store wins; for a pure function both results are equal.
namespace velmoran {

template <typename Value>
class LruMemo {
public:
    explicit LruMemo(std::size_t capacity) : _capacity(capacity < 1 ? 1 : capacity) {}
    LruMemo(const LruMemo&) = delete;
    LruMemo& operator=(const LruMemo&) = delete;

    template <typename Compute>
    Value get(const QString& key, Compute&& compute)
    {
        {
            std::lock_guard lock(_mutex);
            const auto found = _index.find(key);
            if (found != _index.end()) {
                _order.splice(_order.begin(), _order, found->second);
                return found->second->second;
            }
        }
        Value value = compute();
        std::lock_guard lock(_mutex);
        const auto found = _index.find(key);
        if (found != _index.end()) {
            found->second->second = value;
            _order.splice(_order.begin(), _order, found->second);
            return value;
        }
        _order.emplace_front(key, value);
        _index.emplace(key, _order.begin());
        while (_index.size() > _capacity) {
            _index.erase(_order.back().first);
            _order.pop_back();
        }
        return value;
    }

    std::size_t size() const
    {
        std::lock_guard lock(_mutex);
        return _index.size();
    }

    std::size_t capacity() const { return _capacity; }

    void clear()
    {
        std::lock_guard lock(_mutex);
        _index.clear();
        _order.clear();
    }

private:
    struct KeyHash {
        std::size_t operator()(const QString& key) const noexcept { return qHash(key); }
    };
    using Entry = std::pair<QString, Value>;

    const std::size_t _capacity;
    mutable std::mutex _mutex;
    std::list<Entry> _order;
    std::unordered_map<QString, typename std::list<Entry>::iterator, KeyHash> _index;
};

} // namespace velmoran
