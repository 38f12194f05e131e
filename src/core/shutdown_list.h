#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace velmoran::shutdown {

// The total time the start sequence gives every registered thread after the event loop.
inline constexpr std::chrono::milliseconds JOIN_BUDGET{5000};

// One thread's place in the process-wide shutdown list. The thread (or its owner) calls finish()
// as the thread's very last step; from then on the entry is gone from the list.
class Registration {
public:
    Registration(QString kind, std::function<void()> request_stop);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Marks the thread done and wakes a join waiting for it. Safe to call more than once and from
    // any thread.
    void finish();
    bool finished() const;
    const QString& kind() const { return _kind; }

private:
    friend struct ListAccess;
    QString _kind;
    std::function<void()> _request_stop;
    bool _finished = false;  // guarded by the list's mutex
};

// Adds a thread that may outlive the event loop. `request_stop` (may be empty) is called once at
// the join, on the joining thread, before anything is waited for; it must only set flags or
// signal, never block. Keep the returned handle alive in the thread's body and call finish()
// when the body has returned.
std::shared_ptr<Registration> register_thread(const QString& kind, std::function<void()> request_stop = {});

// Asks every registered thread to stop, then waits for all of them against one shared deadline.
// Returns the kinds of the threads still running afterwards (empty when all finished); each of
// those is logged as a warning. Entries stay registered, so a late finish() still counts.
QStringList join_all(std::chrono::milliseconds budget = JOIN_BUDGET);

// The number of threads registered and not yet finished.
int running_count();

// The kinds of the threads registered and not yet finished, in the order they were listed.
QStringList running_kinds();

} // namespace velmoran::shutdown
