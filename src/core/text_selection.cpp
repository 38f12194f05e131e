#include "core/text_selection.h"

#include "core/page_locator.h"
#include "core/passage_copy.h"
#include "util/spacing_accents.h"
#include "util/text.h"

#include <algorithm>
#include <map>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <set>

namespace velmoran::text_selection {

namespace {

int floor_div2(qint64 value)
{
    return static_cast<int>(value >= 0 ? value / 2 : -((-value + 1) / 2));
}

int rounded_clamped(double value, int low, int high)
{
    return std::clamp(static_cast<int>(text::round_half_even(value)), low, high);
}

// The margin band, like Python's int(): truncation toward zero.
int truncated(double value)
{
    return static_cast<int>(std::trunc(value));
}

bool joins_line(const TextUnit& unit, const TextUnit& previous)
{
    const QRect& u = unit.rect;
    const QRect& p = previous.rect;
    const int distance = std::abs(unit_center(u).y() - unit_center(p).y());
    const int overlap = std::min(u.bottom(), p.bottom()) - std::max(u.top(), p.top());
    const double overlap_ratio =
        overlap <= 0 ? 0.0 : static_cast<double>(overlap) / std::max(1, std::min(u.height(), p.height()));
    const int tolerance = rounded_clamped(std::max(1, std::max(u.height(), p.height())) * VISUAL_LINE_CENTER_TOLERANCE_FACTOR,
                                          VISUAL_LINE_CENTER_TOLERANCE_MIN_PX, VISUAL_LINE_CENTER_TOLERANCE_MAX_PX);
    const bool same_key = unit.block == previous.block && unit.line == previous.line;
    const double least_overlap = same_key ? VISUAL_LINE_MIN_OVERLAP_SAME_KEY : VISUAL_LINE_MIN_OVERLAP_DIFF_KEY;
    return distance <= tolerance && overlap_ratio >= least_overlap;
}

bool is_opening_quote(const QString& text)
{
    return text == u"\u201C" || text == u"\u2018" || text == u"\u00AB" || text == u"\u201E";
}

bool is_closing_quote(const QString& text)
{
    return text == u"\u201D" || text == u"\u2019" || text == u"\u00BB";
}

bool ends_with_letter(const QString& text)
{
    if (text.isEmpty())
        return false;
    const QChar last = text.back();
    if (last.isLowSurrogate() && text.size() >= 2 && text[text.size() - 2].isHighSurrogate())
        return QChar::isLetter(QChar::surrogateToUcs4(text[text.size() - 2], last));
    return last.isLetter();
}

bool starts_with_letter(const QString& text)
{
    if (text.isEmpty())
        return false;
    if (text[0].isHighSurrogate() && text.size() >= 2 && text[1].isLowSurrogate())
        return QChar::isLetter(QChar::surrogateToUcs4(text[0], text[1]));
    return text[0].isLetter();
}

// A ’ read between the texts of the units on either side of it.
bool is_apostrophe_between(const QString* before, const QString& mark, const QString& after)
{
    return mark == u"\u2019" && before && ends_with_letter(*before) && starts_with_letter(after);
}

double mean_center_y(const TextUnits& line)
{
    double sum = 0.0;
    for (const TextUnit& unit : line)
        sum += unit_center(unit.rect).y();
    return sum / static_cast<double>(line.size());
}

} // namespace

QPoint unit_center(const QRect& rect)
{
    return {floor_div2(qint64(rect.left()) + rect.right()), floor_div2(qint64(rect.top()) + rect.bottom())};
}

TextUnits ordered_units(const TextUnits& units)
{
    TextUnits sorted = units;
    std::stable_sort(sorted.begin(), sorted.end(), [](const TextUnit& a, const TextUnit& b) {
        return std::tuple(a.block, a.line, a.rect.left(), a.word) < std::tuple(b.block, b.line, b.rect.left(), b.word);
    });
    return sorted;
}

TextUnits units_in_line_order(const TextUnits& units)
{
    TextUnits sorted = units;
    std::stable_sort(sorted.begin(), sorted.end(), [](const TextUnit& a, const TextUnit& b) {
        return std::tuple(a.block, a.line, a.word, a.rect.left()) < std::tuple(b.block, b.line, b.word, b.rect.left());
    });
    return sorted;
}

std::vector<VisualLine> visual_lines(const TextUnits& units)
{
    std::vector<VisualLine> lines;
    for (int i = 0; i < units.size(); ++i) {
        if (i == 0 || !joins_line(units[i], units[i - 1])) {
            lines.push_back(VisualLine{i, i, {}});
        }
        lines.back().last = i;
        lines.back().units.append(units[i]);
    }
    for (VisualLine& line : lines) {
        std::stable_sort(line.units.begin(), line.units.end(),
                         [](const TextUnit& a, const TextUnit& b) { return a.rect.left() < b.rect.left(); });
    }
    return lines;
}

QString units_to_text(const TextUnits& line)
{
    // An accent drawn on a letter reads as part of it; its own unit then has no text.
    std::vector<QString> joined;
    if (std::any_of(line.begin(), line.end(), [](const TextUnit& unit) { return text::is_spacing_accent(unit.text); })) {
        std::vector<text::DrawnGlyph> glyphs;
        glyphs.reserve(size_t(line.size()));
        for (const TextUnit& unit : line)
            glyphs.push_back({unit.text, double(unit.rect.left()), double(unit.rect.top()), double(unit.rect.right() + 1),
                              double(unit.rect.bottom() + 1)});
        joined = text::join_spacing_accents(glyphs);
    }
    QString result;
    const TextUnit* previous = nullptr;
    const QString* previous_text = nullptr;
    const QString* before_previous_text = nullptr;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const TextUnit& unit = line[i];
        const QString& unit_text = joined.empty() ? unit.text : joined[size_t(i)];
        if (unit_text.isEmpty())
            continue;
        if (previous) {
            const int gap = unit.rect.left() - previous->rect.right();
            // A curly quotation mark sits closer to the word beside it than a word space: outside
            // the quotation (before an opening mark, after a closing one) a narrower gap is a word
            // space. A ’ between two letters is an apostrophe, inside its word.
            const bool apostrophe = is_apostrophe_between(before_previous_text, *previous_text, unit_text);
            const bool outside_quote = is_opening_quote(unit_text) || (is_closing_quote(*previous_text) && !apostrophe);
            const int least = outside_quote ? std::max(1, truncated(0.06 * previous->rect.height()))
                                            : std::max(2, truncated(0.45 * previous->rect.height()));
            if (gap > least)
                result += QLatin1Char(' ');
        }
        result += unit_text;
        previous = &unit;
        before_previous_text = previous_text;
        previous_text = &unit_text;
    }
    return text::strip(result);
}

bool line_is_non_content(const TextUnits& line, int canvas_height)
{
    if (line.isEmpty())
        return true;
    const QString content = text::collapse_whitespace(units_to_text(line));
    if (content.isEmpty() || passage_copy::is_bare_page_number(content))
        return true;
    const double position = mean_center_y(line) / std::max(1, canvas_height);
    if (position > 0.08 && position < 0.92)
        return false;
    return text::length(content) <= 120 || passage_copy::contains_bibliographic_marker(content);
}

namespace {

// A printed line with its box (inclusive edges) and its run of input positions.
struct LineBox {
    int first = 0;
    int last = 0;
    QRect box;
    TextUnits units;
};

std::vector<LineBox> line_boxes(const TextUnits& ordered)
{
    std::vector<VisualLine> lines = visual_lines(ordered);
    std::vector<LineBox> boxes;
    boxes.reserve(lines.size());
    for (VisualLine& line : lines) {
        QRect box = line.units.front().rect;
        for (const TextUnit& unit : line.units)
            box = box.united(unit.rect);
        boxes.push_back({line.first, line.last, box, std::move(line.units)});
    }
    return boxes;
}

bool lies_in(const std::vector<int>& sorted_positions, const VisualLine& line)
{
    for (int position = line.first; position <= line.last; ++position)
        if (!std::binary_search(sorted_positions.begin(), sorted_positions.end(), position))
            return false;
    return true;
}

// Furniture at a page's edge: a margin line or bare page number, or a running head or foot. A
// margin line that carries on the body's flow is furniture only as a number or a head.
bool is_edge_furniture(const VisualLine& line, int canvas_height, const std::vector<int>& heads, bool in_body)
{
    if (lies_in(heads, line))
        return true;
    if (in_body) {
        const QString content = text::collapse_whitespace(units_to_text(line.units));
        return content.isEmpty() || passage_copy::is_bare_page_number(content);
    }
    return line_is_non_content(line.units, canvas_height);
}

QRect box_of(const TextUnits& units)
{
    QRect box = units.front().rect;
    for (const TextUnit& unit : units)
        box = box.united(unit.rect);
    return box;
}

} // namespace

bool line_in_margin(const TextUnits& line, int canvas_height)
{
    if (line.isEmpty())
        return false;
    const double position = mean_center_y(line) / std::max(1, canvas_height);
    return position <= 0.08 || position >= 0.92;
}

namespace {

thread_local std::uint64_t margin_rule_step_count = 0;

// A line's place in the search for its nearest neighbour towards the body: the smaller `rank`, the
// nearer (the earlier line first on a tie).
using NeighbourKey = std::pair<int, int>;
constexpr NeighbourKey NO_NEIGHBOUR{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};

// The least key among the lines entered so far that overlap a span of x, in log time: a line
// overlaps [a, b] when it covers a, or when its left edge lies in (a, b]. One tree keeps each
// line's key on the nodes that cover its span (a point's least covering key lies on its path
// to the root), the other on the node of its left edge.
class OverlapMinima {
public:
    explicit OverlapMinima(std::vector<int> xs) : _xs(std::move(xs))
    {
        while (_size < int(_xs.size()))
            _size *= 2;
        _covering.assign(size_t(2 * _size), NO_NEIGHBOUR);
        _starting.assign(size_t(2 * _size), NO_NEIGHBOUR);
    }

    void enter(int left, int right, NeighbourKey key)
    {
        for (int lo = slot(left) + _size, hi = slot(right) + _size + 1; lo < hi; lo /= 2, hi /= 2) {
            ++margin_rule_step_count;
            if (lo & 1)
                lower(_covering[size_t(lo++)], key);
            if (hi & 1)
                lower(_covering[size_t(--hi)], key);
        }
        for (int node = slot(left) + _size; node >= 1; node /= 2) {
            ++margin_rule_step_count;
            lower(_starting[size_t(node)], key);
        }
    }

