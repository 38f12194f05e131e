/*
 * Narrows an existing set of search results by a further query, weighing model similarity together
 * with word evidence found in the passage text. refine_within_results loads the session, embeds
 * the query's views, the base query and the components, scores each selected passage against them
 * and hands the candidates to _admit_refinement_candidates. There distributions_of draws
 * thresholds from the whole candidate list, admit judges each candidate against them, and a
 * weighted rank orders the survivors. Passage embeddings stay in the session for later
 * refinements, while the ranking is rebuilt for each page. Negative infinity stands for a missing
 * score throughout the scoring.
 */
#include "core/semantic_search/semantic_refinement.h"

#include "core/log.h"
#include "core/semantic_language_alignment.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_query_language.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_worker_client.h"
#include "util/text.h"

#include <QCryptographicHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_refinement_log(QStringLiteral("core.semantic_search.refinement"));

// Marks a score that could not be computed. It fails the isfinite checks and lies below any finite
// threshold.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
constexpr double POS_INF = std::numeric_limits<double>::infinity();
// Two quantiles of one score list count as separated only this far apart.
constexpr double SEPARATION = 0.08;
// Ceilings and language factors at or below this are refused as divisors, since dividing by a tiny
// number would blow a weak cosine up into a strong score.
constexpr double MINIMUM_CEILING = 0.05;
constexpr double MINIMUM_GAIN_FLOOR = 0.035;

QString refinement_sha256_hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString refinement_optional_text(std::optional<qint64> value)
{
    return value ? QString::number(*value) : QString();
}

// Absent parts stay as empty fields so the positions never shift: source 7 and row 12 without
// project or page give ":7::12".
QString location_text(const SemanticSearchResult& result)
{
    return QStringList{refinement_optional_text(result.project_id), refinement_optional_text(result.source_id),
                       refinement_optional_text(result.page_number), QString::number(result.row_id)}
        .join(QLatin1Char(':'));
}

// Infinite and NaN scores are dropped before sorting: NaN breaks the ordering std::sort requires,
// and a negative infinity would drag the quantiles down. The result meets the ascending order that
// _refinement_quantile and _refinement_median rely on.
std::vector<double> finite_ascending(const std::vector<double>& values)
{
    std::vector<double> out;
    out.reserve(values.size());
    for (double value : values)
        if (std::isfinite(value))
            out.push_back(value);
    std::sort(out.begin(), out.end());
    return out;
}

bool separated(double high, double low)
{
    return std::isfinite(high) && std::isfinite(low) && high - low >= SEPARATION;
}

// Thresholds for one query component over all candidates. They start at positive infinity, so a
// component without a single finite score has thresholds no finite score can reach, and
// separated() is false for it.
struct ComponentDistribution {
    double q20 = POS_INF;
    double q99 = POS_INF;
    double median = POS_INF;
    // True once one candidate shows the component in its text. admit then refuses to accept
    // candidates without any anchored component on this component's model score, apart from the
    // case of a single component in another language.
    bool anchored_anywhere = false;
};

struct Distributions {
    double full_median = NEG_INF;
    double full_q90 = NEG_INF;
    double full_q99 = NEG_INF;
    // Indexed by view number. The 75 percent floors serve candidates with some components
    // anchored, the stricter 90 percent floors those with none.
    std::vector<double> view_q75;
    std::vector<double> view_q90;
    std::vector<ComponentDistribution> components;
    double gain_floor = MINIMUM_GAIN_FLOOR;
};

// A single non-finite value makes the whole mean negative infinity, so a partial mean is never
// mistaken for a full one.
double mean_or_negative_infinity(const std::vector<double>& values)
{
    if (values.empty())
        return NEG_INF;
    double sum = 0.0;
    for (double value : values) {
        if (!std::isfinite(value))
            return NEG_INF;
        sum += value;
    }
    return sum / double(values.size());
}

