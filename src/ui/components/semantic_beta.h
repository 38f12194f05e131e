#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QFrame;
class QGridLayout;
class QPushButton;

namespace velmoran {

class I18n;

// Semantic search is offered as a beta feature: the badge beside its entries and titles, the
// one-time notice before the first search window of a process, and the two links it offers.

// "mailto:<support address>?subject=Velmoran <version> Semantic Search Feedback", nothing else:
// no query, project or document text ever goes into the mail.
QUrl build_semantic_feedback_url();
QUrl build_semantic_donate_url();
// Open the link through the application's link handler. When it refuses or fails, the bare
// address goes to the clipboard instead and the answer is false.
bool open_semantic_feedback();
bool open_semantic_donate();

// The text of `key`, trimmed; the built-in English text when the table has none.
QString _translated(const I18n& translator, const QString& key);

class SemanticBetaBadge : public QLabel {
    Q_OBJECT
public:
    explicit SemanticBetaBadge(QWidget* parent = nullptr, I18n* translator = nullptr);
    void retranslate_ui();

Q_SIGNALS:
    // A left-button release inside the badge.
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    I18n* _translator;
};

class SemanticBetaNoticeDialog : public QDialog {
    Q_OBJECT
public:
    explicit SemanticBetaNoticeDialog(QWidget* parent = nullptr, I18n* translator = nullptr);
    void retranslate_ui();

    // Lays the notice out for the width its screen allows and fixes its size to the content.
    void _fit_to_content();
    void _apply_action_mode_for_width(int dialog_width);
    void _synchronize_wrapped_label_heights(int dialog_width);

    // "wide", "split" or "stacked"; empty until the first fit.
    QString action_mode() const { return _action_mode; }
    QString status_key() const { return _status_key; }

    SemanticBetaBadge* badge = nullptr;
    QFrame* card = nullptr;
    QLabel* eyebrow = nullptr;
    QLabel* title_label = nullptr;
    QLabel* body = nullptr;
    QLabel* feedback_help = nullptr;
    QLabel* support_help = nullptr;
    QLabel* status_label = nullptr;
    QFrame* divider = nullptr;
    QFrame* footer = nullptr;
    QGridLayout* footer_grid = nullptr;
    QPushButton* feedback_button = nullptr;
    QPushButton* support_button = nullptr;
    QPushButton* continue_button = nullptr;
    QTimer status_timer;

Q_SIGNALS:
    void feedback_requested();
    void support_requested();
    void continue_requested();

protected:
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString t(const QString& key) const;
    void _on_feedback();
    void _on_support();
    void _show_status(const QString& key);
    void _hide_status();
    void _schedule_content_settle();
    void _content_settle();
    void _schedule_frame_clamp(int delay_ms = 0);

    I18n* _translator;
    QString _action_mode;
    QString _status_key;
    bool _settle_pending = false;
    bool _clamp_pending = false;
};

} // namespace velmoran
