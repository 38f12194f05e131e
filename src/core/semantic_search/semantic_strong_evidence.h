/*
 * Declares yes-or-no checks on a leading source and a filter that trims two rankings to the
 * admitted sources. The checks share the same evidence structure and chunk records, and can be
 * called in any order. The filter calls the two helpers declared after it, passing the groups
 * chosen by score to the rescue step as exclusions.
 */
#pragma once

#include "core/semantic_search/semantic_dense_ranking.h"
#include "core/semantic_search/semantic_lexical_ranking.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

// The narrow exceptions to the strict relevance test, each demanding its own independent
// corroboration for one winning source, and the source-relevance filter with its bounded lexical
// rescues. Pure functions of their arguments; only the exact-lexical check reads the FTS
// vocabulary, and none of them raises.
namespace velmoran::semantic_search {

// The content ranks should be best first, since only the source of the first row is judged.
bool _has_strong_exact_lexical_evidence(const QString& index_directory, const QString& query,
                                        const std::vector<qint64>& content_ranks, const ChunkRecords& records,
                                        const SourceGroups& source_groups, const _SemanticRelevanceEvidence& evidence,
                                        const QString& model_code);
bool _has_bge_large_project_corroboration(const QString& query, const ChunkRecords& records,
                                          const SourceGroups& source_groups,
                                          const _SemanticRelevanceEvidence& evidence);
bool _has_short_exact_cjk_evidence(const QString& query, const std::vector<qint64>& content_ranks,
                                   const ChunkRecords& records, const SourceGroups& source_groups,
                                   const _SemanticRelevanceEvidence& evidence);
bool _has_cross_language_dense_evidence(const QString& query, const ChunkRecords& records,
                                        const SourceGroups& source_groups,
                                        const _SemanticRelevanceEvidence& evidence);
// An empty ranking or a leading row outside the records counts as disagreement.
bool _top_ranked_sources_agree(const std::vector<qint64>& first, const std::vector<qint64>& second,
                               const ChunkRecords& records);

// The two input rankings after filtering, each in its original order. With no source groups both
// are empty.
struct FilteredRankings {
    std::vector<qint64> dense_ranks;
    std::vector<qint64> lexical_list;
};
// Rows in forced_rows bring in their whole source, not just themselves, when there are at least
// two source groups.
FilteredRankings _filter_rankings_by_source_relevance(
    const QString& model_code, const QString& query, const std::vector<qint64>& dense_ranks,
    const std::vector<qint64>& lexical_list, const std::vector<qint64>& title_ranks,
    const std::vector<qint64>& content_ranks, const ChunkRecords& records, const SourceGroups& source_groups,
    const std::vector<_SemanticRelevanceEvidence>& evidence_list,
    const std::optional<std::vector<qint64>>& forced_rows = std::nullopt);
QSet<int> _relative_source_filter_groups(const QString& model_code,
                                         const std::vector<_SemanticSourceEvidence>& sources);
// The row_groups map must hold indices from the same grouping as excluded_groups. A limit of zero
// or less returns nothing.
std::vector<int> _bounded_lexical_source_rescues(const QString& query, const std::vector<qint64>& lexical_list,
                                                 const std::vector<qint64>& title_ranks,
                                                 const std::vector<qint64>& content_ranks,
                                                 const ChunkRecords& records, const QHash<qint64, int>& row_groups,
                                                 int limit, const QSet<int>& excluded_groups = {});

} // namespace velmoran::semantic_search
