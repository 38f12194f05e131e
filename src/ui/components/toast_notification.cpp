/*
 * Shows one message at a time over a host widget and takes it away again by fading. show_message
 * sets the text and style, places the frame, then starts the fade-in and a single-shot timer; the
 * timer leads to _start_fade_out, whose end hides the frame. Both animations drive one opacity
 * effect, so a new message has to stop the fade-out first. An event filter on the parent keeps the
 * frame in its corner.
 */
#include "ui/components/toast_notification.h"

#include "core/i18n.h"
#include "ui/components/dialog_primitives.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

namespace {

constexpr int EDGE_MARGIN = 16;
constexpr int MIN_WIDTH = 240;
constexpr int MAX_WIDTH = 280;
constexpr int FADE_IN_MS = 150;
constexpr int FADE_OUT_MS = 300;

const QString TITLE_SEPARATOR = QStringLiteral(": ");

} // namespace

ToastNotification::ToastNotification(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("toastNotification"));
    setProperty("kind", QStringLiteral("accent"));
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Clicks fall through to the widget beneath; the toast cannot be clicked away.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(4);

    _title = new QLabel(I18n::instance().t(QStringLiteral("app_title")), this);
    _title->setObjectName(QStringLiteral("toastTitle"));
    _title->setTextFormat(Qt::PlainText);
    layout->addWidget(_title);

    _body = new QLabel(this);
    _body->setObjectName(QStringLiteral("toastBody"));
    _body->setTextFormat(Qt::PlainText);
    _body->setWordWrap(true);
    layout->addWidget(_body);

    // Qt's window opacity works on top-level windows only, so a child widget needs an effect to
    // fade; it covers the labels too.
    _opacity = new QGraphicsOpacityEffect(this);
    _opacity->setOpacity(1.0);
    setGraphicsEffect(_opacity);

    _fade_in = new QPropertyAnimation(_opacity, "opacity", this);
    _fade_in->setDuration(FADE_IN_MS);
    _fade_in->setStartValue(0.0);
    _fade_in->setEndValue(1.0);

    _fade_out = new QPropertyAnimation(_opacity, "opacity", this);
    _fade_out->setDuration(FADE_OUT_MS);
    _fade_out->setStartValue(1.0);
    _fade_out->setEndValue(0.0);
    // Stopping an animation early does not emit finished, so a fade-out cut short by a new message
    // leaves the toast visible.
    connect(_fade_out, &QPropertyAnimation::finished, this, &QWidget::hide);

    _hide_timer = new QTimer(this);
    _hide_timer->setSingleShot(true);
    connect(_hide_timer, &QTimer::timeout, this, &ToastNotification::_start_fade_out);

    // An explicit hide keeps Qt from showing this child along with its parent.
    hide();
    if (parent)
        parent->installEventFilter(this);
}

double ToastNotification::opacity() const
{
    return _opacity->opacity();
}

void ToastNotification::show_message(const QString& message, int timeout_ms, const QString& kind)
{
    const auto is_problem = [](const QString& value) {
        return value == QLatin1String("error") || value == QLatin1String("warning");
    };
    // The timer is active only until the fade-out begins; from then on an accent message may
    // replace a problem.
    if (isVisible() && _hide_timer->isActive() && is_problem(_kind) && kind == QLatin1String("accent"))
        return;
    _kind = kind;
    // "Import: 3 files: done" splits at 6 into "Import" and "3 files: done".
    const qsizetype split = message.indexOf(TITLE_SEPARATOR);
    if (split >= 0) {
        _title->setText(message.left(split));
        _body->setText(message.mid(split + TITLE_SEPARATOR.size()));
    } else {
        _title->setText(I18n::instance().t(QStringLiteral("app_title")));
        _body->setText(message);
    }

    setProperty("kind", kind);
    refresh_dynamic_style(this);

    adjustSize();
    _reposition();

    _fade_out->stop();
    _opacity->setOpacity(1.0);
    show();
    raise();
    if (_fade_in->state() != QAbstractAnimation::Running)
        _fade_in->start();
    // Starting a running timer restarts it, so the new message gets its full time.
    _hide_timer->start(std::max(0, timeout_ms));
}

void ToastNotification::_start_fade_out()
{
    _fade_out->stop();
    _fade_out->start();
}

void ToastNotification::_reposition()
{
    QWidget* host = parentWidget();
    if (!host)
        return;
    // A host 300 wide gives 268 at x 16; one 800 wide gives the maximum 280 at x 504. Below 272
    // the width stays 240 and x stays 16.
    const int width = std::clamp(host->width() - 2 * EDGE_MARGIN, MIN_WIDTH, MAX_WIDTH);
    // The body wraps, so the height has to be asked for at the chosen width.
    const int height = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    const int x = std::max(EDGE_MARGIN, host->width() - width - EDGE_MARGIN);
    const int y = std::max(EDGE_MARGIN, host->height() - height - EDGE_MARGIN);
    setGeometry(x, y, width, height);
}

bool ToastNotification::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && !isHidden()
        && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        _reposition();
    return QFrame::eventFilter(watched, event);
}

} // namespace velmoran
