#pragma once

#include "core/text_unit.h"

#include <QPoint>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The geometry of text selection on one rendered page: the reading order of its characters, their
// grouping into printed (visual) lines, the unit under or nearest a point, and the vertical band
// that keeps a selection running from one column into the next from swallowing what lies far
// above or below its two ends. Everything works on the page canvas's integer pixel rectangles with
// inclusive right and bottom edges, so these functions need no widget.
namespace velmoran::text_selection {

// Line grouping: centre tolerance (times the taller height, in whole pixels within the bounds) and
// the least vertical overlap for units of the same (block, line) and of different ones.
inline constexpr double VISUAL_LINE_CENTER_TOLERANCE_FACTOR = 0.34;
inline constexpr int VISUAL_LINE_CENTER_TOLERANCE_MIN_PX = 2;
inline constexpr int VISUAL_LINE_CENTER_TOLERANCE_MAX_PX = 8;
inline constexpr double VISUAL_LINE_MIN_OVERLAP_SAME_KEY = 0.22;
inline constexpr double VISUAL_LINE_MIN_OVERLAP_DIFF_KEY = 0.55;
// While a drag stays this close to the anchor's height, it prefers the anchor's line.
inline constexpr double LINE_LOCK_Y_TOLERANCE_FACTOR = 0.8;
inline constexpr int LINE_LOCK_Y_TOLERANCE_MIN_PX = 8;
inline constexpr int LINE_LOCK_Y_TOLERANCE_MAX_PX = 20;
// The band around the two end units of a selection.
inline constexpr double SELECTION_VERTICAL_MARGIN_FACTOR = 0.45;
inline constexpr int SELECTION_VERTICAL_MARGIN_MIN_PX = 6;
inline constexpr int SELECTION_VERTICAL_MARGIN_MAX_PX = 18;

// A rectangle as fractions of the page canvas (0 = left or top edge, 1 = right or bottom edge),
// valid at every zoom.
struct PageFractionRect {
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;

