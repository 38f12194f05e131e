/*
 * Screens a query for content and noise, settles on one supported language for it, and splits it
 * into components for refinement. Language hints come from three sources: the passages that
 * lexical ranking already found, a detector that reads the query alone, and the worker's language
 * evidence. The row-based hints count one vote per matching row and pass the counts to a shared
 * majority rule that may decline to answer. The two resolvers then walk these hints in a fixed
 * order, which differs between them, and end in English when nothing else applies. Nothing is kept
 * between calls.
 */
#include "core/semantic_search/semantic_query_language.h"

#include "core/log.h"
#include "core/semantic_directness.h"
#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_query_focus.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_worker_client.h"
#include "util/text.h"

#include <QChar>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_query_language_log(QStringLiteral("core.semantic_search.language"));

// Bounds the cost of a hint, since every row considered is tokenised or assessed against the
// query.
constexpr qsizetype HINT_ROWS = 120;

// Ranked rows inside the records, from the first HINT_ROWS given.
std::vector<qint64> hint_rows(const ChunkRecords& records, const std::vector<qint64>& ranked_rows)
{
    std::vector<qint64> rows;
    // The limit applies before the range check, so an id outside the records uses up a place and
    // is not replaced. The result can therefore hold fewer than 120 rows even when more were
    // ranked.
    const std::size_t limit = std::min<std::size_t>(ranked_rows.size(), HINT_ROWS);
    for (std::size_t i = 0; i < limit; ++i) {
        // Callers index the records with these ids unchecked, so negative or too large ids must be
        // dropped here.
        if (ranked_rows[i] >= 0 && ranked_rows[i] < qint64(records.size()))
            rows.push_back(ranked_rows[i]);
    }
    return rows;
}

bool is_supported(const QString& code)
{
    return _SUPPORTED_SEMANTIC_LANGUAGES().contains(code);
}

// Turns a missing, unrecognised or unsupported code into an empty optional, so that callers can
// chain fallbacks without checking each code again.
std::optional<QString> supported(const std::optional<QString>& code)
{
    const auto normalized = _normalize_semantic_language(code);
    if (normalized && is_supported(*normalized))
        return normalized;
    return std::nullopt;
}

QString unicode_name(char32_t c)
{
    std::array<char, 128> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length
        = u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, buffer.data(), int32_t(buffer.size()), &status);
    // A code point without a name, or a name that does not fit the buffer, gives an empty string,
    // which the script test below treats as neither Latin nor Cyrillic.
    if (U_FAILURE(status) || length <= 0)
        return {};
    return QString::fromLatin1(buffer.data(), std::min<int32_t>(length, int32_t(buffer.size())));
}

bool is_latin_or_cyrillic_letter(char32_t c)
{
    // The script is read from the start of the Unicode character name, such as "LATIN SMALL LETTER
    // A", which covers accented letters without listing ranges.
    const QString name = unicode_name(c);
    return name.startsWith(QLatin1String("LATIN ")) || name.startsWith(QLatin1String("CYRILLIC "));
}

bool holds_ideograph_without_kana(const QString& query)
{
    bool ideograph = false;
    // One kana character settles the matter at once, wherever it stands: "東京" gives true, "東京の"
    // gives false. A query with neither kind also gives false.
    for (const char32_t c : text::to_code_points(query)) {
        if (c >= 0x3040 && c <= 0x30FF)
            return false;
        if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF))
            ideograph = true;
    }
    return ideograph;
}

bool passes_enforced_directness(const QString& query, const QString& passage, const QString& language)
{
    const DirectnessEvidence evidence = assess_directness(query, passage, language, language);
    // A pass counts only when the assessment was also enforced; a pass that was not enforced is no
    // evidence of language.
    return evidence.enforced && evidence.passes;
}

bool is_decimal_word(const QString& word)
{
    const std::u32string points = text::to_code_points(word);
    return !points.empty()
           && std::all_of(points.begin(), points.end(), [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)); });
}

bool word_matches_identity(const QString& word, const QString& identity)
{
    // Numbers are compared by parsed value rather than by spelling, after cutting the four
    // characters of "num:". If either side does not parse, there is no match.
    if (identity.startsWith(QLatin1String("num:")) && is_decimal_word(word)) {
        const auto value = text::parse_int(word);
        const auto wanted = text::parse_int(identity.mid(4));
        return value && wanted && *value == *wanted;
    }
    // The identity may come from either tokeniser's form of a word, so a match in one of them is
    // enough.
    return _word_tokens(word).contains(identity) || _fts_ordered_tokens(word).contains(identity);
}

} // namespace

bool _is_semantic_worker_client(const SemanticWorker& worker)
{
    return dynamic_cast<const SemanticWorkerClient*>(&worker) != nullptr;
}

bool _has_semantic_query_content(const QString& query)
{
    const std::u32string points = text::to_code_points(query);
    return std::any_of(points.begin(), points.end(), [](char32_t c) { return QChar::isLetterOrNumber(c); });
}

