/*
 * Runs the two slow jobs behind a PDF import away from the GUI thread: storing a file in a project
 * and collecting a metadata proposal for a source. A job gets its input in its constructor, works
 * once inside run(), and reports by signals, which reach a receiver living in the GUI thread as
 * queued calls. Lookup jobs share a single piece of state, the endpoints override behind a mutex,
 * so an override has to be set before the thread that should use it starts.
 */
#include "ui/pages/project_import_workers.h"

#include "core/doi_detector.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/metadata_hints.h"
#include "core/metadata_proposal.h"
#include "database/db_manager.h"
#include "util/thread_priority.h"

#include <mutex>

namespace velmoran {

namespace {

const Logger& project_import_workers_log()
{
    static const Logger instance(QStringLiteral("ui.pages.project_view"));
    return instance;
}

std::mutex& endpoints_lock()
{
    static std::mutex lock;
    return lock;
}

std::optional<MetadataLookupEndpoints>& endpoints_override()
{
    static std::optional<MetadataLookupEndpoints> endpoints;
    return endpoints;
}

// The lock is held until the lookup has been built, so set_lookup_endpoints cannot swap the
// override between the check and its use.
MetadataLookup processing_lookup()
{
    const std::lock_guard guard(endpoints_lock());
    if (endpoints_override())
        return MetadataLookup(*endpoints_override());
    return default_metadata_lookup();
}

// The thread's connection is closed however the body ends.
struct ThreadConnectionCloser {
    // Nothing may leave this destructor: an exception thrown from it would end the process, so a
    // failed close is logged and dropped.
    ~ThreadConnectionCloser()
    {
        try {
            DatabaseManager::close_current_thread();
        } catch (const std::exception& error) {
            project_import_workers_log().exception(LogLevel::Warning, QStringLiteral("Closing the import connection failed"), error);
        }
    }
};

} // namespace

SourceImportThread::SourceImportThread(qint64 project_id, QString file_path, QObject* parent)
    : QThread(parent), _project_id(project_id), _file_path(std::move(file_path))
{
    // A queued signal can carry this type only once it is registered.
    qRegisterMetaType<velmoran::ImportResult>();
}

void SourceImportThread::run()
{
    // Declared outside the try block, so the connection closes after either handler has run and
    // after the result was emitted.
    const ThreadConnectionCloser closer;
    try {
        const ImportResult result = LibraryManager::import_source_to_project_without_dialog(
            _project_id, _file_path, [this] { return isInterruptionRequested(); });
        Q_EMIT import_ready(result);
    } catch (const SourceImportCancelled&) {
        // Only the workspace's shutdown interrupts an import; nobody waits for its answer.
    } catch (const std::exception& error) {
        project_import_workers_log().exception(LogLevel::Error, QStringLiteral("Failed to import source file %1").arg(_file_path), error);
        Q_EMIT import_failed(_file_path, QString::fromUtf8(error.what()));
    }
}

SourceProcessingThread::SourceProcessingThread(qint64 source_id, QString file_path, QString file_name, QObject* parent)
    : QThread(parent), _source_id(source_id), _file_path(std::move(file_path)), _file_name(std::move(file_name))
{
    qRegisterMetaType<velmoran::json::Json>();
}

void SourceProcessingThread::set_lookup_endpoints(const std::optional<MetadataLookupEndpoints>& endpoints)
{
    const std::lock_guard guard(endpoints_lock());
    endpoints_override() = endpoints;
}

void SourceProcessingThread::run()
{
    lower_current_thread_priority();
    // steps.fetch holds a reference to this local, which stays alive until build_metadata_proposal
    // has returned.
    const MetadataLookup lookup = processing_lookup();
    MetadataLookupSteps steps;
    steps.hints = [name = _file_name](const QString& path) { return extract_manual_metadata_hints(path, name); };
    steps.detect_doi = [](const QString& path) { return detect_doi(path); };
    steps.fetch = [&lookup](const QString& doi, const LookupCancelled& cancelled) {
        return lookup.fetch_metadata(doi, cancelled);
    };
    steps.last_warning = [] { return get_last_warning(); };
    steps.translate = [](const QString& key) { return I18n::instance().t(key); };
    const MetadataProposal result =
        build_metadata_proposal(_file_path, steps, [this] { return isInterruptionRequested(); });
    for (const QString& warning : result.warnings)
        Q_EMIT warning_message(warning);
    if (result.kind == ProposalKind::Confirm)
        Q_EMIT metadata_found(_source_id, result.proposal);
    else
        Q_EMIT manual_metadata_needed(_source_id, result.proposal);
}

} // namespace velmoran
