/*
 * Answers search requests for one project and turns whatever happens on the way into an outcome
 * with a diagnostic and a recovery action. The full search reads the project's state, checks the
 * query length, tries the cache, runs the pipeline, cuts out the asked page and finally stores
 * complete results for later. The preflight gives an answer only when the cache already holds one,
 * and stored result sets are paged by their token alone. Cursors carry an offset bound to a
 * generation, so the same request inputs must come back with each following page. The plain search
 * hands its options to the pipeline and returns the bare results.
 */
#include "core/log.h"
#include "core/semantic_directness.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_query_focus.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"

#include <QCryptographicHash>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_search_entry_points_log(QStringLiteral("core.semantic_search.search_service"));

// Upper bound for a page size the caller names when paging a stored set; without a named size the
// whole set is returned.
constexpr int SHOW_ALL_PAGE_LIMIT = 5000;
constexpr int BROADER_RESULT_LIMIT = 5;

// What the entry points read of the project's semantic state.
struct ProjectSearchState {
    // Both stay empty when the state holds no value, and go as they are into the generation, the
    // cache key and the outcome.
    QString model_code;
    QString model_revision;
    // "stale", "partial" or "not_built": searched on the usable index, never cached.
    bool out_of_date = false;
};

ProjectSearchState read_search_state(qint64 project_id)
{
    const QVariantMap state = SemanticStateService::get_project_state(project_id);
    const auto text = [&](const char* key) {
        const QVariant value = state.value(QString::fromLatin1(key));
        return value.isNull() ? QString() : value.toString();
    };
    ProjectSearchState read;
    read.model_code = text("model_code");
    read.model_revision = text("model_revision");
    // Trimming and lower-casing make " Stale " count as stale. A name other than the three below
    // counts as up to date and so lets the cache be used.
    const QString name = text("state").trimmed().toLower();
    read.out_of_date = name == u"stale" || name == u"partial" || name == u"not_built";
    return read;
}

SemanticResultMode read_mode(const SemanticResultModeValue& value)
{
    const std::optional<SemanticResultMode> mode = result_mode_from_string(value.text);
    // In the full search this exception reaches the caller, as the mode is read outside any try
    // block; in the preflight it is caught and becomes a miss.
    if (!mode)
        throw std::invalid_argument("Unknown semantic result mode.");
    return *mode;
}

int limited_page_size(SemanticResultMode mode, std::optional<int> requested)
{
    const int upper = mode == SemanticResultMode::PREVIEW ? SEMANTIC_PREVIEW_PAGE_SIZE : SEMANTIC_ALL_DIRECT_PAGE_SIZE;
    // A missing size gives the mode's full page, 0 or less gives 1, and a larger one is cut to the
    // mode's maximum. Modes other than PREVIEW share the ALL_DIRECT maximum.
    return std::clamp(requested.value_or(upper), 1, upper);
}

bool has_cursor(const std::optional<QString>& cursor)
{
    return cursor && !cursor->isEmpty();
}

qint64 code_points(const QString& text)
{
    // Counts characters, not UTF-16 units: one outside the basic plane counts as 1 here, where
    // `QString::size` gives 2.
    return qint64(text.toUcs4().size());
}

// The only way a search is named in the log: its length and a short digest, never its text.
struct QueryLogName {
    qint64 length = 0;
    QString digest;
    QString language;
};

QueryLogName log_name_of(const QString& query, const std::optional<QString>& requested_language)
{
    // Twelve hex digits keep 48 bits of the hash, enough to match log lines of the same query. The
    // length is that of the raw query, not of the normalised one checked later.
    return {code_points(query),
            QString::fromLatin1(QCryptographicHash::hash(query.toUtf8(), QCryptographicHash::Sha256).toHex().left(12)),
            _normalize_semantic_language(requested_language).value_or(QStringLiteral("auto"))};
}

