/*
 * Shortens a label's text to the room it has and keeps the full text in the tooltip whenever the
 * two differ. A new text is fitted at once, while resizes and line-limit changes are merged into
 * one fitting on a later turn of the event loop.
 */
#include "ui/components/adaptive_label.h"

#include "util/text.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velmoran {

namespace {

// A tooltip that looks like markup would be rendered as rich text; outside text must not be.
QString label_tooltip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<qt>") + text::html_escape(text).replace(QLatin1Char('\n'), QStringLiteral("<br>"))
        + QStringLiteral("</qt>");
}

} // namespace

AdaptiveLabel::AdaptiveLabel(const QString& text, int max_lines, QWidget* parent)
    : QLabel(parent), _full_text(text), _max_lines(std::max(1, max_lines))
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setWordWrap(_max_lines > 1);
    _apply_text();
}

void AdaptiveLabel::setText(const QString& text)
{
    _full_text = text;
    _apply_text();
}

void AdaptiveLabel::set_max_lines(int max_lines)
{
    _max_lines = std::max(1, max_lines);
    setWordWrap(_max_lines > 1);
    _schedule();
}

void AdaptiveLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    _schedule();
}

double AdaptiveLabel::average_character_width() const
{
    return fontMetrics().averageCharWidth();
}

void AdaptiveLabel::_schedule()
{
    if (_pending)
        return;
    _pending = true;
    // Tied to `this`, so the call is dropped if the label is destroyed first.
    QTimer::singleShot(0, this, [this] { _apply_text(); });
}

void AdaptiveLabel::_apply_text()
{
    if (_applying)
        return;
    _applying = true;
    _pending = false;
    int available = contentsRect().width();
    if (available <= 0)
        available = width();
    if (available <= 0)
        available = 24;
    available = std::max(24, available);

    QString shown;
    if (_max_lines <= 1) {
        shown = fontMetrics().elidedText(_full_text, Qt::ElideRight, available);
    } else {
        const double average = std::max(6.0, average_character_width());
        // A label 300 px wide with 7 px characters gets 42 per line. Two lines give 42 * 2 * 1.1,
        // rounded down to 92, so a longer text keeps at most 89 characters plus three dots. The
        // width is an average, so this is an estimate and not a measured wrap.
        const qint64 per_line = std::max<qint64>(8, qint64(std::floor(available / average)));
        const qint64 budget = std::max<qint64>(per_line, qint64(std::floor(per_line * _max_lines * 1.1)));
        shown = _full_text;
        if (text::length(_full_text) > budget)
            shown = text::rstrip(text::left(_full_text, std::max<qint64>(0, budget - 3))) + QStringLiteral("...");
    }
    QLabel::setText(shown);
    setToolTip(shown != _full_text ? label_tooltip(_full_text) : QString());
    _applying = false;
}

} // namespace velmoran
