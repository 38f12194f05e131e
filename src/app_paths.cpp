/*
 * Decides which folder holds the program's data, creates it, and derives every other storage path
 * from it. Control runs from get_paths() through from_environment(), preferred_storage_root() and
 * resolve_storage_root() to build_runtime_paths(). The choice is plain logic over
 * StorageRootInputs; the disk is touched in create_and_resolve(), which makes the root folder with
 * its parents and nothing below it. The result is one RuntimePaths record kept for the life of the
 * process.
 */
#include "app_paths.h"

#include "app_info.h"
#include "util/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace velmoran {

namespace {

// cleanPath folds the doubled separator that a root ending in a slash would give: "/srv/v/" and
// "logs" join to "/srv/v//logs" and come out as "/srv/v/logs".
QString under(const QString& root, const QString& relative)
{
    return QDir::cleanPath(root + QLatin1Char('/') + relative);
}

// Handles a bare "~" and a "~" followed by either slash; "~name" and everything else, an empty
// path included, comes back unchanged. preferred_storage_root() relies on the empty case to notice
// a missing local folder.
QString expand_home(const QString& path, const QString& home)
{
    if (path == QLatin1String("~"))
        return home;
    if (path.startsWith(QLatin1String("~/")) || path.startsWith(QLatin1String("~\\")))
        return under(home, path.mid(2));
    return path;
}

// Creates the folder with its parents; the canonical absolute path, or empty on failure.
QString create_and_resolve(const QString& path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!QDir().mkpath(absolute))
        return {};
    // Built only after mkpath, so that it describes the folder as it now stands;
    // canonicalFilePath() gives an empty string for a path that does not exist.
    const QFileInfo info(absolute);
    if (!info.isDir())
        return {};
    return info.canonicalFilePath();
}

} // namespace

// Parents stand before their children, data_dir before library_dir for instance. ocr_dir and
// semantic_dir are not listed themselves, only folders below them.
QStringList RuntimePaths::runtime_directories() const
{
    return {config_dir,          data_dir,           logs_dir,          library_dir,
            index_dir,           exports_dir,        ocr_downloads_dir, ocr_staging_dir,
            ocr_runtimes_dir,    ocr_models_dir,     semantic_downloads_dir, semantic_staging_dir,
            semantic_models_dir, semantic_indexes_dir};
}

RuntimePaths build_runtime_paths(const QString& root_dir, const QString& source_project_root)
{
    RuntimePaths p;
    const QString& r = root_dir;
    p.root_dir = QDir::cleanPath(root_dir);
    p.config_dir = under(r, QStringLiteral("config"));
    p.data_dir = under(r, QStringLiteral("data"));
    p.logs_dir = under(r, QStringLiteral("logs"));
    p.settings_path = under(r, QStringLiteral("config/settings.json"));
    p.db_path = under(r, QStringLiteral("data/velmoran.db"));
    p.library_dir = under(r, QStringLiteral("data/library"));
    p.index_dir = under(r, QStringLiteral("data/index"));
    p.exports_dir = under(r, QStringLiteral("data/exports"));
    p.export_journal_dir = under(r, QStringLiteral("data/export_journal"));
    p.queue_path = under(r, QStringLiteral("data/pending_file_deletions.json"));
    p.tessdata_dir = under(r, QStringLiteral("data/tessdata"));
    p.tesseract_runtime_dir = under(r, QStringLiteral("data/tesseract_runtime"));
    p.ocr_dir = under(r, QStringLiteral("data/ocr"));
    p.ocr_downloads_dir = under(r, QStringLiteral("data/ocr/downloads"));
    p.ocr_staging_dir = under(r, QStringLiteral("data/ocr/staging"));
    p.ocr_runtimes_dir = under(r, QStringLiteral("data/ocr/runtimes"));
    p.ocr_models_dir = under(r, QStringLiteral("data/ocr/models"));
    p.ocr_active_path = under(r, QStringLiteral("data/ocr/active.json"));
    p.ocr_state_path = under(r, QStringLiteral("data/ocr/install-state.json"));
    p.ocr_lock_path = under(r, QStringLiteral("data/ocr/install.lock"));
    p.semantic_dir = under(r, QStringLiteral("data/semantic"));
    p.semantic_downloads_dir = under(r, QStringLiteral("data/semantic/downloads"));
    p.semantic_staging_dir = under(r, QStringLiteral("data/semantic/staging"));
    p.semantic_models_dir = under(r, QStringLiteral("data/semantic/models"));
    p.semantic_indexes_dir = under(r, QStringLiteral("data/semantic/indexes"));
    p.semantic_state_path = under(r, QStringLiteral("data/semantic/install-state.json"));
    p.semantic_lock_path = under(r, QStringLiteral("data/semantic/install.lock"));
    p.log_path = under(r, QStringLiteral("logs/velmoran.log"));
    p.crash_report_path = under(r, QStringLiteral("logs/crash_report.log"));
    p.migration_report_path = under(r, QStringLiteral("logs/storage_migration_report.json"));
    p.migration_marker_path = under(r, QStringLiteral("data/storage_migration_marker.json"));
    // Independent of the storage root: it comes from the program's own location and is only
    // cleaned.
    p.source_project_root = QDir::cleanPath(source_project_root);
    return p;
}