void log_failed_search(LogLevel level, const SemanticSearchOutcome& outcome, const QueryLogName& name)
{
    // All arguments are strings, so this one `arg` call fills every placeholder in a single pass
    // and a "%1" inside a value is not expanded. That is why the numbers are converted first.
    semantic_search_entry_points_log.log(level, QStringLiteral("Semantic search ended stage=search diagnostic=%1 model=%2 language=%3 "
                                  "query_length=%4 query_hash=%5 candidate_sources=%6 candidate_passages=%7")
                       .arg(outcome.diagnostic ? to_string(*outcome.diagnostic) : QString(), outcome.model_code,
                            name.language, QString::number(name.length), name.digest,
                            QString::number(outcome.candidate_source_count),
                            QString::number(outcome.candidate_passage_count)));
}

// Works with counters a failed run filled only partly: a count that was never reached is reported
// as 0.
SemanticSearchOutcome failure_outcome(const ProjectSearchState& state, const SemanticSearchCounters& counters,
                                      SemanticResultMode mode, SemanticDiagnosticCode diagnostic,
                                      const char* recovery_action)
{
    SemanticSearchOutcome outcome;
    outcome.model_code = state.model_code;
    outcome.model_revision = state.model_revision;
    outcome.candidate_source_count = counters.candidate_sources.value_or(0);
    outcome.candidate_passage_count = counters.candidate_passages.value_or(0);
    outcome.result_mode = mode;
    outcome.diagnostic = diagnostic;
    outcome.recovery_action = QString::fromLatin1(recovery_action);
    return outcome;
}

// A query the pipeline can never accept: with a usable index another wording is the way out,
// without one the index has to be built first. A retry would only fail again.
SemanticSearchOutcome query_length_outcome(qint64 project_id, const ProjectSearchState& state,
                                           SemanticResultMode mode)
{
    // The counters are empty because no search has run yet at this point.
    if (has_usable_index(project_id))
        return failure_outcome(state, {}, mode, SemanticDiagnosticCode::NO_RESULTS, recovery::TRY_DIFFERENT_TERMS);
    return failure_outcome(state, {}, mode, SemanticDiagnosticCode::INDEX_REQUIRED, recovery::UPDATE_INDEX);
}

// Holds two fingerprints of the same project: the key is formed with the cache project
// fingerprint, while `index_bindings` keeps the plain index fingerprint that goes along with
// stored sets and cached outcomes.
struct CacheBinding {
    SemanticSearchCacheKey key;
    SemanticProjectBindings index_bindings;
};

// Absent when a fingerprint cannot be formed: the call then goes on without the cache.
std::optional<CacheBinding> bind_to_cache(qint64 project_id, const QString& query, const ProjectSearchState& state,
                                          const SemanticSearchRequest& request)
{
    try {
        // Has to come first, since the cache project fingerprint below takes it as input.
        const QString index_fingerprint = SemanticSearchService::_index_fingerprint(project_id);
        const SemanticProjectBindings cache_bindings{
            {project_id, SemanticSearchService::_cache_project_fingerprint(project_id, index_fingerprint)}};
        CacheBinding binding;
        binding.index_bindings = {{project_id, index_fingerprint}};
        binding.key = SemanticSearchService::_semantic_search_cache_key(
            query, state.model_code, state.model_revision, request.query_language, request.source_id,
            QString::fromLatin1(SEMANTIC_CURRENT_PROJECT_SCOPE), cache_bindings);
        return binding;
    } catch (const SemanticSearchCancelled&) {
        // Caught ahead of the general handler, so a cancelled call ends here instead of going on
        // without the cache.
        throw;
    } catch (const std::exception& failure) {
        semantic_search_entry_points_log.exception(LogLevel::Debug, QStringLiteral("Semantic query cache unavailable for this search."), failure);
        return std::nullopt;
    }
}

