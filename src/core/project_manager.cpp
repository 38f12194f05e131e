/*
 * Stores projects in the database and keeps what depends on them in step: rendered citations,
 * cached semantic results, indexes, source files and the active-project setting. The methods that
 * touch the database first flush pending file deletions, then open a connection through
 * DatabaseManager. Changes to several rows run in one guarded transaction that commits inside its
 * callback, and work on caches and files that cannot be rolled back follows it. Rows come back as
 * records through one shared SELECT and one row reader. The active project lives in the settings,
 * not in the database, so deletion has to clear it separately.
 */
#include "core/project_manager.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/bibliography_generator.h"
#include "core/citation_resolver.h"
#include "core/citation_styles.h"
#include "core/file_cleanup.h"
#include "core/language_support.h"
#include "core/log.h"
#include "core/manager_support.h"
#include "core/ocr_search_services.h"
#include "core/semantic_services.h"
#include "database/db_manager.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>

#include <atomic>

namespace velmoran {

namespace {

const Logger project_manager_log(QStringLiteral("core.project_manager"));

using json::Json;
using manager_support::json_to_variant;

// Ends in a blank so that callers can append their own WHERE or ORDER BY. The count is a subquery,
// so a project without sources still yields a row, with a count of 0.
const QString PROJECT_SELECT = QStringLiteral(
    "SELECT p.id, p.name, p.description, p.citation_format, p.project_language, p.created_at, p.updated_at, "
    "(SELECT COUNT(*) FROM project_sources ps WHERE ps.project_id = p.id) AS source_count "
    "FROM projects p ");

// Keeps a database NULL apart from an empty string, which a plain toString() would merge.
std::optional<QString> nullable_text(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

// Reads columns by name, so the names must match the aliases in PROJECT_SELECT.
ProjectRecord project_from_row(const Row& row)
{
    ProjectRecord record;
    record.id = row.value(QStringLiteral("id")).toLongLong();
    record.name = row.value(QStringLiteral("name")).toString();
    record.description = nullable_text(row.value(QStringLiteral("description")));
    record.citation_format = row.value(QStringLiteral("citation_format")).toString();
    record.project_language = row.value(QStringLiteral("project_language")).toString();
    record.created_at = row.value(QStringLiteral("created_at")).toString();
    record.updated_at = row.value(QStringLiteral("updated_at")).toString();
    // The query has no column for this; it repeats the time of the last update.
    record.last_opened_date = record.updated_at;
    record.source_count = row.value(QStringLiteral("source_count")).toLongLong();
    return record;
}

// Both sides of the language comparison in update_project pass through here, so two spellings that
// normalise alike do not count as a change.
QString language_of(const QString& value)
{
    return normalize_citation_language(value, QStringLiteral("en"));
}

// A JSON value read as text the way the normalisers read it.
QString json_as_text(const Json& value)
{
    if (value.is_string())
        return json::to_qstring(value.get<std::string>());
    if (value.is_null())
        return {};
    // Numbers and booleans arrive as their JSON text, so 5 reads as "5"; null has already become
    // an empty string.
    return QString::fromStdString(json::dump(value));
}

// Sums file sizes through all subfolders. A folder that does not exist gives 0, and symbolic links
// are left out so that data stored elsewhere is not counted.
qint64 folder_bytes(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isFile() && !info.isSymLink())
            total += info.size();
    }
    return total;
}

// Copied out of the database before the rows go, because the clean-up needs the id and the path
// after the source's row has been deleted.
struct OrphanedSource {
    qint64 id;
    QString path;
};

// Removes what a deleted source leaves outside its row: analysis cache, search index, then the
// file. Each of the first two steps catches its own exceptions, so a failure in one is logged and
// the next still runs.
void clean_up_orphan(const OrphanedSource& source)
{
    const auto services = ocr_search_services();
    try {
        services->remove_ocr_analysis_cache_for_source(source.path);
    } catch (const std::exception& failure) {
        project_manager_log.exception(LogLevel::Warning,
                         QStringLiteral("Could not remove OCR analysis cache for source_id=%1").arg(source.id), failure);
    }
    try {
        services->remove_source_index(source.id);
    } catch (const std::exception& failure) {
        project_manager_log.exception(LogLevel::Warning,
                         QStringLiteral("Could not remove search index files for source_id=%1").arg(source.id), failure);
    }
    if (source.path.isEmpty() || !QFileInfo::exists(source.path))
        return;
    // Only files within the library folder are deleted; a document that the user keeps elsewhere
    // stays on disk though its row is gone.
    if (!manager_support::is_library_file(source.path)) {
        project_manager_log.warning(QStringLiteral("Kept a source file outside the library folder: %1").arg(source.path));
        return;
    }
    if (!delete_or_queue(source.path))
        project_manager_log.info(QStringLiteral("Source file is locked; queued for deletion on next cleanup: %1").arg(source.path));
}

} // namespace

