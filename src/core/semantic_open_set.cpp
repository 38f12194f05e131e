/*
 * Decides whether a source scores high enough against a query to be accepted, and returns the
 * numbers behind the decision. Views that count are paired by position with their passage-mode
 * embeddings, each pair yields a ceiling, and each source score is divided by its ceiling. The
 * lowest ratio, corrected for the language pair when the languages differ, is compared with a
 * threshold. Missing calibration and unusable numbers end in a rejection with a reason text
 * instead of an exception.
 */
#include "core/semantic_open_set.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace velmoran {

namespace {

// Apart from the reason, the evidence keeps its defaults, so a rejected result shows an infinite
// threshold and no ratios even when some were already computed.
OpenSetEvidence rejected(const char* reason)
{
    OpenSetEvidence e;
    e.reason = QString::fromLatin1(reason);
    return e;
}

// The weight only decides whether a view takes part; the ratios below are not weighted by it.
bool is_positive(const AlignedQueryView& view)
{
    return (view.kind == u"primary" || view.kind == u"language_anchor" || view.kind == u"intent") && view.weight > 0.0;
}

} // namespace

OpenSetEvidence evaluate_query_adaptive_source(const std::vector<AlignedQueryView>& query_views,
                                               const std::vector<std::vector<double>>& passage_mode_embeddings,
                                               const std::map<QString, double>& source_view_scores,
                                               const SemanticLanguageCenters& centers, const QString& source_language,
                                               double same_language_threshold, double cross_language_threshold)
{
    std::vector<const AlignedQueryView*> positive;
    for (const AlignedQueryView& view : query_views) {
        if (is_positive(view))
            positive.push_back(&view);
    }
    // Embeddings are matched to views by index alone, so the caller must supply them for exactly
    // these views in the same order.
    if (positive.empty() || positive.size() != passage_mode_embeddings.size())
        return rejected("invalid_views");
    QSet<QString> languages;
    for (const AlignedQueryView* view : positive)
        languages.insert(view->query_language);
    // One query language is used to centre every view and to look up the pair calibration, so
    // views in different languages cannot be judged together.
    if (languages.size() > 1)
        return rejected("mixed_query_languages");
    const QString query_language = positive.front()->query_language;
    const bool cross_language = query_language != source_language;

    std::vector<double> ceilings;
    std::vector<double> ratios;
    double pair = 1.0;
    try {
        for (size_t i = 0; i < positive.size(); ++i) {
            const AlignedQueryView& view = *positive[i];
            // Query and passage are both centred for the query's language, since both hold the
            // query's own text; only the last argument tells the two sides apart.
            const AlignmentVector query = center_and_l2_normalize_embedding(view.embedding, query_language, centers, true);
            const AlignmentVector passage
                = center_and_l2_normalize_embedding(passage_mode_embeddings[i], query_language, centers, false);
            const double ceiling = exact_dot(query, passage);
            const auto score = source_view_scores.find(view.name);
            if (score == source_view_scores.end())
                return rejected("calibration_unavailable");
            // Dividing by a tiny ceiling would inflate a weak score: 0.04 over 0.01 would give 4.
            // NaN is caught here as well, before it can reach the minimum.
            if (!std::isfinite(ceiling) || !std::isfinite(score->second) || ceiling <= 0.05)
                return rejected("invalid_self_ceiling");
            ceilings.push_back(ceiling);
            ratios.push_back(score->second / ceiling);
        }
        // Inside the try block so that a missing pair is reported like missing centres. Within one
        // language the factor stays 1.
        if (cross_language)
            pair = centers.pair_calibration(query_language, source_language);
    } catch (const SemanticArgumentError&) {
        return rejected("calibration_unavailable");
    }
    if (!std::isfinite(pair) || pair <= 0.05)
        return rejected("invalid_language_pair");
    const double directness = *std::min_element(ratios.begin(), ratios.end());
    // Scores 0.48 and 0.60 over ceilings 0.80 and 0.75 give ratios 0.6 and 0.8, so directness is
    // 0.6. That fails the default 0.64 within one language; across languages with a pair
    // calibration of 0.9 it becomes about 0.67 and passes 0.56.
    const double normalized = cross_language ? directness / pair : directness;
    const double threshold = cross_language ? cross_language_threshold : same_language_threshold;
    if (!std::isfinite(normalized) || !std::isfinite(threshold))
        return rejected("non_finite_score");
    OpenSetEvidence e;
    e.accepted = normalized >= threshold;
    e.normalized_directness = normalized;
    e.threshold = threshold;
    e.cross_language = cross_language;
    e.pair_calibration = pair;
    e.view_ceilings = ceilings;
    e.view_ratios = ratios;
    e.reason = e.accepted ? QStringLiteral("accepted") : QStringLiteral("below_query_adaptive_floor");
    return e;
}

} // namespace velmoran
