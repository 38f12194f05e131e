#include "core/popup_theme_hook.h"

#include "core/log.h"

#include <QMutex>

namespace velmoran::popup_theme {

namespace {

const Logger logger(QStringLiteral("core.popup_theme_hook"));

QMutex& hook_mutex()
{
    static QMutex mutex;
    return mutex;
}

Hook& installed()
{
    static Hook hook;
    return hook;
}

} // namespace

void set_hook(Hook hook)
{
    QMutexLocker lock(&hook_mutex());
    installed() = std::move(hook);
}

void apply(QWidget* box)
{
    Hook hook;
    {
        QMutexLocker lock(&hook_mutex());
        hook = installed();
    }
    if (!hook || !box)
        return;
    try {
        hook(box);
    } catch (const std::exception& failure) {
        logger.exception(LogLevel::Debug, QStringLiteral("Popup styling failed; the box is shown unstyled"), failure);
    } catch (...) {
    }
}

} // namespace velmoran::popup_theme
