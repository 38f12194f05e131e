#include "util/spacing_accents.h"

#include "util/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

namespace velmoran::text {

namespace {

struct AccentMarks {
    char32_t spacing;
    char16_t above;
    char16_t below;
};

// Each spacing accent with the combining mark it stands for over a letter and under one (0: none).
// A cedilla hangs below its letter wherever the font puts its box; a double acute has no mark
// below and keeps its own.
constexpr AccentMarks ACCENTS[] = {
    {U'\u00B4', u'\u0301', u'\u0317'}, // acute
    {U'\u0060', u'\u0300', u'\u0316'}, // grave
    {U'\u00A8', u'\u0308', u'\u0324'}, // diaeresis
    {U'\u02C6', u'\u0302', u'\u032D'}, // circumflex
    {U'\u005E', u'\u0302', u'\u032D'},
    {U'\u02DC', u'\u0303', u'\u0330'}, // tilde
    {U'\u007E', u'\u0303', u'\u0330'},
    {U'\u00B8', 0, u'\u0327'}, // cedilla
    {U'\u02D8', u'\u0306', u'\u032E'}, // breve
    {U'\u02C7', u'\u030C', u'\u032C'}, // caron
    {U'\u02D9', u'\u0307', u'\u0323'}, // dot above
    {U'\u02DA', u'\u030A', u'\u0325'}, // ring
    {U'\u00AF', u'\u0304', u'\u0331'}, // macron
    {U'\u02C9', u'\u0304', u'\u0331'},
    {U'\u02DD', u'\u030B', 0}, // double acute
};

// An accent whose box lies lower than its letter's by more than this part of the letter's height
// is drawn under it.
constexpr double BELOW_SHIFT = 0.15;
// How far a blank taken for an accent's offset may start before its letter, as a part of the
// letter's width: the two start at the same pen position, give or take rounding and a kern (a
// subscript before a letter in a formula); a word space is wider.
constexpr double BLANK_SLACK = 0.1;
// How much wider than the gap between the two glyphs before it the gap before an accented letter
// may be and still be the spacing of one word's letters, as a part of the letter's width.
constexpr double SPACING_SLACK = 0.1;
// An accent is drawn on a letter when their boxes share at least this part of the narrower one's
// width: a letter merely beside it, kerned against it or touching it, shares far less.
constexpr double LEAST_SHARED_WIDTH = 0.5;
// The most accented letters a blank is weighed against. Type sets a blank inside one or two
// letters' boxes; only a pile of glyphs drawn over one another reaches more.
constexpr int MOST_LETTERS_PER_BLANK = 64;

std::optional<char32_t> single_code_point(const QString& text)
{
    if (text.size() == 1 && !text[0].isSurrogate())
        return text[0].unicode();
    if (text.size() == 2 && text[0].isHighSurrogate() && text[1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[0], text[1]);
    return std::nullopt;
}

const AccentMarks* accent_of(char32_t c)
{
    const auto found = std::find_if(std::begin(ACCENTS), std::end(ACCENTS),
                                    [&](const AccentMarks& accent) { return accent.spacing == c; });
    return found == std::end(ACCENTS) ? nullptr : found;
}

const AccentMarks* accent_of(const QString& text)
{
    const std::optional<char32_t> c = single_code_point(text);
    return c ? accent_of(*c) : nullptr;
}

// A letter that can carry an accent: one letter, not itself a spacing accent (the circumflex,
// caron and macron are modifier letters).
bool carries_accents(const QString& text)
{
    const std::optional<char32_t> c = single_code_point(text);
    return c && QChar::isLetter(*c) && !accent_of(text);
}

double width_of(const DrawnGlyph& glyph)
{
    return std::max(0.0, glyph.right - glyph.left);
}

double middle_x(const DrawnGlyph& glyph)
{
    return (glyph.left + glyph.right) / 2.0;
}

double middle_y(const DrawnGlyph& glyph)
{
    return (glyph.top + glyph.bottom) / 2.0;
}

// Polls the caller's stop every so many steps of the join, so that a line of hundreds of thousands
// of glyphs stops within a moment of being asked.
class StepCounter {
public:
    explicit StepCounter(const std::function<bool()>& stopped) : _stopped(stopped) {}

    // Whether the join is to stop, counting one step.
    bool step()
    {
        if (!_stop && _stopped && ++_steps % STEPS_PER_LOOK == 0)
            _stop = _stopped();
        return _stop;
    }
    bool stopped() const { return _stop; }

private:
    static constexpr qint64 STEPS_PER_LOOK = 1024;
    const std::function<bool()>& _stopped;
    qint64 _steps = 0;
    bool _stop = false;
};

bool same_line(const DrawnGlyph& a, const DrawnGlyph& b)
{
    return std::min(a.bottom, b.bottom) > std::max(a.top, b.top);
}

// The rule that takes a blank for an accent's offset, with the line's glyphs ordered by their
// edges so that each question looks at the few glyphs near the blank rather than the whole line.
// Every answer is the one a walk over all glyphs gives; a walk of the rest comes only where the
// glyphs nearest in order stand on no common line with the letter, which a text layer's line
// hardly ever holds, and heeds the stop.
class BlankRule {
public:
    BlankRule(const std::vector<DrawnGlyph>& glyphs, StepCounter& steps) : _glyphs(glyphs), _steps(steps)
    {
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            if (!glyphs[i].text.isEmpty())
                _by_right.push_back(i);
            if (carries_accents(glyphs[i].text))
                _letters_by_left.push_back(i);
        }
        // Equal right edges the first drawn last: walked downwards, the first drawn comes first.
        std::sort(_by_right.begin(), _by_right.end(), [&](std::size_t a, std::size_t b) {
            return glyphs[a].right != glyphs[b].right ? glyphs[a].right < glyphs[b].right : a > b;
        });
        std::stable_sort(_letters_by_left.begin(), _letters_by_left.end(),
                         [&](std::size_t a, std::size_t b) { return glyphs[a].left < glyphs[b].left; });
        // The two letters reaching furthest right among the first p + 1 by left edge.
        _reaching.resize(_letters_by_left.size());
        Reaching best;
        for (std::size_t p = 0; p < _letters_by_left.size(); ++p) {
            const std::size_t i = _letters_by_left[p];
            if (!best.first || glyphs[i].right > glyphs[*best.first].right) {
                best.second = best.first;
                best.first = i;
            } else if (!best.second || glyphs[i].right > glyphs[*best.second].right) {
                best.second = i;
            }
            _reaching[p] = best;
        }
    }

    // Whether the blank `blank` starts where the accented letter `letter` starts, inside the
    // letter before, or where that letter ends in letter-spaced type.
    bool takes(std::size_t blank, std::size_t letter) const
    {
        const DrawnGlyph& accented = _glyphs[letter];
        return _glyphs[blank].left >= accented.left - BLANK_SLACK * width_of(accented)
               || starts_inside_a_letter(blank, letter) || spans_letter_spacing(blank, letter);
    }

private:
    struct Reaching {
        std::optional<std::size_t> first;
        std::optional<std::size_t> second;
    };

    // Of the glyphs on the line of `line` but `self`, the one whose right edge lies furthest right
    // while not past `x` + `tolerance` (of equal ones the first drawn).
    std::optional<std::size_t> glyph_ending_before(double x, double tolerance, std::size_t self,
                                                   const DrawnGlyph& line) const
    {
        const double limit = x + tolerance;
        auto at = std::partition_point(_by_right.begin(), _by_right.end(),
                                       [&](std::size_t i) { return !(_glyphs[i].right > limit); });
        while (at != _by_right.begin() && !_steps.step()) {
            --at;
            if (*at != self && same_line(_glyphs[*at], line))
                return *at;
        }
        return std::nullopt;
    }

    // Whether the blank `blank` starts inside a letter other than `letter`: between two accents, the
    // one drawn under the letter before and the one over `letter` ("ç" and "õ" in "Considerações").
    // A word space starts where the word before it ends.
    bool starts_inside_a_letter(std::size_t blank, std::size_t letter) const
    {
        const DrawnGlyph& accented = _glyphs[letter];
        const double at = _glyphs[blank].left;
        const double tolerance = SPACING_SLACK * width_of(accented);
        const auto inside = [&](std::size_t i) {
            return i != letter && same_line(_glyphs[i], accented) && _glyphs[i].left < at
                   && at < _glyphs[i].right - tolerance;
        };
        const std::size_t starting_before = std::size_t(
            std::partition_point(_letters_by_left.begin(), _letters_by_left.end(),
                                 [&](std::size_t i) { return _glyphs[i].left < at; })
            - _letters_by_left.begin());
        if (starting_before == 0)
            return false;
        const Reaching& reaching = _reaching[starting_before - 1];
        for (const std::optional<std::size_t>& candidate : {reaching.first, reaching.second}) {
            if (!candidate || !(at < _glyphs[*candidate].right - tolerance))
                return false; // no letter starting before the blank reaches past it
            if (inside(*candidate))
                return true;
        }
        for (std::size_t p = 0; p < starting_before && !_steps.step(); ++p)
            if (inside(_letters_by_left[p]))
                return true;
        return false;
    }

    // Whether the blank `blank`, which starts before the accented letter `letter`, runs from the end of
    // the letter before it, which stands from `letter` no farther than it stands from the glyph before
    // it: letter-spaced type (small capitals on a title page) leaves a gap between the letters of a
    // word, and the text layer takes that gap and the accent's offset together for a space.
    bool spans_letter_spacing(std::size_t blank, std::size_t letter) const
    {
        const DrawnGlyph& accented = _glyphs[letter];
        const double tolerance = SPACING_SLACK * width_of(accented);
        const std::optional<std::size_t> before = glyph_ending_before(_glyphs[blank].left, tolerance, blank, accented);
        if (!before || *before == letter || !carries_accents(_glyphs[*before].text)
            || _glyphs[*before].right < _glyphs[blank].left - tolerance)
            return false;
        const std::optional<std::size_t> earlier = glyph_ending_before(_glyphs[*before].left, tolerance, *before, accented);
        if (!earlier || is_space(_glyphs[*earlier].text))
            return false;
        const double spacing = _glyphs[*before].left - _glyphs[*earlier].right;
        return spacing >= -tolerance && accented.left - _glyphs[*before].right <= spacing + tolerance;
    }

    const std::vector<DrawnGlyph>& _glyphs;
    StepCounter& _steps;
    std::vector<std::size_t> _by_right;        // the glyphs with text
    std::vector<std::size_t> _letters_by_left; // the letters that can carry an accent
    std::vector<Reaching> _reaching;           // by position in _letters_by_left
};

struct Mark {
    std::size_t accent = 0;
    char16_t mark = 0;
    bool above = true;
    double distance = 0.0; // vertical, from the letter's middle
};

} // namespace

bool is_spacing_accent(const QString& text)
{
    return accent_of(text) != nullptr;
}

bool is_spacing_accent(char32_t c)
{
    return accent_of(c) != nullptr;
}

namespace {

// The letters an accent may be drawn on, in the order an accent weighs them: nearest middle first.
// An accent takes, of the letters its box shares enough width with, the one whose middle lies
// nearest its own, and of those equally near the first by left edge (then as drawn). Walking
// outwards from the accent's middle, the first letter that fits settles it: a pile of letters
// drawn at one point costs the accent one look, not one for each letter of the pile.
class LetterIndex {
public:
    LetterIndex(const std::vector<DrawnGlyph>& glyphs, StepCounter& steps) : _glyphs(glyphs), _steps(steps)
    {
        std::vector<std::size_t> by_left;
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            if (carries_accents(glyphs[i].text)) {
                by_left.push_back(i);
                _widest = std::max(_widest, width_of(glyphs[i]));
            }
        }
        std::stable_sort(by_left.begin(), by_left.end(),
                         [&](std::size_t a, std::size_t b) { return glyphs[a].left < glyphs[b].left; });
        for (std::size_t rank = 0; rank < by_left.size(); ++rank) {
            const DrawnGlyph& letter = glyphs[by_left[rank]];
            // A letter without width shares no width with any accent.
            if (letter.right > letter.left)
                _by_middle.push_back({middle_x(letter), rank, by_left[rank]});
        }
        std::sort(_by_middle.begin(), _by_middle.end(), [](const Entry& a, const Entry& b) {
            return a.middle != b.middle ? a.middle < b.middle : a.rank < b.rank;
        });
    }

