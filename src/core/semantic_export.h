#pragma once

#include "core/semantic_search/semantic_search_records.h"
#include "util/errors.h"

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

// Semantic search results the user selected, written as a PDF: a laid-out report with the query,
// one card per result and the bibliography of their sources, or a copy of every distinct source
// page the results point to behind a cover. Runs on the calling (GUI) thread with its database
// connection; keeps nothing between calls.
namespace velmoran {

// A refusal the user can act on; the message is shown as it stands.
class SemanticExportError : public Error {
public:
    using Error::Error;
};

// The optional facts of the search behind the results. Empty texts and absent counts mean "not
// given".
struct SemanticExportOptions {
    QString model_code;
    QString model_revision;
    QString refinement_query;
    std::optional<qint64> base_result_count;
    std::optional<qint64> refined_result_count;
    std::optional<qint64> exported_result_count;
};

class SemanticExportManager {
public:
    SemanticExportManager() = delete;

    // Results are the mapping form of SemanticSearchResult (to_dict); one without "project_id"
    // (or 0) belongs to `project_id`. Both return the absolute path written. Refusals throw
    // SemanticExportError before the target is touched; PDF and file errors pass through. The
    // target is replaced atomically and only by a complete file.
    static QString export_report(qint64 project_id, const QString& query, const std::vector<nlohmann::ordered_json>& results,
                                 const QString& output_path, const SemanticExportOptions& options = {});
    static QString export_report(qint64 project_id, const QString& query, const std::vector<semantic_search::SemanticSearchResult>& results,
                                 const QString& output_path, const SemanticExportOptions& options = {});
    static QString export_matching_pages(qint64 project_id, const QString& query,
                                         const std::vector<nlohmann::ordered_json>& results, const QString& output_path,
                                         const SemanticExportOptions& options = {});
    static QString export_matching_pages(qint64 project_id, const QString& query,
                                         const std::vector<semantic_search::SemanticSearchResult>& results, const QString& output_path,
                                         const SemanticExportOptions& options = {});

    // ---- Parts, public so that they can be checked one by one ------------------------------

    struct ModelMetadata {
        QString label;    // the catalogue's display name, else the code; empty without a code
        QString revision;
    };
    // The given code and revision, else the project's recorded ones.
    static ModelMetadata _export_model_metadata(qint64 project_id, const QString& model_code,
                                                const QString& model_revision);

    // HTML lines ending with a line break; empty without a refinement query.
    static QString _refinement_summary_html(const QString& locale, const QString& refinement_query,
                                            std::optional<qint64> base_result_count,
                                            std::optional<qint64> refined_result_count,
                                            std::optional<qint64> exported_result_count, qint64 result_count);

    // Throws SemanticExportError when the target is (another path to) a library source file.
    static void _assert_safe_output_target(const QString& output_path);

    // Plain-text entries (italics between asterisks) of the given sources of the project, in the
    // project's style and language. Empty for no ids or no project.
    static QStringList _selected_bibliography(qint64 project_id, const QList<qint64>& source_ids);
};

} // namespace velmoran
