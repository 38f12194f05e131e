#pragma once

// How long the GUI thread goes without returning to its event loop while an action runs: a
// zero-interval timer fires once per pass of the loop, so the widest gap between two of its
// firings is the longest stall the user would have felt.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <time.h>

namespace velmoran::bench {

struct StallFigures {
    double longest_ms = 0.0;
    double total_ms = 0.0;
    bool finished = false;
    // The most CPU time the GUI thread spent in one pass (the steadier figure on a busy machine),
    // the passes longer than 50 ms and the passes counted.
    double longest_cpu_ms = 0.0;
    int over_50_ms = 0;
    int passes = 0;
};

inline double gui_thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Starts `action` from the event loop and keeps the loop running until `done` holds (checked on
// each pass) and `settle_ms` more have passed, or `timeout_ms` has passed.
inline StallFigures measure_stalls(const std::function<void()>& action, const std::function<bool()>& done,
                                   int timeout_ms = 120000, int settle_ms = 0)
{
    StallFigures figures;
    QEventLoop loop;
    QElapsedTimer clock;
    double last = 0.0;
    double last_cpu = 0.0;
    double done_at = -1.0;
    bool started = false;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        if (!started)
            return;
        const double now = double(clock.nsecsElapsed()) / 1e6;
        const double cpu = gui_thread_cpu_ms();
        figures.longest_ms = std::max(figures.longest_ms, now - last);
        figures.longest_cpu_ms = std::max(figures.longest_cpu_ms, cpu - last_cpu);
        figures.over_50_ms += now - last > 50.0 ? 1 : 0;
        ++figures.passes;
        last = now;
        last_cpu = cpu;
        if (done_at < 0 && done()) {
            figures.finished = true;
            figures.total_ms = now;
            done_at = now;
        }
        if ((done_at >= 0 && now - done_at >= settle_ms) || now > timeout_ms) {
            if (done_at < 0)
                figures.total_ms = now;
            loop.quit();
        }
    });
    QTimer::singleShot(0, &loop, [&] {
        clock.start();
        last_cpu = gui_thread_cpu_ms();
        started = true;
        action();
    });
    probe.start();
    loop.exec();
    return figures;
}

inline void print_stalls(const char* action, const StallFigures& figures)
{
    std::printf("%s: longest stall %.0f ms, total %.0f ms%s\n", action, figures.longest_ms, figures.total_ms,
                figures.finished ? "" : " (timed out)");
    std::fflush(stdout);
}

} // namespace velmoran::bench