// Builds the thresholds admit compares against. They are relative to this candidate list, so
// adding or removing candidates can change the verdict on the others.
Distributions distributions_of(const std::vector<_RefinementCandidate>& candidates, std::size_t component_count)
{
    Distributions d;
    std::vector<double> full;
    std::size_t view_count = 0;
    for (const _RefinementCandidate& c : candidates) {
        full.push_back(c.full_score);
        view_count = std::max(view_count, c.full_view_scores.size());
    }
    const std::vector<double> full_sorted = finite_ascending(full);
    d.full_median = _refinement_median(full_sorted);
    d.full_q90 = _refinement_quantile(full_sorted, 0.9);
    // With 100 scores the position is 98.01, just above the second best, so only the best score
    // and those tied with it reach this threshold.
    d.full_q99 = _refinement_quantile(full_sorted, 0.99);

    for (std::size_t v = 0; v < view_count; ++v) {
        std::vector<double> scores;
        // Candidates may hold fewer view scores than the longest list, so a view's quantiles cover
        // just those candidates that have it.
        for (const _RefinementCandidate& c : candidates)
            if (v < c.full_view_scores.size())
                scores.push_back(c.full_view_scores[v]);
        const std::vector<double> sorted = finite_ascending(scores);
        d.view_q75.push_back(_refinement_quantile(sorted, 0.75));
        d.view_q90.push_back(_refinement_quantile(sorted, 0.9));
    }

    for (std::size_t i = 0; i < component_count; ++i) {
        std::vector<double> scores;
        ComponentDistribution component;
        for (const _RefinementCandidate& c : candidates) {
            if (i < c.component_scores.size())
                scores.push_back(c.component_scores[i]);
            if (i < c.component_evidence.size() && c.component_evidence[i].anchored())
                component.anchored_anywhere = true;
        }
        const std::vector<double> sorted = finite_ascending(scores);
        if (!sorted.empty()) {
            component.q20 = _refinement_quantile(sorted, 0.2);
            component.q99 = _refinement_quantile(sorted, 0.99);
            component.median = _refinement_median(sorted);
        }
        d.components.push_back(component);
    }

    // Gain is how far the score for the whole query exceeds the mean of the component scores. It
    // is sampled only from candidates with some but not all components anchored, the same group
    // admit later tests against the floor.
    std::vector<double> gains;
    for (const _RefinementCandidate& c : candidates) {
        std::size_t anchored = 0;
        for (std::size_t i = 0; i < component_count && i < c.component_evidence.size(); ++i)
            anchored += c.component_evidence[i].anchored() ? 1 : 0;
        if (anchored == 0 || anchored == component_count || !std::isfinite(c.full_score))
            continue;
        const double mean = mean_or_negative_infinity(c.component_scores);
        if (std::isfinite(mean))
            gains.push_back(c.full_score - mean);
    }
    std::sort(gains.begin(), gains.end());
    // Without gains the quantile is negative infinity and the fixed minimum holds. Gains of 0.01,
    // 0.03 and 0.06 put the quantile at position 1.2, which gives 0.036 and replaces the minimum
    // of 0.035.
    d.gain_floor = std::max(MINIMUM_GAIN_FLOOR, _refinement_quantile(gains, 0.6));
    return d;
}

// With several views at least two must reach their floors, so one lucky phrasing cannot carry a
// passage. A single view cannot be corroborated, so there a finite score is enough and the floors
// are not consulted. No views means no agreement.
bool views_agree(const _RefinementCandidate& c, const std::vector<double>& floors)
{
    if (c.full_view_scores.size() <= 1)
        return !c.full_view_scores.empty() && std::isfinite(c.full_view_scores.front());
    int agreeing = 0;
    for (std::size_t v = 0; v < c.full_view_scores.size(); ++v) {
        const double score = c.full_view_scores[v];
        if (std::isfinite(score) && v < floors.size() && score >= floors[v])
            ++agreeing;
    }
    return agreeing >= 2;
}

// A component without a score reads as negative infinity, which the callers treat as missing.
double component_score(const _RefinementCandidate& c, std::size_t i)
{
    return i < c.component_scores.size() ? c.component_scores[i] : NEG_INF;
}

struct Admission {
    bool admitted = false;
    // Components accepted on model score alone, by index. The caller lets these scores limit the
    // rank, while anchored components count as 1.0.
    std::vector<std::size_t> dense;
    // Makes the caller set the result's evidence tier to "related"; otherwise the tier the result
    // already carries is kept.
    bool related = false;
};

