/*
 * Decides which sources count as relevant to a query from scores, rankings and chunk records that
 * the callers pass in. Rows are indices into the chunk records and groups are indices into the
 * source groups, so most checks first map a row to its group and then look up or rank that group's
 * evidence. The filter combines two of the functions: groups that pass on relative score are
 * admitted first, then lexical rescues fill the remaining places, and both rankings are cut down
 * to the admitted groups. The other checks stand alone and answer yes or no for one leading
 * source. Their early returns also guard the later front() and winner calls, which need non-empty
 * input.
 */
#include "core/semantic_search/semantic_strong_evidence.h"

#include "core/log.h"
#include "core/semantic_search/semantic_tokens.h"
#include "database/db_manager.h"

#include <QStringView>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_strong_evidence_log(QStringLiteral("core.semantic_search.evidence"));

using SourceField = double _SemanticSourceEvidence::*;

// Keeps the order given by _query_terms, because the vocabulary frequencies are later read by the
// same index as these terms.
QStringList meaningful_terms(const QString& query)
{
    QStringList terms;
    for (const QString& term : _query_terms(query)) {
        if (!_LEXICAL_STOPWORDS().contains(term))
            terms.push_back(term);
    }
    return terms;
}

bool holds_cjk(const QString& text)
{
    // UCS-4 conversion joins surrogate pairs, so a character outside the basic plane is tested
    // whole and not as two halves.
    for (const char32_t c : text.toUcs4()) {
        if (_is_cjk(c))
            return true;
    }
    return false;
}

qsizetype character_count(const QString& text)
{
    // Counts code points. QString::size would count a character outside the basic plane twice and
    // let a short term pass a minimum length.
    return text.toUcs4().size();
}

bool in_range(qint64 row, const ChunkRecords& records)
{
    return row >= 0 && row < static_cast<qint64>(records.size());
}

// Inverts the groups into a lookup from row to group. Rows outside the records are left out, so a
// failed lookup covers both a bad row and an ungrouped one. If a row stands in two groups, the
// later group replaces the earlier.
QHash<qint64, int> row_group_map(const SourceGroups& groups, const ChunkRecords& records)
{
    QHash<qint64, int> map;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const qint64 row : groups[g]) {
            if (in_range(row, records))
                map.insert(row, static_cast<int>(g));
        }
    }
    return map;
}

// Matches on the stored group_index, not on the position in the list. The pointer refers into the
// evidence passed in and is valid only while that list lives unchanged.
const _SemanticSourceEvidence* evidence_of(const _SemanticRelevanceEvidence& evidence, int group)
{
    for (const auto& source : evidence.sources) {
        if (source.group_index == group)
            return &source;
    }
    return nullptr;
}

// The first source, in group order, with the highest value of the field.
const _SemanticSourceEvidence& winner(const std::vector<_SemanticSourceEvidence>& sources, SourceField field)
{
    // Needs at least one source. The strict comparison below keeps the earlier source when two
    // values tie.
    std::size_t best = 0;
    for (std::size_t i = 1; i < sources.size(); ++i) {
        if (sources[i].*field > sources[best].*field)
            best = i;
    }
    return sources[best];
}

int rank_of(const std::vector<_SemanticSourceEvidence>& sources, const _SemanticSourceEvidence& source, SourceField field)
{
    int rank = 1;
    for (const auto& other : sources)
        rank += other.*field > source.*field ? 1 : 0;
    return rank;
}

// The group index is checked before the cast, since a negative one would become a huge unsigned
// position. Nothing is returned for an unknown group or one without a usable row.
std::optional<qint64> first_row_in_range(const SourceGroups& groups, int group, const ChunkRecords& records)
{
    if (group < 0 || group >= static_cast<int>(groups.size()))
        return std::nullopt;
    for (const qint64 row : groups[static_cast<std::size_t>(group)]) {
        if (in_range(row, records))
            return row;
    }
    return std::nullopt;
}

bool is_semantic_language(const QString& language)
{
    return _SUPPORTED_SEMANTIC_LANGUAGES().contains(language);
}

// Folds compatibility forms such as full-width letters, so that query and passage text compare
// equal whichever form each was written in.
QString nfkc(const QString& text)
{
    return text.normalized(QString::NormalizationForm_KC);
}

