#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

class QProcess;

namespace velmoran {

// The Windows start-up information fields that decide whether a child shows a window.
struct ChildStartupInfo {
    quint32 flags = 0;       // STARTF_* bits
    quint16 show_window = 0; // SW_* value, read only when STARTF_USESHOWWINDOW is set
};

// Options a child process is created with. Only the Windows process-creation call reads them; on
// other platforms no child ever gets a console window, so the record stays empty and merging it
// changes nothing.
struct ChildStartOptions {
    std::optional<ChildStartupInfo> startup_info;
    std::optional<quint32> creation_flags;
};

// The Windows values involved, named as the Windows headers name them.
inline constexpr quint32 STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr quint16 SW_HIDE = 0;
inline constexpr quint32 CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr quint32 CREATE_NO_WINDOW = 0x08000000;

// Start-up switch: from here on every child that prepare_child_process() sees gets the hidden
// options merged in. Windows only, once per process; elsewhere it does nothing.
void enable_no_console_subprocess_for_windows();

// A fresh set of hidden start options (empty off Windows).
ChildStartOptions hidden_start_options();

// The caller's options with the hidden ones merged in; off Windows an unchanged copy.
ChildStartOptions merge_hidden_start_options(const ChildStartOptions& options = {});

// The one route by which the program configures a QProcess before starting it, so that no child
// escapes the windowless policy on Windows. Off Windows it leaves the process untouched.
void prepare_child_process(QProcess& process, const ChildStartOptions& options = {});

// The program to start so that no console appears. There is no console launcher to swap in this
// build, so the program comes back unchanged.
QString resolve_no_console_program(const QString& program);

struct DetachedStartResult {
    bool started = false;
    qint64 pid = 0;
};

// Starts the resolved program detached, with the arguments in order, in `working_folder`.
DetachedStartResult start_detached_no_console(const QString& program, const QStringList& arguments,
                                              const QString& working_folder);

// Whether process `pid` exists, without sending it anything: a signal-0 probe, where a permission
// refusal means the process exists. False for 0 and negative ids, true for this process.
bool is_process_running(qint64 pid);

namespace detail {
// The Windows merge itself, kept apart so that its rules can be checked on any platform.
ChildStartOptions merge_windows_hidden_start_options(const ChildStartOptions& options);
} // namespace detail

} // namespace velmoran
