#include "core/semantic_state.h"

#include "app_paths.h"
#include "core/log.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/tree_removal.h"
#include "database/db_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <stdexcept>
#include <typeinfo>

namespace velmoran {

namespace {

const Logger semantic_state_log(QStringLiteral("core.semantic_state"));

const QString STATE_COMPONENT_MISSING = QStringLiteral("component_missing");

QMutex& probe_mutex()
{
    static QMutex mutex;
    return mutex;
}

SemanticStateService::ModelProbe& installed_probe()
{
    static SemanticStateService::ModelProbe probe;
    return probe;
}

bool model_is_ready(const QString& code)
{
    SemanticStateService::ModelProbe probe;
    {
        QMutexLocker lock(&probe_mutex());
        probe = installed_probe();
    }
    if (probe)
        return probe(code);
    return SemanticInstallManager().probe(code).state == SemanticInstallState::READY;
}

// Dropping cached results is a courtesy to the search: it never fails a state change.
void invalidate_cached_results(qint64 project_id)
{
    try {
        semantic_services()->invalidate_cached_results(QList<qint64>{project_id});
    } catch (const std::exception& failure) {
        semantic_state_log.log(LogLevel::Debug, QStringLiteral("Could not invalidate semantic RAM results."),
                   logging::describe_exception(failure));
    } catch (...) {
        semantic_state_log.debug(QStringLiteral("Could not invalidate semantic RAM results."));
    }
}

// A failed operation must not leave the thread's connection inside a write transaction.
void roll_back_quietly(const std::shared_ptr<LoggingConnection>& db)
{
    if (!db)
        return;
    try {
        db->rollback();
    } catch (const std::exception&) {
    }
}

qint64 stored_integer(const QVariant& value)
{
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return ok ? number : 0;
}

bool is_ascii_decimal(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

QString indexes_root()
{
    return get_paths().semantic_indexes_dir;
}

void require_valid_project_id(qint64 project_id)
{
    if (project_id <= 0)
        throw std::invalid_argument("A semantic index belongs to a positive project id.");
}

// Removal that never follows a link; errors are the caller's to ignore.
bool remove_quietly(const QString& path)
{
    try {
        tree_removal::remove_path(path);
        return true;
    } catch (const std::exception& failure) {
        semantic_state_log.log(LogLevel::Debug, QStringLiteral("Could not remove semantic index entry: %1").arg(path),
                   logging::describe_exception(failure));
        return false;
    }
}

// Entries the clean-up may delete: folders, and links in their place (removed as links).
bool is_folder_or_link(const QFileInfo& info)
{
    return info.isSymLink() || info.isDir();
}

QFileInfoList entries_of(const QString& folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
}

int clean_model_folder(const QString& folder)
{
    int count = 0;
    const QDir dir(folder);
    const QString published = dir.filePath(QString::number(INDEX_SCHEMA_VERSION));
    const QString backup = published + QStringLiteral(".old");
    if (tree_removal::lexists(backup)) {
        if (tree_removal::lexists(published)) {
            remove_quietly(backup);
        } else if (!QDir().rename(backup, published)) {
            semantic_state_log.log(LogLevel::Error, QStringLiteral("Could not restore interrupted semantic index swap: %1").arg(backup),
                       QStringLiteral("rename to %1 failed").arg(published));
            return count;
        }
        ++count;
    }

    const QString failed_prefix = QString::number(INDEX_SCHEMA_VERSION) + QStringLiteral(".failed-");
    for (const QFileInfo& entry : entries_of(folder)) {
        if (!is_folder_or_link(entry))
            continue;
        const QString name = entry.fileName();
        if (name.startsWith(failed_prefix)) {
            remove_quietly(entry.filePath());
            ++count;
            continue;
        }
        const QString version = name.section(QLatin1Char('.'), 0, 0);
        if (!is_ascii_decimal(version))
            continue;
        bool ok = false;
        const qulonglong value = version.toULongLong(&ok);
        if (ok && value == static_cast<qulonglong>(INDEX_SCHEMA_VERSION))
            continue;
        remove_quietly(entry.filePath());
        ++count;
    }
    return count;
}

} // namespace

void SemanticStateService::set_model_probe(ModelProbe probe)
{
    QMutexLocker lock(&probe_mutex());
    installed_probe() = std::move(probe);
}

QVariantMap SemanticStateService::get_project_state(qint64 project_id)
{
    const auto db = DatabaseManager::connect();
    const auto read = [&]() {
        return db->execute(QStringLiteral("SELECT * FROM semantic_project_state WHERE project_id = ?"), {project_id})
            .fetchone();
    };
    std::optional<Row> row = read();
    if (!row) {
        return QVariantMap{{QStringLiteral("project_id"), project_id},
                           {QStringLiteral("enabled"), qint64(0)},
                           {QStringLiteral("model_code"), QVariant()},
                           {QStringLiteral("model_revision"), QVariant()},
                           {QStringLiteral("index_schema_version"), qint64(INDEX_SCHEMA_VERSION)},
                           {QStringLiteral("state"), QStringLiteral("disabled")},
                           {QStringLiteral("source_count"), qint64(0)},
                           {QStringLiteral("indexed_source_count"), qint64(0)},
                           {QStringLiteral("chunk_count"), qint64(0)},
                           {QStringLiteral("last_error_key"), QString()},
                           {QStringLiteral("last_error_details"), QString()}};
    }
    const bool enabled = stored_integer(row->value(QStringLiteral("enabled"))) != 0;
    const QString state = row->value(QStringLiteral("state")).toString();
    const qint64 version = stored_integer(row->value(QStringLiteral("index_schema_version")));
    if (enabled && state != STATE_COMPONENT_MISSING && version != INDEX_SCHEMA_VERSION) {
        try {
            db->execute(QStringLiteral("UPDATE semantic_project_state SET index_schema_version = ?, state = 'stale', "
                                       "last_error_key = '', last_error_details = '', updated_at = CURRENT_TIMESTAMP "
                                       "WHERE project_id = ?"),
                        {INDEX_SCHEMA_VERSION, project_id});
            db->commit();
        } catch (...) {
            roll_back_quietly(db);
            throw;
        }
        invalidate_cached_results(project_id);
        row = read();
    }
    return row ? row->to_map() : QVariantMap();
}

QVariantMap SemanticStateService::enable_project(qint64 project_id, const QString& code)
{
    const SemanticModelSpec& spec = model_spec(code);
    const QString model_code = to_string(spec.code);
    const QString state = model_is_ready(model_code) ? QStringLiteral("not_built") : STATE_COMPONENT_MISSING;
    const auto db = DatabaseManager::connect();
    try {
        db->execute(QStringLiteral(
                        "INSERT INTO semantic_project_state (project_id, enabled, model_code, model_revision, "
                        "index_schema_version, state, last_error_key, last_error_details, updated_at) "
                        "VALUES (?, 1, ?, ?, ?, ?, '', '', CURRENT_TIMESTAMP) "
                        "ON CONFLICT(project_id) DO UPDATE SET enabled = 1, model_code = excluded.model_code, "
                        "model_revision = excluded.model_revision, index_schema_version = excluded.index_schema_version, "
                        "state = excluded.state, last_error_key = '', last_error_details = '', "
                        "updated_at = CURRENT_TIMESTAMP"),
                    {project_id, model_code, spec.revision, INDEX_SCHEMA_VERSION, state});
        db->commit();
    } catch (...) {
        roll_back_quietly(db);
        throw;
    }
    invalidate_cached_results(project_id);
    return get_project_state(project_id);
}

void SemanticStateService::disable_project(qint64 project_id)
{
    const auto db = DatabaseManager::connect();
    try {
        db->execute(QStringLiteral("INSERT INTO semantic_project_state (project_id, enabled, state) "
                                   "VALUES (?, 0, 'disabled') "
                                   "ON CONFLICT(project_id) DO UPDATE SET enabled = 0, state = 'disabled', "
                                   "updated_at = CURRENT_TIMESTAMP"),
                    {project_id});
        db->commit();
    } catch (...) {
        roll_back_quietly(db);
        throw;
    }
    invalidate_cached_results(project_id);
}

void SemanticStateService::mark_project_stale(qint64 project_id)
{
    std::shared_ptr<LoggingConnection> db;
    try {
        db = DatabaseManager::connect();
        db->execute(QStringLiteral("UPDATE semantic_project_state SET state = CASE WHEN enabled = 1 AND "
                                   "state != 'component_missing' THEN 'stale' ELSE state END, "
                                   "updated_at = CURRENT_TIMESTAMP WHERE project_id = ?"),
                    {project_id});
        db->commit();
        invalidate_cached_results(project_id);
    } catch (const std::exception& failure) {
        roll_back_quietly(db);
        semantic_state_log.exception(LogLevel::Error, QStringLiteral("Could not mark semantic project stale: %1").arg(project_id),
                         failure);
    }
}

void SemanticStateService::mark_project_source_stale(qint64 project_source_id)
{
    std::shared_ptr<LoggingConnection> db;
    try {
        db = DatabaseManager::connect();
        const std::optional<Row> link =
            db->execute(QStringLiteral("SELECT project_id FROM project_sources WHERE id = ?"), {project_source_id})
                .fetchone();
        db->execute(QStringLiteral("UPDATE semantic_source_state SET state = 'stale', updated_at = CURRENT_TIMESTAMP "
                                   "WHERE project_source_id = ?"),
                    {project_source_id});
        db->commit();
        if (link)
            mark_project_stale(link->value(0).toLongLong());
    } catch (const std::exception& failure) {
        roll_back_quietly(db);
        semantic_state_log.exception(LogLevel::Error,
                         QStringLiteral("Could not mark semantic source stale: %1").arg(project_source_id), failure);
    }
}

void SemanticStateService::mark_project_source_pending(qint64 project_source_id)
{
    std::shared_ptr<LoggingConnection> db;
    try {
        db = DatabaseManager::connect();
        const std::optional<Row> row =
            db->execute(QStringLiteral("SELECT ps.project_id, s.enabled, s.model_code, s.model_revision "
                                       "FROM project_sources ps "
                                       "LEFT JOIN semantic_project_state s ON s.project_id = ps.project_id "
                                       "WHERE ps.id = ?"),
                        {project_source_id})
                .fetchone();
        if (!row || stored_integer(row->value(1)) == 0)
            return;
        const QString code = row->value(2).toString();
        if (code.isEmpty())
            return;
        const qint64 project_id = row->value(0).toLongLong();
        QString revision = row->value(3).toString();
        if (revision.isEmpty())
            revision = model_spec(code).revision;

        db->execute(QStringLiteral(
                        "INSERT INTO semantic_source_state (project_source_id, model_code, model_revision, "
                        "content_hash, chunk_count, state, last_error_key, last_error_details, updated_at) "
                        "VALUES (?, ?, ?, '', 0, 'not_built', '', '', CURRENT_TIMESTAMP) "
                        "ON CONFLICT(project_source_id, model_code) DO UPDATE SET "
                        "model_revision = excluded.model_revision, content_hash = '', chunk_count = 0, "
                        "state = 'not_built', last_error_key = '', last_error_details = '', "
                        "updated_at = CURRENT_TIMESTAMP"),
                    {project_source_id, code, revision});
        db->execute(QStringLiteral("UPDATE semantic_project_state SET state = CASE WHEN state = 'component_missing' "
                                   "THEN state ELSE 'stale' END, "
                                   "source_count = (SELECT COUNT(*) FROM project_sources WHERE project_id = ?), "
                                   "updated_at = CURRENT_TIMESTAMP WHERE project_id = ?"),
                    {project_id, project_id});
        db->commit();
        invalidate_cached_results(project_id);
    } catch (const std::exception& failure) {
        roll_back_quietly(db);
        semantic_state_log.exception(LogLevel::Error,
                         QStringLiteral("Could not mark semantic source pending: %1").arg(project_source_id), failure);
    }
}

QString SemanticStateService::index_path(qint64 project_id, const QString& code)
{
    require_valid_project_id(project_id);
    const SemanticModelSpec& spec = model_spec(code);
    return QDir(indexes_root()).filePath(QStringLiteral("%1/%2/%3").arg(project_id).arg(to_string(spec.code)).arg(
        INDEX_SCHEMA_VERSION));
}

void SemanticStateService::remove_project_index(qint64 project_id, const std::optional<QString>& code)
{
    // Every component of the path is validated first: nothing outside the indexes root is named.
    require_valid_project_id(project_id);
    const QString project_folder = QDir(indexes_root()).filePath(QString::number(project_id));
    if (code)
        remove_quietly(QDir(project_folder).filePath(to_string(model_spec(*code).code)));
    else
        remove_quietly(project_folder);
    // Only an empty real folder goes; rmdir refuses a link and a folder with anything left in it.
    if (!tree_removal::is_symlink(project_folder))
        QDir().rmdir(project_folder);
    invalidate_cached_results(project_id);
}

int SemanticStateService::cleanup_orphan_indexes()
{
    const QString root = indexes_root();
    if (!QDir().mkpath(root))
        throw IoError(QStringLiteral("%1: could not create the folder").arg(root));

    QSet<qint64> projects;
    for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("SELECT id FROM projects")).fetchall())
        projects.insert(row.value(0).toLongLong());

