/*
 * Turns a citation record, held as a JSON object, into the pieces a citation is assembled from:
 * names, titles, dates, page ranges, links, labels and closing punctuation. Values enter through
 * field(), details() and parse_people(), which read absent or malformed data as empty, and pass
 * through clean() before the name, casing or date rules see them. Fixed words come from term(),
 * which tries the citation language, then English, then the caller's fallback. Two languages run
 * side by side: the source's own decides casing and name order, the citation language decides
 * connectors, quotation marks and date patterns. Compiled regular expressions are cached per
 * thread.
 */
#include "formats/common.h"

#include "core/language_support.h"
#include "core/spelling_dictionary.h"
#include "formats/engine_library.h"
#include "util/text.h"

#include <QChar>
#include <QDate>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

namespace velmoran::formats::common {

namespace {

// Kept lower case inside titles.
const QStringList SMALL_WORDS{
    QStringLiteral("a"), QStringLiteral("an"), QStringLiteral("as"), QStringLiteral("at"), QStringLiteral("by"),
    QStringLiteral("in"), QStringLiteral("of"), QStringLiteral("on"), QStringLiteral("or"), QStringLiteral("to"),
    QStringLiteral("and"), QStringLiteral("but"), QStringLiteral("for"), QStringLiteral("nor"), QStringLiteral("per"),
    QStringLiteral("the"), QStringLiteral("via"), QStringLiteral("yet"), QStringLiteral("from"), QStringLiteral("into"),
    QStringLiteral("over"), QStringLiteral("with"),
};

// Left as written in titles.
const QStringList KNOWN_ACRONYMS{
    QStringLiteral("AI"), QStringLiteral("EU"), QStringLiteral("UK"), QStringLiteral("UN"), QStringLiteral("APA"),
    QStringLiteral("DNA"), QStringLiteral("DOI"), QStringLiteral("HIV"), QStringLiteral("MLA"), QStringLiteral("OCR"),
    QStringLiteral("PDF"), QStringLiteral("RNA"), QStringLiteral("URL"), QStringLiteral("USA"), QStringLiteral("IEEE"),
    QStringLiteral("STEM"), QStringLiteral("COVID"),
};

const QString EN_DASH = QStringLiteral("\u2013");
const QString EM_DASH = QStringLiteral("\u2014");
const QString IDEOGRAPHIC_COMMA = QStringLiteral("\u3001");

// QRegularExpression objects are not shared between threads; each thread keeps its own copy.
const QRegularExpression& regex(const char* pattern, QRegularExpression::PatternOptions options = {})
{
    // The key holds the address of the pattern, not its text, so callers must pass string
    // literals. A buffer that is reused for another pattern would find the expression compiled for
    // the first one. Map nodes do not move, so a returned reference stays valid while the thread
    // adds further patterns.
    thread_local std::map<std::pair<const char*, int>, QRegularExpression> cache;
    const std::pair<const char*, int> key{pattern, options.toInt()};
    auto found = cache.find(key);
    if (found == cache.end()) {
        found = cache.emplace(key, QRegularExpression(QString::fromUtf8(pattern),
                                                      options | QRegularExpression::UseUnicodePropertiesOption))
                    .first;
    }
    return found->second;
}

// Combining marks are neither letters nor numbers here, so an accent stored as a separate
// character at the end of a word falls into the tail that split_word() cuts off.
bool is_word_char(char32_t c)
{
    return c == U'_' || QChar::isLetterOrNumber(c);
}

// Covers the ideographs from U+3400 to U+9FFF and the two Japanese syllabaries. Hangul is left out
// on purpose of the callers that join names without a blank; is_cjk_name_char() adds it where only
// the question of initials matters.
bool is_cjk(char32_t c)
{
    return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF);
}

bool contains_cjk(const QString& value)
{
    const std::u32string points = text::to_code_points(value);
    return std::any_of(points.begin(), points.end(), is_cjk);
}

// The language whose terms a locale reads: "other" and unknown codes read English.
QString term_language(const QString& locale)
{
    const QString code = normalize_citation_language(locale);
    return code == u"other" ? QStringLiteral("en") : code;
}

// The check runs on the resolved term language, so "other" and unknown codes count as English and
// get Western separators.
bool is_east_asian_locale(const QString& locale)
{
    const QString code = term_language(locale);
    return code == u"ja" || code == u"zh";
}

const TermLanguage& english_terms(const TermTable& table)
{
    return *table.languages.constFind(QStringLiteral("en"));   // the loader guarantees it
}

// A language code without a table of its own gets the whole English table, so callers can
// dereference the result without a check.
const TermLanguage& terms_for(const TermTable& table, const QString& locale)
{
    const auto found = table.languages.constFind(term_language(locale));
    return found != table.languages.constEnd() ? *found : english_terms(table);
}

// Python's str(value or ""): the text of a JSON value, empty for every false value.
QString python_text(const json::Json& value)
{
    // Zero, false, null and empty containers all become empty text, so callers test one condition
    // for "not given". Signed and unsigned integers are read apart because an unsigned value above
    // the signed range would change when read as signed. A non-empty array or object becomes its
    // JSON text.
    switch (value.type()) {
    case json::Json::value_t::string:
        return json::to_qstring(value.get_ref<const std::string&>());
    case json::Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QString();
    case json::Json::value_t::number_integer:
        return value.get<qint64>() == 0 ? QString() : QString::number(value.get<qint64>());
    case json::Json::value_t::number_unsigned:
        return value.get<quint64>() == 0 ? QString() : QString::number(value.get<quint64>());
    case json::Json::value_t::number_float:
        return value.get<double>() == 0.0 ? QString() : QString::fromStdString(json::format_double(value.get<double>()));
    case json::Json::value_t::array:
    case json::Json::value_t::object:
        return value.empty() ? QString() : json::to_qstring(json::dump(value));
    default:
        return {};
    }
}

// Blank text counts as empty, but the chosen value is returned with its outer white space; callers
// that need it trimmed do that themselves.
QString first_non_empty(std::initializer_list<QString> values)
{
    for (const QString& value : values) {
        if (!text::strip(value).isEmpty())
            return value;
    }
    return {};
}

// Leaves everything after the first character alone, unlike capitalize_segment(), so names and
// acronyms later in the text survive.
QString capitalize_first(const QString& value)
{
    if (value.isEmpty())
        return value;
    return text::upper(text::left(value, 1)) + text::mid(value, 1);
}

// ---- Editions ----

// The number of an edition written as a number or an ordinal ("2", "2nd", "2.", "2e", "second");
// nothing for any other text.
std::optional<int> edition_number(const QString& edition)
{
    static const std::array<const char*, 20> WORDS{
        "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth", "eleventh",
        "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth",
        "twentieth",
    };
    // The whole text must be a number of up to four digits with at most one ending, so "2nd" gives
    // 2 but "2nd revised" gives nothing. The ending is not matched against the number: "2st" also
    // gives 2. Zero is refused because no edition has that number.
    const QRegularExpressionMatch numeric =
        regex("^([0-9]{1,4})(?:st|nd|rd|th|d|\\.|e|er|re|\u00e8me|\u00ba|\u00aa|-?\u0435|-?\u0435\u0435)?$",
              QRegularExpression::CaseInsensitiveOption)
            .match(edition);
    if (numeric.hasMatch()) {
        const int value = numeric.captured(1).toInt();
        return value > 0 ? std::optional<int>(value) : std::nullopt;
    }
    // The position in the list is the number less one: "third" stands at index 2 and gives 3.
    // Words past "twentieth" give nothing, and edition_label() then prints them as written.
    const QString folded = text::casefold(edition);
    for (std::size_t i = 0; i < WORDS.size(); ++i) {
        if (folded == QLatin1String(WORDS[i]))
            return int(i) + 1;
    }
    return std::nullopt;
}

QString english_ordinal(int number)
{
    // The last two digits are tested first because 11, 12 and 13 take "th" in every hundred: 112
    // leaves 12 and gives "112th", while 122 leaves 22, passes the test and gives "122nd".
    const int tens = number % 100;
    const char* suffix = "th";
    if (tens < 11 || tens > 13) {
        switch (number % 10) {
        case 1: suffix = "st"; break;
        case 2: suffix = "nd"; break;
        case 3: suffix = "rd"; break;
        default: break;
        }
    }
    return QString::number(number) + QLatin1String(suffix);
}

// ---- Word shapes for casing ----

struct WordParts {
    // The three parts put together again give the word unchanged, which lets the casing functions
    // alter the core alone. A word without any letter, digit or underscore lies wholly in the
    // lead, with core and tail empty, so code looking for a closing colon must check the lead in
    // that case.
    QString lead;
    QString core;
    QString tail;
};

// The core runs from the first word character to the last, inner marks included: "(COVID-19),"
// splits into "(", "COVID-19" and "),".
WordParts split_word(const QString& word)
{
    const std::u32string points = text::to_code_points(word);
    const auto first = std::find_if(points.begin(), points.end(), is_word_char);
    if (first == points.end())
        return {word, {}, {}};
    // Searching backwards and taking base() gives the position just past the last word character,
    // which is the end of the core as a half-open range.
    const auto last = std::find_if(points.rbegin(), points.rend(), is_word_char).base();
    const std::u32string_view view(points);
    const auto begin = std::size_t(first - points.begin());
    const auto end = std::size_t(last - points.begin());
    return {text::from_code_points(view.substr(0, begin)), text::from_code_points(view.substr(begin, end - begin)),
            text::from_code_points(view.substr(end))};
}

// Hangul as well: a Korean name is no more made of initials than a Chinese one.
bool is_cjk_name_char(char32_t c)
{
    return is_cjk(c) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F)
        || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// One such character is enough, so a name that mixes scripts is also printed in full instead of
// being cut to initials.
bool is_cjk_name(const QString& value)
{
    const std::u32string points = text::to_code_points(value);
    return std::any_of(points.begin(), points.end(), is_cjk_name_char);
}

// The sides of a word that slashes join, empty ones left out.
QStringList slash_parts(const QString& word)
{
    // Leaving out empty sides matters to keeps_its_case(), which steps past the first character of
    // each part and would run off the end of an empty one.
    return word.split(u'/', Qt::SkipEmptyParts);
}

// iPhone, McDonald, DNA, COVID-19 keep their form; in a title stored in capitals only the known
// acronyms and acronym shapes do, since every word there has capitals that mean nothing.
bool keeps_its_case(const QString& core, bool all_caps_title)
{
    if (keeps_written_case(core))
        return true;
    // Capitals beyond the first letter are evidence only when the rest of the title is not in
    // capitals. In "DNA REPAIR" both words would pass this test, so it is skipped and the acronym
    // list decides: "DNA" stays and "REPAIR" is recased.
    if (!all_caps_title && has_meaningful_case(core))
        return true;
    const std::u32string points = text::to_code_points(core);
    // Mixed case within one word ("McCarthy", "iPhone") is meant; each side of a slash is a word of
    // its own ("Input/Output" is two capitalised words).
    for (const QString& part : slash_parts(core)) {
        const std::u32string part_points = text::to_code_points(part);
        const bool inner_upper = std::any_of(part_points.begin() + 1, part_points.end(),
                                             [](char32_t c) { return QChar::isUpper(c); });
        const bool any_lower =
            std::any_of(part_points.begin(), part_points.end(), [](char32_t c) { return QChar::isLower(c); });
        if (inner_upper && any_lower)
            return true;
    }
    if (KNOWN_ACRONYMS.contains(text::upper(core)))
        return true;
    const bool acronym_shape =
        regex("^(?:[A-Z\u00c7\u011e\u0130\u00d6\u015e\u00dc]{2,}|[A-Z]+(?:-[A-Z0-9]+)+)$").match(core).hasMatch();
    return acronym_shape && std::any_of(points.begin(), points.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
}

bool is_small_word(const QString& value)
{
    return SMALL_WORDS.contains(text::casefold(value));
}

// Words of one letter, by language: they are lowered like any other word.
bool is_one_letter_word(const QString& lowered, const QString& language)
{
    // Only letters that form a word in the language are listed. English lists "a" but not "i", so
    // the pronoun "I" keeps its capital in sentence case. German lists none, so each single
    // capital there is kept. Languages without an entry use the English letters.
    static const QHash<QString, QString> WORDS{
        {QStringLiteral("en"), QStringLiteral("a")},
        {QStringLiteral("es"), QStringLiteral("aeouy")},
        {QStringLiteral("fr"), QStringLiteral("a\u00e0y")},
        {QStringLiteral("ru"), QStringLiteral("\u0430\u0432\u0438\u043a\u043e\u0441\u0443\u044f")},
        {QStringLiteral("de"), QString()},
        {QStringLiteral("tr"), QStringLiteral("o")},
    };
    const auto found = WORDS.constFind(term_language(language));
    const QString& letters = found == WORDS.constEnd() ? *WORDS.constFind(QStringLiteral("en")) : *found;
    return lowered.size() == 1 && letters.contains(lowered.at(0));
}

// Full stops that end these words close an abbreviation, not a sentence.
bool is_abbreviation(const QString& core)
{
    static const QSet<QString> ABBREVIATIONS{
        QStringLiteral("al"),   QStringLiteral("vs"),    QStringLiteral("etc"),   QStringLiteral("cf"),
        QStringLiteral("eg"),   QStringLiteral("ie"),    QStringLiteral("no"),    QStringLiteral("nos"),
        QStringLiteral("vol"),  QStringLiteral("vols"),  QStringLiteral("ed"),    QStringLiteral("eds"),
        QStringLiteral("pp"),   QStringLiteral("st"),    QStringLiteral("dr"),    QStringLiteral("mr"),
        QStringLiteral("mrs"),  QStringLiteral("ms"),    QStringLiteral("jr"),    QStringLiteral("sr"),
        QStringLiteral("prof"), QStringLiteral("inc"),   QStringLiteral("ltd"),   QStringLiteral("co"),
        QStringLiteral("corp"), QStringLiteral("fig"),   QStringLiteral("figs"),  QStringLiteral("approx"),
        QStringLiteral("ca"),   QStringLiteral("ch"),    QStringLiteral("chap"),  QStringLiteral("sec"),
        QStringLiteral("dept"), QStringLiteral("univ"),  QStringLiteral("op"),    QStringLiteral("cit"),
        QStringLiteral("ibid"), QStringLiteral("viz"),   QStringLiteral("resp"),  QStringLiteral("jan"),
        QStringLiteral("feb"),  QStringLiteral("mar"),   QStringLiteral("apr"),   QStringLiteral("jun"),
        QStringLiteral("jul"),  QStringLiteral("aug"),   QStringLiteral("sep"),   QStringLiteral("sept"),
        QStringLiteral("oct"),  QStringLiteral("nov"),   QStringLiteral("dec"),   QStringLiteral("rev"),
        // Taxonomy ("sp. nov.", "subsp.", "var.", "cv.") and measures ("5 min.").
        QStringLiteral("sp"),   QStringLiteral("spp"),   QStringLiteral("subsp"), QStringLiteral("ssp"),
        QStringLiteral("var"),  QStringLiteral("cv"),    QStringLiteral("gen"),   QStringLiteral("comb"),
        QStringLiteral("min"),  QStringLiteral("max"),
    };
    // "e.g", "U.S": a stop inside the word marks an abbreviation; one letter is an initial.
    // Only the listed words: a short word no dictionary knows ("vivo", "situ", "vitro") may end a
    // sentence as well as any other.
    return core.contains(u'.') || text::length(core) == 1 || ABBREVIATIONS.contains(text::casefold(core));
}

// Whether the word closes a sentence or opens a subtitle after it.
bool ends_clause(const WordParts& parts)
{
    // Closing quotation marks and brackets are peeled off first, so "(why?)" is judged by its
    // question mark and not by the bracket after it.
    QString tail = parts.core.isEmpty() ? parts.lead : parts.tail;
    while (!tail.isEmpty() && QStringLiteral("\"'\u201d\u2019)]").contains(tail.back()))
        tail.chop(1);
    if (tail.endsWith(u':') || tail.endsWith(u'?') || tail.endsWith(u'!'))
        return true;
    // Two or more stops are an ellipsis, after which the sentence may go on, so the next word is
    // not raised.
    if (!tail.endsWith(u'.') || tail.endsWith(QStringLiteral("..")))
        return false;
    // A single stop ends a sentence only behind a real word: "vivo." does, "al." and the initial
    // "J." do not, and neither does a stop standing alone.
    return !parts.core.isEmpty() && !is_abbreviation(parts.core);
}

// Lowers all but the first character, so callers must first set aside words whose capitals carry
// meaning.
QString capitalize_segment(const QString& segment)
{
    if (segment.isEmpty())
        return segment;
    return text::upper(text::left(segment, 1)) + text::lower(text::mid(segment, 1));
}

// Words that a slash joins and that are written with capitals ("Input/Output", "INPUT/OUTPUT") are
// each capitalised, as the codes among them keep their case; others as one word ("And/or").
QString capitalize_slashed(const QString& segment)
{
    // "INPUT/OUTPUT" becomes "Input/Output" because each side is recased, while "and/or" has no
    // capital and becomes "And/or". The later split keeps empty sides, so a slash at either end
    // survives the join.
    if (!segment.contains(u'/') || std::none_of(segment.begin(), segment.end(), [](QChar c) { return c.isUpper(); }))
        return capitalize_segment(segment);
    QStringList parts = segment.split(u'/');
    for (QString& part : parts)
        part = capitalize_segment(part);
    return parts.join(u'/');
}

// Persons of an entry: the authors; without authors and corporate author, the editors.
std::vector<Person> entry_persons(const SourceRecord& source)
{
    // Editors stand in only when there is neither an author nor a corporate author. An empty
    // result can therefore mean that a corporate author exists, and author_display() and
    // inline_author() both look for one next.
    std::vector<Person> persons = authors(source);
    if (persons.empty() && corporate_author(source).isEmpty())
        persons = editors(source);
    return persons;
}

QString fill_date(const QString& pattern, int year, int month, int day, const QStringList& month_names)
{
    // All four names are offered, so a pattern may use the month's name or its number. The month
    // counts from 1 and the list from 0; a list that is too short gives an empty name instead of a
    // failure.
    return fill_pattern(pattern, {
                                     {QStringLiteral("day"), QString::number(day)},
                                     {QStringLiteral("month"), month_names.value(month - 1)},
                                     {QStringLiteral("year"), QString::number(year)},
                                     {QStringLiteral("month_number"), QString::number(month)},
                                 });
}

} // namespace

const json::Json& field(const json::Json& record, std::string_view key)
{
    // The result refers into the record, or to one shared null value when the key is absent or the
    // record is no object. It must not outlive the record: details() returns a temporary, so
    // field(details(...), ...) may be used only within the same expression, as the callers here
    // do.
    static const json::Json none;
    if (!record.is_object())
        return none;
    const auto found = record.find(key);
    return found == record.end() ? none : *found;
}

// ---- Languages and terms ----

QString citation_language(const SourceRecord& source, const QString& locale)
{
    // An explicit locale wins over the record's citation language, which wins over its general
    // language. The result is never "other", because term_language() turns that into English.
    const QString chosen = first_non_empty(
        {locale, python_text(field(source, "citation_language")), python_text(field(source, "language"))});
    return term_language(normalize_citation_language(chosen));
}

QString source_language(const SourceRecord& source)
{
    // Unlike citation_language(), this can return "other". The casing functions tell the two
    // apart: title_case() leaves such titles alone, while sentence_case() treats them like
    // English.
    return normalize_citation_language(
        first_non_empty({python_text(field(source, "source_language")), python_text(field(source, "language"))}));
}

QString term(const QString& locale, const QString& key, const QString& fallback)
{
    const TermTable& table = engine_data().terms;
    const TermLanguage& language = terms_for(table, locale);
    // An entry that is present counts even when its text is empty, so a language can suppress a
    // word without getting the English one in its place. The caller's fallback is used only when
    // both tables lack the key.
    const auto own = language.texts.constFind(key);
    if (own != language.texts.constEnd())
        return *own;
    const TermLanguage& english = english_terms(table);
    const auto found = english.texts.constFind(key);
    return found != english.texts.constEnd() ? *found : fallback;
}

bool punctuation_in_quote(const QString& locale)
{
    const TermTable& table = engine_data().terms;
    // The condition tests whether the flag is set at all, not its value, so an explicit false in a
    // language's table is honoured and does not fall through to the English setting.
    if (const auto own = terms_for(table, locale).punctuation_in_quote)
        return *own;
    if (const auto english = english_terms(table).punctuation_in_quote)
        return *english;
    return term_language(locale) == u"en";
}

QStringList months(const QString& locale)
{
    const TermTable& table = engine_data().terms;
    // The code is looked up exactly as given, without the normalisation that term() applies, so
    // one that is not a key of the table gets the English month names. The English names are
    // dereferenced unchecked and must therefore be present.
    const auto found = table.languages.constFind(locale);
    if (found != table.languages.constEnd() && found->months)
        return *found->months;
    return *english_terms(table).months;
}

QString fill_pattern(const QString& pattern, const QMap<QString, QString>& values)
{
    // Values that a pattern does not mention are allowed, which is why fill_date() can offer more
    // names than a given pattern uses. A name outside the map fails the whole call, so a mistake
    // in the term table does not end up in a printed citation.
    const auto filled = text::format_named(pattern, values);
    if (!filled)
        throw TermPatternError(
            QStringLiteral("The citation term pattern \"%1\" names a placeholder other than %2")
                .arg(pattern, QStringList(values.keys()).join(QStringLiteral(", "))));
    return *filled;
}

// ---- Record access ----

json::Json details(const SourceRecord& source)
{
    // The details may be stored as an object or as JSON text. Callers get an object either way,
    // empty for null, unreadable text or JSON of another kind, so field() can be applied to it
    // directly. It is returned by value and parsed again on each call when stored as text.
    const json::Json& raw = field(source, "citation_details");
    if (raw.is_object())
        return raw;
    if (raw.is_string() && !raw.get_ref<const std::string&>().empty()) {
        try {
            json::Json parsed = json::parse(QByteArray::fromStdString(raw.get<std::string>()));
            if (parsed.is_object())
                return parsed;
        } catch (const Error&) {
            // Unreadable details read as none.
        }
    }
    return json::Json::object();
}

std::vector<Person> parse_people(const json::Json& raw)
{
    // Accepts an array or the JSON text of one; unreadable text and other kinds of value give an
    // empty list, and items that are not objects are passed over.
    json::Json list = raw;
    if (raw.is_string()) {
        if (raw.get_ref<const std::string&>().empty())
            return {};
        try {
            list = json::parse(QByteArray::fromStdString(raw.get<std::string>()));
        } catch (const Error&) {
            return {};
        }
    }
    if (!list.is_array())
        return {};
    std::vector<Person> people;
    for (const json::Json& item : list) {
        if (!item.is_object())
            continue;
        Person person;
        // The keys "last" and "first" win over "family" and "given", which are read only when the
        // former are empty, so a record may use either pair or a mixture.
        person.last = clean(field(item, "last"));
        if (person.last.isEmpty())
            person.last = clean(field(item, "family"));
        person.first = clean(field(item, "first"));
        if (person.first.isEmpty())
            person.first = clean(field(item, "given"));
        person.literal = clean(field(item, "literal"));
        // Persons without any name are dropped here, so the later name functions can count on at
        // least one part being filled and "et al." limits count real people only.
        if (person.last.isEmpty() && person.first.isEmpty() && person.literal.isEmpty())
            continue;
        people.push_back(std::move(person));
    }
    return people;
}

std::vector<Person> authors(const SourceRecord& source)
{
    return parse_people(field(source, "authors"));
}

std::vector<Person> editors(const SourceRecord& source)
{
    // The structured list wins outright. The free-text field is read only when that list gives
    // nobody, and the two are never merged.
    std::vector<Person> people = parse_people(field(details(source), "editors"));
    if (!people.empty())
        return people;

    const QString raw = clean(field(source, "editor"));
    if (raw.isEmpty())
        return {};
    // "and" and the Turkish "ve" only as whole lower-case words.
    const QStringList chunks = raw.split(regex(R"(\s*(?:;|&|\band\b|\bve\b)\s*)"), Qt::SkipEmptyParts);
    for (const QString& piece : chunks) {
        const QString chunk = text::strip(piece);
        if (chunk.isEmpty())
            continue;
        // A comma separates family from given name within one editor and does not separate
        // editors: "Doe, Jane; Roe, Richard" gives two persons, split at the semicolon.
        const qsizetype comma = chunk.indexOf(u',');
        if (comma >= 0) {
            people.push_back({text::strip(chunk.left(comma)), text::strip(chunk.mid(comma + 1)), {}});
            continue;
        }
        // Without a comma the last word is taken as the family name: "Mary Ann Doe" gives "Doe"
        // and "Mary Ann". A single word becomes a literal, which is printed whole and never
        // inverted.
        const QStringList words = text::split_whitespace(chunk);
        if (words.size() > 1)
            people.push_back({words.last(), words.mid(0, words.size() - 1).join(u' '), {}});
        else
            people.push_back({{}, {}, chunk});
    }
    return people;
}

std::vector<Person> translators(const SourceRecord& source)
{
    return parse_people(field(details(source), "translators"));
}

QString corporate_author(const SourceRecord& source)
{
    return clean(field(details(source), "corporate_author"));
}

// ---- Text clean-up ----

namespace {

// True when clean() leaves `value` as it is: no white space but single blanks between other
// characters, and no blank beside a hyphen.
bool already_clean(const QString& value)
{
    // This must mirror clean() exactly: a change accepted here but made there would never be
    // applied, because clean() returns early on a true result.
    const qsizetype size = value.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = value.at(i);
        if (c == u' ') {
            if (i == 0 || i + 1 == size)
                return false;
            // Reading both neighbours is within bounds because a blank at either end has already
            // been answered with false.
            const QChar before = value.at(i - 1);
            const QChar after = value.at(i + 1);
            if (before == u' ' || before == u'-' || after == u' ' || after == u'-')
                return false;
        } else if (text::is_space(char32_t(c.unicode()))) {
            return false;
        }
    }
    return true;
}

} // namespace