    // The letter `drawn` is drawn on, if any.
    std::optional<std::size_t> letter_under(const DrawnGlyph& drawn) const
    {
        const double m = middle_x(drawn);
        // No letter farther than this shares any width with the accent.
        const double reach = (width_of(drawn) + _widest) * 0.5 * (1.0 + 1e-9) + 1e-9 * std::abs(m);
        const auto offset = [&](std::size_t at) { return std::abs(m - _by_middle[at].middle); };
        std::size_t high = std::size_t(std::lower_bound(_by_middle.begin(), _by_middle.end(), m,
                                                        [](const Entry& e, double x) { return e.middle < x; })
                                       - _by_middle.begin());
        std::size_t low = high; // the entries below `low` are still to be walked, downwards
        while (!_steps.stopped()) {
            const double low_offset = low > 0 ? offset(low - 1) : std::numeric_limits<double>::infinity();
            const double high_offset =
                high < _by_middle.size() ? offset(high) : std::numeric_limits<double>::infinity();
            const double nearest = std::min(low_offset, high_offset);
            if (!(nearest <= reach))
                return std::nullopt;
            // Every letter at this offset, on both sides, is weighed before a farther one.
            std::optional<Entry> best;
            if (low_offset == nearest) {
                const std::size_t from = std::size_t(
                    std::partition_point(_by_middle.begin(), _by_middle.begin() + std::ptrdiff_t(low),
                                         [&](const Entry& e) { return std::abs(m - e.middle) > nearest; })
                    - _by_middle.begin());
                take_first_fitting(drawn, from, low, best);
                low = from;
            }
            if (high_offset == nearest) {
                std::size_t to = high;
                while (to < _by_middle.size() && offset(to) == nearest)
                    to = upper_end(to);
                take_first_fitting(drawn, high, to, best);
                high = to;
            }
            if (best)
                return best->index;
        }
        return std::nullopt;
    }

private:
    struct Entry {
        double middle;
        std::size_t rank; // by left edge, then as drawn
        std::size_t index;
    };