// Query terms equal to a token, or in a prefix relation with it when both have 4+ characters.
int prefix_coverage(const QStringList& terms, const QSet<QString>& tokens)
{
    int covered = 0;
    for (const QString& term : terms) {
        bool hit = tokens.contains(term);
        // The length limit keeps short terms from matching by accident: "index" is covered by
        // "indexing", but "cat" is not covered by "catalog". Either side may be the longer one,
        // and a term counts once however many tokens it meets.
        if (!hit && character_count(term) >= 4) {
            for (const QString& token : tokens) {
                if (character_count(token) >= 4 && (token.startsWith(term) || term.startsWith(token))) {
                    hit = true;
                    break;
                }
            }
        }
        covered += hit ? 1 : 0;
    }
    return covered;
}

// Takes a copy because it sorts. The list must not be empty, as the even case reads the element
// before the middle.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Rescales a field so that the median becomes 0 and the top value 1, with values below the median
// clamped to 0. For 0.2, 0.4, 0.5 and 0.6 the median is 0.45 and the spread 0.15, which gives 0,
// 0, about 0.33 and 1.
std::vector<double> relative_values(const std::vector<_SemanticSourceEvidence>& sources, SourceField field)
{
    std::vector<double> values;
    for (const auto& source : sources)
        values.push_back(source.*field);
    const double middle = median(values);
    const double top = *std::max_element(values.begin(), values.end());
    const double spread = top - middle;
    // When the top barely differs from the median, dividing would blow up noise, so every source
    // gets 0 and none stands out.
    for (double& value : values)
        value = spread <= 1e-8 ? 0.0 : std::clamp((value - middle) / spread, 0.0, 1.0);
    return values;
}

// Gives each source its own position from 1, in the order of the input list. Ties go to the lower
// group index, unlike rank_of where they share a rank: values 0.5, 0.9, 0.9 for groups 0, 1, 2
// give 3, 1, 2.
std::vector<int> positions_by(const std::vector<_SemanticSourceEvidence>& sources, SourceField field)
{
    std::vector<std::size_t> order(sources.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double va = sources[a].*field;
        const double vb = sources[b].*field;
        return va != vb ? va > vb : sources[a].group_index < sources[b].group_index;
    });
    // The sorted list says which source stands at each place; this turns it round to say which
    // place each source holds.
    std::vector<int> positions(sources.size());
    for (std::size_t p = 0; p < order.size(); ++p)
        positions[order[p]] = static_cast<int>(p) + 1;
    return positions;
}

} // namespace

