// Match ranges, whole-sentence excerpts, hit records and the merge of duplicates.

#include "core/exact_search/exact_matching.h"

#include "core/exact_search/exact_text_folding.h"
#include "util/text.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmoran::exact_search {

namespace cut_words {

const char16_t* next_kept_hyphen(const char16_t* from, const char16_t* last, const char16_t* to)
{
#if defined(__SSE2__)
    // Hyphens are frequent in some texts (options, ranges, compounds), hyphens before a blank
    // are not: both units are tested at once.
    const __m128i dash = _mm_set1_epi16(u'-');
    const __m128i hyphen = _mm_set1_epi16(short(0x2010));
    const __m128i blank = _mm_set1_epi16(u' ');
    for (; last - from >= 8 && to - from >= 9; from += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 1));
        const auto mask = unsigned(_mm_movemask_epi8(_mm_and_si128(
            _mm_or_si128(_mm_cmpeq_epi16(units, dash), _mm_cmpeq_epi16(units, hyphen)), _mm_cmpeq_epi16(next, blank))));
        if (mask != 0)
            return from + __builtin_ctz(mask) / 2;
    }
#endif
    for (; from < last; ++from)
        if (hyphen_before_blank(from, to) != 0)
            return from;
    return last;
}

const char* next_kept_hyphen(const char* from, const char* last, const char* to)
{
#if defined(__SSE2__)
    // '-' before a blank, or the first byte of U+2010 (0xE2, shared with other punctuation) three
    // bytes before one; each candidate is then read whole.
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i lead = _mm_set1_epi8(char(0xE2));
    const __m128i blank = _mm_set1_epi8(' ');
    for (; last - from >= 16 && to - from >= 19; from += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 1));
        const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3));
        const __m128i found = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(bytes, dash), _mm_cmpeq_epi8(next, blank)),
                                           _mm_and_si128(_mm_cmpeq_epi8(bytes, lead), _mm_cmpeq_epi8(third, blank)));
        for (auto mask = unsigned(_mm_movemask_epi8(found)); mask != 0; mask &= mask - 1) {
            const char* at = from + __builtin_ctz(mask);
            if (hyphen_before_blank(at, to) != 0)
                return at;
        }
    }
#endif
    for (; from < last; ++from)
        if (hyphen_before_blank(from, to) != 0)
            return from;
    return last;
}

void merge_cut_matches(const std::vector<UnitMatch>& plain, const std::vector<UnitMatch>& cut,
                       std::vector<UnitMatch>& merged)
{
    merged.clear();
    merged.reserve(plain.size() + cut.size());
    auto p = plain.begin();
    auto c = cut.begin();
    while (p != plain.end() || c != cut.end()) {
        const bool take_cut = p == plain.end() || (c != cut.end() && c->start < p->start);
        const UnitMatch& next = take_cut ? *c++ : *p++;
        if (merged.empty() || next.start >= merged.back().end)
            merged.push_back(next);
    }
}

namespace {

// The matches across kept hyphens in [from, to) of a folding in UTF-16, by start.
void cut_matches(const Search<char16_t>& search, const char16_t* begin, const char16_t* to, std::vector<UnitMatch>& out)
{
    const char16_t* start = nullptr;
    const char16_t* end = nullptr;
    for (const char16_t* from = begin; search.next(from, to, start, end); from = end)
        out.push_back({size_t(start - begin), size_t(end - begin), true});
}

} // namespace

} // namespace cut_words

