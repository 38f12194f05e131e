#pragma once

#include <functional>

class QWidget;

// Every message and input box passes through the popup styling of the widget foundation. Core
// code cannot reach widgets, so the foundation installs its styling here at start; a box shown
// before that, or when the styling fails, stays unstyled.
namespace velmoran::popup_theme {

using Hook = std::function<void(QWidget* box)>;

// Installs the styling for the rest of the process; an empty hook removes it.
void set_hook(Hook hook);
// Styles `box` through the installed hook. Never throws: a failing hook leaves the box unstyled.
void apply(QWidget* box);

} // namespace velmoran::popup_theme
