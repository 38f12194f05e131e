#include "core/semantic_install_manager.h"

#include "core/windows_subprocess.h"
#include "util/json_text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace velmoran {

namespace {

constexpr qint64 STALE_LOCK_SECONDS = 10800;

// A lock whose recorded owner is gone, or one without an owner that is older than the stale age,
// belongs to nobody.
void remove_if_stale(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return;
    std::optional<qint64> owner;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        try {
            const json::Json record = json::parse(file.read(65536));
            if (record.is_object() && record.contains("pid") && record["pid"].is_number_integer())
                owner = record["pid"].get<qint64>();
        } catch (const std::exception&) {
        }
    }
    const bool stale = owner ? !is_process_running(*owner)
                             : info.lastModified().secsTo(QDateTime::currentDateTime()) > STALE_LOCK_SECONDS;
    if (stale)
        QFile::remove(path);
}

} // namespace

SemanticInstallManager::SemanticInstallManager(std::optional<RuntimePaths> paths)
    : _paths(paths ? std::move(*paths) : get_paths())
{
}

std::vector<SemanticModelStatus> SemanticInstallManager::probe_all() const
{
    return {};
}

bool semantic_component_operation_active(const std::optional<RuntimePaths>& paths,
                                         const std::optional<QString>& model_code)
{
    const RuntimePaths& p = paths ? *paths : get_paths();
    remove_if_stale(p.semantic_lock_path);
    if (QFileInfo::exists(p.semantic_lock_path))
        return true;
    const QDir folder(p.semantic_dir);
    const QStringList locks = model_code
        ? QStringList{QStringLiteral("install-%1.lock").arg(*model_code)}
        : folder.entryList({QStringLiteral("install-*.lock")}, QDir::Files | QDir::Hidden);
    bool active = false;
    for (const QString& name : locks) {
        const QString path = folder.filePath(name);
        remove_if_stale(path);
        active = active || QFileInfo::exists(path);
    }
    return active;
}

} // namespace velmoran
