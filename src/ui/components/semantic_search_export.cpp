/*
 * Turns search result records, held as QVariant maps, into a PDF export and the texts and switches
 * around it. A payload is first picked from the shown or selected records; that same list then
 * decides which actions are enabled, gives the exported passage count, and goes to the run. The
 * run asks for a target path, converts the records to JSON, hands them to the export manager and
 * reports the result as an outcome value. The only state kept here between calls is the
 * replaceable save dialog function.
 */
#include "ui/components/semantic_search_export.h"

#include "core/export_location.h"
#include "core/i18n.h"
#include "util/text.h"

#include <QFileDialog>
#include <QFileInfo>

#include <algorithm>
#include <exception>

namespace velmoran {

namespace {

// Presence is about the variant, not its content: a page_number of 0 is a value and passes, while
// a missing key gives an invalid variant and fails.
bool present(const QVariant& value)
{
    return value.isValid() && !value.isNull();
}

// The mapping form of a record as the export service reads it, nested maps and lists included.
nlohmann::ordered_json json_of(const QVariant& value)
{
    // The switch goes by the stored type, so the text "12" stays a JSON string and is not turned
    // into a number.
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return nullptr;
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QVariantMap: {
        // Starting from object() makes an empty map come out as {}; a default-constructed JSON
        // value would be null. The list case does the same with array() to get [].
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        const QVariantMap map = value.toMap();
        // QVariantMap iterates in key order and ordered_json keeps insertion order, so the keys
        // come out sorted at every level.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object[it.key().toStdString()] = json_of(it.value());
        return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const QVariant& item : value.toList())
            array.push_back(json_of(item));
        return array;
    }
    // Strings land here, along with every type not listed above, written as the text QVariant
    // converts them to. A type without a text conversion gives an empty string.
    default:
        if (value.isNull())
            return nullptr;
        return value.toString().toStdString();
    }
}

// Keeps one JSON value per record, in payload order.
std::vector<nlohmann::ordered_json> json_records(const QVariantList& payload)
{
    std::vector<nlohmann::ordered_json> records;
    records.reserve(std::size_t(payload.size()));
    for (const QVariant& record : payload)
        records.push_back(json_of(record));
    return records;
}

QString default_choose_path(QWidget* parent, const QString& title, const QString& start_path, const QString& filter)
{
    return QFileDialog::getSaveFileName(parent, title, start_path, filter);
}

} // namespace

bool semantic_export_is_page_result(const QVariantMap& record)
{
    return present(record.value(QStringLiteral("source_id"))) && present(record.value(QStringLiteral("page_number")));
}

QVariantList semantic_export_payload(const QVariantList& shown, const QVariantList& selected, bool selection_mode,
                                     bool page_only)
{
    // Selection mode with nothing selected gives an empty payload; it does not fall back to the
    // shown results.
    const QVariantList& records = selection_mode ? selected : shown;
    if (!page_only)
        return records;
    QVariantList pages;
    for (const QVariant& record : records)
        if (semantic_export_is_page_result(record.toMap()))
            pages << record;
    return pages;
}

qint64 semantic_exported_passage_count(const QVariantList& payload)
{
    qint64 count = 0;
    // A missing or non-numeric count reads as 0 and is raised to 1. Three records with counts 3, 0
    // and none add up to 3 + 1 + 1 = 5.
    for (const QVariant& record : payload)
        count += std::max<qint64>(1, record.toMap().value(QStringLiteral("group_member_count")).toLongLong());
    return count;
}

