/*
 * Builds semantic indexes in the background, one at a time and in the order submitted. `submit`
 * queues a project and model pair, `_start_next` hands the head of the queue to a worker thread
 * once no component operation holds its model, and `_worker_finished` starts the next. The worker
 * emits from its own thread, so Qt queues its signals into the coordinator's thread; the queue,
 * active job and snapshots are used there without a lock, so call the coordinator from that
 * thread. Each state change goes through `_publish`, which stores the pair's latest snapshot and
 * emits it.
 */
#include "core/semantic_index_coordinator.h"

#include "core/log.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_services.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "util/errors.h"
#include "util/thread_priority.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velmoran {

namespace {

const Logger semantic_index_coordinator_log(QStringLiteral("core.semantic_index_coordinator"));

// Thresholds for `_estimate_eta`: the seconds a stage must have run, the units it must have
// counted and the unit times that must be on record before a remaining time is given.
constexpr double ESTIMATE_AFTER_SECONDS = 15.0;
constexpr qint64 ESTIMATE_MIN_CURRENT = 3;
constexpr std::size_t ESTIMATE_MIN_UNITS = 3;
// Largest accepted ratio of standard deviation to mean among the recent unit times; above it the
// pace is too uneven to project.
constexpr double ESTIMATE_MAX_VARIATION = 0.3;

// Prefers the QString message of the program's own errors; other exceptions have their `what()`
// text read as UTF-8.
QString error_text(const std::exception& failure)
{
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return error->message();
    return QString::fromUtf8(failure.what());
}

// Seconds since the first call, not since a fixed date, so only differences between two readings
// mean anything. Changes of the system clock do not disturb them.
double monotonic_seconds()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

nlohmann::ordered_json build_with_index_manager(
    qint64 project_id, const QString& model_code,
    const std::function<void(const QString&, int, int, const QString&)>& progress, const std::function<bool()>& cancel)
{
    // No worker is passed: the builder opens its own for this build and closes it at the end.
    return semantic_search::SemanticIndexManager::build_project(project_id, model_code, nullptr, progress, cancel);
}

// A failure is logged and swallowed, so that a cache problem neither stops a submission nor keeps
// a finished build from being reported.
void drop_cached_results(qint64 project_id)
{
    try {
        semantic_services()->invalidate_cached_results(QList<qint64>{project_id});
    } catch (const std::exception& e) {
        semantic_index_coordinator_log.exception(LogLevel::Warning,
                         QStringLiteral("Could not drop cached semantic results of project %1").arg(project_id), e);
    }
}

// Turns the text form into the enum that jobs and snapshot keys are compared by, so the text
// overloads find the same pairs as the typed ones.
SemanticModelCode catalogue_code(const QString& value)
{
    return model_spec(value).code;
}

} // namespace

// The switch has no default; a value outside the listed states falls through to an empty string.
QString to_string(SemanticIndexJobState state)
{
    switch (state) {
    case SemanticIndexJobState::QUEUED:
        return QStringLiteral("queued");
    case SemanticIndexJobState::RUNNING:
        return QStringLiteral("running");
    case SemanticIndexJobState::CANCELLING:
        return QStringLiteral("cancelling");
    case SemanticIndexJobState::READY:
        return QStringLiteral("ready");
    case SemanticIndexJobState::CANCELLED:
        return QStringLiteral("cancelled");
    case SemanticIndexJobState::FAILED:
        return QStringLiteral("failed");
    }
    return {};
}

// Searches by calling `to_string` on each state, so the texts are kept in one place. The match is
// exact and case-sensitive, and other text gives no value. A new state must be added to this list
// as well.
std::optional<SemanticIndexJobState> semantic_index_job_state_from_string(const QString& value)
{
    for (SemanticIndexJobState state :
         {SemanticIndexJobState::QUEUED, SemanticIndexJobState::RUNNING, SemanticIndexJobState::CANCELLING,
          SemanticIndexJobState::READY, SemanticIndexJobState::CANCELLED, SemanticIndexJobState::FAILED}) {
        if (to_string(state) == value)
            return state;
    }
    return std::nullopt;
}

