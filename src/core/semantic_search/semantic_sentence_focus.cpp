/*
 * Picks, for each requested row, the one whole sentence that best answers the query, and records
 * the scores behind the choice. Query views are aligned and grouped first; rows then yield
 * candidate sentences, which the worker embeds in batches and which are reduced at once to
 * similarities. Scoring works from those numbers, and sentence text is read lazily for the steps
 * that need it. Gates, merging, score drops and near-tie ranking then narrow the sentences. Later
 * structures point into earlier ones, so each container must stop growing before addresses into it
 * are taken.
 */
#include "core/semantic_search/semantic_sentence_focus.h"

#include "core/log.h"
#include "core/semantic_directness.h"
#include "core/semantic_passage_focus.h"
#include "core/semantic_search/semantic_phrase_anchors.h"
#include "core/semantic_search/semantic_query_focus.h"
#include "core/semantic_search/semantic_run_text_memo.h"
#include "core/semantic_search/semantic_support_gates.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_text_quality.h"
#include "core/semantic_worker_client.h"
#include "util/text.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_sentence_focus_log(QStringLiteral("core.semantic_search.sentence_focus"));

constexpr int MAXIMUM_ROW_SENTENCES = 8;
constexpr int CONTEXT_SENTENCES = 1;
constexpr int MAXIMUM_DISPLAY_CHARACTERS = 600;
// Also the spacing of the cancel checks while embedding: 300 sentences go out as 128, 128 and 44,
// with a check before each batch.
constexpr int EMBEDDING_BATCH = 128;
// The comparison in counts is strict, so a ceiling of exactly 0.05 is refused as well.
constexpr double MINIMUM_DIVISOR = 0.05;
// How far a near-complete sentence's weakest relation may lie below its full score: at a full
// score of 0.80 the relation bottleneck must reach 0.61.
constexpr double NEAR_COMPLETE_RELATION_DROP = 0.19;
// Joins the two names in the component of a relation view. It has to occur exactly once, with text
// on both sides, for the view to count as a relation.
const QChar RELATION_SEPARATOR(0x241F);

// Ceilings and calibrations are divisors: one near zero would inflate every adaptive score.
bool counts(std::optional<double> value)
{
    // Absent, infinite and not-a-number values fail here too, so a caller may dereference and
    // divide by the optional once this has returned true.
    return value && std::isfinite(*value) && *value > MINIMUM_DIVISOR;
}

// Neumaier's compensated sum: scores of many views must not depend on the order of addition.
class CompensatedSum {
public:
    void add(double value)
    {
        // The branch recovers the low digits lost from whichever operand is smaller in size.
        // Adding 1e16, 1 and -1e16 leaves a running sum of 0 and a compensation of 1, so value()
        // gives 1 where plain addition gives 0. The operations must keep their written order;
        // algebraic simplification would cancel the correction to zero.
        const double total = _sum + value;
        if (std::abs(_sum) >= std::abs(value))
            _compensation += (_sum - total) + value;
        else
            _compensation += (value - total) + _sum;
        _sum = total;
    }
    double value() const { return _sum + _compensation; }

private:
    double _sum = 0.0;
    double _compensation = 0.0;
};

// _embedding_dot of the two vectors, bit for bit; the operands carry norm bounds taken once, so
// that the exact sum need not track the size of every product.
double similarity(const text::ProductOperand& view, const text::ProductOperand& sentence)
{
    return text::fsum_of_products(view, sentence);
}

// Chooses which form of the component gate a query gets. Korean is not counted here, so a Korean
// query goes through the gates for other languages.
bool is_cjk_language(const QString& language)
{
    return language == QLatin1String("ja") || language == QLatin1String("zh");
}

// The aligned query views, sorted by kind. Each `*_at` list runs parallel to its group:
// `weighted[i]` is the same view as `aligned[weighted_at[i]]`. An entry added to a group without
// its position would shift every later pairing.
struct ViewGroups {
    std::vector<AlignmentVector> primary;
    std::vector<AlignmentVector> component;
    std::vector<AlignmentVector> contrast;
    std::vector<AlignmentVector> direct_answer;
    std::vector<AlignmentVector> generic_summary;
    std::vector<std::pair<std::pair<QString, QString>, AlignmentVector>> relation;
    std::vector<std::pair<double, AlignmentVector>> weighted;

    // A view usually sits in `weighted` and in its kind's group: each sentence is compared with
    // every aligned view once, through these positions in `aligned`.
    std::vector<AlignmentVector> aligned;
    // Per aligned view, taken once for the many sentences compared with it.
    std::vector<double> aligned_norm_bounds;
    std::vector<std::size_t> primary_at, component_at, contrast_at, direct_answer_at, generic_summary_at, relation_at,
        weighted_at;
};

// Aligns every view to the query language's center and sorts it by kind. Both input vectors must
// have the same length, which the caller checks. If one view cannot be aligned the whole grouping
// is given up, since scores from the remaining views would not be comparable with the floors and
// weights meant for all of them.
std::optional<ViewGroups> group_views(const std::vector<QueryView>& views,
                                      const std::vector<std::vector<double>>& embeddings,
                                      const SemanticLanguageCenters& centers, const QString& query_language)
{
    ViewGroups groups;
    try {
        for (std::size_t i = 0; i < views.size(); ++i) {
            const QueryView& view = views[i];
            AlignmentVector vector = center_and_l2_normalize_embedding(embeddings[i], query_language, centers, true);
            // The place this view will take in `aligned`, noted before the push at the end of the
            // loop body. A view of a kind not listed below still gets a place and can count
            // through its weight.
            const std::size_t at = groups.aligned.size();
            if (view.kind == QLatin1String("primary")) {
                groups.primary.push_back(vector);
                groups.primary_at.push_back(at);
            } else if (view.kind == QLatin1String("component")) {
                groups.component.push_back(vector);
                groups.component_at.push_back(at);
            } else if (view.kind == QLatin1String("contrast")) {
                groups.contrast.push_back(vector);
                groups.contrast_at.push_back(at);
            } else if (view.kind == QLatin1String("direct_answer")) {
                groups.direct_answer.push_back(vector);
                groups.direct_answer_at.push_back(at);
            } else if (view.kind == QLatin1String("generic_summary")) {
                groups.generic_summary.push_back(vector);
                groups.generic_summary_at.push_back(at);
            } else if (view.kind == QLatin1String("relation") && view.component) {
                // A component that does not split into two non-empty names gives no relation edge,
                // but the view stays aligned and keeps its weight in the full score.
                const QStringList names = view.component->split(RELATION_SEPARATOR);
                if (names.size() == 2 && !names[0].isEmpty() && !names[1].isEmpty()) {
                    groups.relation.push_back({{names[0], names[1]}, vector});
                    groups.relation_at.push_back(at);
                }
            }
            // A negative weight becomes zero, and so does one that is not a number, because
            // std::max returns its first argument when the comparison is false. Such views are
            // left out of the weighted sum and of its divisor alike.
            const double weight = std::max(0.0, view.weight);
            if (weight > 0.0) {
                groups.weighted.push_back({weight, vector});
                groups.weighted_at.push_back(at);
            }
            // Taken before the move on the next line, which leaves `vector` without usable
            // contents. The two lists must stay the same length, as view_similarities reads them
            // by one index.
            groups.aligned_norm_bounds.push_back(text::product_operand(vector).norm_bound);
            groups.aligned.push_back(std::move(vector));
        }
    } catch (const std::exception& error) {
        semantic_sentence_focus_log.exception(LogLevel::Debug, QStringLiteral("Could not align semantic passage-focus query."), error);
        return std::nullopt;
    }
    return groups;
}