std::vector<MatchRange> folded_matches(QStringView folded, const QString& needle)
{
    std::vector<MatchRange> ranges;
    if (needle.isEmpty())
        return ranges;
    std::vector<cut_words::UnitMatch> plain;
    for (qsizetype from = 0;;) {
        const qsizetype at = folded.indexOf(needle, from);
        if (at < 0)
            break;
        from = at + needle.size();
        plain.push_back({size_t(at), size_t(from), false});
    }
    const auto* units = reinterpret_cast<const char16_t*>(folded.utf16());
    const auto* needle_units = reinterpret_cast<const char16_t*>(needle.utf16());
    std::vector<cut_words::UnitMatch> cut;
    const cut_words::Search<char16_t> search(needle_units, size_t(needle.size()));
    if (!search.empty())
        cut_words::cut_matches(search, units, units + folded.size(), cut);
    ranges.reserve(plain.size() + cut.size());
    if (cut.empty()) {
        for (const cut_words::UnitMatch& match : plain)
            ranges.emplace_back(qsizetype(match.start), qsizetype(match.end));
        return ranges;
    }
    std::vector<cut_words::UnitMatch> merged;
    cut_words::merge_cut_matches(plain, cut, merged);
    for (const cut_words::UnitMatch& match : merged)
        ranges.emplace_back(qsizetype(match.start), qsizetype(match.end));
    return ranges;
}

bool folded_holds(QStringView folded, const QString& needle)
{
    if (folded.contains(needle))
        return true;
    const auto* units = reinterpret_cast<const char16_t*>(folded.utf16());
    const cut_words::Search<char16_t> search(reinterpret_cast<const char16_t*>(needle.utf16()), size_t(needle.size()));
    const char16_t* start = nullptr;
    const char16_t* end = nullptr;
    return search.next(units, units + folded.size(), start, end);
}

std::vector<MatchRange> tracked_match_ranges(const QString& text, const QString& needle, const QString* folded)
{
    std::vector<MatchRange> ranges;
    if (text.isEmpty() || needle.isEmpty())
        return ranges;
    QString own;
    if (!folded) {
        own = search_fold_units(text);
        folded = &own;
    }
    // Folded positions of every match's first and last unit, ascending.
    std::vector<qsizetype> ends;
    for (const auto& [start, end] : folded_matches(*folded, needle)) {
        ends.push_back(start);
        ends.push_back(end - 1);
    }
    if (ends.empty())
        return ranges;

    const FoldTable& table = bmp_search_folds();
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    qsizetype k = 0;           // code unit of the current character
    qsizetype code_point = 0;  // its code-point index
    qsizetype used = 0;        // folded units of the characters before it
    qsizetype width = -1;      // folded units of the current character, -1 until measured
    qsizetype step = 1;        // its code units
    std::vector<qsizetype> origin(ends.size());
    for (size_t e = 0; e < ends.size(); ++e) {
        for (;;) {
            if (width < 0) {
                if (is_pair_at(units, n, k)) {
                    width = fold_pair(units + k, true).size();
                    step = 2;
                } else {
                    width = table[units[k]].size;
                    step = 1;
                }
            }
            if (ends[e] < used + width)
                break;
            used += width;
            k += step;
            ++code_point;
            width = -1;
        }
        origin[e] = code_point;
    }
    ranges.reserve(ends.size() / 2);
    for (size_t e = 0; e < ends.size(); e += 2) {
        const MatchRange range{origin[e], origin[e + 1] + 1};
        if (ranges.empty() || ranges.back() != range)
            ranges.push_back(range);
    }
    return ranges;
}

namespace {

// Two hits are the same when all of these are equal; `text` is the normalised, case-folded
// excerpt text.
struct DuplicateKey {
    qint64 source_id = 0;
    qint64 link = 0;
    std::optional<int> page;
    QString type;
    QString text;
    friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

size_t qHash(const DuplicateKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.source_id, key.link, key.page.has_value(), key.page.value_or(0), key.type, key.text);
}

// The match ranges of a needle in a text folding unit for unit: folded offsets are code points.
std::vector<MatchRange> unit_match_ranges(QStringView folded, const QString& needle)
{
    return folded_matches(folded, needle);
}

// The matches of a needle in the piece [at, at + size) of a text folding unit for unit, taken
// from the matches of the whole text, which the search of the piece alone finds as well unless
// one of them starts before the piece and ends inside it; `piece` is searched then.
std::vector<MatchRange> matches_within(const std::vector<MatchRange>& matches, qsizetype at, qsizetype size,
                                       QStringView piece, const QString& needle)
{
    auto first = std::lower_bound(matches.begin(), matches.end(), at,
                                  [](const MatchRange& match, qsizetype value) { return match.first < value; });
    if (first != matches.begin() && std::prev(first)->second > at)
        return unit_match_ranges(piece, needle);
    std::vector<MatchRange> ranges;
    for (; first != matches.end() && first->second <= at + size; ++first)
        ranges.emplace_back(first->first - at, first->second - at);
    return ranges;
}

} // namespace

