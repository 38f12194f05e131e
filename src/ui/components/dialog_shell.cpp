/*
 * Builds the common frame of a dialog as three stacked parts, of which only the middle one
 * scrolls. The constructor creates the widgets and layouts, exposes them through public members
 * and then places the shell in the dialog. The body and footer layouts start empty, ready for the
 * caller to fill.
 */
#include "ui/components/dialog_shell.h"

#include "util/text.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmoran {

AppDialogShell::AppDialogShell(QDialog* dialog, const QString& title, const QString& description) : QWidget(dialog)
{
    setObjectName(QStringLiteral("appDialogShell"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    header = new QFrame(this);
    header->setObjectName(QStringLiteral("appDialogHeader"));
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(24, 20, 24, 16);
    header_layout->setSpacing(5);
    title_label = new QLabel(title, header);
    title_label->setObjectName(QStringLiteral("dialogTitle"));
    // Plain text keeps a title that happens to contain markup characters from being read as rich
    // text.
    title_label->setTextFormat(Qt::PlainText);
    title_label->setWordWrap(true);
    description_label = new QLabel(description, header);
    description_label->setObjectName(QStringLiteral("dialogDescription"));
    description_label->setTextFormat(Qt::PlainText);
    description_label->setWordWrap(true);
    // A blank or whitespace-only description is hidden, so the header keeps no empty line for it.
    description_label->setVisible(!text::strip(description).isEmpty());
    header_layout->addWidget(title_label);
    header_layout->addWidget(description_label);
    root->addWidget(header);

    scroll_area = new QScrollArea(this);
    scroll_area->setObjectName(QStringLiteral("appDialogScrollArea"));
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The body follows the viewport's width, which lets wrapped text reflow, as there is no
    // horizontal scroll bar to reach anything cut off.
    scroll_area->setWidgetResizable(true);
    body = new QWidget(scroll_area);
    body->setObjectName(QStringLiteral("appDialogBody"));
    body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(24, 18, 24, 18);
    body_layout->setSpacing(12);
    scroll_area->setWidget(body);
    // With the only stretch in the column, the scroll area takes the spare height.
    root->addWidget(scroll_area, 1);

    footer = new QFrame(this);
    footer->setObjectName(QStringLiteral("appDialogFooter"));
    footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(24, 12, 24, 14);
    footer_layout->setSpacing(10);
    root->addWidget(footer);

    // Without a dialog the shell is still built in full, but the caller has to place it.
    if (dialog) {
        auto* dialog_layout = new QVBoxLayout(dialog);
        dialog_layout->setContentsMargins(0, 0, 0, 0);
        dialog_layout->setSpacing(0);
        dialog_layout->addWidget(this);
    }
}

} // namespace velmoran
