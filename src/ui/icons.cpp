/*
 * Draws icons from a table that maps a kind to a function issuing painter strokes.
 * build_stroke_pixmap prepares a transparent canvas and a painter with the shared pen, looks the
 * kind up in catalogue() and lets the drawing function work through a StrokeCanvas;
 * build_stroke_icon wraps the result. Most drawings rely on the pen and empty brush set there, so
 * their shapes are outlines. A new icon needs both a drawing function and a table entry.
 */
#include "ui/icons.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>

#include <algorithm>
#include <functional>

namespace velmoran {

namespace {

// What a drawing function gets for one call. The painter is borrowed from build_stroke_pixmap and
// must not be kept.
struct StrokeCanvas {
    QPainter& painter;
    QColor color;
    int size;
    double stroke_width;
};

using Drawing = std::function<void(const StrokeCanvas&)>;

void line(QPainter& p, double x1, double y1, double x2, double y2)
{
    p.drawLine(QLineF(x1, y1, x2, y2));
}

void ellipse(QPainter& p, double x, double y, double w, double h)
{
    p.drawEllipse(QRectF(x, y, w, h));
}

// An open or closed polyline through the given points.
void polyline(QPainter& p, std::initializer_list<QPointF> points, bool closed)
{
    // One path gives round joins at the corners, where separate lines would overlap their caps.
    // The first point is read unchecked, so the list must not be empty.
    QPainterPath path;
    auto it = points.begin();
    path.moveTo(*it);
    for (++it; it != points.end(); ++it)
        path.lineTo(*it);
    if (closed)
        path.closeSubpath();
    p.drawPath(path);
}

// With no brush set, the three tracks stay visible through their knobs.
void draw_settings(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    line(p, 2, 4, 14, 4);
    line(p, 2, 8, 14, 8);
    line(p, 2, 12, 14, 12);
    ellipse(p, 4, 3, 3, 3);
    ellipse(p, 9, 7, 3, 3);
    ellipse(p, 6, 11, 3, 3);
}

// The question mark is a font glyph, so its weight comes from the font and not from the stroke
// width. Its box and point size follow the canvas: size 16 gives 13 points, and sizes of 14 or
// less give 11.
void draw_help(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    p.save();
    QFont font(QStringLiteral("Segoe UI"));
    font.setWeight(QFont::DemiBold);
    font.setPointSize(std::max(11, c.size - 3));
    p.setFont(font);
    p.drawText(QRectF(3, 0, c.size - 6, c.size), Qt::AlignCenter, QStringLiteral("?"));
    p.restore();
}

// Runs from the bottom tip up the left side, through the dip at (8, 5) and back down the right.
// The halves mirror each other about x = 8, so a changed point needs its partner changed: (2, 10)
// pairs with (14, 10).
void draw_donate(const StrokeCanvas& c)
{
    QPainterPath heart;
    heart.moveTo(8, 14);
    heart.cubicTo(7, 13, 2, 10, 2, 6);
    heart.cubicTo(2, 4, 4, 3, 6, 3);
    heart.cubicTo(7, 3, 8, 4, 8, 5);
    heart.cubicTo(8, 4, 9, 3, 10, 3);
    heart.cubicTo(12, 3, 14, 4, 14, 6);
    heart.cubicTo(14, 10, 9, 13, 8, 14);
    c.painter.drawPath(heart);
}

void draw_star(const StrokeCanvas& c)
{
    // Tips and notches alternate clockwise from the top tip, mirrored about x = 8.
    polyline(c.painter,
             {{8, 2}, {10, 6}, {14, 6}, {11, 9}, {12, 14}, {8, 11}, {4, 14}, {5, 9}, {2, 6}, {6, 6}}, true);
}

void draw_project_import(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    line(p, 14, 3, 5, 3);
    QPainterPath sheet;
    sheet.moveTo(2, 3);
    sheet.lineTo(2, 11);
    sheet.cubicTo(2, 13, 4, 15, 6, 15);
    sheet.lineTo(15, 15);
    p.drawPath(sheet);
    line(p, 5, 7, 12, 7);
    line(p, 5, 11, 10, 11);
    line(p, 12, 11, 15, 14);
    line(p, 15, 14, 12, 17);
}

// The four arrows are one shape mirrored or turned: a shaft of ten units and two head strokes
// meeting at the tip. Change them together to keep them matching.
void draw_up(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    line(p, 8, 3, 8, 13);
    line(p, 5, 6, 8, 3);
    line(p, 11, 6, 8, 3);
}

void draw_down(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    line(p, 8, 3, 8, 13);
    line(p, 5, 10, 8, 13);
    line(p, 11, 10, 8, 13);
}

void draw_left(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    line(p, 13, 8, 3, 8);
    line(p, 6, 5, 3, 8);
    line(p, 6, 11, 3, 8);
}

void draw_right(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    line(p, 3, 8, 13, 8);
    line(p, 10, 5, 13, 8);
    line(p, 10, 11, 13, 8);
}

void draw_add(const StrokeCanvas& c)
{
    line(c.painter, 8, 3, 8, 13);
    line(c.painter, 3, 8, 13, 8);
}

void draw_remove(const StrokeCanvas& c)
{
    // The same bar as in draw_add, so the two icons line up side by side.
    line(c.painter, 3, 8, 13, 8);
}

// Laid out on a 24-unit grid and scaled to the canvas, with a stroke that thickens on large
// canvases so the heading icon keeps its weight.
void draw_trash(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    // At size 48 the factor is 2, so (3.25, 6) lands on (6.5, 12).
    const double s = c.size / 24.0;
    auto pt = [s](double x, double y) { return QPointF(x * s, y * s); };
    // Up to size 20 the width is the caller's; at size 40 a width of 1.6 becomes 3.2. This pen
    // replaces the shared one without a restore, as nothing is drawn after this function.
    QPen pen(c.color, c.stroke_width * std::max(1.0, c.size / 20.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);

    p.drawLine(QLineF(pt(3.25, 6), pt(20.75, 6)));

    QPainterPath handle;
    handle.moveTo(pt(8.5, 6));
    handle.lineTo(pt(8.5, 4.75));
    handle.cubicTo(pt(8.5, 3.8), pt(9.3, 3), pt(10.25, 3));
    handle.lineTo(pt(13.75, 3));
    handle.cubicTo(pt(14.7, 3), pt(15.5, 3.8), pt(15.5, 4.75));
    handle.lineTo(pt(15.5, 6));
    p.drawPath(handle);

    // The can is left open at the top, where the lid line at y = 6 closes it.
    QPainterPath can;
    can.moveTo(pt(5.25, 6));
    can.lineTo(pt(6.15, 19.25));
    can.cubicTo(pt(6.25, 20.35), pt(7.15, 21), pt(8.25, 21));
    can.lineTo(pt(15.75, 21));
    can.cubicTo(pt(16.85, 21), pt(17.75, 20.35), pt(17.85, 19.25));
    can.lineTo(pt(18.75, 6));
    p.drawPath(can);

    p.drawLine(QLineF(pt(10, 10), pt(10, 17)));
    p.drawLine(QLineF(pt(14, 10), pt(14, 17)));
}

// The lens has its centre at (7, 7) and radius 4, so its rim crosses the diagonal near 9.8 and the
// handle starting at 10 touches it.
void draw_search(const StrokeCanvas& c)
{
    ellipse(c.painter, 3, 3, 8, 8);
    line(c.painter, 10, 10, 14, 14);
}

void draw_more_horizontal(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    p.save();
    QPen pen = p.pen();
    // A point drawn with a round cap is a dot as wide as the pen. The default 1.6 gives 2.4, which
    // is also the least; 2.0 gives 2.8.
    pen.setWidthF(std::max(2.4, c.stroke_width + 0.8));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawPoint(QPointF(4, 8));
    p.drawPoint(QPointF(8, 8));
    p.drawPoint(QPointF(12, 8));
    p.restore();
}

void draw_fit_width(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    p.drawRect(QRectF(4, 2, 8, 12));
    line(p, 2, 8, 14, 8);
    line(p, 2, 8, 5, 5);
    line(p, 2, 8, 5, 11);
    line(p, 14, 8, 11, 5);
    line(p, 14, 8, 11, 11);
}

void draw_fit_page(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    p.drawRect(QRectF(3, 2, 10, 12));
    line(p, 5, 5, 8, 5);
    line(p, 5, 5, 5, 8);
    line(p, 11, 11, 8, 11);
    line(p, 11, 11, 11, 8);
}

// The lens is smaller than in draw_search to leave room for two plus signs, centred at (12, 3) and
// (14, 7).
void draw_semantic_search(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    ellipse(p, 2, 4, 7, 7);
    line(p, 8, 10, 12, 14);
    line(p, 12, 1, 12, 5);
    line(p, 10, 3, 14, 3);
    line(p, 14, 6, 14, 8);
    line(p, 13, 7, 15, 7);
}

void draw_close(const StrokeCanvas& c)
{
    line(c.painter, 4, 4, 12, 12);
    line(c.painter, 12, 4, 4, 12);
}

// The outline cuts the top right corner; the two short lines meeting at (10, 6) turn the cut into
// a fold.
void draw_file(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    polyline(p, {{5, 3}, {10, 3}, {13, 6}, {13, 13}, {5, 13}}, true);
    line(p, 10, 3, 10, 6);
    line(p, 10, 6, 13, 6);
}

// Both outlines contain the edge from (3, 9) to (7, 13); moving it in one means moving it in the
// other.
void draw_highlight(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    polyline(p, {{10, 2}, {14, 6}, {7, 13}, {3, 9}}, true);
    line(p, 4, 10, 6, 12);
    polyline(p, {{3, 9}, {7, 13}, {5, 15}, {1, 12}}, true);
    line(p, 2, 15, 11, 15);
}

void draw_note(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    polyline(p, {{2, 2}, {10, 2}, {13, 5}, {13, 14}, {2, 14}}, true);
    line(p, 10, 2, 10, 5);
    line(p, 10, 5, 13, 5);
    line(p, 4, 6, 9, 6);
    // Shorter than the line above it to leave room for the plus sign centred at (10, 11).
    line(p, 4, 9, 7, 9);
    line(p, 10, 9, 10, 13);
    line(p, 8, 11, 12, 11);
}

void draw_info(const StrokeCanvas& c)
{
    QPainter& p = c.painter;
    ellipse(p, 3, 3, 10, 10);
    line(p, 8, 7, 8, 11);
    // At the default stroke the pen is wider than this one-unit ring, so the outline fills it and
    // it reads as a dot.
    ellipse(p, 7, 5, 1, 1);
}

// Built on first use and constant afterwards. Keys are matched exactly, including case.
const QHash<QString, Drawing>& catalogue()
{
    static const QHash<QString, Drawing> drawings = {
        {QStringLiteral("settings"), draw_settings},
        {QStringLiteral("help"), draw_help},
        {QStringLiteral("donate"), draw_donate},
        {QStringLiteral("star"), draw_star},
        {QStringLiteral("project_import"), draw_project_import},
        {QStringLiteral("up"), draw_up},
        {QStringLiteral("down"), draw_down},
        {QStringLiteral("left"), draw_left},
        {QStringLiteral("right"), draw_right},
        {QStringLiteral("add"), draw_add},
        {QStringLiteral("remove"), draw_remove},
        {QStringLiteral("trash"), draw_trash},
        {QStringLiteral("search"), draw_search},
        {QStringLiteral("more_horizontal"), draw_more_horizontal},
        {QStringLiteral("fit_width"), draw_fit_width},
        {QStringLiteral("fit_page"), draw_fit_page},
        {QStringLiteral("semantic_search"), draw_semantic_search},
        {QStringLiteral("close"), draw_close},
        {QStringLiteral("file"), draw_file},
        {QStringLiteral("highlight"), draw_highlight},
        {QStringLiteral("note"), draw_note},
        {QStringLiteral("info"), draw_info},
    };
    return drawings;
}

} // namespace

QPixmap build_stroke_pixmap(const QString& kind, const QString& color, int size, double stroke_width)
{
    if (size <= 0)
        return QPixmap();
    QPixmap pixmap(size, size);
    pixmap.setDevicePixelRatio(1.0);
    // A new pixmap has undefined content, so it is cleared before the lookup can return it
    // undrawn.
    pixmap.fill(Qt::transparent);

    const auto found = catalogue().constFind(kind);
    if (found == catalogue().constEnd())
        return pixmap;

    const QColor pen_color(color);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(pen_color, stroke_width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    found.value()(StrokeCanvas{painter, pen_color, size, stroke_width});
    // The painter has to let go of the pixmap before it is returned.
    painter.end();
    return pixmap;
}

QIcon build_stroke_icon(const QString& kind, const QString& color, int size, double stroke_width)
{
    QIcon icon;
    // A size of 0 or less yields a null pixmap, which addPixmap ignores, so the icon stays null.
    icon.addPixmap(build_stroke_pixmap(kind, color, size, stroke_width));
    return icon;
}

} // namespace velmoran