// Decides by how many components are anchored in the passage text: all, some or none. The less the
// text shows, the more the model scores have to prove. Each early return hands back admitted as
// false, so a new condition must come before the line that sets it. components must line up by
// index with d.components and with the candidate's component lists.
Admission admit(const _RefinementCandidate& c, const std::vector<SemanticQueryComponent>& components,
                const Distributions& d, const QString& refinement_language)
{
    Admission out;
    const std::size_t n = components.size();
    std::vector<std::size_t> missing;
    bool all_hard = true;
    bool only_related_match = false;
    for (std::size_t i = 0; i < n; ++i) {
        const ComponentMatchEvidence evidence =
            i < c.component_evidence.size() ? c.component_evidence[i] : ComponentMatchEvidence{};
        if (!evidence.anchored()) {
            missing.push_back(i);
            continue;
        }
        all_hard = all_hard && evidence.hard();
        only_related_match = only_related_match || evidence.related();
    }
    const bool cross_language = c.passage_language != refinement_language;
    out.related = cross_language || only_related_match;

    // When all components are anchored with hard evidence, the model score does not matter. If one
    // is softer, the full score must at least reach the median of the candidates.
    if (missing.empty()) {
        out.admitted = all_hard || c.full_score >= d.full_median;
        return out;
    }

    if (missing.size() < n) {
        for (std::size_t i : missing) {
            // Numbers and identifiers have to appear in the text. A model scores a neighbouring
            // number almost as high, so similarity may not stand in for them.
            const QString& kind = components[i].kind;
            if (kind == u"number" || kind == u"identifier")
                return out;
            // A missing component must still be plausible: a score in the lowest fifth for that
            // component rejects the passage even if the whole query matches well.
            const double score = component_score(c, i);
            if (!std::isfinite(score) || score < d.components[i].q20)
                return out;
        }
        if (c.full_score < d.full_q90)
            return out;
        // Two ways to make up for the missing words: the whole query fits clearly better than its
        // parts on average, or each missing component scores at the very top of a distribution
        // whose top stands apart from its median.
        const double gain = c.full_score - mean_or_negative_infinity(c.component_scores);
        bool separated_missing = true;
        for (std::size_t i : missing) {
            const double score = component_score(c, i);
            const ComponentDistribution& cd = d.components[i];
            separated_missing = separated_missing && std::isfinite(score) && score >= cd.q99
                                && separated(cd.q99, cd.median);
        }
        if (!(gain >= d.gain_floor || separated_missing))
            return out;
        if (!views_agree(c, d.view_q75))
            return out;
        out.admitted = true;
        // Only the missing components are listed, as the others have text evidence. The passage
        // counts as related because part of the match rests on the model.
        out.dense = missing;
        out.related = true;
        return out;
    }

    // Nothing anchored: only clearly separated model evidence may speak for the passage.
    if (!separated(d.full_q99, d.full_median) || c.full_score < d.full_q99)
        return out;
    if (n == 1 && cross_language) {
        // A passage in another language cannot show the component's words.
    } else {
        // Each component must be absent from the text of all candidates and score at its own
        // separated top. If some other passage does show the word, its absence here counts against
        // this one. The negated comparison also rejects a NaN score.
        for (std::size_t i = 0; i < n; ++i) {
            const ComponentDistribution& cd = d.components[i];
            if (cd.anchored_anywhere || !separated(cd.q99, cd.median) || !(component_score(c, i) >= cd.q99))
                return out;
        }
    }
    // The views are held to the 90 percent floors here, because no word in the text supports the
    // match.
    if (!views_agree(c, d.view_q90))
        return out;
    out.admitted = true;
    for (std::size_t i = 0; i < n; ++i)
        out.dense.push_back(i);
    out.related = true;
    return out;
}

} // namespace

// Interpolates linearly between the two nearest values of an ascending, finite list. For 0.2, 0.4,
// 0.6 and q = 0.9 the position is 1.8, which gives 0.4 + 0.2 * 0.8 = 0.56. q must lie between 0
// and 1. An empty list gives negative infinity.
double _refinement_quantile(const std::vector<double>& ascending, double q)
{
    if (ascending.empty())
        return NEG_INF;
    const double position = q * double(ascending.size() - 1);
    const auto lower = std::size_t(std::floor(position));
    // Keeps the index in range when the position falls on the last element, as with q = 1 or a
    // list of one.
    const std::size_t upper = std::min(lower + 1, ascending.size() - 1);
    const double fraction = position - double(lower);
    return ascending[lower] + (ascending[upper] - ascending[lower]) * fraction;
}

// Needs ascending input. An even count averages the two middle values: 0.2, 0.4, 0.6, 0.9 gives
// 0.5.
double _refinement_median(const std::vector<double>& ascending)
{
    if (ascending.empty())
        return NEG_INF;
    const std::size_t n = ascending.size();
    return n % 2 == 1 ? ascending[n / 2] : (ascending[n / 2 - 1] + ascending[n / 2]) / 2.0;
}

// Key of a passage in the session's embedding cache. Without a passage id it is built from the
// location and a hash of the text, so changed text at the same place gets a new key instead of a
// stale embedding.
QString _refinement_embedding_key(const SemanticSearchResult& result)
{
    if (!result.passage_id.isEmpty())
        return result.passage_id;
    return refinement_sha256_hex(location_text(result) + QLatin1Char(':') + refinement_sha256_hex(result.chunk_text)).left(32);
}

