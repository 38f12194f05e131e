#pragma once

#include "core/semantic_manifest.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTimer;

namespace velmoran {

namespace shutdown {
class Registration;
}

// Live states first (queued, running, cancelling), then the terminal ones.
enum class SemanticIndexJobState { QUEUED, RUNNING, CANCELLING, READY, CANCELLED, FAILED };

QString to_string(SemanticIndexJobState state);
std::optional<SemanticIndexJobState> semantic_index_job_state_from_string(const QString& value);
bool is_live(SemanticIndexJobState state);

// One state of a semantic index build, as the coordinator publishes it. Copied, never shared.
struct SemanticIndexProgressSnapshot {
    qint64 project_id = 0;
    SemanticModelCode model_code = SemanticModelCode::E5L_QINT8;
    SemanticIndexJobState state = SemanticIndexJobState::QUEUED;
    // The builder's stage name as last reported; empty before the first report.
    QString stage;
    qint64 current = 0;
    qint64 total = 0;
    // The model's display name while queued or starting, then the builder's own detail text.
    QString detail;
    // Bounds of the stage's remaining time in whole seconds; both present or both absent.
    std::optional<qint64> eta_min_seconds;
    std::optional<qint64> eta_max_seconds;
    QString error;

    // current / total clamped to [0, 1]; absent while the total is unknown.
    std::optional<double> fraction() const;

    bool operator==(const SemanticIndexProgressSnapshot&) const = default;
};

// The builder call of one job, replaceable by tests. Returns the published manifest; raises to fail.
using SemanticIndexBuildFunction = std::function<nlohmann::ordered_json(
    qint64 project_id, const QString& model_code,
    const std::function<void(const QString& stage, int current, int total, const QString& detail)>& progress,
    const std::function<bool()>& cancel)>;

// The build thread of one job. Its signals are emitted from run() and reach the coordinator,
// which owns the object on the GUI thread, as queued events in the order sent.
class _SemanticIndexWorker : public QThread {
    Q_OBJECT
public:
    _SemanticIndexWorker(qint64 project_id, SemanticModelCode model_code, SemanticIndexBuildFunction build,
                         QObject* parent);

    qint64 project_id() const { return _project_id; }
    SemanticModelCode model_code() const { return _model_code; }
    // Only sets the flag; the build notices it at its next cancellation point.
    void cancel() { _cancelled->store(true); }
    bool cancelled() const { return _cancelled->load(); }

Q_SIGNALS:
    void progress_changed(const QString& stage, int current, int total, const QString& detail);
    void succeeded(const nlohmann::ordered_json& result);
    void failed(const QString& error);
    void cancelled_signal();

protected:
    void run() override;

private:
    qint64 _project_id;
    SemanticModelCode _model_code;
    SemanticIndexBuildFunction _build;
    // Shared with the shutdown list's stop request, which may outlive this object.
    std::shared_ptr<std::atomic<bool>> _cancelled = std::make_shared<std::atomic<bool>>(false);
    // Lets the wait after the event loop see this thread; finished as run()'s last act.
    std::shared_ptr<shutdown::Registration> _registration;
};

// Owns every semantic index build of the process: one at a time on one build thread, in the
// order submitted, each change published as a snapshot. Lives on the GUI thread and is called
// only there, so its state needs no lock.
class SemanticIndexCoordinator : public QObject {
    Q_OBJECT
public:
    static constexpr int START_RETRY_MS = 750;
    static constexpr int UNIT_WINDOW = 8;

    explicit SemanticIndexCoordinator(QObject* parent = nullptr);
    ~SemanticIndexCoordinator() override;

    // Queues the pair unless it is already queued or building. A code the catalogue does not know
    // throws std::invalid_argument and changes nothing.
    virtual bool submit(qint64 project_id, const QString& model_code);
    bool submit(qint64 project_id, SemanticModelCode model_code);

