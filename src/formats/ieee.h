#pragma once

#include "formats/common.h"
#include "formats/engine_support.h"
#include "util/json_text.h"

#include <QString>

// The numeric IEEE style: "[3, p. 46]" in the text and reference entries that begin with the same
// number. The caller hands in the reference number. Catches nothing: CitationFormatError,
// common::TermPatternError and EngineLibraryError reach the caller. Stateless and callable from
// any thread.
namespace velmoran::formats {

namespace ieee {

using common::SourceRecord;

// For journals and conference papers the details' `container_title_short` when set, else the
// cleaned `journal`; for every other type the cleaned `journal`.
QString _container(const SourceRecord& source);
// "Place: Publisher", or whichever of the two exists.
QString _publisher(const SourceRecord& source);
// "edited by" ("translated by") and the people as initials and surname; empty without them.
QString _editor_clause(const SourceRecord& source, const QString& language);
QString _translator_clause(const SourceRecord& source, const QString& language);
// Every person as initials and surname; a book without authors and corporate author takes its
// editors, followed by ", Eds." or ", Ed.". Empty when there is none.
QString _creator(const SourceRecord& source, const QString& language, const QString& source_type);
QString _conference_kind(const SourceRecord& source);
QString _institution(const SourceRecord& source);

} // namespace ieee

class IEEEEngine {
public:
    IEEEEngine() = delete;

    // `reference_number` is anything Python's int() reads (below 1 counts as 1); `page` a printed
    // page label (PageLocator::value) or empty; `locale` the project's citation language.
    // Throws CitationFormatError for a reference number that is no integer.
    static QString format_inline(const common::SourceRecord& source, const json::Json& reference_number,
                                 const QString& page = {}, const QString& locale = {});
    // Plain text with *italics*, or HTML with <i> and escaped record and term texts when `rich`.
    static QString format_bibliography(const common::SourceRecord& source, const json::Json& reference_number,
                                       bool rich = false, const QString& locale = {});
    static QString format_bibliography_html(const common::SourceRecord& source, const json::Json& reference_number,
                                            const QString& locale = {});
};

} // namespace velmoran::formats
