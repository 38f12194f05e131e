/*
 * Dims a main window behind an open dialog with a translucent child widget laid over it. Attaching
 * builds the overlay, an opacity effect and an event filter on the window, and records them in a
 * state object parented to the dialog; detaching reads that record to take them down again. The
 * dialog's finished signal calls the detach, so callers need only attach. The state object itself
 * outlives a detach, which is how a dialog shown a second time skips the fade.
 */
#include "ui/components/dialog_backdrop.h"

#include <QApplication>
#include <QDialog>
#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QMainWindow>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

namespace velmoran {

namespace {

constexpr int FADE_MS = 200;

// What the backdrop keeps with its dialog; a child of the dialog, so it lives as long as it.
class BackdropState : public QObject {
public:
    explicit BackdropState(QDialog* dialog) : QObject(dialog) { setObjectName(QStringLiteral("_velmoranBackdropState")); }

    QPointer<QWidget> overlay;
    QPointer<QWidget> main_window;
    QPointer<BackdropResizeFilter> filter;
    QPointer<QGraphicsOpacityEffect> effect;
    QPointer<QParallelAnimationGroup> animation;
    // Stays true after a detach, so attaching the same dialog again does not connect a second
    // finished handler.
    bool finished_handler_connected = false;
    // Set as soon as the fade is started, not when it ends, and kept across a detach.
    bool fade_done = false;
};

// BackdropState has no Q_OBJECT, so the object name identifies it instead of a qobject_cast. The
// static_cast is valid only while no other child of the dialog carries that name.
BackdropState* state_of(QDialog* dialog, bool create)
{
    for (QObject* child : dialog->children()) {
        if (child->objectName() == QLatin1String("_velmoranBackdropState"))
            return static_cast<BackdropState*>(child);
    }
    return create ? new BackdropState(dialog) : nullptr;
}

} // namespace

BackdropResizeFilter::BackdropResizeFilter(QWidget* overlay, QWidget* main_window)
    : QObject(overlay), _overlay(overlay), _main_window(main_window)
{
}

bool BackdropResizeFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _main_window && _overlay->isVisible()) {
        const QEvent::Type type = event->type();
        if (type == QEvent::Resize || type == QEvent::Move || type == QEvent::Show) {
            // The overlay is a child of the main window, so it needs the window's own rect, which
            // starts at (0, 0), and not its screen position.
            _overlay->setGeometry(_main_window->rect());
            _overlay->raise();
        }
    }
    // Returning false lets the main window go on to handle the event itself.
    return false;
}

QMainWindow* find_main_window(QWidget* widget)
{
    for (QWidget* current = widget; current; current = current->parentWidget()) {
        if (auto* main_window = qobject_cast<QMainWindow*>(current))
            return main_window;
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* main_window = qobject_cast<QMainWindow*>(top))
            return main_window;
    }
    return nullptr;
}

void attach_dialog_backdrop(QDialog* dialog)
{
    if (!dialog)
        return;
    BackdropState* existing = state_of(dialog, false);
    // The QPointer is null after a detach or once the overlay has been destroyed along with its
    // window. In both cases the attach goes on and reuses the state object it found.
    if (existing && existing->overlay)
        return;
    QMainWindow* main_window = find_main_window(dialog->parentWidget());
    if (!main_window)
        return;
    BackdropState* state = existing ? existing : state_of(dialog, true);

    auto* overlay = new QWidget(main_window);
    overlay->setObjectName(QStringLiteral("dialogBackdropOverlay"));
    overlay->setAttribute(Qt::WA_StyledBackground, true);
    overlay->setStyleSheet(QStringLiteral("background-color: rgba(0, 0, 0, 0.4);"));
    auto* effect = new QGraphicsOpacityEffect(overlay);
    effect->setOpacity(0.0);
    overlay->setGraphicsEffect(effect);
    overlay->setGeometry(main_window->rect());
    overlay->show();
    overlay->raise();

    // Parented to the overlay, the filter is destroyed with it, and Qt drops a destroyed filter
    // from the window it watches.
    auto* filter = new BackdropResizeFilter(overlay, main_window);
    main_window->installEventFilter(filter);

    state->overlay = overlay;
    state->main_window = main_window;
    state->filter = filter;
    state->effect = effect;

    if (!state->finished_handler_connected) {
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog](int) { detach_dialog_backdrop(dialog); });
        state->finished_handler_connected = true;
    }

    if (!state->fade_done) {
        dialog->setWindowOpacity(0.0);
        auto* group = new QParallelAnimationGroup(dialog);
        for (auto [target, property] : {std::pair<QObject*, QByteArray>(effect, "opacity"),
                                        std::pair<QObject*, QByteArray>(dialog, "windowOpacity")}) {
            auto* animation = new QPropertyAnimation(target, property, group);
            animation->setDuration(FADE_MS);
            animation->setEasingCurve(QEasingCurve::OutCubic);
            animation->setStartValue(0.0);
            animation->setEndValue(1.0);
            group->addAnimation(animation);
        }
        state->animation = group;
        // The group deletes itself when it stops, which also clears the QPointer to it.
        group->start(QAbstractAnimation::DeleteWhenStopped);
        state->fade_done = true;
    } else {
        effect->setOpacity(1.0);
    }

    overlay->raise();
    dialog->raise();
    dialog->activateWindow();
}

void detach_dialog_backdrop(QDialog* dialog)
{
    if (!dialog)
        return;
    BackdropState* state = state_of(dialog, false);
    if (!state)
        return;
    // The overlay and its child filter survive until the deferred deletion runs, so the filter is
    // taken off the window now.
    if (state->main_window && state->filter)
        state->main_window->removeEventFilter(state->filter);
    if (state->overlay) {
        state->overlay->hide();
        state->overlay->deleteLater();
    }
    // Cleared at once, so that an attach before the deferred deletion builds a new overlay instead
    // of taking the dying one for a live one.
    state->overlay = nullptr;
    state->main_window = nullptr;
    state->filter = nullptr;
    state->effect = nullptr;
}

} // namespace velmoran
