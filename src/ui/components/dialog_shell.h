#pragma once

#include <QWidget>

class QDialog;
class QFrame;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace velmoran {

// A dialog frame: a header with title and description, one scrolling body and a fixed footer.
// It becomes the dialog's only content, so the dialog must not have a layout yet; callers fill
// body_layout and footer_layout.
class AppDialogShell : public QWidget {
    Q_OBJECT
public:
    AppDialogShell(QDialog* dialog, const QString& title, const QString& description = {});

    QFrame* header = nullptr;
    QLabel* title_label = nullptr;
    QLabel* description_label = nullptr;
    QScrollArea* scroll_area = nullptr;
    QWidget* body = nullptr;
    QVBoxLayout* body_layout = nullptr;
    QFrame* footer = nullptr;
    QHBoxLayout* footer_layout = nullptr;
};

} // namespace velmoran
