/*
 * Scores short phrases cut from other-language passage sentences against the query, either to find
 * the sentences that carry it or to pick one clear winner among near-ties. Both checks take the
 * same path: filter and order the sentences, cut phrases, embed them in one worker call, align
 * each in its passage language, divide its dot product with a query vector by self-ceiling and
 * pair calibration, and keep the best value per sentence. A failed embedding step or too little
 * evidence gives an empty set, while a cancel is thrown to the caller. Vectors come back by
 * position, so phrase records and embedded texts must keep the same order.
 */
#include "core/semantic_search/semantic_phrase_anchors.h"

#include "core/log.h"
#include "core/semantic_compound.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_worker_client.h"
#include "util/text.h"

#include <QChar>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_phrase_anchors_log(QStringLiteral("core.semantic_search.phrase_anchors"));

// Together with the phrase limit below this bounds the embedding batch of the anchor check: 6
// sentences of 64 phrases ask for at most 384 texts.
constexpr int MAXIMUM_ANCHOR_SENTENCES = 6;
constexpr int ANCHOR_PHRASES_PER_SENTENCE = 64;
constexpr double MINIMUM_DIVISOR = 0.05;

using CodePoints = std::u32string;

// Self-ceilings and pair calibrations are divisors: one near zero would inflate every score.
bool counts(const std::optional<double>& value)
{
    // The comparison is strict, so 0.05 itself does not count. An absent value, a NaN and an
    // infinity are refused as well.
    return value && std::isfinite(*value) && *value > MINIMUM_DIVISOR;
}

bool is_word(char32_t c)
{
    // Apostrophes and underscores end a word, so "don't" yields the runs "don" and "t".
    return QChar::isLetterOrNumber(c);
}

bool is_dash(char32_t c)
{
    // The range runs from the Unicode hyphen to the em dash. The mathematical minus sign lies
    // outside it and therefore separates words.
    return c == U'-' || (c >= 0x2010 && c <= 0x2014);
}

// Only white space, or one hyphen or dash with optional white space on either side.
bool joins_words(const CodePoints& separator)
{
    int dashes = 0;
    for (const char32_t c : separator) {
        if (is_dash(c))
            ++dashes;
        else if (!text::is_space(c))
            return false;
    }
    // A space, "-" and " - " join two words; "--" and ", " do not.
    return !separator.empty() && dashes <= 1;
}

template<typename T>
void append_unique(std::vector<T>& values, const T& value)
{
    // The first occurrence stays where it is, so values keep the order in which they were found.
    if (std::find(values.begin(), values.end(), value) == values.end())
        values.push_back(value);
}

// Takes each overlapping window of two to four characters inside an unbroken CJK run, since such
// text has no spaces to cut at. A run of five characters gives 4 + 3 + 2 = 9 windows before
// duplicates are dropped, and a lone character gives none. Other characters only end a run, so
// Latin words in mixed text yield no phrase.
std::vector<QString> cjk_phrases(const CodePoints& text)
{
    std::vector<CodePoints> runs;
    CodePoints run;
    for (const char32_t c : text) {
        if (_is_cjk(c)) {
            run.push_back(c);
        } else if (!run.empty()) {
            runs.push_back(std::move(run));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // run is collected.
            run.clear();
        }
    }
    if (!run.empty())
        runs.push_back(std::move(run));

    std::vector<QString> phrases;
    for (const CodePoints& cjk : runs) {
        for (std::size_t width = 2; width <= 4; ++width) {
            // Adding the width to the start, instead of subtracting it from the size, keeps the
            // unsigned arithmetic from wrapping when the run is shorter than the window.
            for (std::size_t start = 0; start + width <= cjk.size(); ++start)
                append_unique(phrases, text::from_code_points(cjk.substr(start, width)));
        }
    }
    return phrases;
}

// Half-open range of code point positions: the end is one past the last character of the word.
struct WordRun {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Returns the single words first and the pairs of neighbouring words second, both in text order
// without duplicates. Unless its words are stopwords, "red-hot 42" gives the words "red" and "hot"
// and the pairs "red hot" and "hot 42".
std::pair<std::vector<QString>, std::vector<QString>> word_phrases(const CodePoints& text)
{
    std::vector<WordRun> runs;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_word(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_word(text[end]))
            ++end;
        runs.push_back({i, end});
        i = end;
    }
    auto run_text = [&](const WordRun& run) { return text.substr(run.start, run.end - run.start); };
    auto has_letter = [](const CodePoints& value) {
        return std::any_of(value.begin(), value.end(), [](char32_t c) { return QChar::isLetter(c); });
    };

