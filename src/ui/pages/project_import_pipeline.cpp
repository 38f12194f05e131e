/*
 * Brings PDF files into projects one at a time and then collects the details of each source. A
 * worker thread reads a file, its result comes back here for the duplicate and translation
 * questions, and the source is announced to the host, after which a lookup can fill a second queue
 * of metadata forms. Files run strictly in series while lookups may overlap. Questions and queued
 * forms hold each other back through two flags, since their event loops let further results arrive
 * while a window is open. Steps are chained by zero-delay timers, so each path that ends a step
 * has to schedule the next.
 */
#include "ui/pages/project_import_pipeline.h"

#include "core/citation_updater.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "ui/components/metadata_confirm_dialog.h"
#include "ui/library_prompts.h"
#include "ui/pages/project_import_workers.h"
#include "ui/pages/title_translation_requirement.h"
#include "util/text.h"

#include <QDialog>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace velmoran {

namespace {

constexpr int WARNING_TOAST_MS = 5000;

const Logger& project_import_pipeline_log()
{
    static const Logger instance(QStringLiteral("ui.pages.project_view"));
    return instance;
}

QString filled(const QString& key, const text::Placeholders& values)
{
    const QString pattern = I18n::instance().t(key);
    // If the values cannot be filled in, the raw pattern is shown instead of an empty message.
    return text::format_named(pattern, values).value_or(pattern);
}

// Page numbers in ascending order as a short list: runs of neighbours joined by a dash
// ("21–22, 45").
QString page_list(const std::vector<int>& pages)
{
    QStringList parts;
    // For 21, 22, 45 the first round stops at the second entry and writes 21–22; the next starts
    // at the third and writes 45. An empty list gives an empty text.
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t end = i;
        while (end + 1 < pages.size() && pages[end + 1] == pages[end] + 1)
            ++end;
        parts << (end == i ? QString::number(pages[i])
                           : QString::number(pages[i]) + QChar(0x2013) + QString::number(pages[end]));
        i = end + 1;
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

// The dialog runner is a replaceable function; by default it opens the real forms.
ProjectImportPipeline::ProjectImportPipeline(ProjectImportHost host, QObject* parent)
    : QObject(parent), _host(std::move(host)), _dialog_runner(&ProjectImportPipeline::run_metadata_dialog)
{
}

bool ProjectImportPipeline::_shutting_down() const
{
    // This callback may be left unset, which counts as not shutting down. `current_project`, in
    // contrast, is called without a test and has to be set.
    return _host.shutting_down && _host.shutting_down();
}

bool ProjectImportPipeline::_is_shown(qint64 project_id) const
{
    const std::optional<ProjectRecord> shown = _host.current_project();
    return shown && shown->id == project_id;
}

std::optional<ProjectRecord> ProjectImportPipeline::_project_record(std::optional<qint64> project_id) const
{
    if (!project_id)
        return std::nullopt;
    // The stored record wins because the host's copy may be older; that copy serves only when the
    // store has none for this id.
    if (std::optional<ProjectRecord> stored = ProjectManager::get_project(*project_id))
        return stored;
    const std::optional<ProjectRecord> shown = _host.current_project();
    if (shown && shown->id == *project_id)
        return shown;
    return std::nullopt;
}

// ---- Queue ---------------------------------------------------------------------------------------

void ProjectImportPipeline::_process_files(const QStringList& file_paths)
{
    const std::optional<ProjectRecord> project = _host.current_project();
    if (!project)
        return;
    bool any = false;
    for (const QString& path : file_paths) {
        if (!path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
            continue;
        // The project is fixed at this moment, so a file still goes to it when the user opens
        // another project while the queue runs.
        _pending_file_imports.append({path, project->id});
        any = true;
    }
    // A running chain will reach the new entries by itself; starting a second one would import two
    // files at once.
    if (!any || _file_import_active)
        return;
    // A new import once the last one has settled: its warnings are told afresh.
    if (_pending_metadata_jobs == 0 && !_metadata_dialog_active)
        _import_warnings.clear();
    // Set before the timer fires, so that a second call in between only adds to the queue.
    _file_import_active = true;
    _schedule_next_file();
}

void ProjectImportPipeline::_schedule_next_file()
{
    // A zero-delay turn: the handler that asks for the next file returns before it starts.
    QTimer::singleShot(0, this, &ProjectImportPipeline::_process_next_queued_file);
}

void ProjectImportPipeline::_process_next_queued_file()
{
    // No new timer is needed here: the handler of the running import schedules the next step.
    if (_active_import_thread || _shutting_down())
        return;
    // With no project open the whole queue is dropped, even though its entries carry their own
    // project ids.
    if (!_host.current_project()) {
        _pending_file_imports.clear();
        _file_import_active = false;
        _host.update_processing_label();
        return;
    }
    if (_pending_file_imports.isEmpty()) {
        // Cleared before the host is called, so an import started from one of these callbacks
        // begins a new chain.
        _file_import_active = false;
        _host.refresh_sources(true);
        _host.update_processing_label();
        _host.emit_library_changed();
        if (_host.imports_ended)
            _host.imports_ended();
        return;
    }
    const QueuedFile next = _pending_file_imports.takeFirst();
    // Remembers which project the result belongs to until _handle_file_import_ready takes it out.
    _importing = next;
    auto* thread = new SourceImportThread(next.project_id, next.file_path);
    connect(thread, &SourceImportThread::import_ready, this, &ProjectImportPipeline::_handle_file_import_ready);
    connect(thread, &SourceImportThread::import_failed, this, &ProjectImportPipeline::_handle_file_import_failed);
    // The thread has no parent and is freed through its own finished signal.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    _active_import_thread = thread;
    _host.track_import_thread(thread);
    thread->start();
}

// Equal messages are counted, not repeated. After A, A and B the toasts read "A", then "A (×2)",
// then "A (×2)" with "B" on a second line, so a later toast still tells what earlier ones said.
void ProjectImportPipeline::_show_import_warning(const QString& message)
{
    auto known = std::find_if(_import_warnings.begin(), _import_warnings.end(),
                              [&](const std::pair<QString, int>& entry) { return entry.first == message; });
    if (known == _import_warnings.end())
        _import_warnings.append({message, 1});
    else
        ++known->second;
    if (_import_warnings.size() == 1 && _import_warnings.constFirst().second == 1) {
        _host.show_toast(message, QStringLiteral("warning"), WARNING_TOAST_MS);
        return;
    }
    QStringList lines;
    for (const auto& [text, count] : std::as_const(_import_warnings))
        lines.append(count > 1 ? QStringLiteral("%1 (×%2)").arg(text).arg(count) : text);
    _host.show_toast(lines.join(QLatin1Char('\n')), QStringLiteral("warning"), WARNING_TOAST_MS);
}

void ProjectImportPipeline::_handle_file_import_failed(const QString& file_path, const QString& error)
{
    // Released before the shutdown test, so no stale thread pointer stays behind on either path.
    _active_import_thread = nullptr;
    _importing.reset();
    if (_shutting_down())
        return;
    _show_import_warning(filled(QStringLiteral("could_not_add_source"),
                                {{QStringLiteral("filename"), QFileInfo(file_path).fileName()},
                                 {QStringLiteral("error"), error}}));
    // One bad file does not end the import; the rest of the queue goes on.
    _schedule_next_file();
}

// Runs a modal question with the metadata forms held back. The guard also works when the question
// throws, and it restarts the form queue, because entries that arrived meanwhile were turned away
// by the flag. The return type is deduced, so this definition has to stay above its callers.
template <typename Question>
auto ProjectImportPipeline::_ask_import_question(Question&& question)
{
    _import_question_active = true;
    const auto release = qScopeGuard([this] {
        _import_question_active = false;
        QTimer::singleShot(0, this, &ProjectImportPipeline::_process_metadata_dialog_queue);
    });
    return question();
}

void ProjectImportPipeline::_handle_file_import_ready(const ImportResult& result)
{
    _active_import_thread = nullptr;
    if (_shutting_down())
        return;
    // One question at a time: a duplicate box over an open metadata form would leave the user
    // two windows to answer at once. The import queue waits with it; nothing else is started.
    if (result.status == ImportStatus::Duplicate && _metadata_dialog_active) {
        // The result is copied because the signal's argument is gone by then. `_importing` is left
        // in place, so the repeated call still finds its project.
        _waiting_import_question = [this, result] { _handle_file_import_ready(result); };
        return;
    }
    // Taken out and emptied in one step. From here on each path must schedule the next file,
    // except at shutdown, or the queue stands still.
    const std::optional<QueuedFile> file = std::exchange(_importing, std::nullopt);
    if (!file || !_host.current_project() || result.source_id <= 0) {
        _schedule_next_file();
        return;
    }
    try {
        bool was_already_linked = result.already_linked;
        if (result.status == ImportStatus::Duplicate) {
            // A title of nothing but spaces counts as missing, and the file name stands in for it.
            QString title = text::strip(result.display_title.value_or(QString()));
            if (title.isEmpty())
                title = QFileInfo(result.file_path).fileName();
            if (result.already_linked) {
                // Nothing to add: asking would offer a button that does nothing.
                _ask_import_question([&] {
                    tell_duplicate_in_project(_host.widget, title);
                    return true;
                });
                if (_shutting_down())
                    return;
            } else {
                // Declining leaves the source in the library without linking it to this project.
                if (!_ask_import_question([&] { return _confirm_duplicate_source(title); }) || _shutting_down()) {
                    _schedule_next_file();
                    return;
                }
                // False is treated as linked already. _finish_file_import then skips the
                // translation question, whose refusal would remove the source from the project.
                if (!LibraryManager::add_existing_source_to_project(file->project_id, result.source_id))
                    was_already_linked = true;
            }
        }
        // A file damaged from some page onwards gets that one message, even if single pages are
        // listed too.
        if (result.damaged_from_page > 0) {
            _show_import_warning(filled(QStringLiteral("pdf_damaged_from_page"),
                                        {{QStringLiteral("filename"), QFileInfo(result.file_path).fileName()},
                                         {QStringLiteral("page"), QString::number(result.damaged_from_page)}}));
        } else if (!result.damaged_pages.empty()) {
            // Later pages read again: the message names the ones that do not.
            _show_import_warning(filled(QStringLiteral("pdf_damaged_pages"),
                                        {{QStringLiteral("filename"), QFileInfo(result.file_path).fileName()},
                                         {QStringLiteral("pages"), page_list(result.damaged_pages)}}));
        }
        _finish_file_import(file->project_id, result, was_already_linked);
    } catch (...) {
        // Scheduled before the error is reported, so the remaining files do not depend on what the
        // handler does.
        _schedule_next_file();
        error_handler::global_exception_handler(std::current_exception());
    }
}

bool ProjectImportPipeline::_confirm_duplicate_source(const QString& display_title)
{
    return ask_add_duplicate_pdf(_host.widget, display_title);
}

void ProjectImportPipeline::_finish_file_import(qint64 project_id, const ImportResult& result, bool was_already_linked)
{
    const qint64 source_id = result.source_id;
    const QString& file_path = result.file_path;
    // Only a link made by this import is put to the question, because a refusal undoes the link. A
    // source that was in the project before stays there.
    if (!was_already_linked && !_ask_import_question([&] {
            return ensure_project_source_translation_requirements(_host.widget, project_id, source_id,
                                                                  _host.current_project());
        })) {
        LibraryManager::remove_source_from_project(project_id, source_id);
        _schedule_next_file();
        return;
    }
    if (_shutting_down())
        return;
    const std::optional<SourceRecord> source = LibraryManager::get_source(source_id);
    // An unreadable file is still added; the user is told, and _start_metadata_processing passes
    // over it.
    if (source && source->unreadable) {
        _show_import_warning(
            filled(QStringLiteral("unreadable_pdf_warning"), {{QStringLiteral("filename"), QFileInfo(file_path).fileName()}}));
    }
    // These entries exist only while the source is being announced. A lookup started inside that
    // call finds the import's project and original file name; one started later falls back to the
    // project on screen.
    _lookup_projects.insert(source_id, project_id);
    _lookup_names.insert(source_id, result.original_name);
    _host.emit_source_added(source_id);
    _lookup_projects.remove(source_id);
    _lookup_names.remove(source_id);
    // The visible list changes only if its own project got the source, but the library has changed
    // in either case.
    if (_is_shown(project_id))
        _host.refresh_sources(true);
    _host.emit_library_changed();
    _schedule_next_file();
}

// ---- Metadata lookup -----------------------------------------------------------------------------

void ProjectImportPipeline::_start_metadata_processing(qint64 source_id)
{
    if (_shutting_down())
        return;
    const std::optional<SourceRecord> source = LibraryManager::get_source(source_id);
    // There is nothing to look up without a readable file, and a source that already has a title
    // keeps its details.
    if (!source || source->file_path.isEmpty() || source->unreadable
        || !text::strip(source->title.value_or(QString())).isEmpty())
        return;
    std::optional<qint64> project_id = _lookup_projects.contains(source_id)
                                           ? std::optional<qint64>(_lookup_projects.value(source_id))
                                           : std::nullopt;
    if (!project_id) {
        if (const std::optional<ProjectRecord> shown = _host.current_project())
            project_id = shown->id;
    }
    // Counted before the label is updated, so the label can take this job into account.
    ++_pending_metadata_jobs;
    _host.update_processing_label();

    auto* thread = new SourceProcessingThread(source_id, source->file_path, _lookup_names.value(source_id));
    // Builds one handler per result signal. The project is captured now, so the form belongs to it
    // even if another is on screen when the lookup ends.
    const auto enqueue = [this, project_id](const QString& kind) {
        return [this, project_id, kind](qint64 id, const json::Json& proposal) {
            if (_shutting_down())
                return;
            // The forms can rely on an object: anything else, such as null, becomes an empty one.
            _metadata_dialog_queue.append({kind, id, project_id, proposal.is_object() ? proposal : json::Json::object()});
            _process_metadata_dialog_queue();
        };
    };
    connect(thread, &SourceProcessingThread::metadata_found, this, enqueue(QStringLiteral("confirm")));
    connect(thread, &SourceProcessingThread::manual_metadata_needed, this, enqueue(QStringLiteral("manual")));
    connect(thread, &SourceProcessingThread::warning_message, this, [this](const QString& message) {
        if (!_shutting_down())
            _show_import_warning(message);
    });
    connect(thread, &QThread::finished, this, [this, thread] {
        // resume_after_stop may have set the count to zero before this signal arrives, so it is
        // kept from going negative.
        _pending_metadata_jobs = std::max(0, _pending_metadata_jobs - 1);
        _host.update_processing_label();
        thread->deleteLater();
    });
    _host.track_processing_thread(thread);
    thread->start();
    Q_EMIT metadata_processing_started(source_id);
}

// Queues a form without a lookup, for the project shown now or for none. It waits its turn like
// the others.
void ProjectImportPipeline::_enqueue_metadata_dialog(const QString& kind, qint64 source_id, const json::Json& proposal)
{
    std::optional<qint64> project_id;
    if (const std::optional<ProjectRecord> shown = _host.current_project())
        project_id = shown->id;
    _metadata_dialog_queue.append({kind, source_id, project_id, proposal.is_object() ? proposal : json::Json::object()});
    _process_metadata_dialog_queue();
}

void ProjectImportPipeline::_process_metadata_dialog_queue()
{
    // Returning here loses nothing: the end of a form and the release of a question each call this
    // method again.
    if (_metadata_dialog_active || _import_question_active || _metadata_dialog_queue.isEmpty() || _shutting_down())
        return;
    const MetadataDialogEntry entry = _metadata_dialog_queue.takeFirst();
    // A source the user completed while its lookup ran or its form waited (with its card's edit
    // action, or in the form of the same file imported again) keeps what they saved: the form
    // would offer the guesses again, and saving it would replace their values.
    try {
        const std::optional<SourceRecord> source = LibraryManager::get_source(entry.source_id);
        if (source && !text::strip(source->title.value_or(QString())).isEmpty()) {
            // The next entry gets its own turn instead of a nested call. A skipped entry does not
            // emit `metadata_dialog_finished`.
            QTimer::singleShot(0, this, &ProjectImportPipeline::_process_metadata_dialog_queue);
            return;
        }
    } catch (...) {
        error_handler::global_exception_handler(std::current_exception());
    }
    // The form runs its own event loop, in which lookups may finish and add entries; the flag
    // keeps them from opening a second form on top.
    _metadata_dialog_active = true;
    bool accepted = false;
    try {
        // Language and citation style come from the entry's project, not from the one on screen.
        // Without a record, or with empty fields, English and APA7 apply.
        const std::optional<ProjectRecord> project = _project_record(entry.project_id);
        const QString language =
            project && !project->project_language.isEmpty() ? project->project_language : QStringLiteral("en");
        const QString style =
            project && !project->citation_format.isEmpty() ? project->citation_format : QStringLiteral("APA7");
        accepted = _dialog_runner(entry, _host.widget, project ? std::optional<qint64>(project->id) : std::nullopt,
                                  language, style);
        // Shutdown may have begun while the form was open, so it is tested again before the host
        // is used.
        if (accepted && !_shutting_down()) {
            _host.queue_index_for_source(entry.source_id);
            if (entry.project_id && _is_shown(*entry.project_id))
                _host.refresh_sources(true);
            _host.emit_library_changed();
        }
    } catch (...) {
        error_handler::global_exception_handler(std::current_exception());
    }
    // Reached after an exception too; otherwise one failed form would block the queue and any
    // waiting question.
    _metadata_dialog_active = false;
    Q_EMIT metadata_dialog_finished(entry.source_id, accepted);
    // The import's waiting question comes first; it holds the queue back while it is open.
    if (std::function<void()> waiting = std::exchange(_waiting_import_question, {}))
        QTimer::singleShot(0, this, std::move(waiting));
    // If the waiting question is open by then, this call returns at once, and the end of the
    // question restarts the queue.
    QTimer::singleShot(0, this, &ProjectImportPipeline::_process_metadata_dialog_queue);
}

bool ProjectImportPipeline::run_metadata_dialog(const MetadataDialogEntry& entry, QWidget* parent,
                                                std::optional<qint64> project_id, const QString& project_language,
                                                const QString& citation_format)
{
    // Any kind other than "manual" gets the confirmation form. Both forms block until closed, and
    // only an accepted one returns true.
    if (entry.kind == QLatin1String("manual")) {
        ManualMetadataDialog dialog(entry.source_id, entry.proposal, parent, project_id, project_language,
                                    citation_format);
        return dialog.exec() == QDialog::Accepted;
    }
    MetadataConfirmDialog dialog(entry.source_id, entry.proposal, project_id, project_language, citation_format, parent);
    return dialog.exec() == QDialog::Accepted;
}

// ---- Card actions --------------------------------------------------------------------------------

void ProjectImportPipeline::_show_edit_metadata_placeholder(qint64 source_id)
{
    // Opens the form directly, not through the queue, with the stored values filled in and the
    // mode set to "edit". A source that is not found gives a null record.
    try {
        const std::optional<SourceRecord> source = LibraryManager::get_source(source_id);
        const std::optional<ProjectRecord> project = _host.current_project();
        const QString language =
            project && !project->project_language.isEmpty() ? project->project_language : QStringLiteral("en");
        const QString style =
            project && !project->citation_format.isEmpty() ? project->citation_format : QStringLiteral("APA7");
        ManualMetadataDialog dialog(source_id, source ? source->to_json() : json::Json(), _host.widget,
                                    project ? std::optional<qint64>(project->id) : std::nullopt, language, style,
                                    QStringLiteral("edit"));
        if (dialog.exec() != QDialog::Accepted || _shutting_down())
            return;
        // The edited details are queued for indexing again, just as after a form from the queue.
        _host.queue_index_for_source(source_id);
        _host.refresh_sources(true);
        _host.emit_library_changed();
    } catch (...) {
        error_handler::global_exception_handler(std::current_exception());
    }
}

void ProjectImportPipeline::_update_reading_status(qint64 project_source_id, const QString& status)
{
    try {
        // Case and outer spaces do not matter: " Reading " is stored as "reading". A status
        // outside the three known ones, such as "later", becomes "unread".
        const QString normalized = text::lower(text::strip(status));
        const bool known = normalized == QLatin1String("unread") || normalized == QLatin1String("reading")
                           || normalized == QLatin1String("done");
        LibraryManager::update_reading_status(project_source_id, known ? normalized : QStringLiteral("unread"));
        _host.refresh_sources(true);
        _host.emit_library_changed();
    } catch (...) {
        error_handler::global_exception_handler(std::current_exception());
    }
}

// Meant for the time after the workers have stopped: it forgets the thread without ending it.
// Queued files and forms are dropped, not resumed, so that new imports start from an empty state.
void ProjectImportPipeline::resume_after_stop()
{
    _pending_file_imports.clear();
    _importing.reset();
    _active_import_thread = nullptr;
    // If this stayed true, _process_files would add files to a queue that no chain is working on.
    _file_import_active = false;
    _pending_metadata_jobs = 0;
    _metadata_dialog_queue.clear();
}

void ProjectImportPipeline::_remove_source(qint64 source_id)
{
    // The source leaves only the project on screen; with none open nothing happens.
    const std::optional<ProjectRecord> project = _host.current_project();
    if (!project)
        return;
    try {
        LibraryManager::remove_source_from_project(project->id, source_id, _host.widget);
        // Queued after the removal, so the citation update works from the project without this
        // source. If the removal throws, neither this nor the refresh takes place.
        CitationUpdater::instance().queue_project_update(project->id, _host.widget);
        _host.refresh_sources(true);
        _host.emit_library_changed();
    } catch (...) {
        error_handler::global_exception_handler(std::current_exception());
    }
}

} // namespace velmoran
