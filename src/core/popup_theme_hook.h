#pragma once

#include <functional>

class QObject;

namespace velmoran {

// Code outside the widget layer that builds a message or input box hands it here before showing
// it; the widget layer installs the styling (apply_popup_theme_compat) at start. Until then, and
// for a null box, nothing happens.
using PopupThemeHook = std::function<void(QObject* box)>;

void set_popup_theme_hook(PopupThemeHook hook);
void apply_popup_theme_hook(QObject* box);

} // namespace velmoran
