#pragma once

#include "core/semantic_directness.h"
#include "core/semantic_query_bridge.h"
#include "core/semantic_search/semantic_search_records.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velmoran {
class SemanticWorker;
}

// Narrowing a stored result set by a second query without searching the index again: every held
// passage is re-scored against the refinement's views and new components, each is checked for
// visible matches of those components, and model scores count only relative to this set's own
// score distribution, never as absolute similarities. The pieces here hold no state; the
// passage embeddings a refinement computes live in the result set they belong to.
namespace velmoran::semantic_search {

inline constexpr int REFINEMENT_BATCH = 32;
inline constexpr int REFINEMENT_SURFACE_BATCH = 3;
inline constexpr int REFINEMENT_MAXIMUM_PAGE_SIZE = 5000;

// One scored passage of the set.
struct _RefinementCandidate {
    double full_score = 0.0;
    std::vector<double> full_view_scores;
    int original_index = 0;
    SemanticSearchResult result;
    std::vector<double> component_scores;
    std::vector<ComponentMatchEvidence> component_evidence;
    double base_score = 0.0;
    QString passage_language;
};

// The value at q × (n − 1) of an ascending list, interpolated; minus infinity for an empty list.
double _refinement_quantile(const std::vector<double>& ascending, double q);
// The middle value or the mean of the two middle values; minus infinity for an empty list.
double _refinement_median(const std::vector<double>& ascending);

// The key of a passage's embedding in its set: its passage id, else the first 32 hex digits of the
// SHA-256 of "project:source:page:row:<sha256 of its text>".
QString _refinement_embedding_key(const SemanticSearchResult& result);

// The cursor generation of one refinement: the token, the cleaned query and the id filter.
QString _refinement_generation(const QString& token, const QString& normalized_query,
                               const std::optional<QStringList>& passage_ids);

// The cosine divided by the ceiling; minus infinity for an absent, non-finite or tiny ceiling or a
// non-finite cosine.
double _calibrated_refinement_score(double cosine, std::optional<double> ceiling);

// The evidence components among the refinement's: those the base query did not have, or all of
// them when none is new.
std::vector<SemanticQueryComponent> _refinement_evidence_components(
    const std::vector<SemanticQueryComponent>& refinement_components,
    const std::vector<SemanticQueryComponent>& base_components);

// Admits, ranks and orders the scored candidates. `components` are the evidence components, in
// the order of every candidate's scores and evidence. Candidates without a finite full score, and
// every candidate of a refinement without evidence components, stay out.
std::vector<SemanticSearchResult> _admit_refinement_candidates(const std::vector<_RefinementCandidate>& candidates,
                                                               const std::vector<SemanticQueryComponent>& components,
                                                               const QString& refinement_language);

} // namespace velmoran::semantic_search
