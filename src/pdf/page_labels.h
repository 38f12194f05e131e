#pragma once

#include "pdf/pdf_types.h"

#include <QString>

#include <vector>

namespace velmoran::pdf {

// The label of a 0-based page under `rules` (ordered by start page, as
// PdfDocument::page_label_rules gives them): the prefix followed by the page's number in the
// rule's style, trimmed. Empty when no rule covers the page or the label is blank.
QString format_page_label(const std::vector<PageLabelRule>& rules, int page_index);

// Roman numeral with the subtractive forms, upper case; empty below 1.
QString roman_numeral(int number);

// Letter numbering of page labels: 1..26 are A..Z, then AA..ZZ, AAA.. (the letter repeated);
// upper case, empty below 1.
QString letter_numeral(int number);

} // namespace velmoran::pdf
