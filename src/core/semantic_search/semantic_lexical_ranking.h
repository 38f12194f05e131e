#pragma once

#include "core/semantic_search/semantic_errors.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <vector>

// The keyword channels over one project index (content through FTS5, titles, morphological
// overlap, numeric and one-typo evidence) and the source identity every ranking stage shares.
// Row ids are line numbers of chunks.jsonl. Nothing here keeps state between calls.
namespace velmoran::semantic_search {

class SemanticRunTextMemo;

using ChunkRecords = std::vector<nlohmann::ordered_json>;
using SourceGroups = std::vector<std::vector<qint64>>;

// All rows of one project source share a key, all project-note rows share one, and any other row
// is a source of its own.
struct SemanticSourceKey {
    enum class Kind { SOURCE, PROJECT_NOTE, STANDALONE };
    Kind kind = Kind::STANDALONE;
    // The project source id as its JSON text, or the row id.
    QString id;

    friend bool operator==(const SemanticSourceKey&, const SemanticSourceKey&) = default;
};
size_t qHash(const SemanticSourceKey& key, size_t seed = 0);

SemanticSourceKey _semantic_source_key(const nlohmann::ordered_json& record, qint64 row_id);
// Row ids grouped by source key; groups in the order of their first row, rows ascending.
SourceGroups _semantic_source_groups(const ChunkRecords& records);
// The first row of each source in ranking order, then every other row in ranking order.
std::vector<qint64> _diversify_ranked_rows(const std::vector<qint64>& ranking, const ChunkRecords& records);

// Raises SemanticSearchError when the FTS file cannot be searched. Absent limit: unlimited.
std::vector<qint64> _lexical_ranks(const QString& index_directory, const QString& query,
                                   std::optional<int> limit = 120);
std::vector<qint64> _title_lexical_ranks(const QString& query, const ChunkRecords& records,
                                         const SourceGroups& source_groups);
std::vector<qint64> _fuzzy_lexical_ranks(const QString& query, const ChunkRecords& records,
                                         const std::vector<qint64>& eligible_rows,
                                         std::optional<int> maximum = std::nullopt,
                                         const CancelCallback& cancel = {});
std::vector<qint64> _structured_lexical_ranks(const QString& query, const ChunkRecords& records,
                                              const std::vector<qint64>& eligible_rows,
                                              const std::optional<QString>& query_language,
                                              std::optional<int> maximum = std::nullopt,
                                              const CancelCallback& cancel = {},
                                              SemanticRunTextMemo* memo = nullptr);

// Shared with the strong-evidence checks.
// The first 32 folded tokens of the query.
QStringList _query_terms(const QString& query);
// max(8, 2 % of the passages rounded up): above it a term is too common to be evidence.
qint64 _rare_term_ceiling(qint64 passages);
// The document frequency of every term in the index's FTS table, and the number of passages.
struct LexicalVocabulary {
    qint64 passages = 0;
    std::vector<qint64> frequencies;
};
LexicalVocabulary _read_vocabulary(const QString& index_directory, const QStringList& terms);
// What a log may say about a failed FTS statement: its result code, never its message.
QString _sqlite_failure_code(const Error& error);
QString _record_text(const nlohmann::ordered_json& record, const char* key);

} // namespace velmoran::semantic_search
