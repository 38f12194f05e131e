#pragma once

#include <QString>

namespace velmoran {

// Outside text (source titles, file names, passages) as a tooltip: escaped and marked as rich
// text, so markup-like content is shown as written instead of being interpreted by Qt.
QString plain_tooltip(const QString& text);

// Outside text as a button caption or menu entry: "&" doubled so that it is shown, not taken as
// a shortcut marker.
QString mnemonic_safe(const QString& text);

// Qt's elided text with its ellipsis character "…" written as three full stops.
QString normalize_elide_output(const QString& text);

} // namespace velmoran
