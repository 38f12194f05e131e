/*
 * Finds where a passage lies among a page's text units and returns the first and last unit it
 * covers. The passage and the units are reduced to the same kind of character stream, in which
 * each character remembers the unit it came from, so a hit in the stream leads straight back to
 * units. Exact hits are tried first: several are decided by the anchor's recorded position, then
 * by the text around them. Only when there is no exact hit does an approximate search run over the
 * stream. Where candidates stay too close to call, the answer is none.
 */
#include "ui/components/pdf_viewer_passage_focus.h"

#include "util/sequence_matcher.h"
#include "util/text.h"

#include <QChar>

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace velmoran {

namespace {

// Counted after normalisation, so "a - b" has a length of 2 and is not searched for.
constexpr qsizetype MIN_NEEDLE_LENGTH = 4;
constexpr qsizetype CONTEXT_LENGTH = 96;
// Context scores are whole numbers, so this lead means at least one more matching context than the
// runner-up.
constexpr double MIN_CONTEXT_LEAD = 0.5;
constexpr double MIN_FUZZY_RATIO = 0.88;
constexpr double MIN_FUZZY_LEAD = 0.08;
// Tried around each estimated start, for characters lost or added before the matching block: an
// estimate of 100 gives 96, 98, 100, 102 and 104.
constexpr int FUZZY_SHIFTS[] = {-4, -2, 0, 2, 4};

bool is_letter_or_digit(char32_t c)
{
    return QChar::isLetterOrNumber(c);
}

// Appends the normalised form of one code point. ASCII, the bulk of most pages, skips ICU.
void append_normalized(char32_t c, std::u32string& out)
{
    // For ASCII, the full path would only lower the case, so the result is the same. Spaces and
    // punctuation append nothing.
    if (c < 0x80) {
        if (c >= 'A' && c <= 'Z')
            out.push_back(c + ('a' - 'A'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out.push_back(c);
        return;
    }
    const std::u32string one(1, c);
    const QString folded =
        text::casefold(text::normalize(text::from_code_points(one), text::NormalForm::NFKC));
    // One code point can give several characters, as the ligature "ﬁ" gives "f" and "i", or none,
    // as a lone combining accent does.
    for (const char32_t d : text::to_code_points(folded))
        if (is_letter_or_digit(d))
            out.push_back(d);
}

std::u32string normalized_code_points(const QString& text)
{
    const std::u32string folded =
        text::to_code_points(text::casefold(text::normalize(text, text::NormalForm::NFKC)));
    std::u32string out;
    out.reserve(folded.size());
    for (const char32_t c : folded)
        if (is_letter_or_digit(c))
            out.push_back(c);
    return out;
}

std::vector<uint32_t> as_ids(const std::u32string& s, size_t from = 0, size_t count = std::u32string::npos)
{
    // The default count is handled apart because adding it to a start would overflow. A range past
    // the end is cut short or comes out empty.
    const size_t end = count == std::u32string::npos ? s.size() : std::min(s.size(), from + count);
    return std::vector<uint32_t>(s.begin() + qsizetype(std::min(from, s.size())), s.begin() + qsizetype(end));
}

// Matching blocks between needle and page suggest starts, and a window of the needle's length is
// scored at each. The best must reach MIN_FUZZY_RATIO and clearly beat the best window elsewhere.
// The stream must be at least as long as the needle, which the caller checks.
std::optional<std::pair<int, int>> fuzzy_unit_range(const std::u32string& needle, const FocusStream& focus)
{
    const auto n = qsizetype(needle.size());
    const auto length = qsizetype(focus.stream.size());
    const std::vector<uint32_t> needle_ids = as_ids(needle);
    const SequenceMatcher whole(needle_ids, as_ids(focus.stream), AutoJunk::Off);
    // Shorter blocks are chance matches: a needle of 60 needs blocks of 7, one of 20 needs 3.
    const qsizetype min_block = std::max<qsizetype>(3, qsizetype(double(n) * 0.12));
    const qsizetype last_start = std::max<qsizetype>(0, length - n);

    std::vector<qsizetype> candidates;
    for (const MatchBlock& block : whole.get_matching_blocks()) {
        if (block.size < min_block)
            continue;
        // A block at 10 in the needle and 130 in the page puts the needle's start at 120. The
        // clamp keeps the whole window inside the stream.
        const qsizetype estimate = std::clamp<qsizetype>(block.b - block.a, 0, last_start);
        for (const int shift : FUZZY_SHIFTS) {
            const qsizetype start = std::clamp<qsizetype>(estimate + shift, 0, last_start);
            if (std::find(candidates.begin(), candidates.end(), start) == candidates.end())
                candidates.push_back(start);
        }
    }
    if (candidates.empty())
        return std::nullopt;

    std::vector<std::pair<double, qsizetype>> scored;
    scored.reserve(candidates.size());
    for (const qsizetype start : candidates) {
        const SequenceMatcher window(needle_ids, as_ids(focus.stream, size_t(start), size_t(n)), AutoJunk::Off);
        scored.emplace_back(window.ratio(), start);
    }
    // Best ratio first; between equal ratios the later start wins.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second > y.second;
    });
    const auto [best_ratio, best_start] = scored.front();
    if (best_ratio < MIN_FUZZY_RATIO)
        return std::nullopt;
    // Windows closer than this are shifts of one placement, not rivals: for a needle of 60 the
    // distance is 15. As the list is sorted, the first window that far away is the strongest
    // rival. With 0.93 against 0.87 nothing is placed; with 0.93 against 0.80 the best stands.
    const qsizetype independent = std::max<qsizetype>(4, qsizetype(double(n) * 0.25));
    for (size_t i = 1; i < scored.size(); ++i) {
        if (std::abs(scored[i].second - best_start) >= independent) {
            if (best_ratio - scored[i].first < MIN_FUZZY_LEAD)
                return std::nullopt;
            break;
        }
    }
    const qsizetype window_last = std::min(best_start + n, length) - 1;
    return std::pair{focus.owners[size_t(best_start)], focus.owners[size_t(std::max(best_start, window_last))]};
}

} // namespace

QString _normalize_focus_text(const QString& text)
{
    return text::from_code_points(normalized_code_points(text));
}

FocusStream _focus_unit_stream_with_offsets(const TextUnits& units)
{
    FocusStream focus;
    int cursor = 0;
    bool has_previous = false;
    int previous_block = 0;
    int previous_line = 0;
    bool previous_is_char = false;
    std::u32string piece;
    for (int owner = 0; owner < units.size(); ++owner) {
        const TextUnit& unit = units[owner];
        const bool is_char = unit.unit == QStringLiteral("char");
        if (has_previous) {
            // Estimates the separators of the raw text: two characters between blocks, one between
            // lines, and one between units of a line unless both are single characters. Words "Hi"
            // and "you" on one line thus start at 0 and 3.
            if (unit.block != previous_block)
                cursor += 2;
            else if (unit.line != previous_line)
                cursor += 1;
            else if (!is_char || !previous_is_char)
                cursor += 1;
        }
        has_previous = true;
        previous_block = unit.block;
        previous_line = unit.line;
        previous_is_char = is_char;
        if (unit.text.isEmpty())
            continue;
        const std::u32string characters = text::to_code_points(unit.text);
        for (size_t k = 0; k < characters.size(); ++k) {
            piece.clear();
            append_normalized(characters[k], piece);
            // The three vectors grow together, so one index serves them all. Characters from the
            // same code point share an offset, and dropped punctuation still moves the cursor on.
            for (const char32_t c : piece) {
                focus.stream.push_back(c);
                focus.owners.push_back(owner);
                focus.offsets.push_back(cursor + int(k));
            }
        }
        cursor += int(characters.size());
    }
    return focus;
}

std::optional<qsizetype> _anchored_exact_start(const TextUnits& units, const std::vector<int>& owners,
                                               const std::vector<int>& offsets, const std::vector<qsizetype>& starts,
                                               qsizetype needle_length, const PassageAnchor& anchor)
{
    if (!anchor.character_offset || starts.empty() || offsets.empty())
        return std::nullopt;
    // A negative offset counts as 0, and an end before the start is moved up to the start.
    const qint64 target_start = std::max(0, *anchor.character_offset);
    std::optional<qint64> target_end;
    if (anchor.character_end)
        target_end = std::max<qint64>(target_start, *anchor.character_end);
    const auto stream_length = qsizetype(offsets.size());

    // (block penalty, distance, start)
    std::vector<std::tuple<int, qint64, qsizetype>> candidates;
    for (const qsizetype start : starts) {
        const qsizetype last = std::min(stream_length - 1, start + needle_length - 1);
        const qint64 raw_start = offsets[size_t(start)];
        // One past the last character, to match an exclusive end. A hit from 100 to 120 against an
        // anchor from 98 to 120 has a distance of 2.
        const qint64 raw_end = qint64(offsets[size_t(last)]) + 1;
        qint64 distance = std::abs(raw_start - target_start);
        if (target_end)
            distance += std::abs(raw_end - *target_end);
        // The penalty is compared before the distance, so a hit in the anchor's block beats a
        // nearer one in another block. Without a block id, distance alone decides.
        int penalty = 0;
        if (anchor.block_id) {
            const int owner = owners[size_t(start)];
            const int block = owner >= 0 && owner < units.size() ? units[owner].block : -1;
            penalty = block == *anchor.block_id ? 0 : 1;
        }
        candidates.emplace_back(penalty, distance, start);
    }
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() >= 2 && std::get<0>(candidates[0]) == std::get<0>(candidates[1])
        && std::get<1>(candidates[0]) == std::get<1>(candidates[1]))
        return std::nullopt;
    return std::get<2>(candidates.front());
}