    std::vector<QString> unigrams;
    std::vector<QString> bigrams;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const CodePoints word = run_text(runs[i]);
        const QString surface = text::from_code_points(word);
        // Numbers and function words say nothing alone; they still carry meaning inside a pair.
        if (word.size() > 1 && has_letter(word) && !_LEXICAL_STOPWORDS().contains(text::casefold(surface)))
            append_unique(unigrams, surface);
        if (i + 1 == runs.size())
            continue;
        const CodePoints next = run_text(runs[i + 1]);
        // Punctuation between two words, such as a comma, breaks the pair, so no phrase reaches
        // across a clause boundary marked that way.
        if (!joins_words(text.substr(runs[i].end, runs[i + 1].start - runs[i].end)))
            continue;
        // A pair of two numbers is dropped. The parts are joined with one space whatever stood
        // between them, so "red-hot" and "red hot" become one phrase.
        if (has_letter(word) || has_letter(next))
            append_unique(bigrams, surface + u' ' + text::from_code_points(next));
    }
    return {unigrams, bigrams};
}

// The sentence is an index into the caller's list of selected sentences. It takes part in the
// comparison, so a phrase found in two sentences stays as two records and each sentence gets its
// own score.
struct PhraseRecord {
    std::size_t sentence = 0;
    QString language;
    QString phrase;

    bool operator==(const PhraseRecord&) const = default;
};

std::vector<double> widened(const EmbeddingVector& vector)
{
    return std::vector<double>(vector.begin(), vector.end());
}

// The worker reports a cancel while it waits as its own error; the search must stop, not fall
// back to the neutral answer of a failed step.
std::optional<std::vector<EmbeddingVector>> embed_passages(SemanticWorker& worker, const QStringList& texts,
                                                           const QString& failure)
{
    try {
        return worker.embed(texts, false);
    } catch (const SemanticWorkerCancelled&) {
        throw SemanticSearchCancelled();
    } catch (const SemanticSearchCancelled&) {
        // Handlers are tried in order, so this one has to stand before the general one, which
        // would otherwise be able to turn a cancel into an ordinary failure.
        throw;
    } catch (const std::exception& error) {
        semantic_phrase_anchors_log.exception(LogLevel::Debug, failure, error);
        return std::nullopt;
    }
}

// The phrase aligned in its passage language with the calibration of the language pair; absent
// when the phrase cannot be aligned or the calibration does not count.
struct AlignedPhrase {
    AlignmentVector vector;
    double calibration = 0.0;
};

std::optional<AlignedPhrase> align_phrase(const EmbeddingVector& embedding, const QString& passage_language,
                                          const QString& query_language, const SemanticLanguageCenters& centers)
{
    try {
        AlignedPhrase aligned;
        // Each phrase is centred with the language of its passage, not that of the query; the pair
        // calibration below accounts for the two languages being compared.
        aligned.vector = center_and_l2_normalize_embedding(widened(embedding), passage_language, centers, false);
        aligned.calibration = centers.pair_calibration(query_language, passage_language);
        if (!counts(aligned.calibration))
            return std::nullopt;
        return aligned;
    } catch (const std::exception&) {
        // Only this phrase is lost: callers skip it and go on with the rest of the batch.
        return std::nullopt;
    }
}

// Minus infinity when the vectors cannot be compared.
double calibrated_similarity(const AlignmentVector& query, const AlignedPhrase& phrase, double ceiling)
{
    try {
        // The callers have checked both divisors with counts(), so neither is near zero. A dot
        // product of 0.42 with a ceiling of 0.8 and a calibration of 0.75 gives 0.42 / 0.6 = 0.7.
        return _embedding_dot(std::span<const double>(query), std::span<const double>(phrase.vector))
               / (ceiling * phrase.calibration);
    } catch (const std::exception&) {
        return -std::numeric_limits<double>::infinity();
    }
}

void raise_to(double& best, double value)
{
    // NaN and infinities are ignored, so a best value stays at minus infinity until a phrase could
    // really be compared.
    if (std::isfinite(value) && value > best)
        best = value;
}

