#pragma once

#include <QString>

#include <utility>
#include <vector>

// Where sentences end, as code-point offsets into a string. The one rule set that the token
// chunker, the passage focus layer and the exact-search excerpts share, so that an index chunk and
// a result excerpt never disagree about where a sentence stops. The same rules hold for every
// language. Pure apart from a small thread-safe memo; raises nothing on any string.
namespace velmoran {

// (start, end) in code points, end exclusive.
using SentenceRange = std::pair<qsizetype, qsizetype>;

// The ordered, non-empty ranges of the sentences of `value`. White space between sentences
// belongs to no range; an unfinished last sentence is returned as well (its end excludes
// trailing white space).
std::vector<SentenceRange> sentence_ranges(const QString& value);

// The end offsets of those ranges that are complete sentences: a terminator, optionally followed
// by closers and then white space only.
std::vector<qsizetype> sentence_break_positions(const QString& value);

// Whether `word` is a canonical upper-case Roman numeral (1..3999, written as the greedy
// conversion of its value writes it); `value`, when given, receives its value. Memoised per word in
// a least-recently-used memo of ROMAN_MEMO_ENTRIES entries shared by all threads.
bool _is_canonical_roman(const QString& word, int* value = nullptr);
inline constexpr int ROMAN_MEMO_ENTRIES = 512;
// Number of words the memo holds now (for checks of its bound).
int _roman_memo_size();

} // namespace velmoran
