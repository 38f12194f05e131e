/*
 * Turns a stored source record into APA 7 text: the inline citation, the bibliography entry (plain
 * or HTML) and the footnote. Each of the three first makes sure the checked rule document is
 * there, then reads the record's fields, shapes names, date and title, and joins the pieces. If
 * the formatting throws, the failure is logged and a shorter fall-back text is returned. A
 * bibliography entry chooses its layout by source type and is written through Entry, which handles
 * italics and HTML escaping. The article layout may first fill empty journal details by DOI, which
 * can mean a lookup on the calling thread. Calls share the rule document, the compiled patterns
 * and the DOI answer cache.
 */
#include "formats/apa7.h"

#include "core/language_support.h"
#include "core/log.h"
#include "formats/apa7_doi_lookup.h"
#include "formats/common.h"
#include "formats/engine_library.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QDate>
#include <QRegularExpression>

#include <array>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace velmoran::formats {

namespace {

const Logger apa7_log(QStringLiteral("formats.apa7"));

using Json = nlohmann::ordered_json;

// Compiled when first built, so that threads only ever share a finished pattern.
QRegularExpression compiled(const QString& pattern,
                            QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption)
{
    QRegularExpression expression(pattern, options);
    expression.optimize();
    return expression;
}

const QString UNTITLED_SOURCE = QStringLiteral("Untitled source");
const QString UNKNOWN_AUTHOR = QStringLiteral("Unknown");
// Used both to recognise a resolver prefix in a stored DOI and to write the link at the end of an
// entry, so the two cannot drift apart.
const QString DOI_HOST = QString::fromLatin1(common::DOI_RESOLVER_HOST);

// ---- Outside needs -----------------------------------------------------------------------------

// One of the nine citation languages, "en" when the value is none of them; "other" stays "other".
QString normalize_language(const QString& value, const QString& fallback = QStringLiteral("en"))
{
    return normalize_citation_language(value, fallback);
}

// The engine's rule file from the loaded engine library, checked once. Throws EngineLibraryError
// when the library did not load and APA7RulesError when the file lacks a rule: there is no APA 7
// engine then, so the formatting operations pass these on instead of printing fall-backs.
const Json& rules_document()
{
    // A function-local static is set up once even when several threads arrive together. If the
    // lambda throws, the static stays unset, so the next call loads and checks again instead of
    // finding a null pointer.
    static const Json* const document = [] {
        // Held by reference because its address is kept for the rest of the run; the address of a
        // local copy would dangle as soon as the lambda returned.
        const Json& rules = rule_file(QString::fromLatin1(APA7_RULES_FILE));
        APA7Engine::validate_rules(rules);
        return &rules;
    }();
    return *document;
}

// ---- Rules --------------------------------------------------------------------------------------

struct BuiltInRule {
    // The key looked up in the rule file.
    const char* name;
    // The English text used when the file has no text for the wanted language.
    const char* text;
    // Whether validate_rules rejects a file without this key. A missing optional rule is accepted,
    // and rule() then prints the built-in text.
    bool required;
};

// One table drives both validate_rules and rule(), so a rule added here is checked and has a
// fall-back. The size must match the rows: a larger number would leave entries with a null name,
// which strcmp in rule() must not receive.
constexpr std::array<BuiltInRule, 9> BUILT_IN_RULES = {{
    {"and_connector", "&", true},
    {"and_others", "et al.", true},
    {"no_date", "n.d.", true},
    {"page_abbr", "p.", true},
    {"pages_abbr", "pp.", true},
    {"editor_abbr", "Ed.", true},
    {"editors_abbr", "Eds.", true},
    {"retrieved_label", "Retrieved", false},
    {"in_label", "In", false},
}};

// Tries the rule file's text for the language, then the built-in English text, then gives an empty
// string for a name in neither. With no "in_label" in the file, rule("in_label", "de") gives "In".
// It goes through rules_document(), so it can throw that function's errors.
QString rule(const char* name, const QString& language)
{
    const Json& document = rules_document();
    const auto found = document.find(name);
    if (found != document.end()) {
        const auto text = found->find(language.toStdString());
        if (text != found->end())
            return QString::fromStdString(text->get<std::string>());
    }
    for (const BuiltInRule& built_in : BUILT_IN_RULES) {
        if (std::strcmp(built_in.name, name) == 0)
            return QString::fromUtf8(built_in.text);
    }
    return {};
}

// The month's name in the citation language, English when the language has no list of its own.
// Japanese and Chinese use the number instead: 5 gives "5月".
QString month_name(int month, const QString& language)
{
    static const QStringList english = {
        QStringLiteral("January"), QStringLiteral("February"), QStringLiteral("March"),
        QStringLiteral("April"), QStringLiteral("May"), QStringLiteral("June"),
        QStringLiteral("July"), QStringLiteral("August"), QStringLiteral("September"),
        QStringLiteral("October"), QStringLiteral("November"), QStringLiteral("December"),
    };
    static const QHash<QString, QStringList> by_language = {
        {QStringLiteral("tr"), {QStringLiteral("Ocak"), QStringLiteral("Şubat"), QStringLiteral("Mart"),
                                QStringLiteral("Nisan"), QStringLiteral("Mayıs"), QStringLiteral("Haziran"),
                                QStringLiteral("Temmuz"), QStringLiteral("Ağustos"), QStringLiteral("Eylül"),
                                QStringLiteral("Ekim"), QStringLiteral("Kasım"), QStringLiteral("Aralık")}},
        {QStringLiteral("es"), {QStringLiteral("enero"), QStringLiteral("febrero"), QStringLiteral("marzo"),
                                QStringLiteral("abril"), QStringLiteral("mayo"), QStringLiteral("junio"),
                                QStringLiteral("julio"), QStringLiteral("agosto"), QStringLiteral("septiembre"),
                                QStringLiteral("octubre"), QStringLiteral("noviembre"), QStringLiteral("diciembre")}},
        {QStringLiteral("de"), {QStringLiteral("Januar"), QStringLiteral("Februar"), QStringLiteral("März"),
                                QStringLiteral("April"), QStringLiteral("Mai"), QStringLiteral("Juni"),
                                QStringLiteral("Juli"), QStringLiteral("August"), QStringLiteral("September"),
                                QStringLiteral("Oktober"), QStringLiteral("November"), QStringLiteral("Dezember")}},
        {QStringLiteral("fr"), {QStringLiteral("janvier"), QStringLiteral("février"), QStringLiteral("mars"),
                                QStringLiteral("avril"), QStringLiteral("mai"), QStringLiteral("juin"),
                                QStringLiteral("juillet"), QStringLiteral("août"), QStringLiteral("septembre"),
                                QStringLiteral("octobre"), QStringLiteral("novembre"), QStringLiteral("décembre")}},
        {QStringLiteral("ru"), {QStringLiteral("января"), QStringLiteral("февраля"), QStringLiteral("марта"),
                                QStringLiteral("апреля"), QStringLiteral("мая"), QStringLiteral("июня"),
                                QStringLiteral("июля"), QStringLiteral("августа"), QStringLiteral("сентября"),
                                QStringLiteral("октября"), QStringLiteral("ноября"), QStringLiteral("декабря")}},
    };
    // Keeps the index below within the twelve names: 0 or 13 gives the first month. full_date_text
    // checks the date before it calls this, so its months are already in range.
    if (month < 1 || month > 12)
        month = 1;
    if (language == QLatin1String("ja") || language == QLatin1String("zh"))
        return QString::number(month) + QStringLiteral("月");
    const auto found = by_language.constFind(language);
    return (found == by_language.constEnd() ? english : *found).at(month - 1);
}

// ---- Reading the record -------------------------------------------------------------------------

const Json& field(const Json& record, const char* key)
{
    // A shared null value, static so that a reference to it stays valid after the return. Readers
    // therefore see a missing key exactly as a stored null. In the other case the reference points
    // into the record, which must outlive its use.
    static const Json absent;
    if (!record.is_object())
        return absent;
    const auto found = record.find(key);
    return found == record.end() ? absent : *found;
}

// The text of a stored value. A list or an object where text belongs is a damaged record, which
// the guard of the formatting operation turns into its fall-back.
QString value_text(const Json& value)
{
    // Null reads as empty text, so a missing field and a null one look alike to callers. Numbers
    // are accepted because a year or volume may be stored as one: the integer 2020 reads as
    // "2020".
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return {};
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return QString::fromStdString(value.dump());
    default:
        throw Error(QStringLiteral("a list or an object stands where text is expected"));
    }
}

