#pragma once

#include "core/semantic_aligned_retrieval.h"
#include "core/semantic_directness.h"
#include "core/semantic_language_alignment.h"
#include "core/semantic_open_set.h"
#include "core/semantic_search/semantic_dense_ranking.h"
#include "core/semantic_search/semantic_lexical_ranking.h"
#include "core/semantic_search/semantic_search_records.h"

#include <nlohmann/json.hpp>

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Discovery and support gates of the search. Source rules turn the ranking of aligned retrieval
// into a bounded set of candidate sources and rows; they only open candidates and never admit a
// result. Support rules decide, for one visible sentence, whether the model evidence measured on
// that sentence alone supports the query. Pure functions of their records: a non-finite, absent
// or mismatched input makes a gate answer false (or leaves a source out), and nothing raises.
namespace velmoran::semantic_search {

// ---- Source discovery --------------------------------------------------------------------------

// The key aligned retrieval gives the chunk's source: "project-source:", "source:" or "row:".
QString _aligned_chunk_source_key(const nlohmann::ordered_json& chunk, qint64 row_id);

// The language of the passage that won for the source (not of its first chunk), else of the
// source's first chunk with a supported language; absent when none has one.
std::optional<QString> _aligned_source_evidence_language(const AlignedRetrievalResult& aligned,
                                                         const ChunkRecords& chunks, const QString& source_key);

// `_aligned_source_evidence_language` for many sources of one retrieval. Each answer scans the
// rankings, which in an exhaustive run hold every row once per view: from the second source on,
// the rankings and, when needed, the chunks are read once for all sources instead. Holds
// references to both; lives no longer than they do.
class AlignedSourceEvidenceLanguages {
public:
    AlignedSourceEvidenceLanguages(const AlignedRetrievalResult& aligned, const ChunkRecords& chunks);
    std::optional<QString> of(const QString& source_key);

private:
    void read_rankings();
    void read_chunks();

    const AlignedRetrievalResult& _aligned;
    const ChunkRecords& _chunks;
    int _asked = 0;
    bool _rankings_read = false;
    bool _chunks_read = false;
    // Rows whose language is known to be missing or unsupported.
    std::vector<bool> _without_language;
    QHash<QString, QString> _from_rankings;
    QHash<QString, QString> _from_chunks;
};

bool _weak_language_single_term_source_is_stable(const OpenSetEvidence& open_set,
                                                 const std::optional<QueryLanguageEvidence>& language_evidence,
                                                 double maximum_view_spread = 0.2);

bool _calibrated_cross_language_atomic_source(const AlignedRetrievalResult& aligned, const OpenSetEvidence& open_set,
                                              const ChunkRecords& chunks,
                                              const std::optional<QString>& query_language,
                                              double maximum_view_spread = 0.2);

struct AlignedSourceRequest {
    QString query;
    std::optional<QString> query_language;
    std::vector<qint64> exact_rows;
    bool legacy_relevant = false;
    std::optional<bool> query_adaptive_top_allowed;
    bool allow_query_adaptive_passage_rescue = false;
};

// Candidate source keys without repeats: the exact sources first, then the top source when it
// passes, then corroborated runners-up that reach the floor, in rank order.
QStringList _aligned_retrieval_sources(const QString& model_code, const AlignedRetrievalResult& aligned,
                                       const ChunkRecords& chunks, const AlignedSourceRequest& request);

// Either nothing or the keys of the first two aligned sources.
QStringList _strict_multiterm_passage_rescue_sources(const QString& model_code, const AlignedRetrievalResult& aligned,
                                                     const OpenSetEvidence& open_set, const QString& query,
                                                     const std::optional<QString>& query_language,
                                                     const ChunkRecords& chunks,
                                                     const std::vector<qint64>& exact_rows,
                                                     double maximum_source_gap = 0.015);

bool _strong_bge_dense_source(const _SemanticRelevanceEvidence& evidence);
bool _strong_bge_aligned_source(const AlignedRetrievalResult& aligned);

// Each source's own rows in a fixed order of trust, taken round robin so that every source gets
// a slot before any source gets a second one.
std::vector<qint64> _bounded_aligned_candidate_rows(const AlignedRetrievalResult& aligned, const ChunkRecords& chunks,
                                                    const QStringList& source_keys,
                                                    const std::vector<qint64>& dense_rows,
                                                    const std::vector<qint64>& lexical_rows, long long maximum);

QStringList _candidate_source_keys_from_rows(const ChunkRecords& chunks, const std::vector<qint64>& rows,
                                             long long maximum);

// ---- Passage support ---------------------------------------------------------------------------

// A visible number or identifier of the query proves the passage without any language guess.
bool _language_independent_structured_literal_anchor(const QString& query, const QString& passage,
                                                     const std::optional<QString>& passage_language);

// A same-language passage holding every component without their literal relation: related evidence.
bool _component_complete_unlinked_support(const QString& query, const QString& passage,
                                          const DirectnessEvidence& directness,
                                          const std::optional<FocusedPassageEvidence>& semantic_evidence,
                                          const std::optional<QString>& query_language,
                                          const std::optional<QString>& passage_language,
                                          const std::optional<QString>& model_code);

bool _single_component_semantic_support(int component_count, std::optional<double> adaptive_score,
                                        std::optional<double> generic_margin, double minimum_adaptive_score = 0.7,
                                        double minimum_generic_margin = -0.015);

struct MultiComponentSupport {
    int component_count = 0;
    std::vector<double> component_scores;
    std::optional<double> relation_bottleneck;
    double full_query_score = 0.0;
    std::optional<double> adaptive_component_bottleneck;
    std::optional<QString> query_language;
    std::optional<QString> passage_language;
    double maximum_component_drop = 0.16;
    double maximum_relation_drop = 0.14;
    double minimum_adaptive_component_score = 0.45;
    bool allow_short_cross_language_phrase = false;
    double minimum_short_phrase_score = 0.3;
    double maximum_short_phrase_component_drop = 0.13;
    double minimum_short_phrase_adaptive_component_score = 0.28;
};
// Cross-language sentences only.
bool _multi_component_semantic_support(const MultiComponentSupport& input);

struct NumericAnchoredSupport {
    QStringList query_components;
    std::optional<TokenMatchEvidence> token_evidence;
    std::vector<double> component_scores;
    double full_query_score = 0.0;
    std::optional<double> adaptive_passage_score;
    std::optional<QString> query_language;
    std::optional<QString> passage_language;
    double minimum_full_query_score = 0.5;
    double minimum_adaptive_passage_score = 0.7;
    double minimum_translated_component_score = 0.18;
    double minimum_translated_component_fraction = 0.36;
};
bool _numeric_anchored_cross_language_semantic_support(const NumericAnchoredSupport& input);

struct NearCompleteSupport {
    std::optional<QString> model_code;
    bool near_complete_candidate = false;
    int component_count = 0;
    int matched_component_count = 0;
    double component_coverage = 0.0;
    std::optional<TokenMatchEvidence> token_evidence;
    std::optional<double> adaptive_score;
    std::optional<double> adaptive_component_bottleneck;
    std::optional<double> generic_margin;
    std::optional<double> relation_bottleneck;
    double full_query_score = 0.0;
    double maximum_relation_drop = 0.19;
};
// A same-language paraphrase that misses exactly one of at least four components.
bool _same_language_near_complete_semantic_support(const NearCompleteSupport& input);

} // namespace velmoran::semantic_search
