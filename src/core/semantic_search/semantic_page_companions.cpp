/*
 * Finds rows printed in another language on the pages of the anchor rows, then admits those whose
 * passage text proves close to an anchor. The first public function works from the records alone
 * and returns row numbers; the second takes such a set, builds a passage per row, embeds the
 * passages in one batch and compares the vectors. Both group the anchors through the same helper,
 * so an anchor counts only when its language equals the query's and it has a page. An empty result
 * is the normal answer when nothing is left to compare; exceptions report cancellation and worker
 * failures.
 */
#include "core/semantic_search/semantic_page_companions.h"

#include "core/semantic_search/semantic_query_focus.h"
#include "core/semantic_search/semantic_run_text_memo.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_text_quality.h"
#include "core/semantic_worker_client.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace velmoran::semantic_search {

namespace {

// Applied to the score the raw evidence already carries, so a row weak against the query is
// dropped before its similarities are computed.
constexpr double MINIMUM_RAW_FULL_QUERY_SCORE = 0.2;
constexpr double MINIMUM_ANCHOR_SIMILARITY = 0.66;
constexpr double MINIMUM_ANCHOR_LEAD = 0.035;

// Lets one number stored in different ways give one key: 12, 12.0 and the string " 12 " all return
// 12. A fraction such as 12.5, a string such as "12a", a null and a missing key return nothing.
std::optional<qint64> integer_field(const nlohmann::ordered_json& record, const char* key)
{
    const auto found = record.find(key);
    if (found == record.end() || found->is_null())
        return std::nullopt;
    if (found->is_number_integer())
        return found->get<qint64>();
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (std::isfinite(value) && value == std::floor(value))
            return qint64(value);
        return std::nullopt;
    }
    if (found->is_string()) {
        bool ok = false;
        const qint64 value = QString::fromStdString(found->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return value;
    }
    return std::nullopt;
}

// Rows of different sources never share a page; a row without a page number has none.
using PageKey = std::pair<std::optional<qint64>, qint64>;

// A row of source 7 on page 3 gets the key {7, 3}. A missing page number gives no key, but a
// missing source id still does, with an empty first half, so such rows are grouped by page number
// alone.
std::optional<PageKey> page_key(const nlohmann::ordered_json& record)
{
    const std::optional<qint64> page = integer_field(record, "page_number");
    if (!page)
        return std::nullopt;
    return PageKey{integer_field(record, "source_id"), *page};
}

// Must be asked before a row number is cast to std::size_t, since a negative one would turn into a
// huge index.
bool in_index(const ChunkRecords& records, qint64 row)
{
    return row >= 0 && row < qint64(records.size());
}

std::optional<QString> supported_language(const std::optional<QString>& language)
{
    return _normalize_semantic_language(language);
}

// The memo is asked by row number alone, so it must belong to these same records; the validator
// drops one that does not before it gets here.
QString record_language(const ChunkRecords& records, qint64 row, SemanticRunTextMemo* memo = nullptr)
{
    return memo ? memo->record_language(row) : _item_passage_language(records[std::size_t(row)]);
}

// The anchor rows of the query's language with a page, per page in the given order.
std::map<PageKey, std::vector<qint64>> anchors_by_page(const ChunkRecords& records,
                                                       const std::vector<qint64>& anchor_rows,
                                                       const QString& language, SemanticRunTextMemo* memo = nullptr)
{
    std::map<PageKey, std::vector<qint64>> pages;
    for (const qint64 row : anchor_rows) {
        if (!in_index(records, row))
            continue;
        const auto key = page_key(records[std::size_t(row)]);
        if (!key || record_language(records, row, memo) != language)
            continue;
        auto& rows = pages[*key];
        // An anchor given twice is stored once, and the list keeps the caller's order.
        if (std::find(rows.begin(), rows.end(), row) == rows.end())
            rows.push_back(row);
    }
    return pages;
}

// Expects vectors that went through center_and_l2_normalize_embedding: for vectors of length one
// the dot product is the cosine, which the thresholds above are compared with.
double similarity(const AlignmentVector& left, const AlignmentVector& right)
{
    return _embedding_dot(std::span<const double>(left), std::span<const double>(right));
}

} // namespace

