/*
 * Checks the crash report that error_handler keeps: the layout of an entry, the opening entry,
 * rotation at the size limit, and what a dying process leaves behind. Part of the tests call
 * error_handler inside the test process and read the files under get_paths(); they share that
 * folder, so cleanup() closes the handles and empties it between tests. A real crash would take
 * the test runner with it, so for those cases run_child() starts this same binary again with
 * --dying-child and a storage folder of its own. main() hands such a call to run_dying_child(),
 * and the parent reads the report and the log once the child is gone.
 */
#include "app_paths.h"
#include "core/error_handler.h"
#include "support/temp_storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

using namespace velmoran;

namespace {

// The rotation tests build files from this constant, so they follow it when the limit changes.
constexpr qint64 LIMIT = error_handler::CRASH_REPORT_MAX_BYTES;

// A missing or unreadable file reads as empty, so it shows up as a failed content check in the
// calling test.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed check here leaves this helper only: the test is marked as failed, but the calling slot
// goes on.
void write_file(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

// Also removes subfolders, such as the one the failed-rotation test puts in the way of a backup,
// and makes the folder again for the next test.
void clear_logs()
{
    QDir(get_paths().logs_dir).removeRecursively();
    QDir().mkpath(get_paths().logs_dir);
}

// What a child process of this test does before it dies; the parent reads its crash report.
[[noreturn]] void run_dying_child(const char* mode)
{
    // No core file: the crash report is what is looked at.
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Logging is set up too because the parent also looks for the critical line in velmoran.log.
    error_handler::setup_logging();
    error_handler::enable_crash_reporting();
    error_handler::install_global_exception_hook();
    if (std::strcmp(mode, "segv") == 0) {
        // Both the pointer and its target are volatile, so the compiler can neither assume the
        // null nor drop the write. The fault address is then 0x0, which the parent looks for.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    } else {
        // A plain thread whose failure nothing catches: the process ends through std::terminate.
        std::thread([] { throw std::runtime_error("escaped the thread"); }).join();
    }
    // Reached only if the child survived its own fault. The ordinary exit then fails the parent's
    // check for CrashExit.
    std::_Exit(0);
}

} // namespace

class TestCrashReport : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;

    // Runs this test binary as a child that dies in `mode`, with its own storage root.
    QString run_child(const QString& mode, QProcess::ExitStatus& status)
    {
        QTemporaryDir* root = new QTemporaryDir;
        root->setAutoRemove(true);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Keeps the child's report and log out of the parent's folder, which the parent's own
        // tests read and clear.
        env.insert(QStringLiteral("VELMORAN_HOME"), root->path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--dying-child"), mode});
        if (!child.waitForFinished(60000))
            child.kill();
        status = child.exitStatus();
        const QByteArray report = read_all(root->path() + QStringLiteral("/logs/crash_report.log"));
        const QByteArray log = read_all(root->path() + QStringLiteral("/logs/velmoran.log"));
        // Deleting the object removes the folder with its files, so both have to be read before
        // this.
        delete root;
        return QString::fromUtf8(report) + QStringLiteral("\n\n=== log ===\n") + QString::fromUtf8(log);
    }

private Q_SLOTS:
    // cleanup() runs only after a test, so the first test gets its empty folder from here.
    void initTestCase() { clear_logs(); }

    void cleanup()
    {
        // Handles go before the files: one left open would send the next test's output to a file
        // that has been removed.
        error_handler::release_runtime_file_handles();
        clear_logs();
    }

    void entries_have_the_report_layout()
    {
        // The blank, tab and line feeds at the end of the details are cut down to one line feed,
        // while the indent of the second line has to stay.
        error_handler::_write_crash_report(QStringLiteral("Something failed"),
                                           QStringLiteral("first line\n  second line \t\n\n"));
        const QString text = QString::fromUtf8(read_all(get_paths().crash_report_path));
        const QRegularExpression entry(QStringLiteral(
            R"(^\n={80}\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - Something failed\n-{80}\nfirst line\n  second line\n$)"));
        QVERIFY2(entry.match(text).hasMatch(), qPrintable(text));
    }

    void enabling_appends_the_opening_entry_once()
    {
        write_file(get_paths().crash_report_path, "earlier\n");
        QCOMPARE(error_handler::enable_crash_reporting(), get_paths().crash_report_path);
        // A second call in the same process must add nothing, which the count of 1 below checks.
        error_handler::enable_crash_reporting();
        const QString text = QString::fromUtf8(read_all(get_paths().crash_report_path));
        QVERIFY(text.startsWith(QStringLiteral("earlier\n\n=====")));
        QCOMPARE(text.count(QStringLiteral(" - Crash reporting enabled\n")), 1);
        QVERIFY(text.endsWith(QStringLiteral("\nFatal faults of this process will be appended to this file.\n")));
    }

    // The limit itself already rotates; LIMIT - 1 is the largest size that does not.
    void rotated_at_start_only_from_the_limit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("at the limit") << LIMIT << true;
        QTest::newRow("one byte short") << LIMIT - 1 << false;
    }