void merge_duplicates(std::vector<Hit>& hits)
{
    if (hits.size() < 2)
        return;
    const auto place_of = [](const ExactSearchResult& result, QString text) {
        return DuplicateKey{result.source_id, result.project_source_id, result.page_number,
                            result.type.isEmpty() ? QStringLiteral("pdf_text") : result.type, std::move(text)};
    };
    // The texts seen at each place; a text's hits are consecutive.
    QHash<DuplicateKey, std::pair<quint32, bool>> texts_at;  // first text, whether another one follows
    for (size_t k = 0; k < hits.size(); ++k) {
        if (k > 0 && hits[k].text == hits[k - 1].text)
            continue;
        DuplicateKey place = place_of(hits[k].result, {});
        const auto found = texts_at.find(place);
        if (found == texts_at.end())
            texts_at.insert(std::move(place), {hits[k].text, false});
        else if (found->first != hits[k].text)
            found->second = true;
    }
    bool shared = false;
    for (const auto& seen : std::as_const(texts_at))
        shared = shared || seen.second;
    if (!shared)
        return;
    std::vector<size_t> chosen;
    chosen.reserve(hits.size());
    QHash<DuplicateKey, size_t> slot;
    for (size_t k = 0; k < hits.size(); ++k) {
        const ExactSearchResult& result = hits[k].result;
        if (!texts_at.value(place_of(result, {})).second) {
            chosen.push_back(k);
            continue;
        }
        DuplicateKey key = place_of(result, fold_key(result.chunk_text));
        const auto found = slot.constFind(key);
        if (found == slot.constEnd()) {
            slot.insert(std::move(key), chosen.size());
            chosen.push_back(k);
        } else if (result.score > hits[chosen[found.value()]].result.score) {
            chosen[found.value()] = k;
        }
    }
    if (chosen.size() == hits.size() && std::is_sorted(chosen.begin(), chosen.end()))
        return;
    std::vector<Hit> kept;
    kept.reserve(chosen.size());
    for (const size_t k : chosen)
        kept.push_back(std::move(hits[k]));
    hits = std::move(kept);
}

