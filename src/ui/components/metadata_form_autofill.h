#pragma once

#include "core/crossref_client.h"

#include <optional>

namespace velmoran {

// Where the metadata form's autofill looks DOIs up; none restores the build's addresses. Tests
// point it at a loopback server.
void _set_autofill_lookup_endpoints(const std::optional<MetadataLookupEndpoints>& endpoints);

} // namespace velmoran
