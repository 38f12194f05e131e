#pragma once

#include "app_paths.h"
#include "util/errors.h"

#include <QString>
#include <QStringList>

#include <optional>

// Measures and empties the rebuildable caches and the interrupted component downloads under the
// storage root. Projects, PDFs, exports, indexes, settings, logs and installed components are
// never touched. Holds no state.
namespace velmoran {

struct CacheCleanupResult {
    qint64 reclaimed_bytes = 0;
    qint64 remaining_bytes = 0;
    QStringList failures;
};

// An OCR runtime or semantic component operation (an index build included) holds its lock.
class CacheCleanupBusyError : public Error {
public:
    CacheCleanupBusyError() : Error(QStringLiteral("An OCR or semantic component operation is still running.")) {}
};

// The seven cache folders in their fixed order, duplicates (by resolved, case-folded path)
// dropped. Throws Error "Cache target is outside the Velmoran data root: <resolved>" for the first
// target that does not resolve strictly inside the storage root.
QStringList cache_cleanup_targets(const std::optional<RuntimePaths>& paths = std::nullopt);

// Bytes of the regular files below the targets; links are neither counted nor followed.
qint64 reclaimable_cache_bytes(const std::optional<RuntimePaths>& paths = std::nullopt);

// Refuses while a component operation runs, empties the memory caches through their owners, then
// empties every target (recreating it). Per-target errors come back in `failures`.
CacheCleanupResult clear_application_caches(const std::optional<RuntimePaths>& paths = std::nullopt);

} // namespace velmoran
