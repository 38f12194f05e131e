#include "ui/startup.h"

#include "app_info.h"
#include "app_paths.h"
#include "config/config_manager.h"
#include "core/log.h"
#include "core/single_instance.h"
#include "core/storage_migration.h"
#include "core/windows_subprocess.h"
#include "ui/placeholder_window.h"
#include "util/text.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QSocketNotifier>

#include <vector>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace velmoran::startup {

namespace {

const Logger logger(QStringLiteral("main"));

// QApplication keeps references to argc/argv for its whole life.
struct ToolkitArgv {
    explicit ToolkitArgv(const QStringList& arguments)
    {
        for (const QString& arg : arguments)
            storage.push_back(arg.toLocal8Bit());
        for (QByteArray& arg : storage)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        argc = static_cast<int>(storage.size());
    }
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    int argc = 0;
};

// SIGTERM ends the event loop like any explicit quit, so that the release steps after it run and
// the instance lease is given up cleanly. The handler only writes to a pipe; the quit itself
// happens on the GUI thread.
int terminate_pipe[2] = {-1, -1};

void on_terminate_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(terminate_pipe[1], &byte, 1);
}

void quit_on_terminate_signal(QCoreApplication& app)
{
    if (terminate_pipe[0] < 0 && ::pipe2(terminate_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(terminate_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(terminate_pipe[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

DesktopArguments _desktop_arguments(const QStringList& arguments)
{
    DesktopArguments result;
    result.toolkit_arguments << (arguments.isEmpty() ? QStringLiteral("Velmoran") : arguments.first());
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == QLatin1String("--show-window"))
            continue;
        if (arg == QLatin1String("--restart-after-pid")) {
            if (i + 1 < arguments.size()) {
                const std::optional<qint64> pid = text::parse_int(arguments[i + 1]);
                if (pid && *pid > 0)
                    result.restart_pid = *pid;
                ++i;
            }
            continue;
        }
        result.toolkit_arguments << arg;
    }
    return result;
}

void _initialize_runtime()
{
    enable_no_console_subprocess_for_windows();
    bootstrap_runtime_storage();
}

int _run_primary(const QStringList& toolkit_arguments, SingleInstanceCoordinator& coordinator)
{
    _initialize_runtime();

    ToolkitArgv argv(toolkit_arguments);
    QApplication app(argv.argc, argv.pointers.data());
    QApplication::setApplicationName(QString::fromUtf8(app_info::APP_NAME));
    QApplication::setOrganizationName(QString::fromUtf8(app_info::PUBLISHER_NAME));
    QApplication::setApplicationVersion(QString::fromUtf8(app_info::APP_VERSION));
    // Only an explicit quit ends the event loop: the main window's close pass decides when.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(QFont(QStringLiteral("Inter"), 10));
    quit_on_terminate_signal(app);

    const bool settings_existed = QFileInfo::exists(get_paths().settings_path);
    SettingsRecord settings = load_settings();
    Q_UNUSED(settings_existed);

    int exit_code = 0;
    try {
        PlaceholderWindow window;
        QObject::connect(&window, &PlaceholderWindow::exit_requested, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        window.show();
        coordinator.publish_window(static_cast<qint64>(window.winId()));
        exit_code = QApplication::exec();
    } catch (...) {
        throw;
    }
    return exit_code;
}

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const DesktopArguments desktop = _desktop_arguments(arguments);
    SingleInstanceCoordinator coordinator(get_paths().root_dir);
    if (!coordinator.acquire(desktop.restart_pid).is_primary)
        return 0;
    int exit_code = 0;
    try {
        exit_code = _run_primary(desktop.toolkit_arguments, coordinator);
    } catch (...) {
        coordinator.close();
        throw;
    }
    coordinator.close();
    return exit_code;
}

} // namespace velmoran::startup
