#pragma once

#include <QList>
#include <QString>

class QDialog;
class QPushButton;
class QWidget;

namespace velmoran {

// Moves the dialog so that its frame is centred on its parent's frame (a dialog or main window
// parent), else on the main window's; nothing without any.
void center_dialog_over_parent(QDialog* dialog);

// Exactly `default_button` (when given) becomes default and auto-default, so Enter presses that
// button and no other.
void configure_dialog_buttons(const QList<QPushButton*>& buttons, QPushButton* default_button = nullptr);

// Re-polishes a widget after a dynamic property changed, so style sheet rules on it apply.
void refresh_dynamic_style(QWidget* widget);

// Sets a flag property that style sheet rules select on as "true" and re-polishes only when that
// can change what they match: the flag really turns, and the widget has been polished already (a
// widget not yet polished reads its properties when it is). Re-polishing runs every rule of the
// application's sheet against the widget, which a form of many inputs must not pay per input.
void set_style_flag(QWidget* widget, const char* name, bool on);

// "0 B", "1 KB", "1.0 MB", "1.0 GB": powers of 1024, halves to even, always a full stop.
QString format_byte_size(qint64 total_bytes);

} // namespace velmoran
