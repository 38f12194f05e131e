/*
 * Splits text into chunks within a model's token limit, shortens text to a token budget and counts
 * query tokens. chunk and chunk_many settle the sizes with clamp_chunk_sizes, encode the text and
 * pass both to cut_chunks, which turns token spans into lists of possible cuts and walks over
 * them. Sentence cuts are preferred to word cuts, and word cuts to cluster cuts. The tokenizer
 * keeps its settings between calls, so each method that encodes clears truncation and padding
 * first.
 */
#include "core/semantic_sentence_boundaries.h"
#include "core/semantic_worker.h"

#include "util/text.h"

#include <QChar>

#include <algorithm>

namespace velmoran::semantic_worker {

namespace {

constexpr int MIN_CHUNK_TOKENS = 8;
constexpr int MAX_CHUNK_BATCH = 64;
constexpr char32_t ZWJ = 0x200D;

[[noreturn]] void fail(const QString& message)
{
    throw SemanticRuntimeError(message);
}

bool is_mark(char32_t c)
{
    const auto category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
           || category == QChar::Mark_Enclosing;
}

bool is_regional_indicator(char32_t c)
{
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

bool is_word_content(char32_t c)
{
    return c == U'_' || QChar::isLetterOrNumber(c) || is_mark(c);
}

// Hyphens, dashes and apostrophes hold a word together only when word content stands on both
// sides, which splits_word checks.
bool is_word_joiner(char32_t c)
{
    switch (c) {
    case 0x002D: case 0x0027: case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2019:
    case 0x02BC:
        return true;
    default:
        return false;
    }
}

// A conservative subset of extended grapheme cluster boundaries: never inside a ZWJ sequence, a
// letter with its marks or variation selectors, an emoji with its skin tone, or a flag pair.
bool is_cluster_boundary(const std::u32string& s, qsizetype i)
{
    const auto size = qsizetype(s.size());
    if (i <= 0 || i >= size)
        return true;
    const char32_t c = s[std::size_t(i)];
    const char32_t p = s[std::size_t(i - 1)];
    // No combining mark lies below U+0300, so plain Latin text leaves here without a category
    // lookup. Only a ZWJ in front can still bind such a character.
    if (c < 0x300 && p != ZWJ)
        return true;
    if (is_mark(c) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)
        || (c >= 0x1F3FB && c <= 0x1F3FF) || c == ZWJ || p == ZWJ)
        return false;
    // Flags are pairs counted from the start of the run. With four indicators at 0 to 3, i = 2 has
    // two before it and is a boundary, while i = 1 and i = 3 have an odd number and would cut a
    // flag in half.
    if (is_regional_indicator(p) && is_regional_indicator(c)) {
        qsizetype run = 0;
        for (qsizetype k = i - 1; k >= 0 && is_regional_indicator(s[std::size_t(k)]); --k)
            ++run;
        return run % 2 == 0;
    }
    return true;
}

// True if a cut before index i falls inside a word. In "well-known" the cuts on both sides of the
// hyphen are refused; in "a--b" all are allowed. Scripts written without spaces offer no cut
// between their letters, so cut_chunks falls back to clusters there.
bool splits_word(const std::u32string& s, qsizetype i)
{
    const auto size = qsizetype(s.size());
    if (i <= 0 || i >= size)
        return false;
    const char32_t c = s[std::size_t(i)];
    const char32_t p = s[std::size_t(i - 1)];
    if (is_word_content(p) && is_word_content(c))
        return true;
    if (is_word_joiner(c) && is_word_content(p) && i + 1 < size && is_word_content(s[std::size_t(i + 1)]))
        return true;
    return is_word_joiner(p) && i >= 2 && is_word_content(s[std::size_t(i - 2)]) && is_word_content(c);
}

// The latest boundary b of a sorted list with low < b <= high.
std::optional<qsizetype> latest_in(const std::vector<qsizetype>& list, qsizetype low, qsizetype high)
{
    // For {0, 4, 9, 15} with low 4 and high 10, upper_bound lands on 15 and the step back gives 9.
    // With high 4 it gives 4, which is not above low, so nothing is returned.
    auto it = std::upper_bound(list.begin(), list.end(), high);
    if (it == list.begin())
        return std::nullopt;
    --it;
    if (*it <= low)
        return std::nullopt;
    return *it;
}

// The first boundary b of a sorted list with low <= b < high.
std::optional<qsizetype> first_in(const std::vector<qsizetype>& list, qsizetype low, qsizetype high)
{
    const auto it = std::lower_bound(list.begin(), list.end(), low);
    if (it == list.end() || *it >= high)
        return std::nullopt;
    return *it;
}

} // namespace

// Boundary b lies between token b - 1 and token b, so a chunk is a token range from start up to
// but not including end. The encoding must come from this same unstripped text, because its spans
// index into it. maximum must be at least 1 for the loop to advance; clamp_chunk_sizes sees to
// that.
std::vector<QString> cut_chunks(const QString& text, const TokenEncoding& encoding, int maximum,
                                int overlap)
{
    const QString trimmed = text::strip(text);
    if (trimmed.isEmpty())
        return {};
    const auto n = qsizetype(encoding.ids.size());
    if (n <= maximum)
        return {trimmed};
    if (qsizetype(encoding.spans.size()) != n)
        fail(QStringLiteral("Tokenizer offsets do not match token ids."));

    const std::u32string s = text::to_code_points(text);
    const auto size = qsizetype(s.size());
    const auto covers = [&](qsizetype t) {
        return encoding.spans[std::size_t(t)].second > encoding.spans[std::size_t(t)].first;
    };
    // left_end[b] is where the text covered by the tokens before b ends; right_start[b] is where
    // the first covering token from b on begins. A token with an empty span covers nothing and
    // takes its neighbour's value.
    std::vector<qsizetype> left_end(std::size_t(n + 1), 0);
    for (qsizetype b = 1; b <= n; ++b) {
        left_end[std::size_t(b)] = left_end[std::size_t(b - 1)];
        if (covers(b - 1))
            left_end[std::size_t(b)] = std::max(left_end[std::size_t(b)],
                                                std::min(encoding.spans[std::size_t(b - 1)].second, size));
    }
    std::vector<qsizetype> right_start(std::size_t(n + 1), size);
    for (qsizetype b = n - 1; b >= 0; --b)
        right_start[std::size_t(b)] = covers(b)
                                          ? std::clamp(encoding.spans[std::size_t(b)].first, qsizetype(0), size)
                                          : right_start[std::size_t(b + 1)];

    const std::vector<qsizetype> sentence_ends = sentence_break_positions(text);
    std::vector<qsizetype> sentences{0}, words{0}, clusters{0};
    std::size_t cursor = 0;
    for (qsizetype b = 1; b < n; ++b) {
        const qsizetype l = left_end[std::size_t(b)];
        const qsizetype r = right_start[std::size_t(b)];
        // l is below r when the tokens leave a gap, and above it when both cover the same
        // character: with two spans of 3 to 4, l is 4 and r is 3.
        const qsizetype low = std::min(l, r);
        const qsizetype high = std::max(l, r);
        while (cursor < sentence_ends.size() && sentence_ends[cursor] < low)
            ++cursor;
        if (cursor < sentence_ends.size() && sentence_ends[cursor] <= high)
            sentences.push_back(b);
        bool blank_gap = r > l;
        for (qsizetype i = l; blank_gap && i < r; ++i)
            blank_gap = text::is_space(s[std::size_t(i)]);
        if (blank_gap) {
            words.push_back(b);
            clusters.push_back(b);
        } else if (is_cluster_boundary(s, r)) {
            clusters.push_back(b);
            if (!splits_word(s, r))
                words.push_back(b);
        }
    }
    sentences.push_back(n);
    words.push_back(n);
    clusters.push_back(n);

    std::vector<QString> chunks;
    qsizetype start = 0;
    while (start < n) {
        const qsizetype hard_end = std::min<qsizetype>(start + maximum, n);
        qsizetype end = hard_end;
        bool at_sentence = false;
        if (hard_end != n) {
            // The latest sentence cut in reach wins even if the chunk gets short: from start 0
            // with maximum 10 and sentence cuts at 3 and 12, it ends at 3. With no cut of any kind
            // in reach, it ends at hard_end.
            if (const auto b = latest_in(sentences, start, hard_end)) {
                end = *b;
                at_sentence = true;
            } else if (const auto w = latest_in(words, start, hard_end)) {
                end = *w;
            } else if (const auto c = latest_in(clusters, start, hard_end)) {
                end = *c;
            }
        }
        if (end <= start) {
            end = hard_end;
            at_sentence = false;
        }
        // The max stops the range from running backwards when the chunk's tokens cover no text;
        // the result is then empty and dropped.
        const QString chunk = text::strip(
            text::slice(text, right_start[std::size_t(start)],
                        std::max(left_end[std::size_t(end)], right_start[std::size_t(start)])));
        if (!chunk.isEmpty())
            chunks.push_back(chunk);
        if (end == n)
            break;
        qsizetype next = end;
        // With overlap 3, a chunk from 0 to 10 lets the next one start at the first cut from 7 on.
        // A chunk no longer than the overlap is not repeated.
        if (end - start > overlap) {
            const qsizetype target = std::max(start + 1, end - overlap);
            std::optional<qsizetype> found;
            // After a sentence cut the overlap may start only at another sentence cut. If none
            // lies in range, the next chunk starts at end and shares nothing.
            if (at_sentence) {
                found = first_in(sentences, target, end);
            } else {
                found = first_in(words, target, end);
                if (!found)
                    found = first_in(clusters, target, end);
            }
            next = found.value_or(end);
        }
        if (next <= start)
            next = end;
        start = next;
    }
    return chunks;
}

// With max_tokens 512, a maximum of 4 and an overlap of 20 become 8 and 7. The inner max keeps the
// bounds of std::clamp in order for a model whose limit is below 8.
std::pair<int, int> SemanticRuntime::clamp_chunk_sizes(int maximum, int overlap) const
{
    const int size = std::clamp(maximum, MIN_CHUNK_TOKENS, std::max(MIN_CHUNK_TOKENS, _spec->max_tokens));
    return {size, std::clamp(overlap, 0, size - 1)};
}

std::vector<QString> SemanticRuntime::chunk(const QString& text, int maximum, int overlap)
{
    const auto [size, shared] = clamp_chunk_sizes(maximum, overlap);
    if (text::strip(text).isEmpty())
        return {};
    // A truncated encoding would look complete to cut_chunks, and the rest of the text would be
    // lost without an error.
    _tokenizer->set_truncation(std::nullopt);
    _tokenizer->set_padding(std::nullopt);
    return cut_chunks(text, _tokenizer->encode(text, false), size, shared);
}

std::vector<std::vector<QString>> SemanticRuntime::chunk_many(const QStringList& texts, int maximum,
                                                              int overlap)
{
    if (texts.isEmpty() || texts.size() > MAX_CHUNK_BATCH)
        fail(QStringLiteral("Chunk batches must contain 1 to 64 texts."));
    const auto [size, shared] = clamp_chunk_sizes(maximum, overlap);
    _tokenizer->set_truncation(std::nullopt);
    _tokenizer->set_padding(std::nullopt);
    const std::vector<TokenEncoding> encodings = _tokenizer->encode_batch(texts, false);
    // Encodings are paired with texts by index. A blank text keeps its place in the result as an
    // empty list.
    if (encodings.size() != std::size_t(texts.size()))
        fail(QStringLiteral("Chunk batch tokenization length mismatch."));
    std::vector<std::vector<QString>> result;
    result.reserve(encodings.size());
    for (qsizetype i = 0; i < texts.size(); ++i)
        result.push_back(cut_chunks(texts[i], encodings[std::size_t(i)], size, shared));
    return result;
}

// Cuts right after the last token within the budget, even inside a word, since no boundary lists
// are used here.
QString SemanticRuntime::truncate(const QString& text, int maximum)
{
    const QString trimmed = text::strip(text);
    if (trimmed.isEmpty())
        return {};
    const int budget = std::clamp(maximum, 1, std::max(1, _spec->max_tokens));
    _tokenizer->set_truncation(std::nullopt);
    _tokenizer->set_padding(std::nullopt);
    const TokenEncoding encoding = _tokenizer->encode(trimmed, false);
    if (encoding.ids.size() <= std::size_t(budget))
        return trimmed;
    std::optional<qsizetype> first;
    qsizetype last = 0;
    // A token with an empty span uses up budget but does not move the range that is kept.
    for (std::size_t t = 0; t < std::size_t(budget) && t < encoding.spans.size(); ++t) {
        const auto [start, end] = encoding.spans[t];
        if (end <= start)
            continue;
        if (!first)
            first = start;
        last = end;
    }
    if (!first)
        return {};
    return text::strip(text::slice(trimmed, *first, std::max(last, *first)));
}

// characters counts letters and digits only, so "C++ 11" gives 3, while tokens covers the whole
// stripped text.
QueryTokenStats SemanticRuntime::query_token_stats(const QString& text)
{
    const QString trimmed = text::strip(text);
    QueryTokenStats stats;
    for (char32_t c : text::to_code_points(trimmed))
        if (QChar::isLetterOrNumber(c))
            ++stats.characters;
    _tokenizer->set_truncation(std::nullopt);
    _tokenizer->set_padding(std::nullopt);
    stats.tokens = qint64(_tokenizer->encode(trimmed, false).ids.size());
    return stats;
}

} // namespace velmoran::semantic_worker
