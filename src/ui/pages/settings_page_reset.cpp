/*
 * Deletes the stored data, writes default settings and restarts the program, once background work
 * has ended. After confirmation and a check for running component operations, work is asked to
 * stop and then polled from a timer, so the event loop keeps running. When everything is idle,
 * file handles and the database are released before the deletion, and a new process is launched
 * last. _reset_waiting blocks a second start during the wait, and _reset_released_runtime_files
 * tells the failure path whether logging and the database need to be brought back.
 */
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_page_internal.h"

#include "app_paths.h"
#include "core/citation_updater.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/ocr_core.h"
#include "core/semantic_index_coordinator.h"
#include "core/storage_migration.h"
#include "core/tree_removal.h"
#include "core/windows_subprocess.h"
#include "database/db_manager.h"
#include "ui/app_icon.h"
#include "ui/components/metadata_form.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/components/title_translation_guard.h"
#include "ui/main_window.h"
#include "ui/pages/project_view.h"
#include "ui/startup.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

namespace velmoran {

namespace {

const Logger settings_page_reset_log(QStringLiteral("ui.pages.settings_page"));

const QStringList SUPPORTED_RESET_LANGUAGES = {QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                               QStringLiteral("fr"), QStringLiteral("ja"), QStringLiteral("ru"),
                                               QStringLiteral("tr"), QStringLiteral("zh")};

} // namespace

using settings_page_internal::failure_text;
using settings_page_internal::show_box;

// Reduces a language tag to its base code and falls back to English for an unlisted one. " zh_TW "
// becomes "zh-tw" and then "zh"; "pt_BR" becomes "pt", which is not listed, so the result is "en".
// Empty input also gives "en".
QString SettingsPage::_normalize_reset_language(const QString& value)
{
    QString code = text::strip(value).toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    code = code.section(QLatin1Char('-'), 0, 0);
    return SUPPORTED_RESET_LANGUAGES.contains(code) ? code : QStringLiteral("en");
}

SettingsRecord SettingsPage::_build_reset_settings_payload(const QString& current_language)
{
    // Works on a copy of the defaults; the language is the one value carried over.
    SettingsRecord payload = DEFAULT_SETTINGS;
    payload["language"] = json::to_utf8(_normalize_reset_language(current_language));
    return payload;
}

// Reads the settings held in memory, so it still works after the settings file is deleted. A
// missing or non-text value gives an empty string, which the normaliser turns into "en".
QString SettingsPage::_reset_language() const
{
    const auto found = settings.find("language");
    return found != settings.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// Returns true only when the entry is gone afterwards. failures may be null for a caller that
// needs just the result.
bool SettingsPage::_delete_path(const QString& path, QStringList* failures)
{
    // Nothing outside the storage root is ever deleted, whatever a link makes a path resolve to;
    // the path itself, when it is a link, is removed as a link.
    // Only the entry itself can be a link here (remove_path never follows one below it), so it is
    // enough that the folder holding it lies in the root.
    const QString root = tree_removal::resolve_non_strict(get_paths().root_dir);
    // Both sides are resolved, so a root reached through a link still matches. With the root at
    // /data, /data/library has the holder /data and is accepted; /data itself has the holder / and
    // is refused, so the root cannot be deleted whole.
    const QString holder = tree_removal::resolve_non_strict(QFileInfo(path).absolutePath());
    if (holder != root && !tree_removal::lies_strictly_inside(holder, root)) {
        if (failures)
            failures->append(path + QStringLiteral(": Refusing to delete outside the data root."));
        return false;
    }
    try {
        tree_removal::remove_path(path);
    } catch (const Error& e) {
        // Only the program's own Error is turned into an entry in the list; another exception
        // passes to the caller and stops the reset.
        if (failures)
            failures->append(path + QStringLiteral(": ") + e.message());
        return false;
    }
    return !tree_removal::lexists(path);
}

bool SettingsPage::_confirm_reset_all()
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(i18n->t(QStringLiteral("reset_all_confirm_title")));
    box.setTextFormat(Qt::PlainText);
    box.setText(i18n->t(QStringLiteral("reset_all_confirm_message")));
    box.setInformativeText(i18n->t(QStringLiteral("reset_all_confirm_detail")));
    QPushButton* reset = box.addButton(i18n->t(QStringLiteral("reset_all")), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(i18n->t(QStringLiteral("cancel")), QMessageBox::RejectRole);
    // Enter and Escape both cancel, so the reset needs a deliberate click.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    apply_popup_theme_compat(&box);
    box.exec();
    return box.clickedButton() == reset;
}

void SettingsPage::_handle_reset_all_clicked()
{
    if (!_confirm_reset_all())
        return;
    // Component operations write into the folders the reset deletes and hold locks it cannot
    // take; they cannot be stopped from here, so the reset waits for the user to try again.
    const SemanticModelManagerDialog* models = existing_semantic_model_manager_dialog();
    // Checked after the confirmation, so an operation that began while the box was open is
    // noticed. No models dialog means no operation of its own to wait for.
    if (ocr_component_operation_active() || (models && models->has_running_operation()) || _cache_cleanup_running) {
        show_box(this, QMessageBox::Warning, i18n->t(QStringLiteral("reset_all_busy_title")),
                 i18n->t(QStringLiteral("reset_all_busy_message")));
        return;
    }
    _start_reset_all();
}

void SettingsPage::_start_reset_all()
{
    // A reset that is already waiting carries on; a second start would launch a second chain of
    // timers.
    if (_reset_waiting)
        return;
    auto* window = qobject_cast<MainWindow*>(this->window());
    // Everything that reads or writes the data ends before the data goes: each is asked now, and
    // the reset goes on once all have ended.
    if (window) {
        if (SplitPDFViewer* viewer = window->split_pdf_viewer()) {
            try {
                viewer->cleanup();
            } catch (const std::exception& e) {
                // A failing viewer clean-up does not stop the reset.
                settings_page_reset_log.exception(LogLevel::Error, QStringLiteral("Could not cleanup split viewer before reset."), e);
            }
        }
        window->active_project_id.reset();
    }
    terminate_running_tesseract_children();
    _reset_waiting = true;
    _reset_told = false;
    // Measures how long the wait has lasted, which decides when the user is told about it.
    _reset_clock.start();
    reset_all_button->setEnabled(false);
    // The first look happens at once, so with nothing running the reset goes ahead without a
    // delay.
    _continue_reset_all();
}

// Asks each kind of worker to stop and reports whether all have. The waits are 0, so it does not
// block the event loop and can be called on each poll.
bool SettingsPage::_reset_work_stopped()
{
    auto* window = qobject_cast<MainWindow*>(this->window());
    const auto none_running = [](const QSet<QThread*>& threads) {
        return std::none_of(threads.begin(), threads.end(), [](QThread* thread) { return thread->isRunning(); });
    };
    bool stopped = true;
    shutdown_title_translation_workers(0);
    // The call stands left of && throughout, so each worker group is still asked after an earlier
    // one reported that it is busy. With stopped on the left, the rest would be skipped.
    stopped = none_running(_active_translation_workers()) && stopped;
    shutdown_metadata_form_workers(0);
    stopped = none_running(_active_metadata_threads()) && stopped;
    if (window) {
        stopped = window->project_view->shutdown_workers(0) && stopped;
        stopped = window->citation_updater.shutdown_workers(0) && stopped;
    }
    // The build holds a connection and writes index folders; it is cancelled by the first look.
    SemanticIndexCoordinator& coordinator = window ? window->semantic_coordinator() : get_semantic_index_coordinator();
    stopped = coordinator.shutdown(0) && stopped;
    // The shared thread pool is looked at only once the others have stopped; 0 again means test
    // without waiting.
    return stopped && QThreadPool::globalInstance()->waitForDone(0);
}

void SettingsPage::_continue_reset_all()
{
    if (!_reset_work_stopped()) {
        // Work that has not stopped in a few seconds is not waited for in silence; the reset
        // still happens once it ends, and closing the window before that removes nothing.
        if (_reset_clock.elapsed() >= RESET_STOP_WAIT_MS && !_reset_told) {
            // Limits the notice and the log entry to one for each reset, however many polls
            // follow.
            _reset_told = true;
            settings_page_reset_log.warning(QStringLiteral("Reset all waits for background work that did not stop within %1 ms")
                               .arg(RESET_STOP_WAIT_MS));
            // Allocated on the heap and opened without exec, so this function goes on to arm the
            // next poll while the box is up. The box deletes itself when closed.
            auto* box = new QMessageBox(this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setIcon(QMessageBox::Information);
            box->setWindowTitle(i18n->t(QStringLiteral("reset_all_waiting_title")));
            box->setTextFormat(Qt::PlainText);
            box->setText(i18n->t(QStringLiteral("reset_all_waiting_message")));
            box->setStandardButtons(QMessageBox::Ok);
            apply_popup_theme_compat(box);
            box->open();
            _reset_notice = box;
        }
        // Each look arms the next one only when it is done, so looks do not pile up. With the page
        // as context, destroying it cancels the pending call.
        QTimer::singleShot(RESET_POLL_MS, this, &SettingsPage::_continue_reset_all);
        return;
    }
    if (_reset_notice)
        _reset_notice->close();
    _finish_reset_all();
}

void SettingsPage::_finish_reset_all()
{
    // Cleared before the attempt, so the user can try again if the reset fails.
    _reset_waiting = false;
    reset_all_button->setEnabled(true);
    try {
        _reset_all_user_data();
        _restart_application();
    } catch (const std::exception& e) {
        // Recovery comes before the log call, because logging was released and has to be set up
        // again to record the failure. If the failure came before the release, there is nothing to
        // bring back.
        if (_reset_released_runtime_files)
            _recover_after_failed_reset();
        settings_page_reset_log.exception(LogLevel::Error, QStringLiteral("Reset all failed."), e);
        show_box(this, QMessageBox::Critical, i18n->t(QStringLiteral("reset_all_failed_title")),
                 _tr(QStringLiteral("reset_all_failed_message"), {{QStringLiteral("error"), failure_text(e)}}));
    }
}

void SettingsPage::_reset_all_user_data()
{
    const RuntimePaths& paths = get_paths();
    error_handler::release_runtime_file_handles();
    // Set straight after the release, so a failure in a later step leads to recovery.
    _reset_released_runtime_files = true;
    // The database is closed before its files are deleted.
    DatabaseManager::close();

    QStringList failures;
    // The -wal and -shm files belong to the SQLite database and go with it, so that no old journal
    // is left beside a new database of the same name.
    const QStringList critical = {paths.db_path,
                                  paths.db_path + QStringLiteral("-wal"),
                                  paths.db_path + QStringLiteral("-shm"),
                                  paths.library_dir,
                                  paths.index_dir,
                                  paths.exports_dir,
                                  paths.semantic_indexes_dir,
                                  paths.semantic_staging_dir,
                                  paths.queue_path,
                                  paths.migration_marker_path,
                                  paths.settings_path};
    // Failures are collected and the loop goes on, so one entry that cannot be removed does not
    // keep the others.
    for (const QString& path : critical)
        _delete_path(path, &failures);
    // A log folder left behind is only a warning and does not fail the reset.
    if (!_delete_path(paths.logs_dir))
        settings_page_reset_log.warning(QStringLiteral("Could not remove runtime log file during reset: %1").arg(paths.logs_dir));

    // The folders are created again first, because the settings and the marker are written into
    // the emptied storage.
    error_handler::ensure_app_directories();
    save_settings(_build_reset_settings_payload(_reset_language()));
    write_reset_migration_marker(paths);
    // Thrown last, so the default settings and the marker are written even when something could
    // not be deleted. The exception also keeps the caller from restarting.
    if (!failures.isEmpty())
        throw Error(failures.join(QLatin1Char('\n')));
}

// Makes the running program usable again after a failed reset. The logging, crash report and
// database steps each catch their own exceptions, so one failure does not prevent the next.
void SettingsPage::_recover_after_failed_reset()
{
    _reset_released_runtime_files = false;
    try {
        error_handler::setup_logging();
    } catch (const std::exception& e) {
        // Without a log file, messages go to standard error, including the one below.
        error_handler::setup_standard_error_logging();
        settings_page_reset_log.exception(LogLevel::Warning, QStringLiteral("The log file cannot be written after a failed reset."), e);
    }
    try {
        error_handler::enable_crash_reporting();
    } catch (const std::exception& e) {
        settings_page_reset_log.exception(LogLevel::Warning, QStringLiteral("The crash report cannot be written after a failed reset."), e);
    }
    try {
        // The schema is created only if the file is gone; a database that could not be deleted is
        // left as it is.
        if (!QFileInfo::exists(get_paths().db_path))
            DatabaseManager::initialize_schema();
    } catch (const std::exception& e) {
        settings_page_reset_log.exception(LogLevel::Error, QStringLiteral("The database could not be created again after a failed reset."), e);
    }
    // The project view's workers were shut down while the reset waited, so they are resumed before
    // the project list is read again.
    if (auto* window = qobject_cast<MainWindow*>(this->window())) {
        window->active_project_id.reset();
        window->project_view->resume_workers();
        window->refresh_project_list();
        window->_show_welcome_page();
    }
}

// Shared and replaceable through the reference; while it is empty, the restart uses
// start_detached_no_console.
SettingsPage::RestartLauncher& SettingsPage::restart_launcher()
{
    static RestartLauncher launcher;
    return launcher;
}

void SettingsPage::_restart_application()
{
    const QString program = QCoreApplication::applicationFilePath();
    QStringList recorded = startup::launch_arguments();
    // Qt's own list is used only when no launch arguments were recorded.
    if (recorded.isEmpty())
        recorded = QCoreApplication::arguments();
    // Drops the program name and adds the current process id for the new process. A recorded
    // {"app", "--x"} with process id 4321 becomes {"--x", "--restart-after-pid", "4321"}.
    QStringList arguments = recorded.mid(1);
    arguments << QStringLiteral("--restart-after-pid") << QString::number(QCoreApplication::applicationPid());
    const QString folder = QFileInfo(program).absolutePath();
    const RestartLauncher& launcher = restart_launcher();
    const bool started = launcher ? launcher(program, arguments, folder)
                                  : start_detached_no_console(program, arguments, folder).started;
    // Thrown before the window closes, so a failed launch leaves the program open and
    // _finish_reset_all can show the error.
    if (!started)
        throw Error(QStringLiteral("Restart process could not be started."));
    // The window's close pass stops what is left, stores its state in the new settings and ends
    // the event loop.
    if (QWidget* window = this->window(); window && window != this)
        window->close();
    else
        QCoreApplication::quit();
}

} // namespace velmoran
