#pragma once

#include "core/semantic_search/semantic_errors.h"

#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// Which index of a project can answer a search now (its model, its directory, its committed
// rows), which of those rows still describe the project's current content, and the neighbouring
// passages of a result. Read-only: nothing here writes an index file or a database row (reading
// the project's state may bring its schema version up to date). Safe from any thread; each call
// uses the calling thread's database connection.
//
// The contract check and the loading of chunks.jsonl are remembered per index directory, keyed
// by the identity of its files (device, inode, size, modification time in nanoseconds) and the
// manifest's bytes: any change to them checks and loads again, and nothing beyond the committed
// count of the manifest that was checked is ever served.
namespace velmoran::semantic_search {

using Json = nlohmann::ordered_json;

struct UsableIndexMetadata {
    QString model_code;
    QString directory;
    Json manifest;
};

// Which data files of an index directory a reader used: a build publishes a new index by renaming
// whole directories, so the files of another generation are other files (device and inode), while
// a growing checkpoint appends to its own. The manifest and chunk records are read at once, with
// the directory unchanged meanwhile; the vectors, the full-text table and the mean are opened
// later, by name.
struct IndexGeneration {
    QString directory;
    // Device and inode of the vectors, full-text and mean files (zeros for one that is absent);
    // none when the directory changed while the records were read.
    std::optional<std::array<quint64, 6>> files;
};
// Whether `generation` still names the files its directory holds now.
bool index_generation_is_current(const IndexGeneration& generation);

struct UsableIndex {
    QString model_code;
    QString directory;
    Json manifest;
    // The manifest's committed rows; shared with the memo, never changed.
    std::shared_ptr<const std::vector<Json>> records;
    // The files the manifest and records were read from.
    IndexGeneration generation;
};

// False on any failure. Answered from the project's state row and the manifest's contract check
// (remembered while the index files stay the same); the chunk records are not loaded.
bool has_usable_index(qint64 project_id);
// Absent when there is no usable index or anything fails. Answered as has_usable_index.
std::optional<QString> usable_model_code(qint64 project_id);
// Whether the published index of the model (never its checkpoint) passes the contract check
// against the catalogue revision with at least one row, enabled or not. False on any failure.
bool has_model_index(qint64 project_id, const QString& code);

// The project's published index of its model, else that index's checkpoint, whichever first
// passes the contract check against the revision of the project row with at least one row and
// whose committed chunk records load. Raises SemanticSearchError.
UsableIndexMetadata _resolve_usable_index_metadata(qint64 project_id);
// The same, with the manifest shared with the memo instead of copied: while the index files stay
// the same, every call answers the very same manifest object. Raises SemanticSearchError.
struct UsableIndexManifest {
    QString model_code;
    QString directory;
    std::shared_ptr<const Json> manifest;
};
UsableIndexManifest _resolve_usable_index_manifest(qint64 project_id);
// The same, loaded. Raises SemanticSearchError.
UsableIndex _resolve_usable_index(qint64 project_id);

// Row ids of `records` whose source (or the project note) is unchanged since the manifest was
// written. Every row when the manifest has no source hashes; none when the current signatures
// cannot be computed.
QSet<qint64> _currently_valid_index_rows(qint64 project_id, const Json& manifest, const std::vector<Json>& records);

// The passage of the row merged with up to `radius` (0 to 3) neighbours on each side from the
// same source, page, content type and paragraph. Without a model code the usable index is read;
// with one, that model's published index. Raises SemanticSearchError.
QString context_for_result(qint64 project_id, qint64 row_id, int radius = 1,
                           const std::optional<QString>& model_code = std::nullopt);

// Calls of the three checks above made by this process, and of those the ones made on the
// application's main thread (tests: a window must ask from another thread).
qint64 usability_checks();
qint64 usability_checks_on_main_thread();

// Forgets every remembered check and load (tests that rewrite files within one clock tick).
void clear_index_usability_memo();

} // namespace velmoran::semantic_search
