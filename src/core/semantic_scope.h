#pragma once

#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_query_cache.h"
#include "core/semantic_search/semantic_search_records.h"
#include "core/semantic_search/semantic_search_service.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velmoran {
class SemanticWorker;
}

// Searching one project, a chosen set of projects or every project at once. Each project's index
// is a shard with its own model and a search never mixes models: only the projects indexed with
// the requested model are searched, every other named project is reported as an omission with its
// reason, the one-project search runs on each usable project with one shared worker, and the
// per-project rankings are merged by reciprocal rank. Answers are cached and paged like
// one-project answers. No state of its own; everything runs on the caller's thread.
namespace velmoran {

using semantic_search::SemanticScopeOmission;

enum class SemanticSearchScope { CURRENT_PROJECT, SELECTED_PROJECTS, ALL_INDEXED_PROJECTS };
QString to_string(SemanticSearchScope scope);
std::optional<SemanticSearchScope> semantic_search_scope_from_string(const QString& text);

// Normalised when built: build them with `make` or `from_dict`, which refuse a model code, scope or
// mode that names no member of its enumeration (std::invalid_argument).
struct SemanticSearchRequest {
    QString query;
    SemanticModelCode model_code = SemanticModelCode::E5L_QINT8;
    qint64 current_project_id = 0;
    SemanticSearchScope scope = SemanticSearchScope::CURRENT_PROJECT;
    // Repeats dropped, first-seen order kept.
    std::vector<qint64> project_ids;
    std::optional<QString> query_language;
    std::optional<qint64> source_id;
    // At least 1.
    int limit = 20;
    semantic_search::SemanticResultMode result_mode = semantic_search::SemanticResultMode::PREVIEW;
    // Between 1 and the mode's default (20 in preview, 50 otherwise).
    int page_size = semantic_search::SEMANTIC_PREVIEW_PAGE_SIZE;
    std::optional<QString> cursor;
    bool collect_all = false;

    static SemanticSearchRequest make(const QString& query, const QString& model_code, qint64 current_project_id,
                                      const QString& scope = QStringLiteral("current_project"),
                                      const std::vector<qint64>& project_ids = {},
                                      const std::optional<QString>& query_language = std::nullopt,
                                      std::optional<qint64> source_id = std::nullopt, int limit = 20,
                                      const QString& result_mode = QStringLiteral("preview"),
                                      std::optional<int> page_size = std::nullopt,
                                      const std::optional<QString>& cursor = std::nullopt, bool collect_all = false);
    // The mapping of `to_dict`; ids may be integers or their texts.
    static SemanticSearchRequest from_dict(const nlohmann::ordered_json& value);
    nlohmann::ordered_json to_dict() const;
};

// The reasons an omission may carry.
bool is_scope_omission_reason(const QString& reason);
nlohmann::ordered_json scope_omission_to_dict(const SemanticScopeOmission& omission);
// Refuses an unknown reason (std::invalid_argument).
SemanticScopeOmission scope_omission_from_dict(const nlohmann::ordered_json& value);

struct ScopedSemanticSearchResult {
    qint64 project_id = 0;
    QString project_name;
    semantic_search::SemanticSearchResult result;
    double scope_rank_score = 0.0;

    // The result's mapping with this record's project id, name and scope rank.
    nlohmann::ordered_json to_dict() const;
};

struct SemanticScopeSearchResponse {
    std::vector<ScopedSemanticSearchResult> results;
    std::vector<SemanticScopeOmission> omissions;
    std::vector<qint64> searched_project_ids;
    SemanticModelCode model_code = SemanticModelCode::E5L_QINT8;
    std::vector<ScopedSemanticSearchResult> broader_results;
    std::optional<semantic_search::SemanticDiagnosticCode> diagnostic;
    QStringList suggested_languages;
    int candidate_source_count = 0;
    int candidate_passage_count = 0;
    int total_direct_count = 0;
    bool count_is_lower_bound = false;
    bool has_more = false;
    std::optional<QString> next_cursor;
    semantic_search::SemanticResultMode result_mode = semantic_search::SemanticResultMode::PREVIEW;
    double query_breadth = 0.0;
    QString recovery_action;
    bool decision_required = false;
    std::optional<QString> result_set_token;
    bool cache_hit = false;

    // Every field; codes as their texts, an absent diagnostic, cursor or token as the empty text.
    nlohmann::ordered_json to_dict() const;
};

class SemanticScopeSearchService {
public:
    static constexpr int RRF_K = 60;
    static constexpr int DISCOVER_DECISION_COUNT = 26;

    SemanticScopeSearchService() = delete;

    // Only SemanticSearchCancelled leaves it; every other failure is an answer. `worker` must be of
    // the request's model; none: one client is opened for the whole search and closed after it.
    static SemanticScopeSearchResponse search(const SemanticSearchRequest& request,
                                              const semantic_search::CancelCallback& cancel = {},
                                              SemanticWorker* worker = nullptr,
                                              const semantic_search::ProgressCallback& progress = {});
    // The query cache's answer (`cache_hit` true), or absent; never fails and starts no worker.
    static std::optional<SemanticScopeSearchResponse> preflight_cached_search(const SemanticSearchRequest& request,
                                                                               bool invalidate_result_sessions = true);

    // The (id, name) pairs the request names, through the calling thread's connection.
    static std::vector<std::pair<qint64, QString>> _candidate_projects(const SemanticSearchRequest& request);

    struct CacheContext {
        semantic_search::SemanticSearchCacheKey key;
        std::vector<std::pair<qint64, QString>> usable_projects;
        semantic_search::SemanticProjectBindings index_bindings;
        std::vector<SemanticScopeOmission> omissions;
        QString revision_identity;
    };
    // Absent when no named project is usable. Raises on database or fingerprint failures.
    static std::optional<CacheContext> _cache_context(const SemanticSearchRequest& request);

    // The one-project search the scope search runs per project; a test may install its own (none:
    // SemanticSearchService::search_with_diagnostics).
    using ProjectSearch = std::function<semantic_search::SemanticSearchOutcome(
        qint64 project_id, const QString& query, const semantic_search::SemanticSearchRequest& request)>;
    static void _set_project_search(ProjectSearch search);

    // The first 12 hex digits naming this request for its cursors.
    static QString _scope_request_generation(const SemanticSearchRequest& request);
    // The report of the i-th of n projects, rescaled onto the whole search.
    static int _shard_percent(int index, int count, int current, int total);
};

} // namespace velmoran
