#pragma once

#include "core/semantic_services.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// The durable record of the optional semantic search: per project whether it is switched on, with
// which model and how far its index has come; per project source and model the state of that
// source's rows. Also the place of every index on disk, the removal of a project's indexes and the
// start-up clean-up of index folders. Every operation works on the calling thread's connection and
// commits before it returns; values are always bound.
namespace velmoran {

// Last path component of every index directory, and the schema version of an up-to-date row.
inline constexpr int INDEX_SCHEMA_VERSION = 4;

class SemanticStateService {
public:
    SemanticStateService() = delete;

    // Every column of the project row by name; for a project without a row the default record
    // (state "disabled", schema version 4, no updated_at), with nothing written.
    static QVariantMap get_project_state(qint64 project_id);
    // Switches the project on with the model (a catalogue code); the model's probe decides between
    // "not_built" and "component_missing". Throws std::invalid_argument for an unknown code.
    static QVariantMap enable_project(qint64 project_id, const QString& code);
    static void disable_project(qint64 project_id);

    // Never raise: a failure is logged with its trace.
    static void mark_project_stale(qint64 project_id);
    static void mark_project_source_stale(qint64 project_source_id);
    static void mark_project_source_pending(qint64 project_source_id);

    // <semantic_indexes_dir>/<project id>/<MODEL_CODE>/4. Throws std::invalid_argument for a code
    // outside the catalogue or a project id that is not positive.
    static QString index_path(qint64 project_id, const QString& code);
    // Deletes the project's index folder (or only the model's), never following links.
    static void remove_project_index(qint64 project_id, const std::optional<QString>& code = std::nullopt);
    // Removes folders of deleted projects, failed builds and other schema versions and completes an
    // interrupted swap; returns the number of entries removed or restored.
    static int cleanup_orphan_indexes();

    // Whether the model is installed and ready; a test may install its own answer (none: the
    // installer's probe).
    using ModelProbe = std::function<bool(const QString& code)>;
    static void set_model_probe(ModelProbe probe);
};

// The managers' seam backed by this service; install_semantic_state_services() puts it in place
// at start, unless services other than the do-nothing default are installed already.
class SemanticStateServices : public SemanticServices {
public:
    void mark_project_stale(qint64 project_id) override;
    void mark_project_source_stale(qint64 project_source_id) override;
    void mark_project_source_pending(qint64 project_source_id) override;
    void remove_project_index(qint64 project_id, const std::optional<QString>& model_code) override;
    int cleanup_orphan_indexes() override;
    bool has_usable_index(qint64 project_id) override;
    void invalidate_cached_results(const std::optional<QList<qint64>>& project_ids) override;
};

void install_semantic_state_services();

} // namespace velmoran
