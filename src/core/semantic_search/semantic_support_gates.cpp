/*
 * Chooses sources from an aligned retrieval result and judges whether single passages support a
 * query, using fixed limits per model. The source half works with text keys: a chunk's key is
 * built from its ids, and the same keys link rankings, languages and candidate rows. The passage
 * half compares component scores with token matches and the score of the full query. Required
 * scores that are absent or not finite fail their test, while a few optional scores are checked
 * only when present.
 */
#include "core/semantic_search/semantic_support_gates.h"

#include "core/semantic_manifest.h"
#include "core/semantic_passage_focus.h"
#include "core/semantic_search/semantic_tokens.h"
#include "util/text.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmoran::semantic_search {

namespace {

// Compared as exact text with the model code. Where a rule first accepts any known model, one that
// is not GATE_E5 gets the second set of limits.
const QString GATE_E5 = QStringLiteral("E5L_QINT8");
const QString GATE_BGE = QStringLiteral("BGEM3_FP32");

bool finite(double value)
{
    return std::isfinite(value);
}

// An absent value counts as not finite, so callers may dereference after this test.
bool finite(const std::optional<double>& value)
{
    return value && std::isfinite(*value);
}

// Written so that NaN fails: every gate reads "at least" as a positive test.
bool at_least(double value, double minimum)
{
    // Infinity fails as well, so a broken score can't pass by being large.
    return std::isfinite(value) && value >= minimum;
}

bool at_least(const std::optional<double>& value, double minimum)
{
    return value && at_least(*value, minimum);
}

// False both for a missing code and for one the manifest does not recognise.
bool known_model(const std::optional<QString>& code)
{
    return code && semantic_model_code_from_string(*code).has_value();
}

bool gate_row_in_index(qint64 row, const ChunkRecords& chunks)
{
    return row >= 0 && row < static_cast<qint64>(chunks.size());
}

// A JSON id as the text aligned retrieval keys by; absent for null or missing.
std::optional<QString> gate_id_text(const nlohmann::ordered_json& chunk, const char* field)
{
    const auto it = chunk.find(field);
    if (it == chunk.end() || it->is_null())
        return std::nullopt;
    // Taken as it is, because dump would add quotes; the text id "7" and the number 7 thus give
    // the same key.
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    // A whole number's JSON text is its decimal digits; every row of a run asks, so spare the
    // serialiser.
    if (it->is_number_unsigned())
        return QString::number(it->get<quint64>());
    // Must follow the unsigned test: is_number_integer is true for unsigned numbers too, and one
    // above the signed range would change value when read as qint64.
    if (it->is_number_integer())
        return QString::number(it->get<qint64>());
    return QString::fromStdString(it->dump());
}

std::optional<QString> supported_row_language(const ChunkRecords& chunks, qint64 row)
{
    // An out-of-range row and a language that does not normalise give the same empty result, so
    // callers simply try the next row.
    if (!gate_row_in_index(row, chunks))
        return std::nullopt;
    return _normalize_semantic_language(_item_passage_language(chunks[static_cast<std::size_t>(row)]));
}

// The ratios of every open-set view, finite, within the spread; a negative spread counts as 0.
bool view_ratios_steady(const OpenSetEvidence& open_set, double maximum_view_spread)
{
    const auto& ratios = open_set.view_ratios;
    if (ratios.empty() || !std::all_of(ratios.begin(), ratios.end(), [](double r) { return std::isfinite(r); }))
        return false;
    // A single view has a spread of 0 and counts as steady. Ratios of 0.81 and 0.93 differ by 0.12
    // and pass a limit of 0.2.
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const double spread = std::isfinite(maximum_view_spread) ? std::max(0.0, maximum_view_spread) : 0.0;
    return *high - *low <= spread;
}

// Known and not the query's; a passage language nobody knows is not "another" language.
bool other_language(const std::optional<QString>& passage_language, const std::optional<QString>& query_language)
{
    // The passage language must already be normalised, as only the query's is normalised here.
    // When the query language normalises to nothing, a known passage language counts as different.
    return passage_language && passage_language != _normalize_semantic_language(query_language);
}

// Keeps first-seen order. The set must be used with the same list throughout, or repeats would
// slip in and new rows be lost.
void gate_append_once(std::vector<qint64>& rows, QSet<qint64>& seen, qint64 row)
{
    if (!seen.contains(row)) {
        seen.insert(row);
        rows.push_back(row);
    }
}

void gate_append_once(QStringList& keys, QSet<QString>& seen, const QString& key)
{
    if (!seen.contains(key)) {
        seen.insert(key);
        keys << key;
    }
}

// Numeric components are recognised by their "num:" prefix alone.
bool is_numeric_component(const QString& component)
{
    return component.startsWith(QLatin1String("num:"));
}

// Leaves out orthographic matches, which the gates check separately and do not accept as proof.
int hard_matches(const TokenMatchEvidence& evidence)
{
    return evidence.exact + evidence.inflection + evidence.numeric;
}

// The passage's visible units: each non-empty paragraph and each of its sentences.
QStringList visible_units(const QString& passage, const QString& language)
{
    QStringList units;
    for (const QString& line : text::split_lines(passage)) {
        const QString paragraph = _normalize_text(line);
        if (paragraph.isEmpty())
            continue;
        // The whole paragraph is added besides its sentences, so components spread over
        // neighbouring sentences can still meet in one unit.
        units << paragraph;
        for (const SentenceSpan& span : sentence_spans(paragraph, language)) {
            const QString sentence = _normalize_text(span.text);
            if (!sentence.isEmpty())
                units << sentence;
        }
    }
    return units;
}

} // namespace

