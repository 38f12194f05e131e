/*
 * Turns semantic search hits into PDF files, either a written report with a bibliography or a
 * cover sheet followed by the original pages that were hit. Hits arrive as JSON records, or as
 * search results converted to such records, and are first reduced to a small checked view that the
 * later steps read. The text is built as HTML with stored project data and handed to the PDF
 * writer. Each export checks the target path before creating its folder, writes to hidden
 * temporary files beside the target, and renames the finished file over it. A refused or failed
 * export surfaces as an exception, and the temporary files are removed either way.
 */
#include "core/semantic_export.h"

#include "core/bibliography_generator.h"
#include "core/citation_resolver.h"
#include "core/citation_styles.h"
#include "core/export_manager.h"
#include "core/semantic_manifest.h"
#include "database/db_manager.h"
#include "formats/apa7.h"
#include "formats/chicago18.h"
#include "formats/common.h"
#include "formats/ieee.h"
#include "formats/mla9.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"
#include "util/text.h"

#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace velmoran {

namespace {

using Json = nlohmann::ordered_json;

const QString NO_RESULTS_MESSAGE = QStringLiteral("There are no semantic results to export.");
const QString NO_PROJECT_MESSAGE = QStringLiteral("Project does not exist.");
const QString SOURCE_TARGET_MESSAGE = QStringLiteral("The export target is a project source PDF. Choose a different file.");
// Raised while hits are being gathered, when no result carries both a source and a page; no path
// has been checked or created by then.
const QString NO_PAGES_MESSAGE = QStringLiteral("The selected results contain no original PDF pages.");
// Raised after the sources have been tried, when the output still holds nothing but its cover.
const QString NO_PAGE_OPENED_MESSAGE = QStringLiteral("None of the selected PDF pages could be opened.");

// Here h2 is the heading of a single result, so the single-project report must pass "h2" as the
// heading tag to result_html.
const QString SINGLE_PROJECT_CSS = QStringLiteral(
    "body { font-family: sans-serif; color: #172033; font-size: 10.5pt; line-height: 1.45; }\n"
    "h1 { color: #3730a3; font-size: 22pt; margin-bottom: 6pt; }\n"
    "h2 { font-size: 12pt; margin: 0 0 3pt 0; color: #1f2937; }\n"
    ".summary { color: #4b5563; margin-bottom: 18pt; }\n"
    ".result { border-bottom: 1px solid #dbe2ea; padding: 0 0 10pt 0; margin: 0 0 12pt 0; }\n"
    ".meta { color: #6b7280; font-size: 9pt; }\n"
    ".reference { margin: 0 0 8pt 0; padding-left: 18pt; text-indent: -18pt; }\n");

// With several projects h2 names the project and h3 the result below it. The heading sizes
// therefore differ from the single-project sheet, and the two sheets can't be swapped without also
// changing the tag given to result_html.
const QString MULTI_PROJECT_CSS = QStringLiteral(
    "body { font-family: sans-serif; color: #172033; font-size: 10.5pt; line-height: 1.45; }\n"
    "h1 { color: #3730a3; font-size: 22pt; margin-bottom: 6pt; }\n"
    "h2 { font-size: 15pt; margin: 16pt 0 7pt 0; color: #283593; }\n"
    "h3 { font-size: 12pt; margin: 0 0 3pt 0; color: #1f2937; }\n"
    ".summary { color: #4b5563; margin-bottom: 18pt; }\n"
    ".result { border-bottom: 1px solid #dbe2ea; padding-bottom: 10pt; margin-bottom: 12pt; }\n"
    ".meta { color: #6b7280; font-size: 9pt; }\n"
    ".reference { margin: 0 0 8pt 0; padding-left: 18pt; text-indent: -18pt; }\n");

constexpr double STORY_INSET = 42.0;
// Built from two corners, not from an origin and a size: the box is 511 wide (553 - 42) and 742
// high (790 - 48).
const QRectF COVER_BOX(QPointF(42.0, 48.0), QPointF(553.0, 790.0));

// Text must pass through here exactly once on its way into the HTML. Skipping it lets a "<" in a
// title act as markup, and doing it twice would show entities such as "&amp;" to the reader.
QString esc(const QString& text)
{
    return text::html_escape(text);
}

// The key's text followed by a colon, both in bold, then the (already escaped) value.
QString labelled(const QString& locale, const QString& key, const QString& fallback, const QString& value_html)
{
    // Both values go into one arg call, so a "%1" or "%2" inside the label or the value is left as
    // text and not taken for a placeholder.
    return QStringLiteral("<b>%1:</b> %2").arg(esc(formats::common::term(locale, key, fallback)), value_html);
}

// A project language that is missing or only blanks falls back to English, so callers have a
// non-empty locale for looking up terms.
QString locale_of(const QString& project_language)
{
    const QString trimmed = text::strip(project_language);
    return trimmed.isEmpty() ? QStringLiteral("en") : trimmed;
}

// ---- Reading the mapping form of a result ---------------------------------------------------

std::optional<qint64> integer_of(const Json& record, const char* key)
{
    if (!record.is_object())
        return std::nullopt;
    const auto found = record.find(key);
    if (found == record.end())
        return std::nullopt;
    const Json& value = *found;
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 12.0 gives 12, while 12.5, infinity and NaN give no value. The limit lies just under
        // 2^53 (about 9.007e15), the range in which a double holds integers exactly, so the cast
        // neither overflows nor picks a neighbouring id.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15)
            return static_cast<qint64>(number);
        return std::nullopt;
    }
    if (value.is_string())
        return text::parse_int(QString::fromStdString(value.get<std::string>()));
    return std::nullopt;
}

