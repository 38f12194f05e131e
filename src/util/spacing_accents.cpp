#include "util/spacing_accents.h"

#include "util/text.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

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

// Of the glyphs on the line of `line` but `self`, the one whose right edge lies furthest right
// while not past `x` + `tolerance`.
std::optional<std::size_t> glyph_ending_before(const std::vector<DrawnGlyph>& glyphs, double x, double tolerance,
                                               std::size_t self, const DrawnGlyph& line)
{
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const DrawnGlyph& glyph = glyphs[i];
        const bool same_line = std::min(glyph.bottom, line.bottom) > std::max(glyph.top, line.top);
        if (i == self || glyph.text.isEmpty() || !same_line || glyph.right > x + tolerance)
            continue;
        if (!found || glyph.right > glyphs[*found].right)
            found = i;
    }
    return found;
}

// Whether the blank `blank`, which starts before the accented letter `letter`, runs from the end of
// the letter before it, which stands from `letter` no farther than it stands from the glyph before
// it: letter-spaced type (small capitals on a title page) leaves a gap between the letters of a
// word, and the text layer takes that gap and the accent's offset together for a space.
// Whether the blank `blank` starts inside a letter other than `letter`: between two accents, the
// one drawn under the letter before and the one over `letter` ("ç" and "õ" in "Considerações").
// A word space starts where the word before it ends.
bool starts_inside_a_letter(const std::vector<DrawnGlyph>& glyphs, std::size_t blank, std::size_t letter)
{
    const DrawnGlyph& accented = glyphs[letter];
    const double at = glyphs[blank].left;
    const double tolerance = SPACING_SLACK * width_of(accented);
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const DrawnGlyph& glyph = glyphs[i];
        const bool same_line = std::min(glyph.bottom, accented.bottom) > std::max(glyph.top, accented.top);
        if (i != letter && same_line && carries_accents(glyph.text) && glyph.left < at && at < glyph.right - tolerance)
            return true;
    }
    return false;
}

bool spans_letter_spacing(const std::vector<DrawnGlyph>& glyphs, std::size_t blank, std::size_t letter)
{
    const DrawnGlyph& accented = glyphs[letter];
    const double tolerance = SPACING_SLACK * width_of(accented);
    const std::optional<std::size_t> before = glyph_ending_before(glyphs, glyphs[blank].left, tolerance, blank, accented);
    if (!before || *before == letter || !carries_accents(glyphs[*before].text)
        || glyphs[*before].right < glyphs[blank].left - tolerance)
        return false;
    const std::optional<std::size_t> earlier = glyph_ending_before(glyphs, glyphs[*before].left, tolerance, *before, accented);
    if (!earlier || is_space(glyphs[*earlier].text))
        return false;
    const double spacing = glyphs[*before].left - glyphs[*earlier].right;
    return spacing >= -tolerance && accented.left - glyphs[*before].right <= spacing + tolerance;
}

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
    std::vector<QString> texts;
    texts.reserve(glyphs.size());
    bool any_accent = false;
    for (const DrawnGlyph& glyph : glyphs) {
        texts.push_back(glyph.text);
        any_accent = any_accent || accent_of(glyph.text);
    }
    if (!any_accent)
        return texts;

    // The letters by left edge, so that each accent looks only at those its box can reach.
    std::vector<std::size_t> letters;
    double widest = 0.0;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        if (carries_accents(glyphs[i].text)) {
            letters.push_back(i);
            widest = std::max(widest, width_of(glyphs[i]));
        }
    }
    std::stable_sort(letters.begin(), letters.end(),
                     [&](std::size_t a, std::size_t b) { return glyphs[a].left < glyphs[b].left; });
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
        auto from = std::lower_bound(letters.begin(), letters.end(), drawn.left - widest,
                                     [&](std::size_t k, double x) { return glyphs[k].left < x; });
        std::optional<std::size_t> best;
        double best_offset = 0.0;
        for (auto it = from; it != letters.end() && glyphs[*it].left < drawn.right; ++it) {
            const DrawnGlyph& letter = glyphs[*it];
            const double shared = std::min(drawn.right, letter.right) - std::max(drawn.left, letter.left);
            const double narrower = std::min(width_of(drawn), width_of(letter));
            const bool same_line = std::min(drawn.bottom, letter.bottom) > std::max(drawn.top, letter.top);
            if (!same_line || shared <= 0.0 || shared < LEAST_SHARED_WIDTH * narrower)
                continue;
            const double offset = std::abs(middle_x(drawn) - middle_x(letter));
            if (!best || offset < best_offset) {
                best = *it;
                best_offset = offset;
            }
        }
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
    for (std::size_t k = 0; k < glyphs.size(); ++k) {
        if (marks[k].empty())
            continue;
        const DrawnGlyph& letter = glyphs[k];
        const double slack = BLANK_SLACK * width_of(letter);
        const auto from = std::lower_bound(blanks.begin(), blanks.end(), letter.left,
                                           [&](std::size_t b, double x) { return middle_x(glyphs[b]) < x; });
        for (auto it = from; it != blanks.end() && middle_x(glyphs[*it]) <= letter.right; ++it)
            if (glyphs[*it].left >= letter.left - slack || starts_inside_a_letter(glyphs, *it, k)
                || spans_letter_spacing(glyphs, *it, k))
                texts[*it].clear();
    }
    return texts;
}

} // namespace velmoran::text
