#pragma once

// Input to a viewer as its window delivers it, for the benchmarks that drag and copy.
#include "ui/components/pdf_viewer.h"

#include <QApplication>
#include <QKeySequence>
#include <QMouseEvent>
#include <QShortcut>

namespace velmoran::bench {

// A press, move or release of the left button at a global point, sent to the canvas on which the
// drag began (it holds the mouse through the drag).
inline void send_mouse(PDFPageLabel* canvas, QEvent::Type type, QPoint global)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(canvas->mapFromGlobal(global)), QPointF(global), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(canvas, &event);
}

// The copy keys, as the viewer's shortcut takes them.
inline void copy_keys(PDFViewer& viewer)
{
    for (QShortcut* shortcut : viewer.findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(QKeySequence::Copy)) {
            Q_EMIT shortcut->activated();
            return;
        }
}

} // namespace velmoran::bench
