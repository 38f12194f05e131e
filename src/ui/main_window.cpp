#include "ui/main_window.h"

#include "app_info.h"

#include <QCloseEvent>
#include <QLabel>

namespace velmoran {

MainWindow::MainWindow(SettingsRecord settings, bool show_onboarding, QWidget* parent)
    : QMainWindow(parent), _settings(std::move(settings)), _show_onboarding(show_onboarding)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QString::fromUtf8(app_info::APP_NAME));
    setProperty("windowPlacementKey", QStringLiteral("main_window"));
    auto* label = new QLabel(QString::fromUtf8(app_info::APP_NAME), this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    setCentralWidget(label);
    resize(1460, 840);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    if (_closing)
        return;
    _closing = true;
    Q_EMIT exit_requested();
}

} // namespace velmoran
