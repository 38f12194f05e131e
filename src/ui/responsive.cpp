/*
 * Fits windows into the screen they are on and derives layout modes from widths. The
 * application-wide filter reacts to a window's Show event, clamps it with
 * apply_responsive_window_bounds(), which ends in keep_window_within_available_geometry(), and
 * gives resizable windows with a key a placement controller. The dialog policies are applied by
 * direct call; the content-fitted one also sets widget properties that make the filter pass the
 * window by. ResponsiveModeController is independent of the rest and works from the last width it
 * was given.
 */
#include "ui/responsive.h"

#include "util/text.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace velmoran {

namespace {

constexpr int UNBOUNDED = QWIDGETSIZE_MAX;
constexpr const char* FILTER_PROPERTY = "_velmoran_auto_responsive_dialog_filter";

double clamp_ratio(double ratio)
{
    // std::clamp would let NaN through, so non-finite ratios become 1.0 first. Otherwise 0 turns
    // into 0.1 and 1.5 into 1.0.
    if (!std::isfinite(ratio))
        return 1.0;
    return std::clamp(ratio, 0.1, 1.0);
}

int whole_part(double value)
{
    return static_cast<int>(std::floor(value));
}

QSize current_or_hint_size(const QWidget* widget)
{
    const QSize current = widget->size();
    // A side of 1 pixel or less counts as not sized yet, and the size hint stands in.
    if (current.width() <= 1 || current.height() <= 1)
        return widget->sizeHint();
    return current;
}

bool flag_property(const QObject* object, const char* name)
{
    return object->property(name).toBool();
}

bool is_own_class(const QWidget* widget)
{
    // The meta-object name includes the namespace, but a subclass without Q_OBJECT reports the
    // name of its nearest base that has it.
    return widget && QByteArray(widget->metaObject()->className()).startsWith("velmoran::");
}

bool is_transient(const QWidget* widget)
{
    const Qt::WindowType type = widget->windowType();
    return type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen;
}

int content_height(QWidget* widget, int width)
{
    QLayout* layout = widget->layout();
    if (!layout)
        return std::max({1, widget->sizeHint().height(), widget->minimumSizeHint().height()});
    // Cached layout sizes may date from another width or older text, so they are dropped and
    // recomputed before measuring.
    layout->invalidate();
    layout->activate();
    int height = std::max({1, layout->totalMinimumSize().height(), layout->totalSizeHint().height(),
                           widget->minimumSizeHint().height()});
    if (layout->hasHeightForWidth()) {
        // Wrapped text grows taller as the width shrinks, which the plain hints do not show. A
        // negative answer means there is no such height and is ignored.
        const int for_width = layout->totalHeightForWidth(std::max(1, width));
        if (for_width >= 0)
            height = std::max(height, for_width);
    }
    return height;
}

} // namespace

QRect responsive_available_geometry(const QWidget* widget)
{
    if (widget) {
        // windowHandle() is null until the native window exists, so a dialog that has not been
        // shown takes the screen of its nearest ancestor with a handle.
        if (const QWindow* native = widget->windowHandle(); native && native->screen())
            return native->screen()->availableGeometry();
        for (const QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
            if (const QWindow* native = parent->windowHandle(); native && native->screen())
                return native->screen()->availableGeometry();
        }
    }
    if (const QScreen* primary = QGuiApplication::primaryScreen())
        return primary->availableGeometry();
    return {0, 0, 1920, 1080};
}