QString text_field(const Json& record, const char* key)
{
    return value_text(field(record, key));
}

// The second key is read only when the first gives no text at all. The value isn't stripped here,
// so one made of spaces still counts as present.
QString first_non_empty(const Json& record, const char* first, const char* second)
{
    const QString value = text_field(record, first);
    return value.isEmpty() ? text_field(record, second) : value;
}

// The language of the entry's labels, month names and connectors. It is kept apart from
// source_language, which governs the casing of the work's title: a German book cited in English
// needs both.
QString citation_language(const Json& source)
{
    return normalize_language(first_non_empty(source, "citation_language", "language"));
}

// The language the work itself is written in. It steers title casing, and _translated_work_title
// compares it with the citation language to decide whether a translation is shown.
QString source_language(const Json& source)
{
    return normalize_language(first_non_empty(source, "source_language", "language"));
}

struct Author {
    QString last;
    QString first;
};

// Accepts the authors as a JSON array or as a string holding JSON text. Text that doesn't parse,
// or a value that isn't an array, gives an empty list, and the work is then cited by its title. A
// list or object inside a name part still throws, which sends the whole operation to its
// fall-back.
std::vector<Author> read_authors(const Json& source)
{
    const Json& stored = field(source, "authors");
    Json list;
    if (stored.is_string()) {
        try {
            list = json::parse(QByteArray::fromStdString(stored.get<std::string>()));
        } catch (const Error&) {
            return {};
        }
    } else {
        list = stored;
    }
    std::vector<Author> authors;
    if (!list.is_array())
        return authors;
    for (const Json& item : list) {
        if (!item.is_object())
            continue;
        // An object with both names empty is kept: it counts when the inline form chooses between
        // one, two or more authors, and it prints as "Unknown". Stripping here lets the name
        // helpers test with isEmpty() alone.
        authors.push_back({text::strip(text_field(item, "last")), text::strip(text_field(item, "first"))});
    }
    return authors;
}

// ---- Small text helpers -------------------------------------------------------------------------

bool ends_with_full_stop(const QString& value)
{
    // Counts the ideographic full stop as well, so a block ending in one doesn't get a second
    // mark.
    return value.endsWith(QLatin1Char('.')) || value.endsWith(QStringLiteral("。"));
}

} // namespace

// ---- Rule file check ----------------------------------------------------------------------------

