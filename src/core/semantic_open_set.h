#pragma once

#include "core/semantic_aligned_retrieval.h"
#include "core/semantic_language_alignment.h"

#include <QString>

#include <limits>
#include <map>
#include <vector>

// Whether the best source that aligned retrieval found is good enough to be shown at all,
// measured relative to the query itself: each positive view's source score is divided by the
// view's self ceiling (the query against its own text embedded as a passage), the weakest ratio
// counts, and across languages it is further divided by the calibration of the language pair.
namespace velmoran {

struct OpenSetEvidence {
    bool accepted = false;
    double normalized_directness = 0.0;
    double threshold = std::numeric_limits<double>::infinity();
    bool cross_language = false;
    double pair_calibration = 0.0;
    std::vector<double> view_ceilings;
    std::vector<double> view_ratios;
    QString reason;
};

// `passage_mode_embeddings`: one raw passage-mode embedding per positive view ("primary",
// "language_anchor", "intent" with a weight above 0), in view order. `source_view_scores`: the
// source's score per view name.
OpenSetEvidence evaluate_query_adaptive_source(const std::vector<AlignedQueryView>& query_views,
                                               const std::vector<std::vector<double>>& passage_mode_embeddings,
                                               const std::map<QString, double>& source_view_scores,
                                               const SemanticLanguageCenters& centers, const QString& source_language,
                                               double same_language_threshold = 0.64,
                                               double cross_language_threshold = 0.56);

} // namespace velmoran