double breadth_of(const QString& query, const std::optional<QString>& requested_language,
                  const SemanticSearchCounters& counters, int broader_count, bool* broad)
{
    // Uses the language the caller asked for, not the one the run resolved; without one, the
    // components are read with an empty language.
    const QString language = _normalize_semantic_language(requested_language).value_or(QString());
    const qsizetype components =
        meaningful_query_components(_focus_semantic_query(_normalize_text(query)), language).size();
    const int lexical_sources = counters.lexical_sources.value_or(0);
    const int lexical_passages = counters.lexical_passages.value_or(0);
    *broad = (components <= 1 && broader_count > 0) || (lexical_sources >= 2 && lexical_passages >= 6);
    if (!*broad)
        return 0.0;
    // The strongest of three signals, capped at 1. With 3 broader results, 2 lexical sources and 6
    // lexical passages the parts are 0.6, 0.5 and 0.25, so the breadth is 0.6; 4 sources alone
    // already give 1.
    return std::min(1.0, std::max({broader_count / 5.0, lexical_sources / 4.0, lexical_passages / 24.0}));
}

} // namespace

SemanticSearchOutcome SemanticSearchService::search_with_diagnostics(qint64 project_id, const QString& query,
                                                                     const SemanticSearchRequest& request)
{
    // Formed before the state is read, so that even a failure to read it can be logged under the
    // query's digest.
    const QueryLogName log_name = log_name_of(query, request.query_language);
    const SemanticResultMode mode = read_mode(request.result_mode);
    ProjectSearchState state;
    try {
        state = read_search_state(project_id);
    } catch (const std::exception&) {
        // Without the project's state nothing can be searched; the database may answer next time.
        const SemanticSearchOutcome outcome =
            failure_outcome(state, {}, mode, SemanticDiagnosticCode::RUNTIME_ERROR, recovery::RETRY);
        log_failed_search(LogLevel::Error, outcome, log_name);
        return outcome;
    }
    // Discover mode gathers everything too, because it must know the total before it can decide
    // whether to show the results or ask the user first.
    const bool collect = request.collect_all || mode == SemanticResultMode::DISCOVER;
    // Only a first page, one without a cursor, may drop the project's earlier result sets;
    // following pages leave them alone.
    if (!has_cursor(request.cursor) && request.invalidate_result_sessions)
        _release_project_sessions(project_id);
    // Built from the same inputs on each page, so a cursor handed out further down can be read
    // against it on the next call.
    const QString generation = _semantic_request_generation(project_id, query, state.model_code, state.model_revision,
                                                            request.source_id, request.query_language);
    const qint64 offset = _semantic_cursor_offset(request.cursor, generation);
    const int page_size = limited_page_size(mode, request.page_size);

    const qint64 length = code_points(_normalize_text(query));
    // Lengths 2 and 512 are still accepted. The check uses the normalised text and stands before
    // the cache and the pipeline, so a refused query costs neither.
    if (length < 2 || length > 512) {
        const SemanticSearchOutcome outcome = query_length_outcome(project_id, state, mode);
        log_failed_search(LogLevel::Warning, outcome, log_name);
        return outcome;
    }

    std::optional<CacheBinding> cache;
    // For an out-of-date index `cache` stays empty, which also keeps the finished outcome from
    // being cached at the end.
    if (!state.out_of_date) {
        cache = bind_to_cache(project_id, query, state, request);
        if (cache) {
            // A hit returns at once: the pipeline does not run, and paging is done on the cached
            // entry.
            if (const auto entry = _cached_result(cache->key))
                return _outcome_from_cached_result(*entry, query, mode, page_size, request.cursor, generation, collect,
                                                   request.store_result_session);
        }
    }

    // Paging scans from the first result up to the end of the asked page: offset 40 with page size
    // 20 needs 60 results, of which the first 40 are skipped later. The sum is formed in 64 bits
    // and then capped to what the option can hold.
    const int scan_limit = collect ? std::numeric_limits<int>::max()
                                   : int(std::min<qint64>(offset + page_size, std::numeric_limits<int>::max()));
    SemanticSearchCounters counters;
    SemanticSearchRunOptions options;
    options.limit = scan_limit;
    options.source_id = request.source_id;
    options.query_language = request.query_language;
    options.worker = request.worker;
    options.cancel = request.cancel;
    options.progress = request.progress;
    // The run writes into this local object, so the handlers below can report the counts reached
    // before a failure.
    options.diagnostics = &counters;
    // An absent value lifts the per-source limit, in contrast to `search`, which allows 4.
    options.source_result_limit = std::nullopt;
    options.exhaustive_direct = collect;
    options.preserve_anchored_rows = collect;

    std::vector<SemanticSearchResult> found;
    try {
        found = _search_results(project_id, query, options);
    } catch (const SemanticSearchCancelled&) {
        throw;
    } catch (const SemanticWorkerCancelled&) {
        // The worker's own cancellation is turned into the search's, so callers have one type to
        // handle for both.
        throw SemanticSearchCancelled();
    } catch (const SemanticQueryLanguageAmbiguous& ambiguous) {
        // An unclear query language is answered, not logged as a failure: the caller gets the
        // evidence and can ask for a language.
        SemanticSearchOutcome outcome = failure_outcome(state, counters, mode, SemanticDiagnosticCode::NO_RESULTS,
                                                        recovery::TRY_DIFFERENT_TERMS);
        outcome.language_evidence = ambiguous.evidence;
        return outcome;
    } catch (const SemanticSearchError&) {
        // A search error has two ways out: with a usable index a retry makes sense, without one
        // the index must be built first.
        const SemanticSearchOutcome outcome =
            has_usable_index(project_id)
                ? failure_outcome(state, counters, mode, SemanticDiagnosticCode::RUNTIME_ERROR, recovery::RETRY)
                : failure_outcome(state, counters, mode, SemanticDiagnosticCode::INDEX_REQUIRED, recovery::UPDATE_INDEX);
        log_failed_search(LogLevel::Warning, outcome, log_name);
        return outcome;
    } catch (...) {
        // Takes whatever the handlers above did not, including exceptions not derived from
        // `std::exception`, and logs it as an error instead of a warning.
        const SemanticSearchOutcome outcome =
            failure_outcome(state, counters, mode, SemanticDiagnosticCode::RUNTIME_ERROR, recovery::RETRY);
        log_failed_search(LogLevel::Error, outcome, log_name);
        return outcome;
    }

    // Every answer of this project names it, whether fresh, from the cache or from a stored set, so
    // that all three share one list.
    for (SemanticSearchResult& result : found)
        result.project_id = project_id;
    const SemanticResultList results(std::move(found));
    // The run's own count of accepted passages wins over the list size, because the list may be
    // cut at the scan limit.
    const int total = counters.accepted_passages.value_or(int(results.size()));
    const bool lower_bound = counters.count_is_lower_bound.value_or(false);
    std::vector<SemanticSearchResult> broader = counters.broader_results.value_or(std::vector<SemanticSearchResult>{});
    if (broader.size() > std::size_t(BROADER_RESULT_LIMIT))
        broader.resize(std::size_t(BROADER_RESULT_LIMIT));
    // Folds two cases into one: a language never resolved and one resolved to none both become
    // absent, and the requested language is used in their place below.
    const std::optional<QString> resolved_language =
        counters.resolved_query_language.value_or(std::optional<QString>());
    // Too many hits in discover mode: the page stays empty and the caller has to choose. The
    // results can still be stored below, so the returned token leads to them.
    const bool decision = mode == SemanticResultMode::DISCOVER && total > SEMANTIC_MANY_RESULTS_THRESHOLD;

    SemanticSearchOutcome outcome;
    if (!decision) {
        // When collecting, the whole list is returned whatever the page size, which is why
        // `has_more` is then false.
        if (collect) {
            outcome.results = results.items();
        } else if (offset < qint64(results.size())) {
            // With offset 40, page size 20 and 53 results the page covers positions 40 to 52, so
            // 13 results. An offset past the end leaves the page empty.
            const qint64 end = std::min<qint64>(qint64(results.size()), offset + page_size);
            outcome.results.assign(results.begin() + offset, results.begin() + end);
        }
    }
    const qint64 page_length = qint64(outcome.results.size());
    // A total that is only a lower bound counts as more to come, even when the page reaches it.
    outcome.has_more = !collect && !decision && (offset + page_length < total || lower_bound);
    // An empty page gets no cursor, as it would repeat the same offset and a caller following it
    // would never get further.
    if (outcome.has_more && page_length > 0)
        outcome.next_cursor = _semantic_cursor(offset + page_length, generation);

    if (collect && !results.empty() && request.store_result_session) {
        try {
            // Reuses the fingerprint taken for the cache. Without a cache it is computed here,
            // inside the try block, so a failure costs only the token and not the search.
            const SemanticProjectBindings bindings =
                cache ? cache->index_bindings
                      : SemanticProjectBindings{{project_id, _index_fingerprint(project_id)}};
            outcome.result_set_token = _remember_result_set(results, state.model_code, state.model_revision,
                                                            resolved_language ? resolved_language
                                                                              : request.query_language,
                                                            bindings, request.source_id, query);
        } catch (const std::exception& failure) {
            // Without a fingerprint the set could never be read back.
            semantic_search_entry_points_log.exception(LogLevel::Debug, QStringLiteral("Could not keep the semantic result set."), failure);
        }
    }

    bool broad = false;
    // The size of `broader` must be read before the list is moved into the outcome on the next
    // step.
    outcome.query_breadth = breadth_of(query, request.query_language, counters, int(broader.size()), &broad);
    outcome.broader_results = std::move(broader);
    outcome.model_code = state.model_code;
    outcome.model_revision = state.model_revision;
    outcome.candidate_source_count = counters.candidate_sources.value_or(0);
    outcome.candidate_passage_count = counters.candidate_passages.value_or(0);
    outcome.total_direct_count = total;
    outcome.count_is_lower_bound = lower_bound;
    outcome.result_mode = mode;
    // The order of the branches matters: a pending decision has an empty page and would otherwise
    // be reported as a search without results.
    if (decision) {
        outcome.diagnostic = SemanticDiagnosticCode::MANY_RESULTS;
        outcome.recovery_action = QString::fromLatin1(recovery::SHOW_ALL_OR_REFINE);
        outcome.decision_required = true;
        outcome.has_more = false;
    } else if (page_length > 0) {
        // With results on the page, a large total goes before a broad query, and if neither holds,
        // the diagnostic stays unset. An out-of-date index is mentioned only when the page is
        // empty.
        if (total > SEMANTIC_MANY_RESULTS_THRESHOLD) {
            outcome.diagnostic = SemanticDiagnosticCode::MANY_RESULTS;
            outcome.recovery_action = QString::fromLatin1(recovery::SHOW_ALL_OR_REFINE);
        } else if (broad) {
            outcome.diagnostic = SemanticDiagnosticCode::QUERY_TOO_BROAD;
            outcome.recovery_action = QString::fromLatin1(recovery::REFINE_QUERY);
        }
    } else if (state.out_of_date) {
        outcome.diagnostic = SemanticDiagnosticCode::INDEX_REQUIRED;
        outcome.recovery_action = QString::fromLatin1(recovery::UPDATE_STALE_SOURCES);
    } else if (broad) {
        outcome.diagnostic = SemanticDiagnosticCode::QUERY_TOO_BROAD;
        outcome.recovery_action = QString::fromLatin1(recovery::REFINE_QUERY);
    } else if (outcome.candidate_passage_count > 0 || outcome.candidate_source_count > 0) {
        // Candidates existed but none gave a result for the page, so the advice concerns the
        // query's scope; with no candidates at all, other terms are suggested instead.
        outcome.diagnostic = SemanticDiagnosticCode::NO_DIRECT_EVIDENCE;
        outcome.recovery_action = QString::fromLatin1(recovery::REVIEW_QUERY_SCOPE);
    } else {
        outcome.diagnostic = SemanticDiagnosticCode::NO_RESULTS;
        outcome.recovery_action = QString::fromLatin1(recovery::TRY_DIFFERENT_TERMS);
    }

    // Only a complete answer is cached: all results collected, a key formed and an exact count. A
    // single page or a lower bound would be served later as if it were the full list.
    if (collect && cache && !lower_bound)
        _cache_exact_outcome(cache->key, outcome, results, resolved_language ? resolved_language : request.query_language,
                             cache->index_bindings, request.source_id, {project_id});
    return outcome;
}

