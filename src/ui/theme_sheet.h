#pragma once

// Internal to the theme: the global style sheet is written as templates whose placeholders are
// filled from the palette, the surface tokens and a few fixed values.
//
// Placeholders: "{name}" is the value of `name`; "{name@alpha}" is rgba() of that colour with the
// alpha; a name may also be a literal colour ("{#DC2626@0.05}"). Style-sheet braces are always
// followed by a blank or a line break, so they never read as placeholders.

#include <QHash>
#include <QString>

namespace velmoran::theme_sheet {

using SheetValues = QHash<QString, QString>;

// Fills every placeholder of `text`. An unknown name is a programming error in the templates:
// throws std::logic_error naming it.
QString substitute(const QString& text, const SheetValues& values);

// The named colours of the individual surfaces, fixed before any rule is emitted.
SheetValues surface_tokens();

// Base look, focus rings, buttons, inputs, combo boxes, lists, labels, check boxes, tabs, the
// tooltip rule ("{tooltip_rule}"), splitter, progress bar and menu.
QString shared_rules();

// Toast and dialog chrome, then sidebar, project dialogs, welcome and onboarding, prompts and the
// project workspace with its dialogs.
QString shell_rules();

// Side panels, export dialog, PDF viewer, metadata dialogs, semantic search, settings, help and
// donation pages.
QString panel_rules();

} // namespace velmoran::theme_sheet
