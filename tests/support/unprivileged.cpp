/*
 * Runs test code, or programs started by a test, with root's rights taken away, so that file
 * permissions apply to them. A callable runs in a forked child whose exit status is all the parent
 * learns from it, while a QProcess gets the same id change as a step before its program starts.
 * When the process is not root, the ids stay as they are.
 */
#include "support/unprivileged.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <cstdio>
#include <exception>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmoran::test {

namespace {

// Async-signal-safe: it runs between fork and exec too. False when the ids could not be dropped
// for good.
bool drop_privileges()
{
    if (::geteuid() != 0)
        return true;
    // The groups and the group id go first, since after setuid() the process no longer has the
    // right to change them. The last call must fail: if it worked, root could be regained.
    return ::setgroups(0, nullptr) == 0 && ::setgid(UNPRIVILEGED_ID) == 0 && ::setuid(UNPRIVILEGED_ID) == 0
           && ::setuid(0) != 0;
}

// Runs `child` in a forked process and gives its exit status, or -1.
int in_forked_child(const std::function<int()>& child)
{
    // Text still buffered here would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = 1;
        try {
            code = child();
        } catch (...) {
            code = 2;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by a signal gives -1, so a crash counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool run_unprivileged(const std::function<void()>& checks)
{
    const int status = in_forked_child([&checks] {
        if (!drop_privileges()) {
            std::fprintf(stderr, "The unprivileged child could not drop to user %u.\n", UNPRIVILEGED_ID);
            return 3;
        }
        checks();
        return QTest::currentTestFailed() ? 1 : 0;
    });
    return status == 0;
}

bool give_to_unprivileged(const QString& path)
{
    if (::geteuid() != 0)
        return true;
    bool ok = ::lchown(QFile::encodeName(path).constData(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The call stands before `&& ok`, so one failure does not stop the remaining entries from
    // being handed over.
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0 && ok;
    return ok;
}

void drop_privileges_in_child(QProcess& process)
{
    if (::geteuid() != 0)
        return;
    process.setChildProcessModifier([] {
        if (!drop_privileges())
            ::_exit(126);
    });
    // Root's own runtime folder is not the child's.
    QProcessEnvironment environment =
        process.processEnvironment().isEmpty() ? QProcessEnvironment::systemEnvironment() : process.processEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    process.setProcessEnvironment(environment);
}

bool unprivileged_may_run(const QString& program)
{
    const QByteArray native = QFile::encodeName(program);
    return in_forked_child([&native] { return drop_privileges() && ::access(native.constData(), X_OK) == 0 ? 0 : 1; })
           == 0;
}

} // namespace velmoran::test
