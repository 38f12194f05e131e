#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <vector>

// Query components and lexical directness of the semantic layer: what the components of a query
// are in the eight languages, and how directly a passage covers them by comparing words only.
// Pure functions with process-wide memos and per-thread memos of recent queries as their only
// state; nothing here raises on any text.
namespace velmoran {

inline const QStringList SEMANTIC_DIRECTNESS_LANGUAGES{QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                                      QStringLiteral("fr"), QStringLiteral("ja"), QStringLiteral("ru"),
                                                      QStringLiteral("tr"), QStringLiteral("zh")};

struct TokenMatchEvidence {
    int exact = 0;
    int inflection = 0;
    int orthographic = 0;
    int numeric = 0;
    bool semantic = false;
    double component_coverage = 0.0;
    bool relationship = false;

    friend bool operator==(const TokenMatchEvidence&, const TokenMatchEvidence&) = default;
};

// Declared in rising strength.
enum class ComponentMatchKind { NONE, ORTHOGRAPHIC, DERIVATION, INFLECTION, EXACT, NUMBER, IDENTIFIER };

QString to_string(ComponentMatchKind kind);

struct ComponentMatchEvidence {
    ComponentMatchKind kind = ComponentMatchKind::NONE;
    QString identity;
    QString surface;
    QString matched_surface;
    double coverage = 0.0;

    bool anchored() const { return kind != ComponentMatchKind::NONE; }
    bool hard() const
    {
        return kind == ComponentMatchKind::EXACT || kind == ComponentMatchKind::INFLECTION
               || kind == ComponentMatchKind::NUMBER || kind == ComponentMatchKind::IDENTIFIER;
    }
    bool related() const { return kind == ComponentMatchKind::DERIVATION || kind == ComponentMatchKind::ORTHOGRAPHIC; }

    friend bool operator==(const ComponentMatchEvidence&, const ComponentMatchEvidence&) = default;
};

struct DirectnessEvidence {
    bool passes = true;
    bool enforced = false;
    QString reason;
    QStringList query_components;
    QStringList matched_components;
    double coverage = 0.0;
    bool exact_phrase = false;
    bool near_phrase = false;
    int morphological_matches = 0;
    double score = 0.0;
    int orthographic_matches = 0;
    int numeric_matches = 0;
    std::optional<TokenMatchEvidence> token_evidence;

    bool component_complete() const
    {
        return !query_components.isEmpty() && matched_components.size() == query_components.size();
    }

    friend bool operator==(const DirectnessEvidence&, const DirectnessEvidence&) = default;
};

// ---- Query components ----------------------------------------------------------------------------

QStringList meaningful_query_components(const QString& value, const QString& language = {});
bool query_components_are_explicit(const QString& value, const QString& language = {});
bool query_needs_open_set_calibration(const QString& value, const QString& language = {});

// ---- Directness ----------------------------------------------------------------------------------

DirectnessEvidence assess_directness(const QString& query, const QString& passage, const QString& query_language = {},
                                     const QString& passage_language = {});
ComponentMatchEvidence assess_component_match(const QString& identity, const QString& surface, const QString& kind,
                                              const QString& passage, const QString& language = {});
// Whether `assess_directness` of this query can match any of its components in a passage of
// `passage_language` (any language when empty). When not, every such passage gets no matched
// component and no enforced judgement: a query of fewer than two components outside CJK is never
// compared word by word, and across languages only the query's numbers are compared. Callers that
// keep only matched words can pass over those passages unread.
bool directness_can_match_words(const QString& query, const QString& query_language = {},
                                const QString& passage_language = {});
// Offered for post-retrieval filtering.
bool has_sufficient_directness(const QString& query, const QString& passage, const QString& query_language = {},
                               const QString& passage_language = {});

// ---- Module-private, exposed for tests and for the modules built on these rules ------------------

// Trimmed, case-folded, "_" to "-", the part before the first "-"; empty unless one of the eight.
QString _normalize_language(const QString& language);
// Case folding and NFKD, marks dropped only after Latin letters, NFC, ı to i and ł to l.
QString _fold(const QString& value);
// How many folds are remembered (each of an argument of at most 64 UTF-16 units).
std::size_t _fold_memo_entries();
// "cjk", "cyrillic", "latin" or "other".
QString _script_family(const QString& value);
bool _holds_cjk(const QString& value);
// The words of the NFKC text as numeric tokens or folded forms.
QStringList _word_tokens(const QString& value);
std::optional<int> _roman_value(const QString& numeral);
QStringList _cjk_components(const QString& value, const QString& language = {});
QStringList _stopwords(const QString& language);
int _stopword_union_size();
QStringList _derivational_suffixes(const QString& language);
int _token_affinity(const QString& component, const QString& token, const QString& language = {});
QStringList _stem_variants(const QString& token, const QString& language = {});
bool _is_regular_inflection(const QString& left, const QString& right, const QString& language = {});
bool _is_productive_derivation(const QString& left, const QString& right, const QString& language = {});
bool _is_single_edit_neighbor(const QString& left, const QString& right);
QStringList _graphemes(const QString& value);
bool _contains_exact_query_phrase(const QString& query, const QString& passage);

} // namespace velmoran
