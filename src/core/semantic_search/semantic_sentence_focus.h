#pragma once

#include "core/semantic_language_alignment.h"
#include "core/semantic_query_bridge.h"
#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_lexical_ranking.h"
#include "core/semantic_search/semantic_search_records.h"

#include <QString>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velmoran {
class SemanticWorker;
}

// The sentence focus of a search: every whole sentence of the candidate rows is embedded and
// scored against the calibrated query views, only sentences whose own evidence passes are shown,
// and each shown sentence carries the measurements it was judged by. A strong document never
// licenses a weak neighbouring sentence. No state; runs on the caller's thread and writes the
// caller's sinks from that thread.
namespace velmoran::semantic_search {

class SemanticRunTextMemo;

// The width of one near-tie tier of focused sentences.
inline constexpr double _FOCUSED_PASSAGE_NEAR_TIE_WINDOW = 0.01;

struct FocusedPassageScore {
    int tier = 0;
    int rank = 0;
    double full_query_score = 0.0;

    friend bool operator==(const FocusedPassageScore&, const FocusedPassageScore&) = default;
};

// Row id to the measurements of the row's shown sentence (or, for the raw sink, of its
// best-scoring sentence before any gate).
using FocusedPassageScoreSink = std::map<qint64, FocusedPassageScore>;
using FocusedPassageEvidenceSink = std::map<qint64, FocusedPassageEvidence>;
// The rows the cross-language phrase priority chose.
using FocusedPassagePrecisionSink = std::set<qint64>;

// The caller's result maps; an absent one is not filled. They are expected empty.
struct SemanticFocusSinks {
    FocusedPassageScoreSink* scores = nullptr;
    FocusedPassageEvidenceSink* evidence = nullptr;
    FocusedPassageEvidenceSink* raw_evidence = nullptr;
    FocusedPassagePrecisionSink* precision = nullptr;
};

// The thresholds of the focus; the defaults switch every optional gate off.
struct SemanticFocusOptions {
    double minimum_score = -1.0;
    double minimum_specificity_gain = -1.0;
    double strong_component_consensus_score = std::numeric_limits<double>::infinity();
    std::optional<double> maximum_score_drop;
    std::optional<double> maximum_relation_drop;
    double minimum_same_language_paraphrase_score = std::numeric_limits<double>::infinity();
    std::optional<double> maximum_cjk_segment_drop;
    std::optional<double> minimum_cjk_component_score;
    std::optional<double> primary_self_ceiling;
    std::optional<double> minimum_adaptive_passage_score;
    std::optional<double> maximum_adaptive_passage_drop;
    std::vector<double> component_self_ceilings;
    std::optional<double> minimum_adaptive_component_score;
    bool adaptive_component_cross_language_only = false;
    std::optional<double> minimum_cross_language_atomic_anchor_score;
    // Most sentences embedded; absent (an exhaustive search) lifts the bound.
    std::optional<long long> maximum_candidates = 160;
};

// Row id to the display text of the row's shown sentence. `query_views` and `query_embeddings`
// are parallel (raw query-mode vectors of the worker); `query_language` is the resolved one.
// Raises SemanticSearchCancelled when `cancel` answers true or the worker reports a cancel; any
// other worker failure gives an empty mapping with the sinks untouched. A run's memo (used only
// when it serves these records and this query) spares reading a row's text again.
std::map<qint64, QString> _semantic_focus_passages(const QString& query, const ChunkRecords& records,
                                                   const std::vector<qint64>& row_ids, SemanticWorker& worker,
                                                   const SemanticLanguageCenters& centers,
                                                   const QString& query_language,
                                                   const std::vector<QueryView>& query_views,
                                                   const std::vector<std::vector<double>>& query_embeddings,
                                                   const CancelCallback& cancel,
                                                   const SemanticFocusOptions& options = {},
                                                   const SemanticFocusSinks& sinks = {},
                                                   SemanticRunTextMemo* memo = nullptr);

struct AcceptedFocusSentence {
    qint64 row_id = 0;
    double full_query_score = 0.0;
    double generic_margin = 0.0;
    std::optional<double> component_mean;
    std::optional<double> adaptive_score;
    QString display_text;
};

struct NearTieRank {
    int tier = 0;
    int rank = 0;

    friend bool operator==(const NearTieRank&, const NearTieRank&) = default;
};

// (tier, rank) per sentence in input order: tiers by descending full-query score, each spanning
// at most the near-tie window below its highest score; concept coverage orders inside a tier.
std::vector<NearTieRank> _near_tied_passage_ranks(const std::vector<AcceptedFocusSentence>& sentences);

using RelationEdge = std::pair<std::pair<QString, QString>, double>;

// The weakest edge of the strongest tree joining all components; absent for fewer than three
// components or when they are not all connected.
std::optional<double> _maximum_relation_bottleneck(const std::vector<RelationEdge>& pairs);

} // namespace velmoran::semantic_search
