/*
 * Shows an editable page number and a page total side by side and keeps their two slots equally
 * wide. A change to either text, typed or set by code, ends in one measuring step that fixes both
 * widths and tells the parent layout that the size hint has changed. That step stops early when
 * the width stays the same, so paging within one width causes no relayout.
 */
#include "ui/components/pdf_page_counter.h"

#include "core/i18n.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>

#include <algorithm>

namespace velmoran {

void _PageCounterLabel::setText(const QString& text)
{
    if (text == QLabel::text())
        return;
    QLabel::setText(text);
    Q_EMIT valueChanged();
}

PdfPageCounter::PdfPageCounter(I18n& translator, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("pdfPageCounter"));
    setFixedHeight(HEIGHT);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    // No validator and no length limit: the viewer reads whatever was typed on Return and puts
    // the page number back when it is not a number.
    current_input = new QLineEdit(QStringLiteral("1"), this);
    current_input->setObjectName(QStringLiteral("pdfPageInput"));
    current_input->setAccessibleName(translator.t(QStringLiteral("page_number_label")));
    current_input->setAlignment(Qt::AlignCenter);
    current_input->setFixedHeight(HEIGHT);
    current_input->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(current_input, 0, Qt::AlignVCenter);

    separator_label = new QLabel(QStringLiteral("/"), this);
    separator_label->setObjectName(QStringLiteral("pageCountLabel"));
    separator_label->setAlignment(Qt::AlignCenter);
    separator_label->setFixedSize(SEPARATOR_WIDTH, HEIGHT);
    layout->addWidget(separator_label, 0, Qt::AlignVCenter);

    total_label = new _PageCounterLabel(QStringLiteral("0"), this);
    total_label->setObjectName(QStringLiteral("pageCountLabel"));
    total_label->setAlignment(Qt::AlignCenter);
    total_label->setFixedHeight(HEIGHT);
    total_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(total_label, 0, Qt::AlignVCenter);

    connect(current_input, &QLineEdit::textChanged, this, &PdfPageCounter::_sync_slot_widths);
    connect(total_label, &_PageCounterLabel::valueChanged, this, &PdfPageCounter::_sync_slot_widths);
    // The texts were set before the signals were connected, so the first measuring has to be asked
    // for.
    _sync_slot_widths();
}

QSize PdfPageCounter::sizeHint() const
{
    // The slots have fixed widths, so their minimum is their width; the 4 is the two layout gaps
    // of 2. Slots of 32 give 32 + 10 + 32 + 4 = 78.
    return {current_input->minimumWidth() + separator_label->minimumWidth() + total_label->minimumWidth() + 4, HEIGHT};
}

void PdfPageCounter::_sync_slot_widths()
{
    const QFontMetrics metrics(font());
    const auto advance = [&metrics](const QString& text) {
        // An empty text is measured as one digit.
        return metrics.horizontalAdvance(text.isEmpty() ? QStringLiteral("0") : text);
    };
    const int widest = std::max(advance(current_input->text()), advance(total_label->text()));
    // A widest text of 10 gives 26, raised to 32; 30 gives 46; 60 gives 76, cut to 64.
    const int slot = std::clamp(widest + SLOT_PADDING, MIN_SLOT_WIDTH, MAX_SLOT_WIDTH);
    // Both limits of both widgets are compared, as setFixedWidth sets minimum and maximum alike.
    if (current_input->minimumWidth() == slot && current_input->maximumWidth() == slot
        && total_label->minimumWidth() == slot && total_label->maximumWidth() == slot)
        return;
    current_input->setFixedWidth(slot);
    total_label->setFixedWidth(slot);
    updateGeometry();
}

void PdfPageCounter::changeEvent(QEvent* event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        _sync_slot_widths();
}

} // namespace velmoran
