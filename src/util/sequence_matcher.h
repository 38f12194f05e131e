#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velmoran {

// A run of equal elements: a[a .. a+size) == b[b .. b+size).
struct MatchBlock {
    qsizetype a = 0;
    qsizetype b = 0;
    qsizetype size = 0;

    friend bool operator==(const MatchBlock&, const MatchBlock&) = default;
};

// Whether elements that are very common in b may anchor a match. With AutoJunk::On and b of 200 or
// more elements, an element occurring more than size(b) / 100 + 1 times in b is "popular": it never
// starts a match, though a match found elsewhere still grows over it.
enum class AutoJunk { Off, On };

// The gestalt (Ratcliff/Obershelp) matcher of Python's difflib.SequenceMatcher with isjunk=None:
// the same longest matches, the same blocks, the same ratio. Texts are compared code point by
// code point (indexes are code-point indexes), string lists token by token; both become integer
// ids and share one implementation. Nothing is cached: const calls may run on several threads.
class SequenceMatcher {
public:
    SequenceMatcher(const QString& a, const QString& b, AutoJunk autojunk);
    SequenceMatcher(const QStringList& a, const QStringList& b, AutoJunk autojunk);
    SequenceMatcher(std::vector<uint32_t> a, std::vector<uint32_t> b, AutoJunk autojunk);

    qsizetype size_a() const { return qsizetype(_a.size()); }
    qsizetype size_b() const { return qsizetype(_b.size()); }

    // The longest equal run inside a[alo, ahi) and b[blo, bhi); of several, the one that starts
    // earliest in a, then earliest in b. Size 0 (at alo, blo) when there is none. Ranges are
    // clamped to the sequences.
    MatchBlock find_longest_match(qsizetype alo, qsizetype ahi, qsizetype blo, qsizetype bhi) const;
    MatchBlock find_longest_match() const;

    // The non-overlapping matching blocks, ascending in a and b, adjacent blocks merged. Unlike
    // Python there is no closing (len(a), len(b), 0) entry.
    std::vector<MatchBlock> get_matching_blocks() const;

    // 2 * M / T: M matched elements (sum of the block sizes), T elements in a and b together;
    // 1.0 for two empty sequences.
    double ratio() const;

private:
    struct Scratch;
    void index_b(AutoJunk autojunk);
    MatchBlock longest_match(qsizetype alo, qsizetype ahi, qsizetype blo, qsizetype bhi, Scratch& scratch) const;

    std::vector<uint32_t> _a;
    std::vector<uint32_t> _b;
    // Positions of each element in b, ascending; popular elements are left out.
    std::unordered_map<uint32_t, std::vector<qsizetype>> _b2j;
};

} // namespace velmoran
