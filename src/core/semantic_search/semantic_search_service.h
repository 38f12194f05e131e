#pragma once

#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_query_cache.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_result_admission.h"
#include "core/semantic_search/semantic_search_records.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmoran {
class SemanticWorker;
}

// One query over one project's semantic index, up to the admitted results: the query and index
// checks, the keyword channels, the dense ranking, the language-aligned candidates with their
// open-set calibration, the sentence focus of every candidate row and the page companions, then
// admission. Ranking only discovers; a card is shown only on evidence of its own sentence.
// A run executes on the caller's thread and keeps nothing after it returns. The entry points around
// it page the admitted passages, attach the diagnostic and keep exhaustive answers in the query
// cache and as stored result sets, the class's only state.
namespace velmoran::semantic_search {

struct SemanticSearchRunOptions {
    // At least 1 is used.
    int limit = 20;
    // Restricts the run to the chunk records of one source (their `source_id`).
    std::optional<qint64> source_id;
    // Only one of the eight semantic languages counts; anything else is ignored.
    std::optional<QString> query_language;
    // Absent: a worker client for the index's model is created and closed by the run.
    SemanticWorker* worker = nullptr;
    CancelCallback cancel;
    ProgressCallback progress;
    // Filled as far as the run gets; owned by the caller.
    SemanticSearchCounters* diagnostics = nullptr;
    // At most this many results per source when no source is given; absent: no such limit.
    std::optional<int> source_result_limit = 4;
    // Scan every eligible row and admit every passage (lifts the model-facing bounds).
    bool exhaustive_direct = false;
    // Lifts the bounds of the content, fuzzy and structured keyword channels only.
    bool preserve_anchored_rows = false;
};

// A result mode given as the enumeration or as its text; a text outside the three modes is
// refused by the entry point that reads it.
struct SemanticResultModeValue {
    QString text;

    SemanticResultModeValue(SemanticResultMode mode) : text(to_string(mode)) {}
    SemanticResultModeValue(QString value) : text(std::move(value)) {}
    SemanticResultModeValue(const char* value) : text(QString::fromUtf8(value)) {}
};

// What a caller of the one-project entry points passes besides the project and the query. The
// cache preflight reads only the filter, language and paging values and the two flags.
struct SemanticSearchRequest {
    // Accepted for compatibility; the mode, page size and cursor decide what is returned
    // (`search` alone returns at most this many).
    int limit = 20;
    std::optional<qint64> source_id;
    std::optional<QString> query_language;
    // Owned and closed by the caller; absent: the pipeline opens and closes its own.
    SemanticWorker* worker = nullptr;
    CancelCallback cancel;
    ProgressCallback progress;
    SemanticResultModeValue result_mode = SemanticResultMode::PREVIEW;
    std::optional<int> page_size;
    std::optional<QString> cursor;
    bool collect_all = false;
    // Whether a search from the first page forgets the project's stored result sets.
    bool invalidate_result_sessions = true;
    // Whether a stored result set may be made.
    bool store_result_session = true;
};

class SemanticSearchService {
public:
    // ---- Entry points ----------------------------------------------------------------------------

    // One search of one project, every result, empty result and failure answered as an outcome;
    // only cancellation raises (SemanticSearchCancelled). A result mode outside the three raises
    // std::invalid_argument.
    static SemanticSearchOutcome search_with_diagnostics(qint64 project_id, const QString& query,
                                                         const SemanticSearchRequest& request = {});
    // The answer of the query cache (`cache_hit` true), absent when it cannot answer. Never
    // starts a worker, never reports progress, never fails.
    static std::optional<SemanticSearchOutcome> preflight_cached_search(qint64 project_id, const QString& query,
                                                                        const SemanticSearchRequest& request = {});
    // A page of a stored result set, in mode all_direct: every passage without a page size, else
    // at most 5000. An expired or unmatched token answers "no_results" with "restart_search".
    // The worker and cancel callable are accepted and not needed.
    static SemanticSearchOutcome show_result_set(const QString& result_set_token,
                                                 std::optional<int> page_size = std::nullopt,
                                                 const std::optional<QString>& cursor = std::nullopt,
                                                 SemanticWorker* worker = nullptr, const CancelCallback& cancel = {});
    // The admitted passages alone: at most `limit`, at most 4 per source without a source filter,
    // no diagnostics. Every failure, cancellation included, reaches the caller.
    static std::vector<SemanticSearchResult> search(qint64 project_id, const QString& query,
                                                    const SemanticSearchRequest& request = {});
    // Narrows a stored result set by a second query without searching the index again; answers in
    // mode all_direct. `passage_ids` absent: every stored passage, else only those.
    static SemanticSearchOutcome refine_within_results(const QString& result_set_token, const QString& query,
                                                       int page_size = SEMANTIC_ALL_DIRECT_PAGE_SIZE,
                                                       const std::optional<QString>& cursor = std::nullopt,
                                                       SemanticWorker* worker = nullptr,
                                                       const CancelCallback& cancel = {},
                                                       const ProgressCallback& progress = {},
                                                       const std::optional<QStringList>& passage_ids = std::nullopt);

