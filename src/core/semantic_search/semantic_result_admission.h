#pragma once

#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_lexical_ranking.h"
#include "core/semantic_search/semantic_search_records.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

// The model-free second half of one search run: the dense, keyword and fuzzy rankings fused by
// reciprocal rank, the candidates ordered (focused sentences first) and walked one by one through
// the visible-passage gates, de-duplication and the per-source limit. A card is admitted only on
// evidence of the sentence it shows. Uses no worker, no file and no shared state.
namespace velmoran::semantic_search {

class SemanticRunTextMemo;

inline constexpr double FUZZY_RRF_WEIGHT = 0.65;
inline constexpr int MAXIMUM_BROADER_RESULTS = 5;

// Where the shown sentence of a row stands among all shown sentences of the run.
struct SemanticFocusScore {
    int tier = 0;
    int rank = 0;
    double score = 0.0;

    friend bool operator==(const SemanticFocusScore&, const SemanticFocusScore&) = default;
};

// The counters one run fills for its entry point. A key the run never reached stays unset; the
// entry point reads a missing count as 0.
struct SemanticSearchCounters {
    std::optional<int> lexical_passages;
    std::optional<int> lexical_sources;
    // Set (possibly to an absent language) once the language is resolved.
    std::optional<std::optional<QString>> resolved_query_language;
    std::optional<int> candidate_sources;
    std::optional<int> candidate_passages;
    std::optional<int> accepted_passages;
    std::optional<std::vector<SemanticSearchResult>> broader_results;
    std::optional<bool> count_is_lower_bound;
};

// Everything the model stage of a run leaves for admission, all values of that same run. Without
// the aligned stage every value from `accepted_exact_rows` on stays empty or absent.
struct SemanticAdmissionHandOver {
    QString focused_query;
    std::optional<QString> effective_language;
    QString model_code;
    std::shared_ptr<const ChunkRecords> chunk_records;
    // Absent means every row of the index.
    std::optional<std::vector<qint64>> eligible_rows;
    std::optional<qint64> source_id;
    int limit = 20;
    // Absent means no per-source limit.
    std::optional<int> source_result_limit = 4;
    bool exhaustive = false;

    std::vector<qint64> dense_rows;
    std::vector<qint64> lexical_rows;
    std::vector<qint64> content_ranks;
    std::vector<qint64> morphological_rows;
    std::vector<qint64> structured_rows;
    // The fuzzy keyword ranking over every eligible row (every row without `eligible_rows`), when
    // the keyword channels made it without a bound; admission then keeps its rows instead of
    // ranking again.
    std::optional<std::vector<qint64>> unbounded_fuzzy_rows;

    bool aligned_stage = false;
    std::vector<qint64> accepted_exact_rows;
    std::vector<qint64> aligned_dense_rows;
    std::map<qint64, QString> focused_passages;
    std::map<qint64, SemanticFocusScore> focus_scores;
    std::map<qint64, FocusedPassageEvidence> focus_evidence;
    std::map<qint64, FocusedPassageEvidence> raw_focus_evidence;
    std::set<qint64> precision_rows;
    std::vector<qint64> validated_companions;
    std::optional<double> adaptive_component_minimum;
    std::optional<double> atomic_anchor_minimum;

    // Filled at the end of admission when given; owned by the caller.
    SemanticSearchCounters* counters = nullptr;
    // The run's memo of per-row text work, when the run keeps one; owned by the caller.
    SemanticRunTextMemo* text_memo = nullptr;
};

// At most `limit` admitted results, best first. Reports ("search_candidates", position, total,
// "accepted=N") every 32 candidates and finally ("search", 100, 100, "semantic_searching").
// Raises only SemanticSearchCancelled.
std::vector<SemanticSearchResult> _admit_search_results(const SemanticAdmissionHandOver& hand_over,
                                                        const CancelCallback& cancel = {},
                                                        const ProgressCallback& progress = {});

} // namespace velmoran::semantic_search
