/*
 * Paints small vector pictures for the onboarding page and provides a widget that centres one of
 * them. paintEvent prepares a painter with antialiasing and no pen, then picks one paint function
 * by kind. The shapes use absolute coordinates in a 96 by 96 square and later shapes cover earlier
 * ones, so drawing order matters. The helpers share the painter's state: fills expect no pen to be
 * set, and code that sets one clears it afterwards.
 */
#include "ui/pages/onboarding_page.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace velmoran {

namespace {

const QColor INDIGO(0x4F, 0x46, 0xE5);
const QColor INDIGO_LIGHT(0x63, 0x66, 0xF1);
const QColor INDIGO_SOFT(0x81, 0x8C, 0xF8);
const QColor INDIGO_PALE(0xA5, 0xB4, 0xFC);
const QColor LINE_PALE(0xC7, 0xD2, 0xFE);
const QColor CLIP_LIGHT(0xEE, 0xF2, 0xFF);
const QColor HIGHLIGHT(0xFD, 0xE6, 0x8A);

// Leaves the painter without a pen, whatever was set before, so the next filled shape gets no
// outline. Round caps extend the stroke by half its width beyond both end points.
void line(QPainter& p, const QColor& color, qreal width, QPointF from, QPointF to)
{
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    p.setPen(Qt::NoPen);
}

// A page with its upper right corner folded over.
QPainterPath folded_page(const QRectF& r, qreal fold)
{
    // For the rectangle (22, 14, 46, 62) and a fold of 14, the slanted edge runs from (54, 14) to
    // (68, 28). The other three corners are rounded over 4 units, with the rectangle's corner as
    // control point.
    QPainterPath path;
    path.moveTo(r.left(), r.top() + 4);
    path.quadTo(r.left(), r.top(), r.left() + 4, r.top());
    path.lineTo(r.right() - fold, r.top());
    path.lineTo(r.right(), r.top() + fold);
    path.lineTo(r.right(), r.bottom() - 4);
    path.quadTo(r.right(), r.bottom(), r.right() - 4, r.bottom());
    path.lineTo(r.left() + 4, r.bottom());
    path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - 4);
    path.closeSubpath();
    return path;
}

// Fills the flap below the slanted edge, so it needs the same rectangle and fold as folded_page.
// It leaves its colour as the current brush.
void draw_fold(QPainter& p, const QRectF& r, qreal fold, const QColor& color)
{
    QPainterPath corner;
    corner.moveTo(r.right() - fold, r.top());
    corner.lineTo(r.right() - fold, r.top() + fold - 2);
    corner.quadTo(r.right() - fold, r.top() + fold, r.right() - fold + 2, r.top() + fold);
    corner.lineTo(r.right(), r.top() + fold);
    corner.closeSubpath();
    p.setBrush(color);
    p.drawPath(corner);
}

