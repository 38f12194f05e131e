/*
 * Drives a SemanticIndexCoordinator through its job queue from the test thread, with a scripted
 * build function in place of real indexing. Fixture joins the parts: SteeredBuilds blocks each
 * build until the test pushes a step, Recorder keeps what the coordinator publishes, and `now` is
 * the clock it reads. A test submits pairs of project and model, pushes progress, finish or raise,
 * and then waits in reaches(), idle() or report(), which keep the event loop turning. All builds
 * take their steps from one shared queue, so steps must be pushed in the order in which the jobs
 * will use them. Because submit() starts a job at once when nothing else runs, many checks follow
 * it without a wait.
 */
#include "app_paths.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_manifest.h"
#include "util/errors.h"
#include "support/temp_storage.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

using State = SemanticIndexJobState;
// The same two codes exist as strings here and as enum values further down, because the
// coordinator's calls accept either. Tests mix both forms to show that they name the same job.
const QString E5 = QStringLiteral("E5L_QINT8");
const QString BGE = QStringLiteral("BGEM3_FP32");

// A builder the test drives step by step from the GUI thread. Each build waits for the next
// step; a build that honours cancellation raises as soon as the flag is set.
class SteeredBuilds {
public:
    // One instruction for the waiting build. PROGRESS leaves the build running and ready for a
    // further step, while RETURN and RAISE end it, so each build consumes exactly one of those two
    // unless it is cancelled first.
    struct Step {
        enum Kind { PROGRESS, RETURN, RAISE } kind = RETURN;
        QString stage;
        int current = 0;
        int total = 0;
        QString text;
    };

    // Written by the test thread and read inside the build thread, hence atomic. With false the
    // build ignores the cancel flag and stays in place until a RETURN or RAISE step arrives, which
    // lets a test look at the cancelling state for as long as it needs.
    std::atomic<bool> honour_cancel{true};

    SemanticIndexBuildFunction function()
    {
        // The lambda holds a plain pointer to this object, so the object must outlive every build
        // that was started with it.
        return [this](qint64 project, const QString& code, const auto& progress, const auto& cancel) {
            {
                QMutexLocker lock(&_mutex);
                // Recorded before the first wait, so started() also lists builds that are still
                // blocked. The order is the order in which builds entered the function, for
                // example "1/E5L_QINT8" and then "2/E5L_QINT8".
                _started << QStringLiteral("%1/%2").arg(project).arg(code);
            }
            for (;;) {
                Step step;
                {
                    QMutexLocker lock(&_mutex);
                    while (_steps.empty()) {
                        // The flag is looked at only while no step is waiting. Steps pushed before
                        // a cancellation is noticed are therefore still carried out, and a queued
                        // RETURN wins over the cancel exception.
                        if (honour_cancel && cancel())
                            throw Error(QStringLiteral("Semantic search was cancelled."));
                        // Setting the cancel flag does not wake this condition, so the wait is cut
                        // to 5 ms and the flag is read again. An endless wait would hang a
                        // cancelled build that gets no further step.
                        _changed.wait(&_mutex, 5);
                    }
                    step = _steps.front();
                    _steps.pop_front();
                }
                // The lock is already gone at this point. Calling progress() with it held would
                // block push() and started() on the test thread for as long as the coordinator's
                // callback takes.
                if (step.kind == Step::PROGRESS)
                    progress(step.stage, step.current, step.total, step.text);
                else if (step.kind == Step::RAISE)
                    throw Error(step.text);
                else
                    return nlohmann::ordered_json{{"chunk_count", 1}};
            }
        };
    }

    void push(Step step)
    {
        QMutexLocker lock(&_mutex);
        _steps.push_back(std::move(step));
        _changed.wakeAll();
    }
    void progress(const QString& stage, int current, int total, const QString& detail = QStringLiteral("Source"))
    {
        push({Step::PROGRESS, stage, current, total, detail});
    }
    void finish() { push({Step::RETURN, {}, 0, 0, {}}); }
    void raise(const QString& text) { push({Step::RAISE, {}, 0, 0, text}); }

    QStringList started()
    {
        QMutexLocker lock(&_mutex);
        return _started;
    }

private:
    // Guards both the step queue and the list of started builds, which the test thread and the
    // build thread share.
    QMutex _mutex;
    QWaitCondition _changed;
    std::deque<Step> _steps;
    QStringList _started;
};