// Ties a page cursor to the result set, the normalized query and the passage filter; changing one
// of them changes the generation.
QString _refinement_generation(const QString& token, const QString& normalized_query,
                               const std::optional<QStringList>& passage_ids)
{
    QString filter = QStringLiteral("all");
    if (passage_ids) {
        QStringList sorted = *passage_ids;
        // QString's own order compares UTF-16 units, which puts characters beyond U+FFFF before
        // those from U+E000 to U+FFFF. Sorting at all makes the order in which the ids were passed
        // irrelevant.
        std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
            // Code-point order, as a sort of the texts themselves gives.
            return a.toStdU32String() < b.toStdU32String();
        });
        // The null separator keeps the id lists "ab", "c" and "a", "bc" from joining into the same
        // text.
        filter = refinement_sha256_hex(sorted.join(QChar(u'\0')));
    }
    return _short_generation(token + QLatin1Char(':') + refinement_sha256_hex(normalized_query) + QLatin1Char(':') + filter);
}

// Expresses a cosine as a share of the ceiling, the similarity the query text reaches with its own
// passage-mode vector. A cosine of 0.6 under a ceiling of 0.8 gives 0.75. The result is not capped
// at 1. A missing, non-finite or too small ceiling gives negative infinity.
double _calibrated_refinement_score(double cosine, std::optional<double> ceiling)
{
    if (!ceiling || !std::isfinite(*ceiling) || *ceiling <= MINIMUM_CEILING || !std::isfinite(cosine))
        return NEG_INF;
    return cosine / *ceiling;
}

// Components the base search already asked for say little about the refinement, so only new ones
// are kept: base a, b and refinement b, c leaves c. If nothing is new, the full refinement list is
// used, since an empty list would admit nothing.
std::vector<SemanticQueryComponent> _refinement_evidence_components(
    const std::vector<SemanticQueryComponent>& refinement_components,
    const std::vector<SemanticQueryComponent>& base_components)
{
    QSet<QString> base;
    for (const SemanticQueryComponent& component : base_components)
        base.insert(component.identity);
    std::vector<SemanticQueryComponent> fresh;
    for (const SemanticQueryComponent& component : refinement_components)
        if (!base.contains(component.identity))
            fresh.push_back(component);
    return fresh.empty() ? refinement_components : fresh;
}

std::vector<SemanticSearchResult> _admit_refinement_candidates(const std::vector<_RefinementCandidate>& candidates,
                                                               const std::vector<SemanticQueryComponent>& components,
                                                               const QString& refinement_language)
{
    if (components.empty())
        return {};
    // Computed once from all candidates before filtering, so a verdict does not depend on the
    // order in which candidates are visited.
    const Distributions d = distributions_of(candidates, components.size());

    struct Ranked {
        double rank;
        int original_index;
        SemanticSearchResult result;
    };
    std::vector<Ranked> ranked;
    for (const _RefinementCandidate& c : candidates) {
        if (!std::isfinite(c.full_score))
            continue;
        const Admission admission = admit(c, components, d, refinement_language);
        if (!admission.admitted)
            continue;
        // The weakest component limits the rank: an anchored one counts as 1.0, one accepted on
        // model evidence counts with its score.
        double bottleneck = POS_INF;
        for (std::size_t i = 0; i < components.size(); ++i)
            if (i < c.component_evidence.size() && c.component_evidence[i].anchored())
                bottleneck = std::min(bottleneck, 1.0);
        for (std::size_t i : admission.dense)
            bottleneck = std::min(bottleneck, component_score(c, i));
        if (bottleneck == POS_INF)
            bottleneck = c.full_score;
        // Bottleneck 0.7, full score 0.8, base score 0.5 and index 3 give 0.378 + 0.272 + 0.04 +
        // 0.01 = 0.70. A base score that is negative or missing adds nothing, and the last term
        // slightly favours passages that stood higher in the original set.
        const double rank = 0.54 * bottleneck + 0.34 * c.full_score + 0.08 * std::max(0.0, c.base_score)
                            + 0.04 / double(c.original_index + 1);
        // admit lets a single component in another language through without looking at its score,
        // so a bottleneck of negative infinity can arrive here.
        if (!std::isfinite(rank))
            continue;
        SemanticSearchResult result = c.result;
        if (admission.related)
            result.evidence_tier = QStringLiteral("related");
        if (result.passage_language.isEmpty())
            result.passage_language = c.passage_language;
        result.rank_score = rank;
        ranked.push_back({rank, c.original_index, std::move(result)});
    }
    // Ties fall back to the original position. Paging depends on this, because each page sorts
    // anew and must see the same order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.rank != b.rank)
            return a.rank > b.rank;
        return a.original_index < b.original_index;
    });
    std::vector<SemanticSearchResult> out;
    out.reserve(ranked.size());
    for (Ranked& r : ranked)
        out.push_back(std::move(r.result));
    return out;
}

