#pragma once

#include "app_paths.h"
#include "util/errors.h"

#include <QString>

#include <optional>
#include <vector>

// The semantic model installer as far as the settings page and the cache clean-up need it. Until
// the model runtime exists the catalogue is empty: probing answers no models, and the only
// coordination is the lock files that installs, repairs, removals and index builds will hold.
namespace velmoran {

// A model that must be installed, or an install, repair or removal that cannot go ahead. The
// worker client raises it too, when it must start a worker for a model that is not on disk.
class SemanticInstallError : public Error {
public:
    using Error::Error;
};

enum class SemanticInstallState { MISSING, DOWNLOADING, VERIFYING, READY, REPAIR_REQUIRED, CANCELLED, FAILED };

struct SemanticModelStatus {
    QString model_code;
    SemanticInstallState state = SemanticInstallState::MISSING;
    std::optional<QString> path;
    QString revision;
    qint64 installed_bytes = 0;
    qint64 downloaded_bytes = 0;
    QString last_error;
};

class SemanticInstallManager {
public:
    explicit SemanticInstallManager(std::optional<RuntimePaths> paths = std::nullopt);
    virtual ~SemanticInstallManager() = default;
    const RuntimePaths& paths() const { return _paths; }
    // One status per catalogued model, in catalogue order.
    virtual std::vector<SemanticModelStatus> probe_all() const;

private:
    RuntimePaths _paths;
};

// Deletes stale lock files, then reports whether the global install lock or the lock of the given
// model (any model's when none is given) exists.
bool semantic_component_operation_active(const std::optional<RuntimePaths>& paths = std::nullopt,
                                         const std::optional<QString>& model_code = std::nullopt);

} // namespace velmoran
