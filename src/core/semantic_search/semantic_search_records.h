#pragma once

#include "core/semantic_directness.h"
#include "core/semantic_language_alignment.h"
#include "core/semantic_search/semantic_errors.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The records every search, page and refinement answers with, the diagnostic and mode vocabulary,
// and the form of paging cursors. Records are plain values: a changed record is a copy.
namespace velmoran::semantic_search {

inline constexpr int SEMANTIC_PREVIEW_PAGE_SIZE = 20;
inline constexpr int SEMANTIC_ALL_DIRECT_PAGE_SIZE = 50;
inline constexpr int SEMANTIC_MANY_RESULTS_THRESHOLD = 26;
inline constexpr int DENSE_CANDIDATES = 120;
inline constexpr int LEXICAL_CANDIDATES = 120;
inline constexpr int RRF_K = 60;
inline constexpr double LEXICAL_RRF_WEIGHT = 0.75;

// The query is too short to settle one language or sense; the window compares the failure text
// with error_key, so the message is the key itself.
class SemanticQueryLanguageAmbiguous : public SemanticSearchError {
public:
    static constexpr const char* error_key = "semantic_query_language_ambiguous";

    explicit SemanticQueryLanguageAmbiguous(std::optional<QueryLanguageEvidence> evidence = std::nullopt)
        : SemanticSearchError(QString::fromLatin1(error_key)), evidence(std::move(evidence))
    {
    }

    std::optional<QueryLanguageEvidence> evidence;
};

// Measured on the passage exactly as it is shown; never carries source-level evidence.
struct FocusedPassageEvidence {
    double full_query_score = 0.0;
    std::vector<double> component_scores;
    std::optional<double> component_bottleneck;
    std::optional<double> relation_bottleneck;
    double directness_score = 0.0;
    int evidence_tier = 0;
    int candidate_rank = 0;
    QString passage_text;
    bool independent_semantic = false;
    std::optional<double> adaptive_score;
    std::optional<double> adaptive_component_bottleneck;
    bool atomic_anchor = false;
    std::optional<TokenMatchEvidence> token_evidence;

    nlohmann::ordered_json to_dict() const;
};

nlohmann::ordered_json token_evidence_to_dict(const TokenMatchEvidence& evidence);

struct SemanticSearchResult {
    std::optional<qint64> source_id;
    std::optional<qint64> project_source_id;
    QString source_title;
    std::optional<qint64> page_number;
    QString chunk_text;
    QString content_type = QStringLiteral("pdf_text");
    QString match_type;
    double rank_score = 0.0;
    qint64 row_id = 0;
    std::optional<FocusedPassageEvidence> evidence;
    QString section_title;
    std::optional<nlohmann::ordered_json> passage_anchor;
    QString passage_id;
    QString evidence_tier = QStringLiteral("direct");
    std::optional<qint64> project_id;
    QString project_name;
    QString passage_language;

    // Every field under its name in field order; the form the search window keeps.
    nlohmann::ordered_json to_dict() const;
};

enum class SemanticDiagnosticCode {
    LANGUAGE_REQUIRED,
    MANY_RESULTS,
    QUERY_TOO_BROAD,
    NO_DIRECT_EVIDENCE,
    NO_RESULTS,
    INDEX_REQUIRED,
    MODEL_MISMATCH,
    RUNTIME_ERROR,
};
QString to_string(SemanticDiagnosticCode code);
std::optional<SemanticDiagnosticCode> diagnostic_code_from_string(const QString& text);

enum class SemanticResultMode { PREVIEW, ALL_DIRECT, DISCOVER };
QString to_string(SemanticResultMode mode);
std::optional<SemanticResultMode> result_mode_from_string(const QString& text);

// Recovery actions an outcome may name.
namespace recovery {
inline constexpr const char* SHOW_ALL_OR_REFINE = "show_all_or_refine";
inline constexpr const char* REFINE_QUERY = "refine_query";
inline constexpr const char* REVIEW_QUERY_SCOPE = "review_query_scope";
inline constexpr const char* TRY_DIFFERENT_TERMS = "try_different_terms";
inline constexpr const char* UPDATE_STALE_SOURCES = "update_stale_sources";
inline constexpr const char* UPDATE_INDEX = "update_index";
inline constexpr const char* RETRY = "retry";
inline constexpr const char* RESTART_SEARCH = "restart_search";
inline constexpr const char* CHANGE_REFINEMENT = "change_refinement";
} // namespace recovery

// Carries counts and codes, never document or query text beyond the results themselves.
struct SemanticSearchOutcome {
    std::vector<SemanticSearchResult> results;
    std::vector<SemanticSearchResult> broader_results;
    QString model_code;
    QString model_revision;
    std::optional<SemanticDiagnosticCode> diagnostic;
    std::optional<QueryLanguageEvidence> language_evidence;
    QStringList suggested_languages;
    int candidate_source_count = 0;
    int candidate_passage_count = 0;
    int total_direct_count = 0;
    bool count_is_lower_bound = false;
    bool has_more = false;
    std::optional<QString> next_cursor;
    SemanticResultMode result_mode = SemanticResultMode::PREVIEW;
    double query_breadth = 0.0;
    QString recovery_action;
    bool decision_required = false;
    std::optional<QString> result_set_token;
    bool cache_hit = false;

    // Broader results alone do not make a search successful.
    bool successful() const { return !results.empty(); }
};

// The first 12 hex digits of SHA-256 over the request's compact, sorted, ASCII-escaped JSON.
QString _semantic_request_generation(qint64 project_id, const QString& query, const QString& model_code,
                                     const QString& model_revision, std::optional<qint64> source_id,
                                     const std::optional<QString>& query_language);
// The first 12 hex digits of SHA-256 over `input` as UTF-8.
QString _short_generation(const QString& input);
QString _semantic_cursor(qint64 offset, const QString& generation);
qint64 _semantic_cursor_offset(const std::optional<QString>& value,
                               const std::optional<QString>& expected_generation = std::nullopt);

} // namespace velmoran::semantic_search