    void rotated_at_start_only_from_the_limit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        const QString path = get_paths().crash_report_path;
        write_file(path, QByteArray(size, 'x'));
        write_file(path + QStringLiteral(".1"), "backup one");
        write_file(path + QStringLiteral(".2"), "backup two");

        error_handler::enable_crash_reporting();

        if (rotated) {
            // Each file moves up by one: the report becomes .1, the old .1 becomes .2, and the old
            // .2 is dropped, so there are at most two backups.
            QCOMPARE(QFileInfo(path + QStringLiteral(".1")).size(), size);
            QCOMPARE(read_all(path + QStringLiteral(".2")), QByteArray("backup one"));
            QVERIFY(!QFile::exists(path + QStringLiteral(".3")));
            QVERIFY(read_all(path).startsWith("\n====="));
        } else {
            // The opening entry is appended, which may take the file past the limit; size is
            // judged at the start, before that entry.
            QVERIFY(QFileInfo(path).size() > size);
            QCOMPARE(read_all(path + QStringLiteral(".1")), QByteArray("backup one"));
            QCOMPARE(read_all(path + QStringLiteral(".2")), QByteArray("backup two"));
        }
    }

    void a_failed_rotation_is_logged_and_the_start_goes_on()
    {
        error_handler::setup_logging();
        const QString path = get_paths().crash_report_path;
        write_file(path, QByteArray(LIMIT, 'x'));
        // A backup that cannot be deleted stops the rotation.
        QVERIFY(QDir().mkpath(path + QStringLiteral(".2/blocker")));

        QCOMPARE(error_handler::enable_crash_reporting(), path);

        QVERIFY(!QFile::exists(path + QStringLiteral(".1")));
        // The full report stays where it was and the opening entry goes to its end, although the
        // file is already at the limit.
        QVERIFY(read_all(path).startsWith(QByteArray(LIMIT, 'x')));
        QVERIFY(read_all(path).contains("Crash reporting enabled"));
        const QByteArray log = read_all(get_paths().log_path);
        QVERIFY2(log.contains("[ERROR] core.error_handler — Unable to rotate crash report: " + path.toUtf8()), log.constData());
    }

    void a_segmentation_fault_leaves_its_stack_in_the_report()
    {
        QProcess::ExitStatus status;
        const QString report = run_child(QStringLiteral("segv"), status);
        // CrashExit means that the child died of a signal; a handler that ended the process with
        // an exit code would give NormalExit.
        QCOMPARE(status, QProcess::CrashExit);
        QVERIFY2(report.contains(QStringLiteral(" - Crash reporting enabled\n")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("Fatal signal 11: SIGSEGV (segmentation fault) at address 0x0\n")),
                 qPrintable(report));
        // The stack reaches past the handler into the code that faulted, which lives in this binary.
        const QString binary = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        const qsizetype dump = report.indexOf(QStringLiteral("faulting thread (most recent call first):"));
        QVERIFY(dump >= 0);
        // A frame is the file name of the binary followed by an opening parenthesis. The search
        // starts at the heading of the dump, so a mention before it does not count.
        QVERIFY2(report.indexOf(binary + QLatin1Char('('), dump) > dump, qPrintable(report));
    }

    void a_failure_that_reaches_terminate_is_recorded()
    {
        QProcess::ExitStatus status;
        const QString report = run_child(QStringLiteral("terminate"), status);
        QCOMPARE(status, QProcess::CrashExit);
        const qsizetype entry = report.indexOf(QStringLiteral(" - Unhandled exception\n"));
        QVERIFY2(entry >= 0, qPrintable(report));
        QVERIFY(report.indexOf(QStringLiteral("std::runtime_error: escaped the thread"), entry) > entry);
        // std::terminate ends in abort, so the entry for the exception comes first and the one for
        // signal 6 after it.
        QVERIFY(report.indexOf(QStringLiteral("Fatal signal 6: SIGABRT"), entry) > entry);
        QVERIFY(report.contains(QStringLiteral("[CRITICAL] core.error_handler — Unhandled exception; the process ends:\n"
                                               "std::runtime_error: escaped the thread")));
    }
};

int main(int argc, char** argv)
{
    // Decided before QtTest sees the arguments, which it would not know. run_dying_child() does
    // not return, so the child runs no tests.
    if (argc > 2 && std::strcmp(argv[1], "--dying-child") == 0)
        run_dying_child(argv[2]);
    QCoreApplication app(argc, argv);
    TestCrashReport test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_crash_report.moc"
