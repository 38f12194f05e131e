#include "core/semantic_search/semantic_page_companions.h"

namespace velmoran::semantic_search {

std::set<qint64> _parallel_page_candidate_rows(const QString&, const ChunkRecords&, const std::vector<qint64>&,
                                               const std::optional<QString>&, int)
{
    return {};
}

std::map<qint64, FocusedPassageEvidence> _validated_parallel_page_companions(
    const QString&, const ChunkRecords&, const std::vector<qint64>&, const std::set<qint64>&,
    const FocusedPassageEvidenceSink&, SemanticWorker&, const SemanticLanguageCenters&,
    const std::optional<QString>&, const std::optional<QString>&, const CancelCallback&)
{
    return {};
}

} // namespace velmoran::semantic_search