// ---- Source discovery --------------------------------------------------------------------------

QString _aligned_chunk_source_key(const nlohmann::ordered_json& chunk, qint64 row_id)
{
    // The prefixes keep id ranges apart: project source 7 and source 7 become different keys. The
    // project id wins when a chunk has both, and a chunk with neither forms a source of its own
    // under its row number.
    if (const auto project_source = gate_id_text(chunk, "project_source_id"))
        return QStringLiteral("project-source:") + *project_source;
    if (const auto source = gate_id_text(chunk, "source_id"))
        return QStringLiteral("source:") + *source;
    return QStringLiteral("row:") + QString::number(row_id);
}

// Finds a language for one source from its best evidence first. Ranked rows are gathered in a
// fixed order and the first with a supported language answers; the scan over the chunks is a
// fallback for sources whose ranked rows give none.
std::optional<QString> _aligned_source_evidence_language(const AlignedRetrievalResult& aligned,
                                                         const ChunkRecords& chunks, const QString& source_key)
{
    std::vector<qint64> rows;
    QSet<qint64> seen;
    for (const AlignedSourceEvidence& source : aligned.sources) {
        if (source.source_key != source_key)
            continue;
        for (const AlignedRowScore& row : source.corroborating_rows)
            gate_append_once(rows, seen, row.row_index);
    }
    for (const AlignedRowScore& row : aligned.consensus_top_rows) {
        if (row.source_key == source_key)
            gate_append_once(rows, seen, row.row_index);
    }
    for (const AlignedViewRanking& view : aligned.views) {
        // Rows from other kinds of view are not used as language evidence.
        if (view.kind != u"intent" && view.kind != u"primary" && view.kind != u"language_anchor")
            continue;
        for (const AlignedRowScore& row : view.top_rows) {
            if (row.source_key == source_key)
                gate_append_once(rows, seen, row.row_index);
        }
    }
    for (const qint64 row : rows) {
        if (const auto language = supported_row_language(chunks, row))
            return language;
    }
    // Goes by row number, so the earliest chunk of the source with a supported language decides.
    for (qint64 row = 0; row < static_cast<qint64>(chunks.size()); ++row) {
        if (_aligned_chunk_source_key(chunks[static_cast<std::size_t>(row)], row) != source_key)
            continue;
        if (const auto language = supported_row_language(chunks, row))
            return language;
    }
    return std::nullopt;
}

// Reads nothing yet; the tables are filled when a second answer is asked for.
AlignedSourceEvidenceLanguages::AlignedSourceEvidenceLanguages(const AlignedRetrievalResult& aligned,
                                                               const ChunkRecords& chunks)
    : _aligned(aligned), _chunks(chunks)
{
}

