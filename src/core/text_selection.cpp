#include "core/text_selection.h"

#include "core/passage_copy.h"
#include "util/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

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
    QString result;
    const TextUnit* previous = nullptr;
    for (const TextUnit& unit : line) {
        if (unit.text.isEmpty())
            continue;
        if (previous) {
            const int gap = unit.rect.left() - previous->rect.right();
            if (gap > std::max(2, truncated(0.45 * previous->rect.height())))
                result += QLatin1Char(' ');
        }
        result += unit.text;
        previous = &unit;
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

std::optional<int> first_selectable_unit_index(const TextUnits& ordered, int canvas_height)
{
    if (ordered.isEmpty())
        return std::nullopt;
    for (const VisualLine& line : visual_lines(ordered)) {
        if (!line_is_non_content(line.units, canvas_height))
            return line.first;
    }
    return 0;
}

std::optional<int> last_selectable_unit_index(const TextUnits& ordered, int canvas_height)
{
    if (ordered.isEmpty())
        return std::nullopt;
    const std::vector<VisualLine> lines = visual_lines(ordered);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!line_is_non_content(it->units, canvas_height))
            return it->last;
    }
    return static_cast<int>(ordered.size()) - 1;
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
    for (int i = start; i <= end; ++i) {
        const int y = unit_center(ordered[i].rect).y();
        if (!both_valid || (y >= band_top && y <= band_bottom))
            selected.append(ordered[i]);
    }
    return selected;
}

QString selected_text(const TextUnits& selected)
{
    if (selected.isEmpty())
        return {};
    QStringList lines;
    for (const VisualLine& line : visual_lines(units_in_line_order(selected))) {
        const QString line_text = units_to_text(line.units);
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

} // namespace velmoran::text_selection