QString clean(const QString& value)
{
    // Names, titles and keys are clean as stored nearly always, and every rendering and sort key
    // cleans them again: those are handed back without being rebuilt.
    if (already_clean(value))
        return value;
    // White space is collapsed first so that a hyphen has at most one blank on each side, which a
    // single pass can then drop: "12  - 15" becomes "12 - 15" and then "12-15". Blanks beside an
    // en dash are kept.
    const QString collapsed = text::collapse_whitespace(value);
    QString out;
    out.reserve(collapsed.size());
    for (qsizetype i = 0; i < collapsed.size(); ++i) {
        const QChar c = collapsed.at(i);
        if (c == u' ' && ((i + 1 < collapsed.size() && collapsed.at(i + 1) == u'-') || (i > 0 && collapsed.at(i - 1) == u'-')))
            continue;
        out.append(c);
    }
    return out;
}

QString clean(const json::Json& value)
{
    return clean(python_text(value));
}

QString page_range(const QString& value)
{
    QString range = clean(value);
    if (range.isEmpty())
        return range;
    // Equal bounds are one page: "12-12" returns "12", which also makes locator_text() choose the
    // singular pattern. The comparison is by value but the first bound is returned as written.
    const QRegularExpressionMatch bounds = regex("^(\\d+)\\s*[-\u2013]\\s*(\\d+)$").match(range);
    if (bounds.hasMatch()) {
        const auto start = text::parse_int(bounds.captured(1));
        const auto end = text::parse_int(bounds.captured(2));
        if (start && end && *start == *end)
            return bounds.captured(1);
    }
    // Only the plain hyphen needs converting and no blanks are allowed for, because clean() has
    // already removed those around it. "46-52" becomes a range with an en dash; a label such as
    // "A-12" keeps its hyphen.
    return join_page_ranges(range, QStringLiteral("-"), false);
}

