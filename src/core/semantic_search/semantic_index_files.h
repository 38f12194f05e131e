#pragma once

#include "core/semantic_search/semantic_errors.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The on-disk form of one semantic index (project and model): manifest, chunk records, half
// precision vectors, the full-text table and the corpus mean; the append / commit point / repair
// rule of its checkpoint, and the contract check every reader applies before trusting an index.
// The manifest's chunk_count is the commit point: every data file is appended and synced before
// the manifest names the new rows, so anything beyond it is a torn tail.
namespace velmoran::semantic_search {

using Json = nlohmann::ordered_json;

inline constexpr const char* SEMANTIC_INDEX_CONTRACT = "structured-paragraph-sentence-anchors-body-vectors-v13";
inline constexpr int PASSAGE_ANCHOR_VERSION = 2;
// Busy time-out of the full-text database, for writers and readers alike.
inline constexpr int LEXICAL_BUSY_TIMEOUT_MS = 5000;

inline constexpr const char* MANIFEST_FILE = "manifest.json";
inline constexpr const char* CHUNKS_FILE = "chunks.jsonl";
inline constexpr const char* VECTORS_FILE = "vectors.f16";
inline constexpr const char* LEXICAL_FILE = "lexical.sqlite";
inline constexpr const char* VECTOR_MEAN_FILE = "vector_mean.f32";

// IEEE 754 binary16 conversions; float to half rounds to nearest, ties to even.
std::uint16_t float_to_half(float value);
float half_to_float(std::uint16_t value);

// "2024-05-01T10:00:00.123456+00:00" (the fraction left out when it is zero) for microseconds
// since the epoch.
QString format_index_time(qint64 epoch_microseconds);
// The clock the writer stamps manifests with; a test may install a fixed one (none: the system).
using IndexClock = qint64 (*)();
void set_index_clock(IndexClock clock);

// What a new checkpoint is built for.
struct CheckpointPlan {
    qint64 project_id = 0;
    QString model_code;
    // Project source id as decimal text, and "project_note", to its signature.
    Json source_hashes = Json::object();
    // The keys of source_hashes in build order.
    QStringList ordered_keys;
    QString build_plan_hash;
};

// Creates the checkpoint directory (it must not exist yet) with empty data files and the first
// manifest, which it returns. Throws SemanticSearchError or IoError.
Json create_checkpoint(const QString& directory, const CheckpointPlan& plan);

// Appends one key's rows (records and their vectors, one per record) and returns the manifest
// that commits them. A key already completed is ignored; zero records still complete the key.
// `partial` adds the key's project source id to partial_sources.
Json append_checkpoint_key(const QString& directory, const Json& manifest, const QString& key,
                           const std::vector<Json>& records, const std::vector<std::vector<float>>& vectors,
                           bool partial = false);

// The part of appending records that does not depend on where they land: each record's chunk
// line up to its row id (empty for a record with internal keys or a row id of its own, which the
// append writes in full) and its full-text columns. Rows copied from a published index are
// prepared while a build waits for its worker; the append then only adds the row ids.
struct PreparedRows {
    std::vector<QByteArray> line_heads;
    QStringList tokens;
    QStringList title_tokens;
};
PreparedRows prepare_rows(const std::vector<Json>& records);

// One key's part of an append that commits several keys at once. Its vectors are either single
// precision rows or, for rows copied from another index, ready half-precision rows (little-endian,
// dimensions × 2 bytes each, back to back); exactly one of the two holds a row per record.
// `prepared`, when given, is prepare_rows of exactly these records; a record may then be null where
// its prepared line head is given (a row copied with its stored line).
struct CheckpointKeyRows {
    QString key;
    std::vector<Json> records;
    std::vector<std::vector<float>> vectors;
    QByteArray half_vectors;
    bool partial = false;
    std::shared_ptr<const PreparedRows> prepared;
};

// Appends the keys in order as one block per data file, with one sync each and one manifest,
// which it returns. The files end up exactly as after one append per key; a crash leaves the
// checkpoint at the previous manifest, so none of these keys is completed. Keys already completed
// (or repeated) are ignored.
Json append_checkpoint_keys(const QString& directory, const Json& manifest, const std::vector<CheckpointKeyRows>& keys);

// Test support: called inside every checkpoint append that has rows, after its vectors are
// synced and before its chunk lines are written, so that a test can stop the process where a
// crash leaves the two files disagreeing. None by default.
using CheckpointAppendHook = void (*)();
void set_checkpoint_append_hook(CheckpointAppendHook hook);

// Cuts every data file back to the manifest's chunk_count and returns the committed records.
std::vector<Json> repair_checkpoint_tail(const QString& directory, const Json& manifest);

struct FinalizedCheckpoint {
    Json manifest;
    std::vector<Json> records;
};
// Checks that exactly `expected_keys` were appended in that order, repairs the tail, writes the
// mean vector (when there are rows) and the completed manifest.
FinalizedCheckpoint finalize_checkpoint(const QString& directory, const Json& manifest,
                                        const QStringList& expected_keys);
// finalize_checkpoint for the build that holds the checkpoint: each of its committed lines was
// either checked line by line when the checkpoint was resumed or appended by this build, so the
// lines are only counted (a count or a tail that disagrees takes the full repair). Returns the
// completed manifest.
Json finalize_written_checkpoint(const QString& directory, const Json& manifest, const QStringList& expected_keys);

// manifest.json through a ".manifest-<32 hex>.tmp" file, synced before the rename.
void write_manifest_atomic(const QString& directory, const Json& manifest);

// The manifest and its first chunk_count records (a tail beyond them is never read).
std::pair<Json, std::vector<Json>> _load_index(const QString& root);

// One chunk line of a published index as a build copies it.
struct PublishedChunk {
    // The line up to its row id's value (`...,"row_id":`) when the line is byte for byte what the
    // writer writes for its record with the row id last; `record` is then left null, since the
    // line itself is what a copy writes. Empty otherwise, and `record` holds the parsed line.
    QByteArray head;
    Json record;
    // The record's project_source_id when it is an integer; `source_null` when it is null or absent.
    std::optional<qint64> project_source_id;
    bool source_null = false;
    // Whether its content_type is "project_note".
    bool project_note = false;
    // Where, within `head`, the JSON string bodies of the texts a full-text row is made of lie
    // (chunk_text, source_title, source_title_translation; `end` -1 when absent or not a string),
    // so that only the rows a build copies are decoded.
    struct TextSpan {
        qsizetype begin = 0;
        qsizetype end = -1;
    };
    std::array<TextSpan, 3> text_spans{};
};

// _load_index for a build that copies rows: the same checks and errors, with each line read only
// as far as a copy needs it. A line the build could not file under a key (not an object, or a
// note's content_type that is not text) makes the index "missing or damaged" too.
std::pair<Json, std::vector<PublishedChunk>> _load_index_chunks(const QString& root);

// Takes the chunks at `rows` out of `chunks` as the records of one key's append and their prepared
// rows. A chunk in the writer's form gives a null record and its line head; any other gives its
// record without its row id, prepared as prepare_rows does.
struct CopiedRows {
    std::vector<Json> records;
    std::shared_ptr<const PreparedRows> prepared;
};
CopiedRows copy_published_rows(std::vector<PublishedChunk>& chunks, const std::vector<std::size_t>& rows);

// Raises SemanticSearchError "The semantic index is incompatible or damaged. Update the project
// index." unless the index at `root` is one this build can trust for the project and model.
void _validate_index_contract(const QString& root, const Json& manifest, qint64 project_id, const QString& code,
                              const QString& state_revision);

// Whether `path` is a readable full-text table with `expected_rows` rows (at least that many when
// a tail is allowed). Opens the file read-only; never creates it.
bool _lexical_index_is_valid(const QString& path, qint64 expected_rows, bool allow_tail = false);

} // namespace velmoran::semantic_search
