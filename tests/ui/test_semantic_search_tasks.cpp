// The search window's threads with the real worker client on the tiny test models: one client and
// one worker process across runs of a model, the switch to another model, preflight hits, cancels
// before and during a worker request, the order of the outcome signals, misuse while running, the
// thread's database connection, the idle release and the window's shutdown. Also the one-shot task.

#include "app_paths.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_search_dialog.h"
#include "util/errors.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>
#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Drives search threads from the GUI thread through whole runs and compares the recorded outcome
// signals, worker process ids, client state and database connection counts with what each scenario
// expects. A task gets its signal recorder first, then an operation and perhaps a preflight, and
// run() starts it, waits and pumps events until its signals have arrived. Operations execute on
// the task's thread and hand results back through signals or captured variables. Process checks
// read /proc, so they need a Linux-style system. The last scenario drives the same kind of task
// through the dialog and its timers.
bool process_exists(qint64 pid)
{
    return pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// Records the order of a task's signals as they arrive on the GUI thread.
template <typename Task>
QStringList record_order(Task* task)
{
    // The list lives on the heap and its address travels in the task's dynamic property, so
    // order_of can find it from a plain QObject pointer. It is freed when the task is destroyed; a
    // reference into it must not outlive the task.
    auto* order = new QStringList;
    // With the task as context object, a signal emitted on the search thread is queued to the
    // thread the task object lives in. The list is therefore touched by one thread only and needs
    // no lock, but entries appear only once that thread processes events.
    QObject::connect(task, &Task::succeeded, task, [order] { *order << QStringLiteral("succeeded"); });
    QObject::connect(task, &Task::failed, task, [order](const QString& e) { *order << QStringLiteral("failed:") + e; });
    QObject::connect(task, &Task::cancelled_signal, task, [order] { *order << QStringLiteral("cancelled"); });
    QObject::connect(task, &QThread::finished, task, [order] { *order << QStringLiteral("finished"); });
    task->setProperty("order", QVariant::fromValue(reinterpret_cast<quintptr>(order)));
    QObject::connect(task, &QObject::destroyed, [order] { delete order; });
    return {};
}

// Requires an earlier record_order on the same task: without the property the value is 0 and the
// dereference is invalid. Returns a copy, so a caller can keep a snapshot while later signals
// extend the list.
QStringList order_of(QObject* task)
{
    return *reinterpret_cast<QStringList*>(task->property("order").value<quintptr>());
}

// An operation that embeds one text and reports the process that served it.
_PersistentSemanticSearchTask::Operation embed_and_report()
{
    return [](SemanticWorker& worker, const SemanticTaskCancel&) -> QVariant {
        // A new text every time, so that no answer comes from the client's embedding cache.
        static std::atomic<int> asked{0};
        // The counter is shared by every operation this function hands out, so texts stay distinct
        // across tasks and test slots, for example "... planned 1", then "... planned 2". A
        // repeated text could be answered without a request and would prove nothing about the
        // process.
        worker.embed({QStringLiteral("how were the sessions planned %1").arg(++asked)}, true);
        return QVariant(static_cast<SemanticWorkerClient&>(worker).worker_pid());
    };
}

} // namespace

