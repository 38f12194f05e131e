/*
 * Takes an OCR setup from a disk check to an activated runtime, and tests or removes one.
 * install() holds a process-wide mutex and a file lock while one staging folder passes through the
 * steps: choose or build an engine, fetch the models, run the health check, and then write the
 * active record that puts the result into use. Steps signal failure by throwing; install() turns
 * that into a result and a stored state, while removal and the health check let exceptions reach
 * their caller. Paths, manifest and the optional hooks for free space, time, pauses, extraction
 * and updating are members of the manager.
 */
#include "core/ocr_install_manager.h"

#include "app_info.h"
#include "core/log.h"
#include "core/ocr_tesseract_answers.h"
#include "pdf/pdf_document.h"

#include <QColor>
#include <QDateTime>
#include <QRegularExpression>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include <sys/stat.h>
#include <fcntl.h>

// Installation, repair and removal of the optional OCR runtime, and its health check. Everything
// is assembled and verified in the operation's staging folder and placed with one tree copy, so a
// failure never leaves a half-written folder in use.
namespace velmoran {

namespace {

const Logger ocr_install_operations_log(QStringLiteral("core.ocr_install_manager"));

const QString CANCEL_MESSAGE = QStringLiteral("OCR installation was cancelled.");
const QString PORTABLE_UNSUPPORTED = QStringLiteral("Portable OCR extraction is supported on Windows only.");
const QString SYSTEM_UPDATE_UNSUPPORTED = QStringLiteral("System Tesseract updates are supported on Windows only.");
// These two are the mode strings install() compares with. Another value, such as the "separate"
// that repair() passes, means: use a compatible external runtime if there is one, otherwise build
// a managed one.
const QString MODE_FORCE_SEPARATE = QStringLiteral("force_separate");
const QString MODE_SYSTEM_UPDATE = QStringLiteral("system_update");
const QString SOURCE_MANAGED = QStringLiteral("managed");
const QString SOURCE_EXTERNAL = QStringLiteral("external");

// One day. It applies to leftovers of earlier operations, since install() removes its own staging
// folder at the end.
constexpr qint64 STAGING_MAX_AGE_SECONDS = 86400;
constexpr int HEALTH_VERSION_TIMEOUT_MS = 15000;
constexpr int LIST_LANGS_TIMEOUT_MS = 30000;
constexpr int SMOKE_TIMEOUT_MS = 60000;
// Three minutes, spent in steps of one second by _run_system_update().
constexpr qint64 SYSTEM_UPDATE_WAIT_MS = 180000;

// Fallback extractor. Callers ask available() first and refuse before downloading; the other two
// methods throw, so a caller that skips the question cannot take an empty folder for an extracted
// one.
class UnavailableExtractor : public OCRPortableExtractor {
public:
    bool available() const override { return false; }
    void unpack_seven_zip(const QString&, const QString&) override { throw OCRInstallError(PORTABLE_UNSUPPORTED); }
    void extract_installer(const QString&, const QString&, const QString&) override
    {
        throw OCRInstallError(PORTABLE_UNSUPPORTED);
    }
};

// Fallback updater with the same contract: launch() throws instead of returning a code that could
// be read as a started installer.
class UnavailableUpdater : public OCRSystemUpdater {
public:
    bool available() const override { return false; }
    qint64 launch(const QString&) override { throw OCRInstallError(SYSTEM_UPDATE_UNSUPPORTED); }
};

// Guards the function returned by cache_clearer(). That accessor hands out a bare reference
// without locking, so whoever reads or replaces the function must hold this mutex first.
std::mutex& cache_clearer_mutex()
{
    static std::mutex mutex;
    return mutex;
}

ocr_install::CacheClearer& cache_clearer()
{
    static ocr_install::CacheClearer clearer;
    return clearer;
}

void report(const OCRProgressCallback& progress, const QString& stage, qint64 current, qint64 total,
            const QString& detail)
{
    // An empty callback is allowed and means that nobody is listening.
    if (progress)
        progress(stage, current, total, detail);
}

// Copies a regular file and its access and modification times.
void copy_with_times(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    // QFile::copy refuses an existing target, so it is removed first. exists() follows links and
    // answers false for a dangling one, hence the separate link test; remove() then deletes the
    // link and not what it points to.
    if (QFileInfo(to).isSymLink() || QFileInfo::exists(to))
        QFile::remove(to);
    if (!QFile::copy(from, to))
        throw IoError(QStringLiteral("Could not copy %1 to %2.").arg(from, to));
    struct stat info {};
    // Setting the times is best effort: if the source cannot be examined, the copy keeps the time
    // at which it was made.
    if (::stat(QFile::encodeName(from).constData(), &info) == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::utimensat(AT_FDCWD, QFile::encodeName(to).constData(), times, 0);
    }
}

// Copies the regular files of a tree (links are neither followed nor copied).
void copy_tree(const QString& from, const QString& to, const std::function<bool(const QString&)>& accept = {})
{
    if (!QDir().mkpath(to))
        throw IoError(QStringLiteral("Could not create %1.").arg(to));
    // Hidden files are included. Folders are created on the way by copy_with_times(), so an empty
    // source folder does not appear in the copy.
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The filter sees the full source path, not the path relative to the tree.
        if (accept && !accept(path))
            continue;
        // The relative path keeps the layout: configs/pdf below the source becomes configs/pdf
        // below the target.
        copy_with_times(path, QDir(to).filePath(QDir(from).relativeFilePath(path)));
    }
}

QString shipped_support_dir()
{
    // An installed data folder wins over both development locations: the one set at build time and
    // the source tree.
    const QString installed = app_info::installed_data_root();
    if (!installed.isEmpty())
        return QDir(installed).filePath(QStringLiteral("ocr_support"));
#ifdef VELMORAN_BUILD_OCR_SUPPORT_DIR
    return QStringLiteral(VELMORAN_BUILD_OCR_SUPPORT_DIR);
#else
    return QDir(app_info::source_project_root()).filePath(QStringLiteral("data/ocr_support"));
#endif
}

} // namespace