SemanticExportActionState semantic_export_action_state(const QVariantList& shown, const QVariantList& selected,
                                                       bool selection_mode)
{
    // Taken without the page filter, so one payload answers both questions. Pages can be enabled
    // only when the report is too: two notes alone enable the report but not the pages.
    const QVariantList payload = semantic_export_payload(shown, selected, selection_mode);
    SemanticExportActionState state;
    state.report_enabled = !payload.isEmpty();
    state.pages_enabled = std::any_of(payload.cbegin(), payload.cend(), [](const QVariant& record) {
        return semantic_export_is_page_result(record.toMap());
    });
    state.report_key = selection_mode ? QStringLiteral("semantic_export_report_selected")
                                      : QStringLiteral("semantic_export_report_visible");
    state.pages_key = selection_mode ? QStringLiteral("semantic_export_pages_selected")
                                     : QStringLiteral("semantic_export_pages_visible");
    return state;
}

SemanticExportOptions semantic_export_options(const SemanticExportSearchFacts& facts, const QVariantList& payload)
{
    SemanticExportOptions options;
    options.model_code = facts.model_code;
    options.model_revision = facts.model_revision;
    // Without a refinement these four fields keep the defaults of SemanticExportOptions.
    if (facts.refinement_shown) {
        options.refinement_query = facts.refinement_query;
        options.base_result_count = facts.base_result_count;
        options.refined_result_count = facts.refined_result_count;
        // Counted from the payload, not taken from the facts, so pass the same list that is later
        // given to run, or the figure will not match the exported records.
        options.exported_result_count = semantic_exported_passage_count(payload);
    }
    return options;
}

QString semantic_export_saved_text(const I18n& translator, const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const QString pattern = translator.t(QStringLiteral("semantic_export_saved"));
    // The placeholder is called "path" but receives only the file name.
    if (const std::optional<QString> filled = text::format_named(pattern, {{QStringLiteral("path"), name}}))
        return *filled;
    return name.isEmpty() ? pattern : name;
}

// Returns a reference to one shared function object, so assigning to the result changes the dialog
// for every later run.
SemanticResultExporter::ChoosePath& SemanticResultExporter::choose_path()
{
    static ChoosePath chooser = default_choose_path;
    return chooser;
}

// Exports the payload exactly as given: for PAGES the caller filters it beforehand with
// `page_only`. Standard exceptions thrown anywhere in the try block come back as a FAILED outcome.
SemanticExportOutcome SemanticResultExporter::run(SemanticExportKind kind, QWidget* parent, const QString& title,
                                                  qint64 project_id, const QString& query, const QVariantList& payload,
                                                  const SemanticExportOptions& options)
{
    SemanticExportOutcome outcome;
    try {
        const QString proposed = QString::fromLatin1(kind == SemanticExportKind::REPORT ? REPORT_FILE_NAME : PAGES_FILE_NAME);
        const ChoosePath& chooser = choose_path();
        // An empty std::function would throw when called, so a cleared chooser falls back to the
        // toolkit's dialog.
        const QString chosen = (chooser ? chooser : ChoosePath(default_choose_path))(
            parent, title, ExportLocationService::initial_path(proposed), QStringLiteral("PDF (*.pdf)"));
        // The outcome starts as CANCELLED, so returning here needs no further setting, and no
        // record has been converted yet.
        if (chosen.isEmpty())
            return outcome;
        const std::vector<nlohmann::ordered_json> records = json_records(payload);
        const QString written = kind == SemanticExportKind::REPORT
                                    ? SemanticExportManager::export_report(project_id, query, records, chosen, options)
                                    : SemanticExportManager::export_matching_pages(project_id, query, records, chosen, options);
        // The path reported by the service wins over the chosen one; the chosen path stands in
        // when the service returns an empty string.
        const QString path = written.isEmpty() ? chosen : written;
        // Reached only when the export call returned without throwing, so a failed export leaves
        // the remembered folder alone.
        ExportLocationService::record_success(path);
        outcome.status = SemanticExportOutcome::SAVED;
        outcome.path = path;
    } catch (const std::exception& error) {
        outcome.status = SemanticExportOutcome::FAILED;
        outcome.error = QString::fromUtf8(error.what());
    }
    return outcome;
}

} // namespace velmoran
