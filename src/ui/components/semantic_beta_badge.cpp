/*
 * Draws a small pill label with the translated beta text and turns a left-button release inside it
 * into the activated signal.
 */
#include "ui/components/semantic_beta_badge.h"

#include "core/i18n.h"

#include <QMouseEvent>

namespace velmoran {

SemanticBetaBadge::SemanticBetaBadge(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("semanticBetaBadge"));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // Half of 20 is exactly the 10 pixel radius used below, so a lower height would break the
    // round ends.
    setFixedHeight(20);
    // Its own look: a pill whose radius stays within half its height.
    setStyleSheet(QStringLiteral("QLabel#semanticBetaBadge { background: #EEF2FF; color: #4338CA;"
                                 " border: 1px solid #C7D2FE; border-radius: 10px; padding: 0 8px;"
                                 " font-size: 10px; font-weight: 700; }"));
    retranslate_ui();
}

// Nothing here listens for language changes, so the owner must call this after one.
void SemanticBetaBadge::retranslate_ui()
{
    setText(I18n::instance().t(QStringLiteral("semantic_beta_badge")));
}

void SemanticBetaBadge::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        Q_EMIT activated();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

} // namespace velmoran