bool is_page_range(const QString& start, const QString& end)
{
    // Both sides must be of one kind: digits, Roman numerals in the same case, or numbers behind
    // the same letters. "S12" and "S15" make a range, "S12" and "15" do not. Roman sides are
    // checked for their letters only, and the order of the two bounds is not compared.
    const QRegularExpression& number = regex("^[0-9]+$");
    if (number.match(start).hasMatch() && number.match(end).hasMatch())
        return true;
    const QRegularExpression& roman = regex("^(?:[ivxlcdm]+|[IVXLCDM]+)$");
    if (roman.match(start).hasMatch() && roman.match(end).hasMatch())
        return true;
    const QRegularExpression& prefixed = regex("^([A-Za-z]+)([0-9]+)$");
    const QRegularExpressionMatch a = prefixed.match(start);
    const QRegularExpressionMatch b = prefixed.match(end);
    return a.hasMatch() && b.hasMatch() && a.captured(1) == b.captured(1);
}

QString join_page_ranges(const QString& value, const QString& dashes, bool spaced, bool* found)
{
    // A side is a page label: digits behind an optional letter prefix, or letters (Roman numerals).
    const QString pattern = QStringLiteral("(?<![A-Za-z0-9])([A-Za-z]*[0-9]+|[A-Za-z]+)%1[%2]%1([A-Za-z]*[0-9]+|[A-Za-z]+)(?![A-Za-z0-9])")
                                .arg(spaced ? QStringLiteral("\\s*") : QString(), QRegularExpression::escape(dashes));
    // The pattern is built anew on each call, so the cache is keyed by its text; the address used
    // by regex() would mean nothing here. Like that cache it belongs to one thread.
    thread_local QHash<QString, QRegularExpression> compiled;
    auto cached = compiled.find(pattern);
    if (cached == compiled.end())
        cached = compiled.insert(pattern, QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption));
    const QRegularExpression& sides = *cached;
    QString out;
    qsizetype at = 0;
    bool any = false;
    QRegularExpressionMatchIterator matches = sides.globalMatch(value);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // A rejected pair is skipped without moving the copy position, so its text is carried over
        // later as it stands. In "3-5, a-b" the first pair gets an en dash, "a-b" fails the test,
        // and the final copy appends ", a-b" unchanged.
        if (!is_page_range(match.captured(1), match.captured(2)))
            continue;
        out += value.mid(at, match.capturedStart(0) - at) + match.captured(1) + EN_DASH + match.captured(2);
        at = match.capturedEnd(0);
        any = true;
    }
    out += value.mid(at);
    if (found)
        *found = any;
    return out;
}

