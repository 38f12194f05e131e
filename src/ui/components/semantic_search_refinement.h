#pragma once

#include "core/semantic_search/semantic_errors.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace velmoran {

class SemanticWorker;

// What a refinement needs of the search window, captured on the GUI thread when it starts, so the
// run on the search thread reads nothing the window may change meanwhile.
struct SemanticRefinementRequest {
    static constexpr int PAGE_SIZE = 5000;

    // The service's stored result set of the shown search; none after it expired.
    std::optional<QString> result_set_token;
    QString query;
    // Keys of the loaded (base) results: nothing outside them is ever shown as refined.
    QSet<QString> base_keys;
    // The base results' passage ids in base order; empty: the whole stored set.
    QStringList passage_ids;
    QString model_code;
    QString executed_scope = QStringLiteral("current_project");
    QList<qint64> executed_project_ids;
    std::optional<qint64> executed_filter_id;
    // The window's project: the owner of a record that names none.
    qint64 project_id = 0;
    std::function<QString(const QVariantMap& record)> key_of;
};

// Runs on the search thread. With a stored result set it pages through the service's refinement of
// it; without one it searches afresh (the window's project, or the executed scope) and keeps only
// base results. Answers `refinement_results` and `refinement_query`, or `refinement_session_expired`
// when the service no longer holds the set; an empty map when cancelled between pages.
QVariantMap run_semantic_refinement(const SemanticRefinementRequest& request, SemanticWorker* worker,
                                    const semantic_search::CancelCallback& cancel,
                                    const semantic_search::ProgressCallback& progress);

// The refined list: records whose key is a base key, one per key in the order of each key's first
// appearance, a later record of the same key replacing the earlier one.
QVariantList semantic_refined_results(const QVariantList& records, const QSet<QString>& base_keys,
                                      const std::function<QString(const QVariantMap& record)>& key_of);

} // namespace velmoran
