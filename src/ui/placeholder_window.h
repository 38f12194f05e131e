#pragma once

#include <QWidget>

namespace velmoran {

// Stands in for the main window until it exists: closing it ends the program the same way.
class PlaceholderWindow : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderWindow(QWidget* parent = nullptr);

Q_SIGNALS:
    void exit_requested();

protected:
    void closeEvent(QCloseEvent* event) override;
};

} // namespace velmoran
