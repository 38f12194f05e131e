/*
 * Holds one page's image and text units and turns drags, keys and passage searches into a
 * selection. The units are put in reading order in a frame where lines run left to right, even on
 * a sideways page; indices, furniture and lines all refer to that order, are worked out when first
 * needed and are dropped together when the units change. A press sets one end, moves and the
 * release set the other, the two ends become indices, and the indices become the selected units.
 * An enclosing PDFViewer supplies evidence for running heads and carries a drag on to other pages.
 */
#include "ui/components/pdf_page_label.h"

#include "ui/components/pdf_viewer.h"
#include "ui/components/pdf_viewer_passage_focus.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>

#include <algorithm>
#include <set>
#include <tuple>
#include <array>
#include <cmath>

namespace velmoran {

PDFPageLabel::PDFPageLabel(int page_index, QWidget* parent) : QLabel(parent), _page_index(page_index)
{
    setObjectName(QStringLiteral("pdfPage"));
    setAlignment(Qt::AlignCenter);
    // Escape and Ctrl+C arrive as key events, so the page must be able to take the focus.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // The canvas paints every pixel itself (page or loading state), so nothing is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    // On a resize Qt then asks for the newly exposed part alone to be painted.
    setAttribute(Qt::WA_StaticContents, true);
}

void PDFPageLabel::set_rendered_content(const QImage& image, const TextUnits& units,
                                        std::shared_ptr<const PageReading> reading)
{
    // The image is kept as it came (shared, not copied): the canvas paints from it directly, so the
    // GUI thread never converts or copies a whole page image, only draws the part in view.
    _image = image;
    // The cached order and all that was derived from it go with the old units, before a ready-made
    // reading may fill the caches again.
    words = units;
    _drop_reading_order();
    // A reading for another size turns and measures the page otherwise: the canvas works its
    // own out when asked.
    if (reading && reading->size == size() && reading->furniture && reading->lines
        && reading->ordered.size() == units.size()) {
        // The selectable ends are not taken over: they depend on the running heads, which need the
        // viewer's evidence and are looked up on demand.
        _turn = reading->turn;
        _reading_order = reading->ordered;
        _furniture = reading->furniture;
        _lines = reading->lines;
    }
    // The selected units are copies and would outlive the units they were taken from.
    clear_selection();
    _layout_note_markers();
}

QRect PDFPageLabel::_image_target_rect() const
{
    if (_image.isNull())
        return {};
    // A 1000 x 1500 image on a canvas 2000 wide is shown at 2000 x 3000; one 1999 wide keeps its
    // size, since 1999 + 1 is not below 2000.
    QSize shown = _image.size();
    // A very large page arrives at a capped resolution: it is stretched over its whole canvas, so
    // that it lines up with its text boxes, which are laid out at the canvas's scale. An image of
    // the canvas's own size (give or take a rounded pixel) is shown as it is, centred.
    if (_image.width() > 0 && width() > 0 && _image.width() + 1 < width())
        shown = QSize(width(), std::max(1, qRound(double(_image.height()) * width() / _image.width())));
    return QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, shown, contentsRect());
}

void PDFPageLabel::update_words_only(const TextUnits& units)
{
    // The image, the selected units and the state of a drag stay as they are; what is derived from
    // the units is worked out anew on the next request.
    words = units;
    _drop_reading_order();
    update();
}

void PDFPageLabel::invalidate_text_units()
{
    words.clear();
    _drop_reading_order();
    clear_selection();
}

void PDFPageLabel::release_rendered_content()
{
    // A null image makes the target rectangle empty until new content is set.
    _image = QImage();
    invalidate_text_units();
}

QImage PDFPageLabel::rendered_image() const
{
    // QImage shares its pixels, so this copies no page; the result is null once the content has
    // been released.
    return _image;
}

// ---- Selection ----

void PDFPageLabel::set_note_mode(bool enabled)
{
    note_mode = enabled;
    if (enabled)
        setCursor(Qt::CrossCursor);
    else
        unsetCursor();
}

