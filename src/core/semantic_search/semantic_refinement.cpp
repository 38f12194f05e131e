#include "core/semantic_search/semantic_refinement.h"

#include <QCryptographicHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmoran::semantic_search {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
constexpr double POS_INF = std::numeric_limits<double>::infinity();
// Two quantiles of one score list count as separated only this far apart.
constexpr double SEPARATION = 0.08;
constexpr double MINIMUM_CEILING = 0.05;
constexpr double MINIMUM_GAIN_FLOOR = 0.035;

QString sha256_hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString optional_text(std::optional<qint64> value)
{
    return value ? QString::number(*value) : QString();
}

QString location_text(const SemanticSearchResult& result)
{
    return QStringList{optional_text(result.project_id), optional_text(result.source_id),
                       optional_text(result.page_number), QString::number(result.row_id)}
        .join(QLatin1Char(':'));
}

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

struct ComponentDistribution {
    double q20 = POS_INF;
    double q99 = POS_INF;
    double median = POS_INF;
    bool anchored_anywhere = false;
};

struct Distributions {
    double full_median = NEG_INF;
    double full_q90 = NEG_INF;
    double full_q99 = NEG_INF;
    std::vector<double> view_q75;
    std::vector<double> view_q90;
    std::vector<ComponentDistribution> components;
    double gain_floor = MINIMUM_GAIN_FLOOR;
};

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
    d.full_q99 = _refinement_quantile(full_sorted, 0.99);

    for (std::size_t v = 0; v < view_count; ++v) {
        std::vector<double> scores;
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
    d.gain_floor = std::max(MINIMUM_GAIN_FLOOR, _refinement_quantile(gains, 0.6));
    return d;
}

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

double component_score(const _RefinementCandidate& c, std::size_t i)
{
    return i < c.component_scores.size() ? c.component_scores[i] : NEG_INF;
}

struct Admission {
    bool admitted = false;
    std::vector<std::size_t> dense;
    bool related = false;
};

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

    if (missing.empty()) {
        out.admitted = all_hard || c.full_score >= d.full_median;
        return out;
    }

    if (missing.size() < n) {
        for (std::size_t i : missing) {
            const QString& kind = components[i].kind;
            if (kind == u"number" || kind == u"identifier")
                return out;
            const double score = component_score(c, i);
            if (!std::isfinite(score) || score < d.components[i].q20)
                return out;
        }
        if (c.full_score < d.full_q90)
            return out;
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
        for (std::size_t i = 0; i < n; ++i) {
            const ComponentDistribution& cd = d.components[i];
            if (cd.anchored_anywhere || !separated(cd.q99, cd.median) || !(component_score(c, i) >= cd.q99))
                return out;
        }
    }
    if (!views_agree(c, d.view_q90))
        return out;
    out.admitted = true;
    for (std::size_t i = 0; i < n; ++i)
        out.dense.push_back(i);
    out.related = true;
    return out;
}

} // namespace

double _refinement_quantile(const std::vector<double>& ascending, double q)
{
    if (ascending.empty())
        return NEG_INF;
    const double position = q * double(ascending.size() - 1);
    const auto lower = std::size_t(std::floor(position));
    const std::size_t upper = std::min(lower + 1, ascending.size() - 1);
    const double fraction = position - double(lower);
    return ascending[lower] + (ascending[upper] - ascending[lower]) * fraction;
}

double _refinement_median(const std::vector<double>& ascending)
{
    if (ascending.empty())
        return NEG_INF;
    const std::size_t n = ascending.size();
    return n % 2 == 1 ? ascending[n / 2] : (ascending[n / 2 - 1] + ascending[n / 2]) / 2.0;
}

QString _refinement_passage_identity(const SemanticSearchResult& result)
{
    if (!result.passage_id.isEmpty())
        return result.passage_id;
    return sha256_hex(location_text(result)).left(24);
}

QString _refinement_embedding_key(const SemanticSearchResult& result)
{
    if (!result.passage_id.isEmpty())
        return result.passage_id;
    return sha256_hex(location_text(result) + QLatin1Char(':') + sha256_hex(result.chunk_text)).left(32);
}

QString _refinement_generation(const QString& token, const QString& normalized_query,
                               const std::optional<QStringList>& passage_ids)
{
    QString filter = QStringLiteral("all");
    if (passage_ids) {
        QStringList sorted = *passage_ids;
        std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
            // Code-point order, as a sort of the texts themselves gives.
            return a.toStdU32String() < b.toStdU32String();
        });
        filter = sha256_hex(sorted.join(QChar(u'\0')));
    }
    return _short_generation(token + QLatin1Char(':') + sha256_hex(normalized_query) + QLatin1Char(':') + filter);
}

double _calibrated_refinement_score(double cosine, std::optional<double> ceiling)
{
    if (!ceiling || !std::isfinite(*ceiling) || *ceiling <= MINIMUM_CEILING || !std::isfinite(cosine))
        return NEG_INF;
    return cosine / *ceiling;
}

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
        double bottleneck = POS_INF;
        for (std::size_t i = 0; i < components.size(); ++i)
            if (i < c.component_evidence.size() && c.component_evidence[i].anchored())
                bottleneck = std::min(bottleneck, 1.0);
        for (std::size_t i : admission.dense)
            bottleneck = std::min(bottleneck, component_score(c, i));
        if (bottleneck == POS_INF)
            bottleneck = c.full_score;
        const double rank = 0.54 * bottleneck + 0.34 * c.full_score + 0.08 * std::max(0.0, c.base_score)
                            + 0.04 / double(c.original_index + 1);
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

} // namespace velmoran::semantic_search