// CANCELLING counts as live because the build thread is still working until it notices the
// request.
bool is_live(SemanticIndexJobState state)
{
    return state == SemanticIndexJobState::QUEUED || state == SemanticIndexJobState::RUNNING ||
           state == SemanticIndexJobState::CANCELLING;
}

// No value while the total is unknown or zero, which also avoids dividing by zero. 5 of 20 gives
// 0.25; a count beyond the total, such as 21 of 20, is held at 1.0.
std::optional<double> SemanticIndexProgressSnapshot::fraction() const
{
    if (total <= 0)
        return std::nullopt;
    return std::clamp(static_cast<double>(current) / static_cast<double>(total), 0.0, 1.0);
}

// ---- The build thread ----------------------------------------------------------------------

_SemanticIndexWorker::_SemanticIndexWorker(qint64 project_id, SemanticModelCode model_code,
                                           SemanticIndexBuildFunction build, QObject* parent)
    : QThread(parent)
    , _project_id(project_id)
    , _model_code(model_code)
    , _build(std::move(build))
{
    setObjectName(QStringLiteral("SemanticIndexBuild"));
    // Registered before start, so that the wait after the event loop cannot miss a thread that
    // the close sequence left running. The stop request only sets the flag.
    _registration = shutdown::register_thread(QStringLiteral("semantic index build"),
                                              [flag = _cancelled] { flag->store(true); });
}

// Runs the build and emits one outcome. The cancel flag is read again after the build returns or
// throws, so a requested stop is reported as cancelled whatever the build did. No exception from
// the build may leave this function, since that would end the process.
void _SemanticIndexWorker::run()
{
    // Acts on the calling thread, so it belongs here and not in the constructor, which runs on the
    // creator's thread.
    lower_current_thread_priority();
    const auto cancel = [flag = _cancelled] { return flag->load(); };
    const auto progress = [this](const QString& stage, int current, int total, const QString& detail) {
        Q_EMIT progress_changed(stage, current, total, detail);
    };
    try {
        const nlohmann::ordered_json result = _build(_project_id, to_string(_model_code), progress, cancel);
        if (cancel())
            Q_EMIT cancelled_signal();
        else
            Q_EMIT succeeded(result);
    } catch (const std::exception& e) {
        if (cancel())
            Q_EMIT cancelled_signal();
        else
            Q_EMIT failed(error_text(e));
    } catch (...) {
        if (cancel())
            Q_EMIT cancelled_signal();
        else
            Q_EMIT failed(QStringLiteral("Unknown error"));
    }
    // The connection to close is the one of this thread, so this must happen before `run` returns.
    // The outcome has already been emitted, which is why the coordinator waits for `finished`
    // before it starts another build.
    try {
        DatabaseManager::close_current_thread();
    } catch (const std::exception& e) {
        semantic_index_coordinator_log.exception(LogLevel::Warning, QStringLiteral("Could not close the build thread's database connection"), e);
    }
    // Comes last, so that the thread stays registered for shutdown while it still has database
    // work to do.
    _registration->finish();
}

// ---- The coordinator -----------------------------------------------------------------------

SemanticIndexCoordinator::SemanticIndexCoordinator(QObject* parent) : QObject(parent)
{
    // Lets the snapshot be carried as an argument through queued signal connections.
    qRegisterMetaType<SemanticIndexProgressSnapshot>();
    // Fires once per blocked attempt; `_start_next` arms it again if the model is still held.
    _start_retry_timer = new QTimer(this);
    _start_retry_timer->setSingleShot(true);
    _start_retry_timer->setInterval(START_RETRY_MS);
    connect(_start_retry_timer, &QTimer::timeout, this, &SemanticIndexCoordinator::_start_next);
}