void excerpts_of_normalized(const QString& text, const QString& needle, const QString& locale,
                            std::vector<ExactSearchExcerpt>& excerpts, const FoldedText* prepared,
                            const std::vector<SentenceSpan>* known_spans)
{
    if (text.isEmpty() || needle.isEmpty())
        return;
    const bool unit_for_unit = prepared && prepared->unit_for_unit;
    const std::vector<MatchRange> matches =
        unit_for_unit ? unit_match_ranges(prepared->folded, needle)
        : prepared    ? tracked_match_ranges(text, needle, &prepared->folded)
                      : SearchEngine::_casefold_match_ranges(text, needle);
    if (matches.empty())
        return;
    std::vector<SentenceSpan> found_spans;
    if (!known_spans)
        found_spans = sentence_spans(text, locale.isEmpty() ? QStringLiteral("other") : locale);
    const std::vector<SentenceSpan>& spans = known_spans ? *known_spans : found_spans;
    if (spans.empty()) {
        excerpts.push_back({text, matches, true, true});
        return;
    }
    // Spans follow each other through the text, so the ones a match overlaps are consecutive and
    // the first of them never lies before the first of the previous match.
    const bool ordered = std::is_sorted(spans.begin(), spans.end(), [](const SentenceSpan& a, const SentenceSpan& b) {
        return a.start < b.start || a.end < b.end;
    });
    // Excerpt keys already kept: pieces of the text's folding where the excerpt is a piece of a
    // text folding unit for unit, else keys folded apart (kept alive in `folded_keys`).
    QSet<QStringView> seen;
    std::list<QString> folded_keys;
    size_t cursor = 0;
    // Frequent words match many times in one sentence: a match that leads to the same spans as the
    // one before gives the same excerpt, which was kept or skipped already.
    std::pair<qsizetype, qsizetype> previous{-2, -2};
    for (const auto& [match_start, match_end] : matches) {
        qsizetype first = -1;
        qsizetype last = -1;
        if (ordered) {
            while (cursor < spans.size() && spans[cursor].end <= match_start)
                ++cursor;
            for (size_t k = cursor; k < spans.size() && spans[k].start < match_end; ++k) {
                if (spans[k].end > match_start) {
                    if (first < 0)
                        first = qsizetype(k);
                    last = qsizetype(k);
                }
            }
        } else {
            for (qsizetype k = 0; k < qsizetype(spans.size()); ++k) {
                if (spans[size_t(k)].start < match_end && spans[size_t(k)].end > match_start) {
                    if (first < 0)
                        first = k;
                    last = k;
                }
            }
        }
        if (std::pair(first, last) == previous)
            continue;
        previous = {first, last};
        ExactSearchExcerpt excerpt;
        if (first < 0) {
            excerpt = {text, {}, true, true};
        } else {
            qsizetype size = last - first;
            for (qsizetype k = first; k <= last; ++k)
                size += spans[size_t(k)].text.size();
            QString joined;
            joined.reserve(size);
            for (qsizetype k = first; k <= last; ++k) {
                if (k > first)
                    joined.append(u' ');
                joined.append(spans[size_t(k)].text);
            }
            excerpt.text = text::strip(joined);
            excerpt.natural_start = spans[size_t(first)].complete_start;
            excerpt.natural_end = spans[size_t(last)].complete_end;
        }
        if (excerpt.text.isEmpty())
            continue;
        // A sentence's text ends where its span does. When the excerpt is the piece of the text
        // from its first sentence on (single blanks between its sentences, no page marker left
        // out), that piece is normalised already and, folding unit for unit, its key and its
        // search folding are the same piece of the text's folding.
        if (unit_for_unit && first >= 0) {
            const qsizetype at = spans[size_t(first)].end - spans[size_t(first)].text.size();
            const QStringView piece = at >= 0 && at + excerpt.text.size() <= text.size()
                                          ? QStringView(text).sliced(at, excerpt.text.size())
                                          : QStringView();
            if (!piece.isNull() && piece == excerpt.text) {
                const QStringView key = QStringView(prepared->folded).sliced(at, excerpt.text.size());
                if (seen.contains(key))
                    continue;
                seen.insert(key);
                excerpt.match_ranges = matches_within(matches, at, excerpt.text.size(), key, needle);
                excerpts.push_back(std::move(excerpt));
                continue;
            }
        }
        // Its words were mended with the whole text; mending the piece again would read a
        // dictionary of the language its few words seem to show.
        const QString normalized = collapse_blanks(excerpt.text);
        QString key = fold_units(normalized, false);
        if (seen.contains(key))
            continue;
        const QString& kept = folded_keys.emplace_back(std::move(key));
        seen.insert(kept);
        // The search folding is the key without U+0307, so a key without one serves as the
        // excerpt's search folding.
        const QString* excerpt_folded = prepared && first < 0 ? &prepared->folded : nullptr;
        if (first >= 0)
            excerpt_folded = normalized.constData() == excerpt.text.constData() && !kept.contains(QChar(0x0307)) ? &kept : nullptr;
        excerpt.match_ranges = tracked_match_ranges(excerpt.text, needle, excerpt_folded);
        excerpts.push_back(std::move(excerpt));
    }
}