    NeighbourKey least_overlapping(int left, int right) const
    {
        NeighbourKey least = NO_NEIGHBOUR;
        const int at = slot(left);
        for (int node = at + _size; node >= 1; node /= 2) {
            ++margin_rule_step_count;
            least = std::min(least, _covering[size_t(node)]);
        }
        // Left edges in (left, right]: slots after `at` up to the last x not beyond `right`.
        const int last = int(std::upper_bound(_xs.begin(), _xs.end(), right) - _xs.begin()) - 1;
        for (int lo = at + 1 + _size, hi = last + _size + 1; lo < hi; lo /= 2, hi /= 2) {
            ++margin_rule_step_count;
            if (lo & 1)
                least = std::min(least, _starting[size_t(lo++)]);
            if (hi & 1)
                least = std::min(least, _starting[size_t(--hi)]);
        }
        return least;
    }

private:
    static void lower(NeighbourKey& held, const NeighbourKey& key) { held = std::min(held, key); }
    int slot(int x) const { return int(std::lower_bound(_xs.begin(), _xs.end(), x) - _xs.begin()); }

    std::vector<int> _xs;
    int _size = 1;
    std::vector<NeighbourKey> _covering;
    std::vector<NeighbourKey> _starting;
};

} // namespace

std::uint64_t margin_rule_steps()
{
    return margin_rule_step_count;
}

std::vector<bool> margin_lines_in_body(const std::vector<VisualLine>& lines, int canvas_height, bool by_top_edge)
{
    std::vector<bool> in_body(lines.size(), false);
    std::vector<QRect> boxes;
    std::vector<bool> margin;
    std::vector<int> xs;
    for (const VisualLine& line : lines) {
        boxes.push_back(line.units.isEmpty() ? QRect() : box_of(line.units));
        if (by_top_edge && !line.units.isEmpty()) {
            const double top = double(boxes.back().top()) / std::max(1, canvas_height);
            margin.push_back(top <= 0.08 || top >= 0.92);
        } else {
            margin.push_back(line_in_margin(line.units, canvas_height));
        }
        if (!boxes.back().isNull()) {
            xs.push_back(boxes.back().left());
            xs.push_back(boxes.back().right());
        }
    }
    if (std::find(margin.begin(), margin.end(), true) == margin.end())
        return in_body;
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    for (const bool top : {true, false}) {
        // Towards the body means below a top line and above a bottom one: a line's rank grows
        // towards the body, so the lines nearer the body than one are those of a greater rank,
        // and the nearest of them is the one of the least.
        const auto rank = [&](size_t k) { return top ? boxes[k].top() : -boxes[k].bottom(); };
        std::vector<size_t> order;
        for (size_t i = 0; i < lines.size(); ++i)
            if (margin[i] && !boxes[i].isNull() && (boxes[i].center().y() < canvas_height / 2.0) == top)
                order.push_back(i);
        if (order.empty())
            continue;
        // From the body outwards, so that the line next to each one is told before it.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank(a) > rank(b); });
        std::vector<size_t> candidates;
        for (size_t k = 0; k < lines.size(); ++k)
            if (!boxes[k].isNull())
                candidates.push_back(k);
        std::sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) { return rank(a) > rank(b); });
        // The lines are entered from the body outwards, each before the margin lines farther out
        // ask for their nearest one: the nearest line towards the body, among those beside it
        // across the page when any is.
        OverlapMinima beside(xs);
        NeighbourKey nearest_any = NO_NEIGHBOUR;
        size_t entered = 0;
        for (const size_t i : order) {
            for (; entered < candidates.size() && rank(candidates[entered]) > rank(i); ++entered) {
                const size_t k = candidates[entered];
                const NeighbourKey key{rank(k), int(k)};
                nearest_any = std::min(nearest_any, key);
                beside.enter(boxes[k].left(), boxes[k].right(), key);
            }
            NeighbourKey found = beside.least_overlapping(boxes[i].left(), boxes[i].right());
            if (found == NO_NEIGHBOUR)
                found = nearest_any;
            if (found == NO_NEIGHBOUR)
                continue;
            const size_t next = size_t(found.second);
            // Lines of text are set closer than half a line's height; a head, a foot or a block of
            // them stands farther off.
            const int gap = top ? boxes[next].top() - boxes[i].bottom() : boxes[i].top() - boxes[next].bottom();
            const bool next_is_body = !margin[next] || in_body[next];
            in_body[i] = next_is_body && 2 * gap < boxes[i].height();
        }
    }
    return in_body;
}

