#pragma once

namespace velmoran {

// Prepares the storage root at every start of the desktop process: creates the runtime
// directories. Runs before logging exists.
void bootstrap_runtime_storage();

} // namespace velmoran
