/*
 * Arranges child widgets in rows that wrap at the right edge. One pass over the items,
 * `_do_layout`, both measures and places them: heightForWidth runs it without moving anything and
 * setGeometry runs it for real, so the height reported for a width matches the rows later drawn in
 * it. The layout owns the items it is given until takeAt hands one back to the caller.
 */
#include "ui/components/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace velmoran {

FlowLayout::FlowLayout(QWidget* parent, int margin, std::optional<int> spacing, int h_spacing, int v_spacing)
    : QLayout(parent), _h_spacing(spacing.value_or(h_spacing)), _v_spacing(spacing.value_or(v_spacing))
{
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    _items.append(item);
}

int FlowLayout::count() const
{
    return int(_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < _items.size() ? _items[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    return _do_layout(QRect(0, 0, width, 0), true);
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    _do_layout(rect, false);
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

QSize FlowLayout::minimumSize() const
{
    // The widest and the tallest item may be different ones: 120x20 and 60x30 give 120x30 before
    // margins.
    QSize size;
    for (const QLayoutItem* item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

int FlowLayout::_do_layout(const QRect& rect, bool test_only) const
{
    const QMargins margins = contentsMargins();
    const QRect inner = rect.adjusted(margins.left(), margins.top(), -margins.right(), -margins.bottom());
    int x = inner.x();
    int y = inner.y();
    int row_height = 0;
    for (QLayoutItem* item : _items) {
        QWidget* widget = item->widget();
        if (!widget || widget->isHidden())
            continue;
        const QSize hint = item->sizeHint();
        // With no margins, a width of 200 and spacing 6, three 90x20 items end at 90, 186 and 282;
        // the edge is 199, so the third wraps to y = 26 and the height is 46.
        int next_x = x + hint.width();
        // An item ending exactly on the inner edge moves on too (the edge is inner.right(), one
        // pixel inside); an item wider than a row sits alone on its row.
        if (next_x > inner.right() && row_height > 0) {
            x = inner.x();
            y = y + row_height + _v_spacing;
            row_height = 0;
            next_x = x + hint.width();
        }
        if (!test_only)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x = next_x + _h_spacing;
        row_height = std::max(row_height, hint.height());
    }
    // Subtracting rect.y() makes the result a height, not a position; with no visible widget it is
    // just the two vertical margins.
    return y + row_height - rect.y() + margins.bottom();
}

} // namespace velmoran
