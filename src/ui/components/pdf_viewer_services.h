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

// Whether a page should go through OCR: false when images are required and the page has no
// image block; otherwise true when the native text (or, without one, the unit count) is shorter
// than max(1, min_native_chars).
bool should_ocr_page(const pdf::TextPage* page, const std::optional<QString>& native_text = std::nullopt,
                     std::optional<int> native_unit_count = std::nullopt, int min_native_chars = 120,
                     bool require_images = true);

} // namespace velmoran::viewer_services