void add_results_for_text(std::vector<Hit>& out, const QString& text, const QString& needle, const SourceVisit& source,
                          std::optional<int> page, double score, const QString& type, qint64 link, quint32 text_id,
                          const FoldedText* prepared)
{
    std::vector<ExactSearchExcerpt> excerpts;
    excerpts_of_normalized(prepared ? text : SearchEngine::_normalize_text(text), needle, source.language, excerpts,
                           prepared);
    const QString display_type = exact_display_type(type);
    for (ExactSearchExcerpt& excerpt : excerpts) {
        Hit& hit = out.emplace_back();
        hit.text = text_id;
        ExactSearchResult& result = hit.result;
        result.source_id = source.source_id;
        result.source_title = source.title;
        result.chunk_text = std::move(excerpt.text);
        result.match_ranges = std::move(excerpt.match_ranges);
        result.natural_start = excerpt.natural_start;
        result.natural_end = excerpt.natural_end;
        result.display_type = display_type;
        result.page_number = page;
        result.score = score;
        result.type = type;
        result.project_source_id = link;
    }
}

// ---- The needle search over folded copies -------------------------------------------------------------

namespace {

// How often a byte stands in folded page texts, as a rank (higher: more often): the blank, then
// lower-case letters in their usual order in Latin-script prose, punctuation and digits, the lead
// and continuation bytes of other characters. Foldings hold no upper-case ASCII. Only the order
// matters: it picks the needle's bytes that rule out the most places.
constexpr std::array<quint8, 256> make_byte_rank()
{
    std::array<quint8, 256> rank{};
    for (int b = 0; b < 256; ++b) {
        if (b < 0x20)
            rank[size_t(b)] = 10;
        else if (b < 0x80)
            rank[size_t(b)] = 100;
        else if (b < 0xC0)
            rank[size_t(b)] = 110;  // continuation bytes: spread over many values
        else if (b >= 0xC2 && b <= 0xF4)
            rank[size_t(b)] = 130;  // lead bytes: one per script block, repeated throughout a text
        else
            rank[size_t(b)] = 0;    // never in UTF-8
    }
    for (char c = 'A'; c <= 'Z'; ++c)
        rank[size_t(c)] = 20;
    for (char c = '0'; c <= '9'; ++c)
        rank[size_t(c)] = 120;
    constexpr char letters[] = "etaoinsrhldcumfpgwybvkxjqz";  // most frequent first
    for (size_t k = 0; letters[k] != '\0'; ++k)
        rank[size_t(quint8(letters[k]))] = quint8(250 - 4 * k);
    rank[size_t('.')] = 170;
    rank[size_t(',')] = 170;
    rank[size_t('\n')] = 120;
    rank[size_t(' ')] = 255;
    return rank;
}

constexpr std::array<quint8, 256> BYTE_RANK = make_byte_rank();

// The first of the candidates that `mask` marks from `p` on (bit k: p + k) where the whole needle
// stands; null for none.
inline const char* first_candidate_match(unsigned mask, const char* p, std::string_view needle)
{
    for (; mask != 0; mask &= mask - 1) {
        const char* at = p + __builtin_ctz(mask);
        if (std::memcmp(at, needle.data(), needle.size()) == 0)
            return at;
    }
    return nullptr;
}

// The first place in [from, to) where the needle's bytes `first` and `second` both stand and the
// whole needle follows; `resume` is where a scan of the rest must go on (fewer than one vector and
// the needle's length before `to`) when there was none. Loads read only [from, to).
#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* scan_pairs_wide(const char* from, const char* to, std::string_view needle,
                                                             size_t first, size_t second, const char*& resume)
{
    const size_t n = needle.size();
    const __m256i first_byte = _mm256_set1_epi8(needle[first]);
    const __m256i second_byte = _mm256_set1_epi8(needle[second]);
    const char* p = from;
    for (; size_t(to - p) >= n - 1 + 32; p += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + second));
        const auto mask = unsigned(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first_byte), _mm256_cmpeq_epi8(b, second_byte))));
        if (const char* at = mask == 0 ? nullptr : first_candidate_match(mask, p, needle))
            return at;
    }
    resume = p;
    return nullptr;
}
#endif