// Gives the same answers as _aligned_source_evidence_language, but builds shared tables from the
// second call on. The rankings table is asked before the chunks table, which keeps ranked rows
// ahead of plain chunk order.
std::optional<QString> AlignedSourceEvidenceLanguages::of(const QString& source_key)
{
    // One source is answered by one scan, as cheap as reading the rankings for all.
    if (++_asked == 1)
        return _aligned_source_evidence_language(_aligned, _chunks, source_key);
    read_rankings();
    if (const auto found = _from_rankings.constFind(source_key); found != _from_rankings.cend())
        return *found;
    // Reached only for a source the rankings left open, so the pass over all chunks is put off
    // until it is needed.
    read_chunks();
    if (const auto found = _from_chunks.constFind(source_key); found != _from_chunks.cend())
        return *found;
    return std::nullopt;
}

// Every source's first ranked row with a supported language, in the order the single answer
// reads the rankings: the corroborating rows of the sources of that key, the consensus ranking,
// then the intent, primary and language-anchor views.
void AlignedSourceEvidenceLanguages::read_rankings()
{
    if (_rankings_read)
        return;
    _rankings_read = true;
    // One flag per chunk, set once a row is known to have no supported language, so it is not
    // examined again here or in read_chunks.
    _without_language.assign(_chunks.size(), false);
    // The first supported language for a key stands, so the order of the loops below is the order
    // of preference. The range check comes first because the flags are indexed by row.
    auto take = [&](const QString& key, qint64 row) {
        if (!gate_row_in_index(row, _chunks) || _without_language[static_cast<std::size_t>(row)]
            || _from_rankings.contains(key))
            return;
        if (const auto language = supported_row_language(_chunks, row))
            _from_rankings.insert(key, *language);
        else
            _without_language[static_cast<std::size_t>(row)] = true;
    };
    for (const AlignedSourceEvidence& source : _aligned.sources)
        for (const AlignedRowScore& row : source.corroborating_rows)
            take(source.source_key, row.row_index);
    for (const AlignedRowScore& row : _aligned.consensus_top_rows)
        take(row.source_key, row.row_index);
    for (const AlignedViewRanking& view : _aligned.views) {
        if (view.kind != u"intent" && view.kind != u"primary" && view.kind != u"language_anchor")
            continue;
        for (const AlignedRowScore& row : view.top_rows)
            take(row.source_key, row.row_index);
    }
}

// Every source's first chunk with a supported language, for sources the rankings did not settle.
void AlignedSourceEvidenceLanguages::read_chunks()
{
    if (_chunks_read)
        return;
    // Relies on read_rankings having sized the flags, which is why of() calls that first.
    _chunks_read = true;
    for (qint64 row = 0; row < static_cast<qint64>(_chunks.size()); ++row) {
        if (_without_language[static_cast<std::size_t>(row)])
            continue;
        const QString key = _aligned_chunk_source_key(_chunks[static_cast<std::size_t>(row)], row);
        if (_from_chunks.contains(key))
            continue;
        if (const auto language = supported_row_language(_chunks, row))
            _from_chunks.insert(key, *language);
        else
            _without_language[static_cast<std::size_t>(row)] = true;
    }
}

// Distrusts only cross-language matches without strong language evidence; those must show nearly
// equal ratios in all views. Same-language matches pass at once.
bool _weak_language_single_term_source_is_stable(const OpenSetEvidence& open_set,
                                                 const std::optional<QueryLanguageEvidence>& language_evidence,
                                                 double maximum_view_spread)
{
    if (!open_set.cross_language)
        return true;
    if (language_evidence && language_evidence->strong)
        return true;
    return view_ratios_steady(open_set, maximum_view_spread);
}

// Judges the first source alone. It must be corroborated by at least two focus rows, be in another
// language than the query, and have steady view ratios; an intent agreement other than true ends
// the check.
bool _calibrated_cross_language_atomic_source(const AlignedRetrievalResult& aligned, const OpenSetEvidence& open_set,
                                              const ChunkRecords& chunks,
                                              const std::optional<QString>& query_language,
                                              double maximum_view_spread)
{
    if (aligned.sources.empty() || aligned.primary_intent_agreement != true)
        return false;
    const AlignedSourceEvidence& top = aligned.sources.front();
    if (!top.corroborated || top.distinct_focus_rows < 2)
        return false;
    if (!other_language(_aligned_source_evidence_language(aligned, chunks, top.source_key), query_language))
        return false;
    return view_ratios_steady(open_set, maximum_view_spread);
}

