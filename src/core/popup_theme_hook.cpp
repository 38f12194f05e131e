/*
 * Keeps one process-wide hook behind a mutex, so that code outside the widget layer can have a box
 * styled.
 */
#include "core/popup_theme_hook.h"

#include <QMutex>

#include <utility>

namespace velmoran {

namespace {

struct HookState {
    QMutex mutex;
    PopupThemeHook hook;
};

HookState& hook_state()
{
    static HookState state;
    return state;
}

} // namespace

void set_popup_theme_hook(PopupThemeHook hook)
{
    HookState& state = hook_state();
    QMutexLocker lock(&state.mutex);
    state.hook = std::move(hook);
}

void apply_popup_theme_hook(QObject* box)
{
    if (!box)
        return;
    // Copied under the lock but called after release, so a hook may itself install another without
    // deadlock.
    PopupThemeHook hook;
    {
        HookState& state = hook_state();
        QMutexLocker lock(&state.mutex);
        hook = state.hook;
    }
    if (hook)
        hook(box);
}

} // namespace velmoran