    bool operator==(const PageFractionRect&) const = default;
};

// One printed line: its units sorted by left edge, and the inclusive run of input positions it
// was grouped from (lines are always contiguous runs of the input).
struct VisualLine {
    int first = 0;
    int last = 0;
    TextUnits units;
};

// One end of a selection made with the pointer: the character at `position` (selected), or the
// caret before `position`. An end on a margin line number carries the reading-order run
// (first, last) of the printed line it numbers (numbered_line_run): the number stands for its
// whole line.
struct SelectionEnd {
    int position = 0;
    bool caret = false;
    std::optional<std::pair<int, int>> line;
};

// A (block, line) pair that a pointer lookup prefers.
using LineKey = std::pair<int, int>;

// Centre of an integer rectangle with inclusive edges, by floor division.
QPoint unit_center(const QRect& rect);

// The units sorted by (block, line, left edge, word), stable.
TextUnits ordered_units(const TextUnits& units);
// The units sorted by (block, line, word, left edge), stable: the order selected units are read
// in for their text and highlight segments.
TextUnits units_in_line_order(const TextUnits& units);

// Groups units, in the order given, into printed lines (each line sorted by left edge), in the
// order the lines were opened.
std::vector<VisualLine> visual_lines(const TextUnits& units);

// The text of units read left to right: one space where the gap to the previous character is
// wider than max(2, 0.45 x its height), or, before an opening or after a closing curly quotation
// mark, wider than max(1, 0.06 x its height) (a ’ between two letters is an apostrophe and takes
// the wider gap); trimmed. A spacing accent drawn on a letter is read as that letter's mark
// (text::join_spacing_accents).
QString units_to_text(const TextUnits& line);

// Page furniture at the edges of a selection: an empty line, a bare page number, or a short or
// bibliographic line in the top or bottom 8 % of the page.
bool line_is_non_content(const TextUnits& line, int canvas_height);
// Whether a printed line lies in the top or bottom 8 % of the page (by its units' mean centre).
bool line_in_margin(const TextUnits& line, int canvas_height);
// For each of a page's printed lines, whether it lies in the top or bottom 8 % yet carries on the
// body's text: it stands closer than half its height to the nearest line towards the page's
// middle (one beside it across the page when there is one), and that line is body text or such a
// line itself. A page set close to its edges has body lines there; a head, a foot or a block of
// them stands farther off. With `by_top_edge`, a line lies in the margins by its top edge
// instead of its centre, as words are told there.
std::vector<bool> margin_lines_in_body(const std::vector<VisualLine>& lines, int canvas_height, bool by_top_edge = false);
// The work the rule above has done on this thread so far, in steps of its search: close to
// linear in a page's lines, however many stand in its margins.
std::uint64_t margin_rule_steps();

// The reading-order positions (ascending) of the units of line numbers printed in a margin beside
// the body's lines, as manuscripts under review and editions print them: a column of bare numbers
// (one to five digits) standing apart outside the text of every other line of the page, counting
// up with the lines beside it, every line or every fifth (lines left unnumbered, a display or a
// listing, may break the count now and then, at most one step in ten; a display's pieces set
// beside a numbered line, its matrix cells or a tall bracket's contents, count as that line).
// A column written zero-padded in one width of up to three digits (001 to 040) is numbered so.
// Numbers within the body's column (a list's, a
// table's, an equation's at the line's end) never form one, nor numbers that are part of their
// rows: a column written with more digits than its values need otherwise (area codes, 01432
// beside 1485), or one
// whose rows hold figures in a column of their own, clear of the rows' other words and not
// counting with them, in three rows in four (a table's other column, a contents entry's page
// beside its chapter's number, a list of figures' numbers beside their pages). `lines` are
// visual_lines(`ordered`).
std::vector<int> margin_line_number_positions(const TextUnits& ordered, const std::vector<VisualLine>& lines,
                                              int canvas_height);
// The units of `line` (a visual line of `ordered`, left to right) but those at `left_out`
// (reading-order positions, ascending).
TextUnits line_units_without(const TextUnits& ordered, const VisualLine& line, const std::vector<int>& left_out);
// Put before a line of a selection's text whose number in the margin was left out: the line is
// the body's own text, which no rule for a page number or a note's marker drops, whatever it
// holds ("#2" alone in a listing). The copy's normalisation reads it and takes it out.
inline constexpr char16_t NUMBERED_LINE_MARK = u'\uFDD0';
// Whether a printed line stands level with one of `numbers` (the units of the page's margin line
// numbers): the centre of one lies within the line's height.
bool level_with_a_number(const TextUnits& line, const TextUnits& numbers);
// The line's text (units_to_text), marked with NUMBERED_LINE_MARK when it has any and stands
// level with one of `numbers`.
QString numbered_line_text(const TextUnits& line, const TextUnits& numbers);

// Reading-order positions where the page's first content line begins and its last content line
// ends (0 and the last position when every line is furniture); none without units. A margin line
// that carries on the body's text (margin_lines_in_body) is content unless it is a bare page
// number or a running head. `ordered` must be in reading order; `heads` are the page's running
// head positions (sorted, as running_head_positions gives them).
std::optional<int> first_selectable_unit_index(const TextUnits& ordered, int canvas_height, const std::vector<int>& heads);
// The reading-order positions (ascending) of the units of every line that is furniture by the
// same test: the lines a selection's edges pass over.
std::vector<int> edge_furniture_positions(const TextUnits& ordered, int canvas_height, const std::vector<int>& heads);
std::optional<int> last_selectable_unit_index(const TextUnits& ordered, int canvas_height, const std::vector<int>& heads);

// The unit containing `point` (the first in reading order), or else, unless `strict`, the one whose
// centre is nearest (earlier wins a tie) when it lies within max(18, 1.8 x its larger side). When
// `preferred` names a (block, line) that some units carry, only those are considered.
std::optional<int> nearest_unit_index(const TextUnits& ordered, QPoint point,
                                      std::optional<LineKey> preferred = std::nullopt, bool strict = false);

// Where a point that lies on no character falls in the page's reading order, as a reader places
// the caret: beside a printed line (within its height), before the line when the point is left
// of it, after it when right of it, and between its characters by their left edges inside it;
// between lines (or below the text), after the end of the nearest line above; above all text,
// before the start of the nearest line below. In the gutter of a page set in two columns the
// point belongs to the column whose text lies nearest it horizontally (a line beside it or
// within a line's height of it), and only that column's lines and the lines across both are
// looked at. `position` is a caret in [0, size]: the boundary
// before that reading-order position. `line_unit` names a unit of the line the caret was placed
// by, and `beside` says whether the point lay within that line's height. None without units.
struct CaretPlace {
    int position = 0;
    int line_unit = 0;
    bool beside = false;
};
std::optional<CaretPlace> caret_for_point(const TextUnits& ordered, QPoint point);

// A page's printed lines with their boxes and the gutter of its columns, as the pointer's and
// the selection's geometry read them: worked out once per page's text and kept, so that a drag's
// moves do not group the whole page into lines again.
struct PageLines;
std::shared_ptr<const PageLines> page_lines(const TextUnits& ordered);
// As caret_for_point above, with the page's kept lines (page_lines of the same `ordered`).
std::optional<CaretPlace> caret_for_point(const TextUnits& ordered, const PageLines& lines, QPoint point);

// The white space between the two columns of a page set in two: the inclusive range of x that
// no line of either column reaches. Found only where it is plain: at least four lines of eight or
// more characters wholly on each side, at least three left lines beside a right one, fewer lines
// across the gap (a title block, a wide figure or table) than on either side, and a gap as wide
// as the page's usual character height, in the middle two fifths of the text's width. A page in
// one column has none. `ordered` must be in reading order.
struct ColumnGutter {
    int left = 0;
    int right = 0;
};
std::optional<ColumnGutter> column_gutter(const TextUnits& ordered);

// The characters between two ends as (anchor-side index, current-side index), both included;
// none when the ends enclose no character (two equal carets). An end that stands for a printed
// line takes that line from its start when it is the earlier end in reading order, and to its end
// when it is the later one (or both ends stand for the same line), as a press in an editor's
// gutter of line numbers does.
std::optional<std::pair<int, int>> indices_between(SelectionEnd anchor, SelectionEnd current);

// The topmost or bottommost printed row of a page (every line at its height, left to right) set
// like a running head or foot: within the top or bottom 12 % (a page number alone, within the
// bottom quarter; at the top, within 16 %, where a deep top margin sets its heads), at most 120
// characters, and set off from the nearest line by at least its own height. A heading numbered
// "2", a chapter's title or a last body line ending in a count is set like that too, so the shape
// alone never makes a row furniture (is_running_head).
struct EdgeRow {
    bool top = true;
    QString text;                // white space collapsed
    std::vector<int> positions;  // reading-order positions of its units, ascending
    int page = 0;                // the 0-based page it stands on, as its reader sets it
    // Where and how large it is set, as fractions of the page's height: the middle of the row and
    // its tallest line (the type size). 0 when unknown.
    double middle = 0.0;
    double size = 0.0;
    // The usual height of the page's other lines, in the same measure: a heading is set larger.
    double body_size = 0.0;
    // The white space between the row and the page's nearest other line, in the same measure.
    double gap = 0.0;
};
// The page's edge rows set like a running head or foot: none, one or two (top first). `ordered`
// must be in reading order. Once `stop` (looked at now and then) says so, none.
std::vector<EdgeRow> edge_rows(const TextUnits& ordered, int canvas_height, const std::function<bool()>& stop = {});

// What tells a page's running head or foot from its text: the number printed on the page as its
// page label and as the page-number vote give it (either, both or none), the edge rows of the
// pages around it, and the printed numbers of those pages as (page, number).
struct RunningHeadEvidence {
    int page = 0;  // the page whose rows are told
    std::vector<int> printed_numbers;
    std::vector<EdgeRow> nearby_rows;
    std::vector<std::pair<int, int>> nearby_printed_numbers;
};
// An edge row without a number is a running head or foot when a page nearby carries the same
// words at the same edge (a title on every page, a chapter on every left-hand page, two texts
// alternating on facing pages), when it is set at the height and in the size of a nearby page's
// row that is a running head (a head naming the section, whose words change), or, at the top,
// when rows are set where and as it is on two pages around it, each standing off from its text by
// half as much again as its height and none larger than its text (heads that name the section
// on both sides of the spread). At the top it must stand off from the text below it by more than
// its height, which a line of code or a heading followed by a blank line does not.
// One with a number is when it is a bare page number alone, when the number at its start or end
// is the page's own printed number, when it names the page ("Page 2 of 2", "1 of 1", "iii") by
// its printed number or its place in the file, when a nearby page carries the same row at the
// same edge, its numbers changed ("Page 4 of 9" after "Page 2 of 9") or not (a title and a date,
// the page number at the other edge), when rows at the same edge of a page before and of a page
// after it end in numbers that count with the pages (a head naming the section on each
// right-hand page: "4.2. Lists 11", "4.3. Tables 13", "4.5. Boxes 15"), or the row of a facing
// page does with its number at the other end ("24 Chapter 2. …" beside "2.5. Current conveyors
// 25"), or when it is set at the height and in the size of a nearby page's row that is a running
// head by these tests (a head naming the section, its page number in the foot).
// A row at the top set lower than 12 % of the page is told only when it carries a number at an
// end, and by these tests only from the rows of nearby pages set at its height and in its type,
// never by a printed number alone nor by numbers counting with the pages at the same end on both
// sides: headings that open pages stand there as well. Repeated words must keep their numbers or
// count them on with the pages.
bool is_running_head(const EdgeRow& row, const RunningHeadEvidence& evidence);
// The reading-order positions (ascending) of the units of the page's running head and foot.
std::vector<int> running_head_positions(const TextUnits& ordered, int canvas_height, const RunningHeadEvidence& evidence);

// What a page's own text tells of its furniture, worked out once per page's text and kept: its
// printed lines, which of its margin lines carry on the body's text (margin_lines_in_body), and
// its edge rows. Only the running heads among the rows wait on the pages around it; with them, a
// drag's move or a copy finds the page's first and last selectable units without going over the
// page again.
struct PageFurniture {
    std::vector<VisualLine> lines;
    std::vector<bool> in_body;
    // For each line, whether it is furniture whatever the running heads turn out to be (a margin
    // line or a bare page number); empty when not worked out, and then tested as asked.
    std::vector<bool> furniture_alone;
    std::vector<EdgeRow> rows;
    // The units of the line numbers in its margins (margin_line_number_positions).
    std::vector<int> line_numbers;
    int unit_count = 0;
    int canvas_height = 0;
};
PageFurniture page_furniture(const TextUnits& ordered, int canvas_height);
// The reading-order run (first, last) of the text of the printed line that the margin line
// number at `position` numbers: of the page's lines level with the number (its centre within
// their height, the numbers themselves left out), the one nearest it across, then by height.
// None when `position` is not one of the furniture's line numbers or no line stands level with
// it. `furniture` is page_furniture(`ordered`, ...).
std::optional<std::pair<int, int>> numbered_line_run(const TextUnits& ordered, const PageFurniture& furniture, int position);
// As the functions of the same names above, from the page's kept furniture.
std::optional<int> first_selectable_unit_index(const PageFurniture& furniture, const std::vector<int>& heads);
std::optional<int> last_selectable_unit_index(const PageFurniture& furniture, const std::vector<int>& heads);
std::vector<int> edge_furniture_positions(const PageFurniture& furniture, const std::vector<int>& heads);

// The unit of the anchor's printed line under or nearest to `point`, for a drag kept on that line:
// the line is the anchor's (block, line) together with every unit lying on it as a visual line,
// since a text layer may cut one printed line into pieces (table cells, contents entries, words
// set one by one). Without a valid anchor, the plain nearest unit.
std::optional<int> nearest_unit_index_in_row(const TextUnits& ordered, QPoint point, int anchor);
// The end of a drag kept on the anchor's printed line (as nearest_unit_index_in_row): a caret
// before the line when the point is left of it, after it when right of it, else the unit there
// or nearest. `anchor` must be a valid position.
SelectionEnd end_in_row(const TextUnits& ordered, QPoint point, int anchor);
int line_lock_tolerance_px(const TextUnit& anchor);
int selection_vertical_margin_px(const TextUnit& anchor, const TextUnit& current);

// The selection between two reading-order positions: the run from the lower to the higher
// (clamped to the page), keeping only units whose centre lies in the vertical band of the two end
// units widened by the margin. Positions outside the page skip the band. On a page set in two
// columns (column_gutter) whose two ends lie in different places of the reading where the columns
// come in (a column and the other one, the text across the page above or below them and a
// column), the run is read as a reader reads it instead: the columns are the stretches where
// lines of the two stand side by side, each read down its left column and then its right one;
// the text set across the page between them is read where it stands. The run keeps the first
// end's place from that end's line on, every place between, and the second end's place up to
// its line. Only a line over the middles of both columns and level with no column line is text
// across; a stretch the page's own order does not read one column after the other on the way
// (code beside its output), and a page whose order runs against the columns' between the ends,
// keep the band.
TextUnits selection_from_indices(const TextUnits& ordered, int anchor, int current);
// The same with the page's kept lines (page_lines of the same `ordered`).
TextUnits selection_from_indices(const TextUnits& ordered, const PageLines& lines, int anchor, int current);

// Selected units as text, one visual line per text line (empty lines left out), trimmed.
QString selected_text(const TextUnits& selected);
// The same for a copy, the units of the page's margin line numbers (`numbers`) left out of
// `selected`: each line level with one of them marked (numbered_line_text).
QString selected_text(const TextUnits& selected, const TextUnits& numbers);

// One entry per selected visual line: its union box as canvas fractions (not clamped) and its
// text. Empty for an empty selection or a canvas without area.
std::vector<std::pair<PageFractionRect, QString>> selected_segments_ratios(const TextUnits& selected, int canvas_width,
                                                                           int canvas_height);

// value / size clamped into [0, 1]; 0 when the size is 0 or less.
double point_fraction(double value, double size);

} // namespace velmoran::text_selection
