#include "core/export_location.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace velmoran {

namespace {

const char* const SETTINGS_KEY = "last_export_directory";

QString expand_home(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

bool is_writable_folder(const QString& folder)
{
    return QFileInfo(folder).isDir() && ::access(QFile::encodeName(folder).constData(), W_OK) == 0;
}

// Whether `folder` lies in a storage root other than this one: a folder remembered by the storage
// root this one was copied from names the original's folders, and nothing this root writes may
// go there unasked.
bool in_other_storage_root(const QString& folder)
{
    const QString own = QFileInfo(get_paths().root_dir).canonicalFilePath();
    for (QString at = QFileInfo(folder).canonicalFilePath(); !at.isEmpty();) {
        if (at == own)
            return false;
        if (QFileInfo(QDir(at).filePath(QStringLiteral("data/velmoran.db"))).isFile())
            return true;
        const QString parent = QFileInfo(at).absolutePath();
        at = parent == at ? QString() : parent;
    }
    return false;
}

// The remembered folder, expanded, when it can take an export now; empty otherwise.
QString usable_folder(const QString& stored)
{
    const QString trimmed = text::strip(stored);
    if (trimmed.isEmpty())
        return {};
    const QString folder = expand_home(trimmed);
    return is_writable_folder(folder) && !in_other_storage_root(folder) ? folder : QString();
}

// The last component of the suggestion; "." and ".." name no file.
QString base_name(const QString& suggested)
{
    const QStringList parts = suggested.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = parts.size() - 1; i >= 0; --i) {
        if (parts[i] == QLatin1String("."))
            continue;
        return parts[i] == QLatin1String("..") ? QString() : parts[i];
    }
    return {};
}

} // namespace

QString ExportLocationService::fallback_directory()
{
    const QString folder = get_paths().exports_dir;
    QDir().mkpath(folder);
    return folder;
}

QString ExportLocationService::directory()
{
    const SettingsRecord settings = load_settings();
    const QString folder = usable_folder(json::string_or(settings.value(SETTINGS_KEY, SettingsRecord())));
    return folder.isEmpty() ? fallback_directory() : folder;
}

QString ExportLocationService::initial_path(const QString& suggested_name)
{
    QString name = base_name(suggested_name);
    if (name.isEmpty())
        name = QStringLiteral("export");
    return QDir::cleanPath(directory() + QLatin1Char('/') + name);
}

void ExportLocationService::record_success(const QString& path)
{
    const QString expanded = expand_home(path);
    if (expanded.isEmpty())
        return;
    // A bare file name was written into the current folder.
    const QString parent = QFileInfo(expanded).path();
    const QString folder = QFileInfo(parent.isEmpty() ? QDir::currentPath() : parent).canonicalFilePath();
    if (folder.isEmpty() || !is_writable_folder(folder))
        return;
    update_settings([&folder](SettingsRecord& record) { record[SETTINGS_KEY] = json::to_utf8(folder); });
}

} // namespace velmoran
