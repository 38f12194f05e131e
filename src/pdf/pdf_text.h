#pragma once

#include "pdf/pdf_types.h"

#include <vector>

namespace velmoran::pdf {

// The words of a page's structured text: each text line is split at blank characters; a word's
// box is the union of its characters' boxes. A spacing accent drawn on a letter is read as part of
// that letter (text::join_spacing_accents).
std::vector<Word> extract_words(const TextPage& page);

} // namespace velmoran::pdf