// Flags short Latin or Cyrillic input that the tokeniser breaks into unusually many pieces. Every
// other test is a way out that returns false, so a doubtful query is treated as a real one.
bool _is_probable_gibberish_query(const QString& query, qint64 characters, qint64 tokens)
{
    const std::u32string normalized = text::to_code_points(text::collapse_whitespace(query));
    std::vector<std::u32string> parts(1);
    for (const char32_t c : normalized) {
        if (c == U' ' || c == U'\'' || c == U'-' || c == U'\u2019')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    // Four or more pieces look like a phrase, so the query is not judged by its token density.
    if (parts.size() > 3)
        return false;
    qsizetype letters = 0;
    bool all_capitals = true;
    for (const std::u32string& part : parts) {
        // An empty piece comes from an empty query or from a leading, trailing or doubled
        // separator, as in "a--b".
        if (part.empty())
            return false;
        for (const char32_t c : part) {
            // A single digit, symbol or letter of another script ends the check, so scripts that
            // naturally need many tokens per character are never flagged.
            if (!QChar::isLetter(c) || !is_latin_or_cyrillic_letter(c))
                return false;
            ++letters;
            all_capitals = all_capitals && u_isupper(static_cast<UChar32>(c));
        }
    }
    // The lower bound on characters also keeps the division below from dividing by zero.
    if (characters < 10 || characters > 48 || tokens <= 0)
        return false;
    // Acronyms and short shouted words are real queries.
    if (all_capitals && letters <= 12)
        return false;
    // For 20 characters, 11 tokens give 0.55 and are flagged, while 10 tokens give 0.50 and are
    // not.
    return double(tokens) / double(characters) >= 0.52;
}

std::vector<qint64> _exact_query_rows(const QString& query, const ChunkRecords& records,
                                      const std::vector<qint64>& ranked_rows)
{
    QStringList terms;
    for (const QString& token : _fts_ordered_tokens(query)) {
        if (!_LEXICAL_STOPWORDS().contains(token))
            terms << token;
    }
    // Without this return, a query made up of stopwords would match every row, because a test over
    // an empty list of terms succeeds.
    if (terms.isEmpty())
        return {};
    std::vector<qint64> rows;
    for (const qint64 row : hint_rows(records, ranked_rows)) {
        const QSet<QString> coverage = _fts_coverage_tokens(_record_text(records[std::size_t(row)], "chunk_text"));
        if (std::all_of(terms.begin(), terms.end(), [&](const QString& term) { return coverage.contains(term); }))
            rows.push_back(row);
    }
    return rows;
}

std::optional<QString> _dominant_surface_language(const LanguageCounts& counts)
{
    qint64 total = 0;
    std::optional<QString> winner;
    qint64 first = 0;
    qint64 second = 0;
    for (const auto& [language, count] : counts) {
        if (count <= 0)
            continue;
        total += count;
        // A new leader pushes the old one into second place. On a tie the earlier language stays
        // the leader and the equal count becomes the runner-up, so two languages with 2 rows each
        // fail the share test below (8 < 12).
        if (count > first) {
            second = first;
            first = count;
            winner = language;
        } else if (count > second) {
            second = count;
        }
    }
    if (!winner)
        return std::nullopt;
    // Integer forms of "at least 75 %" and "at least twice": no rounding at the boundary.
    if (4 * first < 3 * total)
        return std::nullopt;
    if (second > 0 && first < 2 * second)
        return std::nullopt;
    return winner;
}

std::optional<QString> _exact_query_language_hint(const QString& query, const ChunkRecords& records,
                                                  const std::vector<qint64>& ranked_rows)
{
    LanguageCounts counts;
    for (const qint64 row : _exact_query_rows(query, records, ranked_rows)) {
        const QString language = _item_passage_language(records[std::size_t(row)]);
        if (is_supported(language))
            ++counts[language];
    }
    return _dominant_surface_language(counts);
}

// Looser than the exact hint: a row votes when its passage or its titles answer the query directly
// or carry a visible lexical anchor, even if some query terms are absent.
std::optional<QString> _direct_query_language_hint(const QString& query, const ChunkRecords& records,
                                                   const std::vector<qint64>& ranked_rows)
{
    LanguageCounts counts;
    for (const qint64 row : hint_rows(records, ranked_rows)) {
        const auto& record = records[std::size_t(row)];
        const QString language = _item_passage_language(record);
        if (!is_supported(language))
            continue;
        const QString titles
            = text::strip(_record_text(record, "source_title") + QLatin1Char(' ')
                          + _record_text(record, "source_title_translation"));
        // The chunk text is tried before the joined titles, and the break after a match keeps a
        // row from voting twice when both match.
        for (const QString& passage : {_record_text(record, "chunk_text"), titles}) {
            if (text::strip(passage).isEmpty())
                continue;
            if (passes_enforced_directness(query, passage, language)
                || _single_component_visible_lexical_anchor(query, passage, language, language)) {
                ++counts[language];
                break;
            }
        }
    }
    return _dominant_surface_language(counts);
}

std::pair<QString, QueryLanguageEvidence> _resolve_aligned_query_language(
    const QString& query, SemanticWorker& worker, const ChunkRecords& records,
    const std::vector<qint64>& lexical_rows, const std::optional<QString>& requested_language,
    const SemanticLanguageCenters* centers)
{
    std::optional<QString> requested = supported(requested_language);
    std::optional<QString> exact = _exact_query_language_hint(query, records, lexical_rows);
    std::optional<QString> direct = _direct_query_language_hint(query, records, lexical_rows);
    std::optional<QString> detected = supported(_detect_supported_query_language(query));
    // Ideographs alone do not tell Chinese from Japanese.
    if (holds_ideograph_without_kana(query))
        detected.reset();

    std::optional<QString> lexical_hint;
    // The first hint present, in this order, is handed to the evidence call. The order differs
    // from the one that picks the answer below, where strong evidence comes before the row hints.
    for (const std::optional<QString>* hint : {&requested, &exact, &direct, &detected}) {
        if (*hint) {
            lexical_hint = *hint;
            break;
        }
    }
    QueryLanguageEvidence evidence = query_language_evidence(query, worker, lexical_hint, centers);

    // A requested language always wins. With none requested, an exact hint of "de" loses to strong
    // evidence for "fr" but beats weak evidence for "fr". Weak evidence and then the centroid
    // ranking are used only when no hint exists.
    const auto answer = [&]() -> QString {
        if (requested)
            return *requested;
        if (is_supported(evidence.language) && evidence.strong)
            return evidence.language;
        for (const std::optional<QString>* hint : {&exact, &direct, &detected}) {
            if (*hint)
                return **hint;
        }
        if (is_supported(evidence.language))
            return evidence.language;
        for (const auto& [language, score] : evidence.centroid_ranking) {
            if (is_supported(language))
                return language;
        }
        return QStringLiteral("en");
    }();
    // The answer is already computed as a separate string, so moving the evidence out here cannot
    // affect it.
    return {answer, std::move(evidence)};
}

RefinementQueryLanguage _resolve_refinement_query_language(const QString& query, SemanticWorker& worker,
                                                           const std::optional<QString>& fallback)
{
    // Here a detected language outranks the worker's evidence, even strong evidence, and the
    // caller's fallback counts only when neither gives a supported language.
    const std::optional<QString> detected = supported(_detect_supported_query_language(query));
    const std::optional<QString> stored = supported(fallback);
    RefinementQueryLanguage result;
    // A substitute worker is not asked for anything, so evidence and centers stay empty in the
    // result.
    if (!_is_semantic_worker_client(worker)) {
        result.language = detected.value_or(stored.value_or(QStringLiteral("en")));
        return result;
    }

    try {
        // The centers are stored before the evidence is requested, so if the second call fails the
        // result can hold centers without evidence.
        result.centers = get_language_centers(worker);
        result.evidence = query_language_evidence(query, worker, detected, result.centers.get());
    } catch (const SemanticSearchCancelled&) {
        throw;
    } catch (const SemanticWorkerCancelled&) {
        // A cancel while the worker waits is the user's, not a model failure to fall back from.
        throw SemanticSearchCancelled(QStringLiteral("Semantic refinement was cancelled."));
    } catch (const std::exception& failure) {
        semantic_query_language_log.exception(LogLevel::Debug, QStringLiteral("Could not resolve the independent refinement language."),
                         failure);
    }

    if (detected)
        result.language = *detected;
    else if (result.evidence && is_supported(result.evidence->language))
        result.language = result.evidence->language;
    else
        result.language = stored.value_or(QStringLiteral("en"));
    return result;
}

std::vector<SemanticQueryComponent> _semantic_refinement_components(const QString& query,
                                                                    const std::optional<QString>& language)
{
    const QString normalized = text::collapse_whitespace(query);
    if (normalized.isEmpty())
        return {};
    const QString code = language.value_or(QString());
    // Components found by the shared splitter are returned unchanged; the matching below runs only
    // when it finds none.
    std::vector<SemanticQueryComponent> components = query_components(normalized, code);
    if (!components.empty())
        return components;

    const QStringList identities = meaningful_query_components(normalized, code);
    const QStringList words = _semantic_word_runs(normalized);
    // Marks words already given to a component, so that two identities matching the same word
    // cannot both claim it.
    std::vector<bool> used(std::size_t(words.size()), false);
    for (const QString& identity : identities) {
        SemanticQueryComponent component;
        component.identity = identity;
        const bool number = identity.startsWith(QLatin1String("num:"));
        component.kind = number ? QStringLiteral("number") : QStringLiteral("term");
        // Default surface for an identity that no free word matches: the identity itself, or for a
        // number the part after "num:".
        component.surface = number ? identity.mid(4) : identity;
        for (qsizetype i = 0; i < words.size(); ++i) {
            // The first free word in query order wins, and its original spelling replaces the
            // default surface.
            if (!used[std::size_t(i)] && word_matches_identity(words[i], identity)) {
                used[std::size_t(i)] = true;
                component.surface = words[i];
                break;
            }
        }
        components.push_back(std::move(component));
    }
    return components;
}

} // namespace velmoran::semantic_search