double sort_score(double score)
{
    // NaN would break the strict ordering that sorting needs. Mapping each non-finite score to
    // minus infinity puts those sentences last, even one with a score of plus infinity.
    return std::isfinite(score) ? score : -std::numeric_limits<double>::infinity();
}

// One half of one split: the split is an index into the list of splits, and side 0 is the first
// part, side 1 the second. The ceiling is the similarity of the part's query vector to the passage
// embedding of the same text, which later serves as its divisor.
struct CompoundPart {
    std::size_t split = 0;
    int side = 0;
    AlignmentVector query_vector;
    double ceiling = 0.0;
};

// Every part of every productive split with its self-ceiling; absent when the parts cannot be
// calibrated, which makes the whole check fail closed.
std::optional<std::vector<CompoundPart>> calibrate_compound_parts(const std::vector<CompoundSplit>& splits,
                                                                  SemanticWorker& worker,
                                                                  const SemanticLanguageCenters& centers,
                                                                  const QString& query_language,
                                                                  const CancelCallback& cancel)
{
    raise_if_cancelled(cancel);
    QStringList texts;
    for (const CompoundSplit& split : splits) {
        for (const QString& part : {split.parts.first, split.parts.second}) {
            // A part shared by several splits is embedded once; its vector is found again below
            // through its index in this list.
            if (!texts.contains(part))
                texts << part;
        }
    }
    const QString failure = QStringLiteral("Could not calibrate productive compound anchors.");
    const auto vectors = embed_passages(worker, texts, failure);
    if (!vectors || vectors->size() != static_cast<std::size_t>(texts.size()))
        return std::nullopt;
    try {
        std::vector<AlignmentVector> passage_vectors;
        // The parts are words of the query, so their passage embeddings are centred with the query
        // language too.
        for (const EmbeddingVector& vector : *vectors)
            passage_vectors.push_back(center_and_l2_normalize_embedding(widened(vector), query_language, centers, false));
        std::vector<CompoundPart> parts;
        for (std::size_t s = 0; s < splits.size(); ++s) {
            const auto [left, right] = splits[s].part_vectors();
            // These pointers refer to the split and to the local pair of vectors, so they are
            // valid only within this pass of the loop; the vector is copied into the stored part.
            const std::pair<const QString*, const AlignmentVector*> sides[] = {{&splits[s].parts.first, &left},
                                                                               {&splits[s].parts.second, &right}};
            for (int side = 0; side < 2; ++side) {
                const AlignmentVector& passage = passage_vectors[static_cast<std::size_t>(texts.indexOf(*sides[side].first))];
                const double ceiling =
                    _embedding_dot(std::span<const double>(*sides[side].second), std::span<const double>(passage));
                // One unusable ceiling discards the parts of all splits, not just those of the
                // split it belongs to.
                if (!counts(ceiling))
                    return std::nullopt;
                parts.push_back({s, side, *sides[side].second, ceiling});
            }
        }
        return parts;
    } catch (const std::exception& error) {
        semantic_phrase_anchors_log.exception(LogLevel::Debug, failure, error);
        return std::nullopt;
    }
}

} // namespace

// Cuts a passage into at most about `maximum` phrases: character windows for CJK text, otherwise a
// mix of words and word pairs. Text that is empty after normalisation gives an empty list.
QStringList _atomic_passage_phrases(const QString& text_value, const QString& language, int maximum)
{
    const CodePoints value = text::to_code_points(_normalize_text(text_value));
    if (value.empty())
        return {};
    // A request of 0 or less still asks for one phrase, and a request of 500 for 128.
    const long long limit = std::clamp(maximum, 1, 128);
    const std::optional<QString> code = _normalize_semantic_language(language);
    // One CJK character is enough to send the whole text down the CJK path, whatever language was
    // given.
    const bool cjk = code == u"ja" || code == u"zh" || std::any_of(value.begin(), value.end(), _is_cjk);
    if (cjk) {
        const std::vector<QString> phrases = _evenly_bounded_values(cjk_phrases(value), limit);
        return QStringList(phrases.begin(), phrases.end());
    }

    const auto [unigrams, bigrams] = word_phrases(value);
    // Words get at most half of the places, rounded up, and pairs get what is left. With a limit
    // of 64 and 10 words, 54 places remain for pairs; with 100 words, both kinds get 32.
    const long long budget = std::min(static_cast<long long>(unigrams.size()), (limit + 1) / 2);
    std::vector<QString> chosen = _evenly_bounded_values(unigrams, budget);
    for (const QString& bigram : _evenly_bounded_values(bigrams, limit - static_cast<long long>(chosen.size())))
        append_unique(chosen, bigram);
    return QStringList(chosen.begin(), chosen.end());
}