void PDFPageLabel::clear_selection()
{
    // Emits no selection_changed, so a caller that must tell others does so itself. drag_origin is
    // left alone, but the move and release handlers also ask for _anchor_end, so a drag in
    // progress ends here.
    selected_words.clear();
    _selection_anchor_index.reset();
    _selection_current_index.reset();
    _selection_anchor_point.reset();
    _selection_current_point.reset();
    _selection_drag_active = false;
    _anchor_end.reset();
    _current_end.reset();
    _lock_unit.reset();
    _drag_moved = false;
    update();
}

void PDFPageLabel::set_cross_page_preview_words(const TextUnits& units)
{
    _cross_page_preview_words = units;
    update();
}

void PDFPageLabel::clear_cross_page_preview()
{
    // Nothing shown means nothing to repaint.
    if (_cross_page_preview_words.isEmpty())
        return;
    _cross_page_preview_words.clear();
    update();
}

bool PDFPageLabel::select_passage(const QString& passage, const std::optional<PassageAnchor>& anchor)
{
    const TextUnits& ordered = _ordered_units();
    const auto range = _find_focus_unit_range(ordered, passage, anchor.value_or(PassageAnchor{}));
    // The range is inclusive and indexes the reading order. When it is missing or out of bounds,
    // the current selection stays and no signal goes out.
    if (!range || range->first < 0 || range->first > range->second || range->second >= ordered.size())
        return false;
    _selection_anchor_index = range->first;
    _selection_current_index = range->second;
    // Ends a drag in progress, or the next mouse move would replace the passage.
    _selection_drag_active = false;
    drag_origin.reset();
    // A range of 4 to 9 takes 9 - 4 + 1 = 6 units.
    selected_words = ordered.mid(range->first, range->second - range->first + 1);
    Q_EMIT selection_changed(_page_index, selected_text(), !selected_words.isEmpty());
    setFocus(Qt::OtherFocusReason);
    update();
    return !selected_words.isEmpty();
}

bool PDFPageLabel::select_passages(const QStringList& passages, const QList<PassageAnchor>& anchors)
{
    const TextUnits& ordered = _ordered_units();
    // One flag per unit: where ranges overlap a unit is still selected once, and the result comes
    // out in reading order whatever the order of the anchors.
    std::vector<bool> chosen(size_t(ordered.size()), false);
    std::optional<int> lowest;
    std::optional<int> highest;
    for (qsizetype i = 0; i < anchors.size(); ++i) {
        // The anchors lead: passages beyond their number are not looked at, and a missing or empty
        // passage is replaced by the anchor's own normalised text.
        const QString passage = i < passages.size() && !passages[i].isEmpty() ? passages[i] : anchors[i].normalized_text;
        const auto range = _find_focus_unit_range(ordered, passage, anchors[i]);
        // A passage that is not found is skipped; the call fails only when none is found.
        if (!range || range->first < 0 || range->first > range->second || range->second >= ordered.size())
            continue;
        for (int k = range->first; k <= range->second; ++k)
            chosen[size_t(k)] = true;
        lowest = std::min(lowest.value_or(range->first), range->first);
        highest = std::max(highest.value_or(range->second), range->second);
    }
    if (!lowest)
        return false;
    // The indices span all the ranges while the selected units may have gaps: ranges 3 to 5 and 10
    // to 12 give indices 3 and 12 but six units.
    _selection_anchor_index = lowest;
    _selection_current_index = highest;
    _selection_drag_active = false;
    drag_origin.reset();
    selected_words.clear();
    for (int k = 0; k < ordered.size(); ++k)
        if (chosen[size_t(k)])
            selected_words.append(ordered[k]);
    Q_EMIT selection_changed(_page_index, selected_text(), true);
    setFocus(Qt::OtherFocusReason);
    update();
    return true;
}

QString PDFPageLabel::selected_text() const
{
    return text_selection::selected_text(selected_words);
}