QString canonical_doi(const QString& value)
{
    QString doi = clean(value);
    // Any resolver address or "doi:" label is removed before the standard one is put in front, so
    // differently stored forms give one link. Trailing stops go too, since they usually belong to
    // the sentence the value was copied from. A value that held only a prefix ends up empty, and
    // link() then turns to the URL.
    doi.remove(regex(R"(^(?:https?://(?:dx\.)?doi\.org/|doi:\s*))", QRegularExpression::CaseInsensitiveOption));
    doi.remove(regex(R"([ .]+$)"));
    if (doi.isEmpty())
        return {};
    return QStringLiteral("https://") + QLatin1String(DOI_RESOLVER_HOST) + u'/' + doi;
}

QString link(const SourceRecord& source)
{
    const QString doi = canonical_doi(clean(field(source, "doi")));
    if (!doi.isEmpty())
        return doi;
    return clean(field(source, "url")).remove(regex(R"([ .]+$)"));
}

QString sort_text(const QString& value)
{
    const QString cleaned = clean(value);
    // ASCII has nothing to decompose and no combining marks, and folds its case by lower-casing.
    if (std::all_of(cleaned.cbegin(), cleaned.cend(), [](QChar c) { return c.unicode() < 0x80; })) {
        // This shortcut must give the same key as the full path below, or ASCII and accented names
        // would sort by different rules.
        QString folded = cleaned;
        for (QChar& c : folded) {
            if (c >= u'A' && c <= u'Z')
                c = QChar(c.unicode() + (u'a' - u'A'));
        }
        return folded;
    }
    // Decomposing first splits an accented letter into its base and its marks, and the loop drops
    // the marks: "Müller" gets the key "muller". Letters without a decomposition, such as the
    // dotless ı, stay distinct.
    const std::u32string points = text::to_code_points(text::casefold(text::normalize(cleaned, text::NormalForm::NFKD)));
    std::u32string kept;
    kept.reserve(points.size());
    for (char32_t c : points) {
        if (QChar::combiningClass(c) == 0)
            kept.push_back(c);
    }
    return text::from_code_points(kept);
}

