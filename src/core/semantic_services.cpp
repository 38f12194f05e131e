#include "core/semantic_services.h"

#include <QMutex>

namespace velmoran {

namespace {

QMutex& services_mutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<SemanticServices>& installed()
{
    static std::shared_ptr<SemanticServices> services = std::make_shared<SemanticServices>();
    return services;
}

} // namespace

int SemanticServices::cleanup_orphan_indexes()
{
    return 0;
}

// No index can serve until the index services install the real answer.
bool SemanticServices::has_usable_index(qint64)
{
    return false;
}

void SemanticServices::mark_project_stale(qint64) {}
void SemanticServices::mark_project_source_stale(qint64) {}
void SemanticServices::mark_project_source_pending(qint64) {}
void SemanticServices::remove_project_index(qint64, const std::optional<QString>&) {}
void SemanticServices::invalidate_cached_results(const std::optional<QList<qint64>>&) {}

std::shared_ptr<SemanticServices> semantic_services()
{
    QMutexLocker lock(&services_mutex());
    return installed();
}

void install_semantic_services(std::shared_ptr<SemanticServices> services)
{
    QMutexLocker lock(&services_mutex());
    installed() = services ? std::move(services) : std::make_shared<SemanticServices>();
}

} // namespace velmoran
