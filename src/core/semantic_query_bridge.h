#pragma once

#include <QString>

#include <optional>
#include <vector>

// Every text a semantic search embeds for one query: the query itself, its restatements through
// fixed per-locale templates, one view per component and one contrast view without each
// component, and the two passage-ranking descriptions. Pure; no state.
namespace velmoran {

struct SemanticQueryComponent {
    // The comparison key: a query component (folded word, numeric token, compact CJK segment), or
    // for a compound identifier its words' identities joined by "+".
    QString identity;
    // What the user wrote; the only text that is embedded.
    QString surface;
    // "term", "number" or "identifier".
    QString kind = QStringLiteral("term");

    friend bool operator==(const SemanticQueryComponent&, const SemanticQueryComponent&) = default;
};

struct QueryView {
    QString text;
    QString kind;
    double weight = 0.0;
    std::optional<QString> component;
    std::optional<SemanticQueryComponent> component_spec;

    friend bool operator==(const QueryView&, const QueryView&) = default;
};

std::vector<QueryView> build_query_views(const QString& query, const QString& locale, bool include_components = true,
                                         int maximum_components = 8);
std::vector<QueryView> build_passage_ranking_views(const QString& query, const QString& locale);
std::vector<SemanticQueryComponent> query_components(const QString& query, const QString& locale, int maximum = 8);

// ---- Module-private, exposed for tests -----------------------------------------------------------

// One of the eight passage locales, or "other".
QString _normalize_bridge_locale(const QString& locale);
// NFKC, full case folding, ı to i, ß to ss, NFKD without any non-spacing mark.
QString _bridge_fold(const QString& value);
// The two query templates and the two passage-ranking templates of a locale ("other": none).
std::vector<QString> _bridge_templates(const QString& locale);

} // namespace velmoran