// Returns the new row's id. Style and language are normalised as in update_project, and a
// description of nothing but white space is stored as NULL.
qint64 ProjectManager::create_project(const QString& name, const QString& description, const QString& citation_format,
                                      const QString& project_language)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    const QString stored_description = text::strip(description);
    const qint64 id =
        db->execute(QStringLiteral("INSERT INTO projects (name, description, citation_format, project_language) "
                                   "VALUES (?, ?, ?, ?)"),
                    {text::strip(name), stored_description.isEmpty() ? QVariant() : QVariant(stored_description),
                     normalize_style_code(citation_format), language_of(project_language)})
            .lastrowid();
    db->commit();
    return id;
}

namespace {
// Atomic because listings_on_main_thread may read the count from another thread while a listing
// raises it.
std::atomic<qint64>& project_manager_main_thread_listings()
{
    static std::atomic<qint64> count{0};
    return count;
}
} // namespace

qint64 ProjectManager::listings_on_main_thread()
{
    return project_manager_main_thread_listings().load();
}

// Lists the most recently updated projects first. CURRENT_TIMESTAMP counts whole seconds, so
// projects updated within the same second are ordered by the higher id.
std::vector<ProjectRecord> ProjectManager::get_all_projects()
{
    if (const QCoreApplication* application = QCoreApplication::instance();
        application && QThread::currentThread() == application->thread())
        ++project_manager_main_thread_listings();
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    std::vector<ProjectRecord> projects;
    for (const Row& row :
         db->execute(PROJECT_SELECT + QStringLiteral("ORDER BY datetime(p.updated_at) DESC, p.id DESC")).fetchall())
        projects.push_back(project_from_row(row));
    return projects;
}

std::optional<ProjectRecord> ProjectManager::get_project(qint64 project_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row = db->execute(PROJECT_SELECT + QStringLiteral("WHERE p.id = ?"), {project_id}).fetchone();
    if (!row)
        return std::nullopt;
    return project_from_row(*row);
}