namespace {

// A number that opens or closes a printed line, set apart from the rest of it by a word space.
struct NumberAtLineEnd {
    std::size_t line = 0;
    int value = 0;
    QRect box;
    std::vector<int> positions;
    // The edge of the line's other text facing the number; none when the number stands alone.
    std::optional<int> rest_edge;
    // How many digits it is written with: more than its column's widest value needs (01432
    // beside 1485) makes it a code.
    int digits = 0;
};

// A word of digits with single dots between them (12, 226, 1.1, 4.5): a number that may be a
// row's own, a section's, a figure's or a page's.
struct Figure {
    QRect box;
    std::optional<int> value;  // a bare number's
};

// The gap wider than a word space after a unit of this height, as line text reads it.
int word_space_after(const TextUnit& unit)
{
    return std::max(2, truncated(0.45 * unit.rect.height()));
}

int median_of(std::vector<int> values)
{
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Whether figures of the rows beside a column of numbers stand in a column of their own in three
// rows in four or more, clear of the rows' other words and not counting with the rows: a table's
// other column (a code, a slot, an amount), a contents entry's page beside its chapter's number,
// a list of figures' numbers beside their pages. The numbers are then part of their rows. A
// column that counts up by the same step row after row is another margin's or another text
// column's line numbers (or the same numbers again); a number that code sets among its words has
// the other rows' words above or below it.
bool figures_in_a_column_of_their_own(const std::vector<std::vector<Figure>>& row_figures,
                                      const std::vector<std::vector<QRect>>& row_words)
{
    std::vector<std::pair<const Figure*, std::size_t>> figures;
    for (std::size_t row = 0; row < row_figures.size(); ++row)
        for (const Figure& figure : row_figures[row])
            figures.emplace_back(&figure, row);
    std::sort(figures.begin(), figures.end(), [](const auto& a, const auto& b) { return a.first->box.left() < b.first->box.left(); });
    for (std::size_t from = 0; from < figures.size();) {
        std::size_t to = from + 1;
        int shared_right = figures[from].first->box.right();
        while (to < figures.size() && figures[to].first->box.left() <= shared_right) {
            shared_right = std::min(shared_right, figures[to].first->box.right());
            ++to;
        }
        // One figure a row, top to bottom.
        std::map<std::size_t, const Figure*> by_row;
        for (std::size_t k = from; k < to; ++k)
            by_row.emplace(figures[k].second, figures[k].first);
        from = to;
        if (by_row.size() < 2 || 4 * by_row.size() < 3 * row_figures.size())
            continue;
        std::vector<const Figure*> column;
        int stretch_left = std::numeric_limits<int>::max();
        int stretch_right = std::numeric_limits<int>::min();
        for (const auto& [row, figure] : by_row) {
            column.push_back(figure);
            stretch_left = std::min(stretch_left, figure->box.left());
            stretch_right = std::max(stretch_right, figure->box.right());
        }
        const bool clear = std::none_of(row_words.begin(), row_words.end(), [&](const std::vector<QRect>& words) {
            return std::any_of(words.begin(), words.end(), [&](const QRect& word) {
                return word.right() >= stretch_left && word.left() <= stretch_right
                       && std::none_of(column.begin(), column.end(), [&](const Figure* figure) { return figure->box == word; });
            });
        });
        if (!clear)
            continue;
        std::sort(column.begin(), column.end(), [](const Figure* a, const Figure* b) { return a->box.center().y() < b->box.center().y(); });
        std::map<int, std::size_t> steps;
        for (std::size_t k = 0; k + 1 < column.size(); ++k)
            if (column[k]->value && column[k + 1]->value && *column[k + 1]->value > *column[k]->value)
                ++steps[*column[k + 1]->value - *column[k]->value];
        std::size_t counting = 0;
        for (const auto& [step, count] : steps)
            counting = std::max(counting, count);
        if (10 * counting < 9 * (column.size() - 1))
            return true;
    }
    return false;
}

} // namespace

std::vector<int> margin_line_number_positions(const TextUnits& ordered, const std::vector<VisualLine>& lines,
                                              int canvas_height)
{
    // A column of fewer numbers than this is a short list's or a table's, whatever it counts.
    constexpr std::size_t COLUMN_MIN = 3;
    // The widest zero-padded numbering style (001).
    constexpr int PADDED_WIDTH_MAX = 3;
    std::vector<int> found;
    // Each printed line split into words (by blanks the page sets and gaps wider than a word space),
    // left to right: its first and last words are the candidates, the rest bound the body's text.
    std::vector<NumberAtLineEnd> openings;
    std::vector<NumberAtLineEnd> closings;
    struct LineExtent {
        int left = 0;
        int right = 0;
        int centre = 0;
        int top = 0;
        int bottom = 0;
        bool body = false;  // has text and lies outside the top and bottom 8 %
    };
    std::vector<LineExtent> extents(lines.size());
    // Two pieces of one printed row: clear of each other across the page, and their heights
    // overlapping as much as a superscript's does its line's.
    const auto side_by_side_in_a_row = [](const LineExtent& a, const LineExtent& b) {
        if (a.right >= b.left && b.right >= a.left)
            return false;
        const int overlap = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
        const int least_height = std::max(1, std::min(a.bottom - a.top + 1, b.bottom - b.top + 1));
        return overlap > 0 && double(overlap) / least_height >= VISUAL_LINE_MIN_OVERLAP_SAME_KEY;
    };
    // Each line's figures and the boxes of all its words, left to right.
    std::vector<std::vector<Figure>> figures(lines.size());
    std::vector<std::vector<QRect>> word_boxes(lines.size());
    std::vector<int> at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const VisualLine& line = lines[i];
        at.clear();
        for (int p = line.first; p <= line.last; ++p)
            at.push_back(p);
        std::stable_sort(at.begin(), at.end(), [&](int a, int b) { return ordered[a].rect.left() < ordered[b].rect.left(); });
        // A word is a run of `at`; a number is one to five ASCII digits and nothing else.
        struct Word {
            std::size_t begin = 0;
            std::size_t end = 0;
            QRect box;
            int digits = 0;
            int value = 0;
            bool number = true;
            // Digits, with single dots between them.
            bool figure = true;
            QChar last;
        };
        std::vector<Word> words;
        bool broken = true;
        for (std::size_t k = 0; k < at.size(); ++k) {
            const TextUnit& unit = ordered[at[k]];
            const QString& text = unit.text;
            qsizetype from = 0;
            qsizetype to = text.size();
            while (from < to && text::is_space(char32_t(text[from].unicode())))
                ++from;
            while (to > from && text::is_space(char32_t(text[to - 1].unicode())))
                --to;
            if (from == to) {
                broken = true;
                continue;
            }
            if (!broken && !words.empty()) {
                const TextUnit& previous = ordered[at[words.back().end - 1]];
                broken = unit.rect.left() - previous.rect.right() > word_space_after(previous);
            }
            if (broken || words.empty())
                words.push_back({k, k, unit.rect});
            Word& word = words.back();
            word.end = k + 1;
            word.box = word.box.united(unit.rect);
            for (qsizetype c = from; c < to; ++c) {
                const char16_t ch = text[c].unicode();
                const bool digit = ch >= u'0' && ch <= u'9';
                if (!digit || ++word.digits > 5)
                    word.number = false;
                else
                    word.value = word.value * 10 + (ch - u'0');
                if (!digit && (ch != u'.' || word.last.isNull() || word.last == u'.'))
                    word.figure = false;
                word.last = QChar(ch);
            }
            // A blank the unit carries after its character ends the word.
            broken = to < text.size();
        }
        if (words.empty())
            continue;
        LineExtent& extent = extents[i];
        extent.left = words.front().box.left();
        extent.right = words.back().box.right();
        extent.top = words.front().box.top();
        extent.bottom = words.front().box.bottom();
        for (const Word& word : words) {
            extent.top = std::min(extent.top, word.box.top());
            extent.bottom = std::max(extent.bottom, word.box.bottom());
        }
        extent.centre = (extent.top + extent.bottom) / 2;
        extent.body = !line_in_margin(line.units, canvas_height);
        const bool alone = words.size() == 1;
        const auto positions = [&](const Word& word) {
            return std::vector<int>(at.begin() + std::ptrdiff_t(word.begin), at.begin() + std::ptrdiff_t(word.end));
        };
        for (const Word& word : words) {
            word_boxes[i].push_back(word.box);
            if (word.figure && word.last != u'.')
                figures[i].push_back({word.box, word.number ? std::optional<int>(word.value) : std::nullopt});
        }
        if (words.front().number)
            openings.push_back({i, words.front().value, words.front().box, positions(words.front()),
                                alone ? std::nullopt : std::optional<int>(words[1].box.left()), words.front().digits});
        if (words.back().number)
            closings.push_back({i, words.back().value, words.back().box, positions(words.back()),
                                alone ? std::nullopt : std::optional<int>(words[words.size() - 2].box.right()),
                                words.back().digits});
    }
    if (openings.size() < COLUMN_MIN && closings.size() < COLUMN_MIN)
        return found;
    // The body's text edges: where each line of it starts and ends, sorted.
    std::vector<int> starts;
    std::vector<int> ends;
    std::vector<std::pair<int, std::size_t>> by_height;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!extents[i].body)
            continue;
        starts.push_back(extents[i].left);
        ends.push_back(extents[i].right);
        by_height.emplace_back(extents[i].centre, i);
    }
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    std::sort(by_height.begin(), by_height.end());
    // The lines by their centres: a row is every line level with its number, which a page may
    // set as lines of their own (cells, or a table's halves read one after the other).
    std::vector<std::pair<int, std::size_t>> by_centre;
    int reach = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (word_boxes[i].empty())
            continue;
        by_centre.emplace_back(extents[i].centre, i);
        reach = std::max(reach, extents[i].bottom - extents[i].top);
    }
    std::sort(by_centre.begin(), by_centre.end());
    // A column's rows: their figures and their words, the column's numbers left out.
    const auto part_of_rows = [&](const std::vector<const NumberAtLineEnd*>& column) {
        std::vector<std::vector<Figure>> row_figures;
        std::vector<std::vector<QRect>> row_words;
        for (const NumberAtLineEnd* number : column) {
            std::vector<Figure>& figures_of_row = row_figures.emplace_back();
            std::vector<QRect>& words_of_row = row_words.emplace_back();
            const int y = number->box.center().y();
            for (auto it = std::lower_bound(by_centre.begin(), by_centre.end(), std::pair(y - reach, std::size_t(0)));
                 it != by_centre.end() && it->first <= y + reach; ++it) {
                // Level with each other both ways: glyph boxes taller than the lines are set
                // reach into the lines above and below.
                const LineExtent& e = extents[it->second];
                if (e.top > y || y > e.bottom || e.centre < number->box.top() || e.centre > number->box.bottom())
                    continue;
                // The same number again (set twice, or in both margins) is not the row's own.
                for (const Figure& figure : figures[it->second])
                    if (figure.box != number->box && figure.value != number->value)
                        figures_of_row.push_back(figure);
                for (const QRect& word : word_boxes[it->second])
                    if (word != number->box)
                        words_of_row.push_back(word);
            }
        }
        return figures_in_a_column_of_their_own(row_figures, row_words);
    };

    for (const bool left : {true, false}) {
        std::vector<NumberAtLineEnd>& candidates = left ? openings : closings;
        // Columns: numbers that share a stretch of x, whichever way they are aligned.
        std::sort(candidates.begin(), candidates.end(),
                  [](const NumberAtLineEnd& a, const NumberAtLineEnd& b) { return a.box.left() < b.box.left(); });
        for (std::size_t from = 0; from < candidates.size();) {
            std::size_t to = from + 1;
            int shared_right = candidates[from].box.right();
            while (to < candidates.size() && candidates[to].box.left() <= shared_right) {
                shared_right = std::min(shared_right, candidates[to].box.right());
                ++to;
            }
            std::vector<const NumberAtLineEnd*> column;
            for (std::size_t k = from; k < to; ++k)
                column.push_back(&candidates[k]);
            from = to;
            if (column.size() < COLUMN_MIN)
                continue;
            int inner = left ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
            std::vector<int> heights;
            std::size_t in_body = 0;
            for (const NumberAtLineEnd* number : column) {
                inner = left ? std::max(inner, number->box.right()) : std::min(inner, number->box.left());
                heights.push_back(number->box.height());
                in_body += extents[number->line].body ? 1 : 0;
            }
            const int apart = std::max(2, truncated(0.45 * median_of(heights)));
            // In the margin: every other line of the body lies wholly on the far side of the
            // column, a word space or more away. A list's or a table's numbers have the body's
            // other lines starting or ending level with them or beyond.
            const auto level_or_beyond = left ? std::size_t(std::upper_bound(starts.begin(), starts.end(), inner + apart) - starts.begin())
                                              : std::size_t(ends.end() - std::lower_bound(ends.begin(), ends.end(), inner - apart));
            if (level_or_beyond != in_body)
                continue;
            const bool apart_from_text = std::all_of(column.begin(), column.end(), [&](const NumberAtLineEnd* number) {
                return !number->rest_edge || (left ? *number->rest_edge > inner + apart : *number->rest_edge < inner - apart);
            });
            if (!apart_from_text)
                continue;
            // A number that is part of its row stays with it: a code (written with more digits
            // than the column's widest value needs, 01432 beside 1485), a table's counting column
            // or a contents entry's number or page, with figures of the row in a column of their
            // own. A column written all in one width of up to three digits (001 to 040) is
            // numbered in that style; codes padded to four or five (0113, 01432: area and postal
            // codes) may follow one another row by row as lines are counted, and stay codes.
            int widest = 0;
            for (const NumberAtLineEnd* number : column)
                widest = std::max(widest, number->value);
            const int needed = int(QString::number(widest).size());
            const bool one_width = column.front()->digits <= PADDED_WIDTH_MAX
                                   && std::all_of(column.begin(), column.end(), [&](const NumberAtLineEnd* number) {
                                          return number->digits == column.front()->digits;
                                      });
            if (!one_width
                && std::any_of(column.begin(), column.end(), [&](const NumberAtLineEnd* number) { return number->digits > needed; }))
                continue;
            if (part_of_rows(column))
                continue;
            std::sort(column.begin(), column.end(), [](const NumberAtLineEnd* a, const NumberAtLineEnd* b) {
                return a->box.center().y() < b->box.center().y();
            });
            // The body's text beside the column, across: the lines counted are those set there.
            std::vector<int> far_edges;
            for (const NumberAtLineEnd* number : column)
                if (number->rest_edge)
                    far_edges.push_back(left ? extents[number->line].right : extents[number->line].left);
            const bool far_known = !far_edges.empty();
            const int far = far_known ? median_of(far_edges) : 0;
            const auto beside = [&](std::size_t i) {
                const LineExtent& e = extents[i];
                if (left)
                    return e.left > inner && (!far_known || e.left <= far);
                return e.right < inner && (!far_known || e.right >= far);
            };
            // Counting with the lines: from one number to the next, as many lines as the numbers
            // differ (every line, every fifth), but now and then where lines go unnumbered (a
            // display, a listing). A number that does not count up is no line's; a contents
            // page's numbers (its chapters', beside their sections, or its pages', several to a
            // chapter) keep to the lines less often.
            std::vector<std::size_t> number_lines;
            for (const NumberAtLineEnd* number : column)
                if (!number->rest_edge)
                    number_lines.push_back(number->line);
            std::sort(number_lines.begin(), number_lines.end());
            std::size_t counting = 0;
            bool rising = true;
            for (std::size_t k = 0; k + 1 < column.size() && rising; ++k) {
                const NumberAtLineEnd& above = *column[k];
                const NumberAtLineEnd& below = *column[k + 1];
                rising = below.value > above.value;
                const int from_y = above.box.center().y();
                const int to_y = below.box.center().y();
                const auto level = [](const LineExtent& e, int y) { return e.top <= y && y <= e.bottom; };
                std::vector<const LineExtent*> held;
                std::vector<const LineExtent*> between;
                for (auto it = std::lower_bound(by_height.begin(), by_height.end(), std::pair(from_y - reach, std::size_t(0)));
                     it != by_height.end() && it->first <= to_y + reach; ++it) {
                    const LineExtent& e = extents[it->second];
                    if (level(e, from_y) || level(e, to_y)) {
                        // A number standing as a line of its own is no piece of the text's row.
                        if (!std::binary_search(number_lines.begin(), number_lines.end(), it->second))
                            held.push_back(&e);
                    } else if (it->first > from_y && it->first < to_y && beside(it->second))
                        between.push_back(&e);
                }
                // A display's pieces set side by side with a numbered line, reaching into its
                // height (a matrix's cells and rows beside "γ =", a tall bracket's contents), are
                // that printed line's, and so are pieces beside them in turn: they are not lines
                // of their own, whether or not a glyph the page's text left out held them
                // together. A line above or below, across the same stretch, stays a line.
                for (std::size_t k = 0; k < held.size(); ++k)
                    std::erase_if(between, [&](const LineExtent* piece) {
                        if (!side_by_side_in_a_row(*piece, *held[k]))
                            return false;
                        held.push_back(piece);
                        return true;
                    });
                counting += below.value - above.value == int(between.size()) + 1 ? 1 : 0;
            }
            const std::size_t steps = column.size() - 1;
            if (!rising || counting < 2 || 10 * counting < 9 * steps)
                continue;
            for (const NumberAtLineEnd* number : column)
                found.insert(found.end(), number->positions.begin(), number->positions.end());
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

bool level_with_a_number(const TextUnits& line, const TextUnits& numbers)
{
    if (line.isEmpty() || numbers.isEmpty())
        return false;
    int top = line.front().rect.top();
    int bottom = line.front().rect.bottom();
    for (const TextUnit& unit : line) {
        top = std::min(top, unit.rect.top());
        bottom = std::max(bottom, unit.rect.bottom());
    }
    return std::any_of(numbers.begin(), numbers.end(), [&](const TextUnit& number) {
        const int centre = unit_center(number.rect).y();
        return top <= centre && centre <= bottom;
    });
}

QString numbered_line_text(const TextUnits& line, const TextUnits& numbers)
{
    QString text = units_to_text(line);
    if (!text.isEmpty() && level_with_a_number(line, numbers))
        text.prepend(QChar(NUMBERED_LINE_MARK));
    return text;
}

TextUnits line_units_without(const TextUnits& ordered, const VisualLine& line, const std::vector<int>& left_out)
{
    if (left_out.empty())
        return line.units;
    TextUnits kept;
    for (int p = line.first; p <= line.last; ++p)
        if (!std::binary_search(left_out.begin(), left_out.end(), p))
            kept.append(ordered[p]);
    std::stable_sort(kept.begin(), kept.end(), [](const TextUnit& a, const TextUnit& b) { return a.rect.left() < b.rect.left(); });
    return kept;
}

namespace {

// The lines and the margin rule without the edge rows, which these callers do not ask for.
PageFurniture lines_of(const TextUnits& ordered, int canvas_height)
{
    PageFurniture furniture;
    furniture.lines = visual_lines(ordered);
    furniture.in_body = margin_lines_in_body(furniture.lines, canvas_height);
    furniture.unit_count = int(ordered.size());
    furniture.canvas_height = canvas_height;
    return furniture;
}

} // namespace

namespace {

// is_edge_furniture of the furniture's line `i`, from the test kept without heads when there is one.
bool is_edge_furniture(const PageFurniture& furniture, size_t i, const std::vector<int>& heads)
{
    const VisualLine& line = furniture.lines[i];
    if (furniture.furniture_alone.size() != furniture.lines.size())
        return is_edge_furniture(line, furniture.canvas_height, heads, furniture.in_body[i]);
    return furniture.furniture_alone[i] || lies_in(heads, line);
}

} // namespace

PageFurniture page_furniture(const TextUnits& ordered, int canvas_height)
{
    PageFurniture furniture = lines_of(ordered, canvas_height);
    furniture.rows = edge_rows(ordered, canvas_height);
    furniture.line_numbers = margin_line_number_positions(ordered, furniture.lines, canvas_height);
    // A line's own test reads its text; the heads only add the lines they cover.
    furniture.furniture_alone.reserve(furniture.lines.size());
    for (size_t i = 0; i < furniture.lines.size(); ++i)
        furniture.furniture_alone.push_back(is_edge_furniture(furniture.lines[i], canvas_height, {}, furniture.in_body[i]));
    return furniture;
}

std::optional<std::pair<int, int>> numbered_line_run(const TextUnits& ordered, const PageFurniture& furniture, int position)
{
    const std::vector<int>& numbers = furniture.line_numbers;
    if (position < 0 || position >= ordered.size() || !std::binary_search(numbers.begin(), numbers.end(), position))
        return std::nullopt;
    const QRect number = ordered[position].rect;
    const int level = unit_center(number).y();
    // Each line's run and box, the numbers left out.
    struct Piece {
        std::pair<int, int> run;
        QRect box;
    };
    const std::vector<VisualLine>& lines = furniture.lines;
    std::vector<std::optional<Piece>> pieces(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (int p = lines[i].first; p <= lines[i].last; ++p) {
            if (std::binary_search(numbers.begin(), numbers.end(), p))
                continue;
            if (!pieces[i])
                pieces[i] = Piece{{p, p}, ordered[p].rect};
            pieces[i]->run.second = p;
            pieces[i]->box = pieces[i]->box.united(ordered[p].rect);
        }
    }
    const auto across = [&](const QRect& box) -> qint64 {
        return number.right() < box.left() ? box.left() - number.right() : box.right() < number.left() ? number.left() - box.right() : 0;
    };
    // A number stands beside its line, in either margin or in a gutter between two columns of
    // numbered lines; a tall sign may make a line level with the next line's number as well, which
    // lies farther from that line's middle.
    std::optional<std::size_t> best;
    std::pair<qint64, qint64> best_distance;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!pieces[i] || level < pieces[i]->box.top() || level > pieces[i]->box.bottom())
            continue;
        const std::pair<qint64, qint64> distance{across(pieces[i]->box), std::abs(qint64(pieces[i]->box.center().y()) - level)};
        if (!best || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    if (!best)
        return std::nullopt;
    // A printed line the grouping cut into pieces (an exponent, a marker set apart, cells side by
    // side) goes on in the pieces read next to it, on the same side of the number, whose middle
    // lies within its height and two thirds of whose height it covers; the next line, even one
    // set close, lies lower.
    const QRect line = pieces[*best]->box;
    const bool right_of_number = line.left() > number.right();
    std::pair<int, int> run = pieces[*best]->run;
    const auto joins = [&](std::size_t i) {
        if (!pieces[i])
            return false;
        const QRect& box = pieces[i]->box;
        const int covered = std::min(box.bottom(), line.bottom()) - std::max(box.top(), line.top()) + 1;
        return (box.left() > number.right()) == right_of_number && line.top() <= box.center().y()
               && box.center().y() <= line.bottom() && 3 * covered >= 2 * box.height();
    };
    for (std::size_t i = *best; i-- > 0 && joins(i);)
        run.first = std::min(run.first, pieces[i]->run.first);
    for (std::size_t i = *best + 1; i < lines.size() && joins(i); ++i)
        run.second = std::max(run.second, pieces[i]->run.second);
    return run;
}

std::vector<int> edge_furniture_positions(const PageFurniture& furniture, const std::vector<int>& heads)
{
    std::vector<int> positions;
    const std::vector<VisualLine>& lines = furniture.lines;
    for (size_t i = 0; i < lines.size(); ++i)
        if (is_edge_furniture(furniture, i, heads))
            for (int position = lines[i].first; position <= lines[i].last; ++position)
                positions.push_back(position);
    return positions;
}

std::optional<int> first_selectable_unit_index(const PageFurniture& furniture, const std::vector<int>& heads)
{
    if (furniture.unit_count == 0)
        return std::nullopt;
    const std::vector<VisualLine>& lines = furniture.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!is_edge_furniture(furniture, i, heads))
            return lines[i].first;
    }
    return 0;
}