void paint_workspace(QPainter& p)
{
    // The page rises out of the folder, so it is drawn first.
    const QRectF page(30, 18, 36, 44);
    p.setBrush(Qt::white);
    p.setPen(QPen(LINE_PALE, 1.5));
    p.drawRoundedRect(page, 4, 4);
    p.setPen(Qt::NoPen);
    line(p, LINE_PALE, 3, {37, 28}, {59, 28});
    line(p, LINE_PALE, 3, {37, 36}, {53, 36});
    QPainterPath tick;
    tick.moveTo(40, 45);
    tick.lineTo(45, 50);
    tick.lineTo(56, 39);
    p.setPen(QPen(INDIGO, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // An open path is still filled as if closed, so without this the tick would become a solid
    // white triangle.
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    p.setPen(Qt::NoPen);

    // The tab comes before the body, which covers its lower part from y 48 and hides the last 14
    // units of the page, which ends at y 62.
    p.setBrush(INDIGO_LIGHT);
    p.drawRoundedRect(QRectF(14, 40, 30, 14), 4, 4);
    p.setBrush(INDIGO);
    p.drawRoundedRect(QRectF(14, 48, 68, 32), 6, 6);
}

void paint_pdf(QPainter& p)
{
    const QRectF page(22, 14, 46, 62);
    // The same indigo at an alpha of 18 out of 255, about 7 percent, shifted by (4, 5) to form a
    // faint shadow behind the page.
    p.setBrush(QColor(0x4F, 0x46, 0xE5, 18));
    p.drawPath(folded_page(page.translated(4, 5), 14));
    p.setBrush(INDIGO);
    p.drawPath(folded_page(page, 14));
    draw_fold(p, page, 14, INDIGO_SOFT);
    line(p, LINE_PALE, 3, {30, 30}, {52, 30});
    line(p, LINE_PALE, 3, {30, 38}, {58, 38});
    p.setBrush(HIGHLIGHT);
    p.drawRoundedRect(QRectF(28, 45, 32, 9), 2, 2);
    line(p, Qt::white, 2.5, {31, 49.5}, {55, 49.5});
    // The pencil lies across the lower right of the page.
    p.save();
    // Moving before turning puts the pencil's local origin at (66, 66). The negative angle turns
    // it anticlockwise, so the tip at local (17, 0) lands near (78, 54), pointing to the upper
    // right.
    p.translate(66, 66);
    p.rotate(-45);
    p.setBrush(Qt::white);
    p.setPen(QPen(LINE_PALE, 1));
    p.drawRoundedRect(QRectF(-16, -4, 26, 8), 2, 2);
    QPainterPath tip;
    tip.moveTo(10, -4);
    tip.lineTo(17, 0);
    tip.lineTo(10, 4);
    tip.closeSubpath();
    p.setBrush(LINE_PALE);
    p.drawPath(tip);
    p.restore();
    p.setPen(Qt::NoPen);
}

void paint_citation(QPainter& p)
{
    p.setBrush(INDIGO_PALE);
    p.drawRoundedRect(QRectF(34, 10, 40, 52), 4, 4);
    const QRectF front(24, 18, 42, 54);
    p.setBrush(INDIGO);
    p.drawPath(folded_page(front, 12));
    draw_fold(p, front, 12, INDIGO_SOFT);
    QFont quote_font = p.font();
    // A pixel size keeps the quotation mark in proportion to the fixed coordinates, which a point
    // size would not do across screen resolutions.
    quote_font.setPixelSize(22);
    quote_font.setBold(true);
    p.setFont(quote_font);
    // Text is drawn with the pen, not the brush, so one is set for this call and removed right
    // after.
    p.setPen(Qt::white);
    p.drawText(QRectF(29, 20, 24, 22), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("\u201C"));
    p.setPen(Qt::NoPen);
    line(p, LINE_PALE, 2.5, {31, 44}, {56, 44});
    line(p, LINE_PALE, 2.5, {31, 50}, {52, 50});
    line(p, LINE_PALE, 2.5, {31, 56}, {47, 56});
    // The clipboard overlaps the front page's lower edge.
    p.setBrush(Qt::white);
    p.setPen(QPen(LINE_PALE, 1.5));
    p.drawRoundedRect(QRectF(50, 56, 28, 32), 4, 4);
    p.setPen(Qt::NoPen);
    // Spans y 52 to 60, straddling the board's top edge at 56, and is centred on it at x 64.
    p.setBrush(CLIP_LIGHT);
    p.drawRoundedRect(QRectF(57, 52, 14, 8), 3, 3);
    line(p, INDIGO, 2.5, {56, 68}, {72, 68});
    line(p, INDIGO, 2.5, {56, 76}, {68, 76});
    // Two crossing strokes form a plus sign centred on (40, 87).
    line(p, INDIGO, 3, {40, 82}, {40, 92});
    line(p, INDIGO, 3, {35, 87}, {45, 87});
}

void paint_start(QPainter& p)
{
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(INDIGO_SOFT, 3));
    p.drawEllipse(QPointF(48, 48), 24, 24);
    p.setPen(Qt::NoPen);
    // The corners average to (48, 48), the circle's centre, so the triangle looks balanced
    // although its box from x 42 to 60 sits to the right.
    QPainterPath triangle;
    triangle.moveTo(42, 36);
    triangle.lineTo(60, 48);
    triangle.lineTo(42, 60);
    triangle.closeSubpath();
    p.setBrush(INDIGO);
    p.drawPath(triangle);
}

} // namespace

OnboardingIllustration::OnboardingIllustration(Kind kind, QWidget* parent)
    : QWidget(parent)
    , _kind(kind)
{
    // The paint functions do not scale, so the widget is fixed to the square they draw in.
    setFixedSize(96, 96);
    setAttribute(Qt::WA_StyledBackground, false);
}

void OnboardingIllustration::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    switch (_kind) {
    case Kind::Workspace:
        paint_workspace(p);
        break;
    case Kind::Pdf:
        paint_pdf(p);
        break;
    case Kind::Citation:
        paint_citation(p);
        break;
    case Kind::Start:
        paint_start(p);
        break;
    }
}

// Takes the illustration over as a child, so it must not be null and is destroyed with the zone.
// Its height is read once here: 40 gives a zone of 96, 120 gives 120, and later changes are not
// followed.
OnboardingIllustrationZone::OnboardingIllustrationZone(QWidget* illustration, QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground, false);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    illustration->setParent(this);
    layout->addWidget(illustration, 0, Qt::AlignCenter);
    setFixedHeight(std::max(96, illustration->height()));
}

} // namespace velmoran
