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

// Hands the two boxes above to the library service (core code cannot build widgets).
void install_library_prompts();

} // namespace velmoran
