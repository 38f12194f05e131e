#include "core/windows_subprocess.h"

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <limits>
#include <sys/types.h>
#include <unistd.h>

namespace velmoran {

namespace detail {

ChildStartOptions merge_windows_hidden_start_options(const ChildStartOptions& options)
{
    ChildStartOptions merged = options;
    ChildStartupInfo startup = options.startup_info.value_or(ChildStartupInfo{});
    startup.flags |= STARTF_USESHOWWINDOW;
    startup.show_window = SW_HIDE;
    merged.startup_info = startup;
    merged.creation_flags = (options.creation_flags.value_or(0) & ~CREATE_NEW_CONSOLE) | CREATE_NO_WINDOW;
    return merged;
}

} // namespace detail

// This build targets platforms whose child processes never open a console window: the policy,
// the hidden options and the program mapping have nothing to do here. Callers still route every
// start through these functions so that the rule lives in one place.

void enable_no_console_subprocess_for_windows() {}

ChildStartOptions hidden_start_options()
{
    return {};
}

ChildStartOptions merge_hidden_start_options(const ChildStartOptions& options)
{
    return options;
}

void prepare_child_process(QProcess& process, const ChildStartOptions& options)
{
    Q_UNUSED(process);
    Q_UNUSED(options);
}

QString resolve_no_console_program(const QString& program)
{
    return program;
}

DetachedStartResult start_detached_no_console(const QString& program, const QStringList& arguments,
                                              const QString& working_folder)
{
    QProcess process;
    process.setProgram(resolve_no_console_program(program));
    process.setArguments(arguments);
    process.setWorkingDirectory(working_folder);
    prepare_child_process(process);
    DetachedStartResult result;
    result.started = process.startDetached(&result.pid);
    if (!result.started)
        result.pid = 0;
    return result;
}

bool is_process_running(qint64 pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    if (pid == static_cast<qint64>(::getpid()))
        return true;
    // Signal 0 only checks that the process exists and may be signalled; nothing is delivered.
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM;
}

} // namespace velmoran
