/*
 * Freezes a worker and starts a thread that kills it once unread bytes lie in its standard input.
 */
#include "support/worker_interrupts.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velmoran::test {

std::thread kill_during_next_request(qint64 pid)
{
    ::kill(pid_t(pid), SIGSTOP);
    return std::thread([pid] {
        const QByteArray input = "/proc/" + QByteArray::number(pid) + "/fd/0";
        const int fd = ::open(input.constData(), O_RDONLY | O_NONBLOCK);
        int waiting = 0;
        const QDeadlineTimer deadline(30000);
        // The stopped worker cannot read, so the FIONREAD count stays above zero once a request
        // arrives. After 30 seconds the kill comes anyway.
        while (fd >= 0 && !deadline.hasExpired() && (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0))
            QThread::msleep(5);
        if (fd >= 0)
            ::close(fd);
        ::kill(pid_t(pid), SIGKILL);
    });
}

} // namespace velmoran::test
