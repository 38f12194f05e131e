#pragma once

#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_lexical_ranking.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <vector>

// Scores every row of a project index against one query embedding straight from the half
// precision vector file, and sums the score distribution up into the evidence that says whether
// one source clearly stands out. Scores are compared only with per-model thresholds.
namespace velmoran::semantic_search {

struct _SemanticSourceEvidence {
    int group_index = 0;
    double score = 0.0;
    double raw_score = 0.0;
    double lead_score = 0.0;
    double raw_lead_score = 0.0;
};

struct _SemanticRelevanceEvidence {
    bool centered = false;
    double top_score = 0.0;
    double second_score = 0.0;
    double raw_top_score = 0.0;
    double source_top_score = 0.0;
    double source_second_score = 0.0;
    double raw_source_top_score = 0.0;
    double source_margin = 0.0;
    double raw_source_margin = 0.0;
    std::vector<_SemanticSourceEvidence> sources;
    double source_p90_gap = 0.0;
    bool source_top_agreement = false;
    // Only a centred ranking of the whole project over at least 20 sources is calibrated.
    bool distribution_calibrated = false;
};

struct DenseRanking {
    std::vector<qint64> rows;
    _SemanticRelevanceEvidence evidence;
};

// The manifest gives chunk_count and dimensions; the groups are already cut to the eligible rows.
DenseRanking _dense_ranking(const QString& index_directory, const nlohmann::ordered_json& manifest,
                            const std::vector<float>& query_vector, const CancelCallback& cancel,
                            const SourceGroups& source_groups,
                            const std::optional<std::vector<qint64>>& eligible_rows = std::nullopt,
                            std::optional<int> maximum_candidates = std::nullopt);

bool _is_sufficiently_relevant(const QString& model_code, const _SemanticRelevanceEvidence& evidence,
                               const QString& query = {});
// 2 to 10 CJK characters making up at least 75 % of the query's letters and digits.
bool _is_short_cjk_query(const QString& query);

// `scores` is indexed by row id.
double _source_gate_score(const std::vector<double>& scores, const std::vector<qint64>& group);
double _source_relevance_score(const std::vector<double>& scores, const std::vector<qint64>& group);
std::pair<double, double> _source_score_summary(const std::vector<double>& scores, const SourceGroups& source_groups);
std::vector<qint64> _source_first_score_order(const std::vector<double>& scores, const SourceGroups& source_groups,
                                              int limit);
// Linear interpolation at fraction × (n − 1) of the ascending values; 0 for none.
double _percentile(std::vector<double> values, double fraction);

} // namespace velmoran::semantic_search
