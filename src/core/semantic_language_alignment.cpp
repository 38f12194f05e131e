#include "core/semantic_language_alignment.h"

namespace velmoran {

void clear_language_center_cache(const std::optional<QString>&)
{
}

} // namespace velmoran
