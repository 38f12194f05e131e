#pragma once

// Matching and excerpts: the match ranges of a folded needle in a text, the whole-sentence
// excerpts cut around them, the hit records of one text, the merge of duplicate hits, and the
// byte search of a needle over folded copies.

#include "core/exact_search/exact_search_support.h"
#include "core/semantic_passage_focus.h"

#include <QByteArray>
#include <QChar>
#include <QSet>
#include <QString>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <cstring>

namespace velmoran::exact_search {

// The match ranges of a folded needle in a text; `folded`, when given, is the text's search
// folding. Matches are found in the folded text and their ends mapped back to code points in one
// walk over the text, so no position table the size of the folded text is built.
std::vector<MatchRange> tracked_match_ranges(const QString& text, const QString& needle, const QString* folded = nullptr);

struct SourceVisit {
    qint64 source_id = 0;
    QSet<qint64> links;
    QString title;
    QString file_path;
    QString language;
    bool unreadable = false;
};

// A result and the text it was cut from: the results of one text never repeat each other.
struct Hit {
    ExactSearchResult result;
    quint32 text = 0;
};

// Merges duplicate hits of one batch in place: the higher score stays, on a tie the first found,
// at the place of the first found. Duplicates share their source and type, and a source's chunk
// file hits, its highlight and note rows and its live scan come in batches of their own whose
// types never meet (a live scan only runs for a source whose chunk file gave nothing), so merging
// batch by batch equals merging them all together. The excerpts of one text are distinct already,
// so excerpt keys are folded only where hits of several texts share a source, link, page and type.
void merge_duplicates(std::vector<Hit>& hits);

// A page text prepared for excerpts: normalised, with its search folding and whether it folds
// unit for unit.
struct FoldedText {
    const QString& text;
    const QString& folded;
    bool unit_for_unit;
};

// The excerpts of a text that is already normalised. `prepared`, when given, holds the same text
// with its search folding.
void excerpts_of_normalized(const QString& text, const QString& needle, const QString& locale,
                            std::vector<ExactSearchExcerpt>& excerpts, const FoldedText* prepared = nullptr,
                            const std::vector<SentenceSpan>* known_spans = nullptr);

// `prepared`, when given, is `text` normalised with its search folding; `text_id` tells the
// texts of one batch apart.
void add_results_for_text(std::vector<Hit>& out, const QString& text, const QString& needle, const SourceVisit& source,
                          std::optional<int> page, double score, const QString& type, qint64 link, quint32 text_id,
                          const FoldedText* prepared = nullptr);

// ---- Words cut at a line end ----------------------------------------------------------------------

// A word cut at a line end that no dictionary mends keeps its hyphen ("tinci- dunt": a hyphen or
// U+2010, one blank, and letters on both sides), and a search for the whole word must not miss it:
// the needle is matched across such a hyphen wherever it could be cut, between two of its letters,
// and the match covers the text as it stands, hyphen and blank included. Foldings are searched in
// UTF-16 (page texts) and in UTF-8 (folded copies) alike, with the same matches in both.
namespace cut_words {

inline char32_t code_point_at(const char16_t* s, size_t n, size_t i)
{
    if (QChar::isHighSurrogate(s[i]) && i + 1 < n && QChar::isLowSurrogate(s[i + 1]))
        return QChar::surrogateToUcs4(s[i], s[i + 1]);
    return s[i];
}
inline char32_t code_point_at(const char* s, size_t n, size_t i)
{
    const auto lead = quint8(s[i]);
    const auto next = [&](size_t k) { return i + k < n ? char32_t(quint8(s[i + k]) & 0x3F) : char32_t(0); };
    if (lead < 0x80)
        return lead;
    if (lead < 0xE0)
        return char32_t(lead & 0x1F) << 6 | next(1);
    if (lead < 0xF0)
        return char32_t(lead & 0x0F) << 12 | next(1) << 6 | next(2);
    return char32_t(lead & 0x07) << 18 | next(1) << 12 | next(2) << 6 | next(3);
}
// Whether `i` starts a character.
inline bool starts_character(const char16_t* s, size_t i)
{
    return !QChar::isLowSurrogate(s[i]);
}
inline bool starts_character(const char* s, size_t i)
{
    return (quint8(s[i]) & 0xC0) != 0x80;
}
inline size_t start_before(const char16_t* s, size_t i)
{
    return i >= 2 && QChar::isLowSurrogate(s[i - 1]) && QChar::isHighSurrogate(s[i - 2]) ? i - 2 : i - 1;
}
inline size_t start_before(const char* s, size_t i)
{
    size_t k = i - 1;
    while (k > 0 && !starts_character(s, k))
        --k;
    return k;
}
// The units of a hyphen followed by a blank at `at` (the blank not counted), or 0.
inline size_t hyphen_before_blank(const char16_t* at, const char16_t* to)
{
    return to - at >= 2 && (at[0] == u'-' || at[0] == 0x2010) && at[1] == u' ' ? 1 : 0;
}
inline size_t hyphen_before_blank(const char* at, const char* to)
{
    if (to - at >= 2 && at[0] == '-' && at[1] == ' ')
        return 1;
    return to - at >= 4 && quint8(at[0]) == 0xE2 && quint8(at[1]) == 0x80 && quint8(at[2]) == 0x90 && at[3] == ' ' ? 3 : 0;
}
// The first hyphen followed by a blank (hyphen_before_blank within `to`) that starts in
// [from, last), or `last`; `last` is at most `to`.
const char16_t* next_kept_hyphen(const char16_t* from, const char16_t* last, const char16_t* to);
const char* next_kept_hyphen(const char* from, const char* last, const char* to);

// The matches of one needle across kept line-end hyphens, in the units of `Char`.
template <typename Char>
class Search {
public:
    Search(const Char* needle, size_t size) : _needle(needle), _size(size), _cut(size, false)
    {
        // Cut only between two letters: a line-end hyphen follows a letter and precedes one.
        for (size_t k = 1; k < size; ++k) {
            if (!starts_character(needle, k))
                continue;
            _cut[k] = QChar::isLetter(code_point_at(needle, size, start_before(needle, k)))
                      && QChar::isLetter(code_point_at(needle, size, k));
            if (_cut[k])
                _splits.push_back(k);
        }
        std::reverse(_splits.begin(), _splits.end());  // the longest first half first: the earliest start
    }

