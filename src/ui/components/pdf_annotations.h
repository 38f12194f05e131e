#pragma once

#include "core/annotation_manager.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

class QAction;
class QMenu;

namespace velmoran {

class I18n;

// Highlight colours offered by the options menus, in menu order, and their label keys with the
// English text shown when a table lacks the key.
inline const QStringList HIGHLIGHT_PRESET_COLORS = {QStringLiteral("#FACC15"), QStringLiteral("#34D399"),
                                                    QStringLiteral("#60A5FA"), QStringLiteral("#F472B6")};
inline const QList<std::pair<QString, QString>> HIGHLIGHT_COLOR_LABELS = {
    {QStringLiteral("highlight_color_yellow"), QStringLiteral("Yellow")},
    {QStringLiteral("highlight_color_green"), QStringLiteral("Green")},
    {QStringLiteral("highlight_color_blue"), QStringLiteral("Blue")},
    {QStringLiteral("highlight_color_pink"), QStringLiteral("Pink")},
};
inline const QList<double> HIGHLIGHT_OPACITY_PRESETS = {0.3, 0.45, 0.6, 0.75};
inline const QStringList NOTE_MARKER_COLORS = {QStringLiteral("#F59E0B"), QStringLiteral("#10B981"),
                                               QStringLiteral("#3B82F6"), QStringLiteral("#EC4899"),
                                               QStringLiteral("#8B5CF6"), QStringLiteral("#14B8A6")};
inline constexpr int NOTE_MARKER_ICON_SIZE = 15;
// Per rectangle edge, in page fractions, inclusive.
inline constexpr double HIGHLIGHT_DUPLICATE_TOLERANCE = 0.008;
inline constexpr int ANNOTATION_NOTICE_MS = 2600;

// The translation of `key`, or `fallback` when no loaded table has the key (split_pdf_viewer.cpp).
QString _localized_or(const I18n& translator, const QString& key, const QString& fallback);

// "#aarrggbb" in lower case: the colour with the opacity (clamped to 0.1..1.0) as its alpha byte,
// rounded half up, so 0.45 gives 0x73 where the toolkit's own rounding would differ.
QString highlight_color_text(const QColor& color, double opacity);

// Runs of white space become one blank, the ends are trimmed and the text is lower-cased.
QString normalize_highlight_text(const QString& text);

// Whether `existing` already covers a candidate line: the same normalised text and every edge
// within the duplicate tolerance. A matching rectangle with another text is no duplicate.
bool is_duplicate_highlight(const HighlightRecord& existing, double x0, double y0, double x1, double y1,
                            const QString& text);

// A section header of an options menu: a disabled, bold entry, since the widget styles draw a
// QMenu section as a bare separator and would hide its text.
QAction* add_menu_header(QMenu* menu, const QString& text);

// The page-number label of the current language without its trailing colons and blanks.
QString page_label_prefix(const I18n& translator);

// The notes export: one line per note ("<label> <page>: <text>"), later lines of a multi-line
// note as they are, LF between lines and none after the last. `notes` in export order.
QString notes_export_text(const QList<NoteRecord>& notes, const QString& page_label, const QString& empty_note);

} // namespace velmoran