namespace {

// A selected unit is told by where it stands on the page and its place in its line.
using UnitKey = std::tuple<int, int, int, int, int>;

UnitKey key_of(const TextUnit& unit)
{
    // The rectangle is part of the key, so both sides of a comparison must be in the same frame.
    // Selected units come from the reading order and are compared with units of that order, not
    // with `words`, whose rectangles are in the displayed frame.
    return UnitKey{unit.block, unit.line, unit.word, unit.rect.left(), unit.rect.top()};
}

} // namespace

TextUnits PDFPageLabel::_without_line_numbers(const TextUnits& units) const
{
    if (units.isEmpty())
        return units;
    // These are positions in the reading order, not in `units`, hence the detour through keys. The
    // kept units stay in the order they came in.
    const std::vector<int>& numbers = _page_furniture().line_numbers;
    if (numbers.empty())
        return units;
    const TextUnits& ordered = _ordered_units();
    std::set<UnitKey> left_out;
    for (const int position : numbers)
        left_out.insert(key_of(ordered[position]));
    TextUnits kept;
    for (const TextUnit& unit : units)
        if (left_out.count(key_of(unit)) == 0)
            kept.append(unit);
    return kept;
}

TextUnits PDFPageLabel::_line_number_units() const
{
    TextUnits numbers;
    const TextUnits& ordered = _ordered_units();
    for (const int position : _page_furniture().line_numbers)
        numbers.append(ordered[position]);
    return numbers;
}

QString PDFPageLabel::_copied_text() const
{
    // An empty text makes Ctrl+C fall through to the base class in keyPressEvent.
    if (selected_words.isEmpty())
        return {};
    return text_selection::selected_text(_without_line_numbers(selected_words), _line_number_units());
}

QString PDFPageLabel::_selected_text_without_furniture() const
{
    // Two kinds of line are left out: running heads wherever they stand in the selection, other
    // edge furniture only where it begins or ends the selection.
    const TextUnits& ordered = _ordered_units();
    const std::vector<int> head_positions = _running_head_positions();
    const auto key = key_of;
    // The margin's line numbers go first: the lines are read as if they were not there.
    const TextUnits selected_units = _without_line_numbers(selected_words);
    // Only the selected units are ever asked about: a page whose margins hold a great many lines
    // does not build a set of them all.
    std::set<UnitKey> selected;
    for (const TextUnit& unit : selected_units)
        selected.insert(key(unit));
    const auto keys_of = [&](const std::vector<int>& positions) {
        std::set<UnitKey> keys;
        for (const int position : positions)
            if (UnitKey k = key(ordered[position]); selected.count(k) != 0)
                keys.insert(std::move(k));
        return keys;
    };
    const std::set<UnitKey> heads = keys_of(head_positions);
    const std::set<UnitKey> furniture =
        keys_of(text_selection::edge_furniture_positions(_page_furniture(), head_positions));
    std::vector<text_selection::VisualLine> lines =
        text_selection::visual_lines(text_selection::units_in_line_order(selected_units));
    // A line counts as furniture only when every unit of it does; one selected body character on
    // the same line keeps the whole line.
    const auto all_in = [&key](const text_selection::VisualLine& line, const std::set<UnitKey>& keys) {
        return std::all_of(line.units.begin(), line.units.end(), [&](const TextUnit& unit) { return keys.count(key(unit)) != 0; });
    };
    const auto is_head = [&](const text_selection::VisualLine& line) { return all_in(line, heads); };
    const auto is_edge_furniture = [&](const text_selection::VisualLine& line) { return all_in(line, furniture); };
    // Trimming stops at the first line that is not furniture, so furniture lines between two body
    // lines survive this step.
    while (!lines.empty() && is_edge_furniture(lines.front()))
        lines.erase(lines.begin());
    while (!lines.empty() && is_edge_furniture(lines.back()))
        lines.pop_back();
    const TextUnits numbers = lines.empty() ? TextUnits() : _line_number_units();
    QStringList texts;
    for (const text_selection::VisualLine& line : lines) {
        // A head left between body lines gives an empty text and is dropped here, so it leaves no
        // blank line behind.
        const QString text = is_head(line) ? QString() : text_selection::numbered_line_text(line.units, numbers);
        if (!text.isEmpty())
            texts.append(text);
    }
    return texts.join(QLatin1Char('\n')).trimmed();
}