// Missing and null fields both become an empty string, which lets view_of apply its defaults with
// a single isEmpty test.
QString string_of(const Json& record, const char* key)
{
    if (!record.is_object())
        return {};
    const auto found = record.find(key);
    if (found == record.end() || found->is_null())
        return {};
    if (found->is_string())
        return QString::fromStdString(found->get<std::string>());
    // Other JSON types are kept as their JSON text, so the number 12 becomes "12" and true becomes
    // "true".
    return QString::fromStdString(found->dump());
}

// A result after its fields have been checked. An empty source_id or page_number means the hit
// can't be traced to a PDF page: reports still print such a result, while the page export counts
// it as omitted.
struct ResultView {
    qint64 project_id = 0;
    std::optional<qint64> source_id;   // positive ids only
    std::optional<qint64> page_number; // 0-based, non-negative only
    QString source_title;
    QString chunk_text;
    QString content_type;
    QString match_type;
};

ResultView view_of(const Json& record, qint64 default_project)
{
    ResultView view;
    const std::optional<qint64> project = integer_of(record, "project_id");
    // An absent, unreadable or zero project id means the project the export was started for.
    // Reports rely on this when they decide whether the results belong to one project or several.
    view.project_id = project && *project != 0 ? *project : default_project;
    const std::optional<qint64> source = integer_of(record, "source_id");
    if (source && *source > 0)
        view.source_id = source;
    const std::optional<qint64> page = integer_of(record, "page_number");
    // A negative page is dropped instead of clamped to 0, which would point the reader to the
    // first page of the source.
    if (page && *page >= 0)
        view.page_number = page;
    view.source_title = string_of(record, "source_title");
    view.chunk_text = string_of(record, "chunk_text");
    view.content_type = string_of(record, "content_type");
    // The two type fields are never left empty, because they complete the term keys
    // "semantic_type_..." and "semantic_match_..." and also supply the fallback label.
    if (view.content_type.isEmpty())
        view.content_type = QStringLiteral("pdf_text");
    view.match_type = string_of(record, "match_type");
    if (view.match_type.isEmpty())
        view.match_type = QStringLiteral("semantic");
    return view;
}

std::vector<ResultView> views_of(const std::vector<Json>& results, qint64 default_project)
{
    std::vector<ResultView> views;
    views.reserve(results.size());
    for (const Json& record : results)
        views.push_back(view_of(record, default_project));
    return views;
}

// Brings typed search results into the record form, so the overloads that take them share one code
// path with those that take JSON.
std::vector<Json> dicts_of(const std::vector<semantic_search::SemanticSearchResult>& results)
{
    std::vector<Json> dicts;
    dicts.reserve(results.size());
    for (const semantic_search::SemanticSearchResult& result : results)
        dicts.push_back(result.to_dict());
    return dicts;
}

// ---- Database --------------------------------------------------------------------------------

struct ProjectRow {
    qint64 id = 0;
    QString name;
    QString citation_format;
    QString project_language;
    QString locale() const { return locale_of(project_language); }
};

// Returns no value for an unknown id and leaves the reaction to the caller: require_project turns
// it into an error, while the bibliography treats it as having no entries.
std::optional<ProjectRow> read_project(qint64 project_id)
{
    const auto connection = DatabaseManager::connect();
    const std::optional<Row> row =
        connection
            ->execute(QStringLiteral("SELECT id, name, citation_format, project_language FROM projects WHERE id = ?"),
                      {project_id})
            .fetchone();
    if (!row)
        return std::nullopt;
    ProjectRow project;
    project.id = project_id;
    project.name = row->value(QStringLiteral("name")).toString();
    project.citation_format = row->value(QStringLiteral("citation_format")).toString();
    project.project_language = row->value(QStringLiteral("project_language")).toString();
    return project;
}

