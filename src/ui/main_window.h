#pragma once

#include "config/config_manager.h"

#include <QMainWindow>

namespace velmoran {

// The application's main window. Until the project workspace and its pages exist it shows the
// product name only; the start sequence already treats it as the real thing: it hands over the
// settings record it loaded, asks for the onboarding page when onboarding is not done, publishes
// the window's handle and quits when `exit_requested` arrives.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(SettingsRecord settings, bool show_onboarding, QWidget* parent = nullptr);

    bool shows_onboarding() const { return _show_onboarding; }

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
