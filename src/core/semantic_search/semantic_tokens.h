#pragma once

#include <nlohmann/json.hpp>

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

// The token rule shared by the index writer and every lexical comparison of the search, the
// labelling of passages with one of the supported languages, and a few small vector and selection
// helpers. Stateless; safe on any thread.
namespace velmoran::semantic_search {

// The eight languages the semantic layer labels and centres.
const QStringList& _SUPPORTED_SEMANTIC_LANGUAGES();
// The fixed function-word set, compared with case-folded tokens.
const QSet<QString>& _LEXICAL_STOPWORDS();

// Soft hyphens removed, every run of white space one blank, ends trimmed.
QString _normalize_text(const QString& text);

// Kana and the CJK ideograph blocks the token rule treats as CJK.
bool _is_cjk(char32_t c);

// Case-folded runs of letters and digits, then the overlapping pairs of all CJK characters of the
// text taken together (a lone CJK character itself); no other one-character token, no repeats.
QStringList _lexical_tokens(const QString& text);
// The same rule after compatibility decomposition with the nonspacing marks dropped.
QStringList _fts_ordered_tokens(const QString& text);
QSet<QString> _fts_coverage_tokens(const QString& text);
// Each token of `_fts_ordered_tokens`, in order and repeats included, as a view that lives only
// for its call: for readers that need no list of their own.
void _visit_fts_tokens(const QString& text, const std::function<void(QStringView)>& visit);

// 1.0, 0.85, 0.7 or 0.0 for two already folded tokens.
double _fuzzy_lexical_token_similarity(QStringView left, QStringView right);

// Whether the passage visibly carries the query's one meaningful word (same language only).
bool _single_component_visible_lexical_anchor(const QString& query, const QString& passage,
                                              const std::optional<QString>& query_language = std::nullopt,
                                              const std::optional<QString>& passage_language = std::nullopt);

std::optional<QString> _normalize_semantic_language(const std::optional<QString>& code);
std::optional<QString> _detect_supported_query_language(const QString& text);
// The detected language of the text, else the declared one, else "other".
QString _effective_passage_language(const QString& text, const std::optional<QString>& declared);
// The same for a chunk record: `text`, or the record's chunk text, against its source language.
QString _item_passage_language(const nlohmann::ordered_json& record,
                               const std::optional<QString>& text = std::nullopt);

// Joins chunk texts, dropping the longest overlap of 20 characters or more between neighbours.
QString _merge_context_chunks(const QStringList& texts);

// Correctly rounded sum of the element products; throws std::invalid_argument for unequal lengths.
double _embedding_dot(std::span<const double> left, std::span<const double> right);
double _embedding_dot(std::span<const float> left, std::span<const float> right);
// Minus infinity for empty or unequal inputs and for a norm of at most 1e-12.
double _cosine_similarity(std::span<const double> left, std::span<const double> right);
double _cosine_similarity(std::span<const float> left, std::span<const float> right);

// Where the round robin below takes its items from, for lists of the given sizes: (list, depth)
// pairs in the order they are taken, at most `maximum` of them. Its cost follows the items taken,
// not the number of lists times the length of the longest.
std::vector<std::pair<std::size_t, std::size_t>> _round_robin_positions(std::span<const std::size_t> sizes,
                                                                        long long maximum);

// The first item of every list, then the second of each, ..., up to `maximum` items. Lists the
// caller gives up (an rvalue) have their items moved out rather than copied.
template<typename Lists>
auto _round_robin_bounded(Lists&& lists, long long maximum)
{
    std::vector<typename std::remove_cvref_t<Lists>::value_type::value_type> result;
    std::vector<std::size_t> sizes;
    sizes.reserve(lists.size());
    for (const auto& list : lists)
        sizes.push_back(list.size());
    const auto positions = _round_robin_positions(sizes, maximum);
    result.reserve(positions.size());
    for (const auto& [list, depth] : positions) {
        if constexpr (std::is_lvalue_reference_v<Lists>)
            result.push_back(lists[list][depth]);
        else
            result.push_back(std::move(lists[list][depth]));
    }
    return result;
}

template<typename Lists>
auto _round_robin_unbounded(Lists&& lists)
{
    long long total = 0;
    for (const auto& list : lists)
        total += static_cast<long long>(list.size());
    return _round_robin_bounded(std::forward<Lists>(lists), total);
}

// At most `maximum` items spread evenly over the list, in input order.
template<typename T>
std::vector<T> _evenly_bounded_values(const std::vector<T>& values, long long maximum)
{
    const long long length = static_cast<long long>(values.size());
    if (length <= maximum)
        return values;
    if (maximum <= 0)
        return {};
    if (maximum == 1)
        return {values[static_cast<std::size_t>(length / 2)]};
    std::vector<T> result;
    result.reserve(static_cast<std::size_t>(maximum));
    for (long long i = 0; i < maximum; ++i) {
        // Halves go to the even neighbour.
        const double position = std::nearbyint(static_cast<double>(i) * static_cast<double>(length - 1)
                                               / static_cast<double>(maximum - 1));
        result.push_back(values[static_cast<std::size_t>(position)]);
    }
    return result;
}

} // namespace velmoran::semantic_search