std::vector<std::pair<text_selection::PageFractionRect, QString>> PDFPageLabel::selected_segments_ratios() const
{
    const int turn = _reading_turn();
    // With text running up or down the page, the reading frame's width is the height of the canvas
    // and the other way round.
    const bool across = turn % 180 != 0;
    auto segments =
        text_selection::selected_segments_ratios(selected_words, across ? height() : width(), across ? width() : height());
    // Lines are found in the reading frame; stored boxes are fractions of the page as shown.
    for (auto& [box, text] : segments) {
        // At a turn of 90, a reading box with x 0.1 to 0.3 and y 0.2 to 0.25 becomes x 0.75 to 0.8
        // and y 0.1 to 0.3 on the page as shown.
        const text_selection::PageFractionRect r = box;
        if (turn == 90)
            box = {1.0 - r.y1, r.x0, 1.0 - r.y0, r.x1};
        else if (turn == 180)
            box = {1.0 - r.x1, 1.0 - r.y1, 1.0 - r.x0, 1.0 - r.y0};
        else if (turn == 270)
            box = {r.y0, 1.0 - r.x1, r.y1, 1.0 - r.x0};
    }
    return segments;
}

const TextUnits& PDFPageLabel::_ordered_units() const
{
    // Worked out once and kept until _drop_reading_order, which also ends the life of the returned
    // reference. On a turned page the copies get reading-frame rectangles while `words` keeps the
    // displayed ones, which is why points go through _point_to_reading before they are compared
    // with this order.
    if (!_reading_order) {
        const int turn = _reading_turn();
        if (turn == 0) {
            _reading_order = text_selection::ordered_units(words);
        } else {
            TextUnits turned = words;
            for (TextUnit& unit : turned)
                unit.rect = _to_reading(unit.rect, turn, size());
            _reading_order = text_selection::ordered_units(turned);
        }
    }
    return *_reading_order;
}

std::shared_ptr<const PageReading> PDFPageLabel::read_page(const TextUnits& units, QSize size,
                                                           const std::function<bool()>& past_budget)
{
    // Works from its arguments alone and touches none of the widget's state. It goes through the
    // same steps as the lazy getters, so set_rendered_content can put the result in their caches
    // when the size and the number of units agree.
    auto reading = std::make_shared<PageReading>();
    reading->size = size;
    reading->turn = _reading_turn_of(units);
    if (reading->turn == 0) {
        reading->ordered = text_selection::ordered_units(units);
    } else {
        TextUnits turned = units;
        for (TextUnit& unit : turned)
            unit.rect = _to_reading(unit.rect, reading->turn, size);
        reading->ordered = text_selection::ordered_units(turned);
    }
    // The budget is asked about after each costly step, and running over gives null, not a
    // half-filled reading. The function object must not be empty, as calling an empty one throws.
    if (past_budget())
        return nullptr;
    // A 600 x 800 page with sideways text is 600 high in the reading frame.
    const int reading_height = reading->turn % 180 == 0 ? size.height() : size.width();
    reading->furniture = std::make_shared<const text_selection::PageFurniture>(
        text_selection::page_furniture(reading->ordered, reading_height));
    if (past_budget())
        return nullptr;
    reading->lines = text_selection::page_lines(reading->ordered);
    if (past_budget())
        return nullptr;
    return reading;
}

int PDFPageLabel::_reading_turn() const
{
    if (!_turn)
        _turn = _reading_turn_of(words);
    return *_turn;
}