ProjectRow require_project(qint64 project_id)
{
    std::optional<ProjectRow> project = read_project(project_id);
    if (!project)
        throw SemanticExportError(NO_PROJECT_MESSAGE);
    return *project;
}

// The locale is passed in separately because a report over several projects names an untitled one
// in the language of the report, not in that project's own.
QString display_name(const ProjectRow& project, const QString& locale)
{
    return project.name.isEmpty()
               ? formats::common::term(locale, QStringLiteral("untitled_project"), QStringLiteral("Untitled Project"))
               : project.name;
}

// ---- Files ------------------------------------------------------------------------------------

QString expand_home(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    // Dropping only the tilde keeps the slash, so "~/a.pdf" becomes the home path plus "/a.pdf". A
    // form such as "~name/a.pdf" is not expanded and counts as a relative path.
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// The absolute target, created folder included; the temporary files go beside it.
QString prepare_target(const QString& output_path)
{
    // A relative path is resolved against the current directory here, once. The temporary files,
    // the final rename and the returned path then all refer to the same place even if the current
    // directory changes later.
    const QString target = QDir::cleanPath(QDir::current().absoluteFilePath(expand_home(output_path)));
    const QString folder = QFileInfo(target).absolutePath();
    // mkpath also succeeds when the folder already exists, so only a real failure to create it
    // ends the export here.
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(folder));
    return target;
}

// Staying in the target's folder keeps the later rename within one directory, where it needs no
// copy between file systems. For /out/report.pdf with token t and suffix .raw.pdf the result is
// /out/.report.pdf.t.raw.pdf.
QString temporary_beside(const QString& target, const QString& token, const QString& suffix)
{
    const QFileInfo info(target);
    return QDir(info.absolutePath()).filePath(QStringLiteral(".%1.%2%3").arg(info.fileName(), token, suffix));
}

// Gives 32 hexadecimal digits without braces or dashes. A new token for each export keeps two
// exports to the same target from writing to each other's temporary files.
QString fresh_token()
{
    return QUuid::createUuid().toString(QUuid::Id128).toLower();
}

void remove_if_present(const QString& path)
{
    std::error_code ignored;
    // The error_code overload reports a failure through its argument instead of throwing. That
    // matters because this runs from a destructor, where an escaping exception would end the
    // program. A file that is already gone is the normal case after a successful rename.
    std::filesystem::remove(std::filesystem::path(path.toStdU16String()), ignored);
}

// Replaces the target in one step; a link at the target is replaced, never followed.
void rename_over(const QString& from, const QString& to)
{
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                            error);
    if (error)
        throw IoError(QStringLiteral("Cannot move %1 to %2: %3")
                          .arg(from, to, QString::fromStdString(error.message())));
}

// Deletes the listed files when it goes out of scope, whatever happened before.
class TemporaryFiles {
public:
    explicit TemporaryFiles(QStringList paths) : _paths(std::move(paths)) {}
    // Copying is barred because the copy that went out of scope first would delete files the other
    // one still stands for.
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;
    ~TemporaryFiles()
    {
        for (const QString& path : _paths)
            remove_if_present(path);
    }

private:
    QStringList _paths;
};

// ---- Report -----------------------------------------------------------------------------------

QString italicised_entry(const QString& entry)
{
    static const QRegularExpression starred(QStringLiteral("\\*([^*]+)\\*"));
    // Escaping has to come before the replacement; the other way round, the inserted <i> tags
    // would be escaped and printed as text.
    QString html = esc(entry);
    html.replace(starred, QStringLiteral("<i>\\1</i>"));
    return html;
}

// The heading depends on the citation style as well as the language. The callers pass the code
// through normalize_style_code first.
QString heading_text(const QString& style_code, const QString& locale)
{
    return formats::common::term(locale, get_style_spec(style_code).heading_term, QStringLiteral("Bibliography"));
}

QString summary_html(const QString& locale, const QString& query, const QString& refinement,
                     const SemanticExportManager::ModelMetadata& model)
{
    QString html = QStringLiteral("<div class=\"summary\">");
    html += labelled(locale, QStringLiteral("semantic_query"), QStringLiteral("Semantic query"), esc(query));
    html += QStringLiteral("<br/>");
    // This is finished HTML from _refinement_summary_html and must not be escaped again. It is
    // either empty or ends in its own line break, which is why none is added after it.
    html += refinement;
    html += labelled(locale, QStringLiteral("exported"), QStringLiteral("Exported"),
                     esc(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))));
    html += QStringLiteral("<br/>");
    html += labelled(locale, QStringLiteral("model"), QStringLiteral("Model"), esc(model.label));
    html += QStringLiteral("<br/>");
    html += labelled(locale, QStringLiteral("revision"), QStringLiteral("Revision"), esc(model.revision));
    html += QStringLiteral("</div>\n");
    return html;
}