SemanticIndexCoordinator::~SemanticIndexCoordinator()
{
    if (_worker && !_worker->isFinished()) {
        // A running QThread must never be destroyed: it is let go and deletes itself once done.
        _worker->cancel();
        _worker->disconnect(this);
        _worker->setParent(nullptr);
        connect(_worker, &QThread::finished, _worker, &QObject::deleteLater);
        _worker = nullptr;
    }
}

// The function must return seconds. An empty one brings back the monotonic clock. Changing it
// during a build would mix two time origins in the elapsed times.
void SemanticIndexCoordinator::set_clock(std::function<double()> clock)
{
    _clock = std::move(clock);
}

// Read when a job starts, so a build already running keeps the function it was given. It is called
// on the worker thread; an empty function selects the index manager.
void SemanticIndexCoordinator::set_build_function(SemanticIndexBuildFunction build)
{
    _build = std::move(build);
}

double SemanticIndexCoordinator::_now() const
{
    return _clock ? _clock() : monotonic_seconds();
}

// The pointer leads into `_snapshots`, so read what you need before the next `_publish`, which may
// overwrite or add entries.
const SemanticIndexProgressSnapshot* SemanticIndexCoordinator::_stored(const Key& key) const
{
    for (const auto& [stored_key, snapshot] : _snapshots) {
        if (stored_key == key)
            return &snapshot;
    }
    return nullptr;
}

// A known pair is overwritten in place and a new one appended, so entries stay in the order in
// which the pairs were first published. The store is updated before the signal, so slots that
// query the coordinator see the new state.
void SemanticIndexCoordinator::_publish(const SemanticIndexProgressSnapshot& snapshot)
{
    const Key key{snapshot.project_id, snapshot.model_code};
    auto found = std::find_if(_snapshots.begin(), _snapshots.end(), [&](const auto& entry) { return entry.first == key; });
    if (found == _snapshots.end())
        _snapshots.emplace_back(key, snapshot);
    else
        found->second = snapshot;
    Q_EMIT progress_changed(snapshot);
}

bool SemanticIndexCoordinator::submit(qint64 project_id, const QString& model_code)
{
    return submit(project_id, catalogue_code(model_code));
}

// Returns false when the pair is already active or queued; the same project with another model is
// a separate job. A pair stays active until its thread has finished, so submitting it again from a
// `job_finished` slot is still refused.
bool SemanticIndexCoordinator::submit(qint64 project_id, SemanticModelCode model_code)
{
    if (_active_job && _active_job->project_id == project_id && _active_job->model_code == model_code)
        return false;
    for (const _QueuedIndexJob& job : _queue) {
        if (job.project_id == project_id && job.model_code == model_code)
            return false;
    }
    drop_cached_results(project_id);
    _queue.push_back({project_id, model_code});
    SemanticIndexProgressSnapshot queued;
    queued.project_id = project_id;
    queued.model_code = model_code;
    queued.state = SemanticIndexJobState::QUEUED;
    queued.detail = model_spec(model_code).display_name;
    _publish(queued);
    Q_EMIT queue_changed();
    // With no build running and the model free, the job starts inside this call, so RUNNING may be
    // published before `submit` returns.
    _start_next();
    return true;
}