// A row's sentences as `_passage_focus_candidates` gave them, kept in place for the whole run:
// everything later points at them rather than copying them.
struct SentenceRow {
    qint64 row_id = 0;
    QString passage_language;
    std::vector<FocusedPassageCandidate> candidates;
};

// A candidate sentence waiting to be scored, held as two pointers into the run's rows. It stays
// valid only while neither the row list nor that row's candidates change.
struct PendingSentence {
    const SentenceRow* row = nullptr;
    const FocusedPassageCandidate* candidate = nullptr;
};

// One sentence's scores against one group of views, read in place from its similarities: an
// exhaustive run scores every sentence of every row, and copies would cost two allocations each.
struct GroupScores {
    // Both pointers may be null, which reads as an empty group. The view owns nothing and lasts
    // only as long as the similarities and the position list it points to.
    const double* similarities = nullptr;
    const std::vector<std::size_t>* at = nullptr;

    std::size_t size() const { return at ? at->size() : 0; }
    bool empty() const { return size() == 0; }
    // Goes through the position list: with positions {2, 5}, index 1 reads similarity 5 of the
    // sentence. There is no range check, so callers test the size first.
    double operator[](std::size_t i) const { return similarities[(*at)[i]]; }
    std::vector<double> values() const
    {
        std::vector<double> result;
        result.reserve(size());
        for (std::size_t i = 0; i < size(); ++i)
            result.push_back((*this)[i]);
        return result;
    }
};

// What the steps read of the directness of a sentence's core: kept apart from the whole evidence,
// which an exhaustive run would otherwise copy for every row.
struct CoreDirectness {
    double score = 0.0;
    qsizetype query_components = 0;
    qsizetype matched_components = 0;
    bool enforced = false;
    bool passes = true;
};

// Where a sentence's component and specificity scores sit among its similarities: the same for
// every sentence of a run. No specificity positions: the sentence has no specificity scores.
struct ScoreLayout {
    const std::vector<std::size_t>* component_at = nullptr;
    const std::vector<std::size_t>* specificity_at = nullptr;
};

// Kept small: an exhaustive run holds one for every sentence of every row, and a block past
// glibc's mmap threshold would be page-faulted afresh by every run. Optional scores are plain
// values with a flag each for the same reason.
struct ScoredSentence {
    const PendingSentence* pending = nullptr;
    const double* similarities = nullptr;
    const ScoreLayout* layout = nullptr;
    qint64 row_id = 0;
    double full_query_score = 0.0;
    double generic_margin = 0.0;

    GroupScores component_scores() const { return {similarities, layout->component_at}; }
    GroupScores specificity_scores() const { return {similarities, layout->specificity_at}; }
    std::optional<double> relation_bottleneck() const { return held(RELATION_BOTTLENECK, _relation_bottleneck); }
    std::optional<double> adaptive_score() const { return held(ADAPTIVE_SCORE, _adaptive_score); }
    std::optional<double> adaptive_component_minimum() const
    {
        return held(ADAPTIVE_COMPONENT_MINIMUM, _adaptive_component_minimum);
    }
    // Setting an absent value clears the flag and zeroes the slot, so a zero in the slot is told
    // apart from a real score of zero only by its flag. Read it through the accessor.
    void set_relation_bottleneck(std::optional<double> value) { hold(RELATION_BOTTLENECK, _relation_bottleneck, value); }
    void set_adaptive_score(std::optional<double> value) { hold(ADAPTIVE_SCORE, _adaptive_score, value); }
    void set_adaptive_component_minimum(std::optional<double> value)
    {
        hold(ADAPTIVE_COMPONENT_MINIMUM, _adaptive_component_minimum, value);
    }

    // Read from the sentence's text only when a step needs them: in an exhaustive run most
    // sentences fall below every floor and are never shown. A cleaned display text that comes
    // out empty leaves the sentence out of every step. The core's directness lives with the
    // reader (SentenceText), which has it only for the sentences that are read.
    mutable std::optional<QString> display_text;
    // Points into the SentenceText that read it, so it must not be followed after that reader is
    // gone. Null means the core has not been assessed yet.
    mutable const CoreDirectness* core_directness = nullptr;

    const QString& passage_language() const { return pending->row->passage_language; }
    // Needs `display_text` to be filled, which SentenceText::display does. Calling it on an unread
    // sentence would dereference an empty optional.
    SentenceKey key() const { return {row_id, *display_text}; }

private:
    // One bit for each optional score, so the values must stay distinct powers of two. A sentence
    // with a relation bottleneck and an adaptive score holds 1 | 2 = 3.
    enum Held : std::uint8_t { RELATION_BOTTLENECK = 1, ADAPTIVE_SCORE = 2, ADAPTIVE_COMPONENT_MINIMUM = 4 };
    std::optional<double> held(Held which, double value) const
    {
        return (_held & which) ? std::optional(value) : std::nullopt;
    }
    void hold(Held which, double& slot, std::optional<double> value)
    {
        _held = std::uint8_t(value ? (_held | which) : (_held & ~which));
        slot = value.value_or(0.0);
    }

    double _relation_bottleneck = 0.0;
    double _adaptive_score = 0.0;
    double _adaptive_component_minimum = 0.0;
    std::uint8_t _held = 0;

public:
    // Last, to share the flags' padding.
    mutable std::optional<bool> near_complete;
};

// The lazily read parts of scored sentences, all for one query.
class SentenceText {
public:
    // Keeps references to the query, its language and the options, and a pointer to the memo, so
    // all of them must outlive the reader. A null memo means that every text is worked out
    // directly.
    SentenceText(SemanticRunTextMemo* memo, const QString& query, const QString& query_language,
                 const SemanticFocusOptions& options)
        : _memo(memo), _query(query), _query_language(query_language), _options(options)
    {
    }

    const QString& display(const ScoredSentence& sentence) const
    {
        // An empty cleaned text is stored like any other. The optional then holds an empty string,
        // which means read and not showable, while an unset optional means not read.
        if (!sentence.display_text) {
            const QString& raw = sentence.pending->candidate->display_text;
            sentence.display_text = _memo ? _memo->cleaned_excerpt(raw) : _normalize_text(clean_query_candidate_text(raw));
        }
        return *sentence.display_text;
    }
    bool shown(const ScoredSentence& sentence) const { return !display(sentence).isEmpty(); }

    const CoreDirectness& core(const ScoredSentence& sentence) const
    {
        // Assesses the core sentence rather than the wider display window, so neighboring
        // sentences shown as context cannot supply missing query words. The result is put in the
        // deque and the sentence keeps its address, so later calls cost only a pointer test.
        if (!sentence.core_directness) {
            const auto summary = [](const DirectnessEvidence& evidence) {
                return CoreDirectness{evidence.score, evidence.query_components.size(),
                                      evidence.matched_components.size(), evidence.enforced, evidence.passes};
            };
            const QString& passage = sentence.pending->candidate->core_sentence_text;
            const QString& passage_language = sentence.passage_language();
            _core_evidence.push_back(
                _memo ? summary(_memo->directness(passage, _query_language, passage_language))
                      : summary(assess_directness(_query, passage, _query_language, passage_language)));
            sentence.core_directness = &_core_evidence.back();
        }
        return *sentence.core_directness;
    }

