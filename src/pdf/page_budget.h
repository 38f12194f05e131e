#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

namespace velmoran::pdf {

// The longest that drawing one page, or reading its text, may run before the page counts as
// damaged: 5 s. Pages of real documents take well under a second; a few kilobytes of forms that
// draw one another can ask for hours. Process-wide; tests shorten it.
//
// Each page's first drawing, and its first reading of text, gets that whole budget. The pages of
// one file (the same path, size and modification time, through any handle of the process) also
// share an account for runs that had to be stopped, one for reading text and one for drawing at
// each scale, in which a page counts once whichever handles ran it, and which refills: two whole
// budgets a minute (at 5 s). Once a minute's are spent, each further page of the file gets a
// twentieth of the budget for that kind of run (a drawing at least the time its pixels need on a
// slow machine) until the account refills. A drawing that ran out of a whole budget fails again
// at once at its scale and larger ones, while the page's text and smaller drawings still run; a
// text that ran out gives what it read before the stop, and is read again for a moment only. A
// file of many such pages then costs about two page budgets a minute plus a moment per page,
// while a file with one costly page keeps every other.
//
// Running out of time says something of that moment only (a suspended laptop, a swap storm): a
// page the user comes back to is loaded with PageTime::Whole and gets the whole budget again, and
// a run that ends in time lets every reader have the whole budget for that page again.
std::chrono::milliseconds page_time_budget();
void set_page_time_budget(std::chrono::milliseconds budget);

// The clock, in milliseconds of a monotonic clock, by which the files' accounts let old stops go:
// tests move it by hand, so that what a test's pages find in the account does not depend on how
// fast a busy machine ran them. An empty function is the steady clock. The time budget of a run
// itself is always measured on the real clocks.
void set_page_account_clock(std::function<qint64()> clock);

// The most memory MuPDF may take for one open document: its objects, fonts and decoded images
// and whatever a page's drawing or text builds. A page that needs more counts as damaged.
// Process-wide; applies to documents opened from then on; tests lower it.
qint64 document_memory_budget();
void set_document_memory_budget(qint64 bytes);

// The most memory the words the program holds for one page may take, as the pictures a page
// decodes count against the document's budget: a few kilobytes of forms can draw millions of
// glyphs, and each one read is held several times over (MuPDF's structured text, the characters
// with their boxes, the viewer's units, their reading order and printed lines, the render
// cache's copy). A page whose text needs more keeps the characters that fit, in the order the
// page draws them, and says why the rest is left out (PdfPage::text_stop). Process-wide; tests
// lower it.
qint64 page_text_memory_budget();
void set_page_text_memory_budget(qint64 bytes);
// What one character of a page's text costs across those holders, as measured on the viewer.
inline constexpr qint64 HELD_BYTES_PER_CHARACTER = 512;
// The characters and images of a page's text that its budget holds.
qint64 page_text_character_budget();

} // namespace velmoran::pdf
