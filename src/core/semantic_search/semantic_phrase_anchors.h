#pragma once

#include "core/semantic_language_alignment.h"
#include "core/semantic_search/semantic_errors.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velmoran {
class SemanticWorker;
}

// Two bounded second-stage checks on sentences written in another language than the query's.
// Whole-sentence embeddings are broad, so the query's calibrated vectors are compared with one-
// and two-word phrases of those sentences instead. Both checks only narrow what the sentence
// focus decides: a failure gives the neutral answer (no anchor, no priority), while cancellation
// always propagates as SemanticSearchCancelled.
namespace velmoran::semantic_search {

// What the checks read of a scored sentence of the focus.
struct PhraseCheckSentence {
    qint64 row_id = 0;
    double full_query_score = 0.0;
    QString passage_language;
    QString display_text;
};

// A sentence is identified by (row id, display text).
using SentenceKey = std::pair<qint64, QString>;

// One- and two-word phrases of the text in their order (CJK: the 2-, 3- and 4-character
// substrings of each CJK run), thinned evenly to `maximum` (clamped to 1..128).
QStringList _atomic_passage_phrases(const QString& text, const QString& language, int maximum);

// For a one-concept query, the best cross-language sentences holding a phrase that matches the
// query by itself (and, for a compound query, both of its parts). `primary_queries` are the
// aligned primary vectors; an absent `minimum_score` switches the check off.
std::set<SentenceKey> _cross_language_atomic_anchor_rows(
    const std::vector<PhraseCheckSentence>& sentences, const QString& query, SemanticWorker& worker,
    const SemanticLanguageCenters& centers, const QString& query_language,
    const std::vector<AlignmentVector>& primary_queries, std::optional<double> primary_self_ceiling,
    std::optional<double> minimum_score, const CancelCallback& cancel, double minimum_compound_part_score = 0.7);

struct PhrasePriorityLimits {
    int maximum_candidates = 4;
    int maximum_phrases_per_candidate = 32;
    double maximum_score_drop = 0.03;
    double minimum_aggregate_score = 0.75;
    double minimum_lead = 0.035;
};

// Among a few close cross-language sentences, the one whose phrases cover the primary view and
// every component clearly best; at most one key.
std::set<SentenceKey> _cross_language_discriminative_phrase_priority(
    const std::vector<PhraseCheckSentence>& sentences, SemanticWorker& worker, const SemanticLanguageCenters& centers,
    const QString& query_language, const std::vector<AlignmentVector>& primary_queries,
    std::optional<double> primary_self_ceiling, const std::vector<AlignmentVector>& component_queries,
    const std::vector<double>& component_self_ceilings, const CancelCallback& cancel,
    const PhrasePriorityLimits& limits = {});

} // namespace velmoran::semantic_search
