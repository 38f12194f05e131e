#include "ui/startup.h"

#include "app_info.h"
#include "app_paths.h"
#include "config/config_manager.h"
#include "core/log.h"
#include "core/storage_bootstrap.h"
#include "ui/placeholder_window.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>

#include <vector>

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
                bool ok = false;
                const qint64 pid = arguments[i + 1].trimmed().toLongLong(&ok);
                if (ok && pid > 0)
                    result.restart_pid = pid;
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
    bootstrap_runtime_storage();
}

int _run_primary(const QStringList& toolkit_arguments)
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

    const bool settings_existed = QFileInfo::exists(get_paths().settings_path);
    SettingsRecord settings = load_settings();
    Q_UNUSED(settings_existed);

    // The theme comes after the interface language and before the database.
    ThemeManager::initialize_from_settings();
    ThemeManager::apply_theme(app);

    int exit_code = 0;
    try {
        PlaceholderWindow window;
        QObject::connect(&window, &PlaceholderWindow::exit_requested, &app, &QApplication::quit,
                         Qt::QueuedConnection);
        window.show();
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
    get_paths();
    return _run_primary(desktop.toolkit_arguments);
}

} // namespace velmoran::startup