std::optional<int> last_selectable_unit_index(const PageFurniture& furniture, const std::vector<int>& heads)
{
    if (furniture.unit_count == 0)
        return std::nullopt;
    const std::vector<VisualLine>& lines = furniture.lines;
    for (size_t i = lines.size(); i-- > 0;) {
        if (!is_edge_furniture(furniture, i, heads))
            return lines[i].last;
    }
    return furniture.unit_count - 1;
}

std::vector<int> edge_furniture_positions(const TextUnits& ordered, int canvas_height, const std::vector<int>& heads)
{
    return edge_furniture_positions(lines_of(ordered, canvas_height), heads);
}

std::optional<int> first_selectable_unit_index(const TextUnits& ordered, int canvas_height, const std::vector<int>& heads)
{
    if (ordered.isEmpty())
        return std::nullopt;
    return first_selectable_unit_index(lines_of(ordered, canvas_height), heads);
}

std::optional<int> last_selectable_unit_index(const TextUnits& ordered, int canvas_height, const std::vector<int>& heads)
{
    if (ordered.isEmpty())
        return std::nullopt;
    return last_selectable_unit_index(lines_of(ordered, canvas_height), heads);
}

namespace {

// How far from the top or the bottom of the page a head or foot stands as most books set it, as
// a fraction of the page's height. Where the top margin is deep (amsmath's documentation sets its
// heads 12.5 % down, a letter-size page with an inch and a half above the text at 13 to 16 %), a
// row lower than that is a head only where the pages around it carry rows set as it is. Lower
// still, the first rows of pages are chapters' and slides' titles.
constexpr double EDGE_ROW_ZONE = 0.12;
constexpr double LOW_HEAD_ZONE = 0.16;

bool set_below_the_edge_zone(const EdgeRow& row)
{
    return row.top && row.middle > EDGE_ROW_ZONE;
}

} // namespace