std::optional<SemanticSearchOutcome> SemanticSearchService::preflight_cached_search(qint64 project_id,
                                                                                    const QString& query,
                                                                                    const SemanticSearchRequest& request)
{
    // The whole body is guarded: a standard exception, even one for an unknown mode, becomes a
    // miss.
    try {
        const ProjectSearchState state = read_search_state(project_id);
        if (state.out_of_date)
            return std::nullopt;
        const std::optional<CacheBinding> cache = bind_to_cache(project_id, query, state, request);
        if (!cache)
            return std::nullopt;
        // Looked up before anything is changed, so a miss leaves the project's result sets
        // untouched.
        const auto entry = _cached_result(cache->key);
        if (!entry)
            return std::nullopt;
        const SemanticResultMode mode = read_mode(request.result_mode);
        if (!has_cursor(request.cursor) && request.invalidate_result_sessions)
            _release_project_sessions(project_id);
        // Takes the same inputs in the same order as the full search, so a cursor from one entry
        // point can be used with the other.
        const QString generation = _semantic_request_generation(project_id, query, state.model_code,
                                                                state.model_revision, request.source_id,
                                                                request.query_language);
        return _outcome_from_cached_result(*entry, query, mode, limited_page_size(mode, request.page_size),
                                           request.cursor, generation,
                                           request.collect_all || mode == SemanticResultMode::DISCOVER,
                                           request.store_result_session);
    } catch (const std::exception& failure) {
        semantic_search_entry_points_log.exception(LogLevel::Debug, QStringLiteral("Semantic cache preflight missed on a failure."), failure);
        return std::nullopt;
    }
}

