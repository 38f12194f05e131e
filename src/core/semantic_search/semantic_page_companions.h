#pragma once

#include "core/semantic_language_alignment.h"
#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_lexical_ranking.h"
#include "core/semantic_search/semantic_search_records.h"
#include "core/semantic_search/semantic_sentence_focus.h"

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace velmoran {
class SemanticWorker;
}

// Parallel page companions: papers often print an abstract twice on one page, in the project's
// language and in another. Rows of such a page in another language than the query's become
// candidates when a row of the page holds the query's terms literally, and are shown only after
// their passage aligns with that anchor better than with the page's other passages. Page
// co-location only discovers; it never admits on its own.
namespace velmoran::semantic_search {

// The rows in another supported language on the pages of the anchor rows (same source, same
// page), in row order, at most `maximum` (at least 1). Empty for a query of fewer than two terms.
std::set<qint64> _parallel_page_candidate_rows(const QString& query, const ChunkRecords& records,
                                               const std::vector<qint64>& anchor_rows,
                                               const std::optional<QString>& query_language,
                                               int maximum = 24);

// The candidates whose passage is validated against their page's anchors, with a copy of their
// raw focus evidence marked independent and tier at least 1. `model_code` is accepted and not
// used. Raises SemanticSearchCancelled on cancel; other worker failures propagate.
std::map<qint64, FocusedPassageEvidence> _validated_parallel_page_companions(
    const QString& query, const ChunkRecords& records, const std::vector<qint64>& anchor_rows,
    const std::set<qint64>& candidate_rows, const FocusedPassageEvidenceSink& raw_evidence, SemanticWorker& worker,
    const SemanticLanguageCenters& centers, const std::optional<QString>& query_language,
    const std::optional<QString>& model_code, const CancelCallback& cancel, SemanticRunTextMemo* memo = nullptr);

} // namespace velmoran::semantic_search
