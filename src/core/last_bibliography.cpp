/*
 * Keeps one JSON record per project with the plain text, the HTML and the generation stamp of its
 * last bibliography. Saving, loading and forgetting derive the same path from the project id, and
 * ids of zero or less are ignored by all three. Trouble with the file is logged as a warning and
 * does not reach the caller as an exception, so a bibliography that cannot be kept does not
 * disturb its generation.
 */
#include "core/last_bibliography.h"

#include "app_paths.h"
#include "core/log.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QDir>
#include <QFile>

namespace velmoran {

namespace {

const Logger last_bibliography_log(QStringLiteral("core.last_bibliography"));

QString saved_bibliography_folder()
{
    return QDir(get_paths().data_dir).filePath(QStringLiteral("bibliographies"));
}

QString saved_bibliography_path(qint64 project_id)
{
    return QDir(saved_bibliography_folder()).filePath(QStringLiteral("project_%1.json").arg(project_id));
}

} // namespace

void save_last_bibliography(qint64 project_id, const SavedBibliography& result)
{
    if (project_id <= 0)
        return;
    try {
        // mkpath also succeeds when the folder is there already, so this fails only when the
        // folder cannot be made.
        if (!QDir().mkpath(saved_bibliography_folder()))
            throw IoError(QStringLiteral("Cannot create %1").arg(saved_bibliography_folder()));
        json::Json record = json::Json::object();
        record["plain"] = json::to_utf8(result.plain);
        record["html"] = json::to_utf8(result.html);
        // The stamp is written as text whatever type the variant holds, so it comes back from
        // load_last_bibliography as a string; a missing stamp is written as null.
        record["stamp"] = result.stamp.isNull() || !result.stamp.isValid() ? json::Json(nullptr)
                                                                           : json::Json(json::to_utf8(result.stamp.toString()));
        fs::write_file_atomic(saved_bibliography_path(project_id), QByteArray::fromStdString(record.dump()));
    } catch (const std::exception& failure) {
        last_bibliography_log.exception(LogLevel::Warning,
                                        QStringLiteral("Could not keep the bibliography of project %1").arg(project_id), failure);
    }
}

std::optional<SavedBibliography> load_last_bibliography(qint64 project_id)
{
    const QString path = saved_bibliography_path(project_id);
    // A project without a saved file is an ordinary case and gives none without a warning.
    if (project_id <= 0 || !QFile::exists(path))
        return std::nullopt;
    try {
        const json::Json record = json::parse(fs::read_file(path));
        // The object test comes first because the field lookups need an object. A missing field
        // reads as null and fails the string test just as a field of another type does.
        if (!record.is_object() || !record.value("plain", json::Json()).is_string()
            || !record.value("html", json::Json()).is_string())
            throw Error(QStringLiteral("not a saved bibliography"));
        SavedBibliography saved;
        saved.plain = json::to_qstring(record["plain"].get<std::string>());
        saved.html = json::to_qstring(record["html"].get<std::string>());
        // The stamp is optional: null, a missing field or another type leaves it an invalid
        // variant, and the texts are still returned.
        if (const json::Json stamp = record.value("stamp", json::Json()); stamp.is_string())
            saved.stamp = json::to_qstring(stamp.get<std::string>());
        return saved;
    } catch (const std::exception& failure) {
        last_bibliography_log.exception(LogLevel::Warning,
                                        QStringLiteral("Could not read the saved bibliography of project %1").arg(project_id), failure);
        return std::nullopt;
    }
}

void forget_last_bibliography(qint64 project_id)
{
    const QString path = saved_bibliography_path(project_id);
    if (project_id > 0 && QFile::exists(path) && !QFile::remove(path))
        last_bibliography_log.warning(QStringLiteral("Could not remove %1").arg(path));
}

} // namespace velmoran
