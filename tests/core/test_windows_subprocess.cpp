/*
 * Checks how child processes are started without a console window and how a process id is probed
 * for life. The option tests call the Windows merge directly, then the public functions, which on
 * this platform hand options and program paths back as given. The other two tests start real Unix
 * programs: the probe is followed through a child's start, kill and end, and a detached start is
 * judged by the file its shell writes.
 */
#include "core/windows_subprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

#include <unistd.h>

using namespace velmoran;

class TestWindowsSubprocess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hidden_merge_hides_and_leaves_the_callers_record_alone()
    {
        ChildStartOptions caller;
        caller.startup_info = ChildStartupInfo{0x100, 1}; // SW_SHOWNORMAL
        // The merge has to drop CREATE_NEW_CONSOLE, because Windows ignores CREATE_NO_WINDOW when
        // both are set; the unrelated 0x200 bit must survive.
        caller.creation_flags = CREATE_NEW_CONSOLE | 0x200;
        const ChildStartOptions merged = detail::merge_windows_hidden_start_options(caller);
        QVERIFY(merged.startup_info.has_value());
        QCOMPARE(merged.startup_info->flags, 0x100u | STARTF_USESHOWWINDOW);
        QCOMPARE(merged.startup_info->show_window, SW_HIDE);
        QCOMPARE(*merged.creation_flags, 0x200u | CREATE_NO_WINDOW);
        QCOMPARE(caller.startup_info->show_window, quint16(1));
        QCOMPARE(*caller.creation_flags, CREATE_NEW_CONSOLE | 0x200u);

        const ChildStartOptions from_nothing = detail::merge_windows_hidden_start_options({});
        QCOMPARE(from_nothing.startup_info->flags, STARTF_USESHOWWINDOW);
        QCOMPARE(from_nothing.startup_info->show_window, SW_HIDE);
        QCOMPARE(*from_nothing.creation_flags, CREATE_NO_WINDOW);

        // Here no child has a console to hide: the options pass through as given.
        QVERIFY(!hidden_start_options().startup_info && !hidden_start_options().creation_flags);
        // Enabling twice must be as harmless as enabling once.
        enable_no_console_subprocess_for_windows();
        enable_no_console_subprocess_for_windows();
        const ChildStartOptions unchanged = merge_hidden_start_options(caller);
        QCOMPARE(unchanged.startup_info->flags, caller.startup_info->flags);
        QCOMPARE(*unchanged.creation_flags, *caller.creation_flags);
        QCOMPARE(resolve_no_console_program(QStringLiteral("/usr/bin/python3")), QStringLiteral("/usr/bin/python3"));
    }

    void liveness_probe()
    {
        QVERIFY(!is_process_running(0));
        QVERIFY(!is_process_running(-1));
        // This value does not fit a 32-bit pid_t: cut down to 32 bits it would become -1, which
        // kill() takes as a whole group of processes, not one.
        QVERIFY(!is_process_running(std::numeric_limits<qint64>::max()));
        QVERIFY(is_process_running(::getpid()));
        QVERIFY(is_process_running(::getppid()));

        QProcess sleeper;
        sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted(60000));
        const qint64 pid = sleeper.processId();
        QVERIFY(is_process_running(pid));
        QVERIFY(is_process_running(pid)); // the probe delivers nothing, so the process is still there
        QCOMPARE(sleeper.state(), QProcess::Running);
        sleeper.kill();
        QVERIFY(sleeper.waitForFinished(60000));
        // waitForFinished() has also reaped the child; until then a killed process keeps its id as
        // a zombie.
        QVERIFY(!is_process_running(pid));
    }

    void detached_start_passes_arguments_and_folder()
    {
        QTemporaryDir dir;
        // With -c the shell takes "sh" as $0 and "two words" as $1, so the blank shows that
        // arguments are not split again. The mv makes out.txt appear only once it is fully
        // written, so the wait below cannot read half a file.
        const DetachedStartResult result = start_detached_no_console(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("printf '%s|%s' \"$(pwd)\" \"$1\" > out.tmp && mv out.tmp out.txt"),
             QStringLiteral("sh"), QStringLiteral("two words")},
            dir.path());
        QVERIFY(result.started);
        QVERIFY(result.pid > 0);
        const QString out = dir.filePath(QStringLiteral("out.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The temporary path may contain symbolic links, which the shell's pwd can show resolved.
        QCOMPARE(QString::fromUtf8(file.readAll()), QDir(dir.path()).canonicalPath() + QStringLiteral("|two words"));

        const DetachedStartResult failed =
            start_detached_no_console(dir.filePath(QStringLiteral("no-such-program")), {}, dir.path());
        QVERIFY(!failed.started);
        QCOMPARE(failed.pid, 0);
    }
};

QTEST_GUILESS_MAIN(TestWindowsSubprocess)
#include "test_windows_subprocess.moc"
