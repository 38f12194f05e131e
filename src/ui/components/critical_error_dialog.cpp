/*
 * Shows a modal message for failures, with the technical details hidden until the user asks for
 * them. install_critical_error_dialog_presenter() hands the error handler a plain function, which
 * builds the dialog over the active window, blocks in its event loop and then destroys it. The
 * dialog keeps its own record of whether the details are open, and the button text, the view and
 * the window size all follow it. The size limits are applied again on each show and each toggle.
 */
#include "ui/components/critical_error_dialog.h"

#include "core/error_handler.h"
#include "core/i18n.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/theme.h"

#include <QApplication>
#include <QPointer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmoran {

namespace {

// Only the card background, the main text and the border follow the theme; the other colours are
// fixed. The multi-argument arg() fills all places in one pass, so %2 receives the text colour in
// each rule that uses it.
QString local_style_sheet()
{
    const QString card = ThemeManager::get(QStringLiteral("bg_card"));
    const QString text = ThemeManager::get(QStringLiteral("text_primary"));
    const QString border = ThemeManager::get(QStringLiteral("border"));
    return QStringLiteral("QDialog#errorDialog { background: %1; color: %2; border: 1px solid %3; border-radius: 14px; }\n"
                          "QLabel#errorDialogTitle { color: %2; font-size: 16px; font-weight: 700; }\n"
                          "QLabel#errorDialogMessage { color: #374151; font-size: 14px; }\n"
                          "QPlainTextEdit#errorDialogDetails { background: #F8F9FB; color: %2; border: 1px solid #E5E7EB; "
                          "border-radius: 10px; padding: 10px; selection-background-color: #4338CA; "
                          "selection-color: #FFFFFF; }\n")
        .arg(card, text, border);
}

} // namespace

// The first size repeats the 560 by 196 that the constructor passes to resize(), so change both
// together.
const DialogSizePolicy CriticalErrorDialog::SIZE_POLICY{QSize(560, 196), QSize(420, 180), 0.92, 0.9};

ErrorBadge::ErrorBadge(QWidget* parent) : QWidget(parent)
{
    setFixedSize(44, 44);
}

// The square is inset by 1 px on each side of the 44 px widget, so its smoothed edge is not cut
// off. The round cap makes the single point at y = 32 a round dot under the stroke, which runs
// from y = 12 to y = 26.
void ErrorBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#4F46E5")));
    painter.drawRoundedRect(QRectF(1, 1, 42, 42), 12, 12);
    QPen pen(QColor(QStringLiteral("#FFFFFF")), 2.2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawLine(QPointF(22, 12), QPointF(22, 26));
    painter.drawPoint(QPointF(22, 32));
}

// Absent details become an empty string, so a missing text and an empty one are treated alike from
// here on.
CriticalErrorDialog::CriticalErrorDialog(const QString& dialog_message, const std::optional<QString>& dialog_details,
                                         QWidget* parent)
    : QDialog(parent), _message(dialog_message), _details(dialog_details.value_or(QString()))
{
    setObjectName(QStringLiteral("errorDialog"));
    setProperty("windowPlacementKey", QStringLiteral("critical_error_details"));
    setModal(true);
    setSizeGripEnabled(false);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(tr_key("error_occurred_title"));
    apply_dialog_icon(this);
    setMaximumWidth(MAX_WIDTH);
    setStyleSheet(local_style_sheet());

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(16);

    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("errorDialogBody"));
    auto* body_row = new QHBoxLayout(body);
    body_row->setContentsMargins(0, 0, 0, 0);
    body_row->setSpacing(14);
    auto* badge = new ErrorBadge(body);
    badge->setAccessibleName(tr_key("error_occurred_title"));
    body_row->addWidget(badge, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(6);
    _title_label = new QLabel(tr_key("unexpected_error_occurred"), body);
    _title_label->setObjectName(QStringLiteral("errorDialogTitle"));
    _title_label->setTextFormat(Qt::PlainText);
    _message_label = new QLabel(_message, body);
    _message_label->setObjectName(QStringLiteral("errorDialogMessage"));
    // The message may carry outside text (paths, database errors): never interpreted as markup.
    _message_label->setTextFormat(Qt::PlainText);
    _message_label->setWordWrap(true);
    _message_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_title_label);
    column->addWidget(_message_label);
    body_row->addLayout(column, 1);
    root->addWidget(body);

    _details_view = new QPlainTextEdit(this);
    _details_view->setObjectName(QStringLiteral("errorDialogDetails"));
    _details_view->setReadOnly(true);
    _details_view->setPlainText(_details);
    _details_view->setAccessibleName(tr_key("show_details"));
    _details_view->setMinimumHeight(220);
    _details_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Hidden explicitly, so showing the dialog does not show this child; only toggle_details()
    // does.
    _details_view->setVisible(false);
    root->addWidget(_details_view);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    buttons->addStretch(1);
    _details_button = new QPushButton(tr_key("show_details"), this);
    _details_button->setObjectName(QStringLiteral("secondaryButton"));
    _details_button->setFixedHeight(36);
    // Without details there is nothing to unfold, so the toggle is left out.
    _details_button->setVisible(!_details.isEmpty());
    connect(_details_button, &QPushButton::clicked, this, &CriticalErrorDialog::toggle_details);
    _ok_button = new QPushButton(tr_key("ok"), this);
    _ok_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    _ok_button->setFixedHeight(36);
    _ok_button->setMinimumWidth(88);
    connect(_ok_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(_details_button);
    buttons->addWidget(_ok_button);
    root->addLayout(buttons);
    configure_dialog_buttons({_details_button, _ok_button}, _ok_button);

    resize(560, 196);
    SIZE_POLICY.apply(this, true);
}

// Flips the flag first, then derives the view, the button text and the size from it. Opening
// resizes to 680 by 440 and closing to 680 by 196; the width stays at 680 so the text does not
// wrap differently. The size policy comes last because it has to work on the new size.
void CriticalErrorDialog::toggle_details()
{
    _details_visible = !_details_visible;
    _details_view->setVisible(_details_visible);
    _details_button->setText(tr_key(_details_visible ? "hide_details" : "show_details"));
    resize(680, _details_visible ? 440 : 196);
    SIZE_POLICY.apply(this, false);
}

// The size is settled before centring, since the centred position depends on it.
void CriticalErrorDialog::showEvent(QShowEvent* event)
{
    SIZE_POLICY.apply(this, false);
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
}

// Built on the heap because a parent window deletes its children, which must not happen to an
// object on the stack. With no active window the parent is null and the dialog stands alone. An
// empty details text hides the toggle.
void present_critical_error_dialog(const QString& message, const QString& details)
{
    // The active window may be a transient one that goes while this dialog runs its loop, and
    // takes its children along.
    const QPointer<CriticalErrorDialog> dialog = new CriticalErrorDialog(message, details, QApplication::activeWindow());
    dialog->exec();
    // If the parent took the dialog along, the QPointer is null by now and the delete does
    // nothing; otherwise this frees it.
    delete dialog.data();
}

void install_critical_error_dialog_presenter()
{
    error_handler::set_critical_dialog_presenter(&present_critical_error_dialog);
}

} // namespace velmoran