// Called after a submission, after a finished thread and by the retry timer. It does nothing while
// a worker exists, which is what limits the coordinator to one build at a time.
void SemanticIndexCoordinator::_start_next()
{
    if (_worker)
        return;
    if (_queue.empty()) {
        _start_retry_timer->stop();
        _active_job.reset();
        Q_EMIT queue_changed();
        return;
    }
    // Copied because `pop_front` destroys the original. Only the head is tried: while its model is
    // held, jobs for other models behind it wait too, which keeps the order of submission.
    const _QueuedIndexJob head = _queue.front();
    bool blocked = true;
    try {
        blocked = semantic_component_operation_active(std::nullopt, head.model_code);
    } catch (const std::exception& e) {
        // Unreadable lock state counts as held: starting under an install could corrupt both.
        semantic_index_coordinator_log.exception(LogLevel::Warning, QStringLiteral("Could not read the semantic component locks"), e);
    }
    if (blocked) {
        // A running timer is left alone, otherwise frequent submissions would keep pushing the
        // retry back.
        if (!_start_retry_timer->isActive())
            _start_retry_timer->start();
        return;
    }
    _start_retry_timer->stop();
    _queue.pop_front();
    _active_job = head;
    // Flags and timings belong to one job and must be reset before its worker can report, or the
    // last build's outcome would block this one's.
    _cancel_requested = false;
    _outcome_received = false;
    const double now = _now();
    _stage.clear();
    _stage_started_at = now;
    _last_progress_at = now;
    _last_current = 0;
    _unit_durations.clear();

    _worker = new _SemanticIndexWorker(head.project_id, head.model_code, _build ? _build : build_with_index_manager,
                                       this);
    // The outcome is emitted inside `run` and `finished` after it, and queued signals keep that
    // order, so `_finish_job` normally runs before `_worker_finished`.
    connect(_worker, &_SemanticIndexWorker::progress_changed, this, &SemanticIndexCoordinator::_on_progress);
    connect(_worker, &_SemanticIndexWorker::succeeded, this, &SemanticIndexCoordinator::_on_succeeded);
    connect(_worker, &_SemanticIndexWorker::failed, this, &SemanticIndexCoordinator::_on_failed);
    connect(_worker, &_SemanticIndexWorker::cancelled_signal, this, &SemanticIndexCoordinator::_on_cancelled);
    connect(_worker, &QThread::finished, this, &SemanticIndexCoordinator::_worker_finished);

    SemanticIndexProgressSnapshot running;
    running.project_id = head.project_id;
    running.model_code = head.model_code;
    running.state = SemanticIndexJobState::RUNNING;
    running.detail = model_spec(head.model_code).display_name;
    _publish(running);
    Q_EMIT queue_changed();
    _worker->start();
}

// Updates the unit times and publishes a RUNNING snapshot. Reports still queued after a cancel
// request or an outcome are dropped, or they would overwrite CANCELLING or the final state with
// RUNNING; reports from an earlier worker are dropped too.
void SemanticIndexCoordinator::_on_progress(const QString& stage, int current, int total, const QString& detail)
{
    if (!_active_job || _cancel_requested || _outcome_received || sender() != _worker)
        return;
    const double now = _now();
    const qint64 count = std::max(current, 0);
    // A new stage or a falling count starts a new measurement, since the old unit times say
    // nothing about the new work.
    if (stage != _stage || count < _last_current) {
        _stage = stage;
        _stage_started_at = now;
        _last_progress_at = now;
        _last_current = count;
        _unit_durations.clear();
    } else if (count > _last_current) {
        // A jump over several units is spread evenly: from 4 to 7 in 6 seconds records 2.0 three
        // times. A repeated count records nothing and leaves the last time untouched, so the wait
        // is charged to the next unit.
        const qint64 steps = std::max<qint64>(count - _last_current, 1);
        const double elapsed = std::max(now - _last_progress_at, 0.0);
        const double per_unit = elapsed / static_cast<double>(steps);
        // Capped at the window size, because further copies would only push out equal ones.
        for (qint64 i = 0; i < std::min<qint64>(steps, UNIT_WINDOW); ++i) {
            _unit_durations.push_back(per_unit);
            if (_unit_durations.size() > static_cast<std::size_t>(UNIT_WINDOW))
                _unit_durations.pop_front();
        }
        _last_current = count;
        _last_progress_at = now;
    }
    const auto [eta_min, eta_max] = _estimate_eta(now, count, std::max(total, 0));

    SemanticIndexProgressSnapshot running;
    running.project_id = _active_job->project_id;
    running.model_code = _active_job->model_code;
    running.state = SemanticIndexJobState::RUNNING;
    running.stage = stage;
    running.current = count;
    running.total = std::max(total, 0);
    running.detail = detail;
    running.eta_min_seconds = eta_min;
    running.eta_max_seconds = eta_max;
    _publish(running);
}

