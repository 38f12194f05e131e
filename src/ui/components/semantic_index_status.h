#pragma once

#include "core/semantic_index_coordinator.h"

#include <QFrame>
#include <QString>

#include <optional>

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QResizeEvent;

namespace velmoran {

class AdaptiveLabel;

// Shows the open project's semantic index build while it is queued, running or being cancelled,
// with a way to the search window and a way to stop the build. It only observes: the workspace
// hands it the coordinator's snapshots and routes its two requests.
class SemanticIndexStatusStrip : public QFrame {
    Q_OBJECT
public:
    static constexpr int COMPACT_BELOW_WIDTH = 560;
    static constexpr int WIDE_MIN_HEIGHT = 64;
    static constexpr int COMPACT_MIN_HEIGHT = 102;

    explicit SemanticIndexStatusStrip(QWidget* parent = nullptr);

    void set_snapshot(const std::optional<SemanticIndexProgressSnapshot>& snapshot);
    void retranslate_ui();
    const std::optional<SemanticIndexProgressSnapshot>& snapshot() const { return _snapshot; }
    QString layout_mode() const { return _layout_mode; }

    // Whole seconds below a minute ("45s"), else minutes rounded half to even ("2m").
    static QString _short_duration(double seconds);

    QGridLayout* grid = nullptr;
    QFrame* icon_badge = nullptr;
    QLabel* icon_label = nullptr;
    QWidget* text_column = nullptr;
    AdaptiveLabel* title_label = nullptr;
    AdaptiveLabel* detail_label = nullptr;
    QWidget* progress_column = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* metric_label = nullptr;
    QPushButton* open_button = nullptr;
    QPushButton* cancel_button = nullptr;

Q_SIGNALS:
    void open_requested();
    void cancel_requested(qint64 project_id, const QString& model_code);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _emit_cancel();
    void _apply_layout_mode(const QString& mode);
    void _sync_progress_width();

    std::optional<SemanticIndexProgressSnapshot> _snapshot;
    QString _layout_mode;
};

} // namespace velmoran