std::vector<EdgeRow> edge_rows(const TextUnits& ordered, int canvas_height, const std::function<bool()>& stop)
{
    // A page of very many lines may ask for long: `stop` is looked at every so many lines.
    std::size_t looked = 0;
    const auto stopped = [&stop, &looked] { return stop && (++looked & 1023) == 0 && stop(); };
    // A page number alone under the text stands as far up as this, as a fraction of the height.
    constexpr double FOOT_NUMBER_ZONE = 0.25;
    std::vector<EdgeRow> rows;
    const std::vector<LineBox> boxes = line_boxes(ordered);
    if (boxes.size() < 2)
        return rows;
    const double height = std::max(1, canvas_height);
    for (const bool top : {true, false}) {
        const auto edge = std::min_element(boxes.begin(), boxes.end(), [top](const LineBox& a, const LineBox& b) {
            return top ? a.box.top() < b.box.top() : a.box.bottom() > b.box.bottom();
        });
        std::vector<const LineBox*> row;
        int row_top = edge->box.top();
        int row_bottom = edge->box.bottom();
        int row_height = 0;
        std::optional<int> nearest_other;
        for (const LineBox& line : boxes) {
            if (stopped())
                return {};
            const int centre = unit_center(line.box).y();
            if (centre >= edge->box.top() && centre <= edge->box.bottom()) {
                row.push_back(&line);
                row_top = std::min(row_top, line.box.top());
                row_bottom = std::max(row_bottom, line.box.bottom());
                row_height = std::max(row_height, line.box.height());
            } else {
                const int edge_of_other = top ? line.box.top() : line.box.bottom();
                nearest_other = !nearest_other ? edge_of_other
                                : top          ? std::min(*nearest_other, edge_of_other)
                                               : std::max(*nearest_other, edge_of_other);
            }
        }
        if (!nearest_other)
            continue;
        const double position = (row_top + row_bottom) / 2.0 / height;
        const int gap = top ? *nearest_other - row_bottom : row_top - *nearest_other;
        if (gap < row_height)
            continue;
        std::sort(row.begin(), row.end(), [](const LineBox* a, const LineBox* b) { return a->box.left() < b->box.left(); });
        QStringList pieces;
        for (const LineBox* line : row)
            pieces.append(units_to_text(line->units));
        const QString content = text::collapse_whitespace(pieces.join(QLatin1Char(' ')));
        if (content.isEmpty() || text::length(content) > 120)
            continue;
        // A page number alone under the text is the page's foot wherever the book sets its feet
        // (memoir's stand at seven eighths of the page).
        const bool number_alone = passage_copy::is_bare_page_number(content);
        if (top ? position > LOW_HEAD_ZONE : position < 1.0 - (number_alone ? FOOT_NUMBER_ZONE : EDGE_ROW_ZONE))
            continue;
        EdgeRow found{top, content, {}};
        found.middle = (row_top + row_bottom) / 2.0 / height;
        found.size = row_height / height;
        found.gap = gap / height;
        std::vector<bool> in_row(boxes.size(), false);
        for (const LineBox* line : row)
            in_row[size_t(line - boxes.data())] = true;
        std::vector<int> others;
        for (size_t k = 0; k < boxes.size(); ++k) {
            if (stopped())
                return {};
            if (!in_row[k])
                others.push_back(boxes[k].box.height());
        }
        std::nth_element(others.begin(), others.begin() + std::ptrdiff_t(others.size() / 2), others.end());
        found.body_size = others[others.size() / 2] / height;
        for (const LineBox* line : row)
            for (int p = line->first; p <= line->last; ++p)
                found.positions.push_back(p);
        std::sort(found.positions.begin(), found.positions.end());
        rows.push_back(std::move(found));
    }
    return rows;
}

namespace {

// An edge row read as a running head is read: its numbers (every bare page number in it, in
// order, a page count or a chapter number beside the page number), the text around them without
// white space, which a running head repeats from page to page, the numbers at its start and end,
// where a page number stands, and the numbers it prints as a page's in so many words ("Page 2",
// "Pag. 1", "2 of 9", "20 / 43") or as a lowercase roman numeral ("Sample Project iii 2008").
struct RowShape {
    std::vector<int> numbers;
    QString rest;
    std::vector<int> at_ends;
    std::optional<int> first;
    std::optional<int> last;
    std::vector<int> named_pages;
};

std::optional<int> bare_number_value(const QString& token)
{
    if (!passage_copy::is_bare_page_number(token))
        return std::nullopt;
    // "p. 12" and "S.7" carry their letter and dot before the digits.
    const auto digits = std::find_if(token.cbegin(), token.cend(), [](QChar c) { return c.isDigit(); });
    const std::optional<qint64> value = text::parse_int(token.mid(digits - token.cbegin()));
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

bool names_a_page(const QString& token)
{
    static const QStringList words{QStringLiteral("page"),  QStringLiteral("pag."),   QStringLiteral("pag"),
                                   QStringLiteral("pg."),   QStringLiteral("seite"),  QStringLiteral("pagina"),
                                   QStringLiteral("página"), QStringLiteral("side"),  QStringLiteral("strana")};
    return words.contains(text::lower(token));
}

bool counts_pages(const QString& token)
{
    static const QStringList words{QStringLiteral("of"), QStringLiteral("/"),  QStringLiteral("von"),
                                   QStringLiteral("di"), QStringLiteral("de"), QStringLiteral("sur")};
    return words.contains(text::lower(token));
}

std::optional<int> lowercase_roman_value(const QString& token)
{
    if (token.isEmpty() || token != text::lower(token))
        return std::nullopt;
    const std::optional<PageLocator> locator = parse_page_locator(token);
    return locator && locator->kind == PageLocatorKind::Roman ? locator->ordinal : std::nullopt;
}

RowShape row_shape(const QString& text)
{
    RowShape shape;
    const QStringList tokens = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (const std::optional<int> number = bare_number_value(tokens[i])) {
            shape.numbers.push_back(*number);
            shape.rest += QLatin1Char('#');
            if (i == 0 || i == tokens.size() - 1)
                shape.at_ends.push_back(*number);
            if (i == 0)
                shape.first = number;
            if (i == tokens.size() - 1)
                shape.last = number;
            const bool after_page_word = i > 0 && names_a_page(tokens[i - 1]);
            const bool before_count = i + 2 < tokens.size() && counts_pages(tokens[i + 1])
                                      && bare_number_value(tokens[i + 2]).value_or(0) >= *number;
            if (after_page_word || before_count)
                shape.named_pages.push_back(*number);
        } else {
            if (const std::optional<int> roman = lowercase_roman_value(tokens[i]))
                shape.named_pages.push_back(*roman);
            shape.rest += tokens[i];
        }
    }
    return shape;
}

} // namespace

namespace {

constexpr int UNNUMBERED_HEAD_MIN_LETTERS = 3;

// A head at the top stands off from the text below it by more than a line of its own: a line of
// code or a heading followed by a blank line stands about a line off, and may open every page.
bool stands_off_as_a_head(const EdgeRow& row)
{
    constexpr double HEAD_MIN_GAP = 1.25;
    return !row.top || row.size <= 0.0 || row.gap >= HEAD_MIN_GAP * row.size;
}

bool has_letters(const QString& text, int least)
{
    int letters = 0;
    for (const QChar c : text)
        if (c.isLetter() && ++letters >= least)
            return true;
    return false;
}

// Whether a nearby row's numbers are this row's, or this row's counted on with the pages: a
// head's page number counts with the pages; the numbers of chapters that each open a page two
// pages apart ("1 Chapter 1", "2 Chapter 2") do not.
bool numbers_count_with_the_pages(const RowShape& own, const RowShape& other, int distance)
{
    if (own.numbers.size() != other.numbers.size())
        return false;
    for (size_t i = 0; i < own.numbers.size(); ++i)
        if (other.numbers[i] != own.numbers[i] && other.numbers[i] != own.numbers[i] + distance)
            return false;
    return true;
}

// A running head by its words and numbers alone. A row set `low` on the page is told only by
// rows that repeat its words with their numbers counting with the pages, or by facing heads.
bool told_by_text(const EdgeRow& row, const RunningHeadEvidence& evidence, bool low = false)
{
    const RowShape own = row_shape(row.text);
    const auto repeated = [&] {
        return std::any_of(evidence.nearby_rows.begin(), evidence.nearby_rows.end(), [&](const EdgeRow& nearby) {
            if (nearby.top != row.top)
                return false;
            const RowShape theirs = row_shape(nearby.text);
            return theirs.rest == own.rest
                   && (!low || numbers_count_with_the_pages(own, theirs, nearby.page - evidence.page));
        });
    };
    // Without a number, only the same words at the same edge of a page nearby: a book's or a
    // journal's title, the chapter on left-hand pages and the section on right-hand ones (two
    // pages on, where heads alternate). A rule of stars or a brace says too little to tell.
    if (own.at_ends.empty())
        return stands_off_as_a_head(row) && has_letters(own.rest, UNNUMBERED_HEAD_MIN_LETTERS) && repeated();
    // A number alone at the page's edge is its page number, whatever the page prints elsewhere.
    if (own.rest == QStringLiteral("#"))
        return true;
    for (const int printed : evidence.printed_numbers)
        if (std::find(own.at_ends.begin(), own.at_ends.end(), printed) != own.at_ends.end())
            return true;
    // A page printed as such ("Page 2 of 2", "1 of 1", "iii") with the page's own number, by its
    // label or the vote, or by its place in the file: a letter or a handout of a page or two has
    // no labels, no vote and no neighbours to tell its foot by. "2 Methods" names no page.
    for (const int named : own.named_pages)
        if (named == evidence.page + 1
            || std::find(evidence.printed_numbers.begin(), evidence.printed_numbers.end(), named)
                   != evidence.printed_numbers.end())
            return true;
    // Repeated at the same edge of a page nearby, with its numbers counting on or as it stands (a
    // title and a date, the page number printed at the other edge): a line of text does neither.
    if (repeated())
        return true;
    // Numbers that count with the pages on both sides, whatever the text beside them: the pages
    // vote on the printed number. One side alone could be two notes numbered one after another.
    // One side is enough when the two rows print their numbers at opposite ends, as the heads of a
    // left-hand and a right-hand page do ("24 Chapter 2. …", "2.5. Current conveyors 25"):
    // numbered notes, code lines and headings carry theirs at the same end.
    bool before = false;
    bool after = false;
    for (const EdgeRow& nearby : evidence.nearby_rows) {
        const int distance = nearby.page - evidence.page;
        if (nearby.top != row.top || distance == 0)
            continue;
        const RowShape other = row_shape(nearby.text);
        for (const int number : own.at_ends) {
            if (std::find(other.at_ends.begin(), other.at_ends.end(), number + distance) != other.at_ends.end())
                (distance < 0 ? before : after) = true;
        }
        const bool facing = (own.first && !own.last && other.last && !other.first && *other.last == *own.first + distance)
                            || (own.last && !own.first && other.first && !other.last && *other.first == *own.last + distance);
        if (facing)
            return true;
    }
    // Below where heads usually stand, sections that each open a page ("3 Usage", "4 Font
    // encodings", "5 Input encodings") count with the pages on both sides as well.
    return before && after && !low;
}

// Set alike: the same middle and type size within a quarter and a sixth of the size, which
// covers whole-pixel rounding at any zoom. A heading that opens a chapter at a page's top is
// set larger and lower than the running heads of the pages around it.
bool set_alike(const EdgeRow& a, const EdgeRow& b)
{
    const double size = std::max(a.size, b.size);
    return a.size > 0.0 && b.size > 0.0 && std::abs(a.middle - b.middle) <= size / 4.0
           && std::abs(a.size - b.size) <= size / 6.0;
}

// A head without a number whose words change on every page (the section a page is in, on both
// sides of the spread) is told by its place alone: pages around it carry a row at the page's top
// set where and as it is, each set off from the text below it by half as much again as its own
// height, and none larger than its page's text, as a heading or a slide's title is. A page's first line of text is no edge row unless
// space follows it, and a note at the foot is never told this way.
bool told_by_its_place(const EdgeRow& row, const RowShape& own, const RunningHeadEvidence& evidence)
{
    constexpr int PLACE_MIN_PAGES = 2;
    // Heads stand off from the text by a line's height or more (a heading by less), and are set
    // no larger than the text.
    constexpr double PLACE_MIN_GAP = 1.5;
    const auto not_larger = [&](const EdgeRow& r) {
        return (r.body_size <= 0.0 || r.size <= r.body_size * 1.05) && r.gap >= PLACE_MIN_GAP * r.size;
    };
    if (!row.top || own.first || own.last || !not_larger(row) || !has_letters(own.rest, UNNUMBERED_HEAD_MIN_LETTERS))
        return false;
    std::set<int> pages;
    for (const EdgeRow& nearby : evidence.nearby_rows) {
        if (!nearby.top || nearby.page == evidence.page || !set_alike(row, nearby) || !not_larger(nearby))
            continue;
        const RowShape theirs = row_shape(nearby.text);
        if (!theirs.first && !theirs.last)
            pages.insert(nearby.page);
    }
    return int(pages.size()) >= PLACE_MIN_PAGES;
}

bool told_as_a_head(const EdgeRow& row, const RunningHeadEvidence& evidence, bool low)
{
    if (told_by_text(row, evidence, low))
        return true;
    // A head that names the section changes its words from page to page but keeps its place and
    // its type. The nearby head is told on what is known of its own page, this page left out.
    // Not for a row numbered at both ends (a contents line, "8 Versions 33", beside a contents
    // line taken for a head) nor for one led by its number at the foot (a note, a code line).
    const RowShape own = row_shape(row.text);
    if ((own.first && own.last) || (!row.top && own.first))
        return false;
    if (own.at_ends.empty() && !stands_off_as_a_head(row))
        return false;
    for (const EdgeRow& nearby : evidence.nearby_rows) {
        if (nearby.top != row.top || nearby.page == evidence.page || !set_alike(row, nearby))
            continue;
        RunningHeadEvidence theirs{nearby.page, {}, {}, {}};
        // A printed number that leads the nearby row may be a heading's own ("2 Version History"
        // on page 2): taken as its page number only where it closes the row.
        if (row_shape(nearby.text).last)
            for (const auto& [page, number] : evidence.nearby_printed_numbers)
                if (page == nearby.page)
                    theirs.printed_numbers.push_back(number);
        for (const EdgeRow& other : evidence.nearby_rows)
            if (other.page != nearby.page)
                theirs.nearby_rows.push_back(other);
        if (told_by_text(nearby, theirs, low))
            return true;
    }
    return told_by_its_place(row, own, evidence);
}

} // namespace