    // Cancels the matching queued and running builds (no argument matches all); whether any matched.
    virtual bool cancel(std::optional<qint64> project_id = std::nullopt,
                        const std::optional<QString>& model_code = std::nullopt);
    bool cancel(qint64 project_id, SemanticModelCode model_code);

    // With a model: that pair's last snapshot. Without: the running job of the project, else its
    // first queued job, else its last recorded pair.
    virtual std::optional<SemanticIndexProgressSnapshot> snapshot(qint64 project_id,
                                                                  const std::optional<QString>& model_code = std::nullopt) const;
    std::optional<SemanticIndexProgressSnapshot> snapshot(qint64 project_id, SemanticModelCode model_code) const;
    // One per model of the project, in first-recorded order.
    QList<SemanticIndexProgressSnapshot> snapshots(qint64 project_id) const;
    std::optional<SemanticIndexProgressSnapshot> active_snapshot() const;
    QList<qint64> queued_project_ids() const;

    // Without a project: whether any job runs or waits. With one: whether a job of that project
    // (and model, if given) runs or waits.
    virtual bool is_busy(std::optional<qint64> project_id = std::nullopt,
                         const std::optional<QString>& model_code = std::nullopt) const;

    // Cancels everything and waits up to `wait_ms` for the build thread; whether none runs any
    // more. The thread is never ended by force: on false it stays with the coordinator.
    virtual bool shutdown(int wait_ms = 5000);

    // Tests: the monotonic clock in seconds the estimate reads, and the builder a job runs.
    // An empty function restores the default.
    void set_clock(std::function<double()> clock);
    void set_build_function(SemanticIndexBuildFunction build);

Q_SIGNALS:
    void progress_changed(const velmoran::SemanticIndexProgressSnapshot& snapshot);
    void job_finished(const velmoran::SemanticIndexProgressSnapshot& snapshot);
    void queue_changed();

private:
    struct _QueuedIndexJob {
        qint64 project_id = 0;
        SemanticModelCode model_code = SemanticModelCode::E5L_QINT8;
    };
    using Key = std::pair<qint64, SemanticModelCode>;

    void _start_next();
    void _on_progress(const QString& stage, int current, int total, const QString& detail);
    std::pair<std::optional<qint64>, std::optional<qint64>> _estimate_eta(double now, qint64 current, qint64 total) const;
    void _on_succeeded();
    void _on_failed(const QString& error);
    void _on_cancelled();
    void _finish_job(SemanticIndexJobState state, const QString& error);
    SemanticIndexProgressSnapshot _terminal_snapshot(const Key& key, SemanticIndexJobState state, const QString& error) const;
    void _worker_finished();
    bool _cancel(std::optional<qint64> project_id, std::optional<SemanticModelCode> model_code);
    void _publish(const SemanticIndexProgressSnapshot& snapshot);
    const SemanticIndexProgressSnapshot* _stored(const Key& key) const;
    double _now() const;

    std::deque<_QueuedIndexJob> _queue;
    std::optional<_QueuedIndexJob> _active_job;
    _SemanticIndexWorker* _worker = nullptr;
    // First-recorded order; a replaced entry keeps its place.
    std::vector<std::pair<Key, SemanticIndexProgressSnapshot>> _snapshots;

    QString _stage;
    double _stage_started_at = 0;
    qint64 _last_current = 0;
    double _last_progress_at = 0;
    std::deque<double> _unit_durations;

    bool _cancel_requested = false;
    // The running job's outcome has been published; its thread is only winding down.
    bool _outcome_received = false;
    QTimer* _start_retry_timer = nullptr;
    std::function<double()> _clock;
    SemanticIndexBuildFunction _build;
};

// The one coordinator of the process, created on the first call (on the GUI thread) with the
// given parent; later calls ignore the argument.
SemanticIndexCoordinator& get_semantic_index_coordinator(QObject* parent = nullptr);

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::SemanticIndexProgressSnapshot)
