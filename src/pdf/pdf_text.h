#pragma once

#include "pdf/pdf_types.h"
#include "util/spacing_accents.h"

#include <vector>

namespace velmoran::pdf {

// The words of a page's structured text: each text line is split at blank characters; a word's
// box is the union of its characters' boxes. A spacing accent drawn on a letter is read as part of
// that letter (text::join_spacing_accents).
std::vector<Word> extract_words(const TextPage& page);

// A character's glyph as text::join_spacing_accents reads it: its box in the frame of its line,
// along the line's direction `dir` and across it downwards, so that a line set at an angle (a
// landscape table on an upright page) reads as a level one does. A level line's boxes are the
// characters' own.
text::DrawnGlyph glyph_in_line(const QString& text, const Quad& quad, QPointF dir);

} // namespace velmoran::pdf