bool is_running_head(const EdgeRow& row, const RunningHeadEvidence& evidence)
{
    if (!set_below_the_edge_zone(row))
        return told_as_a_head(row, evidence, false);
    // Below where heads usually stand, a page's first line set apart is as often a heading that
    // opens the page ("2 Methods" on page 2, a chapter's title) as a head: only rows of the pages
    // around it set at its height and in its type tell, and no page's printed number alone does.
    // A row there without a number at either end (a line of code or a table's first row on the
    // pages of examples, a title over a figure) is left as text.
    if (row_shape(row.text).at_ends.empty())
        return false;
    RunningHeadEvidence alike{evidence.page, {}, {}, {}};
    for (const EdgeRow& nearby : evidence.nearby_rows)
        if (nearby.top && nearby.page != evidence.page && set_alike(row, nearby))
            alike.nearby_rows.push_back(nearby);
    return !alike.nearby_rows.empty() && told_as_a_head(row, alike, true);
}

std::vector<int> running_head_positions(const TextUnits& ordered, int canvas_height, const RunningHeadEvidence& evidence)
{
    std::vector<int> positions;
    for (const EdgeRow& row : edge_rows(ordered, canvas_height))
        if (is_running_head(row, evidence))
            positions.insert(positions.end(), row.positions.begin(), row.positions.end());
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

namespace {

// Which side of a gutter a printed line lies on.
enum class ColumnSide { Left, Right, Across };

// A line this short (a section number, a label, a page number) says nothing about the layout.
constexpr qsizetype COLUMN_MARK_MAX_UNITS = 4;

// A line that reaches into the gutter from one side (a long code line, a wide formula) belongs to
// that side's column; only one that reaches past it on both sides lies across.
ColumnSide side_of(const QRect& box, const ColumnGutter& gutter)
{
    if (box.left() < gutter.left && box.right() <= gutter.right)
        return ColumnSide::Left;
    if (box.right() > gutter.right && box.left() >= gutter.left)
        return ColumnSide::Right;
    return ColumnSide::Across;
}

std::optional<ColumnGutter> gutter_of(const std::vector<LineBox>& boxes)
{
    // A line this long counts towards a column; shorter ones (section numbers, labels, page
    // numbers) say nothing about the layout.
    constexpr int COLUMN_LINE_MIN_UNITS = 8;
    constexpr int COLUMN_MIN_LINES = 4;
    constexpr int SIDE_BY_SIDE_MIN = 3;
    constexpr int COLUMN_REACHING_LINES = 2;
    if (boxes.size() < 2 * COLUMN_MIN_LINES)
        return std::nullopt;
    int page_left = boxes.front().box.left();
    int page_right = boxes.front().box.right();
    std::vector<int> heights;
    for (const LineBox& line : boxes) {
        page_left = std::min(page_left, line.box.left());
        page_right = std::max(page_right, line.box.right());
        for (const TextUnit& unit : line.units)
            heights.push_back(unit.rect.height());
    }
    const int width = page_right - page_left + 1;
    if (width < 20 || heights.empty())
        return std::nullopt;
    std::nth_element(heights.begin(), heights.begin() + std::ptrdiff_t(heights.size() / 2), heights.end());
    const int usual_height = heights[heights.size() / 2];
    // How many lines cover each x of the text's width. A page number or a mark set in the
    // gutter (a foot's centred number) is no line across it.
    std::vector<int> coverage(size_t(width) + 1, 0);
    for (const LineBox& line : boxes) {
        if (line.units.size() <= COLUMN_MARK_MAX_UNITS)
            continue;
        ++coverage[size_t(line.box.left() - page_left)];
        --coverage[size_t(line.box.right() - page_left + 1)];
    }
    for (size_t x = 1; x < coverage.size(); ++x)
        coverage[x] += coverage[x - 1];
    // The widest run of the least covered x in the middle of the text; where a line or two of a
    // column reach into the gutter and leave too narrow a run, the widest run that they alone
    // cover.
    const int zone_left = width * 3 / 10;
    const int zone_right = width * 7 / 10;
    int least = std::numeric_limits<int>::max();
    for (int x = zone_left; x <= zone_right; ++x)
        least = std::min(least, coverage[size_t(x)]);
    const auto widest_run = [&](int most) {
        std::optional<std::pair<int, int>> widest;
        for (int x = zone_left; x <= zone_right;) {
            if (coverage[size_t(x)] > most) {
                ++x;
                continue;
            }
            int end = x;
            while (end + 1 <= zone_right && coverage[size_t(end + 1)] <= most)
                ++end;
            if (!widest || end - x > widest->second - widest->first)
                widest = std::pair(x, end);
            x = end + 1;
        }
        return widest;
    };
    std::optional<std::pair<int, int>> widest;
    for (int most = least; most <= least + COLUMN_REACHING_LINES; ++most) {
        widest = widest_run(most);
        if (widest && widest->second - widest->first + 1 >= std::max(2, usual_height))
            break;
        widest.reset();
    }
    if (!widest)
        return std::nullopt;
    const ColumnGutter gutter{page_left + widest->first, page_left + widest->second};
    std::vector<const LineBox*> left;
    std::vector<const LineBox*> right;
    int across = 0;
    for (const LineBox& line : boxes) {
        const ColumnSide side = side_of(line.box, gutter);
        if (line.units.size() <= COLUMN_MARK_MAX_UNITS)
            continue;
        if (side == ColumnSide::Across)
            ++across;
        else if (line.units.size() >= COLUMN_LINE_MIN_UNITS)
            (side == ColumnSide::Left ? left : right).push_back(&line);
    }
    if (int(left.size()) < COLUMN_MIN_LINES || int(right.size()) < COLUMN_MIN_LINES
        || across >= int(std::min(left.size(), right.size())))
        return std::nullopt;
    int side_by_side = 0;
    for (const LineBox* l : left) {
        if (std::any_of(right.begin(), right.end(), [l](const LineBox* r) {
                return r->box.top() <= l->box.bottom() && l->box.top() <= r->box.bottom();
            }))
            ++side_by_side;
    }
    if (side_by_side < SIDE_BY_SIDE_MIN)
        return std::nullopt;
    return gutter;
}

// A printed line's place in the order a reader takes a page set in two columns. The lines across
// the gutter cut the page into stretches; a stretch where lines of the two columns stand side by
// side is read down its left column and then down its right one, every other stretch and every
// line across from top to bottom. A line that reaches over the gutter level with a column's line
// (an overfull formula or index entry) belongs to that column and cuts nothing. Within a stretch
// in columns, a short mark across the gutter (a centred number) comes before or after the columns
// when it lies above or below them all.
struct ColumnPlace {
    int stretch = 0;
    int column = 0;
    auto operator<=>(const ColumnPlace&) const = default;
};

struct ColumnLayout {
    std::vector<ColumnPlace> places; // one per line box
    std::vector<bool> in_columns;    // per stretch: lines of the two columns stand side by side
    // per stretch: in columns, and the page's own order reads it one column after the other
    // between two reading-order positions (not a left piece, a right piece and a left one again,
    // as code beside its output)
    std::vector<bool> read_in_columns;
};

ColumnLayout column_layout(const std::vector<LineBox>& boxes, const ColumnGutter& gutter, int start, int end)
{
    // Level: more of the two overlap than the ascenders and descenders of two lines one above the
    // other do.
    const auto level = [](const QRect& a, const QRect& b) {
        const int overlap = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
        return 4 * overlap > std::min(a.height(), b.height());
    };
    std::vector<ColumnSide> sides(boxes.size());
    std::vector<const LineBox*> column_lines;
    for (size_t i = 0; i < boxes.size(); ++i) {
        sides[i] = side_of(boxes[i].box, gutter);
        if (boxes[i].units.size() > COLUMN_MARK_MAX_UNITS && sides[i] != ColumnSide::Across)
            column_lines.push_back(&boxes[i]);
    }
    const auto level_with = [&](const LineBox& line, ColumnSide side) {
        return std::any_of(column_lines.begin(), column_lines.end(), [&](const LineBox* other) {
            return side_of(other->box, gutter) == side && level(line.box, other->box);
        });
    };
    // Text set across the page spans the middles of both columns; a line that only reaches into
    // the other column (a margin note set in the gutter, an overfull line) belongs to its own.
    int left_edge = gutter.left;
    int right_edge = gutter.right;
    for (const LineBox* line : column_lines) {
        left_edge = std::min(left_edge, line->box.left());
        right_edge = std::max(right_edge, line->box.right());
    }
    const int left_middle = floor_div2(qint64(left_edge) + gutter.left);
    const int right_middle = floor_div2(qint64(gutter.right) + right_edge);
    std::vector<bool> cut(boxes.size(), false);
    const auto centre_y = [](const LineBox& line) { return floor_div2(qint64(line.box.top()) + line.box.bottom()); };
    std::vector<int> cuts;
    for (size_t i = 0; i < boxes.size(); ++i) {
        cut[i] = boxes[i].units.size() > COLUMN_MARK_MAX_UNITS && sides[i] == ColumnSide::Across
                 && boxes[i].box.left() <= left_middle && boxes[i].box.right() >= right_middle
                 && !level_with(boxes[i], ColumnSide::Left) && !level_with(boxes[i], ColumnSide::Right);
        if (cut[i])
            cuts.push_back(centre_y(boxes[i]));
    }
    std::sort(cuts.begin(), cuts.end());
    ColumnLayout layout;
    layout.places.resize(boxes.size());
    layout.in_columns.assign(2 * cuts.size() + 1, false);
    layout.read_in_columns.assign(layout.in_columns.size(), false);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const int above = int(std::lower_bound(cuts.begin(), cuts.end(), centre_y(boxes[i])) - cuts.begin());
        layout.places[i].stretch = cut[i] ? 2 * above + 1 : 2 * above;
    }
    // The column lines of each stretch between two cuts by side, whether two of them stand level,
    // and how often the page's order turns from one side to the other between start and end.
    std::vector<std::vector<const LineBox*>> lefts(layout.in_columns.size());
    std::vector<std::vector<const LineBox*>> rights(layout.in_columns.size());
    std::vector<int> turns(layout.in_columns.size(), 0);
    std::vector<std::optional<ColumnSide>> last_side(layout.in_columns.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].units.size() <= COLUMN_MARK_MAX_UNITS || sides[i] == ColumnSide::Across)
            continue;
        const auto stretch = size_t(layout.places[i].stretch);
        (sides[i] == ColumnSide::Left ? lefts : rights)[stretch].push_back(&boxes[i]);
        if (boxes[i].last < start || boxes[i].first > end)
            continue;
        if (last_side[stretch] && *last_side[stretch] != sides[i])
            ++turns[stretch];
        last_side[stretch] = sides[i];
    }
    for (size_t stretch = 0; stretch < layout.in_columns.size(); ++stretch) {
        for (const LineBox* l : lefts[stretch])
            if (std::any_of(rights[stretch].begin(), rights[stretch].end(), [l](const LineBox* r) {
                    return r->box.top() <= l->box.bottom() && l->box.top() <= r->box.bottom();
                }))
                layout.in_columns[stretch] = true;
        layout.read_in_columns[stretch] = layout.in_columns[stretch] && turns[stretch] <= 1;
    }
    const int middle = floor_div2(qint64(gutter.left) + gutter.right);
    for (size_t i = 0; i < boxes.size(); ++i) {
        ColumnPlace& place = layout.places[i];
        if (!layout.in_columns[size_t(place.stretch)])
            continue;
        const QRect& box = boxes[i].box;
        switch (sides[i]) {
        case ColumnSide::Left:
            place.column = 0;
            break;
        case ColumnSide::Right:
            place.column = 1;
            break;
        case ColumnSide::Across: {
            const auto& l = lefts[size_t(place.stretch)];
            const auto& r = rights[size_t(place.stretch)];
            const auto below = [&box](const LineBox* line) { return box.top() > line->box.bottom(); };
            const auto above = [&box](const LineBox* line) { return box.bottom() < line->box.top(); };
            const bool beside_left = level_with(boxes[i], ColumnSide::Left);
            const bool beside_right = level_with(boxes[i], ColumnSide::Right);
            if (beside_left != beside_right)
                place.column = beside_left ? 0 : 1;
            else if (std::all_of(l.begin(), l.end(), below) && std::all_of(r.begin(), r.end(), below))
                place.column = 2;
            else if (std::all_of(l.begin(), l.end(), above) && std::all_of(r.begin(), r.end(), above))
                place.column = -1;
            else
                place.column = unit_center(box).x() <= middle ? 0 : 1;
            break;
        }
        }
    }
    return layout;
}

} // namespace

