#pragma once

// Pieces shared by the files of the page detector; not for other modules.

#include "core/page_detector.h"
#include "core/page_ocr_words.h"

#include <QPointF>

#include <optional>
#include <vector>

namespace velmoran::page_detector {

// The words of one text line (same block and line number), in extraction order.
struct TextLineWords {
    std::vector<const pdf::Word*> words;
};

// Lines in the order in which their first word came; on a page without words, one line per
// text block.
std::vector<TextLineWords> group_lines(const PageText& page);
// The non-empty word texts joined with single blanks.
QString line_text(const std::vector<const pdf::Word*>& words);
// `text` without the characters ( ) [ ] { } . , ; : at either end.
QString strip_locator_punctuation(const QString& text);
// Centre of an OCR box; none unless all four edges are numbers.
std::optional<QPointF> ocr_word_centre(const OcrWordRatio& word);

} // namespace velmoran::page_detector
