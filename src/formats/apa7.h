#pragma once

#include "util/errors.h"

#include <QString>

#include <nlohmann/json.hpp>

namespace velmoran::formats {

// A source record as the engines read it: a JSON object whose absent keys read as empty. Besides
// the `sources` columns the callers add `source_language`, `citation_language`,
// `title_translation` and `title_translation_language` for the project at hand.
using SourceRecord = nlohmann::ordered_json;

// The rule file apa7_rules.json is missing, unreadable or malformed: the engine cannot work.
class APA7RulesError : public Error {
public:
    using Error::Error;
};

// APA 7 in-text citations and reference entries. Class-level operations only; the one piece of
// state is the process-wide DOI answer cache (formats/apa7_doi_lookup.h). Every operation may run
// on any thread, several at once. A journal entry that lacks its journal, volume, issue or pages
// may block its thread on the DOI lookup the first time its DOI is seen.
class APA7Engine {
public:
    APA7Engine() = delete;

    // "(Smith & Jones, 2020a, p. 5)". `page` is the locator text printed as given; empty means no
    // page. Never throws: a failure is logged and a fall-back text returned.
    static QString format_inline(const SourceRecord& source, const QString& page = {},
                                 const QString& year_suffix = {});

    // The reference entry, plain (journal name and volume between asterisks) or, with `rich`,
    // HTML (every text escaped once, italics as <i>). Never throws.
    static QString format_bibliography(const SourceRecord& source, const QString& year_suffix = {},
                                       bool rich = false);
    static QString format_bibliography_html(const SourceRecord& source,
                                            const QString& year_suffix = {});

    // A short pointer note ("See: Smith (2020). Title."). Never throws.
    static QString format_footnote(const SourceRecord& source, const QString& year_suffix = {});

    // A translated title as printed between brackets in `citation_language` (sentence case and
    // clean-up); empty for an empty translation. The metadata dialogs store its result.
    static QString normalize_translation_for_bibliography(const QString& translation,
                                                          const QString& citation_language);

    // Throws APA7RulesError unless `document` is a usable rule file: an object of rules, each an
    // object of language codes to texts, with every required rule present.
    static void validate_rules(const nlohmann::ordered_json& document);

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