std::shared_ptr<OCRPortableExtractor> default_portable_extractor()
{
    // Used when the manager was given no extractor of its own. The object holds no state, so a
    // fresh one per call is fine.
    return std::make_shared<UnavailableExtractor>();
}

std::shared_ptr<OCRSystemUpdater> default_system_updater()
{
    return std::make_shared<UnavailableUpdater>();
}

void ocr_install::set_ocr_cache_clearer(CacheClearer clearer)
{
    // Replaces the earlier function. Setting an empty one makes remove_managed_payload() delete
    // the cache folder itself.
    std::lock_guard lock(cache_clearer_mutex());
    cache_clearer() = std::move(clearer);
}

// --- Installation ---------------------------------------------------------------------------------

OCRInstallResult OCRInstallManager::install(const QString& mode, const OCRProgressCallback& progress,
                                            const OCRCancelCallback& cancel) const
{
    // Id128 gives 32 hexadecimal digits without braces or hyphens, fit for a folder name. The same
    // id names the staging folder, the placed model folder and the placed runtime folder, which
    // reads it back from the staging folder's name.
    const QString operation_id = QUuid::createUuid().toString(QUuid::Id128);
    const QString staging = QDir(_paths.ocr_staging_dir).filePath(operation_id);
    const Json operation = {{"operation_id", json::to_utf8(operation_id)}};

    // The mutex comes before the file lock here and in removal; keep that order in both. The file
    // lock is entered inside the try, so failing to get it becomes a failed result and not an
    // exception. holds_lock remembers the outcome for the clean-up at the end.
    std::lock_guard process_lock(ocr_install::operation_thread_lock());
    ocr_install::OperationLock file_lock(_paths.ocr_lock_path);
    bool holds_lock = false;
    OCRInstallResult result;
    try {
        file_lock.enter();
        holds_lock = true;

        // mkpath also succeeds for a folder that already exists, so a repeated installation passes
        // this step.
        for (const QString& folder : {_paths.ocr_downloads_dir, _paths.ocr_staging_dir, _paths.ocr_runtimes_dir,
                                      _paths.ocr_models_dir, staging})
            if (!QDir().mkpath(folder))
                throw IoError(QStringLiteral("Could not create %1.").arg(folder));
        const auto installer_spec = OCRArtifactSpec::from_mapping(_manifest.tesseract_installer);
        // An unknown installer size of -1 counts as 0. With the pinned manifest this is 200633181
        // + 3 * 21381872 = 264778797 bytes, shown as 253 MB in the message. The figure is the same
        // for all modes, even if an external runtime later makes the installer unnecessary.
        const qint64 needed = _manifest.model_download_bytes() + 3 * std::max<qint64>(installer_spec.size, 0);
        // The hook, when set, replaces the question to the system. An empty answer means unknown
        // and is refused below, while free space equal to the need is enough.
        const std::optional<qint64> free = _free_space ? _free_space(_paths.ocr_dir) : [this]() -> std::optional<qint64> {
            const QStorageInfo storage(_paths.ocr_dir);
            if (!storage.isValid())
                return std::nullopt;
            return storage.bytesAvailable();
        }();
        if (!free)
            throw OCRInstallError(QStringLiteral("OCR storage could not be checked."));
        if (*free < needed)
            throw OCRInstallError(QStringLiteral("Not enough disk space for OCR (%1 MB required).")
                                      .arg(QString::number(double(needed) / 1048576.0, 'f', 0)));
        {
            const QString probe_file = QDir(staging).filePath(QStringLiteral(".write-test"));
            QFile file(probe_file);
            // flush() belongs to the test: write() may just fill QFile's buffer, and a full disk
            // would show up later. The file is closed before removal because Windows does not
            // delete it while it is open here, and being able to delete matters as much to the
            // later steps as writing.
            const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                                 && file.write("Velmoran", 8) == 8 && file.flush();
            file.close();
            if (!written || !QFile::remove(probe_file))
                throw OCRInstallError(QStringLiteral("Velmoran cannot write to its OCR data directory."));
        }

        _write_state(OCRInstallState::DOWNLOADING, operation);
        // Catches a cancellation made before the first download. It leaves by exception like the
        // later ones, so the same closing steps run.
        if (ocr_install::_cancelled(cancel))
            throw OCRInstallCancelled(CANCEL_MESSAGE);

        // Looked up before the mode is considered, because the plain mode decides by it; a system
        // update replaces the answer with a new search afterwards.
        std::optional<QString> external = _compatible_external_runtime();
        if (mode == MODE_SYSTEM_UPDATE) {
            const auto updater = _updater ? _updater : default_system_updater();
            // Asked before the download, so that an unsupported platform does not fetch an
            // installer it cannot start.
            if (!updater->available())
                throw OCRInstallError(SYSTEM_UPDATE_UNSUPPORTED);
            const QString installer = _download_tesseract_installer(staging, progress, cancel);
            _run_system_update(installer);
            external = _compatible_external_runtime();
            if (!external)
                throw OCRInstallError(
                    QStringLiteral("The system Tesseract update did not produce a healthy 5.x runtime."));
        }

        QString executable;
        QString source;
        // With a compatible external runtime present, "separate" uses it and "force_separate"
        // still builds a managed one. Without one, both build a managed runtime.
        if (external && mode != MODE_FORCE_SEPARATE) {
            executable = *external;
            source = SOURCE_EXTERNAL;
        } else {
            executable = _install_portable_runtime(staging, progress, cancel);
            source = SOURCE_MANAGED;
        }

        // The models are installed for an external engine too, so the selection pairs that engine
        // with the manager's own model folder and not with the language data it came with.
        const QString models = _install_models(staging, operation_id, progress, cancel);
        const OCRRuntimeSelection selection{executable, models, _runtime_version(executable), source};

        _write_state(OCRInstallState::VERIFYING, operation);
        report(progress, QStringLiteral("verifying"), 0, 1, QStringLiteral("Verifying OCR installation"));
        // The deep check has to pass before _activate(): a runtime that fails it is not written to
        // the active record, and an earlier record stays as it was. The clean-up of inactive
        // folders follows activation, when the new folders are already named in that record.
        run_health_check(selection, true);
        _activate(selection);
        _cleanup_inactive_payloads();
        report(progress, QStringLiteral("complete"), 1, 1, QStringLiteral("OCR is ready"));
        result.success = true;
        result.status = probe();
    } catch (const OCRInstallCancelled& cancelled) {
        // Cancellation has its own handler ahead of the general one, so it is not logged as a
        // failed installation and is stored as CANCELLED. Whatever the result held so far is
        // dropped first.
        result = {};
        result.cancelled = true;
        result.error = cancelled.message();
        // An exception leaving this handler would skip the closing steps below, including the
        // release of the file lock, so a state that cannot be written is just logged.
        try {
            _write_state(OCRInstallState::CANCELLED, {{"error", json::to_utf8(cancelled.message())}});
        } catch (const std::exception& e) {
            ocr_install_operations_log.warning(QStringLiteral("OCR state could not be written: %1").arg(QString::fromUtf8(e.what())));
        }
    } catch (const std::exception& failure) {
        ocr_install_operations_log.exception(LogLevel::Error, QStringLiteral("Optional OCR installation failed"), failure);
        // The project's own errors carry their text as a QString; others are read as UTF-8. An
        // empty text is replaced by the type name, so that the result does not report a failure
        // without a reason.
        const auto* error = dynamic_cast<const Error*>(&failure);
        QString message = error ? error->message() : QString::fromUtf8(failure.what());
        if (message.isEmpty())
            message = QString::fromLatin1(typeid(failure).name());
        // Needed because success is set before the last probe(): if that call throws, the
        // operation counts as failed.
        result = {};
        result.error = message;
        try {
            _write_state(OCRInstallState::FAILED, {{"error", json::to_utf8(message)}});
        } catch (const std::exception& e) {
            ocr_install_operations_log.warning(QStringLiteral("OCR state could not be written: %1").arg(QString::fromUtf8(e.what())));
        }
    }

    // Closing, still under the process-wide lock. Whatever the operation got to, a runtime or
    // model folder may have changed: what the commands answered before is asked again.
    ocr_install::forget_tesseract_answers();
    try {
        // A staging folder that cannot be deleted does not change the outcome. The age sweep of a
        // later installation picks it up.
        ocr_install::_remove_tree(staging, _paths.ocr_dir);
    } catch (const std::exception&) {
    }
    // Without the file lock, another process may be at work in these folders, so nothing is swept.
    if (holds_lock) {
        try {
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            const QDir staging_root(_paths.ocr_staging_dir);
            for (const QFileInfo& entry :
                 staging_root.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
                if (now - entry.lastModified().toSecsSinceEpoch() > STAGING_MAX_AGE_SECONDS)
                    ocr_install::_remove_tree(entry.absoluteFilePath(), _paths.ocr_dir);
            _cleanup_inactive_payloads();
        } catch (const std::exception& e) {
            ocr_install_operations_log.warning(QStringLiteral("OCR clean-up failed: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    if (!result.success) {
        try {
            // After a failure an earlier runtime may still be in place, so the status is read anew
            // and just its state and error are overwritten with the outcome of this operation. If
            // reading fails too, the default status gets at least the model total.
            result.status = probe();
        } catch (const std::exception&) {
            result.status.total_models = _manifest.model_count();
        }
        result.status.state = result.cancelled ? OCRInstallState::CANCELLED : OCRInstallState::FAILED;
        result.status.last_error = result.error;
    }
    // Released after the status was read, so the answer belongs to this operation. The line is
    // also reached when enter() threw, so exit() has to accept a lock that is not held.
    file_lock.exit();
    return result;
}

OCRInstallResult OCRInstallManager::repair(const OCRProgressCallback& progress, const OCRCancelCallback& cancel) const
{
    // A managed runtime is rebuilt from scratch, even if an external one would do. In the other
    // cases, including no runtime at all, the plain mode may settle for a compatible external
    // engine. This look happens before install() takes its locks.
    const auto current = resolve_runtime();
    const bool managed = current && current->source == SOURCE_MANAGED;
    return install(managed ? MODE_FORCE_SEPARATE : QStringLiteral("separate"), progress, cancel);
}

QString OCRInstallManager::_install_portable_runtime(const QString& staging_dir, const OCRProgressCallback& progress,
                                                     const OCRCancelCallback& cancel) const
{
    // The extraction needs Windows tools: where they are missing, refuse before downloading files
    // that could never be used here.
    const auto extractor = _extractor ? _extractor : default_portable_extractor();
    if (!extractor->available())
        throw OCRInstallError(PORTABLE_UNSUPPORTED);

    _write_state(OCRInstallState::DOWNLOADING);
    // Both downloads finish before the state changes to EXTRACTING, so a failed download does not
    // leave a partly extracted tree.
    const QString installer = _download_tesseract_installer(staging_dir, progress, cancel);
    const QString seven_zip =
        _download_artifact(OCRArtifactSpec::from_mapping(_manifest.seven_zip_msi), staging_dir, progress, cancel);

    const QDir staging(staging_dir);
    _write_state(OCRInstallState::EXTRACTING);
    report(progress, QStringLiteral("extracting"), 0, 3, QStringLiteral("Preparing the portable extractor"));
    const QString admin = staging.filePath(QStringLiteral("7zip-admin"));
    QDir().mkpath(admin);
    // Two stages: the archive tool is unpacked first, because extract_installer() below is given
    // its folder to open the Tesseract installer with.
    extractor->unpack_seven_zip(seven_zip, admin);

    report(progress, QStringLiteral("extracting"), 1, 3, QStringLiteral("Extracting the portable OCR runtime"));
    const QString extracted = staging.filePath(QStringLiteral("tesseract-extracted"));
    QDir().mkpath(extracted);
    extractor->extract_installer(admin, installer, extracted);

    QString located;
    QDirIterator it(extracted, {TESSERACT_EXECUTABLE_NAME}, QDir::Files | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    QStringList executables;
    while (it.hasNext())
        executables << it.next();
    // The extracted tree may hold the executable more than once, and a directory iterator promises
    // no order. Sorting makes the choice repeatable: the first folder in path order that has all
    // the runtime files wins.
    std::sort(executables.begin(), executables.end());
    for (const QString& executable : executables) {
        const QDir folder = QFileInfo(executable).dir();
        // Presence alone is tested here; size and digest follow below. With an empty file list the
        // test is true for the first folder that holds the executable.
        const bool complete = std::all_of(_manifest.runtime_files.begin(), _manifest.runtime_files.end(),
                                          [&](const OCRRuntimeFile& file) {
                                              return QFileInfo(folder.filePath(file.name)).isFile();
                                          });
        if (complete) {
            located = folder.absolutePath();
            break;
        }
    }
    if (located.isEmpty())
        throw OCRInstallError(QStringLiteral("The extracted installer did not contain the expected runtime."));

    report(progress, QStringLiteral("extracting"), 2, 3, QStringLiteral("Verifying portable OCR files"));
    const QString verified = staging.filePath(QStringLiteral("runtime-verified"));
    QDir().mkpath(verified);
    Json files = Json::object();
    for (const OCRRuntimeFile& file : _manifest.runtime_files) {
        const QString path = QDir(located).filePath(file.name);
        // Each file is checked before it is copied, and files outside the manifest are not copied
        // at all. The first mismatch ends the installation while everything is still in staging.
        if (!ocr_install::_matches_file(path, file.size, file.sha256))
            throw OCRInstallError(QStringLiteral("Portable OCR file verification failed: %1").arg(file.name));
        copy_with_times(path, QDir(verified).filePath(file.name));
        files[json::to_utf8(file.name)] = {{"size", file.size}, {"sha256", json::to_utf8(file.sha256)}};
    }
    // Written into the verified folder before the tree copy, so the record of sizes and digests
    // travels with the files it describes.
    ocr_install::_atomic_json(QDir(verified).filePath(QStringLiteral("runtime-manifest.json")),
                              {{"schema_version", 1},
                               {"engine_version", json::to_utf8(_manifest.engine_version)},
                               {"files", files}});
    // Takes the support files that belong to this release. If the installer brought no tessdata
    // folder, the runtime is placed without one; the models get their own support files in
    // _install_models().
    const QString own_tessdata = QDir(located).filePath(QStringLiteral("tessdata"));
    if (QFileInfo(own_tessdata).isDir())
        _copy_model_support(QDir(verified).filePath(QStringLiteral("tessdata")), own_tessdata);

    const QString version_dir = QDir(_paths.ocr_runtimes_dir).filePath(_manifest.engine_version);
    // The layout is runtimes, engine version, operation id. Since the id is new for each
    // operation, a repair of the same version lands beside the runtime in use and does not
    // overwrite files that may be open.
    const QString operation_id = staging.dirName();
    const QString placed = QDir(version_dir).filePath(operation_id);
    QDir().mkpath(version_dir);
    // An existing target is removed and not merged into, as old files would otherwise stay among
    // the verified ones. The link test covers a dangling link, for which exists() is false.
    if (QFileInfo(placed).exists() || QFileInfo(placed).isSymLink())
        ocr_install::_remove_tree(placed, _paths.ocr_dir);
    // An interrupted copy leaves an incomplete folder here, but the active record does not point
    // to it until _activate() runs.
    copy_tree(verified, placed);
    // Copies lose the executable bit on nothing but Windows; keep it where it matters.
    const QString executable = QDir(placed).filePath(TESSERACT_EXECUTABLE_NAME);
    QFile::setPermissions(executable, QFile::permissions(QDir(verified).filePath(TESSERACT_EXECUTABLE_NAME)));
    report(progress, QStringLiteral("extracting"), 3, 3, QStringLiteral("Portable OCR runtime is ready"));
    return executable;
}

QStringList OCRInstallManager::_support_folders(const std::optional<QString>& source) const
{
    QStringList folders;
    // The order is the preference: the caller's folder, then the source tree, then the support
    // files shipped with the program. Existence is tested by the caller.
    if (source)
        folders << *source;
    folders << QDir(app_info::source_project_root()).filePath(QStringLiteral("packaging/runtime/ocr/tessdata"));
    folders << shipped_support_dir();
    return folders;
}

void OCRInstallManager::_copy_model_support(const QString& destination, const std::optional<QString>& source) const
{
    if (!QDir().mkpath(destination))
        throw IoError(QStringLiteral("Could not create %1.").arg(destination));
    for (const QString& folder : _support_folders(source)) {
        if (!QFileInfo(folder).isDir())
            continue;
        copy_tree(folder, destination, [](const QString& path) {
            // Leaves out language models, whatever the case of their ending. _install_models()
            // copies support files after the downloaded models, and copy_with_times() replaces
            // existing files, so a model lying in a support folder would overwrite a verified one.
            return !path.endsWith(QLatin1String(".traineddata"), Qt::CaseInsensitive);
        });
        // The first folder that exists supplies everything; the folders are not merged. If none
        // exists, the destination stays as it was and no error is raised.
        return;
    }
}

QString OCRInstallManager::_install_models(const QString& staging_dir, const QString& operation_id,
                                           const OCRProgressCallback& progress, const OCRCancelCallback& cancel) const
{
    const QString verified = QDir(staging_dir).filePath(QStringLiteral("models-verified"));
    if (!QDir().mkpath(verified))
        throw IoError(QStringLiteral("Could not create %1.").arg(verified));
    const QStringList codes = _manifest.model_codes();
    const qint64 total = codes.size();
    qint64 number = 0;
    for (const QString& code : codes) {
        const OCRArtifactSpec spec = OCRArtifactSpec::from_mapping(_manifest.model_specs.at(json::to_utf8(code)));
        // The number counts the models already done, so nine models are reported as 0 to 8 of 9.
        report(progress, QStringLiteral("downloading"), number++, total, code + QStringLiteral(".traineddata"));
        const QString file = _download_artifact(spec, staging_dir, progress, cancel);
        copy_with_times(file, QDir(verified).filePath(spec.filename));
    }
    // Adds configuration files such as the one behind the "pdf" argument of the smoke test, which
    // Tesseract looks for in its data folder. The set is checked as a whole after this step, so
    // the check covers the folder as it will be placed.
    _copy_model_support(verified);
    if (!_all_models_valid(verified))
        throw OCRInstallError(QStringLiteral("One or more OCR language models failed verification."));

    const QString commit_dir = _model_commit_dir();
    // An empty folder name would turn the target below into a path relative to the working
    // directory.
    if (commit_dir.isEmpty())
        throw OCRInstallError(QStringLiteral("One or more OCR language models failed verification."));
    // As with the runtime, the new id keeps this set apart from the models in use until the active
    // record is changed.
    const QString placed = QDir(commit_dir).filePath(operation_id);
    QDir().mkpath(commit_dir);
    if (QFileInfo(placed).exists() || QFileInfo(placed).isSymLink())
        ocr_install::_remove_tree(placed, _paths.ocr_dir);
    copy_tree(verified, placed);
    return placed;
}

void OCRInstallManager::_activate(const OCRRuntimeSelection& selection) const
{
    OCRActiveRecord record;
    record.engine_version = _manifest.engine_version;
    record.model_commit = _manifest.model_commit;
    // Links are resolved, so the record and the signatures below refer to the real files even if a
    // link is changed later. For a path that does not exist the result is empty.
    record.executable = QFileInfo(selection.executable).canonicalFilePath();
    record.tessdata_dir = QFileInfo(selection.tessdata_dir).canonicalFilePath();
    record.version = selection.version;
    record.source = selection.source;
    record.activated_utc = ocr_install::_utc_now();

    const QDir runtime_dir = QFileInfo(record.executable).dir();
    Json runtime = Json::object();
    // For a managed runtime each file of the manifest gets a signature. An external one is laid
    // out by its own installer, so just its executable is recorded.
    if (selection.source == SOURCE_MANAGED) {
        for (const OCRRuntimeFile& file : _manifest.runtime_files)
            runtime[json::to_utf8(file.name)] = ocr_install::_file_signature(runtime_dir.filePath(file.name));
    } else {
        const QString name = QFileInfo(record.executable).fileName();
        runtime[json::to_utf8(name)] = ocr_install::_file_signature(record.executable);
    }
    Json models = Json::object();
    for (const QString& code : _manifest.model_codes())
        models[json::to_utf8(code)] =
            ocr_install::_file_signature(QDir(record.tessdata_dir).filePath(code + QStringLiteral(".traineddata")));
    record.signatures = {{"executable", ocr_install::_file_signature(record.executable)},
                         {"runtime", runtime},
                         {"models", models}};
    // The record is written before the state, so a failure in between cannot leave a ready state
    // without the record it speaks of. READY_MANAGED is stored for external engines too; the
    // source field tells the two apart.
    write_active_record(_paths.ocr_active_path, record);
    _write_state(OCRInstallState::READY_MANAGED, {{"source", json::to_utf8(selection.source)}});
}

void OCRInstallManager::_run_system_update(const QString& installer) const
{
    const auto updater = _updater ? _updater : default_system_updater();
    if (!updater->available())
        throw OCRInstallError(SYSTEM_UPDATE_UNSUPPORTED);
    // downloads/ is writable by the user: what is started elevated is checked once more first.
    const auto spec = OCRArtifactSpec::from_mapping(_manifest.tesseract_installer);
    if (!ocr_install::_matches_file(installer, spec.size, spec.sha256))
        throw OCRInstallError(QStringLiteral("SHA-256 verification failed"));
    // A result of 32 or less counts as not started: 32 throws, 33 goes on to the wait below.
    if (updater->launch(installer) <= 32)
        throw OCRInstallError(QStringLiteral("The system Tesseract update was cancelled or failed."));

    QElapsedTimer timer;
    timer.start();
    // Both readings come from the same clock, so its starting point does not matter. The built-in
    // timer is monotonic and does not jump when the system time is changed.
    const auto now = [&] { return _now_ms ? _now_ms() : timer.elapsed(); };
    const qint64 started = now();
    // The time is tested before each look, so the last look and pause can run past the limit. With
    // pauses of one second there are at most about 180 looks.
    while (now() - started < SYSTEM_UPDATE_WAIT_MS) {
        if (_compatible_external_runtime())
            return;
        if (_sleep_ms)
            _sleep_ms(1000);
        else
            QThread::msleep(1000);
    }
    throw OCRInstallError(QStringLiteral("The system Tesseract update did not finish in time."));
}

// --- Health check -----------------------------------------------------------------------------------

void OCRInstallManager::run_health_check(const std::optional<OCRRuntimeSelection>& selection, bool deep) const
{
    // A given selection comes first: install() passes the runtime it has not activated yet, which
    // resolve_runtime() could not know as the new one.
    const std::optional<OCRRuntimeSelection> runtime = selection ? selection : resolve_runtime();
    if (!runtime)
        throw OCRInstallError(QStringLiteral("No ready OCR runtime was found."));
    // The model folder is handed over through the child's environment, so both commands below work
    // with the selected models.
    const QProcessEnvironment environment = tesseract_child_environment(runtime->tessdata_dir);

    const CompletedProcess version =
        ocr_install::_run_hidden({runtime->executable, QStringLiteral("--version")},
                                 {HEALTH_VERSION_TIMEOUT_MS, environment});
    if (version.exit_code != 0 || !ocr_install::_is_supported_version(version.stdout_text.trimmed()))
        throw OCRInstallError(QStringLiteral("Tesseract 5.x health check failed."));

    const CompletedProcess languages =
        ocr_install::_run_hidden({runtime->executable, QStringLiteral("--list-langs")},
                                 {LIST_LANGS_TIMEOUT_MS, environment});
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // Splitting at white space also yields the words of the heading that Tesseract prints. They do
    // no harm, because codes are compared as whole entries: eng is not satisfied by a longer name
    // that contains it. Languages beyond the manifest are ignored.
    const QStringList available = languages.stdout_text.split(blanks, Qt::SkipEmptyParts);
    QStringList missing;
    for (const QString& code : _manifest.model_codes())
        if (!available.contains(code))
            missing << code;
    std::sort(missing.begin(), missing.end());
    // The exit code is tested as well, so the message can end in an empty list when the command
    // failed although the codes were printed.
    if (languages.exit_code != 0 || !missing.isEmpty())
        throw OCRInstallError(QStringLiteral("OCR language health check failed: %1").arg(missing.join(QStringLiteral(", "))));

    // The deep part costs two recognition runs of up to 60 seconds each, so it is left to the
    // caller's choice; install() asks for it.
    if (deep)
        _run_smoke_tests(*runtime);
}

void OCRInstallManager::_run_smoke_tests(const OCRRuntimeSelection& selection) const
{
    try {
        // Lies in the system's temporary folder and deletes itself when the scope ends, also when
        // one of the checks throws.
        QTemporaryDir folder(QDir(QDir::tempPath()).filePath(QStringLiteral("velmoran-ocr-smoke-XXXXXX")));
        if (!folder.isValid())
            throw IoError(QStringLiteral("Could not create a temporary folder: %1").arg(folder.errorString()));
        const QDir dir(folder.path());
        const QString image_path = dir.filePath(QStringLiteral("smoke.png"));
        {
            QImage image(900, 180, QImage::Format_RGB888);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.setPen(Qt::black);
            // Text drawing needs a running QGuiApplication. The font height is set in pixels, so
            // the picture does not depend on the screen's resolution.
            QFont font = painter.font();
            font.setPixelSize(36);
            painter.setFont(font);
            painter.drawText(30, 60, QStringLiteral("Velmoran OCR 12345"));
            // The painter has to be finished before the image is saved, as it may still hold
            // drawing work.
            painter.end();
            // Tesseract guesses a resolution for images without one.
            image.setDotsPerMeterX(11811);
            // 11811 dots per metre is 300 dots per inch: 300 / 0.0254 = 11811.02.
            image.setDotsPerMeterY(11811);
            if (!image.save(image_path, "PNG"))
                throw Error(QStringLiteral("The smoke test image could not be written."));
        }
        const QProcessEnvironment environment = tesseract_child_environment(selection.tessdata_dir);

        // Tesseract appends the ending itself, so the output base "smoke" becomes smoke.txt. The
        // test passes on exit code 0 and the existence of that file; the words in it are not
        // compared.
        const CompletedProcess text = ocr_install::_run_hidden(
            {selection.executable, image_path, dir.filePath(QStringLiteral("smoke")), QStringLiteral("-l"),
             QStringLiteral("eng")},
            {SMOKE_TIMEOUT_MS, environment});
        if (text.exit_code != 0 || !QFileInfo(dir.filePath(QStringLiteral("smoke.txt"))).isFile())
            throw OCRInstallError(QStringLiteral("OCR text smoke test failed."));

        // The trailing "pdf" names a configuration, so this run also shows that the support files
        // next to the models are in place. The different base name keeps its output apart from the
        // first run.
        const CompletedProcess pdf = ocr_install::_run_hidden(
            {selection.executable, image_path, dir.filePath(QStringLiteral("smoke-pdf")), QStringLiteral("-l"),
             QStringLiteral("eng"), QStringLiteral("pdf")},
            {SMOKE_TIMEOUT_MS, environment});
        const QString pdf_path = dir.filePath(QStringLiteral("smoke-pdf.pdf"));
        if (pdf.exit_code != 0 || !QFileInfo(pdf_path).isFile())
            throw OCRInstallError(QStringLiteral("Searchable PDF smoke test failed."));
        // Opening the file with the program's own reader shows that it can use the result: one
        // image must give one page.
        if (pdf::PdfDocument::open(pdf_path).page_count() != 1)
            throw OCRInstallError(QStringLiteral("Searchable PDF validation failed."));
    } catch (const OCRInstallError&) {
        // Passed on unchanged, because its text already says which test failed. The handlers below
        // add the prefix to errors from elsewhere, so this one has to stand before them.
        throw;
    } catch (const Error& failure) {
        throw OCRInstallError(QStringLiteral("OCR smoke test failed: %1").arg(failure.message()));
    } catch (const std::exception& failure) {
        throw OCRInstallError(QStringLiteral("OCR smoke test failed: %1").arg(QString::fromUtf8(failure.what())));
    }
}

// --- Removal ------------------------------------------------------------------------------------------

void OCRInstallManager::remove_managed_payload() const
{
    // The same two locks in the same order as install(), so removal and installation cannot
    // overlap or block each other for good.
    std::lock_guard process_lock(ocr_install::operation_thread_lock());
    ocr_install::OperationLock file_lock(_paths.ocr_lock_path);
    file_lock.enter();
    // Also when the removal stops half-way: what is left is asked again.
    const auto forget = qScopeGuard([] { ocr_install::forget_tesseract_answers(); });

    // Read before the file is deleted, since the final state names the source that was removed.
    // Without a record, or with an empty source, it is given as managed.
    const auto record = read_active_record(_paths.ocr_active_path);
    const QString removed_source = record && !record->source.isEmpty() ? record->source : SOURCE_MANAGED;
    const QFileInfo active(_paths.ocr_active_path);
    // The record goes before the folders: if the removal stops half-way, there are leftovers that
    // nothing refers to, and not a record that points to deleted files.
    if ((active.exists() || active.isSymLink()) && !QFile::remove(_paths.ocr_active_path))
        throw IoError(QStringLiteral("Could not delete %1.").arg(_paths.ocr_active_path));

    // The folders are created again empty. A folder that cannot be deleted is logged and the loop
    // goes on to the next, whereas failing to create one ends the removal.
    for (const QString& folder : {_paths.ocr_runtimes_dir, _paths.ocr_models_dir, _paths.ocr_downloads_dir}) {
        try {
            ocr_install::_remove_tree(folder, _paths.ocr_dir);
        } catch (const std::exception& e) {
            ocr_install_operations_log.warning(QStringLiteral("OCR payload could not be deleted: %1").arg(QString::fromUtf8(e.what())));
        }
        if (!QDir().mkpath(folder))
            throw IoError(QStringLiteral("Could not create %1.").arg(folder));
    }

    const QString disk_cache = QDir(_paths.index_dir).filePath(QStringLiteral("ocr_word_cache"));
    ocr_install::CacheClearer clearer;
    {
        // Copied under the mutex and called after its release, so a long clean-up does not hold up
        // set_ocr_cache_clearer(), and the function may itself call that setter without a
        // deadlock.
        std::lock_guard lock(cache_clearer_mutex());
        clearer = cache_clearer();
    }
    if (clearer) {
        // A registered function takes over the whole job, the folder on disk included. Otherwise
        // the folder is deleted below, with the index folder as the root because the cache lies
        // there and not in the OCR folder.
        clearer(disk_cache);
    } else {
        try {
            ocr_install::_remove_tree(disk_cache, _paths.index_dir);
        } catch (const std::exception& e) {
            ocr_install_operations_log.warning(QStringLiteral("OCR cache could not be deleted: %1").arg(QString::fromUtf8(e.what())));
        }
    }

    // Written last and still under the file lock, so MISSING is not announced while the removal is
    // under way. It is also stored when a folder could merely be logged as not deleted.
    _write_state(OCRInstallState::MISSING, {{"removed_source", json::to_utf8(removed_source)}});
    file_lock.exit();
}

} // namespace velmoran
