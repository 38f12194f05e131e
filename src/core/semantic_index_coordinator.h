#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

namespace velmoran {

// One state of a semantic index build, as the coordinator reports it.
struct SemanticIndexProgressSnapshot {
    qint64 project_id = 0;
    QString model_code;
    QString state; // queued, running, cancelling, ready, cancelled, failed
    QString stage;
    qint64 current = 0;
    qint64 total = 0;
    QString detail;
    std::optional<double> eta_min_seconds;
    std::optional<double> eta_max_seconds;
    QString error;

    bool operator==(const SemanticIndexProgressSnapshot&) const = default;
};

// The process-wide queue of semantic index builds. Until the semantic index services exist there
// is never a build: no snapshot, never busy, nothing to cancel, and shutting down always succeeds.
class SemanticIndexCoordinator : public QObject {
    Q_OBJECT
public:
    explicit SemanticIndexCoordinator(QObject* parent = nullptr);

    // The running, first queued or last recorded build of the project.
    virtual std::optional<SemanticIndexProgressSnapshot> snapshot(qint64 project_id,
                                                                  const std::optional<QString>& model_code = std::nullopt) const;
    // Cancels the matching queued and running builds; whether anything matched.
    virtual bool cancel(qint64 project_id, const std::optional<QString>& model_code = std::nullopt);
    virtual bool is_busy(qint64 project_id) const;
    // Cancels everything and waits up to `wait_ms` for the build thread; whether it stopped.
    virtual bool shutdown(int wait_ms);

Q_SIGNALS:
    void progress_changed(const velmoran::SemanticIndexProgressSnapshot& snapshot);
    void queue_changed();
};

// Created on the first call, on the calling (GUI) thread.
SemanticIndexCoordinator& get_semantic_index_coordinator();

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::SemanticIndexProgressSnapshot)
