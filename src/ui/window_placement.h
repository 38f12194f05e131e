#pragma once

#include "config/config_manager.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class QScreen;
class QWidget;
class QWindow;

namespace velmoran {

inline constexpr int WINDOW_PLACEMENT_VERSION = 2;
inline constexpr int DEFAULT_PLACEMENT_SAVE_DELAY_MS = 500;

// How one surface is placed and remembered.
struct WindowPlacementSpec {
    QString key;
    std::optional<QSize> default_size;
    std::optional<QSize> min_size;
    double max_width_ratio = 1.0;
    double max_height_ratio = 1.0;
    std::optional<double> first_open_max_width_ratio;
    std::optional<double> first_open_max_height_ratio;
    bool remember_maximized = false;
    std::optional<QString> legacy_geometry_key;
    std::optional<QString> legacy_maximized_key;

    QString normalized_key() const;
};

// The keys under which earlier versions stored a surface's record, in the order they are tried.
QStringList legacy_placement_keys(const QString& stable_key);

// The available area of a screen, or 1920 x 1080 at the origin without one.
QRect placement_available_area(const QScreen* screen);

class WindowPlacementController;

class WindowPlacementManager {
public:
    using SettingsLoader = std::function<SettingsRecord()>;
    using SettingsUpdater = std::function<SettingsRecord(const std::function<void(SettingsRecord&)>&)>;

    // Defaults: load_settings and update_settings.
    explicit WindowPlacementManager(SettingsLoader settings_loader = {}, SettingsUpdater settings_updater = {});

    // The readable record of the policy's key (or of one of its old keys), or none.
    static std::optional<SettingsRecord> placement_from_settings(const SettingsRecord& settings,
                                                                const WindowPlacementSpec& spec);

    // True when a saved geometry was restored; false when placed as on first open.
    bool restore_or_place(QWidget* widget, const WindowPlacementSpec& spec,
                          const SettingsRecord* settings = nullptr) const;

    // Writes the window's record into `settings`; none (and nothing changed) when the window is
    // minimized or full screen or has no usable normal rectangle.
    std::optional<SettingsRecord> capture_into_settings(QWidget* widget, const WindowPlacementSpec& spec,
                                                        SettingsRecord& settings) const;

    // capture_into_settings inside the settings updater (re-read, change, save under the lock).
    void persist(QWidget* widget, const WindowPlacementSpec& spec) const;

    // Throws std::invalid_argument for a blank key, before touching the window.
    WindowPlacementController* attach(QWidget* widget, const WindowPlacementSpec& spec,
                                      const SettingsRecord* settings = nullptr, bool restore = true,
                                      bool arm_immediately = false, bool auto_arm = true,
                                      int save_delay_ms = DEFAULT_PLACEMENT_SAVE_DELAY_MS, bool flush_on_close = true);

    // Pulls a normal window back into its screen's available area, native frame included, and
    // lowers a maximized window's minimum until it fits with its frame; saves nothing.
    static void reclamp_to_available_screen(QWidget* widget);

    SettingsRecord load() const;

private:
    SettingsLoader _settings_loader;
    SettingsUpdater _settings_updater;
};

// Owned by its window. Saves the placement once, the save delay after the last user move, resize
// or state change, and pulls the window back into view after screen changes without saving.
class WindowPlacementController : public QObject {
    Q_OBJECT
public:
    WindowPlacementController(QWidget* window, WindowPlacementManager manager, WindowPlacementSpec spec,
                              int save_delay_ms, bool flush_on_close);

    void arm();
    bool armed() const { return _armed; }
    void restore_after_show();
    void flush();

    const WindowPlacementSpec& spec() const { return _spec; }
    bool save_pending() const { return _save_timer.isActive(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _listen_to_screen(QScreen* screen);
    void _listen_to_native_window();
    void _queue_reclamp();
    void _reclamp();
    void _fit_after_show();

    QPointer<QWidget> _window;
    WindowPlacementManager _manager;
    WindowPlacementSpec _spec;
    bool _flush_on_close;
    bool _armed = false;
    bool _automatic_change = false;
    bool _fitted_after_show = false;
    // Looks left for a window manager's frame after the show; see _fit_after_show.
    int _frame_waits_left = 0;
    QSet<QScreen*> _screens;
    QPointer<QWindow> _native_window;
    QTimer _save_timer;
};

} // namespace velmoran
