#pragma once

#include <QUrl>

class QWidget;

#include <functional>

namespace velmoran {

// Whether an address may leave the application: https with a host and no user name or password,
// or mailto.
bool is_openable_link(const QUrl& url);

// Hands an allowed address to the desktop's URL handler; answers whether it was taken. Anything
// else is refused (logged, false) before it reaches the handler.
bool open_external_link(const QUrl& url);

// open_external_link for a link the user clicked: when nothing took the address (no browser
// could be found), a box over `parent` says so and shows the address, selectable and with a
// button that copies it. Answers whether the address was taken.
bool open_link_for_user(QWidget* parent, const QUrl& url);

// Replaces the desktop's URL handler (tests record the addresses); returns the one it replaced.
// An empty handler restores the desktop's.
using LinkHandler = std::function<bool(const QUrl&)>;
LinkHandler set_link_handler(LinkHandler handler);

} // namespace velmoran