// Everything a coordinator published, in order.
struct Recorder {
    // Every progress_changed snapshot, including the final one of a job. Jobs that were cancelled
    // while still queued appear here but not in `finished`.
    QList<SemanticIndexProgressSnapshot> progress;
    QList<SemanticIndexProgressSnapshot> finished;
    QStringList order; // "progress:<state>" and "finished:<state>"
    int queue_changes = 0;

    explicit Recorder(SemanticIndexCoordinator& c)
    {
        // The connections have no context object, so the recorder's end does not break them. It
        // has to stay alive while the coordinator can still emit, which Fixture arranges by
        // shutting the coordinator down first.
        QObject::connect(&c, &SemanticIndexCoordinator::progress_changed, [this](const auto& s) {
            progress << s;
            order << QStringLiteral("progress:") + to_string(s.state);
        });
        QObject::connect(&c, &SemanticIndexCoordinator::job_finished, [this](const auto& s) {
            finished << s;
            order << QStringLiteral("finished:") + to_string(s.state);
        });
        QObject::connect(&c, &SemanticIndexCoordinator::queue_changed, [this] { ++queue_changes; });
    }
    // Picks one pair out of the mixed stream and keeps repeats: two progress reports while running
    // give RUNNING twice. A comparison with an exact list therefore also proves that no further
    // report was published.
    QList<State> states_of(qint64 project, SemanticModelCode model) const
    {
        QList<State> states;
        for (const auto& s : progress) {
            if (s.project_id == project && s.model_code == model)
                states << s.state;
        }
        return states;
    }
};

// Member order matters. Members are destroyed in reverse, so the coordinator goes before `builds`,
// whose address its build function holds. The recorder is connected during construction, before
// any submit, and so misses no QUEUED snapshot.
struct Fixture {
    SteeredBuilds builds;
    SemanticIndexCoordinator coordinator;
    Recorder recorder{coordinator};
    double now = 100.0;

    Fixture()
    {
        coordinator.set_build_function(builds.function());
        coordinator.set_clock([this] { return now; });
    }
    ~Fixture()
    {
        // A test may have left a build blocked with cancellation ignored. Turning it back on lets
        // that build raise at its next 5 ms check, so that shutdown() need not use up its five
        // seconds.
        builds.honour_cancel = true;
        coordinator.shutdown(5000);
    }
    // Waits until the stored snapshot of the pair is in `state`.
    bool reaches(qint64 project, SemanticModelCode model, State state, int ms = 60000)
    {
        // Polls the stored snapshot, so a state that comes and goes between two looks can be
        // missed; the recorder is the place to check for passing states. qWait() runs the event
        // loop, without which events for this thread would not be delivered. On timeout the result
        // is false, not a failed check.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            const auto s = coordinator.snapshot(project, model);
            if (s && s->state == state)
                return true;
            QTest::qWait(5);
        }
        return false;
    }
    bool idle(int ms = 60000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            if (!coordinator.is_busy())
                return true;
            QTest::qWait(5);
        }
        return false;
    }
    // Reports progress at the current fake time and waits until the coordinator has taken it.
    SemanticIndexProgressSnapshot report(const QString& stage, int current, int total)
    {
        // The count must be read before the step is pushed, or a report taken quickly would
        // already be included and the loop would wait for another. `now` has to be set before the
        // call. If the coordinator drops the report, the loop gives up after 5 s and returns the
        // previous snapshot, so callers that depend on it compare the values too.
        const qsizetype before = recorder.progress.size();
        builds.progress(stage, current, total);
        QElapsedTimer timer;
        timer.start();
        while (recorder.progress.size() == before && timer.elapsed() < 5000)
            QTest::qWait(2);
        return recorder.progress.isEmpty() ? SemanticIndexProgressSnapshot{} : recorder.progress.last();
    }
};

constexpr auto E5C = SemanticModelCode::E5L_QINT8;
constexpr auto BGEC = SemanticModelCode::BGEM3_FP32;

} // namespace

class TestSemanticIndexCoordinator : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;