    // ---- Query cache and stored result sets ------------------------------------------------------

    // Ids made integers, fingerprints texts; the query kept only as its digest.
    static SemanticSearchCacheKey _semantic_search_cache_key(const QString& query, const QString& model_code,
                                                             const QString& model_revision,
                                                             const std::optional<QString>& query_language,
                                                             std::optional<qint64> source_id, const QString& scope,
                                                             const SemanticProjectBindings& bindings);
    // Reads the project's semantic state and `projects` row.
    static QString _cache_project_fingerprint(qint64 project_id);
    // The same with the project's index fingerprint already at hand (empty: no usable index).
    static QString _cache_project_fingerprint(qint64 project_id, const QString& index_fingerprint);
    // Of the project's usable index; raises SemanticSearchError without one.
    static QString _index_fingerprint(qint64 project_id);

    static std::shared_ptr<const SemanticCachedOutcome> _cached_result(const SemanticSearchCacheKey& key);
    static void _remember_cached_result(const SemanticSearchCacheKey& key, SemanticCachedOutcome entry);
    // Stores nothing for a lower-bound count or for "index_required", "model_mismatch" and
    // "runtime_error".
    static void _cache_exact_outcome(const SemanticSearchCacheKey& key, const SemanticSearchOutcome& outcome,
                                     const SemanticResultList& results,
                                     const std::optional<QString>& resolved_language,
                                     const SemanticProjectBindings& bindings, std::optional<qint64> source_id,
                                     const std::vector<qint64>& searched_project_ids = {},
                                     const std::vector<SemanticScopeOmission>& omissions = {});
    // `page_size` is already limited by the caller.
    static SemanticSearchOutcome _outcome_from_cached_result(const SemanticCachedOutcome& entry, const QString& query,
                                                             SemanticResultMode mode, int page_size,
                                                             const std::optional<QString>& cursor,
                                                             const QString& request_generation, bool return_all,
                                                             bool store_result_set);

    // Absent: everything; else the cached outcomes and result sets naming any of the projects.
    static void invalidate_cached_results(const std::optional<QList<qint64>>& project_ids = std::nullopt);

    // Forgets every older set sharing a project with `bindings`; returns the new token. A set bound
    // to one project gives its id to every result without one.
    static QString _remember_result_set(const SemanticResultList& results, const QString& model_code,
                                        const QString& model_revision, const std::optional<QString>& language,
                                        const SemanticProjectBindings& bindings, std::optional<qint64> source_id,
                                        const QString& base_query);
    // The stored set while every binding still matches its index; a set that no longer matches is
    // forgotten. The record stays valid for its holder after a release or an invalidation.
    static std::shared_ptr<const SemanticResultSession> _result_session(const QString& token);
    // Replaces the set's record, under the lock, by one holding the base query's embedding;
    // nothing when the set is gone.
    static void _store_result_session_query_embedding(const QString& token, const EmbeddingVector& embedding);
    // An empty or unmatched token changes nothing.
    static void release_result_set(const QString& token);
    static void _release_project_sessions(qint64 project_id);

    // Monotonic seconds used by both stores; a test installs its own clock (none: the steady clock).
    static void _set_monotonic_clock(std::function<double()> clock);
    static int _cached_result_count();
    static qint64 _cached_result_bytes();
    static int _result_session_count();

    // ---- Pipeline --------------------------------------------------------------------------------

    // The admitted results, best first, at most `limit`. Raises SemanticSearchError (invalid
    // query, unusable or unreadable index, a worker of another model) and SemanticSearchCancelled;
    // an empty result is a normal return. Every normal return ends with exactly one
    // ("search", 100, 100, "semantic_searching") report, a raising run with none.
    static std::vector<SemanticSearchResult> _search_results(qint64 project_id, const QString& query,
                                                             const SemanticSearchRunOptions& options = {});
    // The run itself; its early returns do not report completion. `used`, when given, receives the
    // generation of the index files the run read.
    static std::vector<SemanticSearchResult> _search_results_impl(qint64 project_id, const QString& query,
                                                                  const SemanticSearchRunOptions& options = {},
                                                                  IndexGeneration* used = nullptr);

    static UsableIndex _resolve_usable_index(qint64 project_id);
    static QSet<qint64> _currently_valid_index_rows(qint64 project_id, const Json& manifest,
                                                    const std::vector<Json>& records);
};

} // namespace velmoran::semantic_search