// Judges the group that owns the first content-ranked row by the literal query terms in its
// chunks. Queries of one or two terms and longer ones take separate routes with different proofs,
// and only the longer route depends on the model. Missing input, an ungrouped top row or a failed
// vocabulary read gives false.
bool _has_strong_exact_lexical_evidence(const QString& index_directory, const QString& query,
                                        const std::vector<qint64>& content_ranks, const ChunkRecords& records,
                                        const SourceGroups& source_groups, const _SemanticRelevanceEvidence& evidence,
                                        const QString& model_code)
{
    if (content_ranks.empty() || source_groups.empty() || evidence.sources.empty())
        return false;
    const qint64 top_row = content_ranks.front();
    if (!in_range(top_row, records))
        return false;
    const QHash<qint64, int> groups = row_group_map(source_groups, records);
    const auto group = groups.constFind(top_row);
    if (group == groups.constEnd())
        return false;
    const _SemanticSourceEvidence* source = evidence_of(evidence, *group);
    if (!source)
        return false;
    const QStringList terms = meaningful_terms(query);
    if (terms.isEmpty())
        return false;

    // Declared outside the try block because both routes use it after the read. An Error during
    // the read is logged at debug level and counts as no evidence, so the search itself goes on.
    LexicalVocabulary vocabulary;
    try {
        vocabulary = _read_vocabulary(index_directory, terms);
    } catch (const Error& error) {
        semantic_strong_evidence_log.log(LogLevel::Debug, QStringLiteral("Could not calculate strong lexical evidence."),
                   _sqlite_failure_code(error));
        return false;
    }
    const qint64 ceiling = _rare_term_ceiling(vocabulary.passages);
    // The two ranks can differ for one source, since they order the sources by different fields; a
    // rule below may accept either.
    const int centred_rank = rank_of(evidence.sources, *source, &_SemanticSourceEvidence::score);
    const int raw_rank = rank_of(evidence.sources, *source, &_SemanticSourceEvidence::raw_score);
    const auto& rows = source_groups[static_cast<std::size_t>(*group)];

    if (terms.size() <= 2) {
        // One unsuitable term rejects the whole short query. A term needs four characters or some
        // CJK, must occur in the vocabulary, and must not be more frequent than the ceiling,
        // because with so few terms a common word would prove little.
        for (qsizetype i = 0; i < terms.size(); ++i) {
            const qint64 frequency = vocabulary.frequencies[static_cast<std::size_t>(i)];
            if ((character_count(terms[i]) < 4 && !holds_cjk(terms[i])) || frequency == 0 || frequency > ceiling)
                return false;
        }
        // Counts chunks that hold all the terms together. Terms spread over different chunks of
        // the source do not add up.
        int matching = 0;
        for (const qint64 row : rows) {
            if (!in_range(row, records))
                continue;
            const QSet<QString> tokens
                = _fts_coverage_tokens(_record_text(records[static_cast<std::size_t>(row)], "chunk_text"));
            matching += std::all_of(terms.begin(), terms.end(), [&](const QString& t) { return tokens.contains(t); }) ? 1 : 0;
        }
        if (matching == 0)
            return false;
        // Two such chunks are enough by themselves. A single one could be chance, so it also needs
        // a place among the first three by centred or raw score.
        return matching >= 2 || centred_rank <= 3 || raw_rank <= 3;
    }

    // Rarer terms weigh more. With 999 passages, a term found in 9 weighs ln(1000/10) + 1, about
    // 5.6, while one found in all 999 weighs ln(1) + 1 = 1.
    std::vector<double> weights;
    double total = 0.0;
    for (const qint64 frequency : vocabulary.frequencies) {
        weights.push_back(std::log(double(vocabulary.passages + 1) / double(frequency + 1)) + 1.0);
        total += weights.back();
    }
    total = std::max(total, 1.0);
    // Tuples compare from left to right, so the chunk with the most rare terms wins, then the one
    // with the most exact terms. All four figures therefore come from one chunk: (2, 3) beats (1,
    // 5), and the limits below are applied to that chunk alone.
    std::tuple<int, int, double, double> best{0, 0, 0.0, 0.0};
    for (const qint64 row : rows) {
        if (!in_range(row, records))
            continue;
        const QSet<QString> tokens = _fts_coverage_tokens(_record_text(records[static_cast<std::size_t>(row)], "chunk_text"));
        int rare = 0;
        int exact = 0;
        double weight = 0.0;
        for (qsizetype i = 0; i < terms.size(); ++i) {
            if (!tokens.contains(terms[i]))
                continue;
            ++exact;
            weight += weights[static_cast<std::size_t>(i)];
            const qint64 frequency = vocabulary.frequencies[static_cast<std::size_t>(i)];
            rare += frequency <= ceiling ? 1 : 0;
        }
        best = std::max(best, std::tuple{rare, exact, double(exact) / double(terms.size()), weight / total});
    }
    const auto [rare, exact, ratio, coverage] = best;
    // Three matches out of five terms give a ratio of 0.6 and can pass; three out of seven give
    // 0.43 and fail. The weighted share must reach half too, so matching just the light, common
    // terms is not enough.
    if (rare < 2 || exact < 3 || ratio < 0.5 || coverage < 0.5)
        return false;
    // E5L_QINT8 has to place the source in the first five by centred score. BGEM3_FP32 may use
    // either score but within twelve, and other model codes get no long-query exception.
    if (model_code == QLatin1String("E5L_QINT8"))
        return centred_rank <= 5;
    if (model_code == QLatin1String("BGEM3_FP32"))
        return centred_rank <= 12 || raw_rank <= 12;
    return false;
}