int PDFPageLabel::_reading_turn_of(const TextUnits& words)
{
    // Each step from one character to the next along a line votes for the way lines run; a page
    // turns only when most steps agree, so a sideways note in a margin leaves it as it is.
    std::array<int, 4> votes{};  // right, down, left, up
    int steps = 0;
    for (qsizetype i = 1; i < words.size(); ++i) {
        const TextUnit& previous = words[i - 1];
        const TextUnit& unit = words[i];
        // The jump from the end of one line to the start of the next says nothing about the
        // direction of the text, so it casts no vote.
        if (unit.block != previous.block || unit.line != previous.line)
            continue;
        const QPoint delta = unit.rect.center() - previous.rect.center();
        // Units with the same centre give no direction and do not count as a step either, so they
        // cannot weaken the majority.
        if (delta.isNull())
            continue;
        ++steps;
        // An exact diagonal counts as horizontal.
        if (std::abs(delta.x()) >= std::abs(delta.y()))
            ++votes[delta.x() > 0 ? 0 : 2];
        else
            ++votes[delta.y() > 0 ? 1 : 3];
    }
    int turn = 0;
    // Strictly more than half is needed: 25 downward steps of 35 turn the page by 90, while 10 of
    // 20 leave it upright, as does a page without steps. Two ways cannot both have such a
    // majority, so the order of the loop does not matter.
    for (int way = 1; way < 4; ++way)
        if (votes[size_t(way)] * 2 > steps)
            turn = way * 90;
    return turn;
}

int PDFPageLabel::_reading_height() const
{
    return _reading_turn() % 180 == 0 ? height() : width();
}

QRect PDFPageLabel::_to_reading(const QRect& r) const
{
    return _to_reading(r, _reading_turn(), size());
}

QRect PDFPageLabel::_to_reading(const QRect& r, int turn, QSize size)
{
    // The turn is clockwise from left-to-right text, so 90 means lines running down the page. On a
    // page 600 wide, the tall box at x 500, y 100, sized 20 x 200, becomes x 100, y 600 - 500 - 20
    // = 80, sized 200 x 20.
    switch (turn) {
    case 90:
        return {r.y(), size.width() - r.x() - r.width(), r.height(), r.width()};
    case 180:
        return {size.width() - r.x() - r.width(), size.height() - r.y() - r.height(), r.width(), r.height()};
    case 270:
        return {size.height() - r.y() - r.height(), r.x(), r.height(), r.width()};
    default:
        return r;
    }
}

QRect PDFPageLabel::_to_display(const QRect& r) const
{
    // Undoes _to_reading and must change together with it: at a turn of 90 on a page 600 wide, the
    // box at 100, 80 sized 200 x 20 goes back to x 600 - 80 - 20 = 500, y 100, sized 20 x 200.
    switch (_reading_turn()) {
    case 90:
        return {width() - r.y() - r.height(), r.x(), r.height(), r.width()};
    case 180:
        return {width() - r.x() - r.width(), height() - r.y() - r.height(), r.width(), r.height()};
    case 270:
        return {r.y(), height() - r.x() - r.width(), r.height(), r.width()};
    default:
        return r;
    }
}

QPoint PDFPageLabel::_point_to_reading(QPoint p) const
{
    // A point names a pixel, hence the - 1 that the rectangles do not have: at a turn of 90 on a
    // page 600 wide, x 599 maps to y 0 and x 0 to y 599.
    switch (_reading_turn()) {
    case 90:
        return {p.y(), width() - 1 - p.x()};
    case 180:
        return {width() - 1 - p.x(), height() - 1 - p.y()};
    case 270:
        return {height() - 1 - p.y(), p.x()};
    default:
        return p;
    }
}

std::vector<text_selection::VisualLine> PDFPageLabel::_selected_visual_lines(const TextUnits& units) const
{
    return text_selection::visual_lines(units);
}

QString PDFPageLabel::_units_to_text(const TextUnits& units) const
{
    return text_selection::units_to_text(units);
}

const text_selection::PageFurniture& PDFPageLabel::_page_furniture() const
{
    const TextUnits& ordered = _ordered_units();
    const int height = _reading_height();
    // The furniture depends on the height it was measured for, so a resized canvas measures again
    // even though its units are the same. The selectable ends were derived from the old furniture
    // and go with it.
    if (!_furniture || _furniture->canvas_height != height) {
        _furniture = std::make_shared<const text_selection::PageFurniture>(text_selection::page_furniture(ordered, height));
        _selectable_ends.reset();
    }
    return *_furniture;
}

