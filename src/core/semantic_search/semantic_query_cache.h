#pragma once

#include "core/semantic_query_bridge.h"
#include "core/semantic_search/semantic_search_records.h"
#include "core/semantic_worker_client.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The records of the two process-wide stores of the search service: the query cache (the exact
// outcome of a finished exhaustive search, answered again without any worker) and the stored
// result sets (every admitted passage of a discover or show-all search, addressed by a random
// token, for paging and refinement). Both live in memory only and are bound to the state of the
// projects and indexes they came from through fingerprints. Neither key holds query or document
// text: the cache key holds a digest of the query; a result set keeps its base query in memory
// for refinement. The operations on the stores are class operations of SemanticSearchService.
namespace velmoran::semantic_search {

inline constexpr const char* SEMANTIC_QUERY_CACHE_CONTRACT = "semantic-query-results-v5";
inline constexpr int SEMANTIC_QUERY_CACHE_MAX_ENTRIES = 8;
inline constexpr qint64 SEMANTIC_QUERY_CACHE_MAX_BYTES = 67108864;
inline constexpr double SEMANTIC_QUERY_CACHE_IDLE_SECONDS = 1800.0;
inline constexpr int SEMANTIC_RESULT_SESSION_MAX = 8;
inline constexpr const char* SEMANTIC_CURRENT_PROJECT_SCOPE = "current_project";

// A project a cached outcome or a stored result set depends on, with the fingerprint it had.
struct SemanticProjectBinding {
    qint64 project_id = 0;
    QString fingerprint;

    friend bool operator==(const SemanticProjectBinding&, const SemanticProjectBinding&) = default;
};
using SemanticProjectBindings = std::vector<SemanticProjectBinding>;

struct SemanticSearchCacheKey {
    QString contract = QString::fromLatin1(SEMANTIC_QUERY_CACHE_CONTRACT);
    QString app_version;
    // SHA-256 of the query as the pipeline reads it: soft hyphens removed, white space collapsed.
    // No case folding or compatibility normalisation: the embedding models tell those apart.
    QString query_sha256;
    QString model_code;
    QString model_revision;
    // A supported language code, else "auto".
    QString query_language;
    std::optional<qint64> source_id;
    QString scope;
    std::vector<qint64> project_ids;
    QStringList project_fingerprints;

    friend bool operator==(const SemanticSearchCacheKey&, const SemanticSearchCacheKey&) = default;
};

// A project a multi-project search left out, and why.
struct SemanticScopeOmission {
    qint64 project_id = 0;
    QString project_name;
    QString reason;

    friend bool operator==(const SemanticScopeOmission&, const SemanticScopeOmission&) = default;
};

// An ordered list of admitted passages that never changes once made, so that a cache entry and the
// stored result sets made from it share one copy: answering a large search again copies nothing.
// Reads like a constant vector.
class SemanticResultList {
public:
    using value_type = SemanticSearchResult;
    using const_iterator = std::vector<SemanticSearchResult>::const_iterator;

    SemanticResultList() = default;
    SemanticResultList(std::vector<SemanticSearchResult> items)
        : _items(std::make_shared<const std::vector<SemanticSearchResult>>(std::move(items)))
    {
    }

    const std::vector<SemanticSearchResult>& items() const;
    operator const std::vector<SemanticSearchResult>&() const { return items(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const SemanticSearchResult& operator[](std::size_t index) const { return items()[index]; }
    const SemanticSearchResult& front() const { return items().front(); }
    const SemanticSearchResult& back() const { return items().back(); }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    // Whether both name the same stored list.
    bool shares_storage_with(const SemanticResultList& other) const { return _items == other._items; }

private:
    std::shared_ptr<const std::vector<SemanticSearchResult>> _items;
};

struct SemanticCachedOutcome {
    // The complete ordered list of admitted passages, never a page.
    SemanticResultList results;
    std::vector<SemanticSearchResult> broader_results;
    QString model_code;
    QString model_revision;
    std::optional<QString> resolved_query_language;
    std::optional<SemanticDiagnosticCode> diagnostic;
    std::optional<QueryLanguageEvidence> language_evidence;
    QStringList suggested_languages;
    int candidate_source_count = 0;
    int candidate_passage_count = 0;
    double query_breadth = 0.0;
    QString recovery_action;
    int total_direct_count = 0;
    SemanticProjectBindings project_bindings;
    std::optional<qint64> source_id;
    std::vector<qint64> searched_project_ids;
    std::vector<SemanticScopeOmission> scope_omissions;
    qint64 size_bytes = 0;
    double last_accessed = 0.0;
};

// Embeddings by passage identity. Shared by every copy of one stored result set and written only
// by the search thread that holds the set's token.
using SemanticPassageEmbeddings = QHash<QString, EmbeddingVector>;

struct SemanticResultSession {
    QString model_code;
    QString model_revision;
    std::optional<QString> query_language;
    SemanticResultList results;
    SemanticProjectBindings project_bindings;
    std::optional<qint64> source_id;
    // White space collapsed, soft hyphens removed.
    QString base_query;
    std::vector<SemanticQueryComponent> base_components;
    // `_semantic_passage_identity` of every stored result.
    QSet<QString> base_passage_ids;
    // Absent until refinement first embeds the base query.
    std::optional<EmbeddingVector> base_query_embedding;
    double created_at = 0.0;
    std::shared_ptr<SemanticPassageEmbeddings> passage_embeddings = std::make_shared<SemanticPassageEmbeddings>();
};

// A result's `passage_id`, or when that is empty the first 24 hex digits of SHA-256 over
// "<project id>:<source id>:<page number>:<row id>" (an absent value written as the empty text).
QString _semantic_passage_identity(const SemanticSearchResult& result);

// SHA-256 hex of the query with soft hyphens removed and white space collapsed.
QString _semantic_query_cache_digest(const QString& query);

} // namespace velmoran::semantic_search
