#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class QApplication;

namespace velmoran {

// The one light palette: key -> "#RRGGBB". Custom-painted widgets and local style sheets read it
// through ThemeManager::get / palette.
using ThemePalette = QMap<QString, QString>;

extern const ThemePalette LIGHT_THEME;

// Tag colours handed out in turn to new tags; the first is the fallback for an uncoloured tag.
extern const QStringList TAG_COLOR_PALETTE;

// Tooltips keep one dark look everywhere, independent of the palette.
inline constexpr const char* TOOLTIP_BG = "#1E1E2E";
inline constexpr const char* TOOLTIP_TEXT = "#F9FAFB";
inline constexpr const char* TOOLTIP_BORDER = "rgba(255, 255, 255, 0.10)";

// Width in pixels of the selection rail on the left of a project list item.
inline constexpr int PROJECT_SELECTION_RAIL_WIDTH = 3;

// What the theme is set to and what is in effect; both are always "light".
struct ThemeState {
    QString preference;
    QString effective;
};

// "rgba(R, G, B, A)" from "#RRGGBB" (the "#" optional) and an alpha clamped to 0..1, printed with
// three decimals. A colour that is not six hexadecimal digits gives black; nothing fails.
QString rgba(const QString& value, double alpha);

// The class-level theme facade. All state lives in the class for the life of the process and is
// only touched on the GUI thread.
class ThemeManager {
public:
    ThemeManager() = delete;

    // Reads the settings (no value in them chooses the theme) and fixes the theme to "light".
    static ThemeState initialize_from_settings();

    // Styles the application: focus-rect-free proxy style, keyboard-focus and transition filters,
    // palette roles and the global style sheet. Safe to call again: nothing is installed twice
    // and the sheet is only set when the application's sheet differs.
    static void apply_theme(QApplication& app);

    // The shared table; callers only read it.
    static const ThemePalette& palette();

    // One palette colour. A key outside the palette is a programming error: throws
    // std::out_of_range.
    static QString get(const QString& key);

    // A fresh copy of the eight tag colours in order.
    static QStringList get_tag_palette();

    // One tooltip rule, for widgets that set a local style sheet and must keep the theme's
    // tooltip look.
    static QString tooltip_qss(const QString& selector = QStringLiteral("QToolTip"));

private:
    static QString _build_stylesheet();
};

} // namespace velmoran
