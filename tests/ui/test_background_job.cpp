#include "ui/background_job.h"
#include "util/thread_priority.h"

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace velmoran;

namespace {

int own_niceness()
{
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

} // namespace

class TestBackgroundJob : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A job's thread yields to the GUI thread, whose own priority stays as it was: with more busy
    // workers than cores, equal shares starve the thread that paints.
    void a_job_runs_below_the_gui_threads_priority()
    {
        const int gui_before = own_niceness();
        QObject context;
        std::atomic<int> job_niceness{-100};
        std::atomic<bool> step_on_gui_thread{false};
        bool stepped = false;
        run_background_job(&context, QStringLiteral("priority"), [&](const std::atomic<bool>&) -> GuiStep {
            job_niceness = own_niceness();
            return [&] {
                step_on_gui_thread = QThread::currentThread() == qApp->thread();
                stepped = true;
            };
        });
        QTRY_VERIFY_WITH_TIMEOUT(stepped, 10000);
        QVERIFY(step_on_gui_thread);
        QVERIFY2(job_niceness > gui_before, qPrintable(QStringLiteral("job %1, GUI %2").arg(job_niceness.load()).arg(gui_before)));
        QCOMPARE(own_niceness(), gui_before);
    }

    // Called on the GUI thread it changes nothing; on a worker it lowers once and never raises,
    // so a pool thread reused by many jobs keeps one level, and a thread the worker starts inherits it.
    void lowering_is_for_workers_only_and_only_once()
    {
        const int gui_before = own_niceness();
        lower_current_thread_priority();
        QCOMPARE(own_niceness(), gui_before);

        int first = 0;
        int second = 0;
        int child = 0;
        std::thread worker([&] {
            lower_current_thread_priority();
            first = own_niceness();
            lower_current_thread_priority();
            second = own_niceness();
            std::thread([&] { child = own_niceness(); }).join();
        });
        worker.join();
        QVERIFY(first > gui_before);
        QCOMPARE(second, first);
        QCOMPARE(child, first);
    }
};

QTEST_MAIN(TestBackgroundJob)
#include "test_background_job.moc"