QString underscores_to_spaces(QString text)
{
    return text.replace(QLatin1Char('_'), QLatin1Char(' '));
}

QString result_html(const QString& locale, const ResultView& result, int number, const char* heading_tag)
{
    // The fallback for a type without a translated term is the raw code made readable, for example
    // "pdf text" for "pdf_text".
    const QString type_label = formats::common::term(locale, QStringLiteral("semantic_type_") + result.content_type,
                                                     underscores_to_spaces(result.content_type));
    const QString match_label = formats::common::term(locale, QStringLiteral("semantic_match_") + result.match_type,
                                                      underscores_to_spaces(result.match_type));
    QString page_label;
    if (result.page_number)
        page_label = QStringLiteral(" · %1 %2")
                         .arg(formats::common::term(locale, QStringLiteral("page"), QStringLiteral("Page")))
                         .arg(*result.page_number + 1);
    const QString tag = QString::fromLatin1(heading_tag);
    // Title and passage come from documents and may contain percent signs. Filling all
    // placeholders in one arg call keeps a "%5" within a title from being replaced by the passage.
    // The tag is used twice, to open and to close the heading.
    return QStringLiteral("<div class=\"result\"><%1>%2. %3</%1><div class=\"meta\">%4</div><p>%5</p></div>\n")
        .arg(tag, QString::number(number), esc(result.source_title),
             esc(type_label + page_label + QStringLiteral(" · ") + match_label), esc(result.chunk_text));
}

QString references_html(const QStringList& entries, const QString& no_entries_locale)
{
    if (entries.isEmpty())
        return QStringLiteral("<p>%1</p>\n")
            .arg(esc(formats::common::term(no_entries_locale, QStringLiteral("no_bibliography"),
                                           QStringLiteral("No source bibliography was available."))));
    QString html;
    for (const QString& entry : entries)
        html += QStringLiteral("<p class=\"reference\">%1</p>\n").arg(italicised_entry(entry));
    return html;
}

// Source ids of the results of one project, in order of first appearance.
QList<qint64> selected_source_ids(const std::vector<ResultView>& results, qint64 project_id)
{
    QList<qint64> ids;
    for (const ResultView& result : results)
        if (result.project_id == project_id && result.source_id && !ids.contains(*result.source_id))
            ids << *result.source_id;
    return ids;
}

QString document_html(const QString& body)
{
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"/></head><body>\n%1</body></html>\n")
        .arg(body);
}

// Lays the story out on A4 pages, numbers them and moves the result over the target.
void story_to_pdf(const QString& html, const QString& css, const QString& target)
{
    const QString token = fresh_token();
    const QString raw_path = temporary_beside(target, token, QStringLiteral(".raw.pdf"));
    const QString numbered_path = temporary_beside(target, token, QStringLiteral(".numbered.pdf"));
    const TemporaryFiles cleanup({raw_path, numbered_path});
    {
        pdf::PdfWriter writer;
        writer.append_html_pages(html, css, pdf::A4_PAGE_SIZE,
                                 QMarginsF(STORY_INSET, STORY_INSET, STORY_INSET, STORY_INSET));
        // This file is only read back by the second pass, so cleaning up and compressing are left
        // to the final save.
        writer.save(raw_path, pdf::SaveOptions{.garbage = 0, .compress = false});
    }
    {
        pdf::PdfWriter numbered = pdf::PdfWriter::edit(raw_path);
        // The count is taken once, before the loop, and is the total in each footer: a three-page
        // report reads "1 / 3", "2 / 3", "3 / 3".
        const int count = numbered.page_count();
        const QColor footer_colour = QColor::fromRgbF(0.42f, 0.45f, 0.52f);
        for (int index = 0; index < count; ++index) {
            const QSizeF size = numbered.page_size(index);
            // The position is measured from the page's own size. An offset of 22 keeps the footer
            // inside the 42-point margin that the story leaves free, so it doesn't run into the
            // text.
            numbered.insert_text(index, QPointF(size.width() - 72.0, size.height() - 22.0),
                                 QStringLiteral("%1 / %2").arg(index + 1).arg(count), 8.0, footer_colour);
        }
        numbered.save(numbered_path, pdf::SaveOptions{.garbage = 3, .compress = true});
    }
    // Reached only when both passes have succeeded. An exception before this point leaves an
    // existing target as it was.
    rename_over(numbered_path, target);
}

