#include "core/semantic_index_coordinator.h"

namespace velmoran {

SemanticIndexCoordinator::SemanticIndexCoordinator(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<SemanticIndexProgressSnapshot>();
}

std::optional<SemanticIndexProgressSnapshot> SemanticIndexCoordinator::snapshot(qint64, const std::optional<QString>&) const
{
    return std::nullopt;
}

bool SemanticIndexCoordinator::cancel(qint64, const std::optional<QString>&)
{
    return false;
}

bool SemanticIndexCoordinator::is_busy(qint64) const
{
    return false;
}

bool SemanticIndexCoordinator::shutdown(int)
{
    return true;
}

SemanticIndexCoordinator& get_semantic_index_coordinator()
{
    static SemanticIndexCoordinator* coordinator = new SemanticIndexCoordinator();
    return *coordinator;
}

} // namespace velmoran