// Gives a range of 20 percent either side of the projected time, or two empty values when the data
// is too thin or uneven. Unit times of 4, 5 and 6 have mean 5 and variation about 0.16; with 10 of
// 30 done, 20 units remain, so 100 seconds become 80 to 120. Times of 1, 5 and 9 vary by about
// 0.65 and give nothing.
std::pair<std::optional<qint64>, std::optional<qint64>>
SemanticIndexCoordinator::_estimate_eta(double now, qint64 current, qint64 total) const
{
    if (total <= current || current < ESTIMATE_MIN_CURRENT || now - _stage_started_at < ESTIMATE_AFTER_SECONDS ||
        _unit_durations.size() < ESTIMATE_MIN_UNITS)
        return {};
    double sum = 0;
    for (double value : _unit_durations)
        sum += value;
    const double mean = sum / static_cast<double>(_unit_durations.size());
    // The mean is zero when the clock did not advance between reports; the division below needs it
    // positive.
    if (!std::isfinite(mean) || mean <= 0)
        return {};
    double squares = 0;
    for (double value : _unit_durations)
        squares += (value - mean) * (value - mean);
    const double variation = std::sqrt(squares / static_cast<double>(_unit_durations.size())) / mean;
    if (!std::isfinite(variation) || variation > ESTIMATE_MAX_VARIATION)
        return {};
    const double remaining = static_cast<double>(total - current) * mean;
    // nearbyint rounds halves to the even neighbour under the default rounding mode.
    const auto bound = [](double seconds) { return static_cast<qint64>(std::nearbyint(std::max(1.0, seconds))); };
    return {bound(0.8 * remaining), bound(1.2 * remaining)};
}

// Carries stage, total and detail over from the stored snapshot, so it must be called before the
// final one is published. READY moves the count up to the total; a failed or cancelled job keeps
// the count it reached. The time estimate is left empty.
SemanticIndexProgressSnapshot SemanticIndexCoordinator::_terminal_snapshot(const Key& key, SemanticIndexJobState state,
                                                                           const QString& error) const
{
    SemanticIndexProgressSnapshot terminal;
    terminal.project_id = key.first;
    terminal.model_code = key.second;
    terminal.state = state;
    terminal.error = error;
    if (const SemanticIndexProgressSnapshot* previous = _stored(key)) {
        terminal.stage = previous->stage;
        terminal.total = previous->total;
        terminal.detail = previous->detail;
        terminal.current = state == SemanticIndexJobState::READY ? previous->total : previous->current;
    }
    return terminal;
}

// Accepts only the first outcome of the current worker. `sender()` works here because the three
// outcome slots call this directly. The job stays active afterwards, until `_worker_finished`
// clears it.
void SemanticIndexCoordinator::_finish_job(SemanticIndexJobState state, const QString& error)
{
    if (!_active_job || _outcome_received || sender() != _worker)
        return;
    _outcome_received = true;
    // A build asked to stop ends as cancelled even when it got to the end first.
    if (_cancel_requested)
        state = SemanticIndexJobState::CANCELLED;
    const SemanticIndexProgressSnapshot terminal = _terminal_snapshot(
        {_active_job->project_id, _active_job->model_code}, state,
        state == SemanticIndexJobState::FAILED ? error : QString());
    // Done again although `submit` did it, since a search during the build could have filled the
    // cache; it comes before the signals so that their slots start without those entries.
    drop_cached_results(terminal.project_id);
    _publish(terminal);
    Q_EMIT job_finished(terminal);
}

void SemanticIndexCoordinator::_on_succeeded()
{
    _finish_job(SemanticIndexJobState::READY, {});
}

void SemanticIndexCoordinator::_on_failed(const QString& error)
{
    _finish_job(SemanticIndexJobState::FAILED, error);
}