// Qt Test calls the private slots in declaration order, initTestCase first. The storage root is a
// member, so it exists before the first slot and outlasts them all.
class TestSemanticSearchTasks : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;

    // Runs one configured run to its end and returns the signal order.
    QStringList run(_PersistentSemanticSearchTask& task)
    {
        // The recorder accumulates over all runs of a task, so the length before the start marks
        // where this run begins. With 2 entries from an earlier run, mid(2) returns just the new
        // ones.
        const QStringList before = order_of(&task);
        task.start();
        // wait() blocks the GUI thread without processing events, so the queued signals are still
        // undelivered when it returns. The "timeout" entry matches no expected list and makes the
        // caller's comparison fail.
        if (!task.wait(60000))
            return {QStringLiteral("timeout")};
        // Pumps events until this run's "finished" is recorded. The size check is needed because
        // the last entry of an earlier run is also "finished" and would end the loop at once. If
        // the deadline passes, the incomplete list is returned.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()
               && !(order_of(&task).size() > before.size() && order_of(&task).last() == QLatin1String("finished")))
            QTest::qWait(5);
        return order_of(&task).mid(before.size());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        install_tiny_semantic_models(get_paths());
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
    }

    void runs_share_one_client_per_model()
    {
        _PersistentSemanticSearchTask task;
        record_order(&task);
        QVariant last;
        // Delivered through the GUI thread's event queue like the recorder's entries. "finished"
        // is queued after "succeeded", so the value is up to date once run() has seen the end of
        // the run.
        connect(&task, &_PersistentSemanticSearchTask::succeeded, this, [&](const QVariant& v) { last = v; });
        const int connections = DatabaseManager::open_connection_count();
        const auto touch_database = [] { DatabaseManager::connect(); };

        // Opens a database connection on the search thread. The count compared after the run
        // equals the one taken before it only if the thread's connection is closed again by then.
        task.configure(SemanticModelCode::E5L_QINT8, [&](SemanticWorker& w, const SemanticTaskCancel& c) {
            touch_database();
            return embed_and_report()(w, c);
        });
        QCOMPARE(run(task), (QStringList{QStringLiteral("succeeded"), QStringLiteral("finished")}));
        const qint64 first_pid = last.toLongLong();
        QVERIFY(process_exists(first_pid));
        QCOMPARE(DatabaseManager::open_connection_count(), connections);

        task.configure(SemanticModelCode::E5L_QINT8, embed_and_report());
        run(task);
        QCOMPARE(last.toLongLong(), first_pid);

        // Another model: the first client is closed on the search thread before the second starts.
        task.configure(SemanticModelCode::BGEM3_FP32, embed_and_report());
        run(task);
        QVERIFY(last.toLongLong() != first_pid);
        // The retry allows for the delay between closing the client and the process vanishing; an
        // exited process keeps its /proc entry until its parent has reaped it.
        QTRY_VERIFY(!process_exists(first_pid));
        QCOMPARE(task.client_code(), std::optional<SemanticModelCode>(SemanticModelCode::BGEM3_FP32));

        // A preflight hit answers without touching the client.
        const qint64 second_pid = task.client_worker_pid();
        // Configured for a different model than the one the client holds, so a switch made before
        // the preflight is consulted would show up in the client code and process id below. An
        // operation that ran would record "failed:" instead of "succeeded".
        task.configure(SemanticModelCode::E5L_QINT8, [](SemanticWorker&, const SemanticTaskCancel&) -> QVariant {
            throw Error(QStringLiteral("the operation must not run"));
        });
        task.set_preflight([](const SemanticTaskCancel&) { return std::optional<QVariant>(QVariant(QStringLiteral("cached"))); });
        QCOMPARE(run(task), (QStringList{QStringLiteral("succeeded"), QStringLiteral("finished")}));
        QCOMPARE(last.toString(), QStringLiteral("cached"));
        QCOMPARE(task.client_code(), std::optional<SemanticModelCode>(SemanticModelCode::BGEM3_FP32));
        QCOMPARE(task.client_worker_pid(), second_pid);

        // The shutdown run closes the client; its process exits; no outcome signal.
        task.prepare_shutdown();
        QCOMPARE(run(task), QStringList{QStringLiteral("finished")});
        QVERIFY(task.last_run_was_shutdown);
        QVERIFY(!task.has_client());
        QTRY_VERIFY(!process_exists(second_pid));
        QCOMPARE(DatabaseManager::open_connection_count(), connections);
    }

    void a_preflight_hit_creates_no_client()
    {
        _PersistentSemanticSearchTask task;
        record_order(&task);
        task.configure(SemanticModelCode::E5L_QINT8, embed_and_report());
        task.set_preflight([](const SemanticTaskCancel&) { return std::optional<QVariant>(QVariant(1)); });
        QCOMPARE(run(task), (QStringList{QStringLiteral("succeeded"), QStringLiteral("finished")}));
        QVERIFY(!task.has_client());
    }

    void cancels_report_only_the_cancellation_data()
    {
        QTest::addColumn<QString>("where");
        // The second column is matched against literals in the test body. "returns" has no branch
        // of its own: it falls through to the plain cancel followed by a returned value.
        QTest::newRow("preflight hit after cancel") << "preflight_hit";
        QTest::newRow("operation returns after cancel") << "returns";
        QTest::newRow("operation raises after cancel") << "raises";
        QTest::newRow("during a worker request") << "worker";
    }

    void cancels_report_only_the_cancellation()
    {
        QFETCH(QString, where);
        _PersistentSemanticSearchTask task;
        record_order(&task);
        const int connections = DatabaseManager::open_connection_count();
        // Start a worker process first, so a cancel during a request has one to kill.
        task.configure(SemanticModelCode::E5L_QINT8, embed_and_report());
        run(task);
        const qint64 pid = task.client_worker_pid();
        QVERIFY(process_exists(pid));

        // Kept in a named variable because the worker row configures it again for each retry. It
        // captures the task and the row by reference, so both must outlive every run.
        const _PersistentSemanticSearchTask::Operation task_operation_copy =
            [&](SemanticWorker& worker, const SemanticTaskCancel&) -> QVariant {
            // Opens the thread's connection on this path too, so the count after the run covers
            // runs that end by cancellation or exception.
            DatabaseManager::connect();
            if (where == QLatin1String("worker")) {
                // Long texts keep the worker busy; the cancel arrives while a request waits.
                QStringList texts;
                // Each text is distinct and long: for i = 0, "passage 0 " has 10 characters,
                // repeated 60 times to 600.
                for (int i = 0; i < 4000; ++i)
                    texts << QStringLiteral("passage %1 ").arg(i).repeated(60);
                std::thread canceller([&task] {
                    QThread::msleep(150);
                    task.cancel();
                });
                // The thread must be joined on both paths, since destroying a joinable std::thread
                // terminates the program. Joining also keeps a late cancel inside this run instead
                // of letting it hit the next one. If embed completes first, the cancel has still
                // been made before the return, so the value 3 must not be reported.
                try {
                    worker.embed(texts, false);
                } catch (...) {
                    canceller.join();
                    throw;
                }
                canceller.join();
                return QVariant(3);
            }
            // Cancels from inside the operation, then still returns a value or throws. Neither the
            // 2 nor the late failure may surface; the cancellation replaces both.
            task.cancel();
            if (where == QLatin1String("raises"))
                throw Error(QStringLiteral("late failure"));
            return QVariant(2);
        };
        task.configure(SemanticModelCode::E5L_QINT8, task_operation_copy);
        if (where == QLatin1String("preflight_hit")) {
            // Set after configure, and it yields a hit although the cancel came first. The hit
            // must be dropped in favour of the cancellation.
            task.set_preflight([&](const SemanticTaskCancel&) {
                task.cancel();
                return std::optional<QVariant>(QVariant(1));
            });
        }
        QCOMPARE(run(task), (QStringList{QStringLiteral("cancelled"), QStringLiteral("finished")}));
        QCOMPARE(DatabaseManager::open_connection_count(), connections);
        if (where == QLatin1String("worker")) {
            // A cancel that lands between two requests stops before sending and leaves the process;
            // one that lands while a request waits kills it. Try until one landed inside.
            for (int attempt = 0; attempt < 8 && process_exists(pid); ++attempt) {
                // Gives a killed process time to disappear before deciding whether another attempt
                // is needed. If none of the 8 attempts hits a waiting request, the check after the
                // loop fails.
                QTest::qWait(200);
                if (!process_exists(pid))
                    break;
                const auto operation = task_operation_copy;
                task.configure(SemanticModelCode::E5L_QINT8, operation);
                QCOMPARE(run(task), (QStringList{QStringLiteral("cancelled"), QStringLiteral("finished")}));
            }
            QTRY_VERIFY(!process_exists(pid));
            // The client stays and its next request (of a text it has not cached) starts a new process.
            task.configure(SemanticModelCode::E5L_QINT8, [](SemanticWorker& worker, const SemanticTaskCancel&) {
                worker.embed({QStringLiteral("a text asked after the cancel")}, true);
                return QVariant();
            });
            QCOMPARE(run(task), (QStringList{QStringLiteral("succeeded"), QStringLiteral("finished")}));
            QVERIFY(task.client_worker_pid() > 0);
            QVERIFY(task.client_worker_pid() != pid);
            QVERIFY(process_exists(task.client_worker_pid()));
        }
    }

    void misuse_and_failures()
    {
        _PersistentSemanticSearchTask task;
        record_order(&task);
        QCOMPARE(run(task), (QStringList{QStringLiteral("failed:Semantic search task was not configured."),
                                         QStringLiteral("finished")}));
        // Returns the message of a thrown Error, or an empty string if the call went through, so a
        // misuse that is accepted fails the comparison. Other exception types pass on to the
        // caller.
        const auto message = [](const std::function<void()>& call) {
            try {
                call();
            } catch (const Error& e) {
                return e.message();
            }
            return QString();
        };
        // An empty operation is refused at the call, and the task stays unconfigured.
        QCOMPARE(message([&] { task.configure(SemanticModelCode::E5L_QINT8, {}); }),
                 QStringLiteral("Semantic search task was not configured."));
        // A preflight alone does not make the task runnable. It must not carry over into the next
        // configured run either: a hit there would report success and never reach "boom".
        task.set_preflight([](const SemanticTaskCancel&) { return std::optional<QVariant>(QVariant(1)); });
        QCOMPARE(run(task), (QStringList{QStringLiteral("failed:Semantic search task was not configured."),
                                         QStringLiteral("finished")}));
        // Holds the operation on the search thread while the three misuse calls are made, so they
        // meet a running task without depending on timing.
        std::atomic<bool> release{false};
        task.configure(SemanticModelCode::E5L_QINT8, [&](SemanticWorker&, const SemanticTaskCancel&) -> QVariant {
            while (!release.load())
                QThread::msleep(2);
            throw Error(QStringLiteral("boom"));
        });
        task.start();
        QCOMPARE(message([&] { task.configure(SemanticModelCode::E5L_QINT8, embed_and_report()); }),
                 QStringLiteral("A semantic search is already running."));
        QCOMPARE(message([&] { task.set_preflight({}); }), QStringLiteral("A semantic search is already running."));
        QCOMPARE(message([&] { task.prepare_shutdown(); }),
                 QStringLiteral("Cannot shut down a running semantic search worker."));
        release = true;
        QVERIFY(task.wait(10000));
        // Skips the two unconfigured runs above, which recorded 2 entries each, 2 + 2 = 4. It also
        // shows that the refused calls left the running operation's outcome unchanged. The retry
        // pumps the events that wait() left queued.
        QTRY_COMPARE(order_of(&task).mid(4), (QStringList{QStringLiteral("failed:boom"), QStringLiteral("finished")}));
    }

    void one_shot_task()
    {
        struct Case {
            const char* name;
            bool cancellable;
            bool cancel;
            bool raise;
            QStringList expected;
        };
        const QList<Case> cases{
            {"success", true, false, false, {QStringLiteral("succeeded"), QStringLiteral("finished")}},
            {"failure", true, false, true, {QStringLiteral("failed:bad"), QStringLiteral("finished")}},
            {"cancelled success", true, true, false, {QStringLiteral("cancelled"), QStringLiteral("finished")}},
            {"cancelled failure", true, true, true, {QStringLiteral("cancelled"), QStringLiteral("finished")}},
            {"not cancellable", false, true, false, {QStringLiteral("succeeded"), QStringLiteral("finished")}},
        };
        for (const Case& c : cases) {
            // The operation needs its own task to cancel it, but the task does not exist until the
            // operation has been passed to its constructor. The pointer is filled in before
            // start(), so the thread never sees it null.
            _SemanticTask* self = nullptr;
            QList<qint64> progress;
            bool saw_cancel = false;
            auto task = std::make_unique<_SemanticTask>(
                [&](const SemanticTaskProgress& report, const SemanticTaskCancel& cancelled) -> QVariant {
                    // Both amounts exceed 4294967296, so a progress path that narrowed them to 32
                    // bits would change them: 5368709120 would arrive as 1073741824. Reported
                    // before any cancel, so every case expects the same pair.
                    report(QStringLiteral("downloading"), 5368709120LL, 10737418240LL, QStringLiteral("file"));
                    if (c.cancel)
                        self->cancel();
                    saw_cancel = cancelled();
                    if (c.raise)
                        throw Error(QStringLiteral("bad"));
                    return QVariant(1);
                },
                nullptr, c.cancellable);
            self = task.get();
            record_order(task.get());
            connect(task.get(), &_SemanticTask::progress_changed, this,
                    [&](const QString&, qint64 current, qint64 total, const QString&) { progress << current << total; });
            task->start();
            QVERIFY(task->wait(10000));
            QTRY_VERIFY(!order_of(task.get()).isEmpty() && order_of(task.get()).last() == QLatin1String("finished"));
            QVERIFY2(order_of(task.get()) == c.expected, c.name);
            QCOMPARE(progress, (QList<qint64>{5368709120LL, 10737418240LL}));
            // Read after wait(), when the thread can no longer write it. In the last case cancel()
            // is called on a task that is not cancellable: true && false gives false, and the run
            // still succeeds.
            QCOMPARE(saw_cancel, c.cancel && c.cancellable);
        }
    }

    void window_idle_release_and_shutdown()
    {
        const qint64 project = ProjectManager::create_project(QStringLiteral("P"), QString(), QStringLiteral("apa7"));
        auto dialog = std::make_unique<SemanticSearchDialog>(project);
        // Lets the state check begun by the window finish first, so the searches below start from
        // a settled window.
        QVERIFY(QTest::qWaitFor([&] { return !dialog->state_checking(); }, 20000));
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, embed_and_report()));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->has_active_search(), 60000);
        QTRY_VERIFY(dialog->_search_idle_timer->isActive());
        const qint64 pid = dialog->_search_task->client_worker_pid();
        QVERIFY(process_exists(pid));

        // A run before the idle time stops the timer and reuses the process.
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, embed_and_report()));
        // Checked without a retry: the timer has to be stopped by the start itself, or it could
        // fire during the run.
        QVERIFY(!dialog->_search_idle_timer->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->has_active_search(), 60000);
        QCOMPARE(dialog->_search_task->client_worker_pid(), pid);

        // The idle timer's release is a shutdown run; it does not arm the timer again.
        QTRY_VERIFY(dialog->_search_idle_timer->isActive());
        // Stops the timer and calls the release directly, so the test neither waits for the
        // interval nor gets a second release from the timer.
        dialog->_search_idle_timer->stop();
        dialog->_release_idle_search_worker();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->_search_task->isRunning() && !dialog->_search_task->has_client(), 10000);
        QTRY_VERIFY(!process_exists(pid));
        // Processes events still queued from the finished run, giving a wrongly armed timer the
        // chance to show before the check.
        QTest::qWait(20);
        QVERIFY(!dialog->_search_idle_timer->isActive());

        // Shutting down an idle window that holds a client answers true within the deadline.
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, embed_and_report()));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->has_active_search(), 60000);
        const qint64 held = dialog->_search_task->client_worker_pid();
        // A true answer means the work is already done, so the client and process checks that
        // follow are made once, without retries.
        QVERIFY(dialog->shutdown_workers(3000));
        QVERIFY(!dialog->_search_task->has_client());
        QVERIFY(!process_exists(held));
        for (QTimer* timer : {dialog->_search_idle_timer, dialog->_component_state_timer, dialog->_search_animation_timer,
                              dialog->_search_wait_message_timer, dialog->_status_geometry_timer,
                              dialog->_status_geometry_settle_timer})
            QVERIFY(!timer->isActive());

        // With no wait, an idle thread holding a client starts its shutdown run and answers false.
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, embed_and_report()));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->has_active_search(), 60000);
        // The zero wait leaves no time for the client to close, so false here means still in
        // progress. The run continues on its own and is awaited below, because destroying a
        // QThread that is still running aborts the program.
        QVERIFY(!dialog->shutdown_workers(0));
        QVERIFY(dialog->_search_task->isRunning());
        QVERIFY(dialog->_search_task->wait(10000));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its generated moc code has to be included here,
// after the class definition.
QTEST_MAIN(TestSemanticSearchTasks)
#include "test_semantic_search_tasks.moc"
