#pragma once

#include "formats/common.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QString>
#include <QStringList>

// Pieces shared by the Chicago and IEEE engines: their error type and the small assembly helpers
// that keep plain and rich (HTML) entries built from the same steps.
namespace velmoran::formats {

// A Chicago or IEEE engine could not format its input (a record that is no mapping, a note or
// reference number that does not read as an integer). These engines catch nothing: this error,
// like the term-table errors of the shared primitives, reaches the caller, whose savepoint rolls
// back.
class CitationFormatError : public Error {
public:
    using Error::Error;
};

namespace support {

// The record itself; throws CitationFormatError when it is not a JSON object.
const common::SourceRecord& require_record(const common::SourceRecord& source);

// The source type, trimmed and lower-cased.
QString source_type(const common::SourceRecord& source);

// The cleaned text of a top-level field of the record, or of the citation details.
QString text_field(const common::SourceRecord& source, std::string_view key);
QString detail_field(const json::Json& details, std::string_view key);

// A number as Python's int() reads it: integers, truncated finite floats, truth values and
// integer texts (blanks, sign, any decimal digits). Anything else throws CitationFormatError
// naming `what`.
qint64 read_integer(const json::Json& value, const QString& what);

// `part` followed by `suffix`, or empty when `part` is empty.
QString suffixed(const QString& part, const QString& suffix);

// The parts that are not empty after cleaning, joined by `separator`.
QString join_present(const QStringList& parts, const QString& separator);

// The first letter upper-cased, the rest unchanged.
QString capitalize_first(const QString& value);

// Plain or rich output of one entry. Every element is worked out on plain text (quoting, casing,
// labels) and escaped once when it is placed, so an entity such as &#x27; is never cut by the
// rules that trim trailing punctuation.
struct Markup {
    bool rich = false;

    // Text from the record or the term table, escaped in rich output.
    QString text(const QString& plain) const;
    // Italics: <i>…</i> in rich output, *…* in plain text.
    QString italic(const QString& plain) const;
    // The text between the language's quotation marks with the punctuation placed by its rule.
    QString quoted(const QString& plain, const QString& locale, const QString& punctuation = {}) const;
    // The presentation clause of a conference (a presentation or poster) at `event_plain`, the
    // event in italics when `italic_event`, its first letter upper-cased when `capitalize`.
    QString presentation_clause(const common::SourceRecord& source, const QString& event_plain,
                                const QString& locale, bool italic_event, bool capitalize) const;
};

} // namespace support

} // namespace velmoran::formats
