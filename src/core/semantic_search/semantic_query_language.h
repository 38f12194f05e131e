#pragma once

#include "core/semantic_language_alignment.h"
#include "core/semantic_query_bridge.h"
#include "core/semantic_search/semantic_lexical_ranking.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmoran {
class SemanticWorker;
}

// What a search asks of its query before it spends model time: whether it holds content, whether
// it is keyboard noise, and which of the eight supported languages it is written in, from the
// project's own passages, the script and marker-word detector and the model's centroid evidence.
// Resolution always ends in a supported language. No state; the worker is called on the
// caller's thread.
namespace velmoran::semantic_search {

// Passages counted per supported language.
using LanguageCounts = std::map<QString, qint64>;

// Whether `worker` is the real worker client rather than a substitute (a scripted test worker);
// only the real client's centroid evidence decides a query's language.
bool _is_semantic_worker_client(const SemanticWorker& worker);

// At least one letter or digit of any script.
bool _has_semantic_query_content(const QString& query);

// `characters` and `tokens` are the worker's query token statistics for the query.
bool _is_probable_gibberish_query(const QString& query, qint64 characters, qint64 tokens);

// Of the first 120 ranked rows, those whose passage holds every meaningful query term, in
// ranked order.
std::vector<qint64> _exact_query_rows(const QString& query, const ChunkRecords& records,
                                      const std::vector<qint64>& ranked_rows);
std::optional<QString> _exact_query_language_hint(const QString& query, const ChunkRecords& records,
                                                  const std::vector<qint64>& ranked_rows);
std::optional<QString> _direct_query_language_hint(const QString& query, const ChunkRecords& records,
                                                   const std::vector<qint64>& ranked_rows);
// The language of at least 75 % of the counted passages and at least twice the runner-up.
std::optional<QString> _dominant_surface_language(const LanguageCounts& counts);

// Worker failures propagate. `centers` absent: the worker's own (cached) centres.
std::pair<QString, QueryLanguageEvidence> _resolve_aligned_query_language(
    const QString& query, SemanticWorker& worker, const ChunkRecords& records,
    const std::vector<qint64>& lexical_rows, const std::optional<QString>& requested_language,
    const SemanticLanguageCenters* centers = nullptr);

struct RefinementQueryLanguage {
    QString language;
    std::optional<QueryLanguageEvidence> evidence;
    std::shared_ptr<const SemanticLanguageCenters> centers;
};

// Never fails for want of centroid evidence; a cancellation reported by the worker is raised as
// SemanticSearchCancelled.
RefinementQueryLanguage _resolve_refinement_query_language(const QString& query, SemanticWorker& worker,
                                                           const std::optional<QString>& fallback = std::nullopt);

// The components a refinement's evidence is measured against, each with the user's own surface.
std::vector<SemanticQueryComponent> _semantic_refinement_components(const QString& query,
                                                                    const std::optional<QString>& language);

} // namespace velmoran::semantic_search
