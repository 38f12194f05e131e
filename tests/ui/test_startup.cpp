/*
 * Checks the program's start-up from outside by running the built binary as a child process, and
 * tests the splitting of its command line directly in the test process. Each process test uses a
 * storage root inside its own temporary folder, handed over through VELMORAN_HOME, so runs share
 * no files. The desktop tests start the program and poll for a folder, a database file or a log
 * text that marks how far it has come. The tests with obstacles or leftovers prepare the root
 * before the start, then send SIGTERM and judge exit code, output and remaining files once the
 * process has ended.
 */
#include "ui/startup.h"

#include "support/unprivileged.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/wait.h>
#include <unistd.h>

using velmoran::startup::_desktop_arguments;

namespace {

// A file that is missing or cannot be opened reads as empty, so a caller can poll a log before the
// program has created it.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the missing parent folders first, because opening for writing creates only the file. The
// file is left empty and is closed when the QFile goes out of scope.
bool touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// The id of a process that has ended.
qint64 finished_process_id()
{
    // The child leaves through _exit, which skips exit handlers and the flushing of buffers copied
    // from the test process. waitpid then reaps it; without that a zombie would remain, and its id
    // would still count as an existing process.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The desktop program on a storage root of its own. The offscreen platform shows no dialog;
// "minimal" shows them and waits for a user, as a real start-up error does.
std::unique_ptr<QProcess> start_desktop(const QString& root, const QString& platform = QStringLiteral("offscreen"),
                                        bool unprivileged = false)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORAN_HOME"), root);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    process->setProcessEnvironment(env);
    // Has to come before start(), since it changes how the child will be launched.
    if (unprivileged)
        velmoran::test::drop_privileges_in_child(*process);
    // Returns without waiting for the program to be ready, so callers poll for a sign of progress.
    // If a failed check leaves a test early, the QProcess destructor kills a child that is still
    // running.
    process->start(QStringLiteral(VELMORAN_TEST_BINARY), {});
    return process;
}

// SIGTERM, then the exit; kills the process when it does not end in `timeout_ms`.
bool terminate_and_wait(QProcess& process, int timeout_ms)
{
    process.terminate();
    // waitForFinished also returns false for a process known to have ended already, so true means
    // that it ended after the signal, within the time allowed.
    if (process.waitForFinished(timeout_ms))
        return true;
    process.kill();
    process.waitForFinished(5000);
    // The process is gone by now, but false still reports that SIGTERM alone was not enough, which
    // fails the caller's QVERIFY.
    return false;
}

} // namespace

