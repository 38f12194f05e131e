#pragma once

#include "util/errors.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <optional>
#include <set>

namespace velmoran {

class CitationUpdater;

// The caller asked a citation update to stop; nothing of it is committed.
class CitationUpdateCancelled : public Error {
public:
    CitationUpdateCancelled();
};

// One update request's run.
class CitationUpdateThread : public QThread {
    Q_OBJECT

public:
    enum class Mode { Source, Project };

    CitationUpdateThread(Mode mode, qint64 target_id, CitationUpdater* updater);

    Mode mode() const { return _mode; }
    qint64 target_id() const { return _target_id; }

Q_SIGNALS:
    // The changed projects in ascending id.
    void succeeded(const QList<qint64>& project_ids);
    void failed(const QString& message);

protected:
    void run() override;

private:
    Mode _mode;
    qint64 _target_id;
    CitationUpdater* _updater;
};

// Rewrites stored citations after what they were rendered from changed: a source's metadata or
// title translation (a source request), a project's style or its list of sources (a project
// request). Each request runs at once on a thread of its own with its own connection and commits
// once at its end. One per process, living on the GUI thread; its signals are emitted there.
class CitationUpdater : public QObject {
    Q_OBJECT

public:
    using Cancelled = std::function<bool()>;

    static CitationUpdater& instance();
    ~CitationUpdater() override;

    // Emit `update_started`, then start a thread for the request. `parent` is not used.
    void queue_source_update(qint64 source_id, QObject* parent = nullptr);
    void queue_project_update(qint64 project_id, QObject* parent = nullptr);
    // Asks every running update to stop and waits until each has ended; with a deadline, all
    // waits share it. True when none is left running.
    bool shutdown_workers(std::optional<int> deadline_ms = std::nullopt);
    // Update threads not yet finished (for the close sequence and tests).
    int running_count() const { return static_cast<int>(_running.size()); }
    // The update threads still running.
    QList<QThread*> running_threads() const;

    // A source request's work on the calling thread's connection: the APA 7 and MLA 9 forms of
    // every citation of the source, then each affected project's APA 7 year suffixes and its
    // Chicago and IEEE forms. Returns the affected projects. Throws CitationUpdateCancelled when
    // `cancelled` says so, and database or engine errors; either way nothing of it stays pending.
    static std::set<qint64> update_citations_for_source(qint64 source_id, const Cancelled& cancelled = {});
    // The same for every source linked to the project; the project itself is always reported.
    static std::set<qint64> update_all_citations_for_project(qint64 project_id, const Cancelled& cancelled = {});

Q_SIGNALS:
    void bibliography_refresh_requested(qint64 project_id);
    void citations_updated(qint64 project_id);
    void update_started(const QString& message);
    void update_finished(const QString& message);
    void update_failed(const QString& message);

private:
    CitationUpdater();
    void start(CitationUpdateThread::Mode mode, qint64 target_id);
    void on_succeeded(const QList<qint64>& project_ids);
    void on_failed(const QString& message);

    QList<CitationUpdateThread*> _running;
};

// "source" and "project", as the log names a request.
QString to_string(CitationUpdateThread::Mode mode);

} // namespace velmoran
