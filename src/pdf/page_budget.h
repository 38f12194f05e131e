#pragma once

#include <QtGlobal>

#include <chrono>

namespace velmoran::pdf {

// The longest that drawing one page, or reading its text, may run before the page counts as
// damaged: 5 s. Pages of real documents take well under a second; a few kilobytes of forms that
// draw one another can ask for hours. Process-wide; tests shorten it.
//
// The pages of one file (the same path, size and modification time, through any handle of the
// process) also share one budget of that length for runs that had to be stopped, one for reading
// text and one for drawing at each scale: once it is spent, each further page of the file gets a
// twentieth of it for that kind of run (a drawing at least the time its pixels need on a slow
// machine). A drawing that was stopped fails again at once at its scale and larger ones, while
// the page's text and smaller drawings still run; a text that was stopped gives what it read
// before the stop, and is read again for a moment only. One such file then costs about one page
// budget plus a moment per page, not a full budget for every page and every reading of it.
std::chrono::milliseconds page_time_budget();
void set_page_time_budget(std::chrono::milliseconds budget);

// The most memory MuPDF may take for one open document: its objects, fonts and decoded images
// and whatever a page's drawing or text builds. A page that needs more counts as damaged.
// Process-wide; applies to documents opened from then on; tests lower it.
qint64 document_memory_budget();
void set_document_memory_budget(qint64 bytes);

} // namespace velmoran::pdf
