#include "ui/external_links.h"

#include "core/log.h"

#include <QDesktopServices>

#include <mutex>

namespace velmoran {

namespace {

const Logger external_links_log(QStringLiteral("ui.links"));

std::mutex& handler_mutex()
{
    static std::mutex mutex;
    return mutex;
}

LinkHandler& current_handler()
{
    static LinkHandler handler;
    return handler;
}

} // namespace

bool is_openable_link(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return scheme == QLatin1String("https") && !url.host().isEmpty() && url.userName().isEmpty()
        && url.password().isEmpty();
}

bool open_external_link(const QUrl& url)
{
    if (!is_openable_link(url)) {
        external_links_log.warning(QStringLiteral("Refused to open a link of scheme \"%1\"").arg(url.scheme()));
        return false;
    }
    LinkHandler handler;
    {
        std::lock_guard lock(handler_mutex());
        handler = current_handler();
    }
    return handler ? handler(url) : QDesktopServices::openUrl(url);
}

LinkHandler set_link_handler(LinkHandler handler)
{
    std::lock_guard lock(handler_mutex());
    return std::exchange(current_handler(), std::move(handler));
}

} // namespace velmoran