// Returns the sentences in which some phrase comes close enough to the whole query and, if the
// query is a productive compound, in which both parts of at least one split are found as well. The
// keys carry the display text exactly as it was passed in.
std::set<SentenceKey> _cross_language_atomic_anchor_rows(
    const std::vector<PhraseCheckSentence>& sentences, const QString& query, SemanticWorker& worker,
    const SemanticLanguageCenters& centers, const QString& query_language,
    const std::vector<AlignmentVector>& primary_queries, std::optional<double> primary_self_ceiling,
    std::optional<double> minimum_score, const CancelCallback& cancel, double minimum_compound_part_score)
{
    // Without a threshold, a query vector or a usable ceiling no score can be judged, so nothing
    // is anchored and the worker is not called.
    if (!minimum_score || primary_queries.empty() || !counts(primary_self_ceiling))
        return {};
    const std::optional<QString> query_code = _normalize_semantic_language(query_language);
    const QString language = query_code.value_or(query_language);

    std::vector<const PhraseCheckSentence*> order;
    for (const PhraseCheckSentence& sentence : sentences)
        order.push_back(&sentence);
    std::stable_sort(order.begin(), order.end(), [](const PhraseCheckSentence* a, const PhraseCheckSentence* b) {
        if (sort_score(a->full_query_score) != sort_score(b->full_query_score))
            return sort_score(a->full_query_score) > sort_score(b->full_query_score);
        return a->row_id < b->row_id;
    });
    std::vector<const PhraseCheckSentence*> kept;
    std::set<SentenceKey> seen;
    for (const PhraseCheckSentence* sentence : order) {
        if (static_cast<int>(kept.size()) >= MAXIMUM_ANCHOR_SENTENCES)
            break;
        // Same-language sentences are skipped before the cap is counted, so they take no place
        // from the others. If the query language is not recognised, no sentence is skipped here.
        if (query_code && _normalize_semantic_language(sentence->passage_language) == query_code)
            continue;
        // The list is sorted by falling score, so of several equal keys the best-scored one is
        // kept.
        if (!seen.insert({sentence->row_id, sentence->display_text}).second)
            continue;
        kept.push_back(sentence);
    }
    if (kept.empty())
        return {};

    const std::vector<CompoundSplit> splits = productive_compound_splits(query, language, worker, centers);
    std::vector<CompoundPart> parts;
    if (!splits.empty()) {
        auto calibrated = calibrate_compound_parts(splits, worker, centers, language, cancel);
        // A compound whose parts cannot be calibrated must not pass on the whole-query score
        // alone, which is what an empty list of splits would allow.
        if (!calibrated)
            return {};
        parts = std::move(*calibrated);
    }

    std::vector<PhraseRecord> records;
    for (std::size_t s = 0; s < kept.size(); ++s) {
        const QString passage_language =
            _normalize_semantic_language(kept[s]->passage_language).value_or(kept[s]->passage_language);
        for (const QString& phrase :
             _atomic_passage_phrases(kept[s]->display_text, passage_language, ANCHOR_PHRASES_PER_SENTENCE))
            append_unique(records, PhraseRecord{s, passage_language, phrase});
    }
    if (records.empty())
        return {};

    raise_if_cancelled(cancel);
    QStringList texts;
    for (const PhraseRecord& record : records)
        texts << record.phrase;
    const auto vectors =
        embed_passages(worker, texts, QStringLiteral("Could not evaluate semantic atomic anchors."));
    // Results are matched to records by index, so a batch of another size would credit phrases to
    // the wrong sentences.
    if (!vectors || vectors->size() != records.size())
        return {};

    const double minus_infinity = -std::numeric_limits<double>::infinity();
    std::vector<double> best_overall(kept.size(), minus_infinity);
    std::vector<std::vector<double>> best_part(kept.size(), std::vector<double>(parts.size(), minus_infinity));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto phrase = align_phrase((*vectors)[i], records[i].language, language, centers);
        if (!phrase)
            continue;
        const std::size_t s = records[i].sentence;
        double overall = minus_infinity;
        // With several query vectors the closest one counts for the phrase; they are not averaged.
        for (const AlignmentVector& primary : primary_queries)
            overall = std::max(overall, calibrated_similarity(primary, *phrase, *primary_self_ceiling));
        raise_to(best_overall[s], overall);
        // Each part keeps its own best phrase, so the evidence for the two parts and for the whole
        // query may come from different phrases of the sentence.
        for (std::size_t p = 0; p < parts.size(); ++p)
            raise_to(best_part[s][p], calibrated_similarity(parts[p].query_vector, *phrase, parts[p].ceiling));
    }

    std::set<SentenceKey> anchors;
    for (std::size_t s = 0; s < kept.size(); ++s) {
        // The negated comparison also turns the sentence away when the threshold is NaN.
        if (!(best_overall[s] >= *minimum_score))
            continue;
        // One complete split is enough, but halves of different splits do not add up. With a
        // minimum of 0.5, a split scoring 0.7 and 0.3 fails, while another scoring 0.6 and 0.65
        // carries the sentence. A query without splits needs only the overall score.
        bool compound_carried = splits.empty();
        for (std::size_t split = 0; split < splits.size() && !compound_carried; ++split) {
            bool all_parts = true;
            for (std::size_t p = 0; p < parts.size(); ++p) {
                if (parts[p].split == split && !(best_part[s][p] >= minimum_compound_part_score))
                    all_parts = false;
            }
            compound_carried = all_parts;
        }
        if (compound_carried)
            anchors.insert({kept[s]->row_id, kept[s]->display_text});
    }
    return anchors;
}