std::optional<ColumnGutter> column_gutter(const TextUnits& ordered)
{
    return gutter_of(line_boxes(ordered));
}

struct PageLines {
    std::vector<LineBox> boxes;
    std::optional<ColumnGutter> gutter;
};

std::shared_ptr<const PageLines> page_lines(const TextUnits& ordered)
{
    auto lines = std::make_shared<PageLines>();
    lines->boxes = line_boxes(ordered);
    lines->gutter = gutter_of(lines->boxes);
    return lines;
}

std::optional<CaretPlace> caret_for_point(const TextUnits& ordered, QPoint point)
{
    return caret_for_point(ordered, *page_lines(ordered), point);
}

std::optional<CaretPlace> caret_for_point(const TextUnits& ordered, const PageLines& lines, QPoint point)
{
    if (ordered.isEmpty())
        return std::nullopt;
    std::vector<LineBox> own_column_boxes;
    const std::vector<LineBox>* search = &lines.boxes;
    const auto horizontal_gap = [point](const QRect& box) -> qint64 {
        return point.x() < box.left() ? box.left() - point.x() : point.x() > box.right() ? point.x() - box.right() : 0;
    };
    const auto vertical_gap = [point](const QRect& box) -> qint64 {
        return point.y() < box.top() ? box.top() - point.y() : point.y() > box.bottom() ? point.y() - box.bottom() : 0;
    };
    // In the gutter between two columns, a line of the other column may lie level with the point
    // while its own column's lines lie just above and below: the point belongs to the column whose
    // text is nearest it across, and the other column's lines are left out of the search.
    if (const std::optional<ColumnGutter>& gutter = lines.gutter;
        gutter && point.x() >= gutter->left && point.x() <= gutter->right) {
        std::optional<std::pair<qint64, ColumnSide>> nearest_side;
        for (const LineBox& line : lines.boxes) {
            const ColumnSide side = side_of(line.box, *gutter);
            if (side == ColumnSide::Across || vertical_gap(line.box) > line.box.height())
                continue;
            if (!nearest_side || horizontal_gap(line.box) < nearest_side->first)
                nearest_side = std::pair(horizontal_gap(line.box), side);
        }
        const ColumnSide own = nearest_side ? nearest_side->second
                               : point.x() - gutter->left <= gutter->right - point.x() ? ColumnSide::Left
                                                                                        : ColumnSide::Right;
        std::copy_if(lines.boxes.begin(), lines.boxes.end(), std::back_inserter(own_column_boxes), [&](const LineBox& line) {
            const ColumnSide side = side_of(line.box, *gutter);
            return side == own || side == ColumnSide::Across;
        });
        search = &own_column_boxes;
    }
    const std::vector<LineBox>& boxes = *search;
    // The line the point lies beside, and the nearest line straight above or below it.
    const LineBox* beside = nullptr;
    const LineBox* straight = nullptr;
    for (const LineBox& line : boxes) {
        if (vertical_gap(line.box) == 0) {
            if (!beside || horizontal_gap(line.box) < horizontal_gap(beside->box))
                beside = &line;
        } else if (horizontal_gap(line.box) == 0) {
            if (!straight || vertical_gap(line.box) < vertical_gap(straight->box))
                straight = &line;
        }
    }
    // Beside a line of another column, farther off than a line of the point's own column: the
    // point belongs to its own column.
    const bool own_column = beside && straight && horizontal_gap(beside->box) > vertical_gap(straight->box)
                            && (beside->box.right() < straight->box.left() || beside->box.left() > straight->box.right());
    if (own_column)
        beside = nullptr;
    if (beside) {
        const LineBox& line = *beside;
        if (point.x() < line.box.left())
            return CaretPlace{line.first, line.first, true};
        if (point.x() > line.box.right())
            return CaretPlace{line.last + 1, line.last, true};
        std::optional<int> next;
        for (int i = line.first; i <= line.last; ++i) {
            if (ordered[i].rect.left() > point.x() && (!next || ordered[i].rect.left() < ordered[*next].rect.left()))
                next = i;
        }
        const int position = next.value_or(line.last + 1);
        return CaretPlace{position, std::min(position, line.last), true};
    }
    // Off every line: the nearest line above or below, the vertical distance counting most, so
    // that a point below a paragraph's short last line and to its right still ends that line.
    // On equal distances the line above wins.
    const auto distance = [&](const LineBox& line) { return 8 * vertical_gap(line.box) + horizontal_gap(line.box); };
    const LineBox* nearest = own_column ? straight : nullptr;
    for (const LineBox& line : boxes) {
        if (own_column)
            break;
        const bool above = line.box.bottom() < point.y();
        if (!nearest || distance(line) < distance(*nearest)
            || (distance(line) == distance(*nearest) && above && nearest->box.bottom() >= point.y()))
            nearest = &line;
    }
    if (nearest->box.bottom() < point.y()) {
        // Below a paragraph whose last line is short, a point beyond that line's end lies nearer
        // the long line above it; the lines that follow it down the same column come first.
        for (bool moved = true; moved;) {
            moved = false;
            for (const LineBox& line : boxes) {
                // Lower by half a line or more (the boxes of two lines may overlap a little).
                const bool lower = 2 * (line.box.center().y() - nearest->box.center().y()) >= nearest->box.height();
                if (lower && line.box.bottom() < point.y() && line.box.left() <= nearest->box.right()
                    && nearest->box.left() <= line.box.right()) {
                    nearest = &line;
                    moved = true;
                }
            }
        }
        return CaretPlace{nearest->last + 1, nearest->last, false};
    }
    return CaretPlace{nearest->first, nearest->first, false};
}

namespace {

qint64 squared_distance_to_center(const QRect& rect, QPoint point)
{
    const QPoint center = unit_center(rect);
    const qint64 dx = qint64(center.x()) - point.x();
    const qint64 dy = qint64(center.y()) - point.y();
    return dx * dx + dy * dy;
}

} // namespace

