#pragma once

#include <QFrame>
#include <QString>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QTimer;

namespace velmoran {

// A short-lived notice in the bottom-right corner of its host window. It is a child widget drawn
// over the host, never takes the focus and lets every click through to what lies beneath it.
class ToastNotification : public QFrame {
    Q_OBJECT

public:
    // Hidden until show_message; follows the parent's size while shown.
    explicit ToastNotification(QWidget* parent);

    // A message holding ": " shows the text before its first ": " as the title and the rest as
    // the body; any other message shows the application title above it. `kind` is "accent",
    // "success", "warning" or "error" (the style sheet draws each). A new message replaces the
    // one shown and starts the time-out again, except that a warning or error still on screen is
    // not replaced by a mere information ("accent"): it must not hide a problem unread.
    void show_message(const QString& message, int timeout_ms = 3000, const QString& kind = QStringLiteral("accent"));

    // Parts reachable for tests and for hosts that style or inspect the toast.
    QLabel* title_label() const { return _title; }
    QLabel* body_label() const { return _body; }
    double opacity() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _reposition();
    void _start_fade_out();

    QLabel* _title = nullptr;
    QLabel* _body = nullptr;
    QTimer* _hide_timer = nullptr;
    QGraphicsOpacityEffect* _opacity = nullptr;
    QPropertyAnimation* _fade_in = nullptr;
    QPropertyAnimation* _fade_out = nullptr;
    QString _kind;
};

} // namespace velmoran