QString escape(const QString& value, bool rich)
{
    const QString cleaned = clean(value);
    return rich ? text::html_escape(cleaned) : cleaned;
}

QString emph(const QString& value, bool rich)
{
    const QString cleaned = clean(value);
    // Empty text stays empty instead of becoming an empty pair of marks, so callers can still
    // leave the element out.
    if (cleaned.isEmpty())
        return cleaned;
    if (rich)
        return QStringLiteral("<i>") + text::html_escape(cleaned) + QStringLiteral("</i>");
    return u'*' + cleaned + u'*';
}

QString without_italic_marks(const QString& value)
{
    if (!value.contains(u'*'))
        return value;
    // Only a pair of asterisks with text between them is removed; a single asterisk in a title
    // stays.
    return QString(value).replace(regex(R"(\*([^*]+)\*)"), QStringLiteral("\\1"));
}

QString superscript(qint64 number)
{
    static const char16_t digits[] = u"\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077\u2078\u2079";
    QString out;
    // The text holds nothing but ASCII digits and perhaps a minus sign. The sign is handled first
    // because it has no digit value to index the table with.
    for (QChar c : QString::number(number)) {
        if (c == u'-')
            out.append(QChar(0x207B));
        else
            out.append(QChar(digits[c.digitValue()]));
    }
    return out;
}

QString finish(const QString& value, bool url_safe)
{
    QString entry = clean(value);
    // The order matters because elements joined with an empty one between them leave gaps: "Title,
    // , 2020" first loses the blank before the second comma, giving "Title,, 2020", and then the
    // doubled comma, giving "Title, 2020". Removing the blanks also brings separated stops
    // together for the step that merges them.
    entry.replace(regex(R"(\s+([,.;:]))"), QStringLiteral("\\1"));
    entry.replace(regex(R"(,(?:\s*,)+)"), QStringLiteral(","));
    entry.replace(regex(R"(\.{2,})"), QStringLiteral("."));
    entry = close_up_after_marks(entry);
    if (entry.isEmpty())
        return entry;
    // A stop after a closing URL could be read as part of the address, so none is added and any
    // already there are removed.
    if (url_safe && regex(R"(https?://\S+$)").match(entry).hasMatch())
        return entry.remove(regex(R"(\.+$)"));
    // An entry that already ends in a closing mark, even one inside a quotation mark, gets no
    // second stop.
    if (regex("[.?!][\u201d\u2019\u00bb\u300d\u300f]?$").match(entry).hasMatch())
        return entry;
    return entry + u'.';
}

QString close_up_after_marks(const QString& value)
{
    // Each pass requires a closing mark, white space or the end of the text after the surplus
    // comma or stop, so the same characters inside a URL are left alone.
    QString out = value;
    // The stop inside the closing mark ("Why?.\u201d", "*Why?.*") and then after it ("*Why?*.").
    out.replace(regex("([?!])[.,](?=[\"\u201d\u2019\u00bb\u300d\u300f*<\\s]|$)"), QStringLiteral("\\1"));
    out.replace(regex("([?!](?:\\*|</i>|[\"\u201d\u2019\u00bb\u300d\u300f]))[.,](?=\\s|$)"), QStringLiteral("\\1"));
    return out;
}

// ---- Years and dates ----

QString normalized_year(const SourceRecord& source, const QString& locale, const QString& suffix)
{
    // Numbers are read here directly because python_text() would turn a year of 0 into nothing.
    // Text that parses as a number is rewritten plainly; other text, such as a span of years, is
    // only cleaned. A boolean counts as no year.
    const json::Json& raw = field(source, "year");
    QString year;
    if (raw.is_number_integer()) {
        year = raw.is_number_unsigned() ? QString::number(raw.get<quint64>()) : QString::number(raw.get<qint64>());
    } else if (raw.is_number_float() && std::isfinite(raw.get<double>())) {
        year = QString::number(static_cast<qint64>(raw.get<double>()));   // int() truncates
    } else if (raw.is_string()) {
        const QString textual = json::to_qstring(raw.get<std::string>());
        const auto number = text::parse_int(textual);
        year = number ? QString::number(*number) : clean(textual);
    } else if (!raw.is_boolean()) {
        year = clean(raw);
    }
    if (year.isEmpty()) {
        // The hyphen separates the letter from the abbreviation: "n.d." with suffix "a" gives
        // "n.d.-a", while a real year takes it directly, as in "2020a".
        const QString no_date = term(locale, QStringLiteral("no_date"), QStringLiteral("n.d."));
        return suffix.isEmpty() ? no_date : no_date + u'-' + suffix;
    }
    return year + suffix;
}

QString format_date(const QString& value, const QString& locale, const DateOptions& options)
{
    const QString cleaned = clean(value);
    if (cleaned.isEmpty())
        return clean(options.year_fallback);

    // The pattern follows the form that parsed, not the length of the text: "2024-3-5" is a full
    // date and "2024 Spring" only a year.
    enum class Form { Day, Month, Year };
    int year = 0;
    int month = 1;
    int day = 1;
    std::optional<Form> form;
    // Only the first ten, seven and four characters are looked at, so a time after a full date is
    // ignored. An invalid date falls back to the longest valid part: "2024-02-30" is no day but
    // its first seven characters give February 2024, and "2024-13-01" gives just 2024.
    const QRegularExpressionMatch full = regex("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$").match(text::left(cleaned, 10));
    const QRegularExpressionMatch partial = regex("^([0-9]{4})-([0-9]{1,2})$").match(text::left(cleaned, 7));
    const QRegularExpressionMatch bare = regex("^([0-9]{4})$").match(text::left(cleaned, 4));
    if (full.hasMatch() && QDate::isValid(full.captured(1).toInt(), full.captured(2).toInt(), full.captured(3).toInt())
        && full.captured(1).toInt() >= 1) {
        form = Form::Day;
        year = full.captured(1).toInt();
        month = full.captured(2).toInt();
        day = full.captured(3).toInt();
    } else if (partial.hasMatch() && partial.captured(1).toInt() >= 1 && partial.captured(2).toInt() >= 1
               && partial.captured(2).toInt() <= 12) {
        form = Form::Month;
        year = partial.captured(1).toInt();
        month = partial.captured(2).toInt();
    } else if (bare.hasMatch() && bare.captured(1).toInt() >= 1) {
        form = Form::Year;
        year = bare.captured(1).toInt();
    }
    // Text that does not begin with a readable year, such as "Spring 2024", is printed as it was
    // entered.
    if (!form)
        return cleaned;

    const QStringList month_names = months(locale);
    switch (*form) {
    case Form::Day:
        // Leaving out the year applies to full dates alone; a month or a bare year keeps it, since
        // little would remain without it.
        if (options.omit_year)
            return fill_date(term(locale, QStringLiteral("month_day_pattern"), QStringLiteral("{day} {month}")), year,
                             month, day, month_names);
        return fill_date(term(locale, QStringLiteral("date_pattern"), QStringLiteral("{day} {month} {year}")), year,
                         month, day, month_names);
    case Form::Month:
        return fill_date(term(locale, QStringLiteral("month_year_pattern"), QStringLiteral("{month} {year}")), year,
                         month, day, month_names);
    case Form::Year:
        break;
    }
    return QString::number(year);
}

// ---- Names ----

QString initials(const QString& first)
{
    const std::u32string points = text::to_code_points(clean(first));
    QStringList pieces;
    bool in_run = false;
    for (char32_t c : points) {
        // Each run of letters gives one initial, so any other character starts a new one:
        // "Jean-Paul" and "Jean Paul" both give "J. P.", and "J.R." gives "J. R.".
        const bool letter = QChar::isLetter(c);
        if (letter && !in_run)
            pieces.append(text::upper(text::from_code_points(std::u32string_view(&c, 1))) + u'.');
        in_run = letter;
    }
    return pieces.join(u' ');
}

QString normalize_name_part(const QString& value)
{
    const QString name = clean(value);
    const std::u32string points = text::to_code_points(name);
    const bool has_upper = std::any_of(points.begin(), points.end(), [](char32_t c) { return QChar::isUpper(c); });
    const bool has_other_case = std::any_of(points.begin(), points.end(), [](char32_t c) {
        return QChar::isLower(c) || QChar::isTitleCase(c);
    });
    // Only a part written wholly in capitals is recased: "SMITH" becomes "Smith", while
    // "McDonald", "smith" and scripts without case are returned as entered.
    if (!has_upper || has_other_case)
        return name;
    // Lower-casing the capital dotted İ leaves a combining dot above the i; the name means a plain i.
    return text::title(name).replace(QStringLiteral("i\u0307"), QStringLiteral("i"));
}

