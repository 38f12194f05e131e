/*
 * Holds the two process-wide factory slots, each created empty on first use and returned by
 * reference for setting or calling.
 */
#include "ui/components/semantic_search_window.h"

namespace velmoran {

SemanticSearchWindowFactory& semantic_search_window_factory()
{
    static SemanticSearchWindowFactory factory;
    return factory;
}

SemanticBetaNoticeFactory& semantic_beta_notice_factory()
{
    static SemanticBetaNoticeFactory factory;
    return factory;
}

} // namespace velmoran