const text_selection::PageLines& PDFPageLabel::_page_lines() const
{
    const TextUnits& ordered = _ordered_units();
    if (!_lines)
        _lines = text_selection::page_lines(ordered);
    return *_lines;
}

const PDFPageLabel::SelectableEnds& PDFPageLabel::_selectable_ends_for_heads() const
{
    // The heads may change when the pages around this one are read; the rest of the furniture
    // does not.
    std::vector<int> heads = _running_head_positions();
    const text_selection::PageFurniture& furniture = _page_furniture();
    // The ends are kept together with the heads they were found for and searched again only when
    // the heads differ or the furniture was renewed. Either end may be none.
    if (!_selectable_ends || _selectable_ends->heads != heads) {
        const std::optional<int> first = text_selection::first_selectable_unit_index(furniture, heads);
        const std::optional<int> last = text_selection::last_selectable_unit_index(furniture, heads);
        // The heads are moved away last, as both searches above still read them.
        _selectable_ends = SelectableEnds{std::move(heads), first, last};
    }
    return *_selectable_ends;
}

std::optional<int> PDFPageLabel::_first_selectable_unit_index() const
{
    return _selectable_ends_for_heads().first;
}

std::optional<int> PDFPageLabel::_last_selectable_unit_index() const
{
    return _selectable_ends_for_heads().last;
}

std::vector<int> PDFPageLabel::_running_head_positions() const
{
    std::vector<int> positions;
    const std::vector<text_selection::EdgeRow>& rows = _page_furniture().rows;
    if (rows.empty())
        return positions;
    // Only a row set like one asks the viewer, which may read the pages around this one.
    PDFViewer* viewer = _viewer();
    // Without a viewer above this page, the rows are judged on default evidence.
    const text_selection::RunningHeadEvidence evidence =
        viewer ? viewer->_running_head_evidence(_page_index) : text_selection::RunningHeadEvidence{};
    for (const text_selection::EdgeRow& row : rows)
        if (text_selection::is_running_head(row, evidence))
            positions.insert(positions.end(), row.positions.begin(), row.positions.end());
    // Sorted so that the same heads give equal lists, which _selectable_ends_for_heads relies on
    // when it compares them.
    std::sort(positions.begin(), positions.end());
    return positions;
}

std::optional<int> PDFPageLabel::_nearest_unit_index(QPoint point, std::optional<text_selection::LineKey> preferred,
                                                     bool strict) const
{
    return text_selection::nearest_unit_index(_ordered_units(), _point_to_reading(point), preferred, strict);
}

void PDFPageLabel::_update_selection_from_indices(bool emit_text)
{
    // Without both indices nothing changes and nothing is emitted.
    if (!_selection_anchor_index || !_selection_current_index)
        return;
    // Indices may be left from units that are gone; the selection is then emptied and listeners
    // are told so.
    if (words.isEmpty()) {
        selected_words.clear();
        update();
        Q_EMIT selection_changed(_page_index, QString(), false);
        return;
    }
    selected_words =
        text_selection::selection_from_indices(_ordered_units(), _page_lines(), *_selection_anchor_index, *_selection_current_index);
    update();
    // During a drag the text is left empty to spare building it on every move; the last argument
    // still tells whether anything is selected.
    Q_EMIT selection_changed(_page_index, emit_text ? selected_text() : QString(), !selected_words.isEmpty());
}

void PDFPageLabel::_drop_reading_order()
{
    // These go together because furniture, ends and lines hold positions in the reading order, and
    // the order depends on the turn. Keeping one of them would point into the wrong units.
    _reading_order.reset();
    _turn.reset();
    _furniture.reset();
    _selectable_ends.reset();
    _lines.reset();
}

PDFViewer* PDFPageLabel::_viewer() const
{
    // The nearest viewer up the parent chain, or null when the page stands alone; callers check
    // for that.
    for (QWidget* ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto* viewer = qobject_cast<PDFViewer*>(ancestor))
            return viewer;
    }
    return nullptr;
}