    int count = 0;
    for (const QFileInfo& entry : entries_of(root)) {
        // Only plain ASCII decimal names are project folders; anything a looser parse would
        // accept ("+5", " 5", other scripts' digits) is left alone.
        const QString name = entry.fileName();
        if (!is_ascii_decimal(name) || !is_folder_or_link(entry))
            continue;
        bool ok = false;
        const qint64 project_id = name.toLongLong(&ok);
        if (!ok)
            continue;
        if (!projects.contains(project_id)) {
            remove_quietly(entry.filePath());
            ++count;
            continue;
        }
        // A live project's folder that is a link points outside the root: never descend into it.
        if (entry.isSymLink())
            continue;
        for (const QFileInfo& model_folder : entries_of(entry.filePath())) {
            if (model_folder.isSymLink() || !model_folder.isDir())
                continue;
            count += clean_model_folder(model_folder.filePath());
        }
    }
    return count;
}

// ---- the managers' seam ------------------------------------------------------------------------

void SemanticStateServices::mark_project_stale(qint64 project_id)
{
    SemanticStateService::mark_project_stale(project_id);
}

void SemanticStateServices::mark_project_source_stale(qint64 project_source_id)
{
    SemanticStateService::mark_project_source_stale(project_source_id);
}

void SemanticStateServices::mark_project_source_pending(qint64 project_source_id)
{
    SemanticStateService::mark_project_source_pending(project_source_id);
}

void SemanticStateServices::remove_project_index(qint64 project_id, const std::optional<QString>& model_code)
{
    SemanticStateService::remove_project_index(project_id, model_code);
}

int SemanticStateServices::cleanup_orphan_indexes()
{
    return SemanticStateService::cleanup_orphan_indexes();
}

bool SemanticStateServices::has_usable_index(qint64 project_id)
{
    return semantic_search::has_usable_index(project_id);
}

void SemanticStateServices::invalidate_cached_results(const std::optional<QList<qint64>>& project_ids)
{
    semantic_search::SemanticSearchService::invalidate_cached_results(project_ids);
}

void install_semantic_state_services()
{
    const std::shared_ptr<SemanticServices> current = semantic_services();
    // Services installed on purpose before the start (a stand-in of a test, or the search
    // service's own) are left in place.
    if (current && typeid(*current) != typeid(SemanticServices))
        return;
    install_semantic_services(std::make_shared<SemanticStateServices>());
}

} // namespace velmoran