void APA7Engine::validate_rules(const json::Json& document)
{
    // Checks the shape of the known rules and ignores other keys. A rule without text for some
    // language is accepted, because rule() then uses the built-in text.
    if (!document.is_object())
        throw APA7RulesError(QStringLiteral("APA 7 rule file is not a JSON object"));
    for (const BuiltInRule& built_in : BUILT_IN_RULES) {
        const auto found = document.find(built_in.name);
        if (found == document.end()) {
            // Only absence is forgiven for an optional rule. One that is present but malformed is
            // rejected below like a required one.
            if (built_in.required)
                throw APA7RulesError(QStringLiteral("APA 7 rule file lacks the rule %1")
                                         .arg(QString::fromUtf8(built_in.name)));
            continue;
        }
        if (!found->is_object())
            throw APA7RulesError(QStringLiteral("APA 7 rule %1 is not an object")
                                     .arg(QString::fromUtf8(built_in.name)));
        // rule() reads these values with get<std::string>(), which throws on any other JSON type.
        // Checking every language here brings such a mistake out at loading, not in the middle of
        // an entry.
        for (const auto& [language, text] : found->items()) {
            if (!text.is_string())
                throw APA7RulesError(QStringLiteral("APA 7 rule %1 has no text for %2")
                                         .arg(QString::fromUtf8(built_in.name), QString::fromStdString(language)));
        }
    }
}

namespace {

// ---- Year and date ------------------------------------------------------------------------------

QString year_text(const Json& source, const QString& language, const QString& year_suffix)
{
    // The suffix tells apart works with the same author and year. 2020 with suffix "a" gives
    // "2020a"; without a year a hyphen comes between, so "n.d." gives "n.d.-a".
    const QString year = text::strip(text_field(source, "year"));
    if (year.isEmpty()) {
        const QString no_date = rule("no_date", language);
        return year_suffix.isEmpty() ? no_date : no_date + QLatin1Char('-') + year_suffix;
    }
    return year + year_suffix;
}

// Only a real calendar date is spelled out; anything else is printed as stored, so that a damaged
// date such as 2020-13-45 is not turned into a different, plausible-looking one.
QString full_date_text(const Json& source, const QString& language, const QString& year_suffix)
{
    const QString stored = text::strip(text_field(source, "publication_date"));
    if (stored.isEmpty())
        return year_text(source, language, year_suffix);
    // Captures the year, separator, month and day. The back-reference \2 demands the same
    // separator twice, so 2020-05-03 and 2020/05/03 match while 2020-05/03 doesn't and is printed
    // as stored. Month and day are both optional, but a day needs a month.
    static const QRegularExpression form = compiled(
        QStringLiteral("^([0-9]{4})(?:([-/])([0-9]{1,2})(?:\\2([0-9]{1,2}))?)?$"));
    const QRegularExpressionMatch match = form.match(stored);
    if (!match.hasMatch())
        return stored;
    const QString year = match.captured(1);
    if (!match.hasCaptured(3))
        return year + year_suffix;
    const int month = match.captured(3).toInt();
    const bool has_day = match.hasCaptured(4);
    // Without a day, 1 stands in so that QDate can check the year and month. It isn't printed,
    // because has_day is false.
    const int day = has_day ? match.captured(4).toInt() : 1;
    // Rejects values that fit the pattern but not the calendar: 2021-02-29 is returned as stored.
    if (!QDate(year.toInt(), month, day).isValid())
        return stored;
    // 2020-05-03 in English becomes "2020, May 3", and 2020-05 becomes "2020, May". A suffix stays
    // with the year: "2020a, May 3".
    QString out = year + year_suffix + QStringLiteral(", ") + month_name(month, language);
    if (has_day)
        out += QLatin1Char(' ') + QString::number(day);
    return out;
}

// The text rules live in apa7_text.cpp; the helpers of this file reach them through this type.
struct APA7EngineRules : APA7Engine {
    using APA7Engine::_book_title;
    using APA7Engine::_clean_bracket_artifacts;
    using APA7Engine::_contains_cjk;
    using APA7Engine::_normalize_local_characters;
    using APA7Engine::_normalize_person_part;
    using APA7Engine::_sentence_case_title;
    using APA7Engine::_title_case_if_all_caps;
    using APA7Engine::_translated_work_title;
};

using R = APA7EngineRules;

// An author entered as one name is an organisation ("World Health Organization") or a mononym:
// printed whole, never cut into initials.
QString one_part_name(const Author& author)
{
    // Takes whichever part is filled, so it doesn't matter in which of the two fields the single
    // name was entered.
    const QString name = author.last.isEmpty() ? author.first : author.last;
    const QString repaired = text::strip(R::_normalize_local_characters(name));
    // A name accepted as one capitalised word is printed with only its characters repaired. Any
    // other goes through the normal person-part clean-up, starting from the name as entered.
    return common::is_capitalised_one_word_name(repaired) ? repaired : R::_normalize_person_part(name);
}

// The name as printed in inline citations and footnotes: the surname without initials, or the
// whole name when only one part was entered.
QString surname(const Author& author)
{
    // True when exactly one part is filled. Two filled parts are an ordinary person, and two empty
    // ones end as "Unknown" below.
    if (author.last.isEmpty() != author.first.isEmpty())
        return one_part_name(author);
    QString name = author.last;
    if (name.isEmpty())
        name = author.first;
    if (name.isEmpty())
        name = UNKNOWN_AUTHOR;
    return R::_normalize_person_part(name);
}

// The name as printed in the bibliography: surname, comma, initials. "Smith" and "Mary-Jane" give
// "Smith, M. J.", provided the clean-up leaves both parts as they are.
QString reference_name(const Author& author)
{
    if (author.last.isEmpty() != author.first.isEmpty())
        return one_part_name(author);
    // The parts are cleaned before they are tested, because a part that held text may be empty
    // afterwards. The checks further down cover each combination that can remain.
    const QString last = R::_normalize_person_part(author.last);
    const QString first = R::_normalize_person_part(author.first);
    if (last.isEmpty() && first.isEmpty())
        return UNKNOWN_AUTHOR;
    // Chinese, Japanese and Korean names are written surname first, without a space, and aren't
    // cut to initials.
    if (R::_contains_cjk(last + first))
        return last + first;
    QStringList initials;
    QString spaced = first;
    // A hyphen becomes a space so that each half of a double given name yields its own initial.
    spaced.replace(QLatin1Char('-'), QLatin1Char(' '));
    for (const QString& part : text::split_whitespace(spaced))
        initials.append(text::left(part, 1) + QLatin1Char('.'));
    const QString joined = initials.join(QLatin1Char(' '));
    if (!last.isEmpty() && !joined.isEmpty())
        return last + QStringLiteral(", ") + joined;
    if (!last.isEmpty())
        return last;
    if (!joined.isEmpty())
        return joined;
    if (!first.isEmpty())
        return first;
    return UNKNOWN_AUTHOR;
}

// The first four words of the title, standing in for the author when there is none: "The history
// of modern science in Europe" gives "The history of modern". A shorter title is used whole.
QString short_title(const Json& source)
{
    QString title = text::strip(text_field(source, "title"));
    if (title.isEmpty())
        title = UNTITLED_SOURCE;
    const QStringList words = text::split_whitespace(R::_clean_bracket_artifacts(title));
    // The clean-up can leave nothing of a title that wasn't empty before, hence this second test.
    if (words.isEmpty())
        return UNTITLED_SOURCE;
    return QStringList(words.mid(0, 4)).join(QLatin1Char(' '));
}

// Joins the names for the bibliography and makes sure that the block ends in a full stop. There
// are three cases: one name, 2 to 20 names all printed, and 21 or more, which are shortened.
QString author_block(const std::vector<Author>& authors, const Json& source, const QString& language)
{
    if (authors.empty())
        return short_title(source);
    QStringList names;
    for (const Author& author : authors)
        names.append(reference_name(author));
    QString block;
    if (names.size() == 1) {
        block = names.front();
    } else if (names.size() <= 20) {
        // The ampersand takes a comma before it, as in "Smith, J., & Doe, A."; a connector that is
        // a word in another language is joined by spaces alone.
        const QString connector = rule("and_connector", language);
        const QString head = QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", "));
        if (connector == QLatin1String("&"))
            block = head + QStringLiteral(", & ") + names.back();
        else
            block = head + QLatin1Char(' ') + connector + QLatin1Char(' ') + names.back();
    } else {
        // From 21 names on, the first 19 are printed, then the dots, then the last. Of 25 names,
        // numbers 20 to 24 are left out.
        block = QStringList(names.mid(0, 19)).join(QStringLiteral(", ")) + QStringLiteral(", ... ") + names.back();
    }
    block = text::strip(block);
    if (block.isEmpty())
        return UNKNOWN_AUTHOR + QLatin1Char('.');
    // A block ending in an initial, such as "Smith, J.", already has its full stop. An
    // organisation's name gets one here.
    if (!ends_with_full_stop(block))
        block += QLatin1Char('.');
    return block;
}