namespace {

const QString CANCELLED_MESSAGE = QStringLiteral("Semantic refinement was cancelled.");
const QString INCONSISTENT_MESSAGE = QStringLiteral("Semantic refinement returned inconsistent embeddings.");

void check_cancel(const CancelCallback& cancel)
{
    raise_if_cancelled(cancel, CANCELLED_MESSAGE);
}

// Worker calls made while the user may cancel: a cancel the worker reports is the user's.
template<typename Call>
auto through_worker(Call&& call)
{
    // Other worker failures pass through unchanged.
    try {
        return call();
    } catch (const SemanticWorkerCancelled&) {
        throw SemanticSearchCancelled(CANCELLED_MESSAGE);
    }
}

// Embeddings hold floats, while the centring step works on doubles.
std::vector<double> refinement_widened(const EmbeddingVector& vector)
{
    return std::vector<double>(vector.begin(), vector.end());
}

double cosine(const EmbeddingVector& left, const EmbeddingVector& right)
{
    return _cosine_similarity(std::span<const float>(left), std::span<const float>(right));
}

bool is_alignment_language(const QString& language)
{
    return SUPPORTED_ALIGNMENT_LANGUAGES.contains(language);
}

// Like _calibrated_refinement_score, but for vectors centred per language. When the two languages
// differ, the ceiling is also multiplied by their pair factor: a dot of 0.42 with ceiling 0.7 and
// factor 0.8 gives 0.42 / 0.56 = 0.75. A language without alignment support or a pair without a
// usable factor gives negative infinity.
double pair_calibrated(double dot, std::optional<double> ceiling, const SemanticLanguageCenters* centers,
                       const QString& refinement_language, const QString& passage_language)
{
    if (!centers || !is_alignment_language(refinement_language) || !is_alignment_language(passage_language))
        return NEG_INF;
    if (!ceiling || !std::isfinite(*ceiling) || *ceiling <= MINIMUM_CEILING || !std::isfinite(dot))
        return NEG_INF;
    double factor = 1.0;
    if (refinement_language != passage_language) {
        try {
            factor = centers->pair_calibration(refinement_language, passage_language);
        } catch (const std::exception&) {
            return NEG_INF;
        }
    }
    if (!std::isfinite(factor) || factor <= MINIMUM_CEILING)
        return NEG_INF;
    return dot / (*ceiling * factor);
}

// The model code and revision stay unset here; callers that have a session fill them in.
SemanticSearchOutcome empty_outcome(const std::optional<QString>& token, const QString& recovery,
                                    SemanticDiagnosticCode diagnostic = SemanticDiagnosticCode::NO_RESULTS)
{
    SemanticSearchOutcome outcome;
    outcome.result_mode = SemanticResultMode::ALL_DIRECT;
    outcome.diagnostic = diagnostic;
    outcome.recovery_action = recovery;
    outcome.result_set_token = token;
    return outcome;
}

// A query surface: its query-mode vector, its passage-mode vector and what they make of it.
struct Surface {
    EmbeddingVector query;
    // Cosine between the query-mode and passage-mode vectors of the same text, the divisor that
    // makes scores of different surfaces comparable.
    std::optional<double> ceiling;
    // Set only when all surfaces other than the base query could be centred; otherwise scoring
    // uses the plain vectors.
    std::optional<std::vector<double>> aligned;
    std::optional<double> aligned_ceiling;
};

} // namespace