// Asks whether content and lead scores point to the same source, and is stricter when query and
// passage languages differ. Without a calibrated distribution there is nothing to corroborate and
// the answer is true.
bool _has_bge_large_project_corroboration(const QString& query, const ChunkRecords& records,
                                          const SourceGroups& source_groups, const _SemanticRelevanceEvidence& evidence)
{
    if (!evidence.distribution_calibrated)
        return true;
    if (evidence.sources.empty() || source_groups.empty())
        return false;
    const auto& centred_content = winner(evidence.sources, &_SemanticSourceEvidence::score);
    const auto& centred_lead = winner(evidence.sources, &_SemanticSourceEvidence::lead_score);
    const auto& raw_content = winner(evidence.sources, &_SemanticSourceEvidence::raw_score);
    const auto& raw_lead = winner(evidence.sources, &_SemanticSourceEvidence::raw_lead_score);
    // Agreement within either the centred pair or the raw pair is enough; the check fails when
    // both pairs are split.
    if (centred_content.group_index != centred_lead.group_index && raw_content.group_index != raw_lead.group_index)
        return false;
    // The first usable row speaks for the language of the whole source.
    const auto row = first_row_in_range(source_groups, centred_content.group_index, records);
    if (!row)
        return false;
    const std::optional<QString> query_language = _detect_supported_query_language(query);
    const QString passage_language = _item_passage_language(records[static_cast<std::size_t>(*row)]);
    // If either language is unknown or unsupported, the pair is not treated as cross-language and
    // the raw score minimum does not apply.
    const bool cross_language = query_language && is_semantic_language(*query_language)
                                && is_semantic_language(passage_language) && *query_language != passage_language;
    return !cross_language || evidence.raw_top_score >= 0.57;
}

// Accepts a query of two to four CJK characters when the leading source repeats that exact string
// and no other source contains it. The score conditions come first, so the passages are read only
// for queries that could still pass.
bool _has_short_exact_cjk_evidence(const QString& query, const std::vector<qint64>& content_ranks,
                                   const ChunkRecords& records, const SourceGroups& source_groups,
                                   const _SemanticRelevanceEvidence& evidence)
{
    const QString normalized = nfkc(_normalize_text(query));
    // Collects the CJK characters without whatever stood between them. A passage must hold them
    // side by side to count as an occurrence.
    QString compact_cjk;
    int letters_and_digits = 0;
    for (const char32_t c : normalized.toUcs4()) {
        if (_is_cjk(c))
            compact_cjk.append(QString::fromUcs4(&c, 1));
        if (QChar::isLetterOrNumber(c))
            ++letters_and_digits;
    }
    const qsizetype cjk = character_count(compact_cjk);
    if (!evidence.centered || !evidence.distribution_calibrated || !evidence.source_top_agreement
        || evidence.top_score < 0.46 || evidence.raw_top_score < 0.82 || evidence.source_p90_gap < 0.2
        || evidence.sources.empty() || content_ranks.empty() || source_groups.empty())
        return false;
    // Where CJK characters also count as letters, one extra Latin letter is already too much: four
    // CJK characters plus one letter need 4 >= 4.5.
    if (cjk < 2 || cjk > 4 || double(cjk) < 0.9 * double(letters_and_digits))
        return false;

    // The best-scoring source must also own the top content row. An out-of-range top row is absent
    // from the map and fails here too.
    const auto& strongest = winner(evidence.sources, &_SemanticSourceEvidence::score);
    const QHash<qint64, int> groups = row_group_map(source_groups, records);
    const auto top_group = groups.constFind(content_ranks.front());
    if (top_group == groups.constEnd() || *top_group != strongest.group_index)
        return false;
    // At most one source may be strictly ahead of the winner on each raw field.
    if (rank_of(evidence.sources, strongest, &_SemanticSourceEvidence::raw_score) > 2
        || rank_of(evidence.sources, strongest, &_SemanticSourceEvidence::raw_lead_score) > 2)
        return false;

    int groups_with_occurrences = 0;
    qsizetype strongest_occurrences = 0;
    for (std::size_t g = 0; g < source_groups.size(); ++g) {
        qsizetype occurrences = 0;
        for (const qint64 row : source_groups[g]) {
            // Normalised like the query, otherwise equal text in another form would be missed.
            // QString::count includes overlapping matches, so a two-character string of one
            // repeated character is found twice in a run of three.
            if (in_range(row, records))
                occurrences += nfkc(_record_text(records[static_cast<std::size_t>(row)], "chunk_text")).count(compact_cjk);
        }
        groups_with_occurrences += occurrences > 0 ? 1 : 0;
        if (static_cast<int>(g) == strongest.group_index)
            strongest_occurrences = occurrences;
    }
    // The two conditions together prove that the one group holding the string is the strongest
    // one.
    return groups_with_occurrences == 1 && strongest_occurrences >= 2;
}