// ---- Fall-backs: they must not fail themselves, so each piece has a last resort -----------------

QString safe_short_title(const Json& source)
{
    try {
        return short_title(source);
    } catch (...) {
        return UNTITLED_SOURCE;
    }
}

QString safe_year_text(const Json& source, const QString& year_suffix)
{
    // First tries the record itself. If that throws, for example because the year holds a list, an
    // empty record gives the rule file's English no-date text. The fixed text at the end covers a
    // failure of that too.
    try {
        return year_text(source, citation_language(source), year_suffix);
    } catch (...) {
    }
    try {
        return year_text(Json::object(), QStringLiteral("en"), year_suffix);
    } catch (...) {
        return year_suffix.isEmpty() ? QStringLiteral("n.d.") : QStringLiteral("n.d.-") + year_suffix;
    }
}

// Logs the failure being handled. A log sink that fails in turn must not make the formatting
// operation raise after all, so its failure is dropped.
void log_failure(const QString& message)
{
    try {
        try {
            // Rethrows the exception being handled to learn its type. This function must therefore
            // be called from inside a catch block: with no exception in flight, a bare throw ends
            // the program.
            throw;
        } catch (const std::exception& failure) {
            apa7_log.exception(LogLevel::Error, message, failure);
        } catch (...) {
            apa7_log.log(LogLevel::Error, message, QStringLiteral("unknown failure"));
        }
    } catch (...) {
    }
}

// ---- Entries ------------------------------------------------------------------------------------