// Builds the list of accepted source keys in three steps: sources of exact rows without a test,
// then the top source under the strictest rules, then other corroborated sources above a floor.
// Keys are unique and stay in that order.
QStringList _aligned_retrieval_sources(const QString& model_code, const AlignedRetrievalResult& aligned,
                                       const ChunkRecords& chunks, const AlignedSourceRequest& request)
{
    QStringList chosen;
    QSet<QString> seen;
    for (const qint64 row : request.exact_rows) {
        if (gate_row_in_index(row, chunks))
            gate_append_once(chosen, seen, _aligned_chunk_source_key(chunks[static_cast<std::size_t>(row)], row));
    }
    // Copied before other keys are added, so that later tests can tell exact sources from those
    // accepted by score.
    const QSet<QString> exact_sources = seen;
    // Exact sources are still returned when the aligned result is empty or the model unknown; only
    // the scored steps are skipped.
    if (aligned.sources.empty() || !aligned.top_source_key)
        return chosen;
    // A rule calibrated per model cannot speak for a model it does not know.
    if (model_code != GATE_E5 && model_code != GATE_BGE)
        return chosen;

    const bool e5 = model_code == GATE_E5;
    const bool rescue = request.allow_query_adaptive_passage_rescue;
    const bool legacy = request.legacy_relevant;
    const int components = static_cast<int>(
        meaningful_query_components(request.query, _normalize_semantic_language(request.query_language).value_or(QString()))
            .size());
    // Queries with two or more components need a higher score: 0.34 against 0.30 for GATE_E5, and
    // 0.22 against 0.18 for GATE_BGE.
    const double floor = e5 ? (components >= 2 ? 0.34 : 0.30) : (components >= 2 ? 0.22 : 0.18);
    const std::optional<QString> query_language = _normalize_semantic_language(request.query_language);

    AlignedSourceEvidenceLanguages evidence_languages(aligned, chunks);
    const AlignedSourceEvidence& top = aligned.sources.front();
    const bool top_foreign = other_language(evidence_languages.of(top.source_key), query_language);
    bool top_rejected = false;
    if (!exact_sources.contains(top.source_key)) {
        // One true clause rejects the top source. The score floor holds in all cases, while rescue
        // lifts the clauses on margin, intent agreement and corroboration. For GATE_BGE, rescue
        // without legacy relevance needs a strong aligned source instead. A foreign top under
        // GATE_E5 without rescue needs 0.39, so 0.38 fails although it clears the 0.34 floor.
        // Legacy relevance excuses missing corroboration only for a source that is not foreign.
        top_rejected = (request.query_adaptive_top_allowed == false && !rescue && !legacy)
                       || !at_least(top.maximum, floor)
                       || (!e5 && !legacy && rescue && !_strong_bge_aligned_source(aligned))
                       || (aligned.sources.size() > 1 && !at_least(aligned.source_margin, 0.012) && !rescue)
                       || (aligned.primary_intent_agreement == false && !rescue)
                       || (e5 && top_foreign && !rescue
                           && (!at_least(top.maximum, 0.39) || !at_least(aligned.source_margin, 0.04)))
                       || (top_foreign && !top.corroborated && !rescue) || (!legacy && !top.corroborated && !rescue);
    }
    if (!top_rejected)
        gate_append_once(chosen, seen, top.source_key);

    // Runs even when the top source was rejected, so lower sources can be chosen without it. They
    // must be corroborated, and rescue or legacy relevance does not help them.
    for (std::size_t i = 1; i < aligned.sources.size(); ++i) {
        const AlignedSourceEvidence& source = aligned.sources[i];
        if (seen.contains(source.source_key) || !source.corroborated)
            continue;
        const bool foreign = other_language(evidence_languages.of(source.source_key), query_language);
        // A foreign source needs 0.03 more: with a floor of 0.34 it must reach 0.37.
        if (at_least(source.maximum, floor + (foreign ? 0.03 : 0.0)))
            gate_append_once(chosen, seen, source.source_key);
    }
    return chosen;
}

