/*
 * Runs a job on a detached thread and posts the step it returns back to the GUI thread. One stop
 * flag is shared by the job, the context's destroyed signal and the shutdown list.
 */
#include "ui/background_job.h"

#include "core/error_handler.h"
#include "core/shutdown_list.h"
#include "util/thread_priority.h"

#include <QCoreApplication>
#include <QPointer>

#include <memory>
#include <pthread.h>
#include <thread>

namespace velmoran {

void run_background_job(QObject* context, const QString& kind,
                        std::function<GuiStep(const std::atomic<bool>& stop)> work)
{
    // Shared ownership keeps the flag alive for whichever of the thread and the two callbacks
    // lasts longest.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(context, &QObject::destroyed, [stop] { *stop = true; });
    std::shared_ptr<shutdown::Registration> registration =
        shutdown::register_thread(kind, [stop] { *stop = true; });
    QPointer<QObject> guard(context);
    std::thread thread([kind, work = std::move(work), stop, registration, guard] {
        ::pthread_setname_np(::pthread_self(), kind.left(15).toLocal8Bit().constData());
        lower_current_thread_priority();
        error_handler::run_background_thread_body([&] {
            GuiStep step = work(*stop);
            QCoreApplication* application = QCoreApplication::instance();
            if (!step || !application || *stop)
                return;
            // Posted to the application object, since the context may die at any moment; the guard
            // is tested on the GUI thread, just before the step runs.
            QMetaObject::invokeMethod(
                application,
                [guard, step = std::move(step)] {
                    if (guard)
                        step();
                },
                Qt::QueuedConnection);
        });
        registration->finish();
    });
    thread.detach();
}

} // namespace velmoran