StorageRootInputs StorageRootInputs::from_environment()
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    StorageRootInputs in;
    // An unset variable reads as an empty string, so later checks treat unset and blank alike.
    in.velmoran_home = env.value(QStringLiteral("VELMORAN_HOME"));
    in.local_app_data = env.value(QStringLiteral("LOCALAPPDATA"));
    in.package_family_name = env.value(QStringLiteral("PACKAGE_FAMILY_NAME"));
    in.home_dir = QDir::homePath();
    in.distribution_channel = app_info::distribution_channel();
    in.frozen = app_info::is_frozen_runtime();
    in.program_root = app_info::source_project_root();
    return in;
}

QString preferred_storage_root(const StorageRootInputs& in)
{
    const QString home_value = in.velmoran_home.trimmed();
    if (!home_value.isEmpty())
        return expand_home(home_value, in.home_dir);

    // An unfrozen run keeps its data in the program root and ignores LOCALAPPDATA and the package
    // family.
    if (!in.frozen)
        return in.program_root;

    QString local = expand_home(in.local_app_data.trimmed(), in.home_dir);
    if (local.isEmpty())
        local = under(in.home_dir, QStringLiteral("AppData/Local"));

    const QString family = in.package_family_name.trimmed();
    if (app_info::normalize_distribution_channel(in.distribution_channel) == QLatin1String("store")
        && !family.isEmpty()) {
        // The probe is lower-cased with backslashes throughout, because the local path may use
        // either slash and any letter case. It serves the comparison only; the returned path is
        // built from the untouched value.
        QString probe = local.toLower();
        probe.replace(QLatin1Char('/'), QLatin1Char('\\'));
        // Tells whether the local folder already lies inside the package. With family "Pkg_1",
        // "C:/U/Local" lacks "packages\pkg_1\" and becomes
        // "C:/U/Local/Packages/Pkg_1/LocalCache/Local/Velmoran", while a path already holding it
        // just gains "/Velmoran". The closing backslash keeps "Pkg_10" from matching.
        const QString marker = QStringLiteral("packages\\") + family.toLower() + QLatin1Char('\\');
        if (!probe.contains(marker))
            return under(local, QStringLiteral("Packages/%1/LocalCache/Local/Velmoran").arg(family));
    }
    return under(local, QStringLiteral("Velmoran"));
}

QString resolve_storage_root(const StorageRootInputs& in)
{
    const QString preferred = create_and_resolve(preferred_storage_root(in));
    if (!preferred.isEmpty())
        return preferred;
    // Reached for any preferred root that could not be made, one named by velmoran_home included.
    const QString fallback_path = under(in.home_dir, QStringLiteral(".velmoran"));
    const QString fallback = create_and_resolve(fallback_path);
    if (fallback.isEmpty())
        throw IoError(QStringLiteral("Unable to create the storage folder %1").arg(fallback_path));
    return fallback;
}

const RuntimePaths& get_paths()
{
    // If the initializer throws, the static stays unset and the next call tries again. After a
    // success, later changes to the environment have no effect.
    static const RuntimePaths paths = [] {
        const StorageRootInputs inputs = StorageRootInputs::from_environment();
        return build_runtime_paths(resolve_storage_root(inputs), inputs.program_root);
    }();
    return paths;
}

} // namespace velmoran
