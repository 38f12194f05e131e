/*
 * Shows the application name centred in a plain window and turns a close into exit_requested().
 */
#include "ui/placeholder_window.h"

#include "app_info.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace velmoran {

PlaceholderWindow::PlaceholderWindow(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QString::fromUtf8(app_info::APP_NAME));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QString::fromUtf8(app_info::APP_NAME), this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    resize(960, 640);
}

void PlaceholderWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    // The event is accepted before the signal goes out, so listeners run with the close already
    // agreed.
    Q_EMIT exit_requested();
}

} // namespace velmoran
