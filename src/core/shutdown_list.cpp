/*
 * Keeps a process-wide list of running threads so that shutdown can ask them to stop and wait a
 * limited time. register_thread adds an entry, finish removes it and wakes join_all, which returns
 * the kinds still listed at the deadline. One mutex guards both the list and the finished flags.
 */
#include "core/shutdown_list.h"

#include "core/log.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmoran::shutdown {

namespace {

const Logger shutdown_list_log(QStringLiteral("shutdown"));

struct List {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Registration>> entries;
};

// Never destroyed: threads left running at the end of the process may still finish into it.
List& list()
{
    static auto* instance = new List;
    return *instance;
}

} // namespace

struct ListAccess {
    static bool& finished(Registration& r) { return r._finished; }
    static const std::function<void()>& stopper(const Registration& r) { return r._request_stop; }
};

Registration::Registration(QString kind, std::function<void()> request_stop)
    : _kind(std::move(kind))
    , _request_stop(std::move(request_stop))
{
}

void Registration::finish()
{
    List& l = list();
    {
        std::lock_guard lock(l.mutex);
        if (_finished)
            return;
        _finished = true;
        // The list may hold the last reference to this object, so no member is touched after this
        // line. A second call returns above.
        std::erase_if(l.entries, [this](const std::shared_ptr<Registration>& entry) { return entry.get() == this; });
    }
    l.changed.notify_all();
}

bool Registration::finished() const
{
    std::lock_guard lock(list().mutex);
    return _finished;
}

// The list keeps its own reference, so dropping the returned pointer does not remove the entry;
// only finish does.
std::shared_ptr<Registration> register_thread(const QString& kind, std::function<void()> request_stop)
{
    auto registration = std::make_shared<Registration>(kind, std::move(request_stop));
    List& l = list();
    std::lock_guard lock(l.mutex);
    l.entries.push_back(registration);
    return registration;
}

QStringList join_all(std::chrono::milliseconds budget)
{
    // Taken before the stop calls, so their time counts against the budget too.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    List& l = list();
    // Copied so that the callbacks run without the mutex: one that calls finish would otherwise
    // deadlock. The copy also keeps entries alive meanwhile.
    std::vector<std::shared_ptr<Registration>> snapshot;
    {
        std::lock_guard lock(l.mutex);
        snapshot = l.entries;
    }
    // Every thread hears the stop before the first wait, so that they wind down side by side.
    for (const std::shared_ptr<Registration>& entry : snapshot) {
        const std::function<void()>& stop = ListAccess::stopper(*entry);
        if (!stop)
            continue;
        // One failing callback must not keep the remaining threads from being told to stop.
        try {
            stop();
        } catch (const std::exception& e) {
            shutdown_list_log.exception(LogLevel::Warning, QStringLiteral("Stopping a %1 thread failed").arg(entry->kind()), e);
        }
    }
    QStringList still_running;
    std::unique_lock lock(l.mutex);
    l.changed.wait_until(lock, deadline, [&] { return l.entries.empty(); });
    for (const std::shared_ptr<Registration>& entry : l.entries)
        still_running << entry->kind();
    lock.unlock();
    for (const QString& kind : std::as_const(still_running))
        shutdown_list_log.warning(QStringLiteral("A %1 thread was still running at exit").arg(kind));
    return still_running;
}

int running_count()
{
    List& l = list();
    std::lock_guard lock(l.mutex);
    return static_cast<int>(l.entries.size());
}

// Lists one item per thread in order of registration, so a kind can repeat.
QStringList running_kinds()
{
    List& l = list();
    std::lock_guard lock(l.mutex);
    QStringList kinds;
    for (const std::shared_ptr<Registration>& entry : l.entries)
        kinds << entry->kind();
    return kinds;
}

} // namespace velmoran::shutdown
