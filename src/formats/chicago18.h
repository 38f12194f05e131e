#pragma once

#include "formats/common.h"
#include "formats/engine_support.h"
#include "util/json_text.h"

#include <QString>
#include <QStringList>

// The two Chicago Manual of Style 18 engines and the clause builders they share. Both are written
// on the shared citation primitives; every fixed word comes from the citation term table. They
// catch nothing: CitationFormatError, common::TermPatternError and EngineLibraryError reach the
// caller. Stateless and callable from any thread.
namespace velmoran::formats {

// Clause builders shared by the author-date and notes-bibliography engines. `language` is the
// citation language of the call (common::citation_language); results are plain text.
namespace chicago18 {

using common::SourceRecord;

// The cleaned container (`journal`): journal, book of a chapter, conference, web site, newspaper,
// encyclopedia.
QString _container(const SourceRecord& source);
// "edited by" and the editors in normal order (family name first for Japanese and Chinese
// sources); empty without editors.
QString _editor_clause(const SourceRecord& source, const QString& language);
// The same for the translators.
QString _translator_clause(const SourceRecord& source, const QString& language);
// The cleaned publisher. The place of publication is never printed in Chicago.
QString _publication_place(const SourceRecord& source);
// The DOI link, else the URL, else the details' database name.
QString _access_resource(const SourceRecord& source);
// The creator of an entry or note: the authors or corporate author by `options`; a book without
// them takes its editors, followed by ", eds." or ", ed.". Empty when there is none.
QString _creator(const SourceRecord& source, const QString& language, const QString& source_type,
                 const common::AuthorOptions& options = {});
// The details' conference kind, lower-cased; "proceedings" when empty.
QString _conference_kind(const SourceRecord& source);
QString _event_date(const SourceRecord& source, const QString& language);
QString _sentence_start(const QString& value);
// The department and the publisher (left out when it equals the department), joined by ", ".
QString _institution(const SourceRecord& source);
// "Report" and the report number; empty without a number.
QString _number_details(const SourceRecord& source, const QString& language);
// "Accessed" and the access date; empty without one.
QString _access_clause(const SourceRecord& source, const QString& language);
// The creator, ", " and the quoted title (the title alone without a creator), then a space and
// the non-empty tail elements joined by ", ".
QString _note_with_quoted_title(const QString& creator, const QString& quoted_title, const QStringList& tail);

} // namespace chicago18

// In-text citations "(Smith and Doe 2020, 46)" and reference-list entries.
class Chicago18AuthorDateEngine {
public:
    Chicago18AuthorDateEngine() = delete;

    // `page` is a printed-page label (PageLocator::value) or empty; `year_suffix` tells apart
    // sources of one author key and year ("a", "b", …); `locale` is the project's citation
    // language (empty: the record's). Honours the record's `_citation_author_override`. Always
    // plain text.
    static QString format_inline(const common::SourceRecord& source, const QString& page = {},
                                 const QString& year_suffix = {}, const QString& locale = {});
    // Plain text with *italics*, or HTML with <i> and escaped record and term texts when `rich`.
    static QString format_bibliography(const common::SourceRecord& source, const QString& year_suffix = {},
                                       bool rich = false, const QString& locale = {});
    static QString format_bibliography_html(const common::SourceRecord& source, const QString& year_suffix = {},
                                            const QString& locale = {});
};

// Note markers, full and short notes, and bibliography entries. Takes no year suffix and no
// author override.
class Chicago18NotesBibliographyEngine {
public:
    Chicago18NotesBibliographyEngine() = delete;

    // The note number (anything Python's int() reads; below 1 counts as 1) as superscript digits,
    // or as <sup>n</sup> when `rich`. Throws CitationFormatError for a number that is no integer.
    static QString format_marker(const json::Json& note_number, bool rich = false);
    // The short note when `form` is "short", else the full note.
    static QString format_note(const common::SourceRecord& source, const QString& page = {},
                               const QString& form = QStringLiteral("full"), const QString& locale = {},
                               bool rich = false);
    static QString format_bibliography(const common::SourceRecord& source, bool rich = false,
                                       const QString& locale = {});
    static QString format_bibliography_html(const common::SourceRecord& source, const QString& locale = {});
};

} // namespace velmoran::formats
