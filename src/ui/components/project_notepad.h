#pragma once

#include "core/project_manager.h"

#include <QFrame>
#include <QString>

#include <optional>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QTextEdit;
class QTimer;

namespace velmoran {

// The active project's free-text note: plain text edited in place, saved 2000 ms after the last
// change and whenever the text must be on disk (a project switch, an export, the close), with a
// footer showing the save state and the number of characters. GUI thread only.
class ProjectNotepad : public QFrame {
    Q_OBJECT

public:
    static constexpr int SAVE_DELAY_MS = 2000;
    static constexpr int STATUS_HIDE_MS = 3000;
    static constexpr int FADE_MS = 200;

    explicit ProjectNotepad(QWidget* parent = nullptr);

    void set_project(const std::optional<ProjectRecord>& project);
    void save_now();
    // False when there was nothing to clear.
    bool clear_notes();
    // Whether the editor holds any text, saved or not.
    bool has_text() const;
    void retranslate_ui();

    std::optional<ProjectRecord> current_project;
    bool _dirty = false;
    bool _is_loading = false;
    QTextEdit* editor = nullptr;
    QFrame* editor_frame = nullptr;
    QLabel* placeholder = nullptr;
    QLabel* status_label = nullptr;
    QLabel* count_label = nullptr;
    QTimer* save_timer = nullptr;
    QTimer* hide_timer = nullptr;
    QGraphicsOpacityEffect* status_opacity = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _load_notes();
    void _on_text_changed();
    void _save();
    void _show_status(const QString& text, const QString& state, bool auto_hide);
    void _fade_out_status();
    void _hide_status_now();
    void _update_placeholder();
    void _update_count();
    void _place_placeholder();
    QString _plain_text() const;

    QPropertyAnimation* _fade_in = nullptr;
    QPropertyAnimation* _fade_out = nullptr;
};

} // namespace velmoran
