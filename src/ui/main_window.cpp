#include "ui/main_window.h"

#include "app_info.h"
#include "core/log.h"
#include "core/project_manager.h"
#include "ui/components/project_notepad.h"
#include "ui/pages/project_view.h"

#include <QCloseEvent>

namespace velmoran {

MainWindow::MainWindow(SettingsRecord settings, bool show_onboarding, QWidget* parent)
    : QMainWindow(parent), _settings(std::move(settings)), _show_onboarding(show_onboarding)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QString::fromUtf8(app_info::APP_NAME));
    setProperty("windowPlacementKey", QStringLiteral("main_window"));
    project_view = new ProjectView(this);
    setCentralWidget(project_view);
    resize(1460, 840);

    std::optional<ProjectRecord> project;
    try {
        if (const std::optional<qint64> active = ProjectManager::get_active_project_id())
            project = ProjectManager::get_project(*active);
    } catch (const std::exception& e) {
        Logger(QStringLiteral("velmoran.ui.main_window"))
            .exception(LogLevel::Warning, QStringLiteral("Loading the active project failed"), e);
    }
    project_view->set_project(project);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    if (_closing)
        return;
    _closing = true;
    // Unsaved note text would be lost with the window; the workers must end before the services
    // they use are stopped.
    project_view->project_notes_panel->save_now();
    project_view->shutdown_workers();
    Q_EMIT exit_requested();
}

} // namespace velmoran
