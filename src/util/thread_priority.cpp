#include "util/thread_priority.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmoran {

namespace {
// At this niceness a busy worker weighs about a tenth of the GUI thread, which keeps input and
// paints prompt on two cores with several workers running, while the workers still get all the
// processor time the GUI thread leaves idle.
constexpr int BACKGROUND_NICENESS = 10;

// Linux keeps a niceness per thread: the process-id argument names this thread alone.
id_t this_thread()
{
    return static_cast<id_t>(::gettid());
}

std::optional<int> own_niceness()
{
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, this_thread());
    if (errno != 0)
        return std::nullopt;
    return current;
}

bool has_sys_nice_capability()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_SYS_NICE / 32].effective & (1U << (CAP_SYS_NICE % 32))) != 0;
}

// Whether this thread may lower its niceness to `niceness` (raise its priority) again.
bool may_raise_to(int niceness)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0
        && (limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(std::max(0, 20 - niceness)) <= limit.rlim_cur))
        return true;
    return has_sys_nice_capability();
}

} // namespace

void lower_current_thread_priority()
{
    const QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread())
        return;
    const std::optional<int> current = own_niceness();
    if (!current || *current >= BACKGROUND_NICENESS)
        return;
    ::setpriority(PRIO_PROCESS, this_thread(), BACKGROUND_NICENESS);
}

int current_thread_niceness()
{
    return own_niceness().value_or(0);
}

int main_thread_niceness()
{
    // The main thread's id is the process id.
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return errno != 0 ? 0 : niceness;
}

int background_niceness()
{
    return std::max(current_thread_niceness(), BACKGROUND_NICENESS);
}

ScopedThreadNiceness::ScopedThreadNiceness(int niceness)
{
    const std::optional<int> current = own_niceness();
    if (!current)
        return;
    if (*current == niceness) {
        _applied = true;
        return;
    }
    // Lowering is always allowed, and so is going back down from a raised priority; going back
    // up from a lowered one is not, so the thread is lowered only when it may come back.
    if (niceness > *current && !may_raise_to(*current))
        return;
    if (::setpriority(PRIO_PROCESS, this_thread(), niceness) != 0)
        return;
    _restore = *current;
    _applied = true;
}

ScopedThreadNiceness::~ScopedThreadNiceness()
{
    if (_restore)
        ::setpriority(PRIO_PROCESS, this_thread(), *_restore);
}

} // namespace velmoran
