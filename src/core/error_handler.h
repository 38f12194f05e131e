#pragma once

#include <QString>

#include <exception>
#include <functional>

namespace velmoran::error_handler {

// Sets up the log file once per process (again after a release); returns the log path.
QString setup_logging();
// Rotates the crash report when due, opens it for fault dumps and writes the opening entry.
QString enable_crash_reporting();
// Creates the data directories the desktop process cannot run without; throws an Error whose
// message is shown to the user as it stands.
void ensure_app_directories();
// Stops fault dumps and closes the crash report and the log.
void release_runtime_file_handles();

// Shows the critical error dialog on the GUI thread; callable from any thread.
void show_critical_dialog(const QString& message, const QString& details = {});
// Logs "Database error: <message>" and shows the critical dialog.
void notify_database_error(const QString& message, const QString& details = {});

// Reports a failure that nothing else handled: log, crash-report entry, critical dialog.
void global_exception_handler(const std::exception_ptr& failure);

// The widget layer installs the presenter of the critical error dialog here; until it does,
// requests are only logged. Tests install their own to observe requests.
using CriticalDialogPresenter = std::function<void(const QString& message, const QString& details)>;
void set_critical_dialog_presenter(CriticalDialogPresenter presenter);

} // namespace velmoran::error_handler
