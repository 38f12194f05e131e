#pragma once

#include <QString>

#include <exception>
#include <functional>

namespace velmoran {
class I18n;
}

namespace velmoran::error_handler {

inline constexpr qint64 CRASH_REPORT_MAX_BYTES = 5242880;
inline constexpr int CRASH_REPORT_BACKUP_COUNT = 2;

// Sets up the log file once per process (again after a release); returns the log path. The level
// is DEBUG when the settings file's `debug_logging` is true, else INFO. Throws IoError when the
// log cannot be opened, fs::NotRegularFileError when something else stands at its path.
QString setup_logging();
// The fall-back of setup_logging when the log file cannot be written: every record of the set
// level goes to standard error in the log file's format, until a release.
void setup_standard_error_logging();
// Rotates the crash report when due, opens it for fault dumps and writes the opening entry;
// returns the crash-report path. Throws IoError when the crash report cannot be opened,
// fs::NotRegularFileError when something else stands at its path.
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

// Reports a failure that nothing else handled: log, crash-report entry, critical dialog. Never
// throws and never ends the process.
void global_exception_handler(const std::exception_ptr& failure);

// Makes global_exception_handler the process-wide handler: a failure that would otherwise end the
// process (std::terminate) is logged and written to the crash report before the process ends.
// The event loop's failures reach the handler through the application object's notify().
void install_global_exception_hook();

// The body of a Qt thread's run() (QThread or a QRunnable on the global pool): a failure that
// escapes `body` goes to global_exception_handler, and run() returns normally.
void run_toolkit_thread_body(const std::function<void()>& body) noexcept;
// The body of a plain background thread (std::thread): a failure that escapes `body` is logged at
// ERROR level and the thread ends; it must not reach std::terminate, which would end the process.
void run_background_thread_body(const std::function<void()>& body) noexcept;

// Appends one entry to the crash report: a blank line, a rule of "=", the local time, " - " and
// the title, a rule of "-" and the details without trailing blanks. Failures are logged and
// otherwise ignored.
void _write_crash_report(const QString& title, const QString& details);

// The failure's type, message and the call stack of the place that caught it, as text.
QString format_failure(const std::exception_ptr& failure);

// The text of the unexpected-error dialog: the translation when `translator` has one, else the
// built-in English two lines.
QString unexpected_error_message(const I18n& translator);

// The widget layer installs the presenter of the critical error dialog here; until it does,
// requests are only logged. It is called on the GUI thread, one request at a time, and may block
// (a modal dialog). Tests install their own to observe requests.
using CriticalDialogPresenter = std::function<void(const QString& message, const QString& details)>;
void set_critical_dialog_presenter(CriticalDialogPresenter presenter);

} // namespace velmoran::error_handler
