#pragma once

#include <QList>
#include <QString>

// How far a project's published index of a model lags behind the project's current content.
namespace velmoran {

struct SemanticIndexDelta {
    // Project source ids, ascending.
    QList<qint64> added_sources;
    QList<qint64> changed_sources;
    QList<qint64> removed_sources;
    QList<qint64> unchanged_sources;
    bool project_note_changed = false;
    // No complete published index of the model's current revision: every source counts as added.
    bool index_missing = false;

    qsizetype pending_source_count() const { return added_sources.size() + changed_sources.size(); }
    bool is_current() const
    {
        return !index_missing && added_sources.isEmpty() && changed_sources.isEmpty() && removed_sources.isEmpty()
            && !project_note_changed;
    }
};

// Compares the published manifest's source hashes with the signatures computed now. Throws
// std::invalid_argument for a model code outside the catalogue; database and file failures of the
// signatures reach the caller.
SemanticIndexDelta inspect_semantic_index_delta(qint64 project_id, const QString& model_code);

} // namespace velmoran
