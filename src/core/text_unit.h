#pragma once

#include <QList>
#include <QRect>
#include <QString>

namespace velmoran {

// One selectable character of a rendered page. `rect` is in pixels of the page image at the
// page's render DPI, which are the page canvas's own coordinates. `word` numbers characters
// within their line, not words.
struct TextUnit {
    QRect rect;
    QString text;
    int block = 0;
    int line = 0;
    int word = 0;
    QString unit = QStringLiteral("char");

    bool operator==(const TextUnit&) const = default;
};
using TextUnits = QList<TextUnit>;

} // namespace velmoran
