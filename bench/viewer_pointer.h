#pragma once

// The pointer and the copy keys as the benchmarks that drive a viewer send them: straight to a
// page canvas, with the buttons a drag holds, and the copy shortcut fired as the keys would.
#include "ui/components/pdf_viewer.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScrollArea>
#include <QShortcut>

namespace velmoran::bench {

inline QScrollArea* scroll_area(PDFViewer& viewer)
{
    return viewer.findChild<QScrollArea*>(QStringLiteral("pdfScrollArea"));
}

inline void send_mouse(PDFPageLabel* canvas, QEvent::Type type, QPoint global)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(canvas->mapFromGlobal(global)), QPointF(global), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(canvas, &event);
}

inline void copy_keys(PDFViewer& viewer)
{
    for (QShortcut* shortcut : viewer.findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(QKeySequence::Copy)) {
            Q_EMIT shortcut->activated();
            return;
        }
}

} // namespace velmoran::bench
