/*
 * Compares the source hashes stored in a project's published index with signatures computed from
 * its current sources, and sorts the source ids into added, changed, unchanged and removed. An
 * unreadable, rejected or incomplete manifest yields no hashes and is replaced by an empty object,
 * so the comparison runs the same way with or without an index. The project note is compared
 * separately, under its own key in the same object.
 */
#include "core/semantic_index_delta.h"

#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_state.h"
#include "util/durable_file.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QDir>

#include <algorithm>

namespace velmoran {

namespace {

using semantic_search::Json;
using semantic_search::SemanticIndexManager;

// The published index's source hashes when it is complete and passes the contract check for the
// model's current revision; none otherwise.
std::optional<Json> published_hashes(qint64 project_id, const QString& code, const QString& directory)
{
    try {
        const Json manifest =
            json::parse(fs::read_file(QDir(directory).filePath(QString::fromLatin1(semantic_search::MANIFEST_FILE))));
        semantic_search::_validate_index_contract(directory, manifest, project_id, code, model_spec(code).revision);
        const auto complete = manifest.find("build_complete");
        if (complete == manifest.end() || !complete->is_boolean() || !complete->get<bool>())
            return std::nullopt;
        // at() throws when the key is absent, which the catch below also turns into no index.
        return manifest.at("source_hashes");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

SemanticIndexDelta inspect_semantic_index_delta(qint64 project_id, const QString& model_code)
{
    const QString directory = SemanticStateService::index_path(project_id, model_code);
    const std::optional<Json> stored = published_hashes(project_id, model_code, directory);
    const Json hashes = stored.value_or(Json::object());

    SemanticIndexDelta delta;
    delta.index_missing = !stored;
    QList<qint64> current_ids;
    for (const semantic_search::ProjectSourceRow& source : SemanticIndexManager::_project_sources(project_id)) {
        current_ids << source.project_source_id;
        const auto it = hashes.find(std::to_string(source.project_source_id));
        if (it == hashes.end())
            delta.added_sources << source.project_source_id;
        else if (json::string_or(*it) == SemanticIndexManager::_source_signature(source))
            delta.unchanged_sources << source.project_source_id;
        else
            delta.changed_sources << source.project_source_id;
    }
    // Finds stored ids without a current source. With stored keys 3, 5 and project_note and
    // current ids 3 and 8, the loop above adds 8 and this one removes 5.
    for (auto it = hashes.begin(); it != hashes.end(); ++it) {
        const auto id = text::parse_int(json::to_qstring(it.key()));
        if (it.key() != "project_note" && id && !current_ids.contains(*id))
            delta.removed_sources << *id;
    }
    const auto note = hashes.find("project_note");
    // A missing entry counts as changed, so this is true whenever there is no published index.
    delta.project_note_changed =
        note == hashes.end()
        || json::string_or(*note) != SemanticIndexManager::_project_note_hash(SemanticIndexManager::_project_note(project_id));

    for (QList<qint64>* ids : {&delta.added_sources, &delta.changed_sources, &delta.removed_sources, &delta.unchanged_sources})
        std::sort(ids->begin(), ids->end());
    return delta;
}

} // namespace velmoran
