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

SemanticOpenTarget semantic_open_target_from_result(const QVariantMap& result, qint64 project_id)
{
    SemanticOpenTarget target;
    target.project_id = project_id;
    target.source_id = result.value(QStringLiteral("source_id")).toLongLong();
    target.page_number = result.value(QStringLiteral("page_number")).toInt();
    target.passage = result.value(QStringLiteral("chunk_text")).toString();
    return target;
}

} // namespace velmoran