SemanticSearchOutcome SemanticSearchService::show_result_set(const QString& result_set_token,
                                                             std::optional<int> page_size,
                                                             const std::optional<QString>& cursor, SemanticWorker*,
                                                             const CancelCallback&)
{
    SemanticSearchOutcome outcome;
    outcome.result_mode = SemanticResultMode::ALL_DIRECT;
    const std::shared_ptr<const SemanticResultSession> session = _result_session(result_set_token);
    // An unknown token has no query to fall back on, so the only way on is a new search.
    if (!session) {
        outcome.diagnostic = SemanticDiagnosticCode::NO_RESULTS;
        outcome.recovery_action = QString::fromLatin1(recovery::RESTART_SEARCH);
        return outcome;
    }
    // The generation comes from the token and a prefix, which ties these cursors to this one set
    // and keeps them apart from search cursors.
    const QString generation = _short_generation(QStringLiteral("show:") + result_set_token);
    const qint64 offset = _semantic_cursor_offset(cursor, generation);
    const qint64 total = qint64(session->results.size());
    // For 12000 stored results and a named size of 9000, pages hold 5000, 5000 and 2000 results.
    const qint64 size = page_size ? std::clamp(*page_size, 1, SHOW_ALL_PAGE_LIMIT) : total;
    if (offset < total)
        outcome.results.assign(session->results.begin() + offset,
                               session->results.begin() + std::min(total, offset + size));
    const qint64 page_length = qint64(outcome.results.size());
    outcome.model_code = session->model_code;
    outcome.model_revision = session->model_revision;
    outcome.total_direct_count = int(total);
    // An offset at or past the end gives an empty page and no further one, so paging stops there.
    outcome.has_more = offset + page_length < total;
    if (outcome.has_more && page_length > 0)
        outcome.next_cursor = _semantic_cursor(offset + page_length, generation);
    outcome.result_set_token = result_set_token;
    return outcome;
}

std::vector<SemanticSearchResult> SemanticSearchService::search(qint64 project_id, const QString& query,
                                                                const SemanticSearchRequest& request)
{
    // No cache, no paging and no counters here, and failures reach the caller as exceptions
    // instead of diagnostics.
    SemanticSearchRunOptions options;
    options.limit = request.limit;
    options.source_id = request.source_id;
    options.query_language = request.query_language;
    options.worker = request.worker;
    options.cancel = request.cancel;
    options.progress = request.progress;
    options.source_result_limit = 4;
    return _search_results(project_id, query, options);
}

} // namespace velmoran::semantic_search
