#pragma once

#include "core/semantic_language_alignment.h"
#include "util/errors.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Scores the eligible rows of one semantic index's vector file against several embedded views of
// a query, after removing the language direction on both sides (the query's language centre from
// each view, each row's own source-language centre from the row), and reports per view, per
// source and for the weighted consensus. It decides nothing; the search pipeline does.
namespace velmoran {

class AlignedRetrievalError : public Error {
public:
    using Error::Error;
};

class AlignedRetrievalCancelled : public AlignedRetrievalError {
public:
    AlignedRetrievalCancelled();
};

// The six fields of an index chunk record that aligned retrieval reads; the search pipeline
// fills it from the index's chunk records.
struct AlignedChunkRecord {
    std::optional<QString> source_language;
    std::optional<QString> project_source_id;
    std::optional<QString> source_id;
    std::optional<qint64> row_id;
    std::optional<qint64> page_number;
    std::optional<QString> content_type;
};

struct AlignedQueryView {
    QString name;
    // The worker's raw query-mode vector.
    std::vector<double> embedding;
    QString query_language;
    QString kind = QStringLiteral("primary");
    double weight = 1.0;
};

struct AlignedRowScore {
    qint64 row_index = 0;
    qint64 row_id = 0;
    QString source_key;
    std::optional<qint64> page_number;
    QString focus_key;
    double score = 0.0;
    std::optional<double> ranking_score;
    std::optional<double> specificity_gain;
};

struct AlignedSourceViewScore {
    QString view_name;
    double maximum = 0.0;
    double percentile_90 = 0.0;
    double robust_score = 0.0;
};

struct AlignedSourceEvidence {
    QString source_key;
    double consensus_score = 0.0;
    double maximum = 0.0;
    double percentile_90 = 0.0;
    std::vector<AlignedSourceViewScore> view_scores;
    std::vector<AlignedRowScore> corroborating_rows;
    int distinct_pages = 0;
    int distinct_focus_rows = 0;
    bool corroborated = false;
    std::optional<double> ranking_score;
    std::optional<double> specificity_gain;
};

struct AlignedViewRanking {
    QString view_name;
    QString kind;
    QString query_language;
    std::vector<AlignedRowScore> top_rows;
    std::optional<QString> top_source_key;
    double top_source_score = 0.0;
    double source_margin = 0.0;
};

struct AlignedRetrievalResult {
    std::vector<AlignedViewRanking> views;
    std::vector<AlignedSourceEvidence> sources;
    std::vector<AlignedRowScore> consensus_top_rows;
    std::optional<QString> top_source_key;
    double top_source_score = 0.0;
    double source_margin = 0.0;
    std::optional<QString> primary_source_key;
    std::optional<QString> intent_source_key;
    std::optional<bool> primary_intent_agreement;
    qint64 eligible_row_count = 0;
    std::vector<qint64> unsupported_rows;
    int processed_blocks = 0;
};

struct AlignedRetrievalOptions {
    // Absent: every row.
    std::optional<std::vector<qint64>> eligible_rows;
    // Absent: never cancelled.
    std::function<bool()> cancel;
    int top_k = 20;
    int block_size = 8192;
    double corroboration_window = 0.05;
    std::optional<double> minimum_corroboration_score;
    int maximum_corroborating_rows = 8;
};

AlignedRetrievalResult retrieve_aligned(const QString& vectors_path, qint64 count, int dimensions,
                                        const std::vector<AlignedChunkRecord>& chunks,
                                        const SemanticLanguageCenters& centers,
                                        const std::vector<AlignedQueryView>& query_views,
                                        const AlignedRetrievalOptions& options = {});

} // namespace velmoran
