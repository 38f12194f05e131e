#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace velmoran {

// "10.", 4 to 9 digits, "/", then letters, digits and - . _ ; ( ) / : up to the first other
// character.
extern const char* const DOI_PATTERN;

// The DOI printed on the first three pages of the PDF at `file_path`, normalised; none when they
// print none of their own or the file cannot be read (logged). Never throws. Reads the text layer
// only. The answer is own_doi's over those pages.
std::optional<QString> detect_doi(const QString& file_path);

// The DOI a document prints of itself, from the plain texts of its pages in page order: the first
// match on the first three pages that stands on no line of a reference list, normalised by the
// metadata lookup's _normalize_doi; none when there is none or it does not normalise. A reference
// list is everything after a references or bibliography heading (in the interface languages), and
// an entry that opens with a label such as "[2]" or "2." up to the end of its text block. Every
// reader of a PDF's DOI goes through this, so the import and the form agree.
std::optional<QString> own_doi(const QStringList& page_texts);

} // namespace velmoran