QSize apply_responsive_window_bounds(QWidget* widget, std::optional<QSize> default_size, std::optional<QSize> min_size,
                                     double max_width_ratio, double max_height_ratio, bool resize_to_default,
                                     bool allow_min_relax)
{
    if (!widget)
        return {};
    const QRect available = responsive_available_geometry(widget);
    const int available_width = std::max(320, available.width());
    const int available_height = std::max(240, available.height());
    const double width_ratio = clamp_ratio(max_width_ratio);
    const double height_ratio = clamp_ratio(max_height_ratio);
    // The share is rounded down: 1920 pixels at 0.92 give 1766. The floors of 320 and 240 hold
    // even where the screen is smaller.
    const QSize ratio_max(std::max(320, whole_part(available_width * width_ratio)),
                          std::max(240, whole_part(available_height * height_ratio)));
    const QSize own_max = widget->maximumSize();
    // QWIDGETSIZE_MAX is Qt's value for no maximum; a side with that value takes the screen share,
    // and a real limit can only tighten it.
    const QSize hard_max(own_max.width() >= UNBOUNDED ? ratio_max.width() : std::max(320, own_max.width()),
                         own_max.height() >= UNBOUNDED ? ratio_max.height() : std::max(240, own_max.height()));
    const QSize maximum = ratio_max.boundedTo(hard_max);

    QSize requested_min = min_size.value_or(widget->minimumSize()).expandedTo(QSize(0, 0));
    // The minimum is lowered to at most 420 x 360 here, so a requested 700 x 500 becomes 420 x 360
    // on a large screen. Smaller requests stay as they are.
    if (allow_min_relax || qobject_cast<QDialog*>(widget)) {
        // Translated texts can make a dialog's own minimum larger than a small screen allows.
        requested_min.setWidth(std::min(requested_min.width(), std::max(320, std::min(420, maximum.width()))));
        requested_min.setHeight(std::min(requested_min.height(), std::max(220, std::min(360, maximum.height()))));
    }
    // Bounding the minimum by the maximum keeps the two in order for the target computed below.
    const QSize minimum = requested_min.boundedTo(maximum).expandedTo(QSize(0, 0));
    widget->setMinimumSize(minimum);

    const QSize source = resize_to_default && default_size ? default_size->expandedTo(QSize(0, 0))
                                                           : current_or_hint_size(widget);
    const QSize target(std::max(minimum.width(), std::min(source.width(), maximum.width())),
                       std::max(minimum.height(), std::min(source.height(), maximum.height())));
    if (widget->size() != target)
        widget->resize(target);
    // This step may shrink the window further to make room for its frame, so the returned target
    // can be larger than the final size.
    keep_window_within_available_geometry(widget, available);
    return target;
}

void keep_window_within_available_geometry(QWidget* widget, std::optional<QRect> available)
{
    // Child widgets are positioned by their parent, and maximised or full-screen windows by the
    // window system, so they are left alone.
    if (!widget || !widget->isWindow() || widget->isMaximized() || widget->isFullScreen())
        return;
    const QRect area = available.value_or(responsive_available_geometry(widget));
    const QRect client = widget->geometry();
    const QRect frame = widget->frameGeometry();
    // The frame's thickness on each side is the gap between the outer and the client rectangle; it
    // is 0 while no frame is known.
    const int left = std::max(0, client.left() - frame.left());
    const int top = std::max(0, client.top() - frame.top());
    const int right = std::max(0, frame.right() - client.right());
    const int bottom = std::max(0, frame.bottom() - client.bottom());
    // With an area 1000 wide and 8-pixel side frames, a 1200-wide client shrinks to 984, which
    // makes the whole frame 1000.
    const int width = std::max(1, std::min(client.width(), std::max(1, area.width() - left - right)));
    const int height = std::max(1, std::min(client.height(), std::max(1, area.height() - top - bottom)));
    const int frame_width = width + left + right;
    const int frame_height = height + top + bottom;
    // The upper limit is held at or above the area's near edge because std::clamp needs ordered
    // bounds; a frame larger than the area ends up at its top left.
    const int max_x = std::max(area.left(), area.left() + area.width() - frame_width);
    const int max_y = std::max(area.top(), area.top() + area.height() - frame_height);
    const int frame_x = std::clamp(frame.left(), area.left(), max_x);
    const int frame_y = std::clamp(frame.top(), area.top(), max_y);
    const QRect target(frame_x + left, frame_y + top, width, height);
    if (target == client)
        return;
    // For a window, move() takes the frame's corner while setGeometry() takes the client
    // rectangle, hence the different coordinates.
    if (target.size() == client.size())
        widget->move(frame_x, frame_y);
    else
        widget->setGeometry(target);
}

QSize DialogSizePolicy::apply(QWidget* widget, bool resize_to_default) const
{
    // The final true lets min_size be relaxed for small screens whatever kind of widget is passed.
    return apply_responsive_window_bounds(widget, default_size, min_size, max_width_ratio, max_height_ratio,
                                          resize_to_default, true);
}

int ContentFitDialogPolicy::width_for(const QWidget* widget) const
{
    const QRect available = responsive_available_geometry(widget);
    const int available_max = std::max(1, whole_part(available.width() * clamp_ratio(max_width_ratio)));
    // The screen share wins over max_width, and both win over min_width. With the default values
    // on a 500-wide screen the upper bound is 460, so the target of 480 becomes 460.
    const int upper = std::max(1, std::min(max_width, available_max));
    const int lower = std::max(1, std::min(min_width, upper));
    return std::clamp(target_width, lower, upper);
}