std::optional<int> nearest_unit_index(const TextUnits& ordered, QPoint point, std::optional<LineKey> preferred, bool strict)
{
    if (ordered.isEmpty())
        return std::nullopt;
    const bool restrict_to_line =
        preferred && std::any_of(ordered.begin(), ordered.end(), [&](const TextUnit& unit) {
            return unit.block == preferred->first && unit.line == preferred->second;
        });
    auto is_candidate = [&](const TextUnit& unit) {
        return !restrict_to_line || (unit.block == preferred->first && unit.line == preferred->second);
    };
    for (int i = 0; i < ordered.size(); ++i) {
        if (is_candidate(ordered[i]) && ordered[i].rect.contains(point, false))
            return i;
    }
    if (strict)
        return std::nullopt;
    std::optional<int> best;
    qint64 best_distance = 0;
    for (int i = 0; i < ordered.size(); ++i) {
        if (!is_candidate(ordered[i]))
            continue;
        const qint64 distance = squared_distance_to_center(ordered[i].rect, point);
        if (!best || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    if (!best)
        return std::nullopt;
    const QRect& rect = ordered[*best].rect;
    const qint64 limit = std::max(18, truncated(1.8 * std::max(rect.width(), rect.height())));
    if (best_distance > limit * limit)
        return std::nullopt;
    return best;
}

std::optional<int> nearest_unit_index_in_row(const TextUnits& ordered, QPoint point, int anchor)
{
    if (anchor < 0 || anchor >= ordered.size())
        return nearest_unit_index(ordered, point, std::nullopt, false);
    const TextUnit& origin = ordered[anchor];
    std::optional<int> best;
    qint64 best_distance = 0;
    for (int i = 0; i < ordered.size(); ++i) {
        const TextUnit& unit = ordered[i];
        // The anchor's printed line: its own (block, line) and every unit that would join it as
        // a visual line, whatever pieces the page's text layer cut the line into.
        if (!(unit.block == origin.block && unit.line == origin.line) && !joins_line(unit, origin))
            continue;
        if (unit.rect.contains(point, false))
            return i;
        const qint64 distance = squared_distance_to_center(ordered[i].rect, point);
        if (!best || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

SelectionEnd end_in_row(const TextUnits& ordered, QPoint point, int anchor)
{
    const TextUnit& origin = ordered[anchor];
    std::optional<int> leftmost;
    std::optional<int> rightmost;
    for (int i = 0; i < ordered.size(); ++i) {
        const TextUnit& unit = ordered[i];
        if (!(unit.block == origin.block && unit.line == origin.line) && !joins_line(unit, origin))
            continue;
        if (!leftmost || unit.rect.left() < ordered[*leftmost].rect.left())
            leftmost = i;
        if (!rightmost || unit.rect.right() > ordered[*rightmost].rect.right())
            rightmost = i;
    }
    if (leftmost && point.x() < ordered[*leftmost].rect.left())
        return {*leftmost, true};
    if (rightmost && point.x() > ordered[*rightmost].rect.right())
        return {*rightmost + 1, true};
    return {nearest_unit_index_in_row(ordered, point, anchor).value_or(anchor), false};
}

int line_lock_tolerance_px(const TextUnit& anchor)
{
    return rounded_clamped(std::max(1, anchor.rect.height()) * LINE_LOCK_Y_TOLERANCE_FACTOR, LINE_LOCK_Y_TOLERANCE_MIN_PX,
                           LINE_LOCK_Y_TOLERANCE_MAX_PX);
}

int selection_vertical_margin_px(const TextUnit& anchor, const TextUnit& current)
{
    const int taller = std::max({1, anchor.rect.height(), current.rect.height()});
    return rounded_clamped(taller * SELECTION_VERTICAL_MARGIN_FACTOR, SELECTION_VERTICAL_MARGIN_MIN_PX,
                           SELECTION_VERTICAL_MARGIN_MAX_PX);
}

TextUnits selection_from_indices(const TextUnits& ordered, int anchor, int current)
{
    if (ordered.isEmpty())
        return {};
    return selection_from_indices(ordered, *page_lines(ordered), anchor, current);
}

TextUnits selection_from_indices(const TextUnits& ordered, const PageLines& lines, int anchor, int current)
{
    if (ordered.isEmpty())
        return {};
    const int last = static_cast<int>(ordered.size()) - 1;
    const int start = std::max(0, std::min(anchor, current));
    const int end = std::min(last, std::max(anchor, current));
    const bool both_valid = anchor >= 0 && anchor <= last && current >= 0 && current <= last;
    int band_top = 0;
    int band_bottom = 0;
    if (both_valid) {
        const TextUnit& a = ordered[anchor];
        const TextUnit& c = ordered[current];
        const int margin = selection_vertical_margin_px(a, c);
        band_top = std::min(a.rect.top(), c.rect.top()) - margin;
        band_bottom = std::max(a.rect.bottom(), c.rect.bottom()) + margin;
    }
    TextUnits selected;
    if (both_valid) {
        const std::vector<LineBox>& boxes = lines.boxes;
        if (const std::optional<ColumnGutter>& gutter = lines.gutter) {
            const ColumnLayout layout = column_layout(boxes, *gutter, start, end);
            std::vector<ColumnPlace> places(size_t(ordered.size()));
            for (size_t b = 0; b < boxes.size(); ++b)
                std::fill(places.begin() + boxes[b].first, places.begin() + boxes[b].last + 1, layout.places[b]);
            // Ends in one stretch read its two sides as columns. Across stretches, a stretch the
            // page's order does not read column by column on the way is taken as it comes, top to
            // bottom.
            const bool one_stretch = places[size_t(start)].stretch == places[size_t(end)].stretch;
            if (!one_stretch)
                for (ColumnPlace& place : places)
                    if (!layout.read_in_columns[size_t(place.stretch)])
                        place.column = 0;
            const ColumnPlace first = places[size_t(start)];
            const ColumnPlace second = places[size_t(end)];
            const ColumnPlace low = std::min(first, second);
            const ColumnPlace high = std::max(first, second);
            bool through_columns = false;
            for (int stretch = low.stretch; stretch <= high.stretch; ++stretch) {
                const auto at = size_t(stretch);
                through_columns = through_columns || layout.read_in_columns[at] || (one_stretch && layout.in_columns[at]);
            }
            // Where the page's order runs against the columns' (a foot given first), the band
            // stays: which way the reader went is not plain.
            const bool with_the_page = one_stretch || first < second;
            if (first != second && through_columns && with_the_page) {
                // Where the page is set in columns a reader goes down the first column to its foot
                // and on from the top of the next one, not across the page at the height of the two
                // ends; the text set across the page on the way (a paragraph above the columns, a
                // wide equation between them) is read where it stands.
                const int margin = selection_vertical_margin_px(ordered[start], ordered[end]);
                const int from = ordered[start].rect.top() - margin;
                const int to = ordered[end].rect.bottom() + margin;
                for (int i = start; i <= end; ++i) {
                    const int y = unit_center(ordered[i].rect).y();
                    const ColumnPlace& place = places[size_t(i)];
                    if ((place == first && y >= from) || (place == second && y <= to) || (low < place && place < high))
                        selected.append(ordered[i]);
                }
                return selected;
            }
        }
    }
    for (int i = start; i <= end; ++i) {
        const int y = unit_center(ordered[i].rect).y();
        if (!both_valid || (y >= band_top && y <= band_bottom))
            selected.append(ordered[i]);
    }
    return selected;
}

QString selected_text(const TextUnits& selected)
{
    return selected_text(selected, {});
}

QString selected_text(const TextUnits& selected, const TextUnits& numbers)
{
    if (selected.isEmpty())
        return {};
    QStringList lines;
    for (const VisualLine& line : visual_lines(units_in_line_order(selected))) {
        const QString line_text = numbered_line_text(line.units, numbers);
        if (!line_text.isEmpty())
            lines.append(line_text);
    }
    return text::strip(lines.join(QLatin1Char('\n')));
}

std::vector<std::pair<PageFractionRect, QString>> selected_segments_ratios(const TextUnits& selected, int canvas_width,
                                                                           int canvas_height)
{
    std::vector<std::pair<PageFractionRect, QString>> segments;
    if (selected.isEmpty() || canvas_width <= 0 || canvas_height <= 0)
        return segments;
    for (const VisualLine& line : visual_lines(units_in_line_order(selected))) {
        if (line.units.isEmpty())
            continue;
        int left = line.units.front().rect.left();
        int top = line.units.front().rect.top();
        int right = line.units.front().rect.right();
        int bottom = line.units.front().rect.bottom();
        for (const TextUnit& unit : line.units) {
            left = std::min(left, unit.rect.left());
            top = std::min(top, unit.rect.top());
            right = std::max(right, unit.rect.right());
            bottom = std::max(bottom, unit.rect.bottom());
        }
        const double w = canvas_width;
        const double h = canvas_height;
        segments.emplace_back(PageFractionRect{left / w, top / h, right / w, bottom / h}, units_to_text(line.units));
    }
    return segments;
}

double point_fraction(double value, double size)
{
    if (size <= 0)
        return 0.0;
    return std::clamp(value / size, 0.0, 1.0);
}

std::optional<std::pair<int, int>> indices_between(SelectionEnd anchor, SelectionEnd current)
{
    if (anchor.line || current.line) {
        // Which end comes first is told by where the lines begin; a tie (the same line, or a
        // point at the start of the anchor's line) keeps the anchor first.
        const auto from = [](const SelectionEnd& end) {
            return end.line ? 2 * end.line->first : end.caret ? 2 * end.position : 2 * end.position + 1;
        };
        const bool anchor_first = from(anchor) <= from(current);
        const auto resolved = [](const SelectionEnd& end, bool first) {
            if (!end.line)
                return end;
            return SelectionEnd{first ? end.line->first : end.line->second + 1, true, std::nullopt};
        };
        return indices_between(resolved(anchor, anchor_first), resolved(current, !anchor_first));
    }
    // On a doubled scale a caret sits at 2p and a character at 2p + 1, between its two carets.
    const int a = anchor.caret ? 2 * anchor.position : 2 * anchor.position + 1;
    const int c = current.caret ? 2 * current.position : 2 * current.position + 1;
    const int low = std::min(a, c);
    const int high = std::max(a, c);
    const int first = low / 2;
    const int last = (high - 1) >= 0 ? (high - 1) / 2 : -1;
    if (first > last)
        return std::nullopt;
    return a <= c ? std::pair(first, last) : std::pair(last, first);
}

} // namespace velmoran::text_selection
