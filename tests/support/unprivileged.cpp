#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <grp.h>
#include <unistd.h>

namespace velmoran::test {

namespace {

const char* const CHILD_MARK = "VELMORAN_TEST_UNPRIVILEGED_CHILD";

} // namespace

bool in_unprivileged_child()
{
    return qEnvironmentVariableIsSet(CHILD_MARK);
}

void drop_privileges_in_child(QProcess& process)
{
    if (::geteuid() != 0)
        return;
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(UNPRIVILEGED_ID) != 0 || ::setuid(UNPRIVILEGED_ID) != 0
            || ::setuid(0) == 0)
            ::_exit(126);
    });
    // Root's own runtime folder is not the child's.
    QProcessEnvironment environment =
        process.processEnvironment().isEmpty() ? QProcessEnvironment::systemEnvironment() : process.processEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    process.setProcessEnvironment(environment);
}

ChildRun rerun_unprivileged(const char* test_function, const char* data_tag)
{
    QString selection = QString::fromLatin1(test_function);
    if (data_tag && *data_tag)
        selection += QLatin1Char(':') + QString::fromUtf8(data_tag);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(CHILD_MARK), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    drop_privileges_in_child(child);
    // The child may not be able to enter the test's own working folder.
    child.setWorkingDirectory(QDir::tempPath());
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {selection});
    ChildRun run;
    if (!child.waitForFinished(300000)) {
        child.kill();
        child.waitForFinished();
        run.output = QStringLiteral("the unprivileged child did not finish\n");
    }
    run.output += QString::fromLocal8Bit(child.readAll());
    run.passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!run.passed)
        run.output = QStringLiteral("unprivileged child failed (exit code %1):\n").arg(child.exitCode()) + run.output;
    return run;
}

bool give_to_unprivileged(const QString& path)
{
    if (::geteuid() != 0)
        return true;
    bool ok = ::lchown(QFile::encodeName(path).constData(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0 && ok;
    return ok;
}

} // namespace velmoran::test
