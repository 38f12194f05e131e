#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmoran {

// Time a thread or a child process has had since the clock started: wall time less what the task
// spent ready to run but waiting for a processor. Limits meant to stop a hostile input or a hung
// child (a page's reading budget, a recognition pass) count this, so a sound input on a busy
// machine, whose task merely queued behind others, is not taken for a hostile one; time a task
// spends running or blocked on its own input still counts, so a hang is stopped all the same.
// Where the system does not tell (no scheduler statistics), it is plain wall time.
class TaskClock {
public:
    // The calling thread; the clock may be read from any thread afterwards.
    static TaskClock current_thread();
    // A child process (its main thread), started now or a moment ago.
    static TaskClock process(std::int64_t pid);
    TaskClock(const TaskClock&) = delete;
    TaskClock& operator=(const TaskClock&) = delete;

    // Once the task has ended, the queueing last seen by elapsed() is all that is left out.
    std::chrono::milliseconds elapsed() const;
    // Wall time since the start, queueing included.
    std::chrono::milliseconds wall() const;
    // Nanoseconds the task has spent on a processor, from the same statistics; nothing where
    // they cannot be read. The system adds a wait for a processor to the queueing only when the
    // wait ends: while the task waits, elapsed() counts that wait as its own, and this figure
    // standing still tells so.
    std::optional<std::int64_t> on_cpu_ns() const;

private:
    TaskClock(std::string stat_path);

    std::string _stat_path;
    std::chrono::steady_clock::time_point _started;
    std::optional<std::int64_t> _queued_at_start_ns;
    mutable std::atomic<std::int64_t> _queued_seen_ns{0};
};

// The nanoseconds a task spent waiting for a processor, read from a scheduler statistics file
// ("<on cpu ns> <queued ns> <slices>"); nothing when the file cannot be read.
std::optional<std::int64_t> queued_ns_from(const std::string& stat_path);

} // namespace velmoran
