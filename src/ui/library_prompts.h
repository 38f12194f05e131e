#pragma once

#include <QString>

class QWidget;

namespace velmoran {

// The library's duplicate question: true only when the user picks the add button.
bool ask_add_duplicate_pdf(QWidget* parent, const QString& display_title);
// Says that the PDF is already a source of the shown project: there is nothing to add.
void tell_duplicate_in_project(QWidget* parent, const QString& display_title);
// The warning that a removed source's file is locked and will be deleted on a later clean-up.
void warn_locked_source_file(QWidget* parent);

// Asks before work is deleted. `text` names what goes and `detail` (may be empty) what goes with
// it; both are shown as plain text. Cancel is the default and the escape answer: true only when
// the user picks `confirm_label`.
bool confirm_loss(QWidget* parent, const QString& title, const QString& text, const QString& detail,
                  const QString& confirm_label);

// Hands the two boxes above to the library service (core code cannot build widgets).
void install_library_prompts();

} // namespace velmoran
