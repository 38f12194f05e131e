#include "core/semantic_search/semantic_sentence_focus.h"

namespace velmoran::semantic_search {

std::map<qint64, QString> _semantic_focus_passages(const QString&, const ChunkRecords&, const std::vector<qint64>&,
                                                   SemanticWorker&, const SemanticLanguageCenters&, const QString&,
                                                   const std::vector<QueryView>&,
                                                   const std::vector<std::vector<double>>&, const CancelCallback&,
                                                   const SemanticFocusOptions&, const SemanticFocusSinks&)
{
    return {};
}

std::vector<NearTieRank> _near_tied_passage_ranks(const std::vector<AcceptedFocusSentence>& sentences)
{
    return std::vector<NearTieRank>(sentences.size());
}

std::optional<double> _maximum_relation_bottleneck(const std::vector<RelationEdge>&)
{
    return std::nullopt;
}

} // namespace velmoran::semantic_search
