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

namespace velmoran::bench {

struct StallFigures {
    double longest_ms = 0.0;
    double total_ms = 0.0;
    bool finished = false;
};

// Starts `action` from the event loop and keeps the loop running until `done` holds (checked on
// each pass) or `timeout_ms` has passed.
inline StallFigures measure_stalls(const std::function<void()>& action, const std::function<bool()>& done,
                                   int timeout_ms = 120000)
{
    StallFigures figures;
    QEventLoop loop;
    QElapsedTimer clock;
    double last = 0.0;
    bool started = false;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        if (!started)
            return;
        const double now = double(clock.nsecsElapsed()) / 1e6;
        figures.longest_ms = std::max(figures.longest_ms, now - last);
        last = now;
        if (done()) {
            figures.finished = true;
            figures.total_ms = now;
            loop.quit();
        } else if (now > timeout_ms) {
            figures.total_ms = now;
            loop.quit();
        }
    });
    QTimer::singleShot(0, &loop, [&] {
        clock.start();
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