// Returns the first two sources together or nothing. It serves multi-component, cross-language
// queries that the open-set test turned down and that have no exact rows, when two corroborated
// sources score almost alike.
QStringList _strict_multiterm_passage_rescue_sources(const QString& model_code, const AlignedRetrievalResult& aligned,
                                                     const OpenSetEvidence& open_set, const QString& query,
                                                     const std::optional<QString>& query_language,
                                                     const ChunkRecords& chunks,
                                                     const std::vector<qint64>& exact_rows,
                                                     double maximum_source_gap)
{
    const std::optional<QString> language = _normalize_semantic_language(query_language);
    if (model_code != GATE_E5 || open_set.accepted || !open_set.cross_language || !exact_rows.empty()
        || aligned.sources.size() < 2
        || meaningful_query_components(query, language.value_or(QString())).size() < 2)
        return {};
    if (!view_ratios_steady(open_set, 0.2) || !at_least(open_set.normalized_directness, 0.4))
        return {};
    const AlignedSourceEvidence& first = aligned.sources[0];
    const AlignedSourceEvidence& second = aligned.sources[1];
    // The declared top key has to be the first source, otherwise the pair compared here would not
    // be the leading pair.
    if (aligned.top_source_key != first.source_key || !first.corroborated || !second.corroborated)
        return {};
    const double gap = std::isfinite(maximum_source_gap) ? std::max(0.0, maximum_source_gap) : 0.0;
    const double consensus_low = std::min(first.consensus_score, second.consensus_score);
    const double maximum_low = std::min(first.maximum, second.maximum);
    // The separate finite tests are needed because std::min can hide a NaN: with 0.5 first and NaN
    // second it returns 0.5.
    if (!at_least(consensus_low, 0.3) || !at_least(maximum_low, 0.3)
        || !finite(first.consensus_score) || !finite(second.consensus_score) || !finite(first.maximum)
        || !finite(second.maximum))
        return {};
    // Both measures must be close. With a permitted gap of 0.02, maxima of 0.41 and 0.44 fail even
    // if the consensus scores are equal. A negative or non-finite gap was set to 0 above and
    // demands equality.
    if (std::abs(first.consensus_score - second.consensus_score) > gap
        || std::abs(first.maximum - second.maximum) > gap)
        return {};
    // One source in the query's language, or in an unknown one, cancels the rescue for both.
    for (const AlignedSourceEvidence* source : {&first, &second}) {
        if (!other_language(_aligned_source_evidence_language(aligned, chunks, source->source_key), language))
            return {};
    }
    return {first.source_key, second.source_key};
}

// True when the same source leads on centred and on raw score and the gap is at least 0.2. A
// single non-finite score fails the whole check, since comparisons with NaN would make the leader
// depend on order.
bool _strong_bge_dense_source(const _SemanticRelevanceEvidence& evidence)
{
    if (!evidence.distribution_calibrated || evidence.sources.empty() || !at_least(evidence.source_p90_gap, 0.2))
        return false;
    std::size_t best_centred = 0;
    std::size_t best_raw = 0;
    for (std::size_t i = 0; i < evidence.sources.size(); ++i) {
        const auto& source = evidence.sources[i];
        if (!finite(source.score) || !finite(source.raw_score))
            return false;
        // Strict comparison, so on a tie the earlier source stays the leader for both measures.
        if (source.score > evidence.sources[best_centred].score)
            best_centred = i;
        if (source.raw_score > evidence.sources[best_raw].raw_score)
            best_raw = i;
    }
    return best_centred == best_raw;
}

bool _strong_bge_aligned_source(const AlignedRetrievalResult& aligned)
{
    if (aligned.sources.empty() || aligned.top_source_key != aligned.sources.front().source_key)
        return false;
    return aligned.primary_intent_agreement == true && at_least(aligned.sources.front().maximum, 0.55)
           && at_least(aligned.source_margin, 0.035);
}

