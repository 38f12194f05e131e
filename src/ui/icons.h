#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velmoran {

// Small line icons drawn in code on a transparent `size` x `size` canvas with a round-capped pen
// of `color` and `stroke_width`. The drawings sit on fixed 16-pixel coordinates (only `trash`
// scales with the size), so a larger canvas leaves room at the right and bottom. An unknown kind
// gives a transparent canvas. Nothing is cached: callers redraw when a state changes.
QPixmap build_stroke_pixmap(const QString& kind, const QString& color, int size = 16, double stroke_width = 1.6);

// An icon holding the one pixmap build_stroke_pixmap makes with the same arguments.
QIcon build_stroke_icon(const QString& kind, const QString& color, int size = 16, double stroke_width = 1.6);

} // namespace velmoran