    // The end of the run of entries with the middle of entry `at`.
    std::size_t upper_end(std::size_t at) const
    {
        const double middle = _by_middle[at].middle;
        return std::size_t(std::upper_bound(_by_middle.begin() + std::ptrdiff_t(at), _by_middle.end(), middle,
                                            [](double x, const Entry& e) { return x < e.middle; })
                           - _by_middle.begin());
    }

    // Of the entries [from, to) (all equally far from the accent's middle), keeps in `best` the
    // first by rank that `drawn` is drawn on. Within a run of one middle the entries are in rank
    // order, so each run is looked at only up to its first fitting letter.
    void take_first_fitting(const DrawnGlyph& drawn, std::size_t from, std::size_t to, std::optional<Entry>& best) const
    {
        std::size_t run = from;
        while (run < to) {
            const std::size_t run_end = std::min(to, upper_end(run));
            for (std::size_t at = run; at < run_end && !_steps.step(); ++at) {
                if (best && _by_middle[at].rank > best->rank)
                    break;
                if (fits(drawn, _glyphs[_by_middle[at].index])) {
                    best = _by_middle[at];
                    break;
                }
            }
            run = run_end;
        }
    }

    bool fits(const DrawnGlyph& drawn, const DrawnGlyph& letter) const
    {
        if (letter.left < drawn.left - _widest || letter.left >= drawn.right)
            return false;
        const double shared = std::min(drawn.right, letter.right) - std::max(drawn.left, letter.left);
        const double narrower = std::min(width_of(drawn), width_of(letter));
        const bool same_line = std::min(drawn.bottom, letter.bottom) > std::max(drawn.top, letter.top);
        return same_line && shared > 0.0 && shared >= LEAST_SHARED_WIDTH * narrower;
    }

