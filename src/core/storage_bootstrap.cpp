#include "core/storage_bootstrap.h"

#include "app_paths.h"

#include <QDir>

namespace velmoran {

void bootstrap_runtime_storage()
{
    // Failures here are not fatal: the data directories are checked again, with a dialog for the
    // user, once the toolkit exists.
    for (const QString& dir : get_paths().runtime_directories())
        QDir().mkpath(dir);
}

} // namespace velmoran
