/*
 * Wraps a QLineEdit in a frame and forwards calls to it, so callers can treat the frame as the
 * input. Text changes, typed or set by code, reach _on_text_changed, which updates the clear
 * button before textChanged goes out. An event filter on the line edit mirrors its focus into the
 * frame's "focused" property and turns Escape into clear().
 */
#include "ui/components/search_field.h"

#include "ui/components/dialog_primitives.h"
#include "ui/icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

namespace velmoran {

namespace {

const QString ICON_COLOR = QStringLiteral("#6B7280");

} // namespace

ClearableSearchField::ClearableSearchField(QWidget* parent, const QString& object_name,
                                           const QString& input_object_name, bool show_leading_icon, int height)
    : QFrame(parent)
{
    setObjectName(object_name);
    setProperty("clearableSearchField", true);
    setProperty("focused", false);
    // At least 36 px, so the 32 px button fits: a height of 30 becomes 36, while 44 stays 44.
    setFixedHeight(std::max(36, height));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 4, 0);
    layout->setSpacing(7);

    leading_icon = new QLabel(this);
    leading_icon->setObjectName(QStringLiteral("clearableSearchLeadingIcon"));
    leading_icon->setFixedSize(16, 32);
    leading_icon->setAlignment(Qt::AlignCenter);
    leading_icon->setVisible(show_leading_icon);
    layout->addWidget(leading_icon, 0, Qt::AlignVCenter);

    line_edit = new QLineEdit(this);
    line_edit->setObjectName(input_object_name);
    line_edit->setFrame(false);
    line_edit->setMinimumWidth(0);
    line_edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Focus and key events go to the line edit, not to the frame; the filter shows them to the
    // frame first.
    line_edit->installEventFilter(this);
    layout->addWidget(line_edit, 1);

    clear_button = new QToolButton(this);
    clear_button->setObjectName(QStringLiteral("clearableSearchClearButton"));
    clear_button->setAutoRaise(true);
    clear_button->setCursor(Qt::PointingHandCursor);
    clear_button->setFixedSize(32, 32);
    clear_button->setIconSize(QSize(14, 14));
    clear_button->setVisible(false);
    layout->addWidget(clear_button, 0, Qt::AlignVCenter);

    connect(line_edit, &QLineEdit::textChanged, this, &ClearableSearchField::_on_text_changed);
    connect(line_edit, &QLineEdit::returnPressed, this, &ClearableSearchField::returnPressed);
    connect(clear_button, &QToolButton::clicked, this, &ClearableSearchField::clear);
    refresh_theme();
}

QString ClearableSearchField::text() const
{
    return line_edit->text();
}

void ClearableSearchField::setText(const QString& text)
{
    line_edit->setText(text);
}

void ClearableSearchField::setPlaceholderText(const QString& text)
{
    line_edit->setPlaceholderText(text);
}

void ClearableSearchField::setMaxLength(int length)
{
    line_edit->setMaxLength(length);
}

// QWidget::setFocus is not virtual, so a call through a QWidget pointer reaches the frame and not
// the input.
void ClearableSearchField::setFocus(Qt::FocusReason reason)
{
    line_edit->setFocus(reason);
}

void ClearableSearchField::selectAll()
{
    line_edit->selectAll();
}

void ClearableSearchField::clear()
{
    line_edit->clear();
    // Clicking the button may leave the keyboard elsewhere, so the focus returns to the input. On
    // an empty field this is the only effect, as no textChanged follows.
    line_edit->setFocus(Qt::ShortcutFocusReason);
}

void ClearableSearchField::setAccessibleName(const QString& name)
{
    QFrame::setAccessibleName(name);
    // The line edit is what holds the focus, so assistive tools need the name there too.
    line_edit->setAccessibleName(name);
}

void ClearableSearchField::set_clear_accessibility(const QString& label)
{
    clear_button->setToolTip(label);
    clear_button->setAccessibleName(label);
}

void ClearableSearchField::refresh_theme()
{
    // Guards a call from changeEvent that comes before the constructor has made both children.
    if (!leading_icon || !clear_button)
        return;
    leading_icon->setPixmap(build_stroke_pixmap(QStringLiteral("search"), ICON_COLOR, 16, 1.6));
    clear_button->setIcon(build_stroke_icon(QStringLiteral("close"), ICON_COLOR, 16, 1.8));
}

bool ClearableSearchField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == line_edit) {
        switch (event->type()) {
        case QEvent::FocusIn:
            _set_focused(true);
            break;
        case QEvent::FocusOut:
            _set_focused(false);
            break;
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride: {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Escape in an empty field, or with a modifier, is not claimed and keeps its meaning
            // for the window.
            if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !line_edit->text().isEmpty()) {
                // Qt sends ShortcutOverride first and the KeyPress after it is accepted. Clearing
                // on the first would leave the field empty for the KeyPress, and the same Escape
                // would then pass on to the window.
                if (event->type() == QEvent::KeyPress)
                    clear();
                // Claimed here so that no Escape shortcut of the window fires instead.
                event->accept();
                return true;
            }
            break;
        }
        default:
            break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void ClearableSearchField::changeEvent(QEvent* event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange)
        refresh_theme();
}

void ClearableSearchField::_on_text_changed(const QString& text)
{
    // Set before the signal, so listeners find the button already matching the text.
    clear_button->setVisible(!text.isEmpty());
    Q_EMIT textChanged(text);
}

void ClearableSearchField::_set_focused(bool focused)
{
    setProperty("focused", focused);
    refresh_dynamic_style(this);
    update();
}

} // namespace velmoran
