#pragma once

#include <QString>

#include <functional>

namespace velmoran {

// Puts text on the system clipboard for the side panels. On Linux Qt's clipboard is the only
// path; a write is reported as done only when reading the clipboard back gives the plain text,
// so a clipboard that silently ignored the write counts as no clipboard at all.
//
// `plain` goes out alone when `html` is empty, otherwise both forms in one entry.
using ClipboardWriter = std::function<bool(const QString& plain, const QString& html)>;

// Writes through the installed writer (Qt's clipboard unless replaced). Never throws.
bool write_clipboard(const QString& plain, const QString& html = {});

// Replaces the writer for the rest of the process (tests install a failing one); an empty
// function restores Qt's clipboard.
void set_clipboard_writer(ClipboardWriter writer);

// The Qt writer itself: sets the data, then reads it back to confirm.
bool write_qt_clipboard(const QString& plain, const QString& html);

} // namespace velmoran