// Takes a JSON object of column names and values. Unknown keys are ignored, and if no known key
// remains nothing is written, so updated_at keeps its value.
void ProjectManager::update_project(qint64 project_id, const Json& fields)
{
    if (!fields.is_object() || fields.empty())
        return;
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();

    // Read before the UPDATE overwrites it. A project that is not found counts as "en".
    const std::optional<Row> stored =
        db->execute(QStringLiteral("SELECT project_language FROM projects WHERE id = ?"), {project_id}).fetchone();
    const QString previous_language =
        language_of(stored ? stored->value(0).toString() : QStringLiteral("en"));

    // Column names come only from this fixed list; every value is bound.
    QStringList assignments;
    // Grows in step with the assignments, one value for each placeholder; the project id is added
    // last for the WHERE clause.
    QVariantList values;
    std::optional<QString> next_language;
    bool rerender = false;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        if (key == "name") {
            assignments << QStringLiteral("name = ?");
            values << (value.is_string() ? QVariant(text::strip(json::to_qstring(value.get<std::string>())))
                                         : json_to_variant(value));
        } else if (key == "description") {
            assignments << QStringLiteral("description = ?");
            if (value.is_string()) {
                const QString description = text::strip(json::to_qstring(value.get<std::string>()));
                values << (description.isEmpty() ? QVariant() : QVariant(description));
            } else {
                values << json_to_variant(value);
            }
        } else if (key == "citation_format") {
            assignments << QStringLiteral("citation_format = ?");
            values << normalize_style_code(json_as_text(value));
            // Set whenever the key is present, even if the stored style stays the same.
            rerender = true;
        } else if (key == "project_language") {
            next_language = language_of(json_as_text(value));
            assignments << QStringLiteral("project_language = ?");
            values << *next_language;
            rerender = true;
        }
    }
    if (assignments.isEmpty())
        return;

    // The new settings, the cleared translations and the re-resolved citations are committed
    // together, so a reader never finds the new style beside citations of the old one.
    manager_support::guarded_transaction(*db, [&] {
        db->execute(QStringLiteral("UPDATE projects SET %1, updated_at = CURRENT_TIMESTAMP WHERE id = ?")
                        .arg(assignments.join(QStringLiteral(", "))),
                    values + QVariantList{project_id});
        // Translated titles belong to the old language, so they go only when the normalised
        // language differs: "en" to "tr" clears them, "en" to "en" does not.
        if (next_language && *next_language != previous_language) {
            db->execute(QStringLiteral("UPDATE project_sources SET title_translation = NULL, "
                                       "title_translation_language = NULL WHERE project_id = ?"),
                        {project_id});
        }
        if (rerender) {
            db->execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = NULL WHERE id = ?"),
                        {project_id});
            // Comes after the UPDATE and on the same connection, so that it sees the new style and
            // language before they are committed.
            ProjectCitationResolver::resolve_project(project_id, db, false);
        }
        db->commit();
    });

    // The change is already committed here, so a failure to drop cached results is logged and does
    // not reach the caller.
    try {
        semantic_services()->invalidate_cached_results(QList<qint64>{project_id});
    } catch (const std::exception& failure) {
        project_manager_log.debug(QStringLiteral("Could not invalidate semantic RAM results for project_id=%1: %2")
                         .arg(project_id)
                         .arg(QString::fromUtf8(failure.what())));
    }
}

// Counts what delete_project would affect. The shared sources are those also linked to another
// project, which the deletion keeps.
DeletionSummary ProjectManager::get_deletion_summary(qint64 project_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    // The parameter ?1 is numbered, so one bound id serves every subquery. A SELECT without FROM
    // gives exactly one row even for an unknown project, which is why the result is dereferenced
    // unchecked.
    const Row row = *db->execute(
                           QStringLiteral(
                               "SELECT "
                               "(SELECT COUNT(*) FROM project_sources WHERE project_id = ?1) AS sources, "
                               "(SELECT COUNT(*) FROM citations c JOIN project_sources ps ON ps.id = c.project_source_id "
                               " WHERE ps.project_id = ?1) AS citations, "
                               "(SELECT COUNT(*) FROM highlights h JOIN project_sources ps ON ps.id = h.project_source_id "
                               " WHERE ps.project_id = ?1) AS highlights, "
                               "(SELECT COUNT(*) FROM notes n JOIN project_sources ps ON ps.id = n.project_source_id "
                               " WHERE ps.project_id = ?1) AS pdf_notes, "
                               "(SELECT group_concat(COALESCE(content, ''), '') FROM project_notes WHERE project_id = ?1) "
                               " AS project_note_text, "
                               "(SELECT COUNT(*) FROM project_sources ps WHERE ps.project_id = ?1 AND EXISTS ("
                               " SELECT 1 FROM project_sources other WHERE other.source_id = ps.source_id "
                               " AND other.project_id <> ps.project_id)) AS shared_sources"),
                           {project_id})
                          .fetchone();
    DeletionSummary summary;
    summary.sources = row.value(QStringLiteral("sources")).toLongLong();
    summary.citations = row.value(QStringLiteral("citations")).toLongLong();
    summary.highlights = row.value(QStringLiteral("highlights")).toLongLong();
    summary.pdf_notes = row.value(QStringLiteral("pdf_notes")).toLongLong();
    // A flag of 0 or 1, not a count: the texts of all note rows are joined and stripped, so two
    // rows holding only blanks give 0. No rows give NULL, which also reads as empty.
    summary.project_notes = text::strip(row.value(QStringLiteral("project_note_text")).toString()).isEmpty() ? 0 : 1;
    summary.shared_sources = row.value(QStringLiteral("shared_sources")).toLongLong();
    summary.semantic_bytes =
        folder_bytes(QDir(get_paths().semantic_indexes_dir).filePath(QString::number(project_id)));
    return summary;
}

