#pragma once

#include "core/ocr_core.h"
#include "core/text_selection.h"
#include "core/text_unit.h"
#include "pdf/pdf_types.h"

#include <QSizeF>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace velmoran::pdf {
class PdfDocument;
}

// The text of a copied passage: the selected lines cleaned of page furniture and joined into one
// paragraph, and a selection that stops mid-sentence continued with the first body sentence of
// the following pages. The line tests take a line whose white-space runs are single blanks and
// whose ends are trimmed.
namespace velmoran::passage_copy {

// At most this many following pages are read to finish a sentence.
inline constexpr int MAX_CONTINUATION_PAGES = 3;

// "12", "p. 12", "S.7": an optional p or s and a dot, then one to four decimal digits.
bool is_bare_page_number(const QString& line);
// "[12]", "(3)", "7." or "7)".
bool is_numbered_marker(const QString& line);
// "*", "†2", "‡‡ 3": footnote symbols with an optional number.
bool is_footnote_symbols(const QString& line);
// A journal's bibliographic furniture: a DOI or a DOI label or link, "Vol. 3", "Volume 12",
// "No. 4", "Issue 2", "Cilt 3", "Sayı 4", ISSN, ORCID, or a peer-reviewed journal banner. Matched
// as whole words on the lower-cased line, so "doing", "issues" or "no evidence" never count.
bool contains_bibliographic_marker(const QString& line);
// Page furniture that a copy drops: empty lines, page numbers, note markers and symbols, short
// lines carrying a bibliographic marker, and lines of up to four digits of any kind.
bool is_non_body_line(const QString& line);

// Recognised words that are line numbers in a margin: words of one to four digits standing apart
// beyond the left or the right edge of the page's other words, at least three of them on one
// side, as a text layer sets them in a column of their own. One flag per word; a word without a
// box is never one.
std::vector<bool> margin_line_numbers(const std::vector<OCRWordBox>& words);

// One clean paragraph: every line's white space collapsed, empty and non-body lines dropped, the
// rest joined with single blanks, and words that a line end cut with a hyphen mended by the
// dictionary of the text's language (line_break_hyphens::mend).
QString normalize_copied_text(const QString& text);
// Starts reading, off the calling thread, the spelling dictionary that copying `text` will mend
// its line-break hyphens with, so that the copy seldom waits for it.
void prepare_to_copy(const QString& text);

// The text (trailing white space ignored) ends with . ! ? or …, optionally followed by one of
// " ” ’ » ) ].
bool ends_sentence(const QString& text);
// Contains a letter of the scripts a passage may start with (Latin with Latin-1 accents,
// Cyrillic, Turkish, CJK ideographs, kana).
bool has_start_letter(const QString& text);

// A selection spread over several pages: its per-page fragments joined with blanks, normalised.
QString join_page_fragments(const QStringList& fragments);

// Appends one page's continuation: a trailing hyphen joins the two parts without a blank.
QString append_continuation(const QString& merged, const QString& continuation);

// The continuation of page `page_index`, or none when that page does not exist in the viewer.
using ContinuationSource = std::function<std::optional<QString>(int page_index)>;

// Whether a page's selection runs to the end of the page's body text: it holds the last printed
// character of the page's last body line (a visual line outside the top and bottom 8 % of the
// canvas whose text is not page furniture). Only such a selection may be continued from the
// following pages; one that stops earlier on its page is copied as it stands, since the next
// page's words would follow words the user did not select. `ordered_units` are the page's units
// in reading order.
bool selection_reaches_page_end(const TextUnits& ordered_units, const TextUnits& selected, int canvas_height);

// The copied text of one page's selection: normalised and, unless the selection ends a sentence
// or lies on the last page, continued from at most three following pages until a sentence ends
// or a page's continuation reaches its length limit (it then holds only the start of its page).
// The caller continues only a selection that reaches its page's end (selection_reaches_page_end).
// `last_page`, when given, receives the last page whose text the copy took (`page_index` when it
// took none), so that the copy cites the pages it quotes.
QString extend_selection_with_next_pages(const QString& text, int page_index, int page_count,
                                         const ContinuationSource& continuation_of, int* last_page = nullptr);

// Whether a page's body text ends in a list of labelled entries ("[Wil07e] Peter Wilson. …",
// "12. …"): its last body line belongs to an entry whose label opens a line, and another entry
// with a label of the same kind starts at the same left edge within the twelve body lines above.
// A copy of such a page's end ends with its entry. `ordered_units` are in reading order.
bool ends_in_labelled_entry(const TextUnits& ordered_units, int canvas_height,
                            const text_selection::RunningHeadEvidence& evidence = {});
// Whether a line opens with an entry's label: a bracketed label without blanks ("[12]",
// "[Wil07e]"), or one to three digits followed by "." or ")" or within parentheses, then a blank
// and text.
bool opens_with_entry_label(const QString& line);

// Candidate lines of a page for its continuation, from each of the sources tried in turn; none
// of them is a line that the page's furniture rule (text_selection::running_head_positions)
// drops.
// From the document's words (sizes in points): words of the top and bottom 8 % left out unless
// their line carries on the body's text there (text_selection::margin_lines_in_body), grouped
// by (block, line), ordered top to bottom (on a page set in two columns, in the page's reading
// order instead), at most 96 groups, groups starting beyond 86 % of the width left out. A line
// amid the page's text is kept though it names a volume or an issue, as a reference's line does;
// only a page number or a note's marker alone is dropped.
QStringList candidates_from_words(const std::vector<pdf::Word>& words, QSizeF page_size,
                                  const text_selection::RunningHeadEvidence& evidence = {});
// From the canvas's units in reading order: the first 36 visual lines outside the top and bottom
// 8 % (or carrying on the body's text there), kept as the words' lines are.
QStringList candidates_from_units(const TextUnits& ordered_units, int canvas_height,
                                  const text_selection::RunningHeadEvidence& evidence = {});
// The rest of a labelled entry cut by the page break, from the following page's units in reading
// order: its body lines before the first line that opens with an entry label, as far as they
// start where the text after that label starts (a list's hanging indent), joined. Empty when the
// page opens with a new entry or shows no entry label among its first ten body lines.
QString entry_continuation_from_units(const TextUnits& ordered_units, int canvas_height,
                                     const text_selection::RunningHeadEvidence& evidence = {});
// The document's words of a page as units of `scale` pixels per point, one unit per character
// (each word's box shared evenly among its characters, its last one followed by a blank), for
// the line rules that work on units.
TextUnits units_from_words(const std::vector<pdf::Word>& words, double scale);
// From the page's plain text: the first 140 lines, normalised.
QStringList candidates_from_plain_text(const QString& page_text);
// From the page's plain text, unfiltered but for page numbers: the first 60 lines.
QStringList candidates_from_plain_text_lines(const QString& page_text);

// The first body sentence among the candidates: from the first of the first ten that looks like
// text (8+ characters, a letter, not a page number), lines are added until the text has 36+
// characters and ends a sentence, or reaches 320 characters.
QString continuation_from_candidates(const QStringList& candidates);

// The continuation of one following page, from the first source that yields candidates: the
// document's words (when `document` is given), the canvas's units, the plain text filtered, the
// plain text unfiltered. A page that cannot be read yields nothing from the document.
// With `entry_only`, the page's continuation is the rest of a labelled entry instead
// (entry_continuation_from_units), from the document's words or else the canvas's units.
// `evidence` is what tells the page's running heads and feet from its text (the viewer's, for
// that page); without it only a bare number at the edge counts as furniture.
QString extract_next_page_continuation(const pdf::PdfDocument* document, int page_index,
                                       const TextUnits& ordered_units, int canvas_height, bool entry_only = false,
                                       const text_selection::RunningHeadEvidence& evidence = {});

} // namespace velmoran::passage_copy