std::vector<qint64> _bounded_aligned_candidate_rows(const AlignedRetrievalResult& aligned, const ChunkRecords& chunks,
                                                    const QStringList& source_keys,
                                                    const std::vector<qint64>& dense_rows,
                                                    const std::vector<qint64>& lexical_rows, long long maximum)
{
    if (maximum <= 0)
        return {};
    // One pass over every ranking, each row filed under its source, so that the cost grows with
    // the rows and not with rows times sources.
    QHash<QString, std::size_t> position;
    // Repeated keys are skipped, which keeps the bucket numbers without gaps and in the order the
    // sources were asked for.
    for (const QString& key : source_keys)
        if (!position.contains(key))
            position.insert(key, position.size());
    std::vector<std::vector<qint64>> buckets(position.size());
    // A row is met once per ranking that holds it, nearly always under its one source: the bucket
    // it was first filed under is kept by row, which costs no hashing. Only a row met again under
    // another key is looked for in that bucket's own set.
    std::vector<std::int32_t> first_bucket(chunks.size(), -1);
    std::vector<QSet<qint64>> also_seen(position.size());
    // Rows of sources that were not asked for are ignored. The range check must precede the access
    // to first_bucket, which has one entry per chunk.
    auto file = [&](const QString& key, qint64 row) {
        const auto it = position.constFind(key);
        if (it == position.cend() || !gate_row_in_index(row, chunks))
            return;
        const std::size_t bucket = *it;
        std::int32_t& first = first_bucket[static_cast<std::size_t>(row)];
        // Row 5 met first under source A goes into A's bucket, and meeting it under A again does
        // nothing. Met later under B, it is added to B's bucket once.
        if (first < 0) {
            first = static_cast<std::int32_t>(bucket);
            buckets[bucket].push_back(row);
        } else if (static_cast<std::size_t>(first) != bucket) {
            gate_append_once(buckets[bucket], also_seen[bucket], row);
        }
    };
    auto add = [&](const AlignedRowScore& row) { file(row.source_key, row.row_index); };
    // The order of these passes sets the order inside each bucket: corroborating rows, views,
    // consensus, dense rows, then lexical rows.
    for (const AlignedSourceEvidence& source : aligned.sources) {
        for (const AlignedRowScore& row : source.corroborating_rows) {
            if (row.source_key == source.source_key)
                add(row);
        }
    }
    for (const AlignedViewRanking& view : aligned.views)
        std::for_each(view.top_rows.begin(), view.top_rows.end(), add);
    std::for_each(aligned.consensus_top_rows.begin(), aligned.consensus_top_rows.end(), add);
    // These rankings hold bare row numbers, so the key is worked out from the chunk itself.
    for (const auto* ranking : {&dense_rows, &lexical_rows}) {
        for (const qint64 row : *ranking) {
            if (gate_row_in_index(row, chunks))
                file(_aligned_chunk_source_key(chunks[static_cast<std::size_t>(row)], row), row);
        }
    }
    // Empty buckets are dropped and the rest keep the order of the source keys, so
    // _round_robin_bounded receives one non-empty list per source.
    std::vector<std::vector<qint64>> lists;
    for (std::vector<qint64>& rows : buckets) {
        if (!rows.empty())
            lists.push_back(std::move(rows));
    }
    return _round_robin_bounded(lists, maximum);
}

QStringList _candidate_source_keys_from_rows(const ChunkRecords& chunks, const std::vector<qint64>& rows,
                                             long long maximum)
{
    QStringList keys;
    QSet<QString> seen;
    // The maximum limits the rows read, not the keys returned: three rows of one source give one
    // key. A negative maximum reads none, and rows outside the index still use up their place.
    const std::size_t bound = static_cast<std::size_t>(std::clamp<long long>(maximum, 0, static_cast<long long>(rows.size())));
    for (std::size_t i = 0; i < bound; ++i) {
        if (gate_row_in_index(rows[i], chunks))
            gate_append_once(keys, seen, _aligned_chunk_source_key(chunks[static_cast<std::size_t>(rows[i])], rows[i]));
    }
    return keys;
}

// ---- Passage support ---------------------------------------------------------------------------

bool _language_independent_structured_literal_anchor(const QString& query, const QString& passage,
                                                     const std::optional<QString>& passage_language)
{
    // The passage language is used for query and passage alike, so that the comparison rests on
    // literals such as numbers and does not need the query language.
    const QString language = _normalize_semantic_language(passage_language).value_or(QString());
    const QStringList components = meaningful_query_components(query, language);
    const auto numeric = std::count_if(components.begin(), components.end(), is_numeric_component);
    // Without a number there is no anchor. The final test also requires as many numeric matches as
    // there are numeric components, on top of a full directness pass.
    if (numeric == 0)
        return false;
    const DirectnessEvidence directness = assess_directness(query, passage, language, language);
    return directness.enforced && directness.passes && directness.component_complete()
           && directness.numeric_matches >= numeric;
}

