#pragma once

#include <QObject>

class QDialog;
class QMainWindow;
class QWidget;

namespace velmoran {

// The main window a widget belongs to: the first main window among its ancestors, else the
// application's first top-level main window, else none.
QMainWindow* find_main_window(QWidget* widget);

// Dims the main window while `dialog` is open (fading in on the dialog's first show); removed
// when the dialog finishes. Idempotent while attached; nothing without a main window.
void attach_dialog_backdrop(QDialog* dialog);
void detach_dialog_backdrop(QDialog* dialog);

// Keeps a backdrop overlay covering its main window as the window moves and resizes.
class BackdropResizeFilter : public QObject {
    Q_OBJECT
public:
    BackdropResizeFilter(QWidget* overlay, QWidget* main_window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _overlay;
    QWidget* _main_window;
};

} // namespace velmoran