// Returns the one sentence whose phrases cover the whole query and its components clearly better
// than those of its near-tied rivals, or nothing when no candidate leads by enough.
std::set<SentenceKey> _cross_language_discriminative_phrase_priority(
    const std::vector<PhraseCheckSentence>& sentences, SemanticWorker& worker, const SemanticLanguageCenters& centers,
    const QString& query_language, const std::vector<AlignmentVector>& primary_queries,
    std::optional<double> primary_self_ceiling, const std::vector<AlignmentVector>& component_queries,
    const std::vector<double>& component_self_ceilings, const CancelCallback& cancel,
    const PhrasePriorityLimits& limits)
{
    // Needs exactly one whole-query vector and at least two components, each with its own usable
    // ceiling, because every candidate is averaged over this same set.
    if (primary_queries.size() != 1 || !counts(primary_self_ceiling) || component_queries.size() < 2
        || component_self_ceilings.size() != component_queries.size()
        || !std::all_of(component_self_ceilings.begin(), component_self_ceilings.end(),
                        [](double ceiling) { return counts(ceiling); }))
        return {};
    const std::optional<QString> query_code = _normalize_semantic_language(query_language);

    struct Entry {
        qint64 row_id = 0;
        double score = 0.0;
        QString language;
        QString text;
    };
    std::vector<Entry> entries;
    std::map<SentenceKey, std::size_t> positions;
    for (const PhraseCheckSentence& sentence : sentences) {
        const std::optional<QString> language = _normalize_semantic_language(sentence.passage_language);
        const QString text_value = _normalize_text(sentence.display_text);
        // Unlike the anchor check, this one drops sentences whose language is not recognised.
        // Requiring finite scores keeps the sort and the score floor below meaningful.
        if (!language || language == query_code || text_value.isEmpty() || !std::isfinite(sentence.full_query_score))
            continue;
        // The key, and so the returned result, holds the normalised text rather than the display
        // text as passed in.
        const SentenceKey key{sentence.row_id, text_value};
        const auto found = positions.find(key);
        if (found == positions.end()) {
            positions.emplace(key, entries.size());
            entries.push_back({sentence.row_id, sentence.full_query_score, *language, text_value});
        } else if (sentence.full_query_score > entries[found->second].score) {
            entries[found->second].score = sentence.full_query_score;
            entries[found->second].language = *language;
        }
    }
    // Row and text together are unique among the entries, so these tie-breakers give one fixed
    // order whatever order the sentences arrived in.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.score != b.score)
            return a.score > b.score;
        if (a.row_id != b.row_id)
            return a.row_id < b.row_id;
        return a.text < b.text;
    });
    if (entries.size() < 2)
        return {};

    // Only near-ties compete, and one row's sentences take turns with other rows'.
    const double drop = std::isfinite(limits.maximum_score_drop) ? std::max(0.0, limits.maximum_score_drop) : 0.0;
    // With a best score of 0.80 and a drop of 0.05, entries from about 0.75 upwards compete. A
    // negative or non-finite drop counts as 0 and leaves only exact ties with the best.
    const double floor = entries.front().score - drop;
    std::vector<qint64> group_rows;
    std::vector<std::vector<Entry>> groups;
    for (const Entry& entry : entries) {
        if (!(entry.score >= floor))
            continue;
        // Entries arrive by falling score, so the groups are ordered by each row's best sentence,
        // and the sentences inside a group by their own scores.
        const auto it = std::find(group_rows.begin(), group_rows.end(), entry.row_id);
        if (it == group_rows.end()) {
            group_rows.push_back(entry.row_id);
            groups.push_back({entry});
        } else {
            groups[static_cast<std::size_t>(it - group_rows.begin())].push_back(entry);
        }
    }
    // The candidate limit is held between 2 and 4: fewer could not be compared, and more would
    // enlarge the embedding batch.
    const std::vector<Entry> chosen =
        _round_robin_bounded(groups, std::max(2, std::min(limits.maximum_candidates, 4)));
    if (chosen.size() < 2)
        return {};

    const int phrase_limit = std::max(8, std::min(limits.maximum_phrases_per_candidate, 32));
    std::vector<PhraseRecord> records;
    for (std::size_t s = 0; s < chosen.size(); ++s) {
        for (const QString& phrase : _atomic_passage_phrases(chosen[s].text, chosen[s].language, phrase_limit))
            append_unique(records, PhraseRecord{s, chosen[s].language, phrase});
    }
    if (records.empty())
        return {};

    raise_if_cancelled(cancel);
    QStringList texts;
    for (const PhraseRecord& record : records)
        texts << record.phrase;
    const auto vectors =
        embed_passages(worker, texts, QStringLiteral("Could not evaluate cross-language phrase priority."));
    if (!vectors || vectors->size() != records.size())
        return {};
    // The embedding call may have taken a while, so a cancel made meanwhile is noticed before the
    // scoring starts.
    raise_if_cancelled(cancel);

    // Index 0 is the whole query and the components follow, each paired with its own ceiling. The
    // vectors are only pointed to, so the arguments must outlive this list, as they do within the
    // call.
    std::vector<std::pair<const AlignmentVector*, double>> queries{{&primary_queries.front(), *primary_self_ceiling}};
    for (std::size_t c = 0; c < component_queries.size(); ++c)
        queries.push_back({&component_queries[c], component_self_ceilings[c]});
    const double minus_infinity = -std::numeric_limits<double>::infinity();
    std::vector<std::vector<double>> best(chosen.size(), std::vector<double>(queries.size(), minus_infinity));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto phrase = align_phrase((*vectors)[i], records[i].language, query_language, centers);
        if (!phrase)
            continue;
        for (std::size_t q = 0; q < queries.size(); ++q)
            raise_to(best[records[i].sentence][q], calibrated_similarity(*queries[q].first, *phrase, queries[q].second));
    }

    std::vector<std::pair<double, SentenceKey>> aggregates;
    for (std::size_t s = 0; s < chosen.size(); ++s) {
        const auto& values = best[s];
        // A candidate with no comparable phrase for even one query is left out, since minus
        // infinity would spoil its mean.
        if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }))
            continue;
        // The whole query weighs as much as each component: best values of 0.8, 0.7 and 0.6 give
        // 2.1 / 3 = 0.7.
        aggregates.push_back({text::fsum(std::span<const double>(values)) / static_cast<double>(values.size()),
                              {chosen[s].row_id, chosen[s].text}});
    }
    std::sort(aggregates.begin(), aggregates.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first > b.first;
        return a.second < b.second;
    });
    // A lead can only be measured against a runner-up, so a single remaining candidate wins
    // nothing.
    if (aggregates.size() < 2)
        return {};
    const auto& [top, key] = aggregates[0];
    // Both conditions must hold. A top mean of 0.70 against 0.66 leads by about 0.04, which is
    // enough for a minimum lead of 0.03 but not for 0.05.
    if (top >= limits.minimum_aggregate_score && top - aggregates[1].first >= limits.minimum_lead)
        return {key};
    return {};
}

} // namespace velmoran::semantic_search
