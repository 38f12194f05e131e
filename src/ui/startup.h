#pragma once

#include "config/config_manager.h"

#include <QStringList>

#include <functional>
#include <optional>

class QCoreApplication;
class QWidget;

namespace velmoran {
class MainWindow;
class SingleInstanceCoordinator;
}

namespace velmoran::startup {

struct DesktopArguments {
    QStringList toolkit_arguments;     // always starts with the program name
    std::optional<qint64> restart_pid; // from --restart-after-pid, when valid
};

// Filters the desktop launch's arguments (the first is the program name): `--show-window` is
// dropped, `--restart-after-pid <pid>` is taken (both tokens dropped, the last valid value wins),
// everything else goes to the toolkit in its order.
DesktopArguments _desktop_arguments(const QStringList& arguments);

// The arguments the process was started with (the first is the program), as `main` received
// them before any filtering; empty until `main` records them.
QStringList& launch_arguments();

// Desktop entry: filters the arguments, takes the instance, runs the primary sequence and gives
// the instance up again however that ends. Returns the exit code.
int main(int argc, char** argv);

// The primary sequence: from the toolkit's application object to the end of the event loop, then
// _end_after_event_loop.
int _run_primary(const QStringList& toolkit_arguments, SingleInstanceCoordinator& coordinator);

// Called with the main window right after it is shown, before the event loop starts; empty in
// the application. Tests that walk the real start sequence reach the window through it.
std::function<void(MainWindow&)>& _main_window_shown_hook();

// Joins the process-wide shutdown list within its one budget and returns when every thread has
// ended. Otherwise it gives the instance lease up, releases the log and crash-report files and
// ends the process at once with `exit_code`, destroying nothing a running thread may still use.
void _join_after_event_loop(int exit_code, SingleInstanceCoordinator& coordinator);
// What follows a join that found nothing running: the model manager goes and the database
// connections close.
void _teardown_after_event_loop();
// Both of the above in turn.
void _end_after_event_loop(int exit_code, SingleInstanceCoordinator& coordinator);

// Every application-wide quit (the termination signal, the desktop session ending) runs the
// window's close pass, which ends the event loop itself once it has stored what must survive.
// Other windows are not asked first: one that hides instead of closing would veto the quit.
void route_quit_through_close(QCoreApplication& app, QWidget& window);

// The first steps of the primary sequence, before the toolkit exists: storage, logging, crash
// reporting and the exception hook.
void _initialize_runtime();

// Resolves the interface language from the stored one (a first start takes the system's), stores
// it when it changed and loads its texts. Throws when the settings cannot be saved or a table
// cannot be read.
void _apply_interface_language(SettingsRecord& settings, bool settings_file_exists);

} // namespace velmoran::startup
