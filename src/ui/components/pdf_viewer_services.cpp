/*
 * Passes popup theming on to the enclosing namespace's function; the qualified name keeps the
 * wrapper from calling itself.
 */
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

} // namespace velmoran::viewer_services
