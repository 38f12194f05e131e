#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace velmoran::pdf {
struct TextPage;
}

// What the viewer uses of its neighbouring subsystems, gathered in one place so that each call
// can move to the owning subsystem's own interface as it lands.
namespace velmoran::viewer_services {

// Gives a popup the application's dialog look before it is shown: the UI foundation's popup
// styling (the dialog icon, and for message boxes the light palette, style sheet and buttons).
void apply_popup_theme_compat(QWidget* widget);

} // namespace velmoran::viewer_services