QString export_single_report(const ProjectRow& project, const QString& query, const std::vector<ResultView>& results,
                             const QString& output_path, const SemanticExportOptions& options)
{
    const QString locale = project.locale();
    const QStringList entries =
        SemanticExportManager::_selected_bibliography(project.id, selected_source_ids(results, project.id));
    // An empty model code in the options makes this fall back to the model stored for the project.
    const SemanticExportManager::ModelMetadata model =
        SemanticExportManager::_export_model_metadata(project.id, options.model_code, options.model_revision);
    const QString refinement = SemanticExportManager::_refinement_summary_html(
        locale, options.refinement_query, options.base_result_count, options.refined_result_count,
        options.exported_result_count, static_cast<qint64>(results.size()));

    QString body = QStringLiteral("<h1>%1</h1>\n").arg(esc(display_name(project, locale)));
    body += summary_html(locale, query, refinement, model);
    int number = 0;
    for (const ResultView& result : results)
        body += result_html(locale, result, ++number, "h2");
    body += QStringLiteral("<h1>%1</h1>\n")
                .arg(esc(heading_text(normalize_style_code(project.citation_format), locale)));
    body += references_html(entries, locale);

    // The check comes before prepare_target, so a refused path doesn't leave a newly created
    // folder behind.
    SemanticExportManager::_assert_safe_output_target(output_path);
    const QString target = prepare_target(output_path);
    story_to_pdf(document_html(body), SINGLE_PROJECT_CSS, target);
    return target;
}

QString export_scoped_report(const ProjectRow& given, const QString& query, const std::vector<ResultView>& results,
                             const QString& output_path, const SemanticExportOptions& options)
{
    const QString locale = given.locale();
    // Keeps the projects in order of first appearance, which the map can't do because it sorts by
    // id. For results of projects 7, 3, 7 the order is 7, 3, and group 7 holds two results.
    QList<qint64> order;
    // The groups hold pointers into the caller's results, which must stay unchanged until the body
    // is built.
    std::map<qint64, std::vector<const ResultView*>> groups;
    for (const ResultView& result : results) {
        if (!groups.contains(result.project_id))
            order << result.project_id;
        groups[result.project_id].push_back(&result);
    }
    std::vector<ProjectRow> projects;
    // The project already read is reused, and the others are loaded now. An id without a project
    // row ends the export before any file or folder is created.
    for (const qint64 id : order)
        projects.push_back(id == given.id ? given : require_project(id));

    const SemanticExportManager::ModelMetadata model =
        SemanticExportManager::_export_model_metadata(given.id, options.model_code, options.model_revision);
    const QString refinement = SemanticExportManager::_refinement_summary_html(
        locale, options.refinement_query, options.base_result_count, options.refined_result_count,
        options.exported_result_count, static_cast<qint64>(results.size()));

    QString body = QStringLiteral("<h1>%1</h1>\n")
                       .arg(esc(formats::common::term(locale, QStringLiteral("semantic_matches"),
                                                      QStringLiteral("Semantic matches"))));
    body += summary_html(locale, query, refinement, model);
    // Numbering runs on across projects. With two results in the first project and one in the
    // second, the second project's result is number 3.
    int number = 0;
    for (const ProjectRow& project : projects) {
        body += QStringLiteral("<h2>%1</h2>\n").arg(esc(display_name(project, locale)));
        for (const ResultView* result : groups[project.id])
            body += result_html(locale, *result, ++number, "h3");
    }
    body += QStringLiteral("<h1>%1</h1>\n")
                .arg(esc(formats::common::term(locale, QStringLiteral("bibliography"), QStringLiteral("Bibliography"))));
    for (const ProjectRow& project : projects) {
        // Heading and entries follow each project's own style and language, while the project name
        // and the text for an empty list use the language of the report.
        const QString heading = heading_text(normalize_style_code(project.citation_format), project.locale());
        body += QStringLiteral("<h2>%1</h2>\n").arg(esc(display_name(project, locale) + QStringLiteral(" - ") + heading));
        // Each project gets its own list, so IEEE numbers start again at 1 under each project
        // heading.
        body += references_html(
            SemanticExportManager::_selected_bibliography(project.id, selected_source_ids(results, project.id)),
            locale);
    }

    SemanticExportManager::_assert_safe_output_target(output_path);
    const QString target = prepare_target(output_path);
    story_to_pdf(document_html(body), MULTI_PROJECT_CSS, target);
    return target;
}

} // namespace

