#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

namespace velmoran {

// What a background job hands back: the step that applies its result on the GUI thread.
using GuiStep = std::function<void()>;

// Runs `work` on a daemon thread of its own, registered in the process-wide shutdown list, and then
// its returned step on the GUI thread, unless `context` is gone by then. `work` reads `stop`,
// which turns true when `context` is destroyed or the shutdown join asks the thread to end.
// Exceptions from `work` are routed to the error handler; then no step runs. GUI thread only.
void run_background_job(QObject* context, const QString& kind,
                        std::function<GuiStep(const std::atomic<bool>& stop)> work);

} // namespace velmoran
