#pragma once

#include "core/project_manager.h"
#include "ui/components/project_dialogs.h"

#include <QDialog>
#include <QFrame>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QScrollArea;

namespace velmoran {

class AdaptiveLabel;

// A frame that turns a left press anywhere on it into `clicked`, consuming the press.
class _ClickableConfirmationCard : public QFrame {
    Q_OBJECT
public:
    explicit _ClickableConfirmationCard(QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// Asks for explicit consent before a project is deleted, showing what goes with it. Delete is
// enabled only while the confirmation is ticked, and Return or Enter never deletes.
class DeleteProjectDialog : public QDialog {
    Q_OBJECT
public:
    DeleteProjectDialog(const QString& project_name, QWidget* parent = nullptr,
                        const std::optional<DeletionSummary>& summary = std::nullopt);

    QCheckBox* confirm_checkbox() const { return _checkbox; }
    _ClickableConfirmationCard* confirmation_card() const { return _confirmation; }
    QLabel* confirm_label() const { return _confirm_label; }
    QPushButton* cancel_button() const { return _cancel_button; }
    QPushButton* delete_button() const { return _delete_button; }
    AdaptiveLabel* heading() const { return _heading; }
    QFrame* shared_notice() const { return _shared_notice; }
    QScrollArea* scroll_area() const { return _scroll; }
    QWidget* header() const { return _header; }
    QWidget* footer() const { return _footer; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _fit_height();
    bool _handle_enter();

    QWidget* _header = nullptr;
    AdaptiveLabel* _heading = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _content = nullptr;
    QFrame* _shared_notice = nullptr;
    _ClickableConfirmationCard* _confirmation = nullptr;
    QCheckBox* _checkbox = nullptr;
    QLabel* _confirm_label = nullptr;
    QWidget* _footer = nullptr;
    QPushButton* _cancel_button = nullptr;
    QPushButton* _delete_button = nullptr;
};

// Which readable source of the project to open beside the one already open.
class SideBySideSourceDialog : public BaseProjectDialog {
    Q_OBJECT
public:
    using Choice = QPair<QString, qint64>;

    explicit SideBySideSourceDialog(const QList<Choice>& choices, std::optional<qint64> preferred_source_id = std::nullopt,
                                    QWidget* parent = nullptr);

    std::optional<qint64> selected_source_id() const;
    QComboBox* source_combo() const { return _combo; }
    QPushButton* open_button() const { return _open_button; }

private:
    QComboBox* _combo = nullptr;
    QPushButton* _open_button = nullptr;
};

} // namespace velmoran
