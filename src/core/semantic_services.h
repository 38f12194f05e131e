#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

// What the managers need from the semantic index: state marks after indexed content changed,
// removal of a deleted project's index folders and dropping cached results. The semantic state
// and search services install the real implementation when they exist; until then every call
// does nothing.
namespace velmoran {

class SemanticServices {
public:
    virtual ~SemanticServices() = default;

    // The project's state becomes stale (unless switched off or its component is missing).
    // Logs and swallows every failure.
    virtual void mark_project_stale(qint64 project_id);
    // Every state row of the link becomes stale, then its project. Logs and swallows failures.
    virtual void mark_project_source_stale(qint64 project_source_id);
    // A newly linked source is not yet indexed. Logs and swallows failures.
    virtual void mark_project_source_pending(qint64 project_source_id);
    // Deletes data/semantic/indexes/<project id>/ (or only the model's folder). May throw.
    virtual void remove_project_index(qint64 project_id, const std::optional<QString>& model_code = std::nullopt);
    // Drops cached query outcomes and result sessions of the given projects (none: all). May throw.
    virtual void invalidate_cached_results(const std::optional<QList<qint64>>& project_ids = std::nullopt);
    // Whether the project's index can serve searches. Answers false on any failure.
    virtual bool has_usable_index(qint64 project_id);
    // Removes index folders of deleted projects, failed builds and other index versions and
    // completes an interrupted swap; returns the folders removed or restored. Start-up ignores
    // any failure.
    virtual int cleanup_orphan_indexes();
};

// The installed services, or the do-nothing default. Safe from any thread.
std::shared_ptr<SemanticServices> semantic_services();
// Installs `services` for the rest of the process; none restores the default.
void install_semantic_services(std::shared_ptr<SemanticServices> services);

} // namespace velmoran
