#pragma once

#include "formats/engine_library.h"
#include "util/json_text.h"

#include <QString>

namespace velmoran::formats {

// A source record as the engines read it: a JSON object whose absent keys read as empty. Besides
// the `sources` columns the callers add `source_language`, `citation_language`,
// `title_translation` and `title_translation_language` for the project at hand.
using SourceRecord = json::Json;

// The engine's rule file, read by the engine library beside its term table.
inline constexpr const char* APA7_RULES_FILE = "apa7_rules.json";

// The rule file lacks a required rule or has a rule that is not an object of texts: a faulty
// installation, after which the engine is not available.
class APA7RulesError : public EngineLibraryError {
public:
    using EngineLibraryError::EngineLibraryError;
};

// APA 7 in-text citations and reference entries. Class-level operations only; the one piece of
// state is the process-wide DOI answer cache (formats/apa7_doi_lookup.h). Every operation may run
// on any thread, several at once. A journal entry that lacks its journal, volume, issue or pages
// may block its thread on the DOI lookup the first time its DOI is seen.
class APA7Engine {
public:
    APA7Engine() = delete;

    // Without its data files (the engine library did not load, or the rule file lacks a rule) the
    // three formatting operations throw EngineLibraryError: there is no engine to format with.
    // Any other failure is logged and gives a fall-back text; they never throw for a record.

    // "(Smith & Jones, 2020a, p. 5)". `page` is the locator text printed as given (a
    // PageLocator's `value`); empty means no page.
    static QString format_inline(const SourceRecord& source, const QString& page = {},
                                 const QString& year_suffix = {});

    // The reference entry, plain (journal name and volume between asterisks) or, with `rich`,
    // HTML (every text escaped once, italics as <i>).
    static QString format_bibliography(const SourceRecord& source, const QString& year_suffix = {},
                                       bool rich = false);
    static QString format_bibliography_html(const SourceRecord& source,
                                            const QString& year_suffix = {});

    // A short pointer note ("See: Smith (2020). Title.").
    static QString format_footnote(const SourceRecord& source, const QString& year_suffix = {});

    // A translated title as printed between brackets in `citation_language` (sentence case and
    // clean-up); empty for an empty translation. The metadata dialogs store its result.
    static QString normalize_translation_for_bibliography(const QString& translation,
                                                          const QString& citation_language);

    // Throws APA7RulesError unless `document` is a usable rule file: an object of rules, each an
    // object of language codes to texts, with every required rule present.
    static void validate_rules(const json::Json& document);

protected:
    // The engine's text rules. Not part of the interface; reachable for the tests.
    static QString _sentence_case_title(const QString& title, const QString& language = QStringLiteral("en"));
    static QString _translated_work_title(const SourceRecord& source, const QString& title);
    static QString _book_title(const QString& title, const QString& language);
    static QString _title_case_if_all_caps(const QString& text, const QString& language = QStringLiteral("en"));
    static QString _normalize_person_part(const QString& part);
    static QString _clean_bracket_artifacts(const QString& text);
    static QString _normalize_hyphen_spacing(const QString& text);
    static QString _normalize_local_characters(const QString& text, const QString& language = QStringLiteral("other"));
    static QString _repair_mojibake(const QString& text);
    static bool _contains_cjk(const QString& text);
};

} // namespace velmoran::formats