void SemanticIndexCoordinator::_on_cancelled()
{
    _finish_job(SemanticIndexJobState::CANCELLED, {});
}

void SemanticIndexCoordinator::_worker_finished()
{
    auto* finished = qobject_cast<_SemanticIndexWorker*>(sender());
    if (!finished || finished != _worker)
        return;
    if (!_outcome_received && _active_job) {
        // The thread ended without an outcome (it cannot in practice): never leave the pair live.
        _outcome_received = true;
        const SemanticIndexProgressSnapshot terminal = _terminal_snapshot(
            {_active_job->project_id, _active_job->model_code},
            _cancel_requested ? SemanticIndexJobState::CANCELLED : SemanticIndexJobState::FAILED, QString());
        _publish(terminal);
        Q_EMIT job_finished(terminal);
    }
    // Must be cleared before `_start_next`, which returns at once while a worker is set. A slot of
    // `queue_changed` may submit and start a job itself; the call below then finds the new worker
    // and does nothing.
    _worker = nullptr;
    _active_job.reset();
    // Deferred, because this slot is still handling a signal of that object.
    finished->deleteLater();
    Q_EMIT queue_changed();
    _start_next();
}

bool SemanticIndexCoordinator::cancel(std::optional<qint64> project_id, const std::optional<QString>& model_code)
{
    std::optional<SemanticModelCode> code;
    if (model_code)
        code = catalogue_code(*model_code);
    return _cancel(project_id, code);
}

bool SemanticIndexCoordinator::cancel(qint64 project_id, SemanticModelCode model_code)
{
    return _cancel(project_id, model_code);
}

// A missing project or model matches any, so two empty values cancel everything. Queued jobs end
// at once; the running one only becomes CANCELLING and ends when its thread reports. Returns
// whether anything matched, which includes a job already being cancelled but not one whose outcome
// has arrived.
bool SemanticIndexCoordinator::_cancel(std::optional<qint64> project_id, std::optional<SemanticModelCode> model_code)
{
    const auto matches = [&](qint64 project, SemanticModelCode model) {
        return (!project_id || *project_id == project) && (!model_code || *model_code == model);
    };
    bool any = false;
    std::deque<_QueuedIndexJob> kept;
    std::vector<_QueuedIndexJob> removed;
    for (const _QueuedIndexJob& job : _queue) {
        if (matches(job.project_id, job.model_code))
            removed.push_back(job);
        else
            kept.push_back(job);
    }
    // The queue is replaced before anything is published, so slots no longer see the removed jobs
    // and may change the queue without disturbing the loop.
    _queue = std::move(kept);
    for (const _QueuedIndexJob& job : removed) {
        SemanticIndexProgressSnapshot cancelled;
        cancelled.project_id = job.project_id;
        cancelled.model_code = job.model_code;
        cancelled.state = SemanticIndexJobState::CANCELLED;
        // A job that was never started ends with this snapshot alone; `job_finished` is not
        // emitted for it.
        _publish(cancelled);
        any = true;
    }
    if (_active_job && !_outcome_received && matches(_active_job->project_id, _active_job->model_code)) {
        const Key key{_active_job->project_id, _active_job->model_code};
        SemanticIndexProgressSnapshot cancelling;
        cancelling.project_id = key.first;
        cancelling.model_code = key.second;
        cancelling.state = SemanticIndexJobState::CANCELLING;
        if (const SemanticIndexProgressSnapshot* previous = _stored(key)) {
            cancelling.stage = previous->stage;
            cancelling.current = previous->current;
            cancelling.total = previous->total;
            cancelling.detail = previous->detail;
        }
        _publish(cancelling);
        _cancel_requested = true;
        if (_worker)
            _worker->cancel();
        any = true;
    }
    if (any)
        Q_EMIT queue_changed();
    return any;
}