// Accepts a leading source in another supported language on dense scores alone. It needs a margin
// over the field and a raw rank of first or second on both raw fields, since shared words can't be
// expected across languages.
bool _has_cross_language_dense_evidence(const QString& query, const ChunkRecords& records,
                                        const SourceGroups& source_groups, const _SemanticRelevanceEvidence& evidence)
{
    if (!evidence.centered || !evidence.distribution_calibrated || !evidence.source_top_agreement
        || evidence.top_score < 0.285 || evidence.source_margin < 0.03 || evidence.sources.empty())
        return false;
    const std::optional<QString> query_language = _detect_supported_query_language(query);
    if (!query_language)
        return false;
    const auto& strongest = winner(evidence.sources, &_SemanticSourceEvidence::score);
    const auto row = first_row_in_range(source_groups, strongest.group_index, records);
    if (!row)
        return false;
    if (rank_of(evidence.sources, strongest, &_SemanticSourceEvidence::raw_score) > 2
        || rank_of(evidence.sources, strongest, &_SemanticSourceEvidence::raw_lead_score) > 2)
        return false;
    const QString passage_language = _item_passage_language(records[static_cast<std::size_t>(*row)]);
    return is_semantic_language(passage_language) && passage_language != *query_language;
}

// Compares the sources of the two leading rows, not the rows themselves, so different chunks of
// one source agree.
bool _top_ranked_sources_agree(const std::vector<qint64>& first, const std::vector<qint64>& second,
                               const ChunkRecords& records)
{
    if (first.empty() || second.empty() || !in_range(first.front(), records) || !in_range(second.front(), records))
        return false;
    return _semantic_source_key(records[static_cast<std::size_t>(first.front())], first.front())
           == _semantic_source_key(records[static_cast<std::size_t>(second.front())], second.front());
}

// Returns the groups that stand out from the median source on centred and raw scores alike. A lone
// source is returned untested, because its relative values would all be 0.
QSet<int> _relative_source_filter_groups(const QString& model_code, const std::vector<_SemanticSourceEvidence>& sources)
{
    if (sources.empty())
        return {};
    if (sources.size() == 1)
        return {sources.front().group_index};
    const bool e5 = model_code == QLatin1String("E5L_QINT8");
    const double centred_floor = e5 ? 0.76 : 0.7;
    const double rank_one_floor = e5 ? 0.64 : 0.56;
    const std::vector<double> score = relative_values(sources, &_SemanticSourceEvidence::score);
    const std::vector<double> lead = relative_values(sources, &_SemanticSourceEvidence::lead_score);
    const std::vector<double> raw = relative_values(sources, &_SemanticSourceEvidence::raw_score);
    const std::vector<double> raw_lead = relative_values(sources, &_SemanticSourceEvidence::raw_lead_score);
    const std::vector<int> content_rank = positions_by(sources, &_SemanticSourceEvidence::score);
    const std::vector<int> lead_rank = positions_by(sources, &_SemanticSourceEvidence::lead_score);
    QSet<int> passing;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Taking the smaller value means content and lead must both clear the floor. For
        // E5L_QINT8, 0.80 and 0.66 miss the 0.76 floor but still pass if the source is first on
        // either field, as 0.66 reaches 0.64.
        const double smaller = std::min(score[i], lead[i]);
        const bool centred = smaller >= centred_floor
                             || ((content_rank[i] == 1 || lead_rank[i] == 1) && smaller >= rank_one_floor);
        // Raw values are averaged, so one may make up for the other: 0.9 and 0.5 give 0.7 and
        // pass.
        if (centred && (raw[i] + raw_lead[i]) / 2.0 >= 0.65)
            passing.insert(sources[i].group_index);
    }
    return passing;
}