namespace {

// An author entered as one name is an organisation or a mononym: printed whole, never cut into
// initials or inverted.
std::optional<QString> one_part_name(const Person& person)
{
    if (!person.literal.isEmpty())
        return person.literal;
    // Both parts filled means an ordinary name, and both empty means nothing to print; either way
    // the caller goes on with its own rules.
    if (person.last.isEmpty() == person.first.isEmpty())
        return std::nullopt;
    const QString name = clean(person.last.isEmpty() ? person.first : person.last);
    // One word in capitals may be an acronym, so "UNESCO" stays, while several words in capitals
    // are recased by normalize_name_part().
    return is_capitalised_one_word_name(name) ? name : normalize_name_part(name);
}

} // namespace

QString person_normal(const Person& person, const PersonOptions& options)
{
    // The whole-name test comes first so that an organisation is never abbreviated, whatever the
    // style asks for.
    if (const auto whole = one_part_name(person))
        return *whole;
    const QString first = normalize_name_part(person.first);
    const QString last = normalize_name_part(person.last);
    QStringList parts;
    if (options.ieee && is_cjk_name(last + first)) {
        // Chinese, Japanese and Korean names print in full, family name first.
        parts = {last, first};
        parts.removeAll(QString());
        return parts.join(QString());
    } else if (options.ieee) {
        parts = {initials(first), last};
    } else if (options.eastern) {
        parts = {last, first};
        parts.removeAll(QString());
        // The blank is dropped when either part has Chinese or Japanese characters. A name of the
        // same source written in Latin letters keeps it, still with the family name first.
        const QString separator = (contains_cjk(last) || contains_cjk(first)) ? QString() : QStringLiteral(" ");
        return parts.join(separator);
    } else {
        parts = {first, last};
    }
    parts.removeAll(QString());
    return parts.join(u' ');
}

QString person_inverted(const Person& person, const InvertedOptions& options)
{
    if (const auto whole = one_part_name(person))
        return *whole;
    // Names in Eastern order already begin with the family name, so inverting them would only add
    // a comma. The same holds for the full Chinese, Japanese and Korean names below, whose given
    // names have no initials.
    if (options.eastern)
        return person_normal(person, {.ieee = false, .eastern = true});
    if (options.initials_only && is_cjk_name(person.last + person.first))
        return person_normal(person, {.ieee = true, .eastern = false});
    const QString last = normalize_name_part(person.last);
    const QString first = options.initials_only ? initials(person.first) : normalize_name_part(person.first);
    if (last.isEmpty())
        return first;
    if (first.isEmpty())
        return last;
    return last + QStringLiteral(", ") + first;
}

QString join_names(const QStringList& names, const QString& locale, const JoinOptions& options)
{
    // Empty names are dropped before counting, because the count decides between the forms for
    // one, two and more names.
    QStringList kept;
    for (const QString& name : names) {
        const QString cleaned = clean(name);
        if (!cleaned.isEmpty())
            kept.append(cleaned);
    }
    if (kept.isEmpty())
        return {};
    if (kept.size() == 1)
        return kept.first();

    const QString connector = term(locale, QStringLiteral("and"), QStringLiteral("and"));
    // A full stop in a name is taken as a sign of initials, and so of Western names. Such a list
    // is joined with commas and blanks even where the citation language is Japanese or Chinese.
    const bool western_names = std::any_of(kept.begin(), kept.end(), [](const QString& n) { return n.contains(u'.'); });
    if (is_east_asian_locale(locale) && !western_names) {
        if (kept.size() == 2)
            return kept.first() + connector + kept.last();
        return kept.mid(0, kept.size() - 1).join(IDEOGRAPHIC_COMMA) + connector + kept.last();
    }
    // The comma before the connector suits an inverted first name, which itself contains one:
    // "Doe, Jane, and Richard Roe".
    if (kept.size() == 2)
        return kept.first() + (options.comma_before_two ? QStringLiteral(",") : QString()) + u' ' + connector + u' '
            + kept.last();
    return kept.mid(0, kept.size() - 1).join(QStringLiteral(", ")) + (options.serial_comma ? QStringLiteral(",") : QString())
        + u' ' + connector + u' ' + kept.last();
}

QString author_display(const SourceRecord& source, const QString& locale, const AuthorOptions& options)
{
    std::vector<Person> persons = entry_persons(source);
    if (persons.empty())
        return corporate_author(source);

    bool truncated = false;
    // Six persons in a bibliography are still printed in full; from seven on, three remain, or one
    // in the IEEE form. Notes shorten from three persons on to the first. The flag is needed later
    // because the shortened list no longer shows that names were left out.
    if (options.bibliography && persons.size() > 6) {
        persons.resize(options.ieee ? 1 : 3);
        truncated = true;
    } else if (options.note && persons.size() >= 3) {
        persons.resize(1);
        truncated = true;
    }

    // Name order follows the language of the source, not of the citation, so a Japanese book cited
    // in English keeps its family names first.
    const QString own_language = source_language(source);
    const bool eastern = !options.ieee && (own_language == u"ja" || own_language == u"zh");
    QStringList names;
    for (std::size_t i = 0; i < persons.size(); ++i) {
        if (i == 0 && options.invert_first)
            names.append(person_inverted(persons[i], {.initials_only = options.ieee, .eastern = eastern}));
        else
            names.append(person_normal(persons[i], {.ieee = options.ieee, .eastern = eastern}));
    }

    const bool east_asian = is_east_asian_locale(locale);
    QString joined;
    // A shortened bibliography list is joined without "and", because "et al." follows as its last
    // element: three names and the abbreviation come out as "A, B, C, et al.".
    if (truncated && options.bibliography && !options.ieee) {
        names.removeAll(QString());
        joined = names.join(east_asian ? IDEOGRAPHIC_COMMA : QStringLiteral(", "));
    } else {
        joined = join_names(names, locale,
                            {.serial_comma = true,
                             .comma_before_two = !options.ieee && options.bibliography && options.invert_first});
    }
    if (!truncated)
        return joined;
    const QString et_al = term(locale, QStringLiteral("et_al"), QStringLiteral("et al."));
    // Here a single name remains, so the abbreviation follows after a blank instead of a
    // separator.
    if (options.ieee || options.note)
        return joined + u' ' + et_al;
    return joined + (east_asian ? IDEOGRAPHIC_COMMA : QStringLiteral(", ")) + et_al;
}

QString inline_author(const SourceRecord& source, const QString& locale, int threshold)
{
    // The override is returned exactly as stored, before persons are read, so it also replaces
    // corporate authors and titles.
    const QString override_text = python_text(field(source, "_citation_author_override"));
    if (!text::strip(override_text).isEmpty())
        return override_text;

    const std::vector<Person> persons = entry_persons(source);
    if (persons.empty()) {
        const QString corporate = corporate_author(source);
        // A source without any person or organisation is cited by its short title, unquoted here
        // so that the caller can decide on the marks.
        return corporate.isEmpty() ? short_title(source, locale, false) : corporate;
    }
    QStringList surnames;
    for (const Person& person : persons) {
        if (const auto whole = one_part_name(person)) {
            surnames.append(*whole);
            continue;
        }
        QString surname = normalize_name_part(person.last);
        if (surname.isEmpty())
            surname = person.literal;
        if (surname.isEmpty())
            surname = person.first;
        surnames.append(surname);
    }
    if (surnames.size() == 1)
        return surnames.first();
    // The threshold is the smallest number of persons that is shortened: with 3, two surnames are
    // joined by "and", while three give the first one and "et al.".
    if (surnames.size() < threshold)
        return join_names(surnames, locale, {.serial_comma = false});
    return surnames.first() + u' ' + term(locale, QStringLiteral("et_al"), QStringLiteral("et al."));
}

// ---- Titles ----

