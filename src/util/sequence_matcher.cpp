/*
 * Finds the runs two sequences have in common and scores how alike the sequences are. Each
 * constructor reduces its input to integer ids and has index_b map the ids to their positions in
 * b; the searches only read that map. get_matching_blocks runs longest_match on the full ranges,
 * then on what remains to either side of each block found, and ratio sums the sizes of those
 * blocks. The working rows belong to the call, not to the object.
 */
#include "util/sequence_matcher.h"

#include "util/text.h"

#include <QHash>

#include <algorithm>

namespace velmoran {

namespace {

std::vector<uint32_t> code_point_ids(const QString& s)
{
    const std::u32string cps = text::to_code_points(s);
    return std::vector<uint32_t>(cps.begin(), cps.end());
}

// Both lists must go through the same `ids` map, or equal tokens would get different numbers and
// never match.
std::vector<uint32_t> token_ids(const QStringList& tokens, QHash<QString, uint32_t>& ids)
{
    std::vector<uint32_t> out;
    out.reserve(size_t(tokens.size()));
    for (const QString& token : tokens) {
        auto it = ids.constFind(token);
        // The size is read before the insertion, so a new token gets the count of distinct tokens
        // so far: x, y, x becomes 0, 1, 0.
        if (it == ids.constEnd())
            it = ids.insert(token, uint32_t(ids.size()));
        out.push_back(it.value());
    }
    return out;
}

} // namespace

// Run lengths of the current and the previous row of the dynamic programme, indexed by position
// in b. Only the entries a row touched are non-zero, and they are reset before the row is reused,
// so one allocation serves every search of a get_matching_blocks call.
struct SequenceMatcher::Scratch {
    explicit Scratch(size_t size_b) : previous(size_b, 0), current(size_b, 0) {}
    std::vector<qsizetype> previous;
    std::vector<qsizetype> current;
    std::vector<qsizetype> touched_previous;
    std::vector<qsizetype> touched_current;
};

SequenceMatcher::SequenceMatcher(const QString& a, const QString& b, AutoJunk autojunk)
    : SequenceMatcher(code_point_ids(a), code_point_ids(b), autojunk)
{
}

SequenceMatcher::SequenceMatcher(const QStringList& a, const QStringList& b, AutoJunk autojunk)
{
    QHash<QString, uint32_t> ids;
    _a = token_ids(a, ids);
    _b = token_ids(b, ids);
    index_b(autojunk);
}

SequenceMatcher::SequenceMatcher(std::vector<uint32_t> a, std::vector<uint32_t> b, AutoJunk autojunk)
    : _a(std::move(a)), _b(std::move(b))
{
    index_b(autojunk);
}

void SequenceMatcher::index_b(AutoJunk autojunk)
{
    // Walking b forwards leaves each position list ascending, which the binary search in
    // longest_match relies on.
    for (size_t j = 0; j < _b.size(); ++j)
        _b2j[_b[j]].push_back(qsizetype(j));
    const size_t n = _b.size();
    if (autojunk == AutoJunk::On && n >= 200) {
        // For n = 200 this is 3, so an element occurring four times is dropped.
        const size_t popular_above = n / 100 + 1;
        std::erase_if(_b2j, [popular_above](const auto& entry) { return entry.second.size() > popular_above; });
    }
}

MatchBlock SequenceMatcher::find_longest_match(qsizetype alo, qsizetype ahi, qsizetype blo, qsizetype bhi) const
{
    Scratch scratch(_b.size());
    return longest_match(alo, ahi, blo, bhi, scratch);
}

MatchBlock SequenceMatcher::find_longest_match() const
{
    return find_longest_match(0, size_a(), 0, size_b());
}

MatchBlock SequenceMatcher::longest_match(qsizetype alo, qsizetype ahi, qsizetype blo, qsizetype bhi,
                                          Scratch& scratch) const
{
    // Each end is clamped from its already clamped start, so a reversed range becomes empty and
    // std::clamp never gets a lower bound above its upper one.
    alo = std::clamp<qsizetype>(alo, 0, size_a());
    ahi = std::clamp<qsizetype>(ahi, alo, size_a());
    blo = std::clamp<qsizetype>(blo, 0, size_b());
    bhi = std::clamp<qsizetype>(bhi, blo, size_b());

    qsizetype best_i = alo;
    qsizetype best_j = blo;
    qsizetype best_size = 0;
    for (qsizetype i = alo; i < ahi; ++i) {
        const auto found = _b2j.find(_a[size_t(i)]);
        if (found != _b2j.end()) {
            const std::vector<qsizetype>& positions = found->second;
            for (auto it = std::lower_bound(positions.begin(), positions.end(), blo); it != positions.end(); ++it) {
                const qsizetype j = *it;
                if (j >= bhi)
                    break;
                // The run ending at (i - 1, j - 1) grows by one. For a = xab and b = ab, i = 2 and
                // j = 1 give k = 2, so the block starts at a 1, b 0. Entries before blo stay zero,
                // so no run reaches out of the range here.
                const qsizetype k = (j > 0 ? scratch.previous[size_t(j - 1)] : 0) + 1;
                scratch.current[size_t(j)] = k;
                scratch.touched_current.push_back(j);
                // Strictly greater, so the first of several equally long runs is kept.
                if (k > best_size) {
                    best_i = i - k + 1;
                    best_j = j - k + 1;
                    best_size = k;
                }
            }
        }
        // Runs even when a[i] has no positions: the swap then leaves an all-zero previous row,
        // which breaks every run.
        for (qsizetype j : scratch.touched_previous)
            scratch.previous[size_t(j)] = 0;
        scratch.touched_previous.clear();
        std::swap(scratch.previous, scratch.current);
        std::swap(scratch.touched_previous, scratch.touched_current);
    }
    // The last row ended up in `previous` after the swap; the next search with this scratch needs
    // it zeroed.
    for (qsizetype j : scratch.touched_previous)
        scratch.previous[size_t(j)] = 0;
    scratch.touched_previous.clear();

    // Popular elements cannot anchor a match but may extend one at either end (nothing here is
    // junk in difflib's stricter sense, which would stop the extension).
    while (best_i > alo && best_j > blo && _a[size_t(best_i - 1)] == _b[size_t(best_j - 1)]) {
        --best_i;
        --best_j;
        ++best_size;
    }
    // With no anchor, this starts at (alo, blo) with size 0 and can still match popular elements
    // that both ranges begin with.
    while (best_i + best_size < ahi && best_j + best_size < bhi
           && _a[size_t(best_i + best_size)] == _b[size_t(best_j + best_size)])
        ++best_size;
    return MatchBlock{best_i, best_j, best_size};
}

std::vector<MatchBlock> SequenceMatcher::get_matching_blocks() const
{
    struct Range {
        qsizetype alo, ahi, blo, bhi;
    };
    Scratch scratch(_b.size());
    std::vector<Range> pending{{0, size_a(), 0, size_b()}};
    std::vector<MatchBlock> blocks;
    while (!pending.empty()) {
        const Range r = pending.back();
        pending.pop_back();
        const MatchBlock m = longest_match(r.alo, r.ahi, r.blo, r.bhi, scratch);
        if (m.size == 0)
            continue;
        blocks.push_back(m);
        // Both sides need elements left, as an empty one cannot match.
        if (r.alo < m.a && r.blo < m.b)
            pending.push_back({r.alo, m.a, r.blo, m.b});
        if (m.a + m.size < r.ahi && m.b + m.size < r.bhi)
            pending.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
    // The stack handles the right-hand remainder first, so blocks arrive out of order, and the
    // merge below compares neighbours only.
    std::sort(blocks.begin(), blocks.end(),
              [](const MatchBlock& x, const MatchBlock& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });

    std::vector<MatchBlock> merged;
    for (const MatchBlock& block : blocks) {
        if (!merged.empty() && merged.back().a + merged.back().size == block.a
            && merged.back().b + merged.back().size == block.b)
            merged.back().size += block.size;
        else
            merged.push_back(block);
    }
    return merged;
}

double SequenceMatcher::ratio() const
{
    const qsizetype total = size_a() + size_b();
    if (total == 0)
        return 1.0;
    qsizetype matched = 0;
    for (const MatchBlock& block : get_matching_blocks())
        matched += block.size;
    // For abcd and bcde the block bcd gives 2 * 3 / 8 = 0.75.
    return 2.0 * double(matched) / double(total);
}

} // namespace velmoran
