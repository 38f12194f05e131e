#pragma once

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace velmoran {

struct RuntimePaths;

// Ordered (old prefix, new prefix) pairs; the first pair whose old prefix matches wins.
using PathPrefixPairs = std::vector<std::pair<QString, QString>>;

// Rewrites `path` when it starts with an old prefix, read by Windows path rules (drive, root, then
// names; "\" and "/" both separate; letter case ignored). No match: the path as it stands.
QString rewrite_path_prefix(const QString& path, const PathPrefixPairs& pairs);

// What the storage preparation needs to know about the build and the machine. Production code
// takes it from the build and the environment; tests inject every branch.
struct StorageMigrationContext {
    bool frozen = false;
    bool env_override = false;      // VELMORAN_HOME set to a non-blank value
    QString executable_dir;         // folder of the running executable
    QString program_root;           // source_project_root
    QString local_app_data;         // resolved as for the storage root
    // Rewrites the sources' file paths in the database at `db_path`; returns the rows changed.
    std::function<int(const QString& db_path, const PathPrefixPairs& pairs)> rewrite_database_paths;

    static StorageMigrationContext from_build();
};

// Creates the runtime directories and, in the packaged program only, copies older data into the
// storage root once, never overwriting what is there; returns the report (also written to
// logs/storage_migration_report.json). Runs before logging exists.
nlohmann::ordered_json bootstrap_runtime_storage(const RuntimePaths& paths, const StorageMigrationContext& context);
nlohmann::ordered_json bootstrap_runtime_storage();

// The marker status a reset of all data leaves behind. A marker with it counts as a finished
// migration even before the new database exists, so older data is never copied back in.
inline constexpr const char* RESET_ALL_DATA_MARKER_STATUS = "reset_all_data";
// Writes the marker with that status. Throws IoError.
void write_reset_migration_marker(const RuntimePaths& paths);

} // namespace velmoran