    bool near_complete(const ScoredSentence& sentence) const
    {
        // Accepts a sentence that misses at most one query component, for queries of at least
        // three: 3 of 4 passes, 2 of 4 does not, and a two-component query does not qualify. The
        // full score must also reach the paraphrase floor, and a relation bottleneck, if there is
        // one, must not trail it by more than the allowed drop. The answer is cached on the
        // sentence.
        if (!sentence.near_complete) {
            const CoreDirectness& evidence = core(sentence);
            const qsizetype components = evidence.query_components;
            sentence.near_complete =
                evidence.enforced && components >= 3 && evidence.matched_components >= components - 1
                && sentence.full_query_score >= _options.minimum_same_language_paraphrase_score
                && (!sentence.relation_bottleneck()
                    || *sentence.relation_bottleneck() >= sentence.full_query_score - NEAR_COMPLETE_RELATION_DROP);
        }
        return *sentence.near_complete;
    }

    // Assesses any given passage, uncached on the sentence. It serves the display window, whose
    // evidence can differ from that of the core sentence returned by core().
    DirectnessEvidence directness(const QString& passage, const QString& passage_language) const
    {
        if (_memo)
            return _memo->directness(passage, _query_language, passage_language);
        return assess_directness(_query, passage, _query_language, passage_language);
    }

private:
    SemanticRunTextMemo* _memo;
    const QString& _query;
    const QString& _query_language;
    const SemanticFocusOptions& _options;
    // A deque keeps each entry where it is while more are added.
    mutable std::deque<CoreDirectness> _core_evidence;
};

// The first smallest and first greatest value, compared as std::min_element and
// std::max_element compare, so that a score that is not a number is placed as it would be there.
std::optional<double> smallest(const GroupScores& values)
{
    if (values.empty())
        return std::nullopt;
    double found = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] < found)
            found = values[i];
    }
    return found;
}

// Requires at least one value, since it reads index 0 at once. The gate that calls it tests for an
// empty group beforehand.
double largest(const GroupScores& values)
{
    double found = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (found < values[i])
            found = values[i];
    }
    return found;
}

std::optional<double> mean(const GroupScores& values)
{
    if (values.empty())
        return std::nullopt;
    CompensatedSum sum;
    for (std::size_t i = 0; i < values.size(); ++i)
        sum.add(values[i]);
    return sum.value() / double(values.size());
}

