/*
 * Measures how long a task has run, leaving out the time it waited for a processor. The
 * constructor notes a steady-clock start and the queued total at that moment; elapsed() rereads
 * that total and subtracts its growth from the wall time. Each reading opens the statistics file
 * anew, and one that fails yields no value instead of an error.
 */
#include "util/task_clock.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmoran {

namespace {

struct SchedulerStatistics {
    std::int64_t on_cpu_ns;
    std::int64_t queued_ns;
};

std::optional<SchedulerStatistics> statistics_from(const std::string& stat_path)
{
    if (stat_path.empty())
        return std::nullopt;
    const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[128];
    const ssize_t read = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (read <= 0)
        return std::nullopt;
    // The read leaves one byte of the buffer free for this terminator, which strtoll needs to stop
    // at.
    buffer[read] = '\0';
    char* end = nullptr;
    const long long on_cpu = std::strtoll(buffer, &end, 10);
    if (end == buffer || on_cpu < 0)
        return std::nullopt;
    // Parsing resumes where the first number ended; an unmoved end pointer means no second number
    // was there.
    char* queued_end = nullptr;
    const long long queued = std::strtoll(end, &queued_end, 10);
    if (queued_end == end || queued < 0)
        return std::nullopt;
    return SchedulerStatistics{static_cast<std::int64_t>(on_cpu), static_cast<std::int64_t>(queued)};
}

} // namespace

std::optional<std::int64_t> queued_ns_from(const std::string& stat_path)
{
    if (const std::optional<SchedulerStatistics> statistics = statistics_from(stat_path))
        return statistics->queued_ns;
    return std::nullopt;
}

// Members initialise in the header's declaration order, so the path is in place before the first
// reading uses it.
TaskClock::TaskClock(std::string stat_path)
    : _stat_path(std::move(stat_path)), _started(std::chrono::steady_clock::now()),
      _queued_at_start_ns(queued_ns_from(_stat_path))
{
}

TaskClock TaskClock::current_thread()
{
    const long tid = ::syscall(SYS_gettid);
    return TaskClock("/proc/self/task/" + std::to_string(tid) + "/schedstat");
}

TaskClock TaskClock::process(std::int64_t pid)
{
    // A pid of zero or less gives an empty path, which statistics_from refuses, so elapsed() falls
    // back to wall time.
    return TaskClock(pid > 0 ? "/proc/" + std::to_string(pid) + "/schedstat" : std::string());
}

std::chrono::milliseconds TaskClock::wall() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _started);
}

std::optional<std::int64_t> TaskClock::on_cpu_ns() const
{
    if (const std::optional<SchedulerStatistics> statistics = statistics_from(_stat_path))
        return statistics->on_cpu_ns;
    return std::nullopt;
}

std::chrono::milliseconds TaskClock::elapsed() const
{
    const auto wall_time = wall();
    if (!_queued_at_start_ns)
        return wall_time;
    // A task that has ended has no statistics left: what it queued since the last reading is
    // lost and counts as its own, which only ever errs towards stopping.
    if (const std::optional<std::int64_t> queued_now = queued_ns_from(_stat_path))
        _queued_seen_ns.store(std::max<std::int64_t>(0, *queued_now - *_queued_at_start_ns));
    // With 120 ms queued at the start, 320 ms now and 500 ms of wall time, 200 ms is subtracted
    // and 300 ms returned.
    const auto queued = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(_queued_seen_ns.load()));
    // The queued total is read after the wall time and may have outgrown it, hence the floor at
    // zero.
    return std::max(std::chrono::milliseconds(0), wall_time - queued);
}

} // namespace velmoran