std::set<qint64> _parallel_page_candidate_rows(const QString& query, const ChunkRecords& records,
                                               const std::vector<qint64>& anchor_rows,
                                               const std::optional<QString>& query_language, int maximum)
{
    const std::optional<QString> language = supported_language(query_language);
    if (!language)
        return {};
    // A single word has no translated counterpart to align, only broad topical neighbours.
    qsizetype terms = 0;
    // Stopwords do not count, so a query of one stopword and one other word has a single term and
    // returns no candidates.
    for (const QString& token : _fts_ordered_tokens(query))
        terms += _LEXICAL_STOPWORDS().contains(token) ? 0 : 1;
    if (terms < 2)
        return {};

    const auto pages = anchors_by_page(records, anchor_rows, *language);
    if (pages.empty())
        return {};
    // Built from the full anchor list, not from `pages`, so an anchor in another language is not
    // offered as a candidate either.
    const std::set<qint64> anchors(anchor_rows.begin(), anchor_rows.end());
    // A maximum of zero or less still allows one row.
    const std::size_t limit = std::size_t(std::max(1, maximum));
    std::set<qint64> candidates;
    // The scan stops once the limit is reached, so the lowest row numbers win and an early page
    // can use up the whole allowance.
    for (qint64 row = 0; row < qint64(records.size()) && candidates.size() < limit; ++row) {
        if (anchors.contains(row))
            continue;
        const auto key = page_key(records[std::size_t(row)]);
        if (!key || !pages.contains(*key))
            continue;
        const QString row_language = record_language(records, row);
        // A row whose language is not supported is left out here instead of passing merely because
        // it differs from the query's.
        if (supported_language(row_language) && row_language != *language)
            candidates.insert(row);
    }
    return candidates;
}

