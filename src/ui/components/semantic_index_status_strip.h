#pragma once

#include "core/semantic_index_coordinator.h"

#include <QFrame>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmoran {

// A one-line strip showing a semantic index build that is queued, running or being cancelled,
// with a way to the search window and a way to stop the build. Hidden for any other state.
class SemanticIndexStatusStrip : public QFrame {
    Q_OBJECT
public:
    explicit SemanticIndexStatusStrip(QWidget* parent = nullptr);

    void set_snapshot(const std::optional<SemanticIndexProgressSnapshot>& snapshot);
    void retranslate_ui();

    QLabel* title_label = nullptr;
    QLabel* detail_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* percent_label = nullptr;
    QPushButton* open_button = nullptr;
    QPushButton* cancel_button = nullptr;

Q_SIGNALS:
    void open_requested();
    void cancel_requested(qint64 project_id, const QString& model_code);

private:
    std::optional<SemanticIndexProgressSnapshot> _snapshot;
};

} // namespace velmoran
