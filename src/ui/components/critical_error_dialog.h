#pragma once

#include "ui/responsive.h"

#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace velmoran {

// The exclamation badge beside the error message.
class ErrorBadge : public QWidget {
    Q_OBJECT
public:
    explicit ErrorBadge(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The one dialog for failures the program cannot handle: a short message with the technical
// details behind a toggle. Message and details are shown as plain text.
class CriticalErrorDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int MAX_WIDTH = 760;
    static const DialogSizePolicy SIZE_POLICY;

    CriticalErrorDialog(const QString& dialog_message, const std::optional<QString>& dialog_details = std::nullopt,
                        QWidget* parent = nullptr);

    bool details_visible() const { return _details_visible; }
    void toggle_details();

    QLabel* title_label() const { return _title_label; }
    QLabel* message_label() const { return _message_label; }
    QPlainTextEdit* details_view() const { return _details_view; }
    QPushButton* details_button() const { return _details_button; }
    QPushButton* ok_button() const { return _ok_button; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString _message;
    QString _details;
    bool _details_visible = false;
    QLabel* _title_label = nullptr;
    QLabel* _message_label = nullptr;
    QPlainTextEdit* _details_view = nullptr;
    QPushButton* _details_button = nullptr;
    QPushButton* _ok_button = nullptr;
};

// Shows one critical error dialog, parented to the active window, and waits for the user.
void present_critical_error_dialog(const QString& message, const QString& details);

// Makes the error handler show its critical dialogs with CriticalErrorDialog, parented to the
// active window and run modally.
void install_critical_error_dialog_presenter();

} // namespace velmoran