// Second chance for a passage in the query's language that has every component but fails
// directness. It needs firm token matches, component scores that hold up, and one visible unit
// containing all components.
bool _component_complete_unlinked_support(const QString& query, const QString& passage,
                                          const DirectnessEvidence& directness,
                                          const std::optional<FocusedPassageEvidence>& semantic_evidence,
                                          const std::optional<QString>& query_language,
                                          const std::optional<QString>& passage_language,
                                          const std::optional<QString>& model_code)
{
    const std::optional<QString> query_code = _normalize_semantic_language(query_language);
    const std::optional<QString> passage_code = _normalize_semantic_language(passage_language);
    if (!query_code || !passage_code || query_code != passage_code || !semantic_evidence)
        return false;
    // Applies only to an enforced, failed assessment with complete components; a passage that
    // passed does not need this rule.
    if (!directness.enforced || directness.passes || !directness.component_complete())
        return false;
    const int components = static_cast<int>(directness.query_components.size());
    const auto& tokens = directness.token_evidence;
    // With three components, exact, inflected and numeric matches must total at least three, and a
    // single orthographic match rules the passage out.
    if (components < 2 || !tokens || tokens->orthographic != 0 || !at_least(tokens->component_coverage, 1.0)
        || hard_matches(*tokens) < components)
        return false;
    if (!known_model(model_code))
        return false;

    const FocusedPassageEvidence& evidence = *semantic_evidence;
    const auto& scores = evidence.component_scores;
    // The scores must pair with the components one to one. As there are at least two, the minimum
    // and the mean below have values to work on.
    if (static_cast<int>(scores.size()) != components || !finite(evidence.full_query_score)
        || !std::all_of(scores.begin(), scores.end(), [](double s) { return std::isfinite(s); }))
        return false;
    const bool e5 = *model_code == GATE_E5;
    const double minimum_full = e5 ? 0.5 : 0.27;
    const double minimum_component = e5 ? 0.36 : 0.18;
    const double minimum_adaptive = e5 ? 0.65 : 0.56;
    const double smallest = *std::min_element(scores.begin(), scores.end());
    const double mean = text::fsum(std::span<const double>(scores)) / static_cast<double>(scores.size());
    // The full query has to score above its parts, as a sign that the passage joins them. A full
    // score of 0.52 with components 0.48 and 0.50 leads their mean by 0.03 and fails.
    if (evidence.full_query_score < minimum_full || smallest < minimum_component
        || evidence.full_query_score - mean < 0.035)
        return false;
    // An absent adaptive score is tolerated, but one that is present must reach the minimum, and
    // NaN does not.
    if (evidence.adaptive_score && !at_least(evidence.adaptive_score, minimum_adaptive))
        return false;

    // Checked last: it is the only step that reads the passage again.
    const QStringList units = visible_units(passage, *passage_code);
    // Components scattered over several paragraphs don't count; one paragraph or sentence must
    // hold them all without orthographic matches.
    return std::any_of(units.begin(), units.end(), [&](const QString& unit) {
        const DirectnessEvidence unit_directness = assess_directness(query, unit, *query_code, *passage_code);
        return unit_directness.enforced && unit_directness.component_complete() && unit_directness.token_evidence
               && unit_directness.token_evidence->orthographic == 0;
    });
}

// Both optional scores must be present and reach their minimum, and the query must have exactly
// one component.
bool _single_component_semantic_support(int component_count, std::optional<double> adaptive_score,
                                        std::optional<double> generic_margin, double minimum_adaptive_score,
                                        double minimum_generic_margin)
{
    return component_count == 1 && at_least(adaptive_score, minimum_adaptive_score)
           && at_least(generic_margin, minimum_generic_margin);
}