// The factor by which scores between two languages are expected to differ from scores within one.
// A pair in the same language needs none and gets 1.0 without a lookup. A pair the centers cannot
// answer for gives no value, which leaves the sentence without adaptive scores but does not
// discard it.
std::optional<double> pair_calibration(const SemanticLanguageCenters& centers, const QString& query_language,
                                       const QString& passage_language)
{
    if (passage_language == query_language)
        return 1.0;
    try {
        return centers.pair_calibration(query_language, passage_language);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The similarities of every sentence with every aligned view, `width` to a sentence; a sentence
// that cannot be compared with the views has none.
struct SentenceSimilarities {
    std::size_t width = 0;
    std::vector<double> values;
    std::vector<char> compared;

    // The pointer leads into `values`, so that vector must keep its size while scored sentences
    // exist. With a width of 5, sentence 3 starts at offset 15. Null marks a sentence that could
    // not be compared.
    const double* of(std::size_t sentence) const
    {
        return compared[sentence] ? values.data() + sentence * width : nullptr;
    }
};

// Writes the sentence's similarity with every aligned view to `out`; false when it cannot be
// compared.
bool view_similarities(const PendingSentence& pending, const EmbeddingVector& embedding, const ViewGroups& groups,
                       const SemanticLanguageCenters& centers, double* out)
{
    // Reused across sentences: a run compares many thousands of them.
    thread_local std::vector<double> widened;
    // Kept between calls together with the buffer above, so that each thread reuses its
    // allocations. The contents are overwritten for each sentence and must not be relied on after
    // returning.
    thread_local AlignmentVector sentence;
    try {
        center_and_l2_normalize_into(std::span<const float>(embedding), pending.row->passage_language, centers, false,
                                     sentence, widened);
        // The sentence has just been normalized, so a fixed bound on its norm serves and none has
        // to be measured for each sentence.
        const text::ProductOperand compared{sentence, ALIGNED_NORM_BOUND};
        for (std::size_t v = 0; v < groups.aligned.size(); ++v)
            out[v] = similarity({groups.aligned[v], groups.aligned_norm_bounds[v]}, compared);
        return true;
    } catch (const std::exception&) {
        // The output may be partly written or untouched at this point. The caller stores this
        // result as the sentence's compared flag, and that flag keeps those numbers from being
        // read.
        return false;
    }
}

// Turns one sentence's similarities into its scores without touching its text. `weight_total` must
// be positive, which the caller ensures before anything is embedded. The result points to
// `pending`, `similarities` and `layout`, so all three must stay in place while it is in use.
std::optional<ScoredSentence> score_sentence(const PendingSentence& pending, const double* similarities,
                                             const ViewGroups& groups, const ScoreLayout& layout, double weight_total,
                                             const QString& query_language, const SemanticLanguageCenters& centers,
                                             const SemanticFocusOptions& options)
{
    if (!similarities)
        return std::nullopt;
    ScoredSentence scored;
    scored.row_id = pending.row->row_id;
    scored.pending = &pending;
    scored.similarities = similarities;
    scored.layout = &layout;
    try {
        auto dot = [&](std::size_t at) { return similarities[at]; };
        auto greatest = [&](const std::vector<std::size_t>& positions) {
            double best = -std::numeric_limits<double>::infinity();
            for (const std::size_t at : positions)
                best = std::max(best, dot(at));
            return best;
        };

        // The weighted average over the views: weights 1.0 and 0.5 with similarities 0.8 and 0.6
        // give (0.8 + 0.3) / 1.5, about 0.73. This is the full score that most later gates compare
        // against.
        CompensatedSum weighted;
        for (std::size_t i = 0; i < groups.weighted.size(); ++i)
            weighted.add(groups.weighted[i].first * dot(groups.weighted_at[i]));
        const double s = weighted.value() / weight_total;
        scored.full_query_score = s;

        // The adaptive score relates the best primary similarity to the highest value that can be
        // expected for this query and language pair. A similarity of 0.6 under a ceiling of 0.8
        // and a calibration of 0.9 gives 0.6 / 0.72, about 0.83. Without a usable ceiling or
        // calibration it stays absent.
        const std::optional<double> calibration = pair_calibration(centers, query_language, pending.row->passage_language);
        if (!groups.primary.empty() && counts(options.primary_self_ceiling) && counts(calibration))
            scored.set_adaptive_score(greatest(groups.primary_at) / (*options.primary_self_ceiling * *calibration));

        const GroupScores component_scores = scored.component_scores();

        const auto& ceilings = options.component_self_ceilings;
        // Ceilings are matched to component scores by position, so a different count makes them
        // unusable. One bad ceiling drops the whole minimum; skipping that component would hide
        // what may be the weakest one. Scores 0.6 and 0.4 under ceilings of 0.8, with a
        // calibration of 1, give 0.75 and 0.5, so the minimum is 0.5.
        if (!ceilings.empty() && ceilings.size() == component_scores.size()) {
            const bool all_count = counts(calibration)
                                   && std::all_of(ceilings.begin(), ceilings.end(),
                                                  [](double ceiling) { return counts(ceiling); });
            if (all_count) {
                double minimum = std::numeric_limits<double>::infinity();
                for (std::size_t i = 0; i < ceilings.size(); ++i)
                    minimum = std::min(minimum, component_scores[i] / (ceilings[i] * *calibration));
                scored.set_adaptive_component_minimum(minimum);
            }
        }

        // Missing groups fall back so that the margin stays neutral: without generic-summary views
        // it is 0, and without direct-answer views the full score stands in for them. A positive
        // margin means that the sentence is closer to an answer than to a general summary.
        const double direct_answer = groups.direct_answer.empty() ? s : greatest(groups.direct_answer_at);
        const double generic_summary = groups.generic_summary.empty() ? direct_answer : greatest(groups.generic_summary_at);
        scored.generic_margin = direct_answer - generic_summary;

        // Each relation view becomes an edge between its two names, weighted by this sentence's
        // similarity with it. The bottleneck is absent when the names are too few or not all
        // connected, and the relation gate is then skipped.
        std::vector<RelationEdge> edges;
        for (std::size_t i = 0; i < groups.relation.size(); ++i)
            edges.push_back({groups.relation[i].first, dot(groups.relation_at[i])});
        scored.set_relation_bottleneck(_maximum_relation_bottleneck(edges));
    } catch (const std::exception&) {
        return std::nullopt;
    }

    return scored;
}

// Each batch is compared with the views as soon as it arrives, while its vectors are still in the
// cache, and is then dropped: a run never holds the vectors of all its sentences at once. All
// sentences are compared before any is read as text, so that the views stay in the cache.
// The worker reports a cancel while it waits as its own error; it must stop the search rather
// than turn into an empty focus.
std::optional<SentenceSimilarities> compare_sentences(SemanticWorker& worker, const std::vector<PendingSentence>& pending,
                                                      const ViewGroups& groups, const SemanticLanguageCenters& centers,
                                                      const CancelCallback& cancel)
{
    // All storage is sized before the first batch, so each sentence writes to its own fixed
    // stretch and the order of `pending` is kept.
    SentenceSimilarities similarities;
    similarities.width = groups.aligned.size();
    similarities.values.resize(pending.size() * similarities.width);
    similarities.compared.resize(pending.size());
    for (std::size_t start = 0; start < pending.size(); start += EMBEDDING_BATCH) {
        raise_if_cancelled(cancel);
        const std::size_t end = std::min(pending.size(), start + EMBEDDING_BATCH);
        QStringList texts;
        texts.reserve(qsizetype(end - start));
        for (std::size_t i = start; i < end; ++i)
            texts.push_back(pending[i].candidate->embedding_text);
        std::vector<EmbeddingVector> batch;
        try {
            // The count is checked before any vector is used: with too few vectors, `batch[i -
            // start]` below would read past the end.
            batch = worker.embed(texts, false);
            if (batch.size() != std::size_t(texts.size()))
                throw SemanticWorkerError(QStringLiteral("The semantic worker returned a wrong number of vectors."));
        } catch (const SemanticWorkerCancelled&) {
            throw SemanticSearchCancelled();
        } catch (const SemanticSearchCancelled&) {
            // Passed on ahead of the general handler below, which would otherwise turn a cancelled
            // search into an ordinary failure and let the run go on.
            throw;
        } catch (const std::exception& error) {
            // One failed batch gives up the whole focus, including the batches already compared.
            // The caller then returns an empty map, and since no sink has been written at this
            // stage the caller's data is unchanged.
            semantic_sentence_focus_log.exception(LogLevel::Debug, QStringLiteral("Could not rerank semantic passage sentences."), error);
            return std::nullopt;
        }
        // A vector that cannot be aligned costs only its own sentence: its flag stays false while
        // the rest of the batch goes on.
        for (std::size_t i = start; i < end; ++i)
            similarities.compared[i] = view_similarities(pending[i], batch[i - start], groups, centers,
                                                         similarities.values.data() + i * similarities.width);
    }
    // Catches a cancel that arrived during the last batch, after the loop's own check.
    raise_if_cancelled(cancel);
    return similarities;
}

// Ties an accepted sentence to its anchor flag, so that the evidence step need not look the anchor
// up again.
struct Measurement {
    const ScoredSentence* sentence = nullptr;
    bool atomic_anchor = false;
};

// The passage language travels beside the sentence because the phrase check made after merging
// needs it.
struct AcceptedEntry {
    AcceptedFocusSentence sentence;
    QString passage_language;
};

} // namespace

// Returns the display text chosen for each row; a row whose sentences were all refused has no
// entry. Mismatched views and embeddings, views that cannot be aligned, no positive weight, no
// candidate or a worker failure while embedding give an empty map. Cancellation is thrown. The
// sinks are optional, and raw evidence is written before the gates, so it can name rows that the
// returned map does not.
std::map<qint64, QString> _semantic_focus_passages(const QString& query, const ChunkRecords& records,
                                                   const std::vector<qint64>& row_ids, SemanticWorker& worker,
                                                   const SemanticLanguageCenters& centers,
                                                   const QString& query_language,
                                                   const std::vector<QueryView>& query_views,
                                                   const std::vector<std::vector<double>>& query_embeddings,
                                                   const CancelCallback& cancel, const SemanticFocusOptions& options,
                                                   const SemanticFocusSinks& sinks, SemanticRunTextMemo* memo)
{
    // A memo built for other records or another query would return texts and directness that do
    // not belong to this run. It is dropped, and everything is worked out directly.
    if (memo && !memo->serves(records, query))
        memo = nullptr;
    if (query_views.size() != query_embeddings.size())
        return {};
    const std::optional<ViewGroups> groups = group_views(query_views, query_embeddings, centers, query_language);
    if (!groups)
        return {};
    CompensatedSum weights;
    for (const auto& entry : groups->weighted)
        weights.add(entry.first);
    const double weight_total = weights.value();
    // Written as a negation so that a total that is not a number is refused as well. Each full
    // score is divided by this total.
    if (!(weight_total > 0.0))
        return {};

    // Whole sentences only: a clause scored alone could carry the query's words without the
    // sentence the user reads doing so.
    // Rows are numbered 0..records.size()-1, so a row's place in `rows` is found by its number;
    // ids outside that range are only remembered as seen. Four bytes a row keep the table small
    // enough to stay in the cache while rows are asked for in ranking order.
    constexpr std::uint32_t UNSEEN = std::numeric_limits<std::uint32_t>::max();
    // The two largest values serve as markers, so real slots must stay below them. `rows` holds at
    // most one entry for each record, so the length check that follows is enough to keep slots and
    // markers apart.
    constexpr std::uint32_t NO_SENTENCES = UNSEEN - 1;
    if (records.size() >= NO_SENTENCES)
        throw std::length_error("Too many passages for one sentence focus.");
    std::vector<std::uint32_t> row_slots(records.size(), UNSEEN);
    QSet<qint64> seen_outside;
    std::vector<SentenceRow> rows;
    {
        std::size_t expected = std::min(row_ids.size(), records.size());
        // A negative bound reserves nothing. The reservation only saves reallocations: addresses
        // into `rows` are taken after the loop that fills it.
        if (options.maximum_candidates)
            expected = std::min(expected, std::size_t(std::max(0LL, *options.maximum_candidates)));
        rows.reserve(expected);
    }
    for (const qint64 row_id : row_ids) {
        const bool inside = row_id >= 0 && row_id < qint64(records.size());
        if (inside ? row_slots[std::size_t(row_id)] != UNSEEN : seen_outside.contains(row_id))
            continue;
        // Marked before the language and the candidates are looked at, so a repeated id is skipped
        // even when its first visit found nothing. The mark is replaced by a real slot only when
        // sentences remain.
        if (inside)
            row_slots[std::size_t(row_id)] = NO_SENTENCES;
        else
            seen_outside.insert(row_id);
        raise_if_cancelled(cancel);
        if (!inside)
            continue;
        const std::optional<QString> language = _normalize_semantic_language(
            memo ? memo->record_language(row_id) : _item_passage_language(records[std::size_t(row_id)]));
        if (!language)
            continue;
        std::vector<FocusedPassageCandidate> candidates = _passage_focus_candidates(
            query, records, row_id, MAXIMUM_ROW_SENTENCES, CONTEXT_SENTENCES, MAXIMUM_DISPLAY_CHARACTERS, memo);
        // Keeps a candidate only if the text to be embedded is the whole core sentence, apart from
        // what normalization evens out. A candidate with empty text goes too. The raw comparison
        // comes first so that identical texts need no second normalization.
        std::erase_if(candidates, [](const FocusedPassageCandidate& candidate) {
            const QString embedding = _normalize_text(candidate.embedding_text);
            return embedding.isEmpty()
                   || (candidate.embedding_text != candidate.core_sentence_text
                       && embedding != _normalize_text(candidate.core_sentence_text));
        });
        if (!candidates.empty()) {
            // The current size is the index that the row added on the next line will get, so the
            // two lines must keep this order.
            row_slots[std::size_t(row_id)] = std::uint32_t(rows.size());
            rows.push_back({row_id, *language, std::move(candidates)});
        }
        // With as many rows holding sentences as the bound takes, it takes the first sentence of
        // each of them and nothing of any later row: those rows' candidates are not worked out.
        if (options.maximum_candidates && static_cast<long long>(rows.size()) >= *options.maximum_candidates)
            break;
    }
    // From here on `rows` must not change: `pending` takes addresses of its rows and of their
    // candidates, and adding a row could move them all. The positions are drawn across the rows in
    // turn, so a bound on the candidates does not spend itself on the first row's sentences.
    std::vector<PendingSentence> pending;
    {
        std::vector<std::size_t> sizes;
        sizes.reserve(rows.size());
        for (const SentenceRow& row : rows)
            sizes.push_back(row.candidates.size());
        const auto positions = _round_robin_positions(
            sizes, options.maximum_candidates ? *options.maximum_candidates : std::numeric_limits<long long>::max());
        pending.reserve(positions.size());
        for (const auto& [row, depth] : positions)
            pending.push_back({&rows[row], &rows[row].candidates[depth]});
    }
    if (pending.empty())
        return {};

    const std::optional<SentenceSimilarities> similarities = compare_sentences(worker, pending, *groups, centers, cancel);
    if (!similarities)
        return {};

    // Chooses what the specificity gate compares with the full score: contrast views if there are
    // any, otherwise the components. With two or more relation views there is no such group, and
    // that gate is left open for the relation gate to decide. The layout is shared by address and
    // must outlive `scored`.
    const ScoreLayout layout{&groups->component_at,
                             groups->relation.size() >= 2 ? nullptr
                             : groups->contrast.empty()   ? &groups->component_at
                                                          : &groups->contrast_at};
    std::vector<ScoredSentence> scored;
    scored.reserve(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (auto sentence = score_sentence(pending[i], similarities->of(i), *groups, layout, weight_total, query_language,
                                           centers, options))
            scored.push_back(std::move(*sentence));
    }
    const SentenceText text(memo, query, query_language, options);

    // Records the best readable sentence of each row whether or not it passes the gates below. An
    // entry already in the sink is replaced only by a higher score, so several calls can share one
    // sink.
    if (sinks.raw_evidence) {
        // A row's evidence is replaced by each later shown sentence that scores higher than the
        // evidence it holds, so what stays is its first shown sentence of the highest score, if
        // that beats what the sink held before. Trying the sentences best first reads the text
        // of only as many as it takes to find a shown one; a score that is not a number defeats
        // the ordering, and then the sentences are walked in turn.
        // The sentences are grouped by row (a counting sort keeps each row's in scored order) and
        // the rows walked by ascending id, so the sink is read and written in key order. Each
        // carries its score along, so that ordering a row reads no sentence it does not keep.
        struct RowSentence {
            double score;
            const ScoredSentence* sentence;
        };
        // Subtracting the start of `rows` from the sentence's row pointer gives the row's index,
        // which holds because every pending pointer leads into that one vector.
        const auto row_index = [&](const ScoredSentence& sentence) {
            return std::size_t(sentence.pending->row - rows.data());
        };
        // Counts are stored one place to the right so that the running sum turns them into start
        // offsets. Rows with 2, 0 and 1 sentences give {0, 2, 0, 1} and then {0, 2, 2, 3}: row 1
        // is empty because its start equals the next one.
        std::vector<std::size_t> starts(rows.size() + 1, 0);
        for (const ScoredSentence& sentence : scored)
            ++starts[row_index(sentence) + 1];
        std::partial_sum(starts.begin(), starts.end(), starts.begin());
        std::vector<RowSentence> grouped(scored.size());
        {
            // A moving copy of the start offsets. `starts` itself must stay unchanged, as the walk
            // below reads each row's range from it.
            std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
            for (const ScoredSentence& sentence : scored)
                grouped[next[row_index(sentence)]++] = {sentence.full_query_score, &sentence};
        }
        auto& sink = *sinks.raw_evidence;
        // Everything before the cursor has a smaller key than the row at hand.
        auto cursor = sink.begin();
        for (std::size_t row_number = 0; row_number < row_slots.size(); ++row_number) {
            // Both markers are larger than any real index, so the single comparison with the row
            // count filters out rows that were not seen and rows without sentences.
            const std::size_t slot = row_slots[row_number];
            if (slot >= rows.size() || starts[slot] == starts[slot + 1])
                continue;
            const std::span<RowSentence> sentences(grouped.data() + starts[slot], grouped.data() + starts[slot + 1]);
            const qint64 row_id = qint64(row_number);
            // Searches only when the cursor has fallen behind. With sink keys 2 and 9 and row 5 at
            // hand, it moves from 2 to 9, which is also the right hint for inserting 5.
            if (cursor != sink.end() && cursor->first < row_id)
                cursor = sink.lower_bound(row_id);
            const bool sunk = cursor != sink.end() && cursor->first == row_id;
            std::optional<double> held;
            if (sunk)
                held = cursor->second.full_query_score;
            const bool ordered = !(held && std::isnan(*held))
                                 && std::none_of(sentences.begin(), sentences.end(),
                                                 [](const RowSentence& s) { return std::isnan(s.score); });
            const ScoredSentence* kept = nullptr;
            if (ordered) {
                // Stability matters for equal scores: the sentence that came first in `scored`
                // stays first and is the one kept.
                std::stable_sort(sentences.begin(), sentences.end(),
                                 [](const RowSentence& a, const RowSentence& b) { return a.score > b.score; });
                for (const RowSentence& candidate : sentences) {
                    // Scores only fall from here on, so once the held score is reached no later
                    // sentence can win. An equal score does not replace what the sink holds.
                    if (held && *held >= candidate.score)
                        break;
                    if (text.shown(*candidate.sentence)) {
                        kept = candidate.sentence;
                        break;
                    }
                }
            } else {
                // The fallback compares each sentence with the one currently kept. A comparison
                // with a value that is not a number is false, so such a score neither blocks a
                // replacement nor is itself passed over.
                for (const RowSentence& candidate : sentences) {
                    const std::optional<double> current = kept ? std::optional(kept->full_query_score) : held;
                    if (current && *current >= candidate.score)
                        continue;
                    if (text.shown(*candidate.sentence))
                        kept = candidate.sentence;
                }
            }
            if (!kept)
                continue;
            const ScoredSentence& sentence = *kept;
            FocusedPassageEvidence evidence;
            evidence.full_query_score = sentence.full_query_score;
            evidence.component_scores = sentence.component_scores().values();
            evidence.component_bottleneck = smallest(sentence.component_scores());
            evidence.relation_bottleneck = sentence.relation_bottleneck();
            // The directness score describes the core sentence, while the token evidence set below
            // describes the whole display text, so the two can cover different amounts of text.
            evidence.directness_score = text.core(sentence).score;
            evidence.passage_text = *sentence.display_text;
            evidence.adaptive_score = sentence.adaptive_score();
            evidence.adaptive_component_bottleneck = sentence.adaptive_component_minimum();
            evidence.token_evidence = text.directness(*sentence.display_text, sentence.passage_language()).token_evidence;
            // Either way the cursor ends just behind this row's key, as the next row of the walk
            // expects. Replacing in place avoids a second lookup, and the insertion uses the
            // cursor as its hint.
            if (sunk) {
                cursor->second = std::move(evidence);
                ++cursor;
            } else {
                cursor = std::next(sink.emplace_hint(cursor, row_id, std::move(evidence)));
            }
        }
    }

    std::set<SentenceKey> atomic_anchors;
    // With this option set, the display text of every scored sentence is read, and those that come
    // out empty are left out of the check. Without it the set stays empty and the loop below does
    // not read text to look for anchors.
    if (options.minimum_cross_language_atomic_anchor_score) {
        std::vector<PhraseCheckSentence> checks;
        for (const ScoredSentence& sentence : scored)
            if (text.shown(sentence))
                checks.push_back({sentence.row_id, sentence.full_query_score, sentence.passage_language(),
                                  *sentence.display_text});
        atomic_anchors = _cross_language_atomic_anchor_rows(checks, query, worker, centers, query_language,
                                                            groups->primary, options.primary_self_ceiling,
                                                            options.minimum_cross_language_atomic_anchor_score,
                                                            cancel);
    }

    const bool cjk_query = is_cjk_language(query_language);
    std::vector<const ScoredSentence*> accepted;
    std::map<SentenceKey, std::vector<Measurement>> measurements;
    for (const ScoredSentence& sentence : scored) {
        // Skips only sentences already known to be empty. An unread text is left alone, so that
        // sentences refused by their scores need not be cleaned.
        if (sentence.display_text && sentence.display_text->isEmpty())
            continue;
        const double s = sentence.full_query_score;
        // Anchors are found only among sentences whose text was read.
        const bool atomic = !atomic_anchors.empty() && text.shown(sentence) && atomic_anchors.contains(sentence.key());
        const GroupScores specificity = sentence.specificity_scores();

        bool component_gate = true;
        if (cjk_query && specificity.size() >= 2 && options.maximum_cjk_segment_drop) {
            // For Japanese and Chinese the weakest part must stay near the full score: at 0.80
            // with an allowed drop of 0.10 it has to reach 0.70. A negative drop counts as zero.
            component_gate = *smallest(specificity) >= s - std::max(0.0, *options.maximum_cjk_segment_drop);
        } else if (!cjk_query && !specificity.empty() && options.minimum_specificity_gain >= 0.0) {
            // A sentence that matches one part as well as the whole query may be about that part
            // alone, so the full score must exceed the best part by the required gain. At 0.70
            // against 0.66 a required gain of 0.03 is met. A strong full score or a near-complete
            // match also passes, and the match is tested last because it reads text. A negative
            // gain setting turns the gate off.
            component_gate = s >= options.strong_component_consensus_score
                             || s - largest(specificity)
                                    >= options.minimum_specificity_gain
                             || text.near_complete(sentence);
        }
        // An absolute floor on top of the relative one above: parts that are all equally weak pass
        // the drop test but fail here.
        if (cjk_query && options.minimum_cjk_component_score && sentence.component_scores().size() >= 2)
            component_gate = component_gate && *smallest(sentence.component_scores()) >= *options.minimum_cjk_component_score;

        // Open unless there is both a bottleneck and a limit. With a full score of 0.75 and a drop
        // of 0.15, the weakest needed relation must reach 0.60, unless the sentence is a
        // near-complete match.
        bool relation_gate = true;
        if (sentence.relation_bottleneck() && options.maximum_relation_drop)
            relation_gate = *sentence.relation_bottleneck() >= s - std::max(0.0, *options.maximum_relation_drop)
                            || text.near_complete(sentence);

        // When the anchor option is set, a sentence in another language than the query passes only
        // as an atomic anchor. Sentences in the query's language are not held to this.
        const bool atomic_gate = !options.minimum_cross_language_atomic_anchor_score
                                 || sentence.passage_language() == query_language || atomic;
        if (!component_gate || !relation_gate || !atomic_gate)
            continue;

        // An anchor is excused from the plain score floor, but not from the adaptive floors that
        // follow. The negated comparison also refuses a score that is not a number.
        if (!(s >= options.minimum_score || atomic))
            continue;
        // An absent adaptive score fails the floor, so a language pair without calibration is
        // refused here rather than let through unmeasured.
        if (options.minimum_adaptive_passage_score
            && !(sentence.adaptive_score() && *sentence.adaptive_score() >= *options.minimum_adaptive_passage_score))
            continue;
        // With the cross-language flag set, this floor leaves sentences in the query's own
        // language alone. For the others an absent minimum counts as a failure.
        if (options.minimum_adaptive_component_score
            && !(options.adaptive_component_cross_language_only && sentence.passage_language() == query_language)
            && !(sentence.adaptive_component_minimum()
                 && *sentence.adaptive_component_minimum() >= *options.minimum_adaptive_component_score))
            continue;
        if (!text.shown(sentence))
            continue;
        // What the shown sentence's evidence reads later.
        text.near_complete(sentence);
        accepted.push_back(&sentence);
        // Grouped by row and shown text, so that several core sentences with one display window
        // end up together. The evidence step later picks the strongest of them.
        measurements[sentence.key()].push_back({&sentence, atomic});
    }

    // Two core sentences can share one display window; the window is shown once.
    std::vector<AcceptedEntry> merged;
    std::map<SentenceKey, std::size_t> merged_positions;
    for (const ScoredSentence* sentence : accepted) {
        const auto found = merged_positions.find(sentence->key());
        if (found == merged_positions.end()) {
            merged_positions[sentence->key()] = merged.size();
            merged.push_back({{sentence->row_id, sentence->full_query_score, sentence->generic_margin,
                               mean(sentence->component_scores()), sentence->adaptive_score(), *sentence->display_text},
                              sentence->passage_language()});
            continue;
        }
        // The score, margin and component mean are replaced together so that they describe one
        // sentence; the margin decides between equal scores. The adaptive score is raised
        // separately below and may come from a different sentence sharing the window.
        AcceptedFocusSentence& entry = merged[found->second].sentence;
        if (std::pair(sentence->full_query_score, sentence->generic_margin)
            > std::pair(entry.full_query_score, entry.generic_margin)) {
            entry.full_query_score = sentence->full_query_score;
            entry.generic_margin = sentence->generic_margin;
            entry.component_mean = mean(sentence->component_scores());
        }
        if (sentence->adaptive_score() && (!entry.adaptive_score || *sentence->adaptive_score() > *entry.adaptive_score))
            entry.adaptive_score = sentence->adaptive_score();
    }

    if (!merged.empty() && options.maximum_score_drop) {
        double best = -std::numeric_limits<double>::infinity();
        for (const auto& entry : merged)
            best = std::max(best, entry.sentence.full_query_score);
        // Measured against the best sentence over all rows, not within a row: with a best of 0.82
        // and a drop of 0.05, everything below 0.77 goes, and a row can lose its only sentence.
        const double floor = best - std::max(0.0, *options.maximum_score_drop);
        std::erase_if(merged, [&](const AcceptedEntry& entry) { return entry.sentence.full_query_score < floor; });
    }

    if (!merged.empty() && options.minimum_adaptive_passage_score && options.maximum_adaptive_passage_drop) {
        double best = -std::numeric_limits<double>::infinity();
        for (const auto& entry : merged) {
            if (entry.sentence.adaptive_score)
                best = std::max(best, *entry.sentence.adaptive_score);
        }
        // The relative floor can only tighten the absolute one. With a minimum of 0.60, a best of
        // 0.90 and a drop of 0.20 the floor is 0.70; with a best of 0.75 it stays at 0.60.
        const double floor = std::max(*options.minimum_adaptive_passage_score,
                                      best - std::max(0.0, *options.maximum_adaptive_passage_drop));
        std::erase_if(merged, [&](const AcceptedEntry& entry) {
            return !entry.sentence.adaptive_score || *entry.sentence.adaptive_score < floor;
        });
    }

    // Under an adaptive floor the calibrated scores already decide; the phrase priority would
    // only second-guess them.
    if (!merged.empty() && !options.minimum_adaptive_passage_score && !options.minimum_adaptive_component_score) {
        std::vector<PhraseCheckSentence> checks;
        for (const auto& entry : merged)
            checks.push_back({entry.sentence.row_id, entry.sentence.full_query_score, entry.passage_language,
                              entry.sentence.display_text});
        const std::set<SentenceKey> chosen = _cross_language_discriminative_phrase_priority(
            checks, worker, centers, query_language, groups->primary, options.primary_self_ceiling,
            groups->component, options.component_self_ceilings, cancel);
        const auto is_key = [&](const AcceptedEntry& entry, const SentenceKey& key) {
            return SentenceKey(entry.sentence.row_id, entry.sentence.display_text) == key;
        };
        // A key that names no accepted sentence must not empty the focus.
        if (!chosen.empty()
            && std::any_of(merged.begin(), merged.end(), [&](const auto& entry) { return is_key(entry, *chosen.begin()); })) {
            // From here the focus is reduced to a single sentence of a single row, and that row's
            // id is reported to the precision sink. If the set holds several keys, only the first
            // in key order is considered.
            const SentenceKey key = *chosen.begin();
            std::erase_if(merged, [&](const AcceptedEntry& entry) { return !is_key(entry, key); });
            if (sinks.precision)
                sinks.precision->insert(key.first);
        }
    }

    // Built in the order of `merged`, so that one index serves this list and the ranks returned
    // for it.
    std::vector<AcceptedFocusSentence> ranked_input;
    for (const auto& entry : merged)
        ranked_input.push_back(entry.sentence);
    const std::vector<NearTieRank> ranks = _near_tied_passage_ranks(ranked_input);

    // Each row shows its best-placed sentence.
    std::map<qint64, std::size_t> winners;
    // Smaller is better, and the tier comes first: rank 2 of tier 0 beats rank 0 of tier 1. The
    // comparison below is strict, so an earlier sentence is not displaced by an equal one.
    const auto placement = [&](std::size_t i) {
        return std::tuple(ranks[i].tier, ranks[i].rank, -ranked_input[i].full_query_score);
    };
    for (std::size_t i = 0; i < ranked_input.size(); ++i) {
        const auto found = winners.find(ranked_input[i].row_id);
        if (found == winners.end() || placement(i) < placement(found->second))
            winners[ranked_input[i].row_id] = i;
    }

    // Stays empty when the worker gives no spec. The near-complete check is then given no model
    // code, and the allowance for short phrases across languages is off.
    const QString model_code = worker.spec() ? to_string(worker.spec()->code) : QString();
    const int component_count = int(meaningful_query_components(query, query_language).size());
    std::map<qint64, QString> result;
    for (const auto& [row_id, index] : winners) {
        const AcceptedFocusSentence& winner = ranked_input[index];
        result[row_id] = winner.display_text;
        if (sinks.scores)
            (*sinks.scores)[row_id] = {ranks[index].tier, ranks[index].rank, winner.full_query_score};
        if (!sinks.evidence)
            continue;

        // The key is present because each merged entry was made from an accepted sentence that was
        // recorded under the same row and text. The strongest member supplies the evidence; among
        // equal scores the first one accepted is kept.
        const auto& members = measurements.at({row_id, winner.display_text});
        const Measurement* best = &members.front();
        for (const Measurement& member : members) {
            if (member.sentence->full_query_score > best->sentence->full_query_score)
                best = &member;
        }
        const ScoredSentence& m = *best->sentence;
        const bool single = _single_component_semantic_support(component_count, m.adaptive_score(), m.generic_margin);
        MultiComponentSupport multi_input;
        multi_input.component_count = component_count;
        multi_input.component_scores = m.component_scores().values();
        multi_input.relation_bottleneck = m.relation_bottleneck();
        multi_input.full_query_score = m.full_query_score;
        multi_input.adaptive_component_bottleneck = m.adaptive_component_minimum();
        multi_input.query_language = query_language;
        multi_input.passage_language = m.passage_language();
        multi_input.allow_short_cross_language_phrase = model_code == QLatin1String("E5L_QINT8");
        const bool multi = _multi_component_semantic_support(multi_input);

        // Assesses the text that is actually shown. The near-complete and numeric checks below
        // take their component and token evidence from it, while the near-complete candidate flag
        // comes from the core sentence.
        const DirectnessEvidence visible
            = text.directness(winner.display_text, m.passage_language());
        NearCompleteSupport near_input;
        if (!model_code.isEmpty())
            near_input.model_code = model_code;
        // Can be dereferenced because the gate loop filled it for every accepted sentence. The
        // same call also made sure that `core_directness` is set, which is followed further down.
        near_input.near_complete_candidate = *m.near_complete;
        near_input.component_count = int(visible.query_components.size());
        near_input.matched_component_count = int(visible.matched_components.size());
        near_input.component_coverage = visible.coverage;
        near_input.token_evidence = visible.token_evidence;
        near_input.adaptive_score = m.adaptive_score();
        near_input.adaptive_component_bottleneck = m.adaptive_component_minimum();
        near_input.generic_margin = m.generic_margin;
        near_input.relation_bottleneck = m.relation_bottleneck();
        near_input.full_query_score = m.full_query_score;
        const bool near_complete = _same_language_near_complete_semantic_support(near_input);

        NumericAnchoredSupport numeric_input;
        numeric_input.query_components = visible.query_components;
        numeric_input.token_evidence = visible.token_evidence;
        numeric_input.component_scores = m.component_scores().values();
        numeric_input.full_query_score = m.full_query_score;
        numeric_input.adaptive_passage_score = m.adaptive_score();
        numeric_input.query_language = query_language;
        numeric_input.passage_language = m.passage_language();
        const bool numeric = _numeric_anchored_cross_language_semantic_support(numeric_input);

        const CoreDirectness& core = *m.core_directness;
        // Decides whether the sentence stands on its own meaning. Where directness is enforced,
        // single- or multi-component support does not make up for a failed core: only an anchor,
        // near-complete or numeric support does. Where it is not enforced, either kind of
        // component support is enough.
        const bool independent = (core.enforced && core.passes) || best->atomic_anchor || near_complete || numeric
                                 || (!core.enforced && (single || multi));

        FocusedPassageEvidence evidence;
        evidence.full_query_score = m.full_query_score;
        evidence.component_scores = m.component_scores().values();
        evidence.component_bottleneck = smallest(m.component_scores());
        evidence.relation_bottleneck = m.relation_bottleneck();
        evidence.directness_score = core.score;
        evidence.evidence_tier = ranks[index].tier;
        evidence.candidate_rank = ranks[index].rank;
        evidence.passage_text = winner.display_text;
        evidence.independent_semantic = independent;
        evidence.adaptive_score = m.adaptive_score();
        evidence.adaptive_component_bottleneck = m.adaptive_component_minimum();
        evidence.atomic_anchor = best->atomic_anchor;
        evidence.token_evidence = visible.token_evidence;
        (*sinks.evidence)[row_id] = std::move(evidence);
    }
    return result;
}

// Groups sentences whose scores are nearly equal into tiers and orders each tier by finer
// measures. Tiers and ranks count from 0, best first. The result keeps the order of the input, and
// empty input gives an empty result.
std::vector<NearTieRank> _near_tied_passage_ranks(const std::vector<AcceptedFocusSentence>& sentences)
{
    std::vector<std::size_t> order(sentences.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return sentences[a].full_query_score > sentences[b].full_query_score;
    });

    std::vector<std::vector<std::size_t>> tiers;
    double anchor = 0.0;
    for (const std::size_t i : order) {
        // Measured from the tier's anchor, not the previous member, so small steps cannot chain
        // a tier far below its best sentence.
        if (tiers.empty() || sentences[i].full_query_score < anchor - _FOCUSED_PASSAGE_NEAR_TIE_WINDOW) {
            // With a window of 0.02, scores 0.80, 0.79 and 0.775 make two tiers: 0.79 joins the
            // tier anchored at 0.80, but 0.775 lies below 0.78 and opens the next one, although it
            // is within 0.02 of 0.79.
            tiers.push_back({});
            anchor = sentences[i].full_query_score;
        }
        tiers.back().push_back(i);
    }

    std::vector<NearTieRank> result(sentences.size());
    for (std::size_t tier = 0; tier < tiers.size(); ++tier) {
        auto members = tiers[tier];
        // Component means are used only if every member has one. Comparing some pairs by mean and
        // others by score could make the order contradict itself, which std::sort does not allow.
        const bool by_components = std::all_of(members.begin(), members.end(),
                                               [&](std::size_t i) { return sentences[i].component_mean.has_value(); });
        std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            const auto& left = sentences[a];
            const auto& right = sentences[b];
            if (by_components && *left.component_mean != *right.component_mean)
                return *left.component_mean > *right.component_mean;
            if (left.full_query_score != right.full_query_score)
                return left.full_query_score > right.full_query_score;
            if (left.generic_margin != right.generic_margin)
                return left.generic_margin > right.generic_margin;
            // The input position settles full ties, so the order is complete and does not depend
            // on how the sort treats equal elements.
            return a < b;
        });
        for (std::size_t rank = 0; rank < members.size(); ++rank)
            result[members[rank]] = {int(tier), int(rank)};
    }
    return result;
}