std::map<qint64, FocusedPassageEvidence> _validated_parallel_page_companions(
    const QString& query, const ChunkRecords& records, const std::vector<qint64>& anchor_rows,
    const std::set<qint64>& candidate_rows, const FocusedPassageEvidenceSink& raw_evidence, SemanticWorker& worker,
    const SemanticLanguageCenters& centers, const std::optional<QString>& query_language,
    const std::optional<QString>& /*model_code*/, const CancelCallback& cancel, SemanticRunTextMemo* memo)
{
    // A memo made for other records or another query would answer with the wrong texts; without it
    // the same values are worked out directly.
    if (memo && !memo->serves(records, query))
        memo = nullptr;
    const std::optional<QString> language = supported_language(query_language);
    if (!language)
        return {};
    const auto pages = anchors_by_page(records, anchor_rows, *language, memo);
    if (pages.empty())
        return {};
    std::set<qint64> candidates;
    for (const qint64 row : candidate_rows) {
        if (in_index(records, row))
            candidates.insert(row);
    }
    if (candidates.empty())
        return {};

    // The candidates need something to be measured against, so the rows in the query's language on
    // the anchor pages join them, the anchors included.
    std::set<qint64> comparison = candidates;
    for (qint64 row = 0; row < qint64(records.size()); ++row) {
        const auto key = page_key(records[std::size_t(row)]);
        if (key && pages.contains(*key) && record_language(records, row, memo) == *language)
            comparison.insert(row);
    }

    struct Passage {
        QString text;
        QString language;
        AlignmentVector vector;
    };
    // Ordered by row, which matters below: texts go out and vectors come back in this map's order.
    std::map<qint64, Passage> passages;
    for (const qint64 row : comparison) {
        raise_if_cancelled(cancel);
        QString text;
        // Uses the passage already found for the row when it has text, and focuses the record
        // afresh only when it does not.
        if (const auto raw = raw_evidence.find(row); raw != raw_evidence.end())
            text = raw->second.passage_text.trimmed();
        if (text.isEmpty())
            text = _focused_result_passage(query, records, row, memo);
        text = normalize_semantic_excerpt_boundary_quotes(text);
        // A row dropped here takes no further part. If that happens to each anchor of a page, no
        // candidate of that page can be admitted.
        if (text.isEmpty() || !is_coherent_semantic_excerpt(text))
            continue;
        // Judged on the passage rather than the record alone, because this language later picks
        // the centre used to normalise the vector.
        const QString passage_language =
            memo ? memo->text_language(row, text) : _item_passage_language(records[std::size_t(row)], text);
        if (!supported_language(passage_language))
            continue;
        passages[row] = {text, passage_language, {}};
    }
    // Spares the worker call when only comparison rows are left.
    const bool any_candidate
        = std::any_of(candidates.begin(), candidates.end(), [&](qint64 row) { return passages.contains(row); });
    if (!any_candidate)
        return {};

    QStringList texts;
    for (const auto& [row, passage] : passages)
        texts.push_back(passage.text);
    std::vector<EmbeddingVector> vectors;
    try {
        // A cancel inside the worker is rethrown as the search's own type, so callers handle one
        // kind of cancel; other exceptions pass through unchanged.
        vectors = worker.embed(texts, false);
    } catch (const SemanticWorkerCancelled&) {
        throw SemanticSearchCancelled();
    }
    // Vectors are matched to rows by position alone, so a wrong count has to stop the run before
    // the loop below reads past the end or pairs wrongly.
    if (vectors.size() != std::size_t(texts.size()))
        throw SemanticSearchError(QStringLiteral("The semantic worker returned a wrong number of vectors."));
    std::size_t index = 0;
    for (auto& [row, passage] : passages) {
        const auto& vector = vectors[index++];
        passage.vector = center_and_l2_normalize_embedding(std::vector<double>(vector.begin(), vector.end()),
                                                           passage.language, centers, false);
    }

    std::map<qint64, FocusedPassageEvidence> companions;
    for (const qint64 row : candidates) {
        raise_if_cancelled(cancel);
        const auto raw = raw_evidence.find(row);
        const auto own = passages.find(row);
        // The result is a copy of the raw evidence, so a candidate without any cannot be returned,
        // even if its passage was embedded.
        if (raw == raw_evidence.end() || own == passages.end())
            continue;
        if (raw->second.full_query_score < MINIMUM_RAW_FULL_QUERY_SCORE)
            continue;
        const auto key = page_key(records[std::size_t(row)]);
        if (!key || !pages.contains(*key))
            continue;
        const std::vector<qint64>& page_anchors = pages.at(*key);

        // The best match among the page's anchors counts. It stays empty when none of them kept a
        // passage, and the candidate is then skipped.
        std::optional<double> anchor_score;
        for (const qint64 anchor : page_anchors) {
            const auto found = passages.find(anchor);
            if (found == passages.end())
                continue;
            const double value = similarity(own->second.vector, found->second.vector);
            anchor_score = anchor_score ? std::max(*anchor_score, value) : value;
        }
        if (!anchor_score)
            continue;

        // The passage must align with the anchor more than with the page's ordinary text, or
        // page co-location alone would admit it.
        std::optional<double> ordinary;
        for (const auto& [other, passage] : passages) {
            if (other == row || passage.language != *language)
                continue;
            if (std::find(page_anchors.begin(), page_anchors.end(), other) != page_anchors.end())
                continue;
            const double value = similarity(own->second.vector, passage.vector);
            ordinary = ordinary ? std::max(*ordinary, value) : value;
        }
        if (*anchor_score < MINIMUM_ANCHOR_SIMILARITY)
            continue;
        // With an ordinary score of 0.67 an anchor score of 0.70 leads by 0.03 and fails, while
        // 0.71 passes. Without any ordinary passage the similarity floor alone decides.
        if (ordinary && *anchor_score < *ordinary + MINIMUM_ANCHOR_LEAD)
            continue;

        // Works on a copy, so the caller's raw evidence stays as it was; the text is replaced by
        // the cleaned one that was embedded.
        FocusedPassageEvidence evidence = raw->second;
        evidence.passage_text = own->second.text;
        evidence.independent_semantic = true;
        evidence.evidence_tier = std::max(1, evidence.evidence_tier);
        evidence.atomic_anchor = false;
        companions[row] = std::move(evidence);
    }
    return companions;
}

} // namespace velmoran::semantic_search
