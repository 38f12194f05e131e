#pragma once

#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_result_admission.h"
#include "core/semantic_search/semantic_search_records.h"

#include <QSet>
#include <QString>

#include <optional>
#include <vector>

namespace velmoran {
class SemanticWorker;
}

// One query over one project's semantic index, up to the admitted results: the query and index
// checks, the keyword channels, the dense ranking, the language-aligned candidates with their
// open-set calibration, the sentence focus of every candidate row and the page companions, then
// admission. Ranking only discovers; a card is shown only on evidence of its own sentence.
// A run executes on the caller's thread and keeps nothing after it returns.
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

class SemanticSearchService {
public:
    // The admitted results, best first, at most `limit`. Raises SemanticSearchError (invalid
    // query, unusable or unreadable index, a worker of another model) and SemanticSearchCancelled;
    // an empty result is a normal return. Every normal return ends with exactly one
    // ("search", 100, 100, "semantic_searching") report, a raising run with none.
    static std::vector<SemanticSearchResult> _search_results(qint64 project_id, const QString& query,
                                                             const SemanticSearchRunOptions& options = {});
    // The run itself; its early returns do not report completion.
    static std::vector<SemanticSearchResult> _search_results_impl(qint64 project_id, const QString& query,
                                                                  const SemanticSearchRunOptions& options = {});

    static UsableIndex _resolve_usable_index(qint64 project_id);
    static QSet<qint64> _currently_valid_index_rows(qint64 project_id, const Json& manifest,
                                                    const std::vector<Json>& records);
};

} // namespace velmoran::semantic_search