// Finds how strong the weakest link must be when all names are joined by their strongest
// relations, by growing a maximum spanning tree. For A-B 0.9, A-C 0.7 and B-C 0.6 it takes the
// first two, which already connect everything, and returns 0.7; the weak B-C relation does no
// harm.
std::optional<double> _maximum_relation_bottleneck(const std::vector<RelationEdge>& pairs)
{
    std::map<QString, QString> parent;
    for (const auto& [names, score] : pairs) {
        parent.emplace(names.first, names.first);
        parent.emplace(names.second, names.second);
    }
    const std::size_t nodes = parent.size();
    // Two names have a single link, so there is no chain to judge and no bottleneck is given.
    if (nodes < 3)
        return std::nullopt;

    std::vector<RelationEdge> edges = pairs;
    std::stable_sort(edges.begin(), edges.end(), [](const RelationEdge& a, const RelationEdge& b) {
        if (a.second != b.second)
            return a.second > b.second;
        // Equal scores are ordered by their names, so the edges are tried in the same order
        // however the relations were listed.
        return a.first < b.first;
    });
    // Finds the representative of a name's group, then points the names passed on the way straight
    // at it so that later lookups are short. Every name must already be in `parent`: a missing one
    // would be added with an empty parent.
    const auto root = [&](QString name) {
        QString top = name;
        while (parent[top] != top)
            top = parent[top];
        while (parent[name] != top) {
            QString next = parent[name];
            parent[name] = top;
            name = next;
        }
        return top;
    };
    std::vector<double> recorded;
    for (const auto& [names, score] : edges) {
        const QString first = root(names.first);
        const QString second = root(names.second);
        // Both names are already connected through stronger edges, so this one would only close a
        // loop and must not lower the bottleneck.
        if (first == second)
            continue;
        parent[second] = first;
        recorded.push_back(score);
        if (recorded.size() == nodes - 1)
            break;
    }
    // Joining n names takes n - 1 edges. With only A-B and C-D there are four names but two edges,
    // so the query's relations do not form one whole and no bottleneck is reported.
    if (recorded.size() != nodes - 1)
        return std::nullopt;
    return *std::min_element(recorded.begin(), recorded.end());
}

} // namespace velmoran::semantic_search
