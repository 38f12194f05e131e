#include "core/shutdown_list.h"
#include "core/single_instance.h"
#include "support/temp_storage.h"
#include "ui/startup.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace velmoran;
using namespace std::chrono_literals;

namespace {

struct ChildOutcome {
    bool exited = false;
    int exit_code = -1;
    qint64 elapsed_ms = 0;
    QByteArray standard_error;
};

// Runs the end of the start sequence in a child process that holds the instance lease and one
// registered thread, which either honours the stop or sleeps through it.
ChildOutcome end_with_a_registered_thread(const QString& root, bool honours_stop)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        SingleInstanceCoordinator coordinator(root);
        if (!coordinator.acquire().is_primary)
            ::_exit(90);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto registration = shutdown::register_thread(QStringLiteral("stubborn worker"), [stop] { *stop = true; });
        std::thread([stop, registration, honours_stop] {
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < until && !(honours_stop && *stop))
                std::this_thread::sleep_for(10ms);
            registration->finish();
        }).detach();
        startup::_end_after_event_loop(3, coordinator);
        // Everything ended: the caller's ordinary end follows, as the desktop entry does it.
        coordinator.close();
        ::_exit(4);
    }
    ::close(pipe_fds[1]);
    ChildOutcome outcome;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // Only a hang gets here: the stubborn thread alone would end the child after 60 s.
        if (timer.elapsed() > 180000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    outcome.elapsed_ms = timer.elapsed();
    outcome.exited = WIFEXITED(status);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        outcome.standard_error.append(buffer, n);
    ::close(pipe_fds[0]);
    return outcome;
}

} // namespace

class TestStartupExit : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;

private Q_SLOTS:
    void the_process_ends_within_the_budget_with_the_lease_free_data()
    {
        QTest::addColumn<bool>("honours_stop");
        QTest::addColumn<qint64>("min_ms");
        QTest::addColumn<bool>("logged");
        QTest::addColumn<int>("exit_code");
        // 4: the function returned and the ordinary end followed; 3: it ended the process itself,
        // which only the budget does (the stubborn thread would go on for a minute). A busy
        // machine can only make the end later, so only the budget's lower edge is checked.
        QTest::newRow("thread stops") << true << qint64(0) << false << 4;
        QTest::newRow("thread ignores the stop") << false << qint64(4900) << true << 3;
    }

    void the_process_ends_within_the_budget_with_the_lease_free()
    {
        QFETCH(bool, honours_stop);
        QFETCH(qint64, min_ms);
        QFETCH(bool, logged);
        QFETCH(int, exit_code);
        const ChildOutcome outcome = end_with_a_registered_thread(_root.path(), honours_stop);
        QVERIFY2(outcome.exited, outcome.standard_error.constData());
        QCOMPARE(outcome.exit_code, exit_code);
        QVERIFY2(outcome.elapsed_ms >= min_ms,
                 qPrintable(QString::number(outcome.elapsed_ms)));
        QCOMPARE(outcome.standard_error.contains("A stubborn worker thread was still running at exit"), logged);
        // The lease went with the process: a new instance becomes the primary at once.
        SingleInstanceCoordinator next(_root.path());
        QVERIFY(next.acquire().is_primary);
        next.close();
    }
};

QTEST_GUILESS_MAIN(TestStartupExit)
#include "test_startup_exit.moc"