// The passage embeddings of a set are written here without the store's lock: a set is refined
// only by the one search thread that holds its token.
SemanticSearchOutcome SemanticSearchService::refine_within_results(const QString& result_set_token,
                                                                   const QString& query, int page_size,
                                                                   const std::optional<QString>& cursor,
                                                                   SemanticWorker* worker,
                                                                   const CancelCallback& cancel,
                                                                   const ProgressCallback& progress,
                                                                   const std::optional<QStringList>& passage_ids)
{
    const std::optional<QString> token =
        result_set_token.isEmpty() ? std::nullopt : std::optional<QString>(result_set_token);
    // Shared ownership keeps the session alive until this call ends, even if the service drops it
    // meanwhile.
    const std::shared_ptr<const SemanticResultSession> session =
        SemanticSearchService::_result_session(result_set_token);
    if (!session)
        return empty_outcome(token, QString::fromLatin1(recovery::RESTART_SEARCH));

    const QString normalized = _normalize_text(query);
    // Counted in code points, so a character that takes two UTF-16 units counts once.
    const qsizetype length = text::to_code_points(normalized).size();
    if (length < 2 || length > 512) {
        // The set is still alive: asking for a restart would make the window throw it away.
        SemanticSearchOutcome outcome = empty_outcome(token, QString::fromLatin1(recovery::CHANGE_REFINEMENT));
        outcome.model_code = session->model_code;
        outcome.model_revision = session->model_revision;
        return outcome;
    }
    check_cancel(cancel);

    // No filter and an empty filter differ: without passage_ids all base passages qualify, while a
    // list holding only empty ids selects nothing.
    std::optional<QSet<QString>> requested;
    if (passage_ids) {
        requested.emplace();
        for (const QString& id : *passage_ids)
            if (!id.isEmpty())
                requested->insert(id);
    }
    // Positions in session->results, in ascending order. They become original_index, which feeds
    // the rank and breaks ties.
    std::vector<int> selected;
    for (int i = 0; i < int(session->results.size()); ++i) {
        const QString identity = _semantic_passage_identity(session->results[std::size_t(i)]);
        if (session->base_passage_ids.contains(identity) && (!requested || requested->contains(identity)))
            selected.push_back(i);
    }
    if (selected.empty()) {
        SemanticSearchOutcome outcome = empty_outcome(token, QString::fromLatin1(recovery::CHANGE_REFINEMENT));
        outcome.model_code = session->model_code;
        outcome.model_revision = session->model_revision;
        return outcome;
    }

    const std::optional<SemanticModelCode> code = semantic_model_code_from_string(session->model_code);
    if (!code) {
        SemanticSearchOutcome outcome = empty_outcome(token, QString::fromLatin1(recovery::RESTART_SEARCH),
                                                      SemanticDiagnosticCode::MODEL_MISMATCH);
        outcome.model_code = session->model_code;
        outcome.model_revision = session->model_revision;
        return outcome;
    }

    // A worker passed in is borrowed and left open; only one created here is closed here.
    std::unique_ptr<SemanticWorkerClient> own_worker;
    if (!worker) {
        own_worker = std::make_unique<SemanticWorkerClient>(*code, QString(), std::nullopt,
                                                            SemanticWorkerClient::DEFAULT_TIMEOUT_MS, cancel);
        worker = own_worker.get();
    }
    // Closes the worker early on the normal path and from the destructor when an exception leaves
    // the function. The reset turns the second call into a no-op. Standard exceptions are logged
    // and swallowed, because throwing from a destructor during unwinding would end the program. It
    // refers to own_worker and so must be declared after it.
    struct CloseOwn {
        std::unique_ptr<SemanticWorkerClient>& client;
        void close()
        {
            if (!client)
                return;
            try {
                client->close();
            } catch (const std::exception& failure) {
                semantic_refinement_log.exception(LogLevel::Debug, QStringLiteral("Could not close the refinement worker."), failure);
            }
            client.reset();
        }
        ~CloseOwn() { close(); }
    } close_own{own_worker};

    const RefinementQueryLanguage resolved =
        _resolve_refinement_query_language(normalized, *worker, session->query_language);
    const QString& language = resolved.language;
    // Borrowed from resolved, which therefore has to stay in scope until scoring is done.
    const SemanticLanguageCenters* centers = resolved.centers.get();

    const std::vector<SemanticQueryComponent> components =
        _refinement_evidence_components(_semantic_refinement_components(normalized, language), session->base_components);

    // Order matters: the first view kept supplies the full score of each passage.
    std::vector<QueryView> views;
    for (QueryView& view : build_query_views(normalized, language, false))
        if (view.kind == u"intent" || view.kind == u"primary" || view.kind == u"language_anchor")
            views.push_back(std::move(view));
    if (views.empty())
        views = build_query_views(normalized, QString(), false);

    // The texts lie in a fixed order that the index arithmetic below depends on: views, then the
    // base query if there is one, then components. Three views, a base query and two components
    // occupy 0 to 2, 3, and 4 to 5.
    QStringList texts;
    for (const QueryView& view : views)
        texts << view.text;
    const bool has_base = !session->base_query.isEmpty();
    if (has_base)
        texts << session->base_query;
    for (const SemanticQueryComponent& component : components)
        texts << component.surface;

    const std::vector<EmbeddingVector> query_vectors = through_worker([&] { return worker->embed(texts, true); });
    std::vector<EmbeddingVector> passage_vectors;
    // The same texts again in passage mode, in batches so that a cancel is noticed between them.
    for (qsizetype start = 0; start < texts.size(); start += REFINEMENT_SURFACE_BATCH) {
        check_cancel(cancel);
        const auto batch = through_worker([&] { return worker->embed(texts.mid(start, REFINEMENT_SURFACE_BATCH), false); });
        passage_vectors.insert(passage_vectors.end(), batch.begin(), batch.end());
    }
    // The vectors are matched to their texts by position alone, so a wrong count would pair scores
    // with the wrong text or read past the end.
    if (query_vectors.size() != std::size_t(texts.size()) || passage_vectors.size() != std::size_t(texts.size()))
        throw SemanticSearchError(INCONSISTENT_MESSAGE);

    std::vector<Surface> surfaces(std::size_t(texts.size()));
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        surfaces[i].query = query_vectors[i];
        surfaces[i].ceiling = cosine(query_vectors[i], passage_vectors[i]);
    }
    const std::size_t view_count = views.size();
    const std::size_t base_at = view_count;
    const std::size_t components_at = view_count + (has_base ? 1 : 0);
    // Stored once per session. The session is held through a pointer to const, so the write goes
    // through the service.
    if (has_base && !session->base_query_embedding)
        SemanticSearchService::_store_result_session_query_embedding(result_set_token, query_vectors[base_at]);

    bool aligned = false;
    if (centers && is_alignment_language(language)) {
        try {
            for (std::size_t i = 0; i < surfaces.size(); ++i) {
                // The base score uses the plain cosine, so its surface needs no centring. Without
                // a base query this index belongs to the first component, hence the second
                // condition.
                if (i == base_at && has_base)
                    continue;
                const auto q = center_and_l2_normalize_embedding(refinement_widened(query_vectors[i]), language, *centers, true);
                const auto p = center_and_l2_normalize_embedding(refinement_widened(passage_vectors[i]), language, *centers, false);
                surfaces[i].aligned = q;
                surfaces[i].aligned_ceiling = exact_dot(q, p);
            }
            aligned = true;
        } catch (const std::exception& failure) {
            // Only unsuitable input leads to the plain cosine; other failures are passed on with
            // their original type.
            if (!dynamic_cast<const SemanticArgumentError*>(&failure)
                && !dynamic_cast<const std::invalid_argument*>(&failure)
                && !dynamic_cast<const std::out_of_range*>(&failure))
                throw;
            // Some surfaces may already be filled when a later one fails. Clearing them all keeps
            // centred and plain scores from being mixed within one passage.
            for (Surface& surface : surfaces) {
                surface.aligned.reset();
                surface.aligned_ceiling.reset();
            }
            semantic_refinement_log.debug(QStringLiteral("Could not align refinement query views."));
        }
    }

    // Belongs to the session, so a later refinement or the next page embeds only passages not seen
    // before.
    SemanticPassageEmbeddings& cache = *session->passage_embeddings;
    std::vector<_RefinementCandidate> candidates;
    candidates.reserve(selected.size());
    const int total = int(selected.size());
    for (int start = 0; start < total; start += REFINEMENT_BATCH) {
        check_cancel(cancel);
        const int end = std::min(total, start + REFINEMENT_BATCH);
        QStringList missing_keys;
        QStringList missing_texts;
        for (int k = start; k < end; ++k) {
            const SemanticSearchResult& result = session->results[std::size_t(selected[std::size_t(k)])];
            const QString key = _refinement_embedding_key(result);
            // Two results in a batch can share a key; the second check sends such a text to the
            // worker once. Keys and texts are appended together so their positions match.
            if (!cache.contains(key) && !missing_keys.contains(key)) {
                missing_keys << key;
                missing_texts << result.chunk_text;
            }
        }
        if (!missing_texts.isEmpty()) {
            const auto embedded = through_worker([&] { return worker->embed(missing_texts, false); });
            if (embedded.size() != std::size_t(missing_texts.size()))
                throw SemanticSearchError(INCONSISTENT_MESSAGE);
            for (qsizetype m = 0; m < missing_keys.size(); ++m)
                cache.insert(missing_keys[m], embedded[std::size_t(m)]);
        }
        check_cancel(cancel);

        for (int k = start; k < end; ++k) {
            const int index = selected[std::size_t(k)];
            const SemanticSearchResult& result = session->results[std::size_t(index)];
            const EmbeddingVector& embedding = cache.value(_refinement_embedding_key(result));
            _RefinementCandidate c;
            c.original_index = index;
            c.result = result;
            // Falls back from the stored label to detection on the text and then to the
            // refinement's own language. A passage of unknown language thus counts as being in the
            // same language and is not marked as related on that ground.
            c.passage_language = _normalize_semantic_language(result.passage_language)
                                     .value_or(_detect_supported_query_language(result.chunk_text).value_or(language));

            // Stays empty if this passage cannot be centred; it is then scored by plain cosine
            // while the others keep the aligned path.
            std::optional<std::vector<double>> aligned_passage;
            if (aligned && is_alignment_language(c.passage_language)) {
                try {
                    aligned_passage =
                        center_and_l2_normalize_embedding(refinement_widened(embedding), c.passage_language, *centers, false);
                } catch (const std::exception& failure) {
                    if (!dynamic_cast<const SemanticArgumentError*>(&failure)
                        && !dynamic_cast<const std::invalid_argument*>(&failure))
                        throw;
                }
            }
            // Uses the centred vectors only if both sides have them, because a centred vector and
            // a plain one are not comparable.
            const auto score_of = [&](const Surface& surface) {
                if (aligned_passage && surface.aligned) {
                    // If the product cannot be formed, the score stays negative infinity; it does
                    // not fall back to the plain cosine.
                    double dot = NEG_INF;
                    try {
                        dot = exact_dot(*surface.aligned, *aligned_passage);
                    } catch (const std::invalid_argument&) {
                    }
                    return pair_calibrated(dot, surface.aligned_ceiling, centers, language, c.passage_language);
                }
                return _calibrated_refinement_score(cosine(surface.query, embedding), surface.ceiling);
            };
            for (std::size_t v = 0; v < view_count; ++v)
                c.full_view_scores.push_back(score_of(surfaces[v]));
            c.full_score = c.full_view_scores.empty() ? NEG_INF : c.full_view_scores.front();
            for (std::size_t i = 0; i < components.size(); ++i) {
                const SemanticQueryComponent& component = components[i];
                c.component_scores.push_back(score_of(surfaces[components_at + i]));
                // Word evidence comes from the passage text and is independent of the embeddings;
                // admit weighs the two against each other.
                c.component_evidence.push_back(assess_component_match(
                    component.identity, component.surface,
                    component.kind.isEmpty() ? QStringLiteral("term") : component.kind, result.chunk_text,
                    c.passage_language));
            }
            c.base_score = has_base ? _calibrated_refinement_score(cosine(surfaces[base_at].query, embedding),
                                                                   surfaces[base_at].ceiling)
                                    : 0.0;
            candidates.push_back(std::move(c));
        }
        report_progress(progress, QStringLiteral("refine"), end, total, QStringLiteral("semantic_refining"));
    }
    // No embedding is needed after this point, so an own worker is released before ranking.
    close_own.close();

    const std::vector<SemanticSearchResult> refined = _admit_refinement_candidates(candidates, components, language);

    // Built from the set, which has already dropped empty and repeated ids, so such differences
    // between calls do not change the generation.
    const std::optional<QStringList> filter =
        requested ? std::optional<QStringList>(QStringList(requested->begin(), requested->end())) : std::nullopt;
    const QString generation = _refinement_generation(result_set_token, normalized, filter);
    const qint64 offset = _semantic_cursor_offset(cursor, generation);
    const int size = std::clamp(page_size, 1, REFINEMENT_MAXIMUM_PAGE_SIZE);
    const qint64 count = qint64(refined.size());

    SemanticSearchOutcome outcome;
    // An offset at or past the end copies nothing and ends in the NO_RESULTS branch below, even
    // though total_direct_count can be above zero.
    for (qint64 i = offset; i < count && i < offset + size; ++i)
        outcome.results.push_back(refined[std::size_t(i)]);
    outcome.model_code = session->model_code;
    outcome.model_revision = session->model_revision;
    outcome.language_evidence = resolved.evidence;
    outcome.total_direct_count = int(count);
    outcome.count_is_lower_bound = false;
    // With 45 admitted passages and a size of 20, the page at offset 20 yields a cursor for 40;
    // the one after it returns 5, reaches 45 and gets no cursor.
    const qint64 next = offset + qint64(outcome.results.size());
    outcome.has_more = next < count;
    if (outcome.has_more && !outcome.results.empty())
        outcome.next_cursor = _semantic_cursor(next, generation);
    outcome.result_mode = SemanticResultMode::ALL_DIRECT;
    outcome.result_set_token = token;
    if (outcome.results.empty()) {
        outcome.diagnostic = SemanticDiagnosticCode::NO_RESULTS;
        outcome.recovery_action = QString::fromLatin1(recovery::CHANGE_REFINEMENT);
    }
    return outcome;
}

} // namespace velmoran::semantic_search
