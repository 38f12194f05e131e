#pragma once

#include "ui/window_placement.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <optional>

class QApplication;
class QWidget;

namespace velmoran {

// The available area a window is fitted into: its own screen's, else an ancestor's, else the
// primary screen's, else 1920 x 1080 at the origin.
QRect responsive_available_geometry(const QWidget* widget);

// Sets the window's minimum size and size within a share of its screen and keeps it on screen;
// returns the target size. The window's maximum size is left as it is.
QSize apply_responsive_window_bounds(QWidget* widget, std::optional<QSize> default_size = std::nullopt,
                                     std::optional<QSize> min_size = std::nullopt, double max_width_ratio = 1.0,
                                     double max_height_ratio = 1.0, bool resize_to_default = false,
                                     bool allow_min_relax = false);

// Moves, and if needed shrinks, a normal top-level window so that its whole frame lies inside
// `available` (default: the window's available area).
void keep_window_within_available_geometry(QWidget* widget, std::optional<QRect> available = std::nullopt);

// A resizable dialog's sizes.
struct DialogSizePolicy {
    QSize default_size;
    QSize min_size;
    double max_width_ratio = 0.92;
    double max_height_ratio = 0.9;

    QSize apply(QWidget* widget, bool resize_to_default = true) const;
};

// A short dialog fixed to the size of its content.
struct ContentFitDialogPolicy {
    int target_width = 480;
    int min_width = 360;
    int max_width = 520;
    double max_width_ratio = 0.92;
    double max_height_ratio = 0.9;

    int width_for(const QWidget* widget) const;
    QSize apply(QWidget* widget, std::optional<int> width = std::nullopt) const;
};

// Turns a stream of widths into stable layout modes: a mode changes only once the width has
// passed a breakpoint by the hysteresis, and a burst of widths is evaluated once.
class ResponsiveModeController : public QObject {
    Q_OBJECT
public:
    using Breakpoint = QPair<int, QString>;

    // Throws std::invalid_argument for an empty breakpoint list.
    explicit ResponsiveModeController(QList<Breakpoint> breakpoints, int hysteresis = 20, int delay_ms = 0,
                                      QObject* parent = nullptr);

    std::optional<QString> mode() const;
    void update_width(int width, bool immediate = false);

    // Off (the default), a rise past the next mode's entry width goes straight to the mode the
    // width lies in, so a jump from the first mode can land in the last one just above its minimum.
    // On, a rise goes to the highest mode whose minimum plus the hysteresis the width reaches: the
    // entry width of every mode holds however far the width jumps.
    void set_rise_to_entered_mode(bool on) { _rise_to_entered_mode = on; }

Q_SIGNALS:
    void mode_changed(const QString& mode);

private:
    void _evaluate();

    QList<Breakpoint> _breakpoints;
    int _hysteresis;
    QTimer _timer;
    int _pending_width = 0;
    std::optional<int> _current;
    bool _rise_to_entered_mode = false;
};

// The application-wide window filter: clamps every application window into its screen when it
// is shown and gives resizable keyed windows a remembered placement.
class AutoResponsiveDialogFilter : public QObject {
    Q_OBJECT
public:
    AutoResponsiveDialogFilter(double max_width_ratio, double max_height_ratio, QObject* parent = nullptr);

    double max_width_ratio() const { return _max_width_ratio; }
    double max_height_ratio() const { return _max_height_ratio; }
    // The controller attached to `widget` by this filter, if any.
    WindowPlacementController* controller_for(const QWidget* widget) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _on_show(QWidget* window);

    double _max_width_ratio;
    double _max_height_ratio;
    WindowPlacementManager _placement_manager;
    QHash<const QWidget*, QPointer<WindowPlacementController>> _controllers;
};

// Whether a widget is one of the application's own windows (or a toolkit window owned by one).
bool is_application_window(const QWidget* widget);
bool is_resizable_application_window(const QWidget* widget);

// One filter per application; a second call returns the installed one and changes nothing.
AutoResponsiveDialogFilter* install_auto_responsive_dialog_filter(QApplication* app = nullptr,
                                                                  double max_width_ratio = 0.92,
                                                                  double max_height_ratio = 0.9);

} // namespace velmoran
