#include "core/export_manager.h"

#include "app_paths.h"
#include "core/bibliography_generator.h"
#include "core/citation_styles.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "core/page_locator.h"
#include "core/startup_sweep.h"
#include "database/db_manager.h"
#include "formats/common.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace velmoran {

namespace {

const Logger export_manager_log(QStringLiteral("core.export_manager"));

const QString SOURCE_FILE_TARGET_MESSAGE =
    QStringLiteral("The export target is a Velmoran source file. Choose a different path.");

struct Terms {
    QString language;
    QString get(const QString& key, const QString& fallback) const
    {
        return formats::common::term(language, key, fallback);
    }
};

// Outside text in Markdown: `<`, `>` and `&` become entities, so no tag, comment or autolink of
// it reaches a renderer (CommonMark passes raw HTML through) and an entity it holds reads as
// written; a backslash goes before every other character that opens something: links and images
// (`[`, `]`), code spans (`` ` ``), emphasis (`*`, `_`) and a backslash itself. Marks that act
// only at the start of a line are left to markdown_lines_escaped.
//
// An engine's entry (`entry`) keeps its asterisks of italics, and with them every asterisk and
// underscore, which cannot be told from its marks; its brackets ("[1]", "[Computer software]")
// stay too, but for a closing one right before "(", "[" or ":": only there can a link, an image
// or a link definition form.
QString markdown_escaped(const QString& value, bool entry)
{
    QString out;
    out.reserve(value.size() + value.size() / 8);
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        bool marked = false;
        switch (c.unicode()) {
        case u'&':
            out += QStringLiteral("&amp;");
            continue;
        case u'<':
            out += QStringLiteral("&lt;");
            continue;
        case u'>':
            out += QStringLiteral("&gt;");
            continue;
        case u'\\':
        case u'`':
            marked = true;
            break;
        case u'*':
        case u'_':
        case u'[':
            marked = !entry;
            break;
        case u']':
            marked = !entry
                     || (i + 1 < value.size() && QStringView(u"([:").contains(value.at(i + 1)));
            break;
        default:
            break;
        }
        if (marked)
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

// Where a value of outside text stands in the report, which decides which of its lines start a
// line and which start a block.
enum class Placement {
    own_line,    // opens its line (a passage, a note, an entry)
    heading,     // after "## " or "### ": its later lines follow a heading, so each may open a block
    after_label, // after "Tags: " or "Page: ": its later lines continue that line's paragraph
};

bool is_blank(QStringView line)
{
    return std::all_of(line.begin(), line.end(), [](QChar c) { return c == u' ' || c == u'\t'; });
}

struct Indent {
    int columns = 0; // a tab reaches the next multiple of four
    qsizetype length = 0;
};

Indent leading_indent(QStringView line)
{
    Indent indent;
    for (; indent.length < line.size(); ++indent.length) {
        const QChar c = line.at(indent.length);
        if (c == u' ')
            indent.columns += 1;
        else if (c == u'\t')
            indent.columns += 4 - indent.columns % 4;
        else
            break;
    }
    return indent;
}

// Where a backslash keeps the start of `line` (its indentation removed) from opening a block, or
// -1 when nothing there would: an ATX heading, a fence of tildes (backquotes are escaped inline), a
// bullet, a thematic break, a setext underline, a number opening an ordered list, and a table's
// rows (a leading "|", or a delimiter row, which is what makes a table of the line above it).
// HTML blocks and quotes need nothing here: "<" and ">" are already entities.
qsizetype block_mark_at(QStringView line)
{
    static const QRegularExpression opener(QStringLiteral(
        "^(?:#{1,6}(?:[ \\t]|$)|~{3}|[-+*](?:[ \\t]|$)"
        "|(?:-[ \\t]*){3,}$|(?:\\*[ \\t]*){3,}$|(?:_[ \\t]*){3,}$|(?:=+|-+)[ \\t]*$|\\|"
        "|:?-+:?[ \\t]*(?:\\|[ \\t]*:?-+:?[ \\t]*)*\\|?[ \\t]*$)"));
    static const QRegularExpression ordered(QStringLiteral("^[0-9]{1,9}([.)])(?:[ \\t]|$)"));
    if (opener.match(line).hasMatch())
        return 0;
    if (const auto number = ordered.match(line); number.hasMatch())
        return number.capturedStart(1);
    return -1;
}

// Outside text, already escaped inline, set so that every line of it stays a line of text: a
// line that starts a line of the report gets a backslash before a mark that would open a block,
// and one that would open an indented code block (which shows escapes and entities as typed)
// loses its indentation, as a paragraph's line does when read. Line ends become "\n", since a
// lone "\r" ends a line in Markdown too. Ordinary lines are kept as they are.
QString markdown_lines_escaped(const QString& value, Placement placement)
{
    static const QRegularExpression line_end(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = value.split(line_end);
    bool block_start = placement != Placement::after_label;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString& line = lines[i];
        const bool blank = is_blank(line);
        if (!blank && (i > 0 || placement == Placement::own_line)) {
            Indent indent = leading_indent(line);
            if (indent.columns >= 4 && block_start) {
                line.remove(0, indent.length);
                indent = {};
            }
            // Indented further, the line continues a paragraph and no mark of it acts.
            if (indent.columns < 4) {
                if (const qsizetype at = block_mark_at(QStringView(line).mid(indent.length)); at >= 0)
                    line.insert(indent.length + at, QLatin1Char('\\'));
            }
        }
        block_start = blank || (i == 0 && placement == Placement::heading);
    }
    return lines.join(QLatin1Char('\n'));
}

struct Report {
    bool markdown = true;
    Terms terms;
    QString style;

    QString heading(const QString& title) const { return markdown ? QStringLiteral("## ") + title : title; }
    QString item_heading(const QString& title) const
    {
        if (!markdown)
            return title;
        // A run of "#" that ends a heading's line closes the heading, and a reader drops it.
        static const QRegularExpression closing(QStringLiteral("(?:^|[ \\t])(#+)[ \\t]*$"));
        QString line = title;
        const qsizetype end = line.indexOf(QLatin1Char('\n'));
        if (const auto run = closing.match(QStringView(line).left(end < 0 ? line.size() : end)); run.hasMatch())
            line.insert(run.capturedStart(1), QLatin1Char('\\'));
        return QStringLiteral("### ") + line;
    }
    // Text from a source's record, a passage, a note or the user: as it is in plain text, never
    // markup of its own in Markdown.
    QString outside(const QString& value, Placement placement) const
    {
        return markdown ? markdown_lines_escaped(markdown_escaped(value, false), placement) : value;
    }
    // A passage after "> ": every line of it marked, a blank one too, so that the quote holds all
    // of it.
    QString quoted(const QString& value) const
    {
        if (!markdown)
            return value;
        QStringList lines = outside(value, Placement::own_line).split(QLatin1Char('\n'));
        for (QString& line : lines)
            line = is_blank(line) ? QStringLiteral(">") : QStringLiteral("> ") + line;
        return lines.join(QLatin1Char('\n'));
    }
    // A citation or bibliography text of the engines: Markdown reads their asterisks as italics,
    // plain text would show them. The record's text inside it is escaped as an entry.
    QString citation_text(const QString& plain, Placement placement) const
    {
        return markdown ? markdown_lines_escaped(markdown_escaped(plain, true), placement)
                        : formats::common::without_italic_marks(plain);
    }
    QString source_title(const QVariant& title) const
    {
        const QString value = title.isNull() ? QString() : title.toString();
        return value.isEmpty() ? terms.get(QStringLiteral("untitled_source"), QStringLiteral("Untitled source"))
                               : outside(value, Placement::heading);
    }
    QString tags_line(const QVariant& raw) const
    {
        const QStringList tags = LibraryManager::_parse_tags(raw);
        if (tags.isEmpty())
            return {};
        return terms.get(QStringLiteral("tags"), QStringLiteral("Tags")) + QStringLiteral(": ")
               + outside(tags.join(QStringLiteral(", ")), Placement::after_label);
    }
};

QString finish_section(const QStringList& lines)
{
    return text::rstrip(lines.join(QLatin1Char('\n')));
}

QString text_section(const Report& report, const QString& title, const QString& body)
{
    return finish_section({report.heading(title), text::strip(body)});
}

// The page of a citation: its locator when that parses, else its stored page number.
QString citation_page(const Row& row)
{
    const auto page = page_locator_value(LocatorInput(row.value(QStringLiteral("page_locator"))),
                                         LocatorInput(row.value(QStringLiteral("page_number"))));
    if (!page)
        return {};
    if (const auto number = text::parse_int(*page))
        return QString::number(*number);
    return text::strip(*page);
}

QString citations_section(const Report& report, const QString& title, const std::vector<Row>& rows)
{
    const CitationStyleSpec& spec = get_style_spec(report.style);
    const bool notes = report.style == QLatin1String("CHICAGO18NB");
    QStringList lines{report.heading(title)};
    for (const Row& row : rows) {
        lines << report.item_heading(report.source_title(row.value(QStringLiteral("title"))));
        lines << report.quoted(text::strip(row.value(QStringLiteral("copied_text")).toString()));
        const QString cited = text::strip(row.value(spec.citation_field).toString());
        if (!cited.isEmpty()) {
            const QVariant& number = row.value(QStringLiteral("chicago18nb_note_number"));
            if (notes && !number.isNull() && number.toLongLong() != 0)
                lines << QString::number(number.toLongLong()) + QStringLiteral(". ")
                             + report.citation_text(cited, Placement::after_label);
            else
                lines << report.citation_text(cited, Placement::own_line);
        }
        const QString page = citation_page(row);
        if (!page.isEmpty())
            lines << report.terms.get(QStringLiteral("page"), QStringLiteral("Page")) + QStringLiteral(": ")
                         + report.outside(page, Placement::after_label);
        const QString tags = report.tags_line(row.value(QStringLiteral("tags")));
        if (!tags.isEmpty())
            lines << tags;
        lines << QString();
    }
    return finish_section(lines);
}

// Highlights and sticky notes: one item per row, titled with the source and the 1-based page.
QString items_section(const Report& report, const QString& title, const std::vector<Row>& rows,
                      const QString& text_column)
{
    const QString page_term = report.terms.get(QStringLiteral("page"), QStringLiteral("Page"));
    QStringList lines{report.heading(title)};
    for (const Row& row : rows) {
        const QVariant& stored_page = row.value(QStringLiteral("page_number"));
        const QString page = stored_page.isNull()
                                 ? QStringLiteral("?")
                                 : QString::number(std::max<qint64>(stored_page.toLongLong(), 0) + 1);
        lines << report.item_heading(report.source_title(row.value(QStringLiteral("title"))) + QStringLiteral(" - ")
                                     + page_term + QLatin1Char(' ') + page);
        lines << report.outside(text::strip(row.value(text_column).toString()), Placement::own_line);
        const QString tags = report.tags_line(row.value(QStringLiteral("tags")));
        if (!tags.isEmpty())
            lines << tags;
        lines << QString();
    }
    return finish_section(lines);
}

QString header(const Report& report, const QString& name)
{
    const QString project = name.isEmpty()
                                ? report.terms.get(QStringLiteral("untitled_project"), QStringLiteral("Untitled Project"))
                                : report.outside(name, Placement::heading);
    const QString title =
        project + QStringLiteral(" - ") + report.terms.get(QStringLiteral("research_notes"), QStringLiteral("Research Notes"));
    return QStringList{
        report.markdown ? QStringLiteral("# ") + title : title,
        report.terms.get(QStringLiteral("exported"), QStringLiteral("Exported")) + QStringLiteral(": ")
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
        report.terms.get(QStringLiteral("citation_format"), QStringLiteral("Citation Format")) + QStringLiteral(": ")
            + get_style_spec(report.style).label,
        // Right under a line of text "---" would underline it as a heading: the empty line keeps
        // it the rule it is meant to be.
        report.markdown ? QStringLiteral("\n---") : QString(40, QLatin1Char('-')),
    }
        .join(QLatin1Char('\n'));
}

const QString CITATION_COLUMNS = QStringLiteral(
    "s.title AS title, c.id AS id, c.copied_text AS copied_text, c.page_number AS page_number, "
    "c.page_locator AS page_locator, c.apa7_inline AS apa7_inline, c.mla9_inline AS mla9_inline, "
    "c.chicago18ad_inline AS chicago18ad_inline, c.chicago18nb_note AS chicago18nb_note, "
    "c.chicago18nb_note_number AS chicago18nb_note_number, c.ieee_inline AS ieee_inline, ps.tags AS tags");

std::vector<Row> read_citations(LoggingConnection& connection, qint64 project_id, bool notes)
{
    const QString order = notes ? QStringLiteral("c.id")
                                : QStringLiteral("LOWER(COALESCE(s.title, '')), COALESCE(c.page_number, 0), c.id");
    return connection
        .execute(QStringLiteral("SELECT ") + CITATION_COLUMNS
                     + QStringLiteral(" FROM citations c JOIN project_sources ps ON ps.id = c.project_source_id "
                                      "JOIN sources s ON s.id = ps.source_id WHERE ps.project_id = ? ORDER BY ")
                     + order,
                 {project_id})
        .fetchall();
}

// `table` and `text_column` are fixed names of this file, never outside text.
std::vector<Row> read_items(LoggingConnection& connection, qint64 project_id, const QString& table,
                            const QString& text_column)
{
    return connection
        .execute(QStringLiteral("SELECT s.title AS title, i.page_number AS page_number, i.%2 AS %2, ps.tags AS tags "
                                "FROM %1 i JOIN project_sources ps ON ps.id = i.project_source_id "
                                "JOIN sources s ON s.id = ps.source_id WHERE ps.project_id = ? "
                                "ORDER BY LOWER(COALESCE(s.title, '')), COALESCE(i.page_number, 0), i.id")
                     .arg(table, text_column),
                 {project_id})
        .fetchall();
}

bool is_markdown(const QString& format)
{
    const QString value = text::lower(text::strip(format));
    return value.isEmpty() || value == QLatin1String("md") || value == QLatin1String("markdown");
}

// Returns false for a project that does not exist; throws for every failure.
bool write_report(qint64 project_id, const QString& format, const ExportOptions& options, const QString& output_path)
{
    const auto connection = DatabaseManager::connect();
    const auto project =
        connection
            ->execute(QStringLiteral("SELECT id, name, citation_format, project_language FROM projects WHERE id = ?"),
                      {project_id})
            .fetchone();
    if (!project)
        return false;

    Report report;
    report.markdown = is_markdown(format);
    report.style = normalize_style_code(project->value(QStringLiteral("citation_format")).toString());
    const QString language = project->value(QStringLiteral("project_language")).toString();
    report.terms.language = language.isEmpty() ? QStringLiteral("en") : language;
    const bool notes_style = report.style == QLatin1String("CHICAGO18NB");

    QString bibliography;
    if (options.bibliography) {
        const QString text =
            report.citation_text(text::strip(BibliographyGenerator::generate(project_id)), Placement::own_line);
        if (!text.isEmpty()) {
            bibliography = text_section(
                report, report.terms.get(get_style_spec(report.style).heading_term, QStringLiteral("Bibliography")),
                text);
        }
    }

    QString citations;
    if (options.citation_history) {
        const std::vector<Row> rows = read_citations(*connection, project_id, notes_style);
        if (!rows.empty()) {
            const QString title = notes_style ? report.terms.get(QStringLiteral("notes"), QStringLiteral("Notes"))
                                              : report.terms.get(QStringLiteral("citations"), QStringLiteral("Citations"));
            citations = citations_section(report, title, rows);
        }
    }
    QString highlights;
    if (options.highlights) {
        const auto rows =
            read_items(*connection, project_id, QStringLiteral("highlights"), QStringLiteral("highlighted_text"));
        if (!rows.empty()) {
            highlights = items_section(report, report.terms.get(QStringLiteral("highlights"), QStringLiteral("Highlights")),
                                       rows, QStringLiteral("highlighted_text"));
        }
    }
    QString sticky_notes;
    if (options.pdf_notes) {
        const auto rows = read_items(*connection, project_id, QStringLiteral("notes"), QStringLiteral("note_text"));
        if (!rows.empty()) {
            sticky_notes = items_section(report, report.terms.get(QStringLiteral("pdf_notes"), QStringLiteral("PDF Notes")),
                                         rows, QStringLiteral("note_text"));
        }
    }
    QString note;
    if (options.project_notes) {
        const QString content = LibraryManager::get_project_note(project_id);
        if (!text::strip(content).isEmpty())
            note = text_section(report, report.terms.get(QStringLiteral("project_notes"), QStringLiteral("Project Notes")),
                                report.outside(content, Placement::own_line));
    }

    const QStringList ordered = notes_style ? QStringList{citations, bibliography, highlights, sticky_notes, note}
                                            : QStringList{bibliography, citations, highlights, sticky_notes, note};
    QStringList parts{header(report, project->value(QStringLiteral("name")).toString())};
    for (const QString& section : ordered) {
        if (!section.isEmpty())
            parts << section;
    }
    const QString content = text::strip(parts.join(QStringLiteral("\n\n"))) + QLatin1Char('\n');

    if (ExportManager::_is_source_file_target(output_path))
        throw Error(SOURCE_FILE_TARGET_MESSAGE);
    ExportManager::_atomic_write_text(output_path, content);
    return true;
}

QString export_expand_home(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")) || path.startsWith(QLatin1String("~\\")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// The absolute path with every link of its existing part resolved; the part that does not exist
// yet is appended as written, with "." and ".." folded.
QString export_resolved_path(const QString& path)
{
    QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(export_expand_home(path)));
    QStringList missing;
    QString existing = absolute;
    while (!existing.isEmpty()) {
        const QFileInfo info(existing);
        if (info.exists()) {
            const QString canonical = info.canonicalFilePath();
            if (!canonical.isEmpty()) {
                existing = canonical;
                break;
            }
        }
        const QString parent = info.path();
        if (parent == existing)
            break;
        missing.prepend(info.fileName());
        existing = parent;
    }
    QString result = existing;
    for (const QString& part : missing)
        result = QDir(result).filePath(part);
    result = QDir::cleanPath(result);
#ifdef Q_OS_WIN
    result = result.toLower();
#endif
    return result;
}

// The path as the system follows it: ".." steps back from where a link led, not from the link's
// own folder.
QString export_physical_path(const QString& path)
{
    return fs::resolve_existing_part(QDir::current().absoluteFilePath(export_expand_home(path)));
}

// Where a write to `path` may land: the path with ".." folded before links are followed (as the
// writer names the file) and as the system walks it.
QStringList export_landing_paths(const QString& path)
{
    QStringList paths{export_resolved_path(path)};
    const QString physical = export_physical_path(path);
    if (!paths.contains(physical))
        paths << physical;
    return paths;
}

bool lies_in(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Whether a write landing at the resolved path `resolved` reaches the storage root's own files.
bool reaches_storage_file(const QString& resolved, const RuntimePaths& paths)
{
    const QString database = export_resolved_path(paths.db_path);
    for (const QString& own : {database, database + QStringLiteral("-wal"), database + QStringLiteral("-shm"),
                               database + QStringLiteral("-journal"), export_resolved_path(paths.settings_path)})
        if (resolved == own)
            return true;
    if (lies_in(resolved, export_resolved_path(paths.library_dir)))
        return true;
    // The exports folder lies in the data folder and is where exports go by default. Only the
    // folder itself is exempt, never where a link in its place leads (a resolved path passes
    // through no link): a link to the data folder would otherwise open it all to exports.
    const QFileInfo exports(paths.exports_dir);
    const QString exempt = QDir(export_resolved_path(exports.absolutePath())).filePath(exports.fileName());
    if (lies_in(resolved, exempt))
        return false;
    for (const QString& folder : {paths.data_dir, paths.config_dir, paths.logs_dir})
        if (lies_in(resolved, export_resolved_path(folder)))
            return true;
    return false;
}

} // namespace

bool ExportManager::export_project(qint64 project_id, const QString& format, const ExportOptions& options,
                                   const QString& output_path)
{
    try {
        if (!write_report(project_id, format, options, output_path))
            return false;
    } catch (const std::exception& e) {
        export_manager_log.exception(LogLevel::Error,
                         QStringLiteral("Project export failed for project_id=%1 output=%2").arg(project_id).arg(output_path),
                         e);
        return false;
    }
    export_manager_log.info(QStringLiteral("Project export saved to %1").arg(output_path));
    return true;
}

bool ExportManager::export_project(qint64 project_id, const QString& format, const QVariantMap& options,
                                   const QString& output_path)
{
    return export_project(project_id, format, ExportOptions::from_map(options), output_path);
}

void ExportManager::_atomic_write_text(const QString& target, const QString& content)
{
    // Every export passes here: the program's own files are never an export's target.
    if (_is_storage_file_target(target))
        throw Error(_storage_target_message(target));
    const QFileInfo info(target);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(folder));
    // The folder is the user's: only a noted temporary is found again after a kill.
    const startup_sweep::NotedTemporary temporary(get_paths(), info.absoluteFilePath());
    fs::write_file_atomic(info.absoluteFilePath(), content.toUtf8(), temporary.path());
}

bool ExportManager::_is_source_file_target(const QString& target)
{
    const QString resolved_target = export_resolved_path(target);
    const std::filesystem::path target_path(resolved_target.toStdU16String());
    std::error_code error;
    const bool target_exists = std::filesystem::exists(target_path, error) && !error;

    const auto connection = DatabaseManager::connect();
    for (const Row& row : connection->execute(QStringLiteral("SELECT file_path FROM sources")).fetchall()) {
        const QVariant& stored = row.value(0);
        if (stored.isNull() || stored.toString().isEmpty())
            continue;
        const QString resolved_source = export_resolved_path(stored.toString());
        if (resolved_source == resolved_target)
            return true;
        if (!target_exists)
            continue;
        const std::filesystem::path source_path(resolved_source.toStdU16String());
        std::error_code source_error;
        if (!std::filesystem::exists(source_path, source_error) || source_error)
            continue;
        std::error_code same_error;
        if (std::filesystem::equivalent(target_path, source_path, same_error) && !same_error)
            return true;
    }
    return false;
}

bool ExportManager::_is_storage_file_target(const QString& target)
{
    const RuntimePaths& paths = get_paths();
    const QStringList landings = export_landing_paths(target);
    for (const QString& resolved : landings)
        if (reaches_storage_file(resolved, paths))
            return true;
    // A hard link elsewhere to one of the storage files reaches the same bytes.
    for (const QString& resolved : landings) {
        struct stat wanted {};
        if (::stat(QFile::encodeName(resolved).constData(), &wanted) != 0 || !S_ISREG(wanted.st_mode)
            || wanted.st_nlink < 2)
            continue;
        for (const QString& folder : {paths.data_dir, paths.config_dir, paths.logs_dir, export_resolved_path(paths.library_dir)}) {
            QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                struct stat info {};
                if (!lies_in(path, paths.exports_dir) && ::lstat(QFile::encodeName(path).constData(), &info) == 0
                    && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
                    return true;
            }
        }
    }
    return false;
}

QString ExportManager::_storage_target_message(const QString& target)
{
    const QString pattern = I18n::instance().t(QStringLiteral("export_target_storage_refused"));
    return text::format_named(pattern, {{QStringLiteral("path"), QDir::toNativeSeparators(target)}}).value_or(pattern);
}

} // namespace velmoran