// For queries of two or more components against a passage in another language. Each component must
// stay close to the full score, so one strong component can't carry a missing one.
bool _multi_component_semantic_support(const MultiComponentSupport& input)
{
    const auto& scores = input.component_scores;
    if (input.component_count < 2 || static_cast<int>(scores.size()) != input.component_count)
        return false;
    // Two languages that both normalise to nothing are equal and refused, while one known and one
    // unknown language count as different.
    if (_normalize_semantic_language(input.query_language) == _normalize_semantic_language(input.passage_language))
        return false;
    if (!finite(input.full_query_score)
        || !std::all_of(scores.begin(), scores.end(), [](double s) { return std::isfinite(s); }))
        return false;
    const double full = input.full_query_score;
    const double smallest = *std::min_element(scores.begin(), scores.end());
    // The limit moves with the full score: at 0.50 with a permitted drop of 0.10, a component at
    // 0.39 fails.
    if (smallest < full - input.maximum_component_drop)
        return false;
    // The relation and adaptive bottlenecks are optional, and an absent one does not block
    // support.
    if (input.relation_bottleneck && !at_least(input.relation_bottleneck, full - input.maximum_relation_drop))
        return false;
    if (!input.adaptive_component_bottleneck
        || at_least(input.adaptive_component_bottleneck, input.minimum_adaptive_component_score))
        return true;
    // Reached when the adaptive bottleneck is too low. A two-component phrase may still pass if
    // the caller allows it, with its own limits for full score, component drop and adaptive score.
    return input.allow_short_cross_language_phrase && input.component_count == 2
           && full >= input.minimum_short_phrase_score
           && smallest >= full - input.maximum_short_phrase_component_drop
           && at_least(input.adaptive_component_bottleneck, input.minimum_short_phrase_adaptive_component_score);
}

// Uses matched numbers as the anchor for a passage in another known language, and asks the
// remaining components for enough semantic score.
bool _numeric_anchored_cross_language_semantic_support(const NumericAnchoredSupport& input)
{
    const std::optional<QString> query_code = _normalize_semantic_language(input.query_language);
    const std::optional<QString> passage_code = _normalize_semantic_language(input.passage_language);
    if (!query_code || !passage_code || query_code == passage_code)
        return false;
    const QStringList& components = input.query_components;
    if (input.component_scores.size() != static_cast<std::size_t>(components.size()))
        return false;
    const auto numeric = std::count_if(components.begin(), components.end(), is_numeric_component);
    // A mix is required: without numbers there is no anchor, and with numbers alone there is no
    // translated component to judge.
    if (numeric == 0 || numeric == components.size())
        return false;
    if (!input.token_evidence || input.token_evidence->numeric < numeric)
        return false;
    if (!at_least(input.full_query_score, input.minimum_full_query_score)
        || !at_least(input.adaptive_passage_score, input.minimum_adaptive_passage_score))
        return false;
    // The stricter of a fixed and a relative minimum applies: a fixed 0.30 and a fraction of 0.7
    // at a full score of 0.50 give 0.35.
    const double minimum = std::max(input.minimum_translated_component_score,
                                    input.minimum_translated_component_fraction * input.full_query_score);
    for (qsizetype i = 0; i < components.size(); ++i) {
        // Numeric components skip the score test because their token matches were already counted
        // above.
        if (!is_numeric_component(components[i]) && !at_least(input.component_scores[static_cast<std::size_t>(i)], minimum))
            return false;
    }
    return true;
}

// Accepts a passage that lacks exactly one of at least four components when the matches are firm
// and the scores high. Despite the name, languages are not compared here, so the caller must have
// settled that.
bool _same_language_near_complete_semantic_support(const NearCompleteSupport& input)
{
    if (!input.near_complete_candidate || !known_model(input.model_code))
        return false;
    // The smallest case is three of four components, which gives a coverage of exactly 0.75.
    if (input.component_count < 4 || input.matched_component_count < 2
        || input.matched_component_count != input.component_count - 1 || !at_least(input.component_coverage, 0.75))
        return false;
    const auto& tokens = input.token_evidence;
    if (!tokens || tokens->orthographic != 0 || hard_matches(*tokens) < input.matched_component_count)
        return false;
    const bool e5 = *input.model_code == GATE_E5;
    const double minimum_adaptive = e5 ? 0.78 : 0.71;
    const double minimum_component = e5 ? 0.3 : 0.37;
    // Here the generic margin has an upper limit, unlike in the single-component rule where it
    // must reach a minimum. For GATE_E5, -0.05 passes and -0.03 fails.
    const double maximum_margin = e5 ? -0.04 : 0.01;
    if (!finite(input.full_query_score) || !at_least(input.adaptive_score, minimum_adaptive)
        || !at_least(input.adaptive_component_bottleneck, minimum_component) || !finite(input.generic_margin)
        || *input.generic_margin > maximum_margin)
        return false;
    // A missing relation score is accepted; one that is present may fall below the full score by
    // no more than the permitted drop.
    return !input.relation_bottleneck
           || at_least(input.relation_bottleneck, input.full_query_score - input.maximum_relation_drop);
}

} // namespace velmoran::semantic_search