// QtTest runs the private slots as tests. A slot ending in _data fills a table for the slot of the
// same name, which then runs once per row and fetches its values by column name.
class TestStartup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void desktop_arguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("toolkit");
        QTest::addColumn<qint64>("restart_pid"); // 0: none

        // Even an empty list yields a program name, so the toolkit list has a first entry.
        QTest::newRow("no arguments") << QStringList{} << QStringList{"Velmoran"} << qint64(0);
        // The dropped flag stands between -style and its value; removing it must bring the two
        // together again.
        QTest::newRow("show-window dropped, order kept")
            << QStringList{"/usr/bin/velmoran", "-style", "--show-window", "fusion"}
            << QStringList{"/usr/bin/velmoran", "-style", "fusion"} << qint64(0);
        QTest::newRow("restart pid taken") << QStringList{"vm", "--restart-after-pid", "4242", "-x"}
                                           << QStringList{"vm", "-x"} << qint64(4242);
        // A refused value is still removed along with its flag: 0, -4 and "soon" vanish from the
        // toolkit list and give no process id, while the "a" after "soon" stays.
        QTest::newRow("zero pid") << QStringList{"vm", "--restart-after-pid", "0"} << QStringList{"vm"} << qint64(0);
        QTest::newRow("negative pid") << QStringList{"vm", "--restart-after-pid", "-4"} << QStringList{"vm"} << qint64(0);
        QTest::newRow("word as pid") << QStringList{"vm", "--restart-after-pid", "soon", "a"} << QStringList{"vm", "a"}
                                     << qint64(0);
        // Here --show-window stands where the process id belongs. Neither flag may reach the
        // toolkit, and "b" must not be taken as the id.
        QTest::newRow("flag as value") << QStringList{"vm", "--restart-after-pid", "--show-window", "b"}
                                       << QStringList{"vm", "b"} << qint64(0);
        // With no value after it, the flag is dropped alone and "c" before it is kept.
        QTest::newRow("flag last") << QStringList{"vm", "c", "--restart-after-pid"} << QStringList{"vm", "c"} << qint64(0);
        // 12 is accepted, "x" is refused, and 13 replaces 12. All six arguments after the program
        // name are consumed.
        QTest::newRow("last valid wins")
            << QStringList{"vm", "--restart-after-pid", "12", "--restart-after-pid", "x", "--restart-after-pid", "13"}
            << QStringList{"vm"} << qint64(13);
        QTest::newRow("value with blanks") << QStringList{"vm", "--restart-after-pid", " 77 "} << QStringList{"vm"}
                                           << qint64(77);
        // The switch is passed on as an ordinary argument when it is not directly after the
        // program name. The worker test below puts it there, and that does select worker mode.
        QTest::newRow("worker switch elsewhere is ordinary")
            << QStringList{"vm", "-a", "--semantic-worker"} << QStringList{"vm", "-a", "--semantic-worker"} << qint64(0);
    }

    void desktop_arguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, toolkit);
        QFETCH(qint64, restart_pid);
        const auto result = _desktop_arguments(arguments);
        QCOMPARE(result.toolkit_arguments, toolkit);
        // A missing id is read as 0, the value that the rows use for none.
        QCOMPARE(result.restart_pid.value_or(0), restart_pid);
    }

    // Worker mode decides before any storage, logging or toolkit: no display is needed and the
    // storage root is never created.
    void worker_mode_needs_nothing_of_the_desktop()
    {
        QTemporaryDir dir;
        // Only the parent folder exists at this point, so finding the root later would show that
        // the program made it.
        const QString root = dir.filePath(QStringLiteral("root"));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORAN_HOME"), root);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // An inherited platform setting such as offscreen would let a toolkit start without a
        // display and hide that it had been used.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(env);
        // The extra "x" makes the worker arguments invalid, so the process ends by itself with
        // code 2 instead of waiting for work.
        process.start(QStringLiteral(VELMORAN_TEST_BINARY), {QStringLiteral("--semantic-worker"), QStringLiteral("x")});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
        // Compares the whole output, so a stray line from logging or the toolkit fails the test
        // too.
        QCOMPARE(process.readAllStandardError(), QByteArray("Invalid semantic worker arguments.\n"));
        QVERIFY(!QFileInfo::exists(root));
    }

    void desktop_start_lays_out_the_storage_tree()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORAN_HOME"), root);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VELMORAN_TEST_BINARY), {});
        const QStringList expected = {"config", "data", "logs", "data/library", "data/index", "data/exports",
                                      "data/ocr/downloads", "data/ocr/staging", "data/ocr/runtimes", "data/ocr/models",
                                      "data/semantic/downloads", "data/semantic/staging", "data/semantic/models",
                                      "data/semantic/indexes"};
        // Waits for the last folder of the list; the loop then checks the others without waiting,
        // which relies on this one being made last.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(root + QStringLiteral("/data/semantic/indexes")).isDir(), 15000);
        for (const QString& relative : expected)
            QVERIFY2(QFileInfo(root + QLatin1Char('/') + relative).isDir(), qPrintable(relative));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/data/tessdata")));
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    void unwritable_log_files_do_not_stop_the_start_data()
    {
        QTest::addColumn<QString>("blocked"); // made unwritable, below the storage root
        QTest::addColumn<bool>("by_permission"); // a read-only folder rather than a folder in the way
        QTest::addColumn<QString>("warning");
        // The test creates the blocked path as a folder, so a folder sits where the program wants
        // to open a file.
        QTest::newRow("log file is a folder") << QStringLiteral("logs/velmoran.log") << false
                                              << QStringLiteral("logging to standard error only");
        QTest::newRow("crash report is a folder") << QStringLiteral("logs/crash_report.log") << false
                                                  << QStringLiteral("fatal faults will not be recorded");
        QTest::newRow("read-only log folder") << QStringLiteral("logs") << true
                                              << QStringLiteral("logging to standard error only");
    }

    // The program runs without its log, says so on standard error or in the log, and ends
    // normally when told to.
    void unwritable_log_files_do_not_stop_the_start()
    {
        QFETCH(QString, blocked);
        QFETCH(bool, by_permission);
        QFETCH(QString, warning);
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(root + QLatin1Char('/') + blocked));
        if (by_permission) {
            // Permission bits do not hold back root, so this row needs a child running as an
            // unprivileged user, who must be able to reach the binary.
            if (!velmoran::test::unprivileged_may_run(QStringLiteral(VELMORAN_TEST_BINARY)))
                QSKIP("the program lies in a folder closed to an unprivileged user");
            QVERIFY(velmoran::test::give_to_unprivileged(dir.path()));
            // Read and execute without write: the program can enter the folder and list it but
            // cannot create files there.
            QVERIFY(QFile::setPermissions(root + QLatin1Char('/') + blocked,
                                          QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                              | QFileDevice::ExeOther));
        }
        const auto process = start_desktop(root, QStringLiteral("offscreen"), by_permission);
        // The database is made at step 13, well after logging.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(root + QStringLiteral("/data/velmoran.db"))
                                     || process->state() == QProcess::NotRunning,
                                 20000);
        // The wait above also ends when the process exits, so an early death shows here without
        // using up the 20 seconds. The extra half second catches one that fails shortly after
        // making the database.
        QTest::qWait(500);
        QCOMPARE(process->state(), QProcess::Running);
        QVERIFY(terminate_and_wait(*process, 10000));
        // A process killed by the signal itself would report CrashExit; NormalExit shows that it
        // handled SIGTERM and left by its own path.
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        // Where the warning lands depends on what is blocked, so both places are joined. The log
        // part is empty when the log path is a folder.
        const QString told = QString::fromLocal8Bit(process->readAllStandardError())
                             + QString::fromUtf8(read_all(root + QStringLiteral("/logs/velmoran.log")));
        QVERIFY2(told.contains(warning), qPrintable(told));
        // Gives write permission back so that QTemporaryDir can delete what the folder holds.
        QFile::setPermissions(root + QLatin1Char('/') + blocked,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Temporary files of durable writes whose process was killed are cleared at start; one whose
    // writer still runs stays.
    void abandoned_temporary_files_are_removed_at_start()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        const QString gone = QString::number(finished_process_id());
        // The writer's process id follows ".json." in each name; what comes after it varies, with
        // one or two further fields before ".tmp".
        const QStringList abandoned = {
            QStringLiteral("config/.settings.json.%1.140213.tmp").arg(gone),
            QStringLiteral("data/.velmoran-instance.json.%1.5d1e0f3a.tmp").arg(gone),
            QStringLiteral("data/.storage_migration_marker.json.%1.1700000000.250000.tmp").arg(gone),
            QStringLiteral("data/ocr/.active.json.%1.77.tmp").arg(gone),
        };
        // Same folder and same pattern as the first abandoned file, differing only in the id. It
        // is the test's own, which stays alive throughout, so only the writer's state can decide
        // between the two.
        const QString running = QStringLiteral("config/.settings.json.%1.140213.tmp").arg(QCoreApplication::applicationPid());
        for (const QString& relative : abandoned + QStringList{running})
            QVERIFY(touch(root + QLatin1Char('/') + relative));

        const auto process = start_desktop(root);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(root + QStringLiteral("/data/velmoran.db"))
                                     || process->state() == QProcess::NotRunning,
                                 20000);
        QVERIFY(terminate_and_wait(*process, 10000));
        QCOMPARE(process->exitCode(), 0);
        // Checked after the process has ended, so no clearing can still be under way.
        for (const QString& relative : abandoned)
            QVERIFY2(!QFileInfo::exists(root + QLatin1Char('/') + relative), qPrintable(relative));
        QVERIFY(QFileInfo::exists(root + QLatin1Char('/') + running));
    }

    void terminate_during_a_start_up_error_dialog_data()
    {
        QTest::addColumn<bool>("database_blocked"); // else the settings file cannot be written
        QTest::addColumn<QString>("logged");        // written right before the dialog opens
        QTest::addColumn<int>("exit_code");
        // The two rows end differently: a database that cannot be used gives exit code 1, while
        // the failed settings write surfaces as an unhandled exception and gives 70.
        QTest::newRow("database cannot be opened") << true << QStringLiteral("The database file cannot be used") << 1;
        QTest::newRow("settings cannot be written") << false << QStringLiteral("Unhandled exception:") << 70;
    }

    // A start-up error dialog does not hold off SIGTERM: the process ends at once, through its
    // release steps (the instance files are gone).
    void terminate_during_a_start_up_error_dialog()
    {
        QFETCH(bool, database_blocked);
        QFETCH(QString, logged);
        QFETCH(int, exit_code);
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        if (database_blocked) {
            // A folder where the database file belongs.
            QVERIFY(QDir().mkpath(root + QStringLiteral("/data/velmoran.db")));
        } else {
            // A language spelt in capitals is written back at start, into a read-only folder.
            if (!velmoran::test::unprivileged_may_run(QStringLiteral(VELMORAN_TEST_BINARY)))
                QSKIP("the program lies in a folder closed to an unprivileged user");
            QVERIFY(QDir().mkpath(root + QStringLiteral("/config")));
            QFile settings(root + QStringLiteral("/config/settings.json"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write(R"({"language": "DE"})");
            settings.close();
            // Comes after the settings file is written and closed, so the handover finds the
            // finished file in place. The folder is made read-only last, since creating the file
            // needed write permission.
            QVERIFY(velmoran::test::give_to_unprivileged(dir.path()));
            QVERIFY(QFile::setPermissions(root + QStringLiteral("/config"),
                                          QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                              | QFileDevice::ExeOther));
        }
        const QString log = root + QStringLiteral("/logs/velmoran.log");

        // Only the settings row drops privileges; a folder in place of the database blocks any
        // user.
        const auto process = start_desktop(root, QStringLiteral("minimal"), !database_blocked);
        QTRY_VERIFY_WITH_TIMEOUT(read_all(log).contains(logged.toUtf8()) || process->state() == QProcess::NotRunning,
                                 20000);
        // The dialog waits for a user.
        QTest::qWait(1000);
        // Still running a second after the error was logged means that the dialog is holding the
        // process open.
        QCOMPARE(process->state(), QProcess::Running);

        QVERIFY(terminate_and_wait(*process, 60000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        // SIGTERM does not turn the failure into a success: the code stays that of the start-up
        // error, not the 0 of an ordinary termination.
        QCOMPARE(process->exitCode(), exit_code);
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/data/.velmoran-instance.json")));
        QFile::setPermissions(root + QStringLiteral("/config"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

// Runs the tests under a QCoreApplication, so the test program itself needs no display; the
// desktop toolkit is started only in the child processes.
QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