QSize ContentFitDialogPolicy::apply(QWidget* widget, std::optional<int> width) const
{
    if (!widget)
        return {};
    const QRect available = responsive_available_geometry(widget);
    const double width_ratio = clamp_ratio(max_width_ratio);
    const double height_ratio = clamp_ratio(max_height_ratio);
    const int maximum_width = std::max(1, std::min(max_width, whole_part(available.width() * width_ratio)));
    const int minimum_width = std::max(1, std::min(min_width, maximum_width));
    int target_width = std::clamp(width.value_or(width_for(widget)), minimum_width, maximum_width);

    // An earlier apply() left a fixed size behind; without lifting it, the resize and the new
    // measurement would be held to the old size.
    widget->setMinimumSize(0, 0);
    widget->setMaximumSize(UNBOUNDED, UNBOUNDED);
    // Style sheet fonts and margins have to be in effect before the content is measured.
    widget->ensurePolished();
    widget->resize(target_width, std::max(1, widget->height()));
    int target_height = content_height(widget, target_width);
    const int maximum_height = std::max(1, whole_part(available.height() * height_ratio));
    // Content too tall at the preferred width gets one more try at the widest allowed width, where
    // text wraps into fewer lines. What is still too tall is cut to the maximum height below.
    if (target_height > maximum_height && target_width < maximum_width) {
        target_width = maximum_width;
        widget->resize(target_width, std::max(1, widget->height()));
        target_height = content_height(widget, target_width);
    }
    target_height = std::min(target_height, maximum_height);
    widget->setFixedSize(target_width, target_height);
    if (auto* dialog = qobject_cast<QDialog*>(widget)) {
        dialog->setSizeGripEnabled(false);
        // Changing a window flag makes Qt hide a visible window, so a dialog already on screen has
        // to be shown again afterwards.
        if (dialog->windowFlags().testFlag(Qt::WindowMaximizeButtonHint))
            dialog->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    }
    widget->setProperty("contentFitDialog", true);
    // _on_show() returns early on this property, so the filter does not recompute the fixed size;
    // the next one makes is_resizable_application_window() answer false.
    widget->setProperty("disableAutoResponsiveClamp", true);
    widget->setProperty("disableWindowPlacementPersistence", true);
    keep_window_within_available_geometry(widget, available);
    return {target_width, target_height};
}

ResponsiveModeController::ResponsiveModeController(QList<Breakpoint> breakpoints, int hysteresis, int delay_ms,
                                                   QObject* parent)
    : QObject(parent), _breakpoints(std::move(breakpoints)), _hysteresis(std::max(0, hysteresis))
{
    // _evaluate() and mode() index into the list, so it must hold at least one entry.
    if (_breakpoints.isEmpty())
        throw std::invalid_argument("ResponsiveModeController requires at least one mode");
    // The search in _evaluate() relies on ascending widths; entries of equal width are ordered by
    // name, and the last of them wins.
    std::sort(_breakpoints.begin(), _breakpoints.end());
    _timer.setSingleShot(true);
    _timer.setInterval(std::max(0, delay_ms));
    connect(&_timer, &QTimer::timeout, this, &ResponsiveModeController::_evaluate);
}

std::optional<QString> ResponsiveModeController::mode() const
{
    if (!_current)
        return std::nullopt;
    return _breakpoints[*_current].second;
}

void ResponsiveModeController::update_width(int width, bool immediate)
{
    _pending_width = std::max(0, width);
    if (immediate) {
        // Stopping the timer drops an evaluation still queued from an earlier call. In the other
        // branch, start() restarts the wait, so a burst is evaluated once with its last width.
        _timer.stop();
        _evaluate();
    } else {
        _timer.start();
    }
}

void ResponsiveModeController::_evaluate()
{
    const int width = _pending_width;
    int plain = 0;
    for (int i = 0; i < _breakpoints.size(); ++i) {
        // The last breakpoint not above the width wins; a width below the first one still yields
        // index 0.
        if (_breakpoints[i].first <= width)
            plain = i;
    }
    int result = plain;
    // The first evaluation has no current mode and takes the plain result without hysteresis.
    if (_current && plain != *_current) {
        const int current = *_current;
        if (plain > current && _rise_to_entered_mode) {
            result = current;
            // With breakpoints 0, 600 and 900 and a hysteresis of 20, a jump from the first mode
            // to 905 misses 920 but reaches 620, so the middle mode is chosen.
            for (int i = plain; i > current; --i) {
                if (width >= _breakpoints[i].first + _hysteresis) {
                    result = i;
                    break;
                }
            }
        } else if (plain > current) {
            // In the same example this branch compares 905 with 620 alone and goes straight to the
            // last mode.
            result = width >= _breakpoints[current + 1].first + _hysteresis ? plain : current;
        } else
            result = width < _breakpoints[current].first - _hysteresis ? plain : current;
    }
    if (_current && result == *_current)
        return;
    // Stored before the signal, so a slot that calls mode() or update_width() already sees the new
    // mode.
    _current = result;
    Q_EMIT mode_changed(_breakpoints[result].second);
}

