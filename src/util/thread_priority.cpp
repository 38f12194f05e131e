#include "util/thread_priority.h"

#include <QCoreApplication>
#include <QThread>

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace velmoran {

namespace {
// At this niceness a busy worker weighs about a tenth of the GUI thread, which keeps input and
// paints prompt on two cores with several workers running, while the workers still get all the
// processor time the GUI thread leaves idle.
constexpr int BACKGROUND_NICENESS = 10;
} // namespace

void lower_current_thread_priority()
{
    const QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread())
        return;
    // Linux keeps a niceness per thread: the process-id argument names this thread alone.
    const pid_t thread_id = ::gettid();
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread_id));
    if (errno != 0 || current >= BACKGROUND_NICENESS)
        return;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id), BACKGROUND_NICENESS);
}

} // namespace velmoran
