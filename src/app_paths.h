#pragma once

#include <QString>
#include <QStringList>

namespace velmoran {

// Every directory and file under the storage root, plus the program's own root folder. Built once
// per process by get_paths(); no other code builds a storage path of its own.
struct RuntimePaths {
    QString root_dir;
    QString config_dir;
    QString data_dir;
    QString logs_dir;
    QString settings_path;
    QString db_path;
    QString library_dir;
    QString index_dir;
    QString exports_dir;
    QString export_journal_dir;
    QString queue_path;
    QString tessdata_dir;
    QString tesseract_runtime_dir;
    QString ocr_dir;
    QString ocr_downloads_dir;
    QString ocr_staging_dir;
    QString ocr_runtimes_dir;
    QString ocr_models_dir;
    QString ocr_active_path;
    QString ocr_state_path;
    QString ocr_lock_path;
    QString semantic_dir;
    QString semantic_downloads_dir;
    QString semantic_staging_dir;
    QString semantic_models_dir;
    QString semantic_indexes_dir;
    QString semantic_state_path;
    QString semantic_lock_path;
    QString log_path;
    QString crash_report_path;
    QString migration_report_path;
    QString migration_marker_path;
    QString source_project_root;

    // The fourteen directories that exist after every start, in creation order.
    QStringList runtime_directories() const;
};

// The record for a resolved root; get_paths() calls it once.
RuntimePaths build_runtime_paths(const QString& root_dir, const QString& source_project_root);

// What the storage-root choice reads from the environment and the build, gathered so that every
// branch can be decided (and tested) as plain string logic.
struct StorageRootInputs {
    QString velmoran_home;       // VELMORAN_HOME
    QString local_app_data;      // LOCALAPPDATA
    QString package_family_name; // PACKAGE_FAMILY_NAME
    QString home_dir;
    QString distribution_channel;
    bool frozen = false;
    QString program_root;

    static StorageRootInputs from_environment();
};

// The preferred storage root, first match wins; nothing is created.
QString preferred_storage_root(const StorageRootInputs& inputs);

// Creates the preferred root (with its parents) and returns it absolute with links resolved; when
// it cannot be created, `.velmoran` under the home folder. Throws IoError when that fails too.
QString resolve_storage_root(const StorageRootInputs& inputs);

// On the first call resolves the storage root from the environment (creating its folder) and
// builds the record; every later call returns the same record. The first call happens on the main
// thread before any other thread exists, so the record needs no lock.
const RuntimePaths& get_paths();

} // namespace velmoran
