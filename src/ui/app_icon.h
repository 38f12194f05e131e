#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <array>
#include <functional>
#include <optional>

class QWidget;

namespace velmoran {

inline constexpr std::array<int, 9> ICON_SIZES = {16, 20, 24, 32, 40, 48, 64, 128, 256};

// Popup colours: message and input boxes stay light and readable whatever the system palette.
namespace popup_colors {
inline constexpr const char* BG = "#FFFFFF";
inline constexpr const char* TEXT = "#1A1D2E";
inline constexpr const char* INPUT_BG = "#FFFFFF";
inline constexpr const char* BUTTON_BG = "#FFFFFF";
inline constexpr const char* BUTTON_TEXT = "#374151";
inline constexpr const char* BUTTON_BORDER = "#D1D5DB";
inline constexpr const char* BUTTON_HOVER = "#F3F4F6";
inline constexpr const char* FOCUS = "#4F46E5";
} // namespace popup_colors

// Native frame colours as COLORREF (red in the lowest byte).
inline constexpr quint32 NATIVE_FRAME_COLOR = 0xFAF6F5;
inline constexpr quint32 NATIVE_FRAME_TEXT_COLOR = 0x2E1D1A;

// "<publisher>.<application>" from the two names, each cleaned to A-Z a-z 0-9 . _ - ("Velmoran"
// when nothing is left).
QString app_user_model_id(const QString& publisher, const QString& app_name);

// Sets the process's taskbar identity from the build's names; a failure is logged and ignored.
void apply_windows_app_user_model_id();
bool windows_high_contrast_enabled();
// Light caption and border on a top-level window's native frame (Windows, not in high contrast).
void apply_windows_light_native_frame(QWidget* widget);

QPixmap load_brand_pixmap(int size = 24);
QIcon load_app_icon();

// Starts decoding and scaling the logo to every icon size on a thread of its own. The start
// sequence calls it as soon as the application object exists: on the GUI thread that work held
// the first paint for tens of milliseconds. The icon calls above take its images once it is done
// (waiting for it when they come first).
void preload_app_icon();
// Runs `apply` on the GUI thread once a preload has its images: at once when none is running,
// else on a later turn of the event loop, unless `context` is gone by then. In order of asking.
void when_app_icon_ready(QObject* context, std::function<void()> apply);
// Waits up to `timeout_ms` for a preload still running; before the application object goes.
void finish_app_icon_preload(int timeout_ms);
QIcon resolve_dialog_icon();
void apply_dialog_icon(QWidget* widget);

// The dialog icon for every widget; message and input boxes also get the light popup palette and
// style sheet, and buttons wide enough for their texts.
void apply_popup_theme_compat(QWidget* widget);

// Makes apply_popup_theme_compat reachable from the core through its popup hook.
void install_popup_theme_hook();

// The drawn fall-back tile of side `side`.
QPixmap _draw_fallback_tile(int side);
// The logo cropped to its opaque pixels and centred on a square transparent canvas with a margin.
QImage _prepare_logo(const QImage& logo);
// Where the logo is read from; tests point it elsewhere, which also forgets the cached images.
QString _logo_path();
void _set_logo_path(const std::optional<QString>& path);

} // namespace velmoran
