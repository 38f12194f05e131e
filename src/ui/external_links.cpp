/*
 * Filters addresses by scheme and content before passing them to a replaceable handler or, when
 * none is set, to the desktop. The user-facing route builds on the plain one and adds a message
 * box only when an allowed address was not taken. The handler is shared state behind one mutex,
 * which is held just long enough to copy or swap it.
 */
#include "ui/external_links.h"

#include "core/i18n.h"
#include "core/log.h"
#include "ui/app_icon.h"
#include "ui/components/clipboard_writer.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <mutex>

namespace velmoran {

namespace {

const Logger external_links_log(QStringLiteral("ui.links"));

std::mutex& handler_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers hold handler_mutex() while they use the returned reference.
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
    // The path of a mailto address is its recipient, so one with only a subject is refused.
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
    // The handler is copied under the lock and called after its release: the mutex is not
    // recursive, so a handler that calls set_link_handler would otherwise deadlock.
    LinkHandler handler;
    {
        std::lock_guard lock(handler_mutex());
        handler = current_handler();
    }
    return handler ? handler(url) : QDesktopServices::openUrl(url);
}

bool open_link_for_user(QWidget* parent, const QUrl& url)
{
    if (open_external_link(url))
        return true;
    // A refused address also ends up here; it gets no box, since offering it for copying would get
    // round the refusal.
    if (!is_openable_link(url))
        return false;
    const QString address = url.toString();
    auto* box = new QMessageBox(QMessageBox::Information, I18n::instance().t(QStringLiteral("app_title")),
                                I18n::instance().t(QStringLiteral("link_open_failed")), QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("linkOpenFailedBox"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(address);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Qt creates this label in setInformativeText, so the search has to come after it. The name is
    // internal to Qt, hence the null check.
    if (auto* shown = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPushButton* copy = box->addButton(I18n::instance().t(QStringLiteral("copy_address")), QMessageBox::ActionRole);
    box->addButton(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The address is captured by value because the box outlives this call.
    QObject::connect(copy, &QPushButton::clicked, box, [address] { write_clipboard(address); });
    apply_popup_theme_compat(box);
    // Not modal to the event loop: the page that asked may be rebuilt meanwhile.
    box->open();
    return false;
}

LinkHandler set_link_handler(LinkHandler handler)
{
    std::lock_guard lock(handler_mutex());
    return std::exchange(current_handler(), std::move(handler));
}

} // namespace velmoran