private Q_SLOTS:
    void initTestCase() { QVERIFY(_root.isValid()); }

    void submitting_a_pair_twice_queues_it_once()
    {
        Fixture f;
        QVERIFY(f.coordinator.submit(1, E5));
        QVERIFY(!f.coordinator.submit(1, E5));
        QVERIFY(!f.coordinator.submit(1, E5C));
        // No wait comes before this check: with nothing else running, submit() publishes QUEUED
        // and RUNNING before it returns. The two refused calls add nothing to the list.
        QCOMPARE(f.recorder.states_of(1, E5C), (QList<State>{State::QUEUED, State::RUNNING}));
        const auto running = f.coordinator.snapshot(1, E5);
        QCOMPARE(running->detail, model_spec(E5C).display_name);
        // A running job that has not reported yet has no total, so there is no fraction instead of
        // a zero.
        QVERIFY(!running->fraction());

        // An unknown code is refused by the catalogue and changes nothing.
        const qsizetype published = f.recorder.progress.size();
        // Codes are case-sensitive, so the lower-case spelling counts as unknown. It must throw
        // before anything is published or queued for project 2.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, f.coordinator.submit(2, QStringLiteral("e5l_qint8")));
        QCOMPARE(f.recorder.progress.size(), published);
        QVERIFY(!f.coordinator.is_busy(2));

        f.builds.finish();
        QVERIFY(f.reaches(1, E5C, State::READY));
        QVERIFY(f.idle());
        // A finished pair can be submitted again.
        QVERIFY(f.coordinator.submit(1, E5));
        f.builds.finish();
        QVERIFY(f.reaches(1, E5C, State::READY));
    }

    void cancelling_pair_is_refused_and_never_restarted()
    {
        Fixture f;
        // With the flag ignored the build cannot end by itself, so CANCELLING lasts until finish()
        // is pushed and the refused submit below surely meets that state.
        f.builds.honour_cancel = false;
        QVERIFY(f.coordinator.submit(1, E5));
        QVERIFY(f.reaches(1, E5C, State::RUNNING));
        QVERIFY(f.coordinator.cancel(1));
        QCOMPARE(f.coordinator.snapshot(1)->state, State::CANCELLING);
        QVERIFY(!f.coordinator.submit(1, E5));
        QVERIFY(f.coordinator.is_busy(1, E5));

        // The build ignores the flag and completes: the end is still "cancelled".
        f.builds.progress(QStringLiteral("extracting"), 1, 2);
        f.builds.finish();
        QVERIFY(f.idle());
        QCOMPARE(f.coordinator.snapshot(1)->state, State::CANCELLED);
        // Gives a wrongly remembered second submit time to start. The refusal is final: the pair
        // is not kept for later, so the build function has been entered once.
        QTest::qWait(50);
        QCOMPARE(f.builds.started().size(), 1);
        QCOMPARE(f.recorder.states_of(1, E5C),
                 (QList<State>{State::QUEUED, State::RUNNING, State::CANCELLING, State::CANCELLED}));
        QCOMPARE(f.recorder.finished.size(), 1);
        QCOMPARE(f.recorder.finished.first().state, State::CANCELLED);
    }

    void queued_and_running_jobs_cancel_differently()
    {
        Fixture f;
        QVERIFY(f.coordinator.submit(1, E5));
        QVERIFY(f.coordinator.submit(1, BGE));
        QVERIFY(f.coordinator.submit(2, E5));
        // The first job is already running and is not counted here; project 1 is listed because of
        // its second model. Once that one is cancelled, the list shrinks to project 2 although
        // project 1 is still building.
        QCOMPARE(f.coordinator.queued_project_ids(), (QList<qint64>{1, 2}));
        QVERIFY(f.reaches(1, E5C, State::RUNNING));
        f.report(QStringLiteral("extracting"), 1, 4);

        // By model: only the second model of project 1 goes, at once and without job_finished.
        QVERIFY(f.coordinator.cancel(1, BGE));
        QCOMPARE(f.coordinator.snapshot(1, BGE)->state, State::CANCELLED);
        QCOMPARE(f.coordinator.snapshot(1, BGE)->detail, QString());
        QVERIFY(f.recorder.finished.isEmpty());
        QCOMPARE(f.coordinator.queued_project_ids(), (QList<qint64>{2}));
        QCOMPARE(f.coordinator.snapshot(1, E5C)->state, State::RUNNING);
        QVERIFY(!f.coordinator.cancel(3));

        // The running job keeps its progress while cancelling; later reports are ignored.
        QVERIFY(f.coordinator.cancel(1, E5));
        // A copy, so that the four checks below look at the same moment even though the job is
        // about to end.
        const auto cancelling = *f.coordinator.snapshot(1, E5C);
        QCOMPARE(cancelling.state, State::CANCELLING);
        QCOMPARE(cancelling.current, 1);
        QCOMPARE(cancelling.total, 4);
        QCOMPARE(cancelling.stage, QStringLiteral("extracting"));
        QVERIFY(f.coordinator.is_busy(2));
        QVERIFY(f.reaches(1, E5C, State::CANCELLED));
        QCOMPARE(f.coordinator.snapshot(1, E5C)->current, 1);

        // The next job starts only after the cancelled thread has ended.
        QVERIFY(f.reaches(2, E5C, State::RUNNING));
        // The job is published as running before its thread enters the build function.
        QTRY_COMPARE(f.builds.started(), (QStringList{QStringLiteral("1/E5L_QINT8"), QStringLiteral("2/E5L_QINT8")}));
        f.builds.raise(QStringLiteral("The project changed during the build."));
        QVERIFY(f.reaches(2, E5C, State::FAILED));
        QCOMPARE(f.coordinator.snapshot(2)->error, QStringLiteral("The project changed during the build."));
        // Two, not three: the cancelled running job and the failed one. The job cancelled in the
        // queue ended with a progress snapshot alone.
        QCOMPARE(f.recorder.finished.size(), 2);
    }

    void two_models_of_one_project_build_in_turn()
    {
        Fixture f;
        QVERIFY(f.coordinator.submit(1, E5));
        QVERIFY(f.coordinator.submit(1, BGE));
        QVERIFY(f.reaches(1, E5C, State::RUNNING));
        QCOMPARE(f.coordinator.snapshot(1, BGE)->state, State::QUEUED);
        f.report(QStringLiteral("extracting"), 2, 3);
        f.builds.finish();
        QVERIFY(f.reaches(1, BGEC, State::RUNNING));
        f.builds.finish();
        QVERIFY(f.reaches(1, BGEC, State::READY));
        QCOMPARE(f.builds.started(), (QStringList{QStringLiteral("1/E5L_QINT8"), QStringLiteral("1/BGEM3_FP32")}));

        // Progress first, then job_finished, for each job; "ready" completes the count.
        QCOMPARE(f.recorder.order.filter(QStringLiteral("ready")),
                 (QStringList{QStringLiteral("progress:ready"), QStringLiteral("finished:ready"),
                              QStringLiteral("progress:ready"), QStringLiteral("finished:ready")}));
        const auto ready = *f.coordinator.snapshot(1, E5C);
        // The last report was 2 of 3. Reaching READY lifts the count to the total, so the fraction
        // ends at 1.0 even when the build never reported its last unit.
        QCOMPARE(ready.current, 3);
        QCOMPARE(ready.total, 3);
        QCOMPARE(ready.fraction(), std::optional<double>(1.0));
        QCOMPARE(f.coordinator.snapshots(1).size(), 2);
        QCOMPARE(f.coordinator.snapshots(1).first().model_code, E5C);
    }

    void snapshot_of_a_project_prefers_running_then_queued_then_last_recorded()
    {
        Fixture f;
        QVERIFY(!f.coordinator.snapshot(1));
        QVERIFY(!f.coordinator.active_snapshot());
        QVERIFY(f.coordinator.submit(9, E5)); // keeps the build thread busy
        QVERIFY(f.reaches(9, E5C, State::RUNNING));
        // The order of these two submits fixes the first-recorded order for project 1: BGEM3_FP32,
        // then E5L_QINT8. The fallback at the end of the test depends on it.
        QVERIFY(f.coordinator.submit(1, BGE));
        QVERIFY(f.coordinator.submit(1, E5));
        QCOMPARE(f.coordinator.snapshot(1)->model_code, BGEC); // first queued
        QCOMPARE(f.coordinator.active_snapshot()->project_id, 9);

        f.builds.finish(); // 9 ends, 1/BGE runs
        QVERIFY(f.reaches(1, BGEC, State::RUNNING));
        QCOMPARE(f.coordinator.snapshot(1)->model_code, BGEC);
        f.builds.finish(); // 1/BGE ends, 1/E5 runs: running wins over the earlier record
        QVERIFY(f.reaches(1, E5C, State::RUNNING));
        QCOMPARE(f.coordinator.snapshot(1)->model_code, E5C);
        f.builds.finish();
        QVERIFY(f.idle());
        // Nothing live: the pair that comes last in first-recorded order, even when the other
        // pair was updated more recently.
        QCOMPARE(f.coordinator.snapshot(1)->model_code, E5C);
        // Running the earlier pair again updates its record in place and does not move it to the
        // end, so the fallback still gives the other model.
        QVERIFY(f.coordinator.submit(1, BGE));
        f.builds.finish();
        QVERIFY(f.reaches(1, BGEC, State::READY));
        QVERIFY(f.idle());
        QCOMPARE(f.coordinator.snapshot(1)->model_code, E5C);
        QVERIFY(!f.coordinator.active_snapshot());
        QVERIFY(!f.coordinator.is_busy());
    }

    void estimate_data()
    {
        // The first report is made at 0 and opens the stage. The bounds lie 20 percent either side
        // of the remaining time: 20 s left gives 16 and 24.
        QTest::addColumn<QList<double>>("times"); // report times, seconds after the stage began
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<int>("total");
        QTest::addColumn<qint64>("eta_min"); // -1: no estimate
        QTest::addColumn<qint64>("eta_max");

        // Steady 2 s per unit, 20 s in, 10 of 20 done: remaining 20 s.
        QTest::newRow("steady") << QList<double>{0, 14, 16, 18, 20} << QList<int>{0, 7, 8, 9, 10} << 20
                                << qint64(16) << qint64(24);
        QTest::newRow("before 15 seconds") << QList<double>{0, 2, 4, 6} << QList<int>{0, 1, 2, 3} << 20 << qint64(-1)
                                           << qint64(-1);
        // Seven units at 2 s and one at 6 s: the deviation is over half the mean.
        QTest::newRow("uneven") << QList<double>{0, 14, 16, 18, 24} << QList<int>{0, 7, 8, 9, 10} << 20 << qint64(-1)
                                << qint64(-1);
        // One unit left at 0.5 s: both bounds are held at 1 s.
        QTest::newRow("at least one second") << QList<double>{0, 15, 15.5, 16} << QList<int>{0, 30, 31, 32} << 33
                                             << qint64(1) << qint64(1);
        // 5 units at 0.625 s: 3.125 s remaining, 2.5 and 3.75 -> 2 and 4.
        QTest::newRow("half down to even") << QList<double>{0, 15, 15.625, 16.25, 16.875}
                                           << QList<int>{0, 24, 25, 26, 27} << 32 << qint64(2) << qint64(4);
        // 5 units at 1.25 s: 6.25 s remaining, 5.0 and 7.5 -> 5 and 8 (half to even).
        QTest::newRow("halves to even") << QList<double>{0, 15, 16.25, 17.5, 18.75}
                                        << QList<int>{0, 12, 13, 14, 15} << 20 << qint64(5) << qint64(8);
        // Going from 10 back to 9 makes the pace meaningless, so the estimate disappears although
        // more than 15 s have passed and units remain.
        QTest::newRow("count falls") << QList<double>{0, 14, 16, 18, 20, 22} << QList<int>{0, 7, 8, 9, 10, 9} << 20
                                     << qint64(-1) << qint64(-1);
        QTest::newRow("all done") << QList<double>{0, 14, 16, 18, 20} << QList<int>{0, 7, 8, 9, 20} << 20
                                  << qint64(-1) << qint64(-1);
    }

    void estimate()
    {
        QFETCH(QList<double>, times);
        QFETCH(QList<int>, counts);
        QFETCH(int, total);
        QFETCH(qint64, eta_min);
        QFETCH(qint64, eta_max);
        Fixture f;
        // Set before submit() so that the row's times count from zero; the fixture's clock starts
        // at 100.
        f.now = 0;
        QVERIFY(f.coordinator.submit(1, E5));
        QVERIFY(f.reaches(1, E5C, State::RUNNING));
        SemanticIndexProgressSnapshot last;
        for (qsizetype i = 0; i < times.size(); ++i) {
            // The clock is moved before each report, and report() returns only after the
            // coordinator has taken it, so each count is paired with its own time.
            f.now = times[i];
            last = f.report(QStringLiteral("extracting"), counts[i], total);
        }
        // Guards against a timed-out report(), which would hand back an older snapshot and let the
        // estimate checks pass or fail for the wrong reason.
        QCOMPARE(last.current, qint64(counts.last()));
        QCOMPARE(last.eta_min_seconds.value_or(-1), eta_min);
        QCOMPARE(last.eta_max_seconds.value_or(-1), eta_max);
    }

    void stage_change_resets_the_estimate()
    {
        Fixture f;
        f.now = 0;
        QVERIFY(f.coordinator.submit(1, E5));
        QVERIFY(f.reaches(1, E5C, State::RUNNING));
        const QList<std::pair<double, int>> steady{{0, 0}, {14, 7}, {16, 8}, {18, 9}, {20, 10}};
        for (const auto& [t, c] : steady) {
            f.now = t;
            f.report(QStringLiteral("extracting"), c, 20);
        }
        // Same figures as the "steady" row, so an estimate exists here and its absence after the
        // stage change means something.
        QVERIFY(f.coordinator.snapshot(1)->eta_min_seconds);
        f.now = 40;
        const auto writing = f.report(QStringLiteral("writing"), 11, 20);
        QVERIFY(!writing.eta_min_seconds && !writing.eta_max_seconds);
        QCOMPARE(writing.stage, QStringLiteral("writing"));
        // Negative counts are clamped.
        QCOMPARE(f.report(QStringLiteral("writing"), -3, -1).current, 0);
        QCOMPARE(f.coordinator.snapshot(1)->total, 0);
    }

    void locked_model_holds_the_whole_queue_until_released()
    {
        // Declared before the fixture, so the coordinator is shut down before the lock object goes
        // away. The lock must lie under get_paths(), where the coordinator looks for it.
        SemanticComponentLock lock = semantic_component_lifecycle_lock(get_paths(), E5C);
        lock.acquire();
        Fixture f;
        QVERIFY(f.coordinator.submit(1, E5));
        QVERIFY(f.coordinator.submit(2, BGE));
        QTest::qWait(1700); // two retries pass
        QVERIFY(f.builds.started().isEmpty());
        QCOMPARE(f.coordinator.snapshot(1)->state, State::QUEUED);
        QCOMPARE(f.coordinator.snapshot(2)->state, State::QUEUED); // behind the head, whatever its model
        QCOMPARE(f.coordinator.queued_project_ids(), (QList<qint64>{1, 2}));

        lock.release();
        // Nothing announces the release; the job starts when the coordinator next retries, which
        // is why this has to wait.
        QVERIFY(f.reaches(1, E5C, State::RUNNING));
        f.builds.finish();
        QVERIFY(f.reaches(2, BGEC, State::RUNNING));
        f.builds.finish();
        QVERIFY(f.idle());
    }

    void shutdown_waits_only_as_long_as_asked()
    {
        {
            Fixture f;
            QVERIFY(f.coordinator.shutdown(3000));
        }
        Fixture f;
        f.builds.honour_cancel = false;
        QVERIFY(f.coordinator.submit(1, E5));
        QVERIFY(f.coordinator.submit(2, E5));
        QVERIFY(f.reaches(1, E5C, State::RUNNING));
        QElapsedTimer timer;
        timer.start();
        // The build ignores cancellation, so the wait runs out and the answer is false. The 290 ms
        // below leaves a little room for timer rounding.
        QVERIFY(!f.coordinator.shutdown(300));
        QVERIFY(timer.elapsed() >= 290);
        QCOMPARE(f.coordinator.snapshot(2)->state, State::CANCELLED);
        QCOMPARE(f.coordinator.snapshot(1)->state, State::CANCELLING);
        // Shutdown may be called again. With zero it merely asks whether the build has ended:
        // false while it is blocked, true once finish() has been handled.
        QVERIFY(!f.coordinator.shutdown(0));
        f.builds.finish();
        QVERIFY(f.idle());
        QVERIFY(f.coordinator.shutdown(0));
        QCOMPARE(f.coordinator.snapshot(1)->state, State::CANCELLED);
        QCOMPARE(f.builds.started().size(), 1);
    }
};

// Provides an application object without a GUI, which the event loop inside qWait() needs.
QTEST_GUILESS_MAIN(TestSemanticIndexCoordinator)
#include "test_semantic_index_coordinator.moc"
