#pragma once

#include "config/config_manager.h"

#include <QMainWindow>

namespace velmoran {

class ProjectView;

// The application's main window. Until its shell with sidebar and pages exists it shows the
// project workspace with the stored active project; the start sequence already treats it as the
// real thing: it hands over the settings record it loaded, asks for the onboarding page when
// onboarding is not done, publishes the window's handle and quits when `exit_requested` arrives.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(SettingsRecord settings, bool show_onboarding, QWidget* parent = nullptr);

    bool shows_onboarding() const { return _show_onboarding; }

    ProjectView* project_view = nullptr;

Q_SIGNALS:
    // Emitted once, as the last act of the close pass.
    void exit_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    SettingsRecord _settings;
    bool _show_onboarding = false;
    bool _closing = false;
};

} // namespace velmoran
