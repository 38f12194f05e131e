/*
 * Tests that threads registered with `shutdown` are told to stop, waited for within one shared
 * budget, and dropped from the list once they finish. The list belongs to the whole process, so a
 * thread left by one test would show up in the next; `cleanup` therefore insists on a count of
 * zero. A log sink set before each test collects messages of warning level and above, which the
 * tests compare with what `join_all` returns.
 */
#include "core/log.h"
#include "core/shutdown_list.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace velmoran;
using namespace std::chrono_literals;

namespace {

// A registered thread that runs until it is told to stop (or, when stubborn, for `run_for`).
struct TestThread {
    std::atomic<bool> stop{false};
    std::atomic<bool> stop_requested{false};
    std::thread thread;

    TestThread(const QString& kind, bool stubborn, std::chrono::milliseconds run_for = 0ms)
    {
        // Registering before the thread starts means `running_count()` already includes it when
        // the constructor returns. The callback just sets a flag, which the loop sees within about
        // 5 ms.
        auto registration = shutdown::register_thread(kind, [this] { stop_requested = true; });
        thread = std::thread([this, registration, stubborn, run_for] {
            const auto until = std::chrono::steady_clock::now() + run_for;
            while (stubborn ? std::chrono::steady_clock::now() < until : !stop_requested.load())
                std::this_thread::sleep_for(5ms);
            registration->finish();
        });
    }
    // The join ends after `run_for` for a stubborn thread, but a cooperative one must have been
    // told to stop first, or this waits forever.
    ~TestThread() { thread.join(); }
};

} // namespace

class TestShutdownList : public QObject {
    Q_OBJECT

    std::mutex _mutex;
    QStringList _warnings;

private Q_SLOTS:
    void init()
    {
        _warnings.clear();
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString&) {
            if (level >= LogLevel::Warning) {
                std::lock_guard lock(_mutex);
                _warnings << message;
            }
        });
    }

    void cleanup()
    {
        logging::detach_sink();
        QCOMPARE(shutdown::running_count(), 0);
    }

    void an_empty_list_joins_at_once()
    {
        QVERIFY(shutdown::join_all(5000ms).isEmpty());
    }

    void every_thread_hears_the_stop_and_is_joined()
    {
        TestThread a(QStringLiteral("update check"), false);
        TestThread b(QStringLiteral("index build"), false);
        QCOMPARE(shutdown::running_count(), 2);
        QVERIFY(shutdown::join_all(5000ms).isEmpty());
        QVERIFY(a.stop_requested && b.stop_requested);
        QVERIFY(_warnings.isEmpty());
    }

    void one_budget_is_shared_and_stubborn_threads_are_logged_by_kind()
    {
        // Two threads that ignore the stop; the join gives up on both once the budget is spent (a
        // busy machine can only make that later, so only the lower bound is checked).
        TestThread a(QStringLiteral("model operation"), true, 1500ms);
        TestThread b(QStringLiteral("search"), true, 1500ms);
        TestThread c(QStringLiteral("update check"), false);
        QElapsedTimer timer;
        timer.start();
        QStringList left = shutdown::join_all(400ms);
        // The budget of 400 ms ends well before the 1500 ms both stubborn threads run, so neither
        // can have finished by then. The bound of 390 leaves 10 ms of slack.
        QVERIFY2(timer.elapsed() >= 390, qPrintable(QString::number(timer.elapsed())));
        // Sorted because the order in which `join_all` names the threads is not part of the check.
        left.sort();
        QCOMPARE(left, (QStringList{QStringLiteral("model operation"), QStringLiteral("search")}));
        {
            std::lock_guard lock(_mutex);
            QCOMPARE(_warnings.size(), 2);
            QVERIFY(_warnings.join(u'\n').contains(QStringLiteral("A search thread was still running at exit")));
        }
        // A late finish still leaves the list; the join after it has nothing to wait for.
        QTRY_COMPARE_WITH_TIMEOUT(shutdown::running_count(), 0, 3000);
        QVERIFY(shutdown::join_all(100ms).isEmpty());
    }

    void finish_is_idempotent_and_a_finished_entry_is_gone()
    {
        // No thread stands behind this entry: the registration alone counts as running until
        // `finish()`, and the second `finish()` must leave the count at 0.
        auto registration = shutdown::register_thread(QStringLiteral("start-up maintenance"));
        QCOMPARE(shutdown::running_count(), 1);
        QVERIFY(!registration->finished());
        registration->finish();
        registration->finish();
        QVERIFY(registration->finished());
        QCOMPARE(shutdown::running_count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestShutdownList)
#include "test_shutdown_list.moc"
