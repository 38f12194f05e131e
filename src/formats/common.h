#pragma once

#include "util/errors.h"
#include "util/json_text.h"

#include <QString>
#include <QMap>
#include <QStringList>

#include <string_view>
#include <vector>

// Locale-aware text primitives shared by the Chicago and IEEE engines, the resolver, the
// bibliography generator and the exports: the citation term table, people and details of a
// source record, names, casing, quoting, dates, page ranges, DOI links and final punctuation.
// Every function is pure and thread-safe; text inputs pass through clean() first. Functions that
// read terms throw formats::EngineLibraryError when the engine library failed to load.
namespace velmoran::formats::common {

// A `sources` row as a JSON object, plus the context keys `source_language`,
// `citation_language`, `title_translation`, `title_translation_language`, and optionally
// `source_id` and `_citation_author_override`.
using SourceRecord = json::Json;

// A pattern term names a placeholder it may not use: an error of the shipped term table.
class TermPatternError : public Error {
public:
    using Error::Error;
};

// The host of the public DOI resolver.
inline constexpr const char* DOI_RESOLVER_HOST = "doi.org";

struct Person {
    QString last;
    QString first;
    QString literal;   // printed unchanged, e.g. an organisation

    bool operator==(const Person&) const = default;
};

// The value of `key` in a record, or null when the record is no object or lacks it.
const json::Json& field(const json::Json& record, std::string_view key);

// ---- Languages and terms --------------------------------------------------------------------

// The first non-empty of `locale`, the record's `citation_language` and `language`, as one of
// the eight citation languages ("other" and unknown codes read as "en").
QString citation_language(const SourceRecord& source, const QString& locale = {});
// The first non-empty of `source_language` and `language`; "other" stays "other".
QString source_language(const SourceRecord& source);

// The term `key` in the language of `locale` ("other" and unknown codes read English), else in
// English, else `fallback`. An empty text stored in a table is returned as it stands.
QString term(const QString& locale, const QString& key, const QString& fallback = {});
// Whether the closing quotation mark goes after a final punctuation mark, looked up like term().
bool punctuation_in_quote(const QString& locale);
// The twelve month names of the table of `locale` taken as passed, else the English ones.
QStringList months(const QString& locale);
// A pattern term filled by name; throws TermPatternError when it names another placeholder.
QString fill_pattern(const QString& pattern, const QMap<QString, QString>& values);

// ---- Record access --------------------------------------------------------------------------

// `citation_details` as an object: a copied object, or a JSON text that holds one; else empty.
json::Json details(const SourceRecord& source);
// Persons from a JSON list (or its text) of objects with last/family, first/given, literal.
std::vector<Person> parse_people(const json::Json& raw);
std::vector<Person> authors(const SourceRecord& source);
// The details' `editors`, else the free-text `editor` field cut into persons.
std::vector<Person> editors(const SourceRecord& source);
std::vector<Person> translators(const SourceRecord& source);
QString corporate_author(const SourceRecord& source);

// ---- Text clean-up --------------------------------------------------------------------------

// Trimmed, runs of white space as one space, no white space around hyphen-minus. A JSON value
// reads as Python's text of it; null, false, 0 and empty values give the empty text.
QString clean(const QString& value);
QString clean(const json::Json& value);
// Equal bounds collapse ("7-7" -> "7"); a hyphen between the two sides of a page range becomes an
// en dash, every other hyphen stays ("e0123-4" is an article identifier, not a range).
QString page_range(const QString& value);
// Whether two page labels bound a range: both plain numbers, both Roman numerals, or numbers behind
// one shared letter prefix ("S12" and "S15").
bool is_page_range(const QString& start, const QString& end);
// Every range of the text whose sides are joined by one of `dashes` (with white space around it
// when `spaced`) rejoined by an en dash; other dashes stay. `found` tells whether any range was seen.
QString join_page_ranges(const QString& value, const QString& dashes, bool spaced, bool* found = nullptr);
// "https://doi.org/<doi>" from a bare DOI, a doi: prefix or a resolver link; empty when none.
QString canonical_doi(const QString& value);
// The DOI link, else the URL without trailing spaces and full stops.
QString link(const SourceRecord& source);
// Key for comparisons that ignore case and accents.
QString sort_text(const QString& value);
QString escape(const QString& value, bool rich);
// Italics: <i>…</i> when rich, *…* in plain text.
QString emph(const QString& value, bool rich);
// A plain citation text for a reader of plain text: every stretch between two asterisks (at least
// one character, no asterisk inside) without its marks, where the rich form has italics.
QString without_italic_marks(const QString& value);
// 12 -> "¹²", -3 -> "⁻³".
QString superscript(qint64 number);
// The final punctuation of an entry.
QString finish(const QString& value, bool url_safe = false);
// A full stop or comma printed right after a title or container that ends in "?" or "!" (inside or
// outside its closing quote or italics) is dropped: "Why?." and "*Why?*," never appear.
QString close_up_after_marks(const QString& value);

// ---- Years and dates ------------------------------------------------------------------------

// The year followed directly by `suffix`, or the no-date term (with "-" and the suffix).
QString normalized_year(const SourceRecord& source, const QString& locale, const QString& suffix = {});

struct DateOptions {
    json::Json year_fallback;   // printed, cleaned, when the value is empty
    bool omit_year = false;     // a full date prints day and month only
};
// A localised date from "YYYY-M-D", "YYYY-M" or "YYYY" at the start of the value; text that
// does not start with one of them is returned cleaned.
QString format_date(const QString& value, const QString& locale, const DateOptions& options = {});

// ---- Names ----------------------------------------------------------------------------------

// "Jean-Paul" -> "J. P."; "J.R.R." -> "J. R. R.".
QString initials(const QString& first);
// All-capital names are title-cased ("O'NEIL" -> "O'Neil", "ŞAHİN" -> "Şahin"); others unchanged.
QString normalize_name_part(const QString& value);

struct PersonOptions {
    bool ieee = false;       // initials, then the surname
    bool eastern = false;    // family name first
};
QString person_normal(const Person& person, const PersonOptions& options = {});

struct InvertedOptions {
    bool initials_only = false;
    bool eastern = false;
};
QString person_inverted(const Person& person, const InvertedOptions& options = {});

struct JoinOptions {
    bool serial_comma = true;
    bool comma_before_two = false;
};
QString join_names(const QStringList& names, const QString& locale, const JoinOptions& options = {});

struct AuthorOptions {
    bool invert_first = false;
    bool ieee = false;
    bool bibliography = false;
    bool note = false;
};
// The author part of an entry or note.
QString author_display(const SourceRecord& source, const QString& locale, const AuthorOptions& options = {});
// The author part of an in-text citation.
QString inline_author(const SourceRecord& source, const QString& locale, int threshold = 3);

// ---- Titles ---------------------------------------------------------------------------------

// Whether a word's capitals carry meaning and must survive any re-casing: some part of it between
// hyphens or slashes has a capital after its first letter ("NASA", "mRNA", "iPhone", "McCarthy",
// "DNA-binding"), while "Self-Organizing" and "Input/Output" have none.
bool has_meaningful_case(const QString& word);
// Whether a word (its surrounding punctuation aside) is a code or formula whose capitals must
// survive any re-casing, even in a title stored in capitals: it holds a capital together with a digit
// ("W3C", "COVID-19", "H2O"), or it joins with slashes sides that are each an acronym or hold a digit
// ("ISO/IEC", "TCP/IP", "HTTP/1.1"; not "Input/Output").
bool keeps_written_case(const QString& word);
// Whether a word is one capital letter that stays a capital: a numeral, the pronoun "I", a
// variable or a language name ("R"). The one-letter words of the language ("A", the article)
// are not.
bool is_kept_capital_letter(const QString& word, const QString& language);
// Whether a word written with an initial capital is one that the language's dictionary lists only
// so: a name ("England", "Britain's"), not a word that is also common ("March", "Bath", "Polish",
// "Turkey"). Without the language's dictionary no word is.
bool is_dictionary_name(const QString& word, const QString& language);
// Every word of `cased` whose counterpart in `original` keeps its written case is put back as it
// was written; both are texts of single-spaced words, `cased` a re-cased `original`.
QString restore_written_case(const QString& original, const QString& cased);
// The first letter of every subtitle (after a colon) and of every later sentence (after a full
// stop that ends no listed abbreviation or initial, as in "sp. nov." or "5 min.", or after "?" or
// "!") raised in a cleaned text; the
// opening word, and words whose own capitals or digits carry meaning ("iPhone", "lme4"), are left
// as they are.
QString raise_sentence_starts(const QString& value);
// Whether the text has capitals and no small letters.
bool is_all_capitals(const QString& value);
// Whether an author entered as one name is one word in capitals: an organisation that writes its
// name that way ("UNESCO", "OECD"), whose capitals survive the re-casing of names typed in
// capitals. A name of several words in capitals is shouted and is re-cased.
bool is_capitalised_one_word_name(const QString& name);
// Whether a stored title is in title case, and so may be lowered into sentence case: more than
// half of its words of four or more letters begin with a capital, not counting its first word, the
// first word after a colon, small words and words whose capitals carry meaning ("machine learning
// in Python" is in sentence case). A title without such words counts as title case.
bool reads_as_title_case(const QString& title);

// Title case for "en"; every other language gets the cleaned text unchanged.
QString title_case(const QString& value, const QString& language);
// Sentence case for "en" and "other"; every other language is unchanged. A title that is already
// in sentence case keeps its capitals (only its first letter is raised).
QString sentence_case(const QString& value, const QString& language);
QString translated_title(const SourceRecord& source);
// The details' `title_short`, else the title before its subtitle, shortened; title-cased.
QString short_title(const SourceRecord& source, const QString& locale, bool quote_title = true);
// The text between the language's quotation marks, with `punctuation` inside or after them.
QString quote(const QString& value, const QString& locale, const QString& punctuation = {});

struct TitleOptions {
    bool sentence = false;
    bool quote_title = false;
    bool rich = false;
};
// The cased title, with its translation in square brackets when the record has one.
QString title_with_translation(const SourceRecord& source, const QString& locale, const TitleOptions& options = {});

// ---- Labels ---------------------------------------------------------------------------------

// "2", "2nd", "second" -> "2nd ed." (in English; other languages keep the stored number before the
// term); an edition that is no number ("Winter 2024") is printed as stored, without the term.
QString edition_label(const QString& value, const QString& locale);
QString conference_presentation_clause(const SourceRecord& source, const QString& event, const QString& locale);
// "p. 12" or "pp. 12–15" by the language's page patterns.
QString locator_text(const QString& locator, const QString& locale);
// The label of an accepted, in-press or online-first publication; empty otherwise.
QString publication_status_label(const SourceRecord& source, const QString& locale);

} // namespace velmoran::formats::common
