#pragma once

// Selecting a passage on a rendered page the way a reader does: by dragging across it.
#include "ui/components/pdf_page_label.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTest>

#include <optional>
#include <utility>

namespace velmoran::test::xvfb {

// The points at the passage's first and last characters on the page canvas.
inline std::optional<std::pair<QPoint, QPoint>> passage_ends(const PDFPageLabel* page, const QString& passage)
{
    QString joined;
    QList<int> unit_of_char;
    const TextUnits& units = page->_ordered_units();
    for (int i = 0; i < units.size(); ++i) {
        for (qsizetype c = 0; c < units[i].text.size(); ++c)
            unit_of_char.append(i);
        joined += units[i].text;
    }
    qsizetype start = joined.indexOf(passage);
    qsizetype length = passage.size();
    if (start < 0) {
        // Spaces may not be units of their own.
        QString compact = passage;
        compact.remove(QLatin1Char(' '));
        start = joined.indexOf(compact);
        length = compact.size();
    }
    if (start < 0)
        return std::nullopt;
    const QRect first = units[unit_of_char[start]].rect;
    const QRect last = units[unit_of_char[start + length - 1]].rect;
    return std::make_pair(QPoint(first.left() + 1, first.center().y()), QPoint(last.right() - 1, last.center().y()));
}

// Drags from the passage's first to its last character; false when the page does not hold it.
inline bool drag_across_passage(PDFPageLabel* page, const QString& passage)
{
    const auto ends = passage_ends(page, passage);
    if (!ends)
        return false;
    const auto [from, to] = *ends;
    QTest::mousePress(page, Qt::LeftButton, {}, from);
    QTest::mouseMove(page, (from + to) / 2);
    QTest::mouseMove(page, to);
    QTest::mouseRelease(page, Qt::LeftButton, {}, to);
    return true;
}

} // namespace velmoran::test::xvfb