    const std::vector<DrawnGlyph>& _glyphs;
    StepCounter& _steps;
    double _widest = 0.0;
    std::vector<Entry> _by_middle;
};

} // namespace

namespace {

// The one character `letter` with `mark` composes to, if there is one.
std::optional<char32_t> composed(char32_t letter, char16_t mark)
{
    if (mark == 0 || !QChar::isLetter(letter) || accent_of(letter))
        return std::nullopt;
    const bool above = QChar::combiningClass(mark) == 230;
    if (above && letter == U'\u0131')
        letter = U'i';
    else if (above && letter == U'\u0237')
        letter = U'j';
    const std::optional<char32_t> one = single_code_point(
        normalize(QString::fromUcs4(&letter, 1) + QChar(mark), NormalForm::NFC));
    return one && *one != letter ? one : std::nullopt;
}

} // namespace

QString join_loose_accents(const QString& text)
{
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return accent_of(char32_t(c.unicode())) != nullptr; }))
        return text;
    const std::u32string points = to_code_points(text);
    std::u32string out;
    out.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const AccentMarks* accent = accent_of(points[i]);
        if (!accent) {
            out.push_back(points[i]);
            continue;
        }
        const char16_t on_next = accent->above != 0 ? accent->above : accent->below;
        if (i + 1 < points.size()) {
            if (const std::optional<char32_t> letter = composed(points[i + 1], on_next)) {
                out.push_back(*letter);
                ++i;
                continue;
            }
        }
        if (accent->above == 0 && !out.empty()) {
            if (const std::optional<char32_t> letter = composed(out.back(), accent->below)) {
                out.back() = *letter;
                continue;
            }
        }
        out.push_back(points[i]);
    }
    return from_code_points(out);
}

std::vector<QString> join_spacing_accents(const std::vector<DrawnGlyph>& glyphs)
{
    return *join_spacing_accents(glyphs, {});
}

