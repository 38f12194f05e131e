#pragma once

// Timing shared by the benchmarks that report both wall and thread CPU time: on a machine shared
// with other work the CPU time is the steadier figure.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

namespace velmoran::bench {

// Runs the event loop until the condition holds; false when it did not within the limit.
inline bool wait_for(const std::function<bool()>& condition, int timeout_ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
}

inline double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Timing {
    double wall = 0.0;
    double cpu = 0.0;
};

// Median wall time and median CPU time of the calling thread over `runs` calls, in ms.
template <typename F>
Timing median_ms(int runs, F&& f)
{
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int k = 0; k < runs; ++k) {
        QElapsedTimer timer;
        const double cpu_start = thread_cpu_ms();
        timer.start();
        f();
        walls.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpus.push_back(thread_cpu_ms() - cpu_start);
    }
    return {median(walls), median(cpus)};
}

} // namespace velmoran::bench
