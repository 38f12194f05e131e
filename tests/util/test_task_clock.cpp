/*
 * Checks that queued_ns_from takes the queueing time from a statistics file or refuses it, and
 * that TaskClock leaves out the time a thread spent waiting for a processor. The first test writes
 * small files of its own; the second makes threads compete for one processor and compares
 * elapsed() with wall(). That second test depends on order: the rivals must be spinning before the
 * clock starts, and joined before anything is checked.
 */
#include "util/task_clock.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

using namespace velmoran;
using namespace std::chrono_literals;

namespace {

// Returns false when the system refuses, for instance for a processor outside the allowed set.
bool pin_to(int cpu, pthread_t thread = pthread_self())
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

} // namespace

class TestTaskClock : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scheduler_statistics_are_read_or_refused_data()
    {
        // The second field is the one wanted: "27554677 2046835 5" gives 2046835. An expected -1
        // stands for a refusal, which no accepted value can be mistaken for, since negative fields
        // are refused too.
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<qint64>("queued");
        QTest::newRow("three fields") << QByteArray("27554677 2046835 5\n") << qint64(2046835);
        QTest::newRow("nothing queued") << QByteArray("1000 0 1\n") << qint64(0);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
        QTest::newRow("one field") << QByteArray("27554677\n") << qint64(-1);
        QTest::newRow("words") << QByteArray("not a statistic\n") << qint64(-1);
        QTest::newRow("negative") << QByteArray("5 -3 1\n") << qint64(-1);
    }
    void scheduler_statistics_are_read_or_refused()
    {
        QFETCH(QByteArray, contents);
        QFETCH(qint64, queued);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("schedstat"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        const std::optional<std::int64_t> read = queued_ns_from(QFile::encodeName(path).toStdString());
        QCOMPARE(read.value_or(-1), queued);
        QVERIFY(!queued_ns_from(QFile::encodeName(folder.filePath(QStringLiteral("missing"))).toStdString()));
    }

    // Sharing one processor with three busy threads, a busy thread has about a quarter of the
    // time that passes; asleep, it has all of it (a hung task is still stopped; a millisecond
    // goes to rounding).
    void only_the_time_a_task_had_counts()
    {
        if (!queued_ns_from("/proc/thread-self/schedstat"))
            QSKIP("the system keeps no scheduler statistics");
        // The old mask serves twice: the shared processor is picked from it, because pinning to
        // one outside it would fail, and it is put back afterwards.
        cpu_set_t before;
        QCOMPARE(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before))
            ++cpu;
        QVERIFY(pin_to(cpu));

        std::atomic<bool> stop{false};
        std::atomic<int> spinning{0};
        std::vector<std::thread> rivals;
        for (int i = 0; i < 3; ++i) {
            rivals.emplace_back([&, cpu] {
                // Pinning comes before the count, so the wait below does not end while a rival has
                // yet to ask for the shared processor.
                pin_to(cpu);
                spinning.fetch_add(1);
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
        }
        while (spinning.load() < 3)
            std::this_thread::yield();
        const TaskClock busy = TaskClock::current_thread();
        while (busy.wall() < 600ms) {
        }
        const auto busy_had = busy.elapsed();
        const auto busy_wall = busy.wall();
        // The rivals are stopped and joined before the next check, because a failing check returns
        // from the test and destroying a joinable std::thread terminates the program.
        stop = true;
        for (std::thread& rival : rivals)
            rival.join();
        QVERIFY(pthread_setaffinity_np(pthread_self(), sizeof(before), &before) == 0);
        // Passes when the thread had under three quarters of the time: of 600 ms a fair share is
        // about 150, and anything below 450 is accepted, which leaves room for uneven scheduling.
        QVERIFY2(busy_had * 4 < busy_wall * 3,
                 qPrintable(QStringLiteral("%1 of %2 ms").arg(busy_had.count()).arg(busy_wall.count())));

        const TaskClock asleep = TaskClock::current_thread();
        std::this_thread::sleep_for(300ms);
        QVERIFY2(asleep.elapsed() >= 299ms, qPrintable(QString::number(asleep.elapsed().count())));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestTaskClock test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_task_clock.moc"
