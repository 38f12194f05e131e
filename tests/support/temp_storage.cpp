/*
 * Points VELMORAN_HOME at a temporary folder and prepares a root as if onboarding were done:
 * directories first, then settings and the database schema.
 */
#include "support/temp_storage.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "database/db_manager.h"

#include <QDir>

namespace velmoran::test {

TemporaryStorageRoot::TemporaryStorageRoot()
{
    qputenv("VELMORAN_HOME", _dir.path().toLocal8Bit());
}

void prepare_returning_user_root(const QString& language)
{
    for (const QString& dir : get_paths().runtime_directories())
        QDir().mkpath(dir);
    // Loaded before the change, so the other settings keep their values.
    SettingsRecord settings = load_settings();
    settings["language"] = language.toStdString();
    settings["onboarding_done"] = true;
    save_settings(settings);
    DatabaseManager::initialize_schema();
}

} // namespace velmoran::test
