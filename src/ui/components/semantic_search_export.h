#pragma once

#include "core/semantic_export.h"

#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

class QWidget;

namespace velmoran {

class I18n;

// The search window's side of exporting results: which records go out, what the two menu actions
// say and allow, and the run of one export from the save dialog to the remembered folder. The
// PDFs themselves, and the refusals, are SemanticExportManager's.

// A record that points at a page of a source PDF (notes have no page).
bool semantic_export_is_page_result(const QVariantMap& record);

// The records an export takes: the selection in selection mode, else every shown result; with
// `page_only` only their page results.
QVariantList semantic_export_payload(const QVariantList& shown, const QVariantList& selected, bool selection_mode,
                                     bool page_only = false);

// Passages behind the records: a merged card counts its members, every record at least 1.
qint64 semantic_exported_passage_count(const QVariantList& payload);

struct SemanticExportActionState {
    bool report_enabled = false;
    bool pages_enabled = false;
    // Translation keys of the two actions.
    QString report_key;
    QString pages_key;
};
SemanticExportActionState semantic_export_action_state(const QVariantList& shown, const QVariantList& selected,
                                                       bool selection_mode);

// What the search behind the payload was. The refinement figures go out only while a refinement
// is shown, and then all of them.
struct SemanticExportSearchFacts {
    QString model_code;
    QString model_revision;
    bool refinement_shown = false;
    QString refinement_query;
    qint64 base_result_count = 0;
    qint64 refined_result_count = 0;
};
SemanticExportOptions semantic_export_options(const SemanticExportSearchFacts& facts, const QVariantList& payload);

// The saved notice: the translated template filled with the file name alone (never its folder);
// the bare name when the template cannot be filled, the template when the name is empty.
QString semantic_export_saved_text(const I18n& translator, const QString& path);

enum class SemanticExportKind { REPORT, PAGES };

struct SemanticExportOutcome {
    enum Status { CANCELLED, SAVED, FAILED };
    Status status = CANCELLED;
    QString path;  // SAVED: the file written
    QString error; // FAILED: the message for the error box's details
};

// One export as the user starts it from the menu: the save dialog opens in the remembered export
// folder with the proposed name; a cancelled dialog changes nothing; the service writes the file;
// only a written file moves the remembered folder.
class SemanticResultExporter {
public:
    // The save dialog (title, start path, filter) answering the chosen path, empty when cancelled.
    // Tests answer it; by default the toolkit's dialog opens over the parent.
    using ChoosePath = std::function<QString(QWidget* parent, const QString& title, const QString& start_path,
                                             const QString& filter)>;

    static constexpr const char* REPORT_FILE_NAME = "semantic-search-report.pdf";
    static constexpr const char* PAGES_FILE_NAME = "semantic-matching-pages.pdf";

    // The process-wide save dialog; tests replace it and put it back.
    static ChoosePath& choose_path();

    static SemanticExportOutcome run(SemanticExportKind kind, QWidget* parent, const QString& title, qint64 project_id,
                                     const QString& query, const QVariantList& payload,
                                     const SemanticExportOptions& options);
};

} // namespace velmoran
