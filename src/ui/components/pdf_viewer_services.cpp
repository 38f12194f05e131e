#include "ui/components/pdf_viewer_services.h"

#include "pdf/pdf_types.h"
#include "ui/app_icon.h"
#include "util/text.h"

#include <algorithm>

namespace velmoran::viewer_services {

void apply_popup_theme_compat(QWidget* widget)
{
    velmoran::apply_popup_theme_compat(widget);
}

bool should_ocr_page(const pdf::TextPage* page, const std::optional<QString>& native_text,
                     std::optional<int> native_unit_count, int min_native_chars, bool require_images)
{
    if (!page)
        return false;
    if (require_images) {
        const bool has_image = std::any_of(page->blocks.begin(), page->blocks.end(), [](const pdf::TextBlock& block) {
            return block.type == pdf::BlockType::Image;
        });
        if (!has_image)
            return false;
    }
    qsizetype length = 0;
    if (native_text)
        length = text::length(*native_text);
    else
        length = native_unit_count.value_or(0);
    return length <= 0 || length < std::max(1, min_native_chars);
}

} // namespace velmoran::viewer_services