// Without a model, the project's active job comes first, then its first queued job, then the last
// stored entry.
std::optional<SemanticIndexProgressSnapshot> SemanticIndexCoordinator::snapshot(qint64 project_id,
                                                                                const std::optional<QString>& model_code) const
{
    if (model_code)
        return snapshot(project_id, catalogue_code(*model_code));
    const auto stored = [this](const Key& key) -> std::optional<SemanticIndexProgressSnapshot> {
        if (const SemanticIndexProgressSnapshot* found = _stored(key))
            return *found;
        return std::nullopt;
    };
    if (_active_job && _active_job->project_id == project_id) {
        if (auto found = stored({_active_job->project_id, _active_job->model_code}))
            return found;
    }
    for (const _QueuedIndexJob& job : _queue) {
        if (job.project_id == project_id) {
            if (auto found = stored({job.project_id, job.model_code}))
                return found;
        }
    }
    // The last entry is the pair that was published for the first time most recently, even if
    // another pair was updated since.
    std::optional<SemanticIndexProgressSnapshot> last;
    for (const auto& [key, snapshot] : _snapshots) {
        if (key.first == project_id)
            last = snapshot;
    }
    return last;
}

std::optional<SemanticIndexProgressSnapshot> SemanticIndexCoordinator::snapshot(qint64 project_id,
                                                                                SemanticModelCode model_code) const
{
    if (const SemanticIndexProgressSnapshot* found = _stored({project_id, model_code}))
        return *found;
    return std::nullopt;
}

QList<SemanticIndexProgressSnapshot> SemanticIndexCoordinator::snapshots(qint64 project_id) const
{
    QList<SemanticIndexProgressSnapshot> found;
    for (const auto& [key, snapshot] : _snapshots) {
        if (key.first == project_id)
            found << snapshot;
    }
    return found;
}

// Between the outcome and the end of the thread this returns the final snapshot, so the state need
// not be a live one.
std::optional<SemanticIndexProgressSnapshot> SemanticIndexCoordinator::active_snapshot() const
{
    if (!_active_job)
        return std::nullopt;
    return snapshot(_active_job->project_id, _active_job->model_code);
}

// In queue order and without the active job; a project appears once for each of its queued models.
QList<qint64> SemanticIndexCoordinator::queued_project_ids() const
{
    QList<qint64> ids;
    for (const _QueuedIndexJob& job : _queue)
        ids << job.project_id;
    return ids;
}

// Counts a job held back by a component lock, and the active job until its thread has ended, so it
// can still be true inside a `job_finished` slot.
bool SemanticIndexCoordinator::is_busy(std::optional<qint64> project_id, const std::optional<QString>& model_code) const
{
    std::optional<SemanticModelCode> code;
    if (model_code)
        code = catalogue_code(*model_code);
    const auto matches = [&](const _QueuedIndexJob& job) {
        return (!project_id || *project_id == job.project_id) && (!code || *code == job.model_code);
    };
    if (_active_job && matches(*_active_job))
        return true;
    return std::any_of(_queue.begin(), _queue.end(), matches);
}

// Cancels everything and returns whether no build thread is left running. With a wait of zero or
// less it only asks and checks. The wait blocks the calling thread, so the queued outcome of the
// build is not handled before this returns.
bool SemanticIndexCoordinator::shutdown(int wait_ms)
{
    _cancel(std::nullopt, std::nullopt);
    _start_retry_timer->stop();
    if (!_worker || _worker->isFinished())
        return true;
    if (wait_ms > 0)
        _worker->wait(static_cast<unsigned long>(wait_ms));
    return _worker->isFinished();
}

// The parent counts only in the first call, which creates the object; later calls ignore it.
SemanticIndexCoordinator& get_semantic_index_coordinator(QObject* parent)
{
    // Never destroyed with the statics: a build the close sequence left running keeps its thread
    // object until the process ends.
    static SemanticIndexCoordinator* coordinator = new SemanticIndexCoordinator(parent);
    return *coordinator;
}

} // namespace velmoran