bool has_meaningful_case(const QString& word)
{
    // A compound in capitals with a small word in it ("STATE-OF-THE-ART") is shouted, not an acronym.
    // Each side of a hyphen or a slash is judged alone ("Input/Output" has no capitals of its own).
    const QStringList parts = QString(word).replace(u'/', u'-').split(u'-');
    if (parts.size() > 1 && is_all_capitals(word)
        && std::any_of(parts.begin(), parts.end(), [](const QString& part) { return is_small_word(part); }))
        return false;
    // The search starts after the first letter of each part, not after its first character:
    // "iPhone" counts because of its P, "Input/Output" does not, and "3D" does not either, since D
    // is its first letter. keeps_written_case() covers that last kind by its digit.
    for (const QString& part : parts) {
        const std::u32string points = text::to_code_points(part);
        const auto first_letter = std::find_if(points.begin(), points.end(), [](char32_t c) { return QChar::isLetter(c); });
        if (first_letter != points.end()
            && std::any_of(first_letter + 1, points.end(), [](char32_t c) { return QChar::isUpper(c); }))
            return true;
    }
    return false;
}

bool keeps_written_case(const QString& word)
{
    const QString core = split_word(word).core;
    const std::u32string points = text::to_code_points(core);
    const auto has_digit = [](const std::u32string& s) {
        return std::any_of(s.begin(), s.end(), [](char32_t c) { return QChar::isDigit(c); });
    };
    if (std::none_of(points.begin(), points.end(), [](char32_t c) { return QChar::isUpper(c); }))
        return false;
    // Without a slash a capital and a digit together are enough, as in "H2O" or "COVID-19". Plain
    // acronyms like "NASA" are not decided here but by has_meaningful_case().
    if (!core.contains(u'/'))
        return has_digit(points);
    // Slashes join codes ("ISO/IEC", "TCP/IP", "HTTP/1.1") as well as ordinary words
    // ("Input/Output", "Pass/Fail"): only where every side is an acronym or holds a digit.
    const QStringList parts = slash_parts(core);
    return std::all_of(parts.begin(), parts.end(), [&](const QString& part) {
        const std::u32string part_points = text::to_code_points(part);
        return has_digit(part_points) || is_all_capitals(part) || has_meaningful_case(part);
    });
}

bool is_kept_capital_letter(const QString& word, const QString& language)
{
    const QString core = split_word(word).core;
    // One capital letter usually names something, as in "Vitamin C", so it stays unless the letter
    // is itself a word of the language, as "A" is in English.
    if (text::length(core) != 1 || !QChar::isUpper(text::to_code_points(core).front()))
        return false;
    return !is_one_letter_word(text::lower(core), language);
}

bool is_dictionary_name(const QString& word, const QString& language)
{
    const std::u32string points = text::to_code_points(word);
    // Dictionaries list abbreviations with their capital too ("Nov", "Vol").
    if (points.size() < 2 || is_abbreviation(word) || !QChar::isUpper(points.front())
        || !std::any_of(points.begin() + 1, points.end(), [](char32_t c) { return QChar::isLower(c); }))
        return false;
    const std::shared_ptr<const spelling::SpellingDictionary> dictionary = spelling::dictionary_for(language);
    // A word listed both with a capital and without is an ordinary word that may be lowered.
    // Without a dictionary for the language nothing is taken for a name.
    return dictionary && dictionary->knows_as_listed(word) && !dictionary->knows_in_lower_case(word);
}

QString restore_written_case(const QString& original, const QString& cased)
{
    const QStringList before = original.split(u' ');
    QStringList after = cased.split(u' ');
    // Words are matched by position alone, so a differing count makes the pairing meaningless and
    // the recased text is returned untouched.
    if (before.size() != after.size())
        return cased;
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (keeps_written_case(before.at(i)))
            after[i] = before.at(i);
    }
    return after.join(u' ');
}

QString raise_sentence_starts(const QString& value)
{
    QStringList words = value.split(u' ');
    // The first word is not raised here; callers decide that, since a title may open with a word
    // such as "iPhone".
    bool starts = false;
    for (QString& word : words) {
        const WordParts parts = split_word(word);
        if (!parts.core.isEmpty() && starts) {
            const std::u32string core = text::to_code_points(parts.core);
            const bool digit = std::any_of(core.begin(), core.end(), [](char32_t c) { return QChar::isDigit(c); });
            if (QChar::isLower(core.front()) && !digit && !has_meaningful_case(parts.core))
                word = parts.lead + capitalize_first(parts.core) + parts.tail;
        }
        // A lone colon also opens a new clause, while other marks standing alone, such as a dash,
        // leave the pending state as it was. In "Deep learning: a survey" the colon sets the state
        // and "a" becomes "A".
        if (!parts.core.isEmpty() || parts.lead.endsWith(u':'))
            starts = ends_clause(parts);
    }
    return words.join(u' ');
}

bool is_all_capitals(const QString& value)
{
    const std::u32string points = text::to_code_points(value);
    const bool any_upper = std::any_of(points.begin(), points.end(), [](char32_t c) { return QChar::isUpper(c); });
    const bool any_other = std::any_of(points.begin(), points.end(),
                                       [](char32_t c) { return QChar::isLower(c) || QChar::isTitleCase(c); });
    // At least one capital is required, so digits alone do not qualify, and characters without
    // case do not prevent it: "COVID-19" passes.
    return any_upper && !any_other;
}

bool is_capitalised_one_word_name(const QString& name)
{
    return text::split_whitespace(name).size() == 1 && is_all_capitals(name);
}

bool reads_as_title_case(const QString& title)
{
    int counted = 0;
    int capitalised = 0;
    bool starts_sentence = true;
    for (const QString& word : clean(title).split(u' ')) {
        const WordParts parts = split_word(word);
        const std::u32string core = text::to_code_points(parts.core);
        const auto letters = std::count_if(core.begin(), core.end(), [](char32_t c) { return QChar::isLetter(c); });
        // A word with capitals of its own ("NumPy", "NASA") says nothing about the title's casing,
        // and neither does a small word ("with", "from"), which title case keeps small.
        if (!starts_sentence && letters >= 4 && !has_meaningful_case(parts.core) && !is_small_word(parts.core)) {
            ++counted;
            const auto first = std::find_if(core.begin(), core.end(), [](char32_t c) { return QChar::isLetter(c); });
            capitalised += QChar::isUpper(*first) ? 1 : 0;
        }
        if (!parts.core.isEmpty())
            starts_sentence = false;
        const QString& tail = parts.core.isEmpty() ? parts.lead : parts.tail;
        if (tail.endsWith(u':'))
            starts_sentence = true;
    }
    // A strict majority is needed: "The role of Paris in modern art" counts "role", "Paris" and
    // "modern" with one capital, and 2 is not above 3, so it is not title case. With nothing to
    // count, as in "The Art of War", the answer is yes.
    return counted == 0 || 2 * capitalised > counted;
}

QString title_case(const QString& value, const QString& language)
{
    const QString cleaned = clean(value);
    // English capitalisation is applied to the exact code "en" only; titles in other languages,
    // and those marked "other", come back cleaned and otherwise as written.
    if (text::lower(text::strip(language)) != u"en" || cleaned.isEmpty())
        return cleaned;

    const bool all_caps = is_all_capitals(cleaned);
    const QStringList words = cleaned.split(u' ');
    QStringList out;
    bool after_break = false;
    for (qsizetype i = 0; i < words.size(); ++i) {
        WordParts parts = split_word(words.at(i));
        // The first and last words and the word after a colon or em dash take a capital even when
        // they are small words.
        const bool starts_phrase = i == 0 || i == words.size() - 1 || after_break;
        if (!parts.core.isEmpty() && !keeps_its_case(parts.core, all_caps)) {
            if (is_small_word(parts.core) && !starts_phrase) {
                parts.core = text::lower(parts.core);
            } else {
                QStringList segments = parts.core.split(u'-');
                for (qsizetype j = 0; j < segments.size(); ++j) {
                    // Only the middle parts of a hyphenated word may stay small:
                    // "state-of-the-art" becomes "State-of-the-Art", with its first and last parts
                    // always going through capitalisation.
                    const bool inner = j > 0 && j < segments.size() - 1;
                    segments[j] = inner && is_small_word(segments.at(j)) ? text::lower(segments.at(j))
                                                                         : capitalize_slashed(segments.at(j));
                }
                parts.core = segments.join(u'-');
            }
        }
        // A word without letters or digits (a lone colon or dash) is all tail.
        const QString& tail = parts.core.isEmpty() ? parts.lead : parts.tail;
        after_break = tail.endsWith(u':') || tail.endsWith(EM_DASH);
        out.append(parts.lead + parts.core + parts.tail);
    }
    return out.join(u' ');
}

