#pragma once

#include <QString>

#include <optional>

namespace velmoran {

// "10.", 4 to 9 digits, "/", then letters, digits and - . _ ; ( ) / : up to the first other
// character.
extern const char* const DOI_PATTERN;

// The DOI printed on the first three pages of the PDF at `file_path`, normalised; none when they
// print none or the file cannot be read (logged). Never throws. Reads the text layer only. The
// first match is normalised by the metadata lookup's _normalize_doi.
std::optional<QString> detect_doi(const QString& file_path);

} // namespace velmoran