// Picks further groups in the order of the lexical ranking, each at most once and never more than
// the limit. A row must cover two query terms, in its title if it is title-ranked or in its text
// if it is content-ranked, so single-term queries rescue nothing.
std::vector<int> _bounded_lexical_source_rescues(const QString& query, const std::vector<qint64>& lexical_list,
                                                 const std::vector<qint64>& title_ranks,
                                                 const std::vector<qint64>& content_ranks,
                                                 const ChunkRecords& records, const QHash<qint64, int>& row_groups,
                                                 int limit, const QSet<int>& excluded_groups)
{
    std::vector<int> rescued;
    if (limit <= 0)
        return rescued;
    const QStringList terms = meaningful_terms(query);
    if (terms.size() < 2)
        return rescued;
    const QSet<qint64> titles(title_ranks.begin(), title_ranks.end());
    const QSet<qint64> contents(content_ranks.begin(), content_ranks.end());
    for (const qint64 row : lexical_list) {
        if (!in_range(row, records))
            continue;
        const auto group = row_groups.constFind(row);
        if (group == row_groups.constEnd() || excluded_groups.contains(*group)
            || std::find(rescued.begin(), rescued.end(), *group) != rescued.end())
            continue;
        const auto& record = records[static_cast<std::size_t>(row)];
        bool strong = false;
        if (titles.contains(row)) {
            // Title and translation are joined, so one term may match in each.
            const QString title = _record_text(record, "source_title") + QLatin1Char(' ')
                                  + _record_text(record, "source_title_translation");
            strong = prefix_coverage(terms, _fts_coverage_tokens(title)) >= 2;
        }
        if (!strong && contents.contains(row))
            strong = prefix_coverage(terms, _fts_coverage_tokens(_record_text(record, "chunk_text"))) >= 2;
        if (!strong)
            continue;
        rescued.push_back(*group);
        if (static_cast<int>(rescued.size()) >= limit)
            break;
    }
    return rescued;
}

FilteredRankings _filter_rankings_by_source_relevance(
    const QString& model_code, const QString& query, const std::vector<qint64>& dense_ranks,
    const std::vector<qint64>& lexical_list, const std::vector<qint64>& title_ranks,
    const std::vector<qint64>& content_ranks, const ChunkRecords& records, const SourceGroups& source_groups,
    const std::vector<_SemanticRelevanceEvidence>& evidence_list, const std::optional<std::vector<qint64>>& forced_rows)
{
    if (source_groups.empty())
        return {};
    // With one source there is nothing to choose between, so both rankings go back whole.
    if (source_groups.size() == 1)
        return {dense_ranks, lexical_list};
    const QHash<qint64, int> row_groups = row_group_map(source_groups, records);
    std::vector<int> dense_pool;
    for (const qint64 row : dense_ranks) {
        const auto group = row_groups.constFind(row);
        if (group != row_groups.constEnd() && std::find(dense_pool.begin(), dense_pool.end(), *group) == dense_pool.end())
            dense_pool.push_back(*group);
    }
    // A group that passes in one evidence set is admitted even if the others reject it.
    QSet<int> passing;
    for (const auto& evidence : evidence_list)
        passing.unite(_relative_source_filter_groups(model_code, evidence.sources));

    std::vector<int> allowed;
    QSet<int> allowed_set;
    const auto allow = [&](int group) {
        if (!allowed_set.contains(group)) {
            allowed_set.insert(group);
            allowed.push_back(group);
        }
    };
    // Groups of forced rows enter before the others and without a relevance test, which also uses
    // up places that rescues could take.
    if (forced_rows) {
        for (const qint64 row : *forced_rows) {
            const auto group = row_groups.constFind(row);
            if (group != row_groups.constEnd())
                allow(*group);
        }
    }
    // Only groups present in the dense ranking can enter by score; one that passes but has no
    // dense row must come in as a rescue.
    for (const int group : dense_pool) {
        if (passing.contains(group))
            allow(group);
    }
    // The places left are the groups not yet admitted: five groups with two admitted leave three.
    const int rescue_limit = static_cast<int>(source_groups.size()) - static_cast<int>(allowed.size());
    if (rescue_limit > 0) {
        for (const int group : _bounded_lexical_source_rescues(query, lexical_list, title_ranks, content_ranks, records,
                                                               row_groups, rescue_limit, allowed_set))
            allow(group);
    }
    FilteredRankings filtered;
    // Copies rows in their ranked order. Rows without a group are dropped, and if no group was
    // admitted both lists end up empty.
    const auto keep = [&](const std::vector<qint64>& rows, std::vector<qint64>& out) {
        for (const qint64 row : rows) {
            const auto group = row_groups.constFind(row);
            if (group != row_groups.constEnd() && allowed_set.contains(*group))
                out.push_back(row);
        }
    };
    keep(dense_ranks, filtered.dense_ranks);
    keep(lexical_list, filtered.lexical_list);
    return filtered;
}

} // namespace velmoran::semantic_search