// ---- Pointer and keys ----

std::optional<text_selection::SelectionEnd> PDFPageLabel::_selection_end_at(QPoint point, std::optional<int>* line_unit,
                                                                           bool* beside) const
{
    const TextUnits& ordered = _ordered_units();
    const QPoint reading = _point_to_reading(point);
    // A character hit comes first and gives an end that names the character. Failing that, the
    // place between characters that belongs to the point is used, marked as a caret.
    if (const std::optional<int> hit = text_selection::nearest_unit_index(ordered, reading, std::nullopt, true)) {
        const text_selection::SelectionEnd end = _with_numbered_line({*hit, false});
        // For a hit in a numbered line, the start of its run stands for the line, not the
        // character itself.
        if (line_unit)
            *line_unit = end.line ? end.line->first : *hit;
        if (beside)
            *beside = true;
        return end;
    }
    const std::optional<text_selection::CaretPlace> caret = text_selection::caret_for_point(ordered, _page_lines(), reading);
    // The two outputs are not written in this case, so callers set them beforehand.
    if (!caret)
        return std::nullopt;
    if (line_unit)
        *line_unit = caret->line_unit;
    if (beside)
        *beside = caret->beside;
    return text_selection::SelectionEnd{caret->position, true};
}

text_selection::SelectionEnd PDFPageLabel::_with_numbered_line(text_selection::SelectionEnd end) const
{
    // Which units are margin line numbers is the page's furniture's to tell.
    if (!end.caret)
        end.line = text_selection::numbered_line_run(_ordered_units(), _page_furniture(), end.position);
    return end;
}

void PDFPageLabel::_follow_pointer(QPoint point)
{
    const TextUnits& ordered = _ordered_units();
    // The distance is taken from the pressed point and in the reading frame, so on a sideways page
    // it is movement across the screen that leaves the line. The lock is not given up on leaving:
    // a pointer that comes back within the tolerance is held to the line again.
    if (_lock_unit && *_lock_unit >= 0 && *_lock_unit < ordered.size() && _selection_anchor_point
        && std::abs(_point_to_reading(point).y() - _point_to_reading(*_selection_anchor_point).y())
               <= text_selection::line_lock_tolerance_px(ordered[*_lock_unit])) {
        // Within the lock the drag keeps to the printed line it started on, however far along it.
        _current_end = _with_numbered_line(text_selection::end_in_row(ordered, _point_to_reading(point), *_lock_unit));
        _selection_current_point = point;
        return;
    }
    // Where no end is found the previous one stays, so the selection does not collapse.
    if (const auto end = _selection_end_at(point)) {
        _current_end = end;
        _selection_current_point = point;
    }
}

void PDFPageLabel::_update_selection_from_ends(bool emit_text)
{
    // No indices result when an end is missing or when the two ends enclose no character.
    const std::optional<std::pair<int, int>> indices =
        _anchor_end && _current_end ? text_selection::indices_between(*_anchor_end, *_current_end) : std::nullopt;
    if (indices) {
        _selection_anchor_index = indices->first;
        _selection_current_index = indices->second;
        _update_selection_from_indices(emit_text);
        return;
    }
    // The ends enclose no character: nothing is selected (yet).
    _selection_anchor_index.reset();
    _selection_current_index.reset();
    // Remembered before clearing, so that a repaint is asked for only when something shown
    // disappears. The signal goes out either way, and the ends stay, so a further move can select
    // again.
    const bool had_selection = !selected_words.isEmpty();
    selected_words.clear();
    if (had_selection)
        update();
    Q_EMIT selection_changed(_page_index, QString(), false);
}

void PDFPageLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    PDFViewer* viewer = _viewer();
    if (viewer)
        viewer->_clear_cross_page_selection_preview();
    const QPoint point = event->position().toPoint();
    // In note mode a press places a note and starts no drag. The position is passed on as a
    // fraction of the canvas, so it does not depend on the zoom.
    if (note_mode) {
        clear_selection();
        Q_EMIT note_requested(_page_index, text_selection::point_fraction(point.x(), width()),
                              text_selection::point_fraction(point.y(), height()));
        return;
    }
    // A press starts a drag wherever it lands beside the text: on a character, or in the white
    // space around it, where the drag starts from the nearest character in reading order. It
    // selects nothing until the pointer moves, so a click leaves nothing selected.
    std::optional<int> line_unit;
    bool beside = false;
    // The end is found and the old selection noted before clear_selection, which wipes both.
    const std::optional<text_selection::SelectionEnd> pressed = _selection_end_at(point, &line_unit, &beside);
    const bool had_selection = has_selection();
    clear_selection();
    if (!pressed) {
        drag_origin.reset();
        return;
    }
    // Set after clear_selection, which would have reset the points and ends written here.
    drag_origin = point;
    _selection_anchor_point = point;
    _selection_current_point = point;
    _anchor_end = pressed;
    _current_end = pressed;
    // A press between two lines keeps to no line.
    if (beside)
        _lock_unit = line_unit;
    _selection_drag_active = true;
    // The viewer hears that a new selection begins here (other pages let theirs go).
    if (had_selection || viewer)
        Q_EMIT selection_changed(_page_index, QString(), false);
}

void PDFPageLabel::mouseMoveEvent(QMouseEvent* event)
{
    if (note_mode || !_selection_drag_active || !drag_origin || !_anchor_end) {
        QLabel::mouseMoveEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    // The larger of the two distances decides, and once the slop is passed the flag stays set, so
    // moving back towards the start goes on adjusting the selection instead of being taken for a
    // click.
    if (!_drag_moved) {
        const QPoint moved = point - *drag_origin;
        if (std::max(std::abs(moved.x()), std::abs(moved.y())) <= CLICK_SLOP_PX)
            return;
        _drag_moved = true;
    }
    _follow_pointer(point);
    // No text is passed on while dragging; the release sends it.
    _update_selection_from_ends(false);
    if (PDFViewer* viewer = _viewer())
        viewer->_update_cross_page_drag_selection(_page_index, event->globalPosition().toPoint(), false);
}

void PDFPageLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (note_mode || event->button() != Qt::LeftButton || !drag_origin || !_anchor_end) {
        QLabel::mouseReleaseEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    const QPoint moved = point - *drag_origin;
    // The distance is checked here as well, since a release can arrive without a move event that
    // passed the slop.
    if (_drag_moved || std::max(std::abs(moved.x()), std::abs(moved.y())) > CLICK_SLOP_PX) {
        _follow_pointer(point);
        // The pointer's last position is applied first, so the text sent matches what ends up
        // selected.
        _update_selection_from_ends(true);
        if (PDFViewer* viewer = _viewer())
            viewer->_update_cross_page_drag_selection(_page_index, event->globalPosition().toPoint(), true);
    }
    // Clearing these turns later moves over to the base class. The ends and the line lock stay
    // until the next clear_selection but have no effect without a drag.
    drag_origin.reset();
    _selection_drag_active = false;
    _drag_moved = false;
}

void PDFPageLabel::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        PDFViewer* viewer = _viewer();
        // Escape leaves the note tool and drops the selection in one go.
        if (viewer)
            viewer->_set_note_tool_active(false, QStringLiteral("escape"));
        // Through the viewer, so that its Highlight buttons learn that nothing is selected.
        if (viewer)
            viewer->clear_text_selection();
        else
            clear_selection();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_C && (event->modifiers() & Qt::ControlModifier)) {
        // This is the text without the margin's line numbers as units of their own, unlike
        // selected_text, which takes the selected units as they are.
        const QString text = _copied_text();
        if (!text.isEmpty()) {
            // Shift does not change the text; it is handed to the listener as a flag.
            Q_EMIT copy_requested(text, _page_index, (event->modifiers() & Qt::ShiftModifier) != 0);
            event->accept();
            return;
        }
    }
    QLabel::keyPressEvent(event);
}

} // namespace velmoran