// A code given by the caller wins over the stored one, and the database is then not read at all.
// In that case an empty revision stays empty and isn't filled from the stored state, which may
// describe another model.
SemanticExportManager::ModelMetadata SemanticExportManager::_export_model_metadata(qint64 project_id,
                                                                                   const QString& model_code,
                                                                                   const QString& model_revision)
{
    QString code = text::strip(model_code);
    QString revision = text::strip(model_revision);
    if (code.isEmpty()) {
        const auto connection = DatabaseManager::connect();
        const std::optional<Row> row =
            connection
                ->execute(QStringLiteral("SELECT model_code, model_revision FROM semantic_project_state "
                                         "WHERE project_id = ?"),
                          {project_id})
                .fetchone();
        if (row) {
            code = text::strip(row->value(QStringLiteral("model_code")).toString());
            // A revision passed without a code is kept, and only the code is taken from the
            // database.
            if (revision.isEmpty())
                revision = text::strip(row->value(QStringLiteral("model_revision")).toString());
        }
    }
    ModelMetadata metadata;
    metadata.revision = revision;
    // Without a code from either place the label keeps its default value, and only the revision is
    // filled in.
    if (code.isEmpty())
        return metadata;
    metadata.label = code;
    // A code that is not among the known models is shown as it is instead of failing the export.
    if (const std::optional<SemanticModelCode> known = semantic_model_code_from_string(code))
        metadata.label = model_spec(*known).display_name;
    return metadata;
}

// Builds the lines about a refined search, or nothing when no refinement was made. The HTML ends
// in a line break so that another line can follow directly; a caller that puts it last has to cut
// that break off.
QString SemanticExportManager::_refinement_summary_html(const QString& locale, const QString& refinement_query,
                                                        std::optional<qint64> base_result_count,
                                                        std::optional<qint64> refined_result_count,
                                                        std::optional<qint64> exported_result_count,
                                                        qint64 result_count)
{
    const QString refinement = text::strip(refinement_query);
    if (refinement.isEmpty())
        return {};
    QStringList lines;
    lines << labelled(locale, QStringLiteral("semantic_refinement"), QStringLiteral("Refinement"), esc(refinement));
    if (base_result_count || refined_result_count) {
        const qint64 base = std::max<qint64>(0, base_result_count.value_or(0));
        // A missing refined count falls back to the number of results at hand, a missing base
        // count to 0, and negative counts are raised to 0. Refined 12 of base 40 is shown as "12 /
        // 40".
        const qint64 refined = std::max<qint64>(0, refined_result_count.value_or(result_count));
        lines << labelled(locale, QStringLiteral("semantic_refined_results"), QStringLiteral("Refined results"),
                          QStringLiteral("%1 / %2").arg(refined).arg(base));
    }
    const qint64 exported = std::max<qint64>(0, exported_result_count.value_or(result_count));
    lines << labelled(locale, QStringLiteral("semantic_exported_results"), QStringLiteral("Exported results"),
                      QString::number(exported));
    return lines.join(QStringLiteral("<br/>")) + QStringLiteral("<br/>");
}

// Throws if the path is a project's source file or belongs to the application's storage. The final
// rename would replace such a file, so this has to run before anything is prepared at the target.
void SemanticExportManager::_assert_safe_output_target(const QString& output_path)
{
    if (ExportManager::_is_source_file_target(output_path))
        throw SemanticExportError(SOURCE_TARGET_MESSAGE);
    if (ExportManager::_is_storage_file_target(output_path))
        throw SemanticExportError(ExportManager::_storage_target_message(output_path));
}

// Formats the entries of the given sources in the project's citation style. The order of
// source_ids matters only for IEEE; the other styles keep the order in which the sources were
// collected.
QStringList SemanticExportManager::_selected_bibliography(qint64 project_id, const QList<qint64>& source_ids)
{
    if (source_ids.isEmpty())
        return {};
    const std::optional<ProjectRow> project = read_project(project_id);
    if (!project)
        return {};
    const QString style = normalize_style_code(project->citation_format);
    const QString locale = project->locale();

    const QSet<qint64> wanted(source_ids.begin(), source_ids.end());
    std::vector<Json> sources;
    for (Json& record : BibliographyGenerator::_collect_sources(project_id, locale, true)) {
        const std::optional<qint64> id = integer_of(record, "id");
        if (id && wanted.contains(*id))
            sources.push_back(std::move(record));
    }
    // IEEE numbers follow the order in which sources first appear in the results. With source_ids
    // 9, 4 and collected records 4, 9, the sort puts 9 first, and it becomes entry 1.
    if (style == QLatin1String("IEEE")) {
        std::stable_sort(sources.begin(), sources.end(), [&](const Json& left, const Json& right) {
            return source_ids.indexOf(integer_of(left, "id").value_or(0))
                   < source_ids.indexOf(integer_of(right, "id").value_or(0));
        });
    }

    // Computed after filtering, so the year suffixes depend on the selected sources alone and not
    // on the rest of the project's library. Only the APA and Chicago author-date branches use
    // them.
    const QHash<qint64, QString> suffixes = BibliographyGenerator::_year_suffixes_for_style(style, sources);

    QStringList entries;
    // Counted from 1 and passed on only in the IEEE branch, where it is the entry's number. It has
    // to follow the sort above.
    int position = 0;
    for (const Json& record : sources) {
        ++position;
        const QString suffix = suffixes.value(integer_of(record, "id").value_or(0));
        if (style == QLatin1String("APA7"))
            entries << formats::APA7Engine::format_bibliography(record, suffix);
        else if (style == QLatin1String("MLA9"))
            entries << formats::MLA9Engine::format_bibliography(record);
        else if (style == QLatin1String("CHICAGO18AD"))
            entries << formats::Chicago18AuthorDateEngine::format_bibliography(record, suffix, false, locale);
        else if (style == QLatin1String("CHICAGO18NB"))
            entries << formats::Chicago18NotesBibliographyEngine::format_bibliography(record, false, locale);
        else
            entries << formats::IEEEEngine::format_bibliography(record, Json(position), false, locale);
    }
    return entries;
}