#if defined(__SSE2__)
const char* scan_pairs(const char* from, const char* to, std::string_view needle, size_t first, size_t second,
                       const char*& resume)
{
    const size_t n = needle.size();
    const __m128i first_byte = _mm_set1_epi8(needle[first]);
    const __m128i second_byte = _mm_set1_epi8(needle[second]);
    const char* p = from;
    for (; size_t(to - p) >= n - 1 + 16; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + first));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second));
        const auto mask =
            unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_byte), _mm_cmpeq_epi8(b, second_byte))));
        if (const char* at = mask == 0 ? nullptr : first_candidate_match(mask, p, needle))
            return at;
    }
    resume = p;
    return nullptr;
}
#endif

bool has_wide_vectors()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace

NeedleSearch::NeedleSearch(QByteArray bytes, bool narrow)
    : _bytes(std::move(bytes)), _view(_bytes.constData(), size_t(_bytes.size())), _wide(!narrow && has_wide_vectors()),
      _cut(_bytes.constData(), size_t(_bytes.size()))
{
    const auto rank = [&](size_t k) { return BYTE_RANK[quint8(_view[k])]; };
    for (size_t k = 1; k < _view.size(); ++k)
        if (rank(k) < rank(_first))
            _first = k;
    // The second byte is best another one than the first: the same byte twice rules out less.
    _second = _first;
    for (size_t k = 0; k < _view.size(); ++k) {
        if (k == _first)
            continue;
        const bool better = _second == _first || (_view[k] != _view[_first]) > (_view[_second] != _view[_first])
                            || ((_view[k] != _view[_first]) == (_view[_second] != _view[_first]) && rank(k) < rank(_second));
        if (better)
            _second = k;
    }
}

const char* NeedleSearch::find(const char* from, const char* to) const
{
    const size_t n = _view.size();
    if (n == 0)
        return from;
    if (to - from < qsizetype(n))
        return to;
    if (n == 1) {
        const void* at = std::memchr(from, _view.front(), size_t(to - from));
        return at ? static_cast<const char*>(at) : to;
    }
#if defined(__x86_64__)
    const char* found = _wide ? scan_pairs_wide(from, to, _view, _first, _second, from)
                              : scan_pairs(from, to, _view, _first, _second, from);
    if (found)
        return found;
#elif defined(__SSE2__)
    if (const char* found = scan_pairs(from, to, _view, _first, _second, from))
        return found;
#endif
    const void* at = ::memmem(from, size_t(to - from), _view.data(), n);
    return at ? static_cast<const char*>(at) : to;
}

} // namespace velmoran::exact_search

namespace velmoran {

using namespace exact_search;

std::vector<MatchRange> SearchEngine::_casefold_match_ranges(const QString& text, const QString& needle)
{
    if (text.isEmpty() || needle.isEmpty())
        return {};
    // Most texts hold no match: the folded text alone answers that before positions are tracked.
    if (!folded_holds(search_fold_units(text), needle))
        return {};
    return tracked_match_ranges(text, needle);
}

std::vector<ExactSearchExcerpt> SearchEngine::_exact_excerpts(const QString& value, const QString& needle,
                                                              const QString& locale)
{
    std::vector<ExactSearchExcerpt> excerpts;
    excerpts_of_normalized(_normalize_text(value), needle, locale, excerpts);
    return excerpts;
}

} // namespace velmoran