// Deletes the project, then the sources that no other project uses. Index and file clean-up waits
// for the commit, so nothing on disk is removed for rows that are still there.
void ProjectManager::delete_project(qint64 project_id)
{
    manager_support::flush_pending_deletes_throttled();
    semantic_services()->invalidate_cached_results(QList<qint64>{project_id});
    const auto db = DatabaseManager::connect();

    // Must be read before the project is deleted, since the link rows are what tells which sources
    // it used.
    std::vector<OrphanedSource> linked;
    for (const Row& row : db->execute(QStringLiteral("SELECT s.id, s.file_path FROM project_sources ps "
                                                     "JOIN sources s ON s.id = ps.source_id "
                                                     "WHERE ps.project_id = ? ORDER BY ps.id"),
                                      {project_id})
                              .fetchall())
        linked.push_back({row.value(0).toLongLong(), row.value(1).toString()});

    std::vector<OrphanedSource> orphaned;
    manager_support::guarded_transaction(*db, [&] {
        db->execute(QStringLiteral("DELETE FROM projects WHERE id = ?"), {project_id});
        // Counts the links left once the project's own have gone with its row. With sources 4 and
        // 9 linked here and 9 also in another project, 4 counts 0 and is deleted, while 9 counts 1
        // and stays.
        for (const OrphanedSource& source : linked) {
            const qint64 remaining =
                db->execute(QStringLiteral("SELECT COUNT(*) FROM project_sources WHERE source_id = ?"), {source.id})
                    .fetchone()
                    ->value(0)
                    .toLongLong();
            if (remaining == 0) {
                db->execute(QStringLiteral("DELETE FROM sources WHERE id = ?"), {source.id});
                orphaned.push_back(source);
            }
        }
        db->commit();
    });

    try {
        semantic_services()->remove_project_index(project_id);
    } catch (const std::exception& failure) {
        project_manager_log.exception(LogLevel::Warning,
                         QStringLiteral("Could not remove semantic index for project_id=%1").arg(project_id), failure);
    }
    for (const OrphanedSource& source : orphaned)
        clean_up_orphan(source);
    forget_last_bibliography(project_id);

    // The setting would otherwise go on naming a project that no longer exists, as
    // get_active_project_id does not look it up in the database.
    if (get_active_project_id() == project_id)
        set_active_project(std::nullopt);
}

void ProjectManager::set_active_project(std::optional<qint64> project_id)
{
    update_settings([&](SettingsRecord& settings) {
        // No active project is written as an explicit null, which get_active_project_id reads back
        // as none.
        settings["active_project_id"] = project_id ? Json(*project_id) : Json(nullptr);
    });
}

std::optional<qint64> ProjectManager::get_active_project_id()
{
    const SettingsRecord settings = load_settings();
    const auto it = settings.find("active_project_id");
    // A missing key, null, or a value of another type such as "7" or 7.0 counts as no active
    // project, so the conversion below only meets integers.
    if (it == settings.end() || !(it->is_number_integer() || it->is_number_unsigned()))
        return std::nullopt;
    return it->get<qint64>();
}

} // namespace velmoran