QString SemanticExportManager::export_report(qint64 project_id, const QString& query, const std::vector<Json>& results,
                                             const QString& output_path, const SemanticExportOptions& options)
{
    // Tested before the database is read, and also because all_of is true for an empty list, which
    // would pass for a single-project report.
    if (results.empty())
        throw SemanticExportError(NO_RESULTS_MESSAGE);
    const std::vector<ResultView> views = views_of(results, project_id);
    // True only if each result belongs to the given project. Results that all come from one other
    // project therefore still get the grouped report, which names that project.
    const bool single = std::all_of(views.begin(), views.end(),
                                    [&](const ResultView& view) { return view.project_id == project_id; });
    const ProjectRow project = require_project(project_id);
    if (!single)
        return export_scoped_report(project, query, views, output_path, options);
    return export_single_report(project, query, views, output_path, options);
}

QString SemanticExportManager::export_report(qint64 project_id, const QString& query,
                                             const std::vector<semantic_search::SemanticSearchResult>& results,
                                             const QString& output_path, const SemanticExportOptions& options)
{
    return export_report(project_id, query, dicts_of(results), output_path, options);
}

QString SemanticExportManager::export_matching_pages(qint64 project_id, const QString& query,
                                                     const std::vector<Json>& results, const QString& output_path,
                                                     const SemanticExportOptions& options)
{
    const ProjectRow project = require_project(project_id);
    const QString locale = project.locale();
    const ModelMetadata model = _export_model_metadata(project_id, options.model_code, options.model_revision);

    struct PageRef {
        qint64 project_id;
        qint64 source_id;
        qint64 page_number;
        QString source_title;
    };
    std::vector<PageRef> pages;
    std::set<std::tuple<qint64, qint64, qint64>> seen;
    int omitted = 0;
    // Five results, two on the same page and one without a page, give three pages and one omitted
    // result. A repeated page isn't counted as omitted.
    for (const ResultView& result : views_of(results, project_id)) {
        if (!result.source_id || !result.page_number) {
            ++omitted;
            continue;
        }
        // The set removes repeats while the vector keeps the order of the results. The title shown
        // for a page is that of the first result found on it.
        if (seen.insert({result.project_id, *result.source_id, *result.page_number}).second)
            pages.push_back({result.project_id, *result.source_id, *result.page_number, result.source_title});
    }
    if (pages.empty())
        throw SemanticExportError(NO_PAGES_MESSAGE);

    _assert_safe_output_target(output_path);
    const QString target = prepare_target(output_path);
    const QString temporary = temporary_beside(target, fresh_token(), QStringLiteral(".tmp.pdf"));
    // Declared before the PDF writer below, so the writer is destroyed first and the temporary
    // file is deleted after it.
    const TemporaryFiles cleanup({temporary});

    QString cover = QStringLiteral("<div style=\"font-family:sans-serif;padding:38px\">");
    cover += QStringLiteral("<h1 style=\"color:#3730a3\">%1</h1>")
                 .arg(esc(formats::common::term(locale, QStringLiteral("semantic_matches"), QStringLiteral("Semantic matches"))
                          + QStringLiteral(" - ") + project.name));
    cover += QStringLiteral("<p>%1</p>")
                 .arg(labelled(locale, QStringLiteral("semantic_query"), QStringLiteral("Semantic query"), esc(query)));
    QString refinement = _refinement_summary_html(locale, options.refinement_query, options.base_result_count,
                                                  options.refined_result_count, options.exported_result_count,
                                                  static_cast<qint64>(results.size()));
    if (!refinement.isEmpty()) {
        // The refinement is the last thing in its paragraph here, so the trailing line break is
        // cut off by its exact length.
        refinement.chop(QStringLiteral("<br/>").size());
        cover += QStringLiteral("<p>%1</p>").arg(refinement);
    }
    cover += QStringLiteral("<p>%1<br/>%2</p>")
                 .arg(labelled(locale, QStringLiteral("model"), QStringLiteral("Model"), esc(model.label)),
                      labelled(locale, QStringLiteral("revision"), QStringLiteral("Revision"), esc(model.revision)));
    // Translated texts carry the marker "{count}", so each language can place the number where it
    // belongs. The number is put in first and the whole sentence escaped afterwards.
    const auto count_text = [&](const QString& key, const QString& fallback, qint64 count) {
        QString pattern = formats::common::term(locale, key, fallback);
        return QStringLiteral("<p>%1</p>")
            .arg(esc(pattern.replace(QStringLiteral("{count}"), QString::number(count))));
    };
    cover += count_text(QStringLiteral("unique_original_pages"), QStringLiteral("{count} unique original pages are included."),
                        static_cast<qint64>(pages.size()));
    if (omitted > 0)
        cover += count_text(QStringLiteral("note_results_omitted"),
                            QStringLiteral("{count} note-only results were omitted because they have no PDF page."),
                            omitted);
    cover += QStringLiteral("</div>");

    pdf::PdfWriter output;
    output.append_html_page(cover, QString(), pdf::A4_PAGE_SIZE, COVER_BOX);

    // Names are looked up once for each project, before any source is opened. A project that no
    // longer exists ends the export here.
    QHash<qint64, QString> project_names;
    for (const PageRef& page : pages)
        if (!project_names.contains(page.project_id))
            project_names.insert(page.project_id,
                                 page.project_id == project.id ? project.name : require_project(page.project_id).name);

    std::vector<pdf::OutlineEntry> outline;
    outline.push_back({1,
                       project.name.isEmpty() ? formats::common::term(locale, QStringLiteral("semantic_matches"),
                                                                      QStringLiteral("Semantic matches"))
                                              : project.name,
                       0});

    // A source is opened once: its page count, or none when it has no row or cannot be opened.
    QHash<qint64, std::optional<std::pair<QString, int>>> opened;
    const auto connection = DatabaseManager::connect();
    const QString page_term = formats::common::term(locale, QStringLiteral("page"), QStringLiteral("Page"));
    for (const PageRef& page : pages) {
        if (!opened.contains(page.source_id)) {
            std::optional<std::pair<QString, int>> source;
            const std::optional<Row> row =
                connection->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {page.source_id})
                    .fetchone();
            const QString file_path = row ? row->value(0).toString() : QString();
            if (!file_path.isEmpty()) {
                try {
                    source = std::make_pair(file_path, output.source_page_count(file_path));
                } catch (const pdf::PdfError&) {
                    // A missing or unreadable source leaves its pages out; the cover already
                    // counts what was selected.
                }
            }
            opened.insert(page.source_id, source);
        }
        const std::optional<std::pair<QString, int>>& source = opened.value(page.source_id);
        // Skips pages beyond the end of the file as it is now, for example a stored page 10 in a
        // file of 10 pages, whose last index is 9. It also makes the casts to int below lossless,
        // since the page is not negative and is smaller than an int.
        if (!source || page.page_number >= source->second)
            continue;
        output.append_pages(source->first, static_cast<int>(page.page_number), static_cast<int>(page.page_number));
        outline.push_back({1,
                           QStringLiteral("%1 - %2 - %3 %4")
                               .arg(project_names.value(page.project_id), page.source_title, page_term)
                               .arg(page.page_number + 1),
                           output.page_count() - 1});
    }
    output.close_sources();
    // The cover is always one page, so a count of 1 means that no original page was added. The
    // exception comes before the save and leaves an existing target untouched.
    if (output.page_count() <= 1)
        throw SemanticExportError(NO_PAGE_OPENED_MESSAGE);
    output.set_outline(outline);
    output.save(temporary, pdf::SaveOptions{.garbage = 3, .compress = true});
    rename_over(temporary, target);
    return target;
}

QString SemanticExportManager::export_matching_pages(qint64 project_id, const QString& query,
                                                     const std::vector<semantic_search::SemanticSearchResult>& results,
                                                     const QString& output_path, const SemanticExportOptions& options)
{
    return export_matching_pages(project_id, query, dicts_of(results), output_path, options);
}

} // namespace velmoran