QString sentence_case(const QString& value, const QString& language)
{
    const QString cleaned = clean(value);
    const QString code = text::lower(text::strip(language));
    if ((code != u"en" && code != u"other") || cleaned.isEmpty())
        return cleaned;
    const bool all_caps = is_all_capitals(cleaned);
    QStringList words = cleaned.split(u' ');
    // A word such as "iPhone" that opens the title keeps its small first letter.
    const bool first_kept = !all_caps && has_meaningful_case(split_word(words.first()).core);
    // A title that does not look like title case is taken to be in sentence case already, so its
    // inner capitals are trusted as names and only the openings are raised.
    if (!all_caps && !reads_as_title_case(cleaned))
        return raise_sentence_starts(first_kept ? cleaned : capitalize_first(cleaned));
    for (QString& word : words) {
        WordParts parts = split_word(word);
        // A place or a person the dictionary knows only as a name keeps its capital (outside a title
        // in capitals, whose capitals say nothing).
        if (!parts.core.isEmpty() && !keeps_its_case(parts.core, all_caps) && !is_kept_capital_letter(parts.core, code)
            && (all_caps || !is_dictionary_name(parts.core, code)))
            word = parts.lead + text::lower(parts.core) + parts.tail;
    }
    const QString joined = words.join(u' ');
    // Raising comes after lowering because the loop also lowers the word behind a colon: "Deep
    // Learning: A Survey" passes through "deep learning: a survey" and ends as "Deep learning: A
    // survey".
    return raise_sentence_starts(first_kept ? joined : capitalize_first(joined));
}

QString translated_title(const SourceRecord& source)
{
    return clean(field(source, "title_translation"));
}

QString short_title(const SourceRecord& source, const QString& locale, bool quote_title)
{
    // A stored short title is used at full length. Otherwise the title is cut before its first
    // colon or em dash and then to four words, or to twelve characters when it has Chinese or
    // Japanese ones, which are written without blanks to count words by.
    QString title = clean(field(details(source), "title_short"));
    if (title.isEmpty()) {
        title = clean(field(source, "title"));
        const QRegularExpressionMatch subtitle = regex("\\s*[:\u2014]\\s*").match(title);
        if (subtitle.hasMatch())
            title = title.left(subtitle.capturedStart());
        if (contains_cjk(title))
            title = text::left(title, 12);
        else
            title = text::split_whitespace(title).mid(0, 4).join(u' ');
    }
    // Casing follows the language of the source, while the quotation marks follow the citation
    // language.
    const QString cased = title_case(title, source_language(source));
    return quote_title ? quote(cased, locale) : cased;
}

QString quote(const QString& value, const QString& locale, const QString& punctuation)
{
    QString quoted = clean(value);
    if (quoted.isEmpty())
        return quoted;
    // The title's own final punctuation is removed so that it cannot double with the mark passed
    // in. Question and exclamation marks belong to the title and stay, and they replace a full
    // stop, though not a comma.
    quoted.remove(regex("[.,;:]+$"));
    QString mark = punctuation;
    if (mark == u"." && (quoted.endsWith(u'?') || quoted.endsWith(u'!')))
        mark.clear();
    const QString open = term(locale, QStringLiteral("open_quote"), QStringLiteral("\u201c"));
    const QString close = term(locale, QStringLiteral("close_quote"), QStringLiteral("\u201d"));
    // With a comma passed in, the two results differ only in whether it stands before or after the
    // closing mark.
    if (punctuation_in_quote(locale))
        return open + quoted + mark + close;
    return open + quoted + close + mark;
}

QString title_with_translation(const SourceRecord& source, const QString& locale, const TitleOptions& options)
{
    const auto cased = [&](const QString& value, const QString& language) {
        const QString result = options.sentence ? sentence_case(value, language) : title_case(value, language);
        // Escaping comes after casing, because the casing functions would treat the letters of an
        // HTML entity as words to change.
        return options.rich ? text::html_escape(result) : result;
    };
    QString title = cased(clean(field(source, "title")), source_language(source));
    const QString translation = translated_title(source);
    if (!translation.isEmpty()) {
        QString language = clean(field(source, "title_translation_language"));
        // A translation without a stated language is cased as text in the citation language, since
        // it is written for that reader. The strip afterwards removes the leading blank that a
        // missing original title leaves.
        if (language.isEmpty())
            language = locale;
        title = text::strip(title + QStringLiteral(" [") + cased(translation, normalize_citation_language(language)) + u']');
    }
    return options.quote_title ? quote(title, locale) : title;
}

// ---- Labels ----

QString edition_label(const QString& value, const QString& locale)
{
    const QString edition = clean(value);
    if (edition.isEmpty())
        return edition;
    const QString suffix = term(locale, QStringLiteral("edition"), QStringLiteral("ed."));
    const auto folded = [](const QString& s) { return text::casefold(s).remove(regex("[. ]+$")); };
    const QString suffix_key = folded(suffix);
    // An edition that already ends in the label, compared without case and final stops, is
    // returned as entered, so "2nd ed." does not gain a second "ed.".
    if (!suffix_key.isEmpty() && folded(edition).endsWith(suffix_key))
        return edition;
    if (is_east_asian_locale(locale) && edition.contains(QStringLiteral("\u7248")))
        return edition;
    const std::optional<int> number = edition_number(edition);
    // Wording without a readable number, such as "Revised", gets no label, since it may be
    // complete in itself.
    if (!number)
        return edition;
    // English rebuilds the ordinal, so "2", "2nd" and "second" all give "2nd" and the label. Other
    // languages keep the value as written, because their ordinal forms are not built here.
    if (term_language(locale) == u"en")
        return english_ordinal(*number) + u' ' + suffix;
    return edition + u' ' + suffix;
}

QString conference_presentation_clause(const SourceRecord& source, const QString& event, const QString& locale)
{
    // The lower-cased kind serves as the term key and as its own fallback, so a kind the term
    // table does not know is printed as entered, in lower case.
    QString kind = text::lower(clean(field(details(source), "conference_kind")));
    if (kind.isEmpty())
        kind = QStringLiteral("presentation");
    const QString label = term(locale, kind, kind);
    const QString place = clean(event);
    if (place.isEmpty())
        return label;
    // A language can give a kind its own full pattern, which then replaces the generic order of
    // label, "presented at" and event. The pattern can use only the event, so it has to contain
    // the word for the kind itself.
    const QString pattern = term(locale, kind + QStringLiteral("_reference_pattern"));
    if (!pattern.isEmpty())
        return fill_pattern(pattern, {{QStringLiteral("event"), place}});
    return label + QStringLiteral(", ") + term(locale, QStringLiteral("presented_at"), QStringLiteral("presented at"))
        + u' ' + place;
}

QString locator_text(const QString& locator, const QString& locale)
{
    const QString range = page_range(locator);
    if (range.isEmpty())
        return range;
    // The test runs on the normalised range: "46-52" contains an en dash by now and "3, 7" a
    // comma, so both take the plural pattern, while "12-12" has become "12" and takes the
    // singular.
    const bool several = range.contains(EN_DASH) || range.contains(u',');
    const QString pattern = several ? term(locale, QStringLiteral("pages_pattern"), QStringLiteral("p. {locator}"))
                                    : term(locale, QStringLiteral("page_pattern"), QStringLiteral("p. {locator}"));
    return fill_pattern(pattern, {{QStringLiteral("locator"), range}});
}

QString publication_status_label(const SourceRecord& source, const QString& locale)
{
    QString status = text::lower(clean(field(details(source), "publication_status")));
    if (status.isEmpty())
        status = QStringLiteral("published");
    // Only the states before regular publication are worth printing. Published works and values
    // outside these three give empty text, and the fallback for a missing term turns "in_press"
    // into "in press".
    if (status == u"accepted" || status == u"in_press" || status == u"online_first")
        return term(locale, status, QString(status).replace(u'_', u' '));
    return {};
}

} // namespace velmoran::formats::common
