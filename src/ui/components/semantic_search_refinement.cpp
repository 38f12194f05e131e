/*
 * Runs a narrower query over what an earlier search found and returns the hits as variant maps for
 * the window. A result-set token leads to paging through that stored set; without one, the search
 * is run again over the project or scope it first used. Whichever way is taken, hits whose key was
 * not among the earlier results are dropped. A second function reduces such records to one per
 * key. Nothing is kept between calls: the request carries all the context, including the function
 * that computes keys.
 */
#include "ui/components/semantic_search_refinement.h"

#include "core/manager_support.h"
#include "core/semantic_scope.h"
#include "core/semantic_search/semantic_search_service.h"

#include <QHash>

namespace velmoran {

namespace {

using semantic_search::SemanticSearchOutcome;
using semantic_search::SemanticSearchResult;
using semantic_search::SemanticSearchService;

// Converts nested objects and arrays by calling itself and leaves plain values to json_to_variant.
// A QVariantMap sorts by key, so the order of the JSON members is lost.
QVariant variant_of(const nlohmann::ordered_json& value)
{
    if (value.is_object()) {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(QString::fromStdString(it.key()), variant_of(it.value()));
        return map;
    }
    if (value.is_array()) {
        QVariantList list;
        for (const auto& item : value)
            list << variant_of(item);
        return list;
    }
    return manager_support::json_to_variant(value);
}

// Fills in the project only where the hit has none, or null, or 0: a hit that names project 7
// keeps it even when the request came from project 3.
QVariantMap record_of(const nlohmann::ordered_json& mapping, qint64 project_id)
{
    QVariantMap record = variant_of(mapping).toMap();
    const QVariant project = record.value(QStringLiteral("project_id"));
    if (!project.isValid() || project.isNull() || project.toLongLong() == 0)
        record.insert(QStringLiteral("project_id"), project_id);
    return record;
}

void append_records(QVariantList& records, const std::vector<SemanticSearchResult>& results, qint64 project_id)
{
    for (const SemanticSearchResult& result : results)
        records << record_of(result.to_dict(), project_id);
}

} // namespace

// Keeps one record per key, the last one, at the place where the key first appeared. Keys A, B, A
// with both in base_keys give the second A followed by B.
QVariantList semantic_refined_results(const QVariantList& records, const QSet<QString>& base_keys,
                                      const std::function<QString(const QVariantMap& record)>& key_of)
{
    QVariantList refined;
    QHash<QString, qsizetype> position;
    for (const QVariant& value : records) {
        const QVariantMap record = value.toMap();
        const QString key = key_of(record);
        if (!base_keys.contains(key))
            continue;
        if (const auto found = position.constFind(key); found != position.cend()) {
            refined[*found] = record;
            continue;
        }
        // Taken before the append, so the current size is the index the record is about to get.
        position.insert(key, refined.size());
        refined << record;
    }
    return refined;
}

// The returned map tells three outcomes apart: results with their query, even when the list is
// empty; an expired session; or an empty map when paging was cancelled.
QVariantMap run_semantic_refinement(const SemanticRefinementRequest& request, SemanticWorker* worker,
                                    const semantic_search::CancelCallback& cancel,
                                    const semantic_search::ProgressCallback& progress)
{
    QVariantList collected;
    if (request.result_set_token && !request.result_set_token->isEmpty()) {
        // An empty list of passages means no restriction, so it is passed on as no value.
        const std::optional<QStringList> passage_ids =
            request.passage_ids.isEmpty() ? std::nullopt : std::optional<QStringList>(request.passage_ids);
        std::optional<QString> cursor;
        QSet<QString> seen_cursors;
        for (;;) {
            const SemanticSearchOutcome reply = SemanticSearchService::refine_within_results(
                *request.result_set_token, request.query, SemanticRefinementRequest::PAGE_SIZE, cursor, worker, cancel,
                progress, passage_ids);
            // Pages gathered so far are discarded, because the caller has to start over with a new
            // search.
            if (reply.recovery_action == QLatin1String("restart_search"))
                return {{QStringLiteral("refinement_session_expired"), true}};
            append_records(collected, reply.results, request.project_id);
            // Checked after each page; a cancelled run hands back nothing rather than part of the
            // hits.
            if (cancel && cancel())
                return {};
            // A cursor seen before would page in a circle.
            if (!reply.has_more || !reply.next_cursor || reply.next_cursor->isEmpty()
                || seen_cursors.contains(*reply.next_cursor))
                break;
            seen_cursors.insert(*reply.next_cursor);
            cursor = reply.next_cursor;
        }
    } else if (request.executed_scope == QLatin1String("current_project")) {
        semantic_search::SemanticSearchRequest search;
        search.limit = SemanticRefinementRequest::PAGE_SIZE;
        search.source_id = request.executed_filter_id;
        search.worker = worker;
        search.cancel = cancel;
        search.progress = progress;
        search.result_mode = semantic_search::SemanticResultMode::ALL_DIRECT;
        search.page_size = SemanticRefinementRequest::PAGE_SIZE;
        search.collect_all = true;
        const SemanticSearchOutcome outcome =
            SemanticSearchService::search_with_diagnostics(request.project_id, request.query, search);
        append_records(collected, outcome.results, request.project_id);
    } else {
        // Hits here can belong to projects other than the request's own, so no default project is
        // filled in as append_records does.
        const std::vector<qint64> project_ids(request.executed_project_ids.cbegin(), request.executed_project_ids.cend());
        const SemanticSearchRequest search = SemanticSearchRequest::make(
            request.query, request.model_code, request.project_id, request.executed_scope, project_ids, std::nullopt,
            request.executed_filter_id, SemanticRefinementRequest::PAGE_SIZE, QStringLiteral("all_direct"),
            SemanticRefinementRequest::PAGE_SIZE, std::nullopt, true);
        const SemanticScopeSearchResponse response = SemanticScopeSearchService::search(search, cancel, worker, progress);
        for (const ScopedSemanticSearchResult& result : response.results)
            collected << variant_of(result.to_dict()).toMap();
    }

    QVariantList kept;
    // A repeated search can find passages that the earlier results did not hold. Order and repeats
    // are left as they are.
    for (const QVariant& record : collected)
        if (request.base_keys.contains(request.key_of(record.toMap())))
            kept << record;
    return {{QStringLiteral("refinement_results"), kept}, {QStringLiteral("refinement_query"), request.query}};
}

} // namespace velmoran