// An entry as pieces of text, some in italics, written out plain or as HTML.
class Entry {
public:
    // Fixes the output form for the whole entry: HTML when rich, otherwise plain text with italics
    // marked by asterisks.
    explicit Entry(bool rich) : _rich(rich) {}
    // Escapes in the rich form, so callers pass raw text. A tag written through here would show up
    // as text, and text escaped beforehand would be escaped twice.
    Entry& operator<<(const QString& piece)
    {
        _out += _rich ? text::html_escape(piece) : piece;
        return *this;
    }
    // The tags are added around the escaped piece, which is why italics need their own method and
    // can't go through the operator above.
    Entry& italic(const QString& piece)
    {
        if (_rich)
            _out += QStringLiteral("<i>") + text::html_escape(piece) + QStringLiteral("</i>");
        else
            _out += QLatin1Char('*') + piece + QLatin1Char('*');
        return *this;
    }
    QString text() const { return _out; }

private:
    bool _rich;
    QString _out;
};

// Only the two sides of a real range are joined by an en dash; an article identifier such as
// e0123-4 keeps its hyphen.
QString normalize_pages(const QString& pages)
{
    static const QRegularExpression same_ends = compiled(QStringLiteral("^(\\d+)\\x{2013}(\\d+)$"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    const QString out = common::join_page_ranges(text::strip(pages), QStringLiteral("-\u2013\u2014"), true);
    const QRegularExpressionMatch match = same_ends.match(out);
    // A range that starts and ends on the same page is a single page: "12–12" becomes "12". The
    // ends are compared as text, so "012–12" stays a range.
    if (match.hasMatch() && match.captured(1) == match.captured(2))
        return match.captured(1);
    return out;
}

QString normalize_doi(const QString& doi)
{
    // The host is escaped because a dot in it would otherwise match any character. The pattern
    // takes http or https, with or without the "dx." prefix, in any letter case.
    static const QRegularExpression resolver = compiled(
        QStringLiteral("^https?://(?:dx\\.)?") + QRegularExpression::escape(DOI_HOST) + QStringLiteral("/"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text::strip(doi);
    // journal_entry writes the resolver prefix itself, so one left here would appear twice. The
    // bare DOI is also the key of the answer cache, which lets the linked and the bare form share
    // one answer.
    out.remove(resolver);
    return text::strip(out);
}

// The fields a DOI answer may fill. Whether a lookup is needed is decided by the same list, so an
// empty title or year neither starts a lookup nor gets completed.
const std::array<const char*, 4> COMPLETED_FIELDS = {"journal", "volume", "issue", "pages"};

bool is_blank_field(const Json& record, const char* key)
{
    return text::strip(text_field(record, key)).isEmpty();
}

// The answer for a DOI: the kept one, or a new lookup on this thread. The cache lock is only taken
// for the find and the store, never across the lookup, so a slow registry holds up nobody else.
DoiAnswer answer_for(const QString& doi)
{
    DoiAnswerCache& cache = doi_answer_cache();
    // The optional tells whether an answer is kept; the answer inside may itself be null, meaning
    // the registry was asked and had no record. Returning that null spares a repeated lookup for
    // the same DOI.
    if (const std::optional<DoiAnswer> kept = cache.find(doi))
        return *kept;
    DoiLookupAnswer looked_up = doi_metadata_lookup()->fetch_metadata(doi);
    // A cancelled lookup says nothing about the DOI. It isn't stored, so the next entry with this
    // DOI asks again.
    if (looked_up.cancelled)
        return nullptr;
    DoiAnswer answer;
    // Without a record the answer stays null and is stored like that below, which remembers the
    // miss.
    if (looked_up.record)
        answer = std::make_shared<const Json>(std::move(*looked_up.record));
    cache.store(doi, answer);
    return answer;
}

// A copy of the record with its empty journal details taken from the DOI's answer; the record
// passed in is never changed.
Json completed_by_doi(const Json& source)
{
    const QString doi = normalize_doi(text_field(source, "doi"));
    if (doi.isEmpty())
        return source;
    // The lookup can be slow, so it is made only when at least one of the four fields is blank.
    bool missing = false;
    for (const char* key : COMPLETED_FIELDS)
        missing = missing || is_blank_field(source, key);
    if (!missing)
        return source;
    const DoiAnswer answer = answer_for(doi);
    if (!answer || !answer->is_object() || answer->empty())
        return source;
    Json completed = source;
    for (const char* key : COMPLETED_FIELDS) {
        // What the record already holds wins over the registry; only blanks are filled.
        if (!is_blank_field(completed, key))
            continue;
        // Read through text_field, so a volume given as the number 12 is stored as the text "12".
        const QString value = text_field(*answer, key);
        if (!text::strip(value).isEmpty())
            completed[key] = value.toStdString();
    }
    return completed;
}

// Cleans the title and adds a translation where one applies, but leaves its letter case alone,
// unlike the titles of books and articles.
QString plain_title(const Json& source)
{
    const QString title = R::_clean_bracket_artifacts(text_field(source, "title"));
    return R::_translated_work_title(source, title.isEmpty() ? UNTITLED_SOURCE : title);
}

QString field_or(const Json& source, const char* key, const QString& when_empty)
{
    const QString value = text::strip(text_field(source, key));
    return value.isEmpty() ? when_empty : value;
}

// Splits the stored editors at "&" and puts them back together with the citation language's
// connector and label. "A. Smith & B. Jones" gives "A. Smith & B. Jones (Eds.)" in English, and a
// single name gets "(Ed.)".
QString editor_part(const Json& source, const QString& language)
{
    QStringList names;
    for (const QString& piece : text::strip(text_field(source, "editor")).split(QLatin1Char('&'))) {
        const QString name = text::strip(piece);
        // Empty pieces are dropped before counting, so "A. Smith &" is still one editor and keeps
        // the singular label.
        if (!name.isEmpty())
            names.append(name);
    }
    if (names.isEmpty())
        return {};
    if (names.size() == 1)
        return names.front() + QStringLiteral(" (") + rule("editor_abbr", language) + QLatin1Char(')');
    const QString connector = QLatin1Char(' ') + rule("and_connector", language) + QLatin1Char(' ');
    return names.join(connector) + QStringLiteral(" (") + rule("editors_abbr", language) + QLatin1Char(')');
}

// The title and its full stop. The elements after it are added only when present, each group with
// its own leading space, so that a missing container leaves no stray punctuation behind.
void title_then(Entry& entry, const QString& title)
{
    entry << title << QStringLiteral(".");
}

// The author block and the date, then the title element (which writes its own full stop). A work
// without authors opens with its whole title instead, and the date follows it: the title is
// printed once.
void open_entry(Entry& entry, const QString& block, const QString& date, const std::function<void()>& title)
{
    // The title comes as a callback because its place depends on the authors: "Smith, J. (2020).
    // Title." with them, "Title. (2020)." without. It runs exactly once on either path, before
    // this function returns, so lambdas may capture the caller's locals by reference.
    if (block.isEmpty()) {
        title();
        entry << QStringLiteral(" (") << date << QStringLiteral(").");
        return;
    }
    entry << block << QStringLiteral(" (") << date << QStringLiteral("). ");
    title();
}

// Whether a conference name already says it names proceedings.
bool names_proceedings(const QString& name)
{
    // Matches at the start of the name only. The word boundary and the escaped dot keep words that
    // merely begin with the same letters, such as "Procedures", from matching.
    static const QRegularExpression proceedings = compiled(QStringLiteral("^(?:proceedings\\b|proc\\.)"),
                                                           QRegularExpression::CaseInsensitiveOption);
    return proceedings.match(name).hasMatch();
}

void journal_entry(Entry& entry, const Json& source, const QString& block, const QString& year,
                   const QString& language, const QString& own_language, bool has_container)
{
    // The other layouts don't ask the registry. This may block on a lookup, and everything below
    // reads the completed copy, not the source.
    const Json record = completed_by_doi(source);
    // The casing follows the rules of the work's own language, while the labels follow the
    // citation language.
    const QString title = R::_translated_work_title(record, R::_sentence_case_title(text_field(record, "title"), own_language));
    QString journal = has_container ? text::strip(text_field(record, "journal")) : QString();
    if (!journal.isEmpty())
        journal = R::_title_case_if_all_caps(journal, own_language);
    // Volume and issue belong to the journal: a report's form does not offer them, so a value a
    // guess or a lookup left there is not the user's.
    const QString volume = has_container ? text::strip(text_field(record, "volume")) : QString();
    const QString issue = has_container ? text::strip(text_field(record, "issue")) : QString();
    const QString pages = normalize_pages(text_field(record, "pages"));
    const QString doi = normalize_doi(text_field(record, "doi"));

    open_entry(entry, block, year, [&] { title_then(entry, title); });
    if (!journal.isEmpty() || !volume.isEmpty() || !issue.isEmpty() || !pages.isEmpty()) {
        // The space that sets off this group is written only when the group has content, so an
        // entry without journal details ends cleanly after its title.
        entry << QStringLiteral(" ");
        // Whether something in this group has already been written, and so whether the next piece
        // needs a separator. With every detail present the plain form reads "*Journal*, *12*(3),
        // 45–67."; with pages alone it is just "45–67.".
        bool started = false;
        if (!journal.isEmpty()) {
            entry.italic(journal);
            started = true;
        }
        if (!volume.isEmpty()) {
            if (started)
                entry << QStringLiteral(", ");
            entry.italic(volume);
            // The issue follows the volume without a space and isn't italic: volume 12, issue 3
            // gives "*12*(3)".
            if (!issue.isEmpty())
                entry << QLatin1Char('(') + issue + QLatin1Char(')');
            started = true;
        } else if (!issue.isEmpty()) {
            // Without a volume the issue follows the journal itself: "*Journal*, (3)" in English,
            // "*Journal* (3)" in the other languages.
            if (started)
                entry << (language == QLatin1String("en") ? QStringLiteral(", ") : QStringLiteral(" "));
            entry << QLatin1Char('(') + issue + QLatin1Char(')');
            started = true;
        }
        if (!pages.isEmpty())
            entry << (started ? QStringLiteral(", ") : QString()) << pages;
        entry << QStringLiteral(".");
    }
    // The DOI closes the entry, and no full stop is added after it, where it could be taken for
    // part of the link.
    if (!doi.isEmpty())
        entry << QStringLiteral(" https://") + DOI_HOST + QLatin1Char('/') + doi;
}

// Chooses the layout by source type. An empty type counts as a journal article, and a type that no
// branch names also takes the article layout at the end. Any exception leaves this function and is
// handled in format_bibliography.
QString bibliography_entry(const Json& source, const QString& year_suffix, bool rich)
{
    const QString language = citation_language(source);
    const QString own_language = source_language(source);
    QString type = text::lower(text::strip(text_field(source, "source_type")));
    if (type.isEmpty())
        type = QStringLiteral("journal");
    const std::vector<Author> authors = read_authors(source);
    // Left empty without authors, although author_block could supply a short title: open_entry
    // takes the empty block as the sign to lead with the whole title.
    const QString block = authors.empty() ? QString() : author_block(authors, source, language);
    const QString container = text::strip(text_field(source, "journal"));
    const QString pages = text::strip(text_field(source, "pages"));
    Entry entry(rich);

    if (type == QLatin1String("book")) {
        open_entry(entry, block, year_text(source, language, year_suffix), [&] {
            title_then(entry, R::_translated_work_title(source, R::_book_title(text_field(source, "title"), own_language)));
        });
        entry << QStringLiteral(" ") << field_or(source, "publisher", QStringLiteral("Unknown publisher"))
              << QStringLiteral(".");
    } else if (type == QLatin1String("chapter")) {
        open_entry(entry, block, year_text(source, language, year_suffix), [&] { title_then(entry, plain_title(source)); });
        // Builds the "In ..." group from what is there. Editor A. Smith, container Handbook and
        // pages 12-20 give "In A. Smith (Ed.), Handbook (pp. 12-20)." in English.
        const QString editors = editor_part(source, language);
        QStringList in_parts;
        if (!editors.isEmpty())
            in_parts << editors;
        if (!container.isEmpty())
            in_parts << container;
        QString in_part;
        if (!in_parts.isEmpty())
            in_part = rule("in_label", language) + QStringLiteral(" ") + in_parts.join(QStringLiteral(", "));
        // The pages stand in parentheses after the container, or alone when there is neither
        // editor nor container; in that case no "In" is printed.
        if (!pages.isEmpty())
            in_part += (in_part.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("(")
                       + rule("pages_abbr", language) + QStringLiteral(" ") + pages + QStringLiteral(")");
        if (!in_part.isEmpty())
            entry << QStringLiteral(" ") << in_part << QStringLiteral(".");
        entry << QStringLiteral(" ") << field_or(source, "publisher", QStringLiteral("Unknown publisher"))
              << QStringLiteral(".");
    } else if (type == QLatin1String("thesis")) {
        // Writes its own full stop instead of using title_then, because the bracketed thesis type
        // belongs before it: "Title [Master's thesis].".
        open_entry(entry, block, year_text(source, language, year_suffix), [&] {
            entry << plain_title(source) << QStringLiteral(" [")
                  << field_or(source, "thesis_type", QStringLiteral("Master's thesis")) << QStringLiteral("].");
        });
        entry << QStringLiteral(" ") << field_or(source, "publisher", QStringLiteral("Unknown university"))
              << QStringLiteral(".");
    } else if (type == QLatin1String("conference")) {
        open_entry(entry, block, year_text(source, language, year_suffix), [&] { title_then(entry, plain_title(source)); });
        QString proceedings = container;
        // "Conference on Testing" becomes "Conference on Testing Proceedings", while "Proceedings
        // of the Conference on Testing" stays as it is. An empty name gets nothing added, so the
        // word doesn't stand alone.
        if (!proceedings.isEmpty() && !names_proceedings(proceedings))
            proceedings += QStringLiteral(" Proceedings");
        if (!pages.isEmpty())
            proceedings += (proceedings.isEmpty() ? QString() : QStringLiteral(", ")) + pages;
        if (!proceedings.isEmpty())
            entry << QStringLiteral(" ") << proceedings << QStringLiteral(".");
    } else if (type == QLatin1String("website")) {
        // Websites and newspapers are dated to the day where the record allows it; the other
        // layouts print the year alone.
        open_entry(entry, block, full_date_text(source, language, year_suffix),
                   [&] { title_then(entry, plain_title(source)); });
        if (!container.isEmpty())
            entry << QStringLiteral(" ") << container << QStringLiteral(".");
        const QString url = text::strip(text_field(source, "url"));
        // No full stop is put after the address, where it could be read as part of it.
        if (!url.isEmpty())
            entry << QStringLiteral(" ") << url;
        const QString accessed = text::strip(text_field(source, "accessed_date"));
        if (!accessed.isEmpty())
            entry << QStringLiteral(" ") << rule("retrieved_label", language) << QStringLiteral(" ") << accessed;
    } else if (type == QLatin1String("newspaper")) {
        open_entry(entry, block, full_date_text(source, language, year_suffix),
                   [&] { title_then(entry, plain_title(source)); });
        // The comma is written only between two present parts, so a newspaper without pages, or
        // pages without a newspaper, leaves no loose separator.
        const QString paper = container + (!container.isEmpty() && !pages.isEmpty() ? QStringLiteral(", ") : QString())
                              + pages;
        if (!paper.isEmpty())
            entry << QStringLiteral(" ") << paper << QStringLiteral(".");
    } else if (type == QLatin1String("encyclopedia")) {
        open_entry(entry, block, year_text(source, language, year_suffix), [&] { title_then(entry, plain_title(source)); });
        if (!container.isEmpty())
            entry << QStringLiteral(" ") << rule("in_label", language) << QStringLiteral(" ") << container
                  << QStringLiteral(".");
        entry << QStringLiteral(" ") << field_or(source, "publisher", QStringLiteral("Unknown publisher"))
              << QStringLiteral(".");
    } else {
        // A report is laid out like an article but was never part of a journal.
        journal_entry(entry, source, block, year_text(source, language, year_suffix), language, own_language,
                      type != QLatin1String("report"));
    }
    // Runs on the finished text because punctuation from neighbouring pieces only meets once they
    // are joined. In the rich form that text already contains tags and escaped characters, which a
    // change to this step must leave intact.
    return common::close_up_after_marks(entry.text());
}

// A passage over several pages ("22–23") is cited with "pp.".
bool cites_page_range(const QString& page)
{
    // Only an en dash counts, so the caller must pass a range in that form: "22–23" gives "pp.",
    // while "22-23" with a hyphen gives "p.".
    return page.contains(QChar(0x2013));
}

} // namespace

// ---- Public operations --------------------------------------------------------------------------

QString APA7Engine::format_inline(const SourceRecord& source, const QString& page, const QString& year_suffix)
{
    // Called outside the try block on purpose: its errors must reach the caller, whereas inside
    // they would be caught and replaced by the fall-back.
    rules_document();
    try {
        const QString language = citation_language(source);
        const QString year = year_text(source, language, year_suffix);
        const std::vector<Author> authors = read_authors(source);
        // In English one author gives "(Smith, 2020)", two give "(Smith & Jones, 2020)" and three
        // or more give "(Smith et al., 2020)". Without authors the short title stands in quotation
        // marks.
        QString author_part;
        if (authors.empty())
            author_part = QLatin1Char('"') + short_title(source) + QLatin1Char('"');
        else if (authors.size() == 1)
            author_part = surname(authors[0]);
        else if (authors.size() == 2)
            author_part = surname(authors[0]) + QLatin1Char(' ') + rule("and_connector", language) + QLatin1Char(' ')
                          + surname(authors[1]);
        else
            author_part = surname(authors[0]) + QLatin1Char(' ') + rule("and_others", language);
        QString out = QLatin1Char('(') + author_part + QStringLiteral(", ") + year;
        if (!page.isEmpty())
            out += QStringLiteral(", ") + rule(cites_page_range(page) ? "pages_abbr" : "page_abbr", language)
                   + QLatin1Char(' ') + page;
        return out + QLatin1Char(')');
    } catch (...) {
        log_failure(QStringLiteral("APA7 inline citation generation failed."));
    }
    // The fall-back names the work by its title even if the authors could be read, and uses fixed
    // English page labels, so it depends on no further rule lookup: ("Some title", 2020, p. 5).
    QString out = QStringLiteral("(\"") + safe_short_title(source) + QStringLiteral("\", ")
                  + safe_year_text(source, year_suffix);
    if (!page.isEmpty())
        out += (cites_page_range(page) ? QStringLiteral(", pp. ") : QStringLiteral(", p. ")) + page;
    return out + QLatin1Char(')');
}

QString APA7Engine::format_bibliography(const SourceRecord& source, const QString& year_suffix, bool rich)
{
    // Kept outside the try block so that a missing or faulty rule file is reported to the caller
    // and not hidden behind the short fall-back.
    rules_document();
    try {
        return bibliography_entry(source, year_suffix, rich);
    } catch (...) {
        log_failure(QStringLiteral("APA7 bibliography generation failed."));
    }
    // The rich form is HTML: the fall-back's texts are escaped like those of any entry.
    const QString fallback = safe_short_title(source) + QStringLiteral(". ") + safe_year_text(source, year_suffix)
                             + QLatin1Char('.');
    return rich ? text::html_escape(fallback) : fallback;
}

QString APA7Engine::format_bibliography_html(const SourceRecord& source, const QString& year_suffix)
{
    return format_bibliography(source, year_suffix, true);
}

QString APA7Engine::format_footnote(const SourceRecord& source, const QString& year_suffix)
{
    // As in the other two operations, rule errors must leave the function, so this stands before
    // the try block.
    rules_document();
    try {
        const QString language = citation_language(source);
        const std::vector<Author> authors = read_authors(source);
        // Only the first author is named, however many there are.
        const QString who = authors.empty() ? short_title(source) : surname(authors[0]);
        return QStringLiteral("See: ") + who + QStringLiteral(" (") + year_text(source, language, year_suffix)
               + QStringLiteral("). ") + _sentence_case_title(text_field(source, "title"), source_language(source))
               + QLatin1Char('.');
    } catch (...) {
        log_failure(QStringLiteral("APA7 footnote generation failed."));
    }
    return QStringLiteral("See: ") + safe_short_title(source) + QLatin1Char('.');
}

QString APA7Engine::normalize_translation_for_bibliography(const QString& translation, const QString& citation_language)
{
    // Here citation_language is the parameter, which hides the helper function of the same name.
    const QString language = normalize_language(citation_language);
    // A blank translation gives empty text and doesn't reach the casing step.
    if (text::strip(translation).isEmpty())
        return {};
    return _sentence_case_title(translation, language);
}

// Adds the translated title in brackets when the work's language differs from the citation's: a
// German work cited in English can read "Die Stadt [The city]". In every other case the cleaned
// title is returned alone.
QString APA7Engine::_translated_work_title(const SourceRecord& source, const QString& title)
{
    QString work_title = text::strip(title);
    if (work_title.isEmpty())
        work_title = UNTITLED_SOURCE;
    // Cleaned before the translation is added, so the clean-up sees the title alone and can't
    // touch the brackets written at the end.
    work_title = _clean_bracket_artifacts(work_title);
    const QString language = citation_language(source);
    if (source_language(source) == language)
        return work_title;
    const QString translation = text::strip(text_field(source, "title_translation"));
    if (translation.isEmpty())
        return work_title;
    // A translation into some third language wouldn't help the reader of this citation, so it is
    // left out.
    if (normalize_language(text_field(source, "title_translation_language"), language) != language)
        return work_title;
    return work_title + QStringLiteral(" [") + normalize_translation_for_bibliography(translation, language)
           + QLatin1Char(']');
}

} // namespace velmoran::formats