std::optional<std::vector<QString>> join_spacing_accents(const std::vector<DrawnGlyph>& glyphs,
                                                         const std::function<bool()>& stopped)
{
    std::vector<QString> texts;
    texts.reserve(glyphs.size());
    bool any_accent = false;
    for (const DrawnGlyph& glyph : glyphs) {
        texts.push_back(glyph.text);
        any_accent = any_accent || accent_of(glyph.text);
    }
    if (!any_accent)
        return texts;

    StepCounter steps(stopped);
    const LetterIndex letters(glyphs, steps);
    std::vector<std::size_t> blanks;
    for (std::size_t i = 0; i < glyphs.size(); ++i)
        if (!glyphs[i].text.isEmpty() && is_space(glyphs[i].text))
            blanks.push_back(i);
    std::stable_sort(blanks.begin(), blanks.end(),
                     [&](std::size_t a, std::size_t b) { return middle_x(glyphs[a]) < middle_x(glyphs[b]); });

    std::vector<std::vector<Mark>> marks(glyphs.size());
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const AccentMarks* accent = accent_of(glyphs[i].text);
        if (!accent)
            continue;
        const DrawnGlyph& drawn = glyphs[i];
        const std::optional<std::size_t> best = letters.letter_under(drawn);
        if (steps.step())
            return std::nullopt;
        if (!best)
            continue;
        const DrawnGlyph& letter = glyphs[*best];
        const double shift = middle_y(drawn) - middle_y(letter);
        const bool below = accent->above == 0
                           || (accent->below != 0 && shift > BELOW_SHIFT * (letter.bottom - letter.top));
        marks[*best].push_back(Mark{i, below ? accent->below : accent->above, !below, std::abs(shift)});
    }

    for (std::size_t k = 0; k < glyphs.size(); ++k) {
        std::vector<Mark>& on_letter = marks[k];
        if (on_letter.empty())
            continue;
        if (steps.step())
            return std::nullopt;
        // Accents stacked on one letter read from the letter outwards.
        std::stable_sort(on_letter.begin(), on_letter.end(),
                         [](const Mark& a, const Mark& b) { return a.distance < b.distance; });
        QString letter = glyphs[k].text;
        const bool any_above = std::any_of(on_letter.begin(), on_letter.end(), [](const Mark& m) { return m.above; });
        // A dotless letter is what a font draws under an accent above in place of i and j.
        if (any_above && letter == u"\u0131")
            letter = QStringLiteral("i");
        else if (any_above && letter == u"\u0237")
            letter = QStringLiteral("j");
        for (const Mark& mark : on_letter) {
            letter += QChar(mark.mark);
            texts[mark.accent].clear();
        }
        texts[k] = normalize(letter, NormalForm::NFC);
    }
    // A text layer may take the offset of an accent set in from its letter's edge for a space: a
    // blank that starts where the accented letter starts and ends within it is that offset, and so
    // is one that starts inside the letter before it, or where that letter ends in letter-spaced
    // type. One that starts before the letter otherwise is the space before its word.
    // A blank once taken for an offset is passed over by the letters after, and so is one that
    // as many accented letters as a pile can hold have weighed: a blank amid more letters than
    // that, drawn over one another, is weighed against the first of them only. `next_open[p]`
    // leads from position p of `blanks` to the first one still open at or after it.
    const BlankRule rule(glyphs, steps);
    std::vector<std::size_t> next_open(blanks.size() + 1);
    std::iota(next_open.begin(), next_open.end(), std::size_t(0));
    std::vector<int> weighed(blanks.size(), 0);
    const auto open_from = [&](std::size_t p) {
        std::size_t root = p;
        while (next_open[root] != root)
            root = next_open[root];
        while (next_open[p] != root)
            p = std::exchange(next_open[p], root);
        return root;
    };
    for (std::size_t k = 0; k < glyphs.size(); ++k) {
        if (marks[k].empty())
            continue;
        const DrawnGlyph& letter = glyphs[k];
        const std::size_t from = std::size_t(std::lower_bound(blanks.begin(), blanks.end(), letter.left,
                                                              [&](std::size_t b, double x) { return middle_x(glyphs[b]) < x; })
                                             - blanks.begin());
        for (std::size_t p = open_from(from); p < blanks.size() && middle_x(glyphs[blanks[p]]) <= letter.right;
             p = open_from(p + 1)) {
            if (steps.step())
                return std::nullopt;
            const bool taken = rule.takes(blanks[p], k);
            if (taken)
                texts[blanks[p]].clear();
            if (taken || ++weighed[p] == MOST_LETTERS_PER_BLANK)
                next_open[p] = p + 1;
        }
    }
    // A look that answered in the last steps may have cut a walk short.
    if (steps.stopped())
        return std::nullopt;
    return texts;
}

} // namespace velmoran::text