    // Whether the needle can be cut at all.
    bool empty() const { return _splits.empty(); }

    // The first match across at least one kept hyphen that lies in [from, to), looking only at
    // hyphens before `hyphens_end` (`to` when null): true with its `start` and `end`. Reads only
    // [from, to), and holds nothing that needs destroying.
    bool next(const Char* from, const Char* to, const Char*& start, const Char*& end,
              const Char* hyphens_end = nullptr) const
    {
        if (_splits.empty() || to - from < 3)
            return false;
        const Char* const last = hyphens_end ? std::min(hyphens_end, to) : to;
        for (const Char* hyphen = next_kept_hyphen(from + 1, last, to); hyphen < last;
             hyphen = next_kept_hyphen(hyphen + 1, last, to)) {
            const size_t units = hyphen_before_blank(hyphen, to);
            const Char* after = hyphen + units + 1;
            if (after >= to)
                continue;
            for (const size_t k : _splits) {
                if (size_t(hyphen - from) < k || hyphen[-1] != _needle[k - 1] || *after != _needle[k]
                    || !std::equal(_needle, _needle + k, hyphen - k))
                    continue;
                if (const Char* rest = match_rest(after, to, k)) {
                    start = hyphen - k;
                    end = rest;
                    return true;
                }
            }
        }
        return false;
    }

private:
    // Where the needle's part from unit `k` on ends when it is matched at `at`, across further
    // kept hyphens; null when it does not match there.
    const Char* match_rest(const Char* at, const Char* to, size_t k) const
    {
        while (k < _size) {
            if (at < to && *at == _needle[k]) {
                ++at;
                ++k;
                continue;
            }
            const size_t units = _cut[k] ? hyphen_before_blank(at, to) : 0;
            if (units == 0)
                return nullptr;
            at += units + 1;
        }
        return at;
    }

    const Char* _needle;
    size_t _size;
    std::vector<bool> _cut;      // by unit of the needle: whether it may be cut before that unit
    std::vector<size_t> _splits;  // those units, last first
};

// A match in the units of a folding; `cut` when it runs across a kept hyphen.
struct UnitMatch {
    size_t start;
    size_t end;
    bool cut;
};

// Merges the matches across kept hyphens (`cut`, by start) into the plain ones (`plain`, found
// from left to right, each search going on at the end of the match before), into `merged`: from
// left to right, a match that overlaps the one kept before it is dropped.
void merge_cut_matches(const std::vector<UnitMatch>& plain, const std::vector<UnitMatch>& cut,
                       std::vector<UnitMatch>& merged);

} // namespace cut_words

// The matches of a needle in a text's search folding, plain and across kept line-end hyphens, in
// UTF-16 units of the folding.
std::vector<MatchRange> folded_matches(QStringView folded, const QString& needle);
// Whether a text's search folding holds the needle, plainly or across a kept line-end hyphen.
bool folded_holds(QStringView folded, const QString& needle);

// A substring search for one needle over the folded copies, made once per search.
class NeedleSearch {
public:
    // `narrow`: 16-byte vectors even where the processor has wider ones (tests).
    explicit NeedleSearch(QByteArray bytes, bool narrow = false);
    NeedleSearch(const NeedleSearch&) = delete;
    NeedleSearch& operator=(const NeedleSearch&) = delete;

    bool empty() const { return _bytes.isEmpty(); }
    // The search across kept line-end hyphens.
    const cut_words::Search<char>& cut() const { return _cut; }
    // The first match, plain or across a kept line-end hyphen, in [from, to), or `to`. A match
    // across a hyphen that starts before the plain one has its first hyphen within the needle's
    // length of it.
    const char* find_any(const char* from, const char* to) const
    {
        const char* plain = find(from, to);
        const char* start = to;
        const char* end = to;
        const char* hyphens_end = plain == to ? to : plain + std::min<qsizetype>(_bytes.size(), to - plain);
        if (_cut.next(from, to, start, end, hyphens_end) && start < plain)
            return start;
        return plain;
    }
    // The first match in [from, to), or `to`. Reads nothing outside [from, to) and holds nothing
    // that needs destroying (it runs inside guarded reads of mapped copies).
    const char* find(const char* from, const char* to) const;

    // The two places of the needle whose bytes a candidate is tested on first (tests).
    std::pair<size_t, size_t> filter_places() const { return {_first, _second}; }

private:
    QByteArray _bytes;
    std::string_view _view;
    // Candidates are the places where the needle's two rarest bytes (by their usual frequency in
    // folded text) both stand: far fewer than where its first byte does, so whole blocks of the
    // text are passed over with two vector compares.
    size_t _first = 0;
    size_t _second = 0;
    bool _wide = false;  // 32-byte vectors
    cut_words::Search<char> _cut;
};

} // namespace velmoran::exact_search