bool is_application_window(const QWidget* widget)
{
    if (!widget)
        return false;
    // A non-blank key lets a window of any class count as the application's own.
    if (!text::strip(widget->property("windowPlacementKey").toString()).isEmpty())
        return true;
    if (is_own_class(widget))
        return true;
    const QWidget* parent = widget->parentWidget();
    return parent && is_own_class(parent->window());
}

bool is_resizable_application_window(const QWidget* widget)
{
    if (!widget || flag_property(widget, "disableWindowPlacementPersistence") || qobject_cast<const QMessageBox*>(widget)
        || !is_application_window(widget) || is_transient(widget))
        return false;
    const QSize minimum = widget->minimumSize();
    const QSize maximum = widget->maximumSize();
    // Equal minimum and maximum on both axes mean a fixed size; freedom on one axis is enough to
    // count as resizable.
    return maximum.width() > minimum.width() || maximum.height() > minimum.height();
}

AutoResponsiveDialogFilter::AutoResponsiveDialogFilter(double max_width_ratio, double max_height_ratio,
                                                       QObject* parent)
    : QObject(parent), _max_width_ratio(max_width_ratio), _max_height_ratio(max_height_ratio)
{
}

WindowPlacementController* AutoResponsiveDialogFilter::controller_for(const QWidget* widget) const
{
    return _controllers.value(widget);
}

bool AutoResponsiveDialogFilter::eventFilter(QObject* watched, QEvent* event)
{
    // Every event of the application passes here: the cheap tests come first.
    if (event->type() != QEvent::Show || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (!widget->isWindow() || !is_application_window(widget))
        return false;
    _on_show(widget);
    // Returning false lets the Show event go on to the window, whose own handling runs after the
    // clamp.
    return false;
}

void AutoResponsiveDialogFilter::_on_show(QWidget* window)
{
    if (flag_property(window, "disableAutoResponsiveClamp"))
        return;
    // A window shown again already has its controller, so it skips the clamp and the attach. The
    // restore waits for the event loop, after this Show event has been handled.
    if (const QPointer<WindowPlacementController> controller = _controllers.value(window)) {
        if (is_resizable_application_window(window))
            QTimer::singleShot(0, controller, [controller] {
                if (controller)
                    controller->restore_after_show();
            });
        return;
    }
    if (flag_property(window, "_velmoranWindowPlacementManaged"))
        return;
    // An exception must not escape into Qt's event dispatch; on failure the window is shown
    // without a remembered placement.
    try {
        apply_responsive_window_bounds(window, std::nullopt, std::nullopt, _max_width_ratio, _max_height_ratio,
                                       false, qobject_cast<QDialog*>(window) != nullptr);
    } catch (...) {
        return;
    }
    const QString key = text::strip(window->property("windowPlacementKey").toString());
    if (key.isEmpty() || !is_resizable_application_window(window))
        return;
    // The stripped key is written back so that the property and the spec agree.
    window->setProperty("windowPlacementKey", key);
    WindowPlacementSpec spec;
    spec.key = key;
    // Read after the clamp above, so the default size already fits the screen.
    spec.default_size = current_or_hint_size(window);
    spec.min_size = window->minimumSize();
    spec.first_open_max_width_ratio = _max_width_ratio;
    spec.first_open_max_height_ratio = _max_height_ratio;
    spec.remember_maximized = true;
    WindowPlacementController* controller =
        _placement_manager.attach(window, spec, nullptr, false, false, false);
    _controllers.insert(window, controller);
    // The map is keyed by raw pointer; removing the entry keeps a later widget at the same address
    // from inheriting it.
    connect(window, &QObject::destroyed, this, [this, window] { _controllers.remove(window); });
    QPointer<QWidget> guarded(window);
    // The window may be deleted before the timer fires, which the guard catches; using the
    // controller as context cancels the call if the controller goes first. Placement comes before
    // arm().
    QTimer::singleShot(0, controller, [this, guarded, controller, spec] {
        if (!guarded)
            return;
        _placement_manager.restore_or_place(guarded, spec);
        controller->arm();
    });
}

AutoResponsiveDialogFilter* install_auto_responsive_dialog_filter(QApplication* app, double max_width_ratio,
                                                                  double max_height_ratio)
{
    if (!app)
        app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return nullptr;
    // The application object itself holds the installed filter, so a second call finds it there
    // and its ratios are ignored.
    if (auto* installed = qobject_cast<AutoResponsiveDialogFilter*>(app->property(FILTER_PROPERTY).value<QObject*>()))
        return installed;
    auto* filter = new AutoResponsiveDialogFilter(max_width_ratio, max_height_ratio, app);
    app->installEventFilter(filter);
    app->setProperty(FILTER_PROPERTY, QVariant::fromValue<QObject*>(filter));
    return filter;
}

} // namespace velmoran
