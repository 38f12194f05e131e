/*
 * Small helpers that dialogs share for placement, button defaults, style refreshes and readable
 * byte sizes. They keep no state of their own: what they change lives in the widgets passed to
 * them, and null widgets are skipped. Changing a style flag goes through the re-polish helper, and
 * centring looks up the main window with the backdrop's search.
 */
#include "ui/components/dialog_primitives.h"

#include "ui/components/dialog_backdrop.h"
#include "util/text.h"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPushButton>
#include <QStyle>
#include <QWidget>

namespace velmoran {

void center_dialog_over_parent(QDialog* dialog)
{
    if (!dialog)
        return;
    QWidget* parent = dialog->parentWidget();
    QRect target;
    if (parent && (qobject_cast<QDialog*>(parent) || qobject_cast<QMainWindow*>(parent))) {
        target = parent->frameGeometry();
    } else if (parent) {
        QMainWindow* main_window = find_main_window(parent);
        target = main_window ? main_window->frameGeometry() : parent->frameGeometry();
    } else {
        QMainWindow* main_window = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if ((main_window = qobject_cast<QMainWindow*>(top)))
                break;
        }
        if (!main_window)
            return;
        target = main_window->frameGeometry();
    }
    // The frame rectangle includes the title bar, and move() also places a window by its frame. A
    // 400x300 frame over a 1000x800 one at (100, 100) ends up with its corner at (400, 350).
    QRect frame = dialog->frameGeometry();
    frame.moveCenter(target.center());
    dialog->move(frame.topLeft());
}

void configure_dialog_buttons(const QList<QPushButton*>& buttons, QPushButton* default_button)
{
    for (QPushButton* button : buttons) {
        if (!button)
            continue;
        const bool is_default = button == default_button;
        // QPushButtons inside a dialog are auto-default from the start, so a button left out of
        // the list could still react to Enter.
        button->setAutoDefault(is_default);
        button->setDefault(is_default);
    }
}

void refresh_dynamic_style(QWidget* widget)
{
    if (!widget)
        return;
    QStyle* style = widget->style();
    style->unpolish(widget);
    style->polish(widget);
    widget->update();
}

void set_style_flag(QWidget* widget, const char* name, bool on)
{
    if (!widget)
        return;
    // An unset property reads as false, so setting a flag to false for the first time causes no
    // re-polish.
    const bool was_on = widget->property(name).toBool();
    widget->setProperty(name, on);
    if (was_on != on && widget->testAttribute(Qt::WA_WState_Polished))
        refresh_dynamic_style(widget);
}

QString format_byte_size(qint64 total_bytes)
{
    // Negative counts show as "0 B". Halves go to the even neighbour: 1536 bytes are 1.5 and 2560
    // bytes are 2.5, and both give "2 KB", while 1572864 bytes give "1.5 MB".
    const qint64 bytes = std::max<qint64>(0, total_bytes);
    constexpr qint64 KB = 1024;
    constexpr qint64 MB = KB * 1024;
    constexpr qint64 GB = MB * 1024;
    // QString::number works in the C locale: the separator is always a full stop.
    if (bytes >= GB)
        return QString::number(text::round_half_even(double(bytes) / double(GB), 1), 'f', 1) + QStringLiteral(" GB");
    if (bytes >= MB)
        return QString::number(text::round_half_even(double(bytes) / double(MB), 1), 'f', 1) + QStringLiteral(" MB");
    if (bytes >= KB)
        return QString::number(qint64(text::round_half_even(double(bytes) / double(KB)))) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

} // namespace velmoran
