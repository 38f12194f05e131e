#pragma once

#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_page_text.h"
#include "core/semantic_worker_client.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// Builds the semantic index of one project and model and publishes it atomically: a checkpoint
// grows one source at a time (each append synced and recorded in the database), unchanged
// sources are copied from the published index, and the finished checkpoint replaces the
// published index by rename before the state rows name it. Runs on the build coordinator's
// thread with that thread's database connection.
namespace velmoran::semantic_search {

// A project source joined with its library source, as the builder and the search side read it.
struct ProjectSourceRow {
    qint64 project_source_id = 0;
    qint64 project_id = 0;
    qint64 source_id = 0;
    QVariant title_translation;
    QVariant file_path;
    QVariant file_hash;
    QVariant title;
    QVariant language;
    qint64 ocr_processed = 0;
    qint64 ocr_required = 0;
    qint64 unreadable = 0;
    QVariant updated_at;

    SemanticProjectSource extraction_source() const;
};

// What a build starts on its own; tests replace them.
struct SemanticIndexBuildEnvironment {
    // The worker of a build that was given none; it polls `cancel`.
    std::function<std::unique_ptr<SemanticWorker>(const QString& code, const CancelCallback& cancel)> make_worker;
    // Whether the model is installed and ready.
    std::function<bool(const QString& code)> model_ready;
    PageTextOcr ocr;
};

// Test support: where a crash during publication leaves the most to clean up.
enum class ActivationPoint {
    // The published index has been moved aside and the checkpoint not yet put in its place.
    BETWEEN_RENAMES,
    // The new index is published and the state rows still name the previous one.
    BEFORE_STATE_COMMIT,
};
using ActivationHook = void (*)(ActivationPoint);

class SemanticIndexManager {
public:
    SemanticIndexManager() = delete;

    // Builds (or confirms) the index and returns the manifest that is published when it ends.
    // Raises SemanticSearchCancelled, SemanticSearchError (SemanticIndexChanged among them), the
    // lifecycle lock's SemanticInstallError, worker and database errors, after recording the
    // failure on the project row.
    static Json build_project(qint64 project_id, const QString& code, SemanticWorker* worker = nullptr,
                              const ProgressCallback& progress = {}, const CancelCallback& cancel = {});

    // The sibling "<name>.building" of an index directory.
    static QString _checkpoint_path(const QString& target);
    static std::vector<ProjectSourceRow> _project_sources(qint64 project_id);
    static QString _source_signature(const ProjectSourceRow& source);
    // _source_signature of every source of the project, by project source id, in a fixed number
    // of queries however many sources there are.
    static std::map<qint64, QString> _source_signatures(qint64 project_id);
    static QString _project_note(qint64 project_id);
    static QString _project_note_hash(const QString& note);
    // Absent when no source still needs OCR.
    static std::optional<QString> _ocr_runtime_fingerprint(const std::vector<ProjectSourceRow>& sources);
    static QString _build_plan_hash(const QStringList& ordered_keys, const Json& source_hashes,
                                    const std::optional<QString>& ocr_runtime_fingerprint);
    // Absent when the project no longer exists.
    static std::optional<QString> _current_build_plan_hash(qint64 project_id);

    // The setting is read again on every call.
    static bool _indexing_paused_on_battery();
    static void _raise_if_cancelled(const CancelCallback& cancel);

    // Replaces what builds start on their own; an empty part keeps the default.
    static void set_environment(SemanticIndexBuildEnvironment environment);
    // Test support: called at each activation point a build passes, so that a test can stop the
    // process there. None by default.
    static void set_activation_hook(ActivationHook hook);
};

} // namespace velmoran::semantic_search