double _focus_context_score(const std::u32string& stream, qsizetype start, qsizetype end, const PassageAnchor& anchor)
{
    double score = 0.0;
    std::u32string previous = normalized_code_points(anchor.previous_context);
    // Keeps the end of the preceding context and the start of the following one, the parts that
    // touch the passage.
    if (qsizetype(previous.size()) > CONTEXT_LENGTH)
        previous = previous.substr(previous.size() - CONTEXT_LENGTH);
    std::u32string next = normalized_code_points(anchor.next_context);
    if (qsizetype(next.size()) > CONTEXT_LENGTH)
        next.resize(CONTEXT_LENGTH);
    const auto p = qsizetype(previous.size());
    // A context counts only when it matches in full: one cut off by the edge of the stream scores
    // nothing.
    if (p > 0 && start >= p && stream.compare(size_t(start - p), size_t(p), previous) == 0)
        score += 1.0;
    if (!next.empty() && end >= 0 && end <= qsizetype(stream.size())
        && stream.compare(size_t(end), next.size(), next) == 0)
        score += 1.0;
    return score;
}

std::optional<std::pair<int, int>> _find_focus_unit_range(const TextUnits& units, const QString& passage,
                                                          const PassageAnchor& anchor)
{
    if (units.isEmpty())
        return std::nullopt;
    // The anchor's own text takes precedence over the passage and is normalised here as well, so
    // both kinds of input end up in the same form.
    const std::u32string needle =
        normalized_code_points(anchor.normalized_text.isEmpty() ? passage : anchor.normalized_text);
    const auto n = qsizetype(needle.size());
    if (n < MIN_NEEDLE_LENGTH)
        return std::nullopt;
    const FocusStream focus = _focus_unit_stream_with_offsets(units);
    if (focus.stream.empty() || qsizetype(focus.stream.size()) < n)
        return std::nullopt;

    std::vector<qsizetype> starts;
    // Moves on by one character, not by the needle's length, so overlapping hits are found too.
    for (size_t at = focus.stream.find(needle); at != std::u32string::npos; at = focus.stream.find(needle, at + 1))
        starts.push_back(qsizetype(at));
    if (starts.empty())
        return fuzzy_unit_range(needle, focus);

    // The recorded position is asked first; if it gives no answer, a sole hit is taken as it is.
    std::optional<qsizetype> chosen = _anchored_exact_start(units, focus.owners, focus.offsets, starts, n, anchor);
    if (!chosen && starts.size() == 1)
        chosen = starts.front();
    if (!chosen) {
        std::vector<std::pair<double, qsizetype>> scored;
        for (const qsizetype start : starts)
            scored.emplace_back(_focus_context_score(focus.stream, start, start + n, anchor), start);
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& x, const auto& y) { return x.first > y.first; });
        // At least two hits remain here, so the second score exists. Scores of 1 and 0 select the
        // first; 1 and 1, or 0 and 0, select none.
        if (scored[0].first <= 0.0 || scored[0].first - scored[1].first < MIN_CONTEXT_LEAD)
            return std::nullopt;
        chosen = scored[0].second;
    }
    return std::pair{focus.owners[size_t(*chosen)], focus.owners[size_t(*chosen + n - 1)]};
}

} // namespace velmoran
