/*
 * Builds in-text citations, bibliography entries and footnotes in MLA style from a JSON source
 * record. Each public formatting operation runs inside guarded, which logs a failure and answers
 * with a short title instead of throwing. A Context carries the record, its two languages and the
 * rich flag: the citation language picks labels and month names, the source language steers title
 * casing. entry_for chooses the layout by source type from element helpers whose results are
 * already escaped, so escaping them again would garble rich output. Casing works on lowered text
 * and restores protected words from a map built beforehand from the original.
 */
#include "formats/mla9.h"

#include "core/language_support.h"
#include "core/log.h"
#include "formats/common.h"
#include "formats/engine_library.h"
#include "util/errors.h"
#include "util/text.h"

#include <QDate>
#include <QRegularExpression>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

namespace velmoran::formats {

namespace {

const Logger mla9_log(QStringLiteral("formats.mla9"));

// With this option the classes for word characters and digits and the word boundary follow
// Unicode, so a letter such as ş or ü does not split a word.
constexpr auto UCP = QRegularExpression::UseUnicodePropertiesOption;
// Patterns are kept per thread (thread_local): a QRegularExpression is only reentrant, and the
// engine is called from the GUI thread and the citation updater at once.

// The shared white-space predicate as a regular-expression class body, so that patterns agree
// with text::is_space (PCRE's \s leaves out U+001C-U+001F).
const QString WS = QStringLiteral("\\x{09}-\\x{0D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
                                  "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}");

// Also the last resort of guarded when even the fallback throws, so returning it must not depend
// on the record or the rule table.
const QString UNTITLED = QStringLiteral("Untitled source");
// Printed for a person object whose two name parts are both blank; such a person still counts as
// an author.
const QString UNKNOWN = QStringLiteral("Unknown");

// ---- Languages -------------------------------------------------------------------------------

// Unlike the shared language rule of the other engines, "other" stays "other" here.
QString normalize_language(const QString& value)
{
    return normalize_citation_language(value, QStringLiteral("en"), SUPPORTED_CITATION_LANGUAGES);
}

// ---- Rule table ------------------------------------------------------------------------------

struct RuleDefault {
    const char* name;
    // Printed when the table holds no text for the requested language.
    const char* english;
    // When the whole rule is absent from the table, true makes the lookup throw and false prints
    // the English text.
    bool required;
};

// Every name handed to rule must have a row here, because the lookup asserts that it found one. A
// new label starts with a row in this table.
constexpr std::array<RuleDefault, 9> RULES{{
    {"and_connector", "and", true},
    {"and_others", "et al.", true},
    {"no_date", "n.d.", true},
    {"page_abbr", "p.", true},
    {"pages_abbr", "pp.", true},
    {"editor_abbr", "edited by", true},
    {"accessed_label", "Accessed", false},
    {"volume_abbr", "vol.", false},
    {"issue_abbr", "no.", false},
}};

const QString RULES_FILE = QStringLiteral("mla9_rules.json");

// Read once with the engine library's other data files; throws when the library did not load.
const json::Json& rule_table()
{
    return rule_file(RULES_FILE);
}

// The text of a rule in a citation language. A required rule missing from the table is a failure
// of the operation that reads it; the English text stands in for a missing language.
QString rule(const char* name, const QString& language)
{
    const RuleDefault* spec = nullptr;
    for (const RuleDefault& candidate : RULES) {
        if (qstrcmp(candidate.name, name) == 0)
            spec = &candidate;
    }
    Q_ASSERT(spec);
    const json::Json& table = rule_table();
    const auto found = table.find(name);
    if (found == table.end()) {
        if (spec->required)
            throw Error(QStringLiteral("The MLA 9 rule table has no rule %1").arg(QLatin1String(name)));
        return QString::fromUtf8(spec->english);
    }
    // A rule that is not an object, or that has no text under this language code, falls through to
    // English. For example, a "no_date" rule without an entry for the language prints "n.d.".
    if (found->is_object()) {
        const auto text = found->find(json::to_utf8(language));
        if (text != found->end() && text->is_string())
            return json::to_qstring(text->get<std::string>());
    }
    return QString::fromUtf8(spec->english);
}

// ---- Months ----------------------------------------------------------------------------------

struct MonthRow {
    const char* language;
    // January is at index 0, so a calendar month is looked up one place lower.
    std::array<const char*, 12> names;
};

// By citation language; "other" and languages without a row use the English names.
const std::array<MonthRow, 8> MONTH_ABBR{{
    {"en", {"Jan.", "Feb.", "Mar.", "Apr.", "May", "June", "July", "Aug.", "Sept.", "Oct.", "Nov.", "Dec."}},
    {"tr", {"Oca.", "Şub.", "Mar.", "Nis.", "May.", "Haz.", "Tem.", "Ağu.", "Eyl.", "Eki.", "Kas.", "Ara."}},
    {"es", {"ene.", "feb.", "mar.", "abr.", "may.", "jun.", "jul.", "ago.", "sept.", "oct.", "nov.", "dic."}},
    {"de", {"Jan.", "Feb.", "März", "Apr.", "Mai", "Juni", "Juli", "Aug.", "Sept.", "Okt.", "Nov.", "Dez."}},
    {"fr", {"janv.", "févr.", "mars", "avr.", "mai", "juin", "juil.", "août", "sept.", "oct.", "nov.", "déc."}},
    {"ru", {"янв.", "февр.", "мар.", "апр.", "мая", "июн.", "июл.", "авг.", "сент.", "окт.", "нояб.", "дек."}},
    {"ja", {"1月", "2月", "3月", "4月", "5月", "6月", "7月", "8月", "9月", "10月", "11月", "12月"}},
    {"zh", {"1月", "2月", "3月", "4月", "5月", "6月", "7月", "8月", "9月", "10月", "11月", "12月"}},
}};

QString month_abbreviation(int month, const QString& language)
{
    // Starting on the English row makes it the answer when the loop matches nothing.
    const MonthRow* row = &MONTH_ABBR[0];
    for (const MonthRow& candidate : MONTH_ABBR) {
        if (language == QLatin1String(candidate.language))
            row = &candidate;
    }
    // The month must lie between 1 and 12; at() throws for anything else. The caller takes it from
    // a valid QDate, so the range holds there.
    return QString::fromUtf8(row->names.at(static_cast<size_t>(month - 1)));
}

// ---- Source values ---------------------------------------------------------------------------

// A value of the source record as text, the way loosely typed rows are read: absent, null and
// false-like values (0, "", [], {}) are empty, numbers print as numbers.
QString as_text(const json::Json& value)
{
    // Text comes back unstripped, even when it consists of blanks; callers strip it where blanks
    // must count as absent.
    switch (value.type()) {
    case json::Json::value_t::string:
        return json::to_qstring(value.get<std::string>());
    case json::Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QString();
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
        return value == 0 ? QString() : QString::fromStdString(value.dump());
    case json::Json::value_t::number_float:
        return value.get<double>() == 0.0 ? QString() : QString::fromStdString(json::format_double(value.get<double>()));
    case json::Json::value_t::array:
    case json::Json::value_t::object:
        return value.empty() ? QString() : QString::fromStdString(json::dump(value));
    default:
        return QString();
    }
}

QString field(const json::Json& source, const char* key)
{
    const auto found = source.find(key);
    return found == source.end() ? QString() : as_text(*found);
}

// Both parts are filled by position in people_of and normalized, so swapping the two fields would
// silently swap surnames and first names.
struct Person {
    QString last;
    QString first;
};

QList<Person> people_of(const json::Json& source)
{
    QList<Person> people;
    const auto found = source.find("authors");
    if (found == source.end())
        return people;
    json::Json list;
    // The authors may be stored as a JSON array or as text that contains one. Text that does not
    // parse yields no people, so the entry opens with its title instead of failing as a whole.
    if (found->is_string()) {
        try {
            list = json::parse(QByteArray::fromStdString(found->get<std::string>()));
        } catch (const Error&) {
            return people;
        }
    } else {
        list = *found;
    }
    if (!list.is_array())
        return people;
    // Items that are not objects are skipped. An object with blank names is kept and affects the
    // count, so two named authors and a blank one are cited as three.
    for (const json::Json& item : list) {
        if (!item.is_object())
            continue;
        people.append({text::strip(field(item, "last")), text::strip(field(item, "first"))});
    }
    return people;
}

QString language_field(const json::Json& source, const char* key)
{
    // The specific key wins; a record that leaves it blank falls back to its general "language"
    // field before the code is normalized.
    QString value = field(source, key);
    if (text::strip(value).isEmpty())
        value = field(source, "language");
    return normalize_language(value);
}

// Everything one entry needs besides the record itself.
struct Context {
    // Held by reference, so a context must not outlive the record it was made from.
    const json::Json& source;
    QString citation_language;
    QString source_language;
    bool rich = false;

    QString escaped(const QString& value) const { return rich ? text::html_escape(value) : value; }
    // The qualified name is needed because this member hides the free function. Use this one for
    // text placed directly, and the free one where the assembled text is escaped later.
    QString rule(const char* name) const { return escaped(formats::rule(name, citation_language)); }
};

Context context_of(const json::Json& source, bool rich)
{
    // Inside guarded this throw leads to the fallback, which gives the untitled text for a value
    // that is not an object.
    if (!source.is_object())
        throw Error(QStringLiteral("The source record is not an object"));
    return {source, language_field(source, "citation_language"), language_field(source, "source_language"), rich};
}

// ---- Names -----------------------------------------------------------------------------------

Person normalized(const Person& person)
{
    return {MLA9Engine::_normalize_person_part(person.last), MLA9Engine::_normalize_person_part(person.first)};
}

// An author entered as one name is an organisation or a mononym: printed whole, never inverted.
std::optional<QString> one_part_name(const Person& raw)
{
    const QString last = text::strip(raw.last);
    const QString first = text::strip(raw.first);
    // Equal answers mean that both parts are filled or both are blank; neither is a one-part name.
    // Past this line exactly one part has text, whichever field it was entered in.
    if (last.isEmpty() == first.isEmpty())
        return std::nullopt;
    const QString name = last.isEmpty() ? first : last;
    // A single word that the shared check accepts as deliberately capitalised stays as written;
    // other names go through the usual repair of all-capital spelling.
    return common::is_capitalised_one_word_name(name) ? name : MLA9Engine::_normalize_person_part(name);
}

QString surname(const Person& raw)
{
    // A one-part name is returned whole, so an organisation is cited by its full name. After this
    // check both parts are present or both are blank.
    if (const auto whole = one_part_name(raw))
        return *whole;
    const Person person = normalized(raw);
    if (!person.last.isEmpty())
        return person.last;
    if (!person.first.isEmpty())
        return person.first;
    return UNKNOWN;
}

QString full_name(const Person& raw, bool inverted)
{
    if (const auto whole = one_part_name(raw))
        return *whole;
    const Person person = normalized(raw);
    if (person.last.isEmpty() && person.first.isEmpty())
        return UNKNOWN;
    // Chinese and Japanese names are written family name first, without a separator.
    if (MLA9Engine::_contains_cjk(person.last + person.first))
        return person.last + person.first;
    // With the last name "Doe" and the first name "Jane", the inverted form is "Doe, Jane" and the
    // other is "Jane Doe". Entries invert only the first person; footnotes invert none.
    if (!person.last.isEmpty() && !person.first.isEmpty())
        return inverted ? person.last + QStringLiteral(", ") + person.first
                        : person.first + QLatin1Char(' ') + person.last;
    return person.last.isEmpty() ? person.first : person.last;
}

QString ensure_terminal_period(const QString& value)
{
    const QString trimmed = text::strip(value);
    if (trimmed.isEmpty())
        return UNKNOWN + QLatin1Char('.');
    // "Doe, Jane, et al." already ends in a period and stays as it is. The ideographic full stop
    // (U+3002) counts as an ending as well.
    if (trimmed.endsWith(QLatin1Char('.')) || trimmed.endsWith(QChar(0x3002)))
        return trimmed;
    return trimmed + QLatin1Char('.');
}

QString bibliography_author_block(const Context& context, const QList<Person>& people)
{
    QString block;
    // The list must not be empty, since every branch reads its first person; the callers test that
    // beforehand. Three or more people are shortened to the first one and the "and others" label.
    if (people.size() == 1) {
        block = full_name(people[0], true);
    } else if (people.size() == 2) {
        // The unescaped rule text is read here because the whole block is escaped once at the end.
        const QString connector = rule("and_connector", context.citation_language);
        // Only the English connector takes a comma before it: "Doe, Jane, and John Roe". With the
        // Turkish "ve" the same pair reads "Doe, Jane ve John Roe".
        const QString joiner = connector == u"and" ? QStringLiteral(", and ") : QLatin1Char(' ') + connector + QLatin1Char(' ');
        block = full_name(people[0], true) + joiner + full_name(people[1], false);
    } else {
        block = full_name(people[0], true) + QStringLiteral(", ") + rule("and_others", context.citation_language);
    }
    return context.escaped(ensure_terminal_period(block));
}

// ---- Elements --------------------------------------------------------------------------------

QString italic(const Context& context, const QString& value)
{
    // The value must be unescaped, as cleaning and escaping both happen here. The tags or
    // asterisks are added afterwards and stay intact.
    const QString body = context.escaped(MLA9Engine::_clean_bracket_artifacts(value));
    return context.rich ? QStringLiteral("<i>") + body + QStringLiteral("</i>")
                        : QLatin1Char('*') + body + QLatin1Char('*');
}

QString year_element(const Context& context)
{
    // The year is free text and is printed as stored; only a blank one is replaced by the "no
    // date" label.
    const QString year = text::strip(field(context.source, "year"));
    return year.isEmpty() ? context.rule("no_date") : context.escaped(year);
}

QString title_element(const Context& context)
{
    const QString title = MLA9Engine::_source_title_for_bibliography(field(context.source, "title"),
                                                                     context.source_language);
    return context.escaped(title.isEmpty() ? UNTITLED : title);
}

// The italic container followed by `separator`; nothing at all when no container is stored, so
// that no invented name stands in for it and its punctuation goes with it.
QString container_then(const Context& context, const QString& separator)
{
    const QString container =
        MLA9Engine::_title_case_if_all_caps(field(context.source, "journal"), context.source_language);
    if (container.isEmpty())
        return QString();
    return italic(context, container) + separator;
}

QString stored_or(const Context& context, const char* key, const QString& fallback)
{
    // The replacement goes through the same escaping as a stored value, so callers pass it as
    // plain text.
    const QString value = text::strip(field(context.source, key));
    return context.escaped(value.isEmpty() ? fallback : value);
}

bool is_dash(QChar c)
{
    return c == QLatin1Char('-') || c == QChar(0x2013) || c == QChar(0x2014);
}

QString normalize_page_range(const QString& pages, bool* range = nullptr)
{
    return common::join_page_ranges(text::strip(pages), QStringLiteral("-\u2013\u2014"), true, range);
}

// The single number of a range whose two ends are equal ("7–7"), else nothing.
std::optional<QString> collapsed_range(const QString& normalized)
{
    thread_local const QRegularExpression range(QStringLiteral("^(\\d+)\\x{2013}(\\d+)$"), UCP);
    const QRegularExpressionMatch match = range.match(normalized);
    if (!match.hasMatch())
        return std::nullopt;
    // The ends are compared as numbers but the first is returned as written, so "07–7" gives "07".
    // If either side does not parse, the range is left alone.
    const auto first = text::parse_int(match.captured(1));
    const auto second = text::parse_int(match.captured(2));
    if (first && second && *first == *second)
        return match.captured(1);
    return std::nullopt;
}

bool all_digits(const QString& value)
{
    // Without this test the loop would accept an empty text as digits.
    if (value.isEmpty())
        return false;
    for (const char32_t c : text::to_code_points(value)) {
        if (!u_isdigit(static_cast<UChar32>(c)))
            return false;
    }
    return true;
}

// "p. 7", "pp. 45–67": nothing when no pages are stored. Only the sides of a real range are joined
// by an en dash and take "pp."; an article identifier such as e0123-4 is one page label.
QString page_element(const Context& context)
{
    bool range = false;
    const QString normalized = normalize_page_range(field(context.source, "pages"), &range);
    if (normalized.isEmpty())
        return QString();
    const std::optional<QString> single = collapsed_range(normalized);
    // Pages "45-67" become "45–67" with the range flag set and take "pp."; "7-7" collapses to a
    // single "7" and takes "p."; "12" is no range and takes "p." too.
    const QString shown = single.value_or(normalized);
    const char* prefix = "page_abbr";
    if (!single && !all_digits(normalized) && range)
        prefix = "pages_abbr";
    return context.rule(prefix) + QLatin1Char(' ') + context.escaped(shown);
}

// A date and how much of it is known.
struct KnownDate {
    enum class Precision { Day, Month, Year };
    // Parts that are not known are filled with 1, so "2021-03" is held as 1 March 2021. The
    // precision has to be checked before the day or month is printed.
    QDate date;
    Precision precision;
};

std::optional<KnownDate> parse_date(const QString& value)
{
    // The back-reference demands the same separator twice: "2021-3-4" and "2021/3/4" match,
    // "2021-3/4" does not and is later printed as it stands.
    thread_local const QRegularExpression full(QStringLiteral("^([0-9]{4})([-/])([0-9]{1,2})\\2([0-9]{1,2})$"));
    thread_local const QRegularExpression month(QStringLiteral("^([0-9]{4})[-/]([0-9]{1,2})$"));
    thread_local const QRegularExpression year(QStringLiteral("^([0-9]{4})$"));
    QRegularExpressionMatch match = full.match(value);
    if (match.hasMatch()) {
        const QDate date(match.captured(1).toInt(), match.captured(3).toInt(), match.captured(4).toInt());
        // The pattern admits impossible dates such as 2021-02-30. They fail here, match neither of
        // the shorter anchored patterns, and end up as no date at all.
        if (date.isValid() && date.year() >= 1)
            return KnownDate{date, KnownDate::Precision::Day};
    }
    match = month.match(value);
    if (match.hasMatch()) {
        const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), 1);
        if (date.isValid() && date.year() >= 1)
            return KnownDate{date, KnownDate::Precision::Month};
    }
    match = year.match(value);
    if (match.hasMatch()) {
        const QDate date(match.captured(1).toInt(), 1, 1);
        if (date.isValid() && date.year() >= 1)
            return KnownDate{date, KnownDate::Precision::Year};
    }
    return std::nullopt;
}

// "1 Mar. 2021", "Mar. 2021" for 2021-03 and "2021" for a year alone: no day or month is invented.
// A text that is no date is printed as it stands.
QString mla_date(const Context& context, const char* key)
{
    const QString value = text::strip(field(context.source, key));
    if (value.isEmpty())
        return QString();
    const std::optional<KnownDate> known = parse_date(value);
    if (!known)
        return context.escaped(value);
    const QDate& date = known->date;
    // The lookup is valid for a year alone as well, because such a date holds month 1; the name is
    // just not used then.
    const QString month = month_abbreviation(date.month(), context.citation_language);
    switch (known->precision) {
    case KnownDate::Precision::Year:
        return context.escaped(QString::number(date.year()));
    case KnownDate::Precision::Month:
        return context.escaped(QStringLiteral("%1 %2").arg(month).arg(date.year()));
    case KnownDate::Precision::Day:
        break;
    }
    return context.escaped(QStringLiteral("%1 %2 %3").arg(date.day()).arg(month).arg(date.year()));
}

QString normalize_external_locator(const QString& value)
{
    thread_local const QRegularExpression scheme(QStringLiteral("^https?://"), QRegularExpression::CaseInsensitiveOption);
    // Trailing periods are removed because the website layout adds its own. The scheme is dropped
    // last, leaving host and path in their stored spelling.
    QString link = text::strip(value);
    while (link.endsWith(QLatin1Char('.')))
        link.chop(1);
    link.remove(scheme);
    return link;
}

QString doi_link(const QString& value)
{
    const QString host = QString::fromLatin1(DOI_RESOLVER_HOST);
    // The pattern is anchored at the host, which works only because the scheme has been removed
    // first. It also covers the older "dx." host and ignores case.
    thread_local const QRegularExpression resolver(
        QStringLiteral("^(?:dx\\.)?%1/").arg(QRegularExpression::escape(host)), QRegularExpression::CaseInsensitiveOption);
    QString link = normalize_external_locator(value);
    if (link.isEmpty())
        return link;
    // Any accepted spelling of the resolver is first rewritten to one host. A bare identifier such
    // as "10.1000/182" does not match and gets the host prepended below, so both forms end up
    // alike.
    link.replace(resolver, host + QLatin1Char('/'));
    if (!text::casefold(link).startsWith(text::casefold(host + QLatin1Char('/'))))
        link.prepend(host + QLatin1Char('/'));
    return link;
}

// ---- Entries ---------------------------------------------------------------------------------

QString source_type(const json::Json& source)
{
    const auto found = source.find("source_type");
    // Absent, null and zero-like values mean a journal article. A value with content that is not
    // text, such as 5, throws instead of being given a layout by chance.
    if (found == source.end() || as_text(*found).isEmpty())
        return QStringLiteral("journal");
    if (!found->is_string())
        throw Error(QStringLiteral("The source type is not text"));
    const QString type = text::lower(text::strip(json::to_qstring(found->get<std::string>())));
    return type.isEmpty() ? QStringLiteral("journal") : type;
}

QString quoted_title(const Context& context)
{
    // The title arrives escaped and the quotation marks are added around it, so they appear as
    // plain characters in rich output too. The period sits inside them.
    return QLatin1Char('"') + title_element(context) + QStringLiteral(".\"");
}

// ", P." with pages, "." without.
QString pages_tail(const Context& context)
{
    const QString pages = page_element(context);
    return pages.isEmpty() ? QStringLiteral(".") : QStringLiteral(", ") + pages + QLatin1Char('.');
}

// The year element may itself end in a period ("n.d."); the period that closes the element after
// it is then not printed twice.
QString without_double_period(const QString& head, const QString& tail)
{
    // "n.d." followed by "." gives "n.d.", not "n.d..". A tail that starts with a comma, such as
    // ", p. 7.", leaves the label's period in place.
    if (tail.startsWith(QLatin1Char('.')) && head.endsWith(QLatin1Char('.')))
        return head + tail.mid(1);
    return head + tail;
}

QString year_then(const Context& context, const QString& tail)
{
    return without_double_period(year_element(context), tail);
}

QString journal_entry(const Context& context, const QString& head)
{
    // A report is laid out like an article but was never part of a journal.
    const bool report = source_type(context.source) == u"report";
    // The separator travels with the container, so an article without one goes from its title
    // straight to the volume, issue or year.
    QString entry = head + quoted_title(context) + QLatin1Char(' ') +
                    (report ? QString() : container_then(context, QStringLiteral(", ")));
    // Volume and issue belong to the journal: a report's form does not offer them, so a value a
    // guess or a lookup left there is not the user's.
    const QString volume = report ? QString() : text::strip(field(context.source, "volume"));
    if (!volume.isEmpty())
        entry += context.rule("volume_abbr") + QLatin1Char(' ') + context.escaped(volume) + QStringLiteral(", ");
    const QString issue = report ? QString() : text::strip(field(context.source, "issue"));
    if (!issue.isEmpty())
        entry += context.rule("issue_abbr") + QLatin1Char(' ') + context.escaped(issue) + QStringLiteral(", ");
    entry += year_then(context, pages_tail(context));
    // The DOI is preferred and the URL is read only when no DOI is stored. The link comes after
    // the period that closes the year and pages.
    QString link = doi_link(field(context.source, "doi"));
    if (link.isEmpty())
        link = normalize_external_locator(field(context.source, "url"));
    if (!link.isEmpty())
        entry += QLatin1Char(' ') + context.escaped(link);
    return entry;
}

QString italic_title(const Context& context)
{
    // The title is fetched unescaped here instead of through title_element, because italic does
    // the escaping.
    const QString title = MLA9Engine::_source_title_for_bibliography(field(context.source, "title"),
                                                                     context.source_language);
    return italic(context, title.isEmpty() ? UNTITLED : title);
}

// Lays out one bibliography entry. The type must be lower case, as source_type returns it; reports
// and any type not tested below share the journal layout. Each branch relies on its last piece to
// close the entry with a period.
QString entry_for(const Context& context, const QString& type, const QList<Person>& people)
{
    if (type == u"encyclopedia") {
        // Stored authors of an entry are named; without them the entry begins with its title.
        const QString author = people.isEmpty() ? QString() : bibliography_author_block(context, people) + QLatin1Char(' ');
        return author + quoted_title(context) + QLatin1Char(' ') + container_then(context, QStringLiteral(", ")) +
               stored_or(context, "publisher", QStringLiteral("Publisher")) + QStringLiteral(", ") +
               year_then(context, pages_tail(context));
    }

    // A work without people opens with its whole title: nothing stands in the author's place.
    const QString head = people.isEmpty() ? QString() : bibliography_author_block(context, people) + QLatin1Char(' ');
    if (type == u"book") {
        QString book;
        // Chinese and Japanese books put their titles in the title brackets of those languages
        // instead of italics. The source's language decides, whatever language the citation is
        // written in.
        if (context.source_language == u"zh")
            book = QChar(0x300A) + title_element(context) + QChar(0x300B);
        else if (context.source_language == u"ja")
            book = QChar(0x300E) + title_element(context) + QChar(0x300F);
        else
            book = italic_title(context);
        return head + book + QStringLiteral(". ") +
               stored_or(context, "publisher", QStringLiteral("Publisher")) + QStringLiteral(", ") +
               year_then(context, QStringLiteral("."));
    }
    if (type == u"chapter") {
        // The chapter title is quoted and the book that contains it is italic; the editor follows
        // as one stored text, since this field is not split into people.
        QString entry = head + quoted_title(context) + QLatin1Char(' ') +
                        container_then(context, QStringLiteral(", "));
        const QString editor = text::strip(field(context.source, "editor"));
        if (!editor.isEmpty())
            entry += context.rule("editor_abbr") + QLatin1Char(' ') + context.escaped(editor) + QStringLiteral(", ");
        return entry + stored_or(context, "publisher", QStringLiteral("Publisher")) + QStringLiteral(", ") +
               year_then(context, pages_tail(context));
    }
    if (type == u"thesis") {
        // Here the year comes before the institution. Its tail is a period and a blank, so "2020"
        // gives "2020. " while "n.d." gives "n.d. " without a doubled period.
        return head + italic_title(context) + QStringLiteral(". ") +
               year_then(context, QStringLiteral(". ")) + stored_or(context, "publisher", QStringLiteral("University Name")) +
               QStringLiteral(", ") + stored_or(context, "thesis_type", QStringLiteral("Master's thesis")) +
               QLatin1Char('.');
    }
    if (type == u"conference") {
        return head + quoted_title(context) + QLatin1Char(' ') +
               container_then(context, QStringLiteral(", ")) + year_then(context, pages_tail(context));
    }
    if (type == u"website") {
        QString entry = head + quoted_title(context);
        // Site name and publication date form one sentence. The period is added only when at least
        // one of them exists, so a page with neither goes from its title straight to the address.
        QString site = container_then(context, QString());
        const QString published = mla_date(context, "publication_date");
        if (!published.isEmpty())
            site += (site.isEmpty() ? QString() : QStringLiteral(", ")) + published;
        if (!site.isEmpty())
            entry += QLatin1Char(' ') + site + QLatin1Char('.');
        const QString url = normalize_external_locator(field(context.source, "url"));
        if (!url.isEmpty())
            entry += QLatin1Char(' ') + context.escaped(url) + QLatin1Char('.');
        // The date comes back already escaped and may be a stored text that is no date; either way
        // the label is printed only in front of something.
        const QString accessed = mla_date(context, "accessed_date");
        if (!accessed.isEmpty())
            entry += QLatin1Char(' ') + context.rule("accessed_label") + QLatin1Char(' ') + accessed + QLatin1Char('.');
        return entry;
    }
    if (type == u"newspaper") {
        // The full date is preferred and the year element is the fallback. Since that may be
        // "n.d.", the tail is attached through the check for double periods.
        QString date = mla_date(context, "publication_date");
        if (date.isEmpty())
            date = year_element(context);
        return head + quoted_title(context) + QLatin1Char(' ') +
               container_then(context, QStringLiteral(", ")) + without_double_period(date, pages_tail(context));
    }
    return journal_entry(context, head);
}

// ---- Failures --------------------------------------------------------------------------------

void report_failure(const char* message, const std::exception* failure) noexcept
{
    // A null failure stands for a thrown object that is not a std::exception. Logging may throw as
    // well, and an exception leaving a noexcept function would end the program.
    try {
        if (failure)
            mla9_log.exception(LogLevel::Error, QString::fromLatin1(message), *failure);
        else
            mla9_log.log(LogLevel::Error, QString::fromLatin1(message), QStringLiteral("unknown failure"));
    } catch (...) {
        // A failing log sink must not turn a fall-back into a raised failure.
    }
}

template <typename Work, typename Fallback>
QString guarded(const char* message, const Work& work, const Fallback& fallback) noexcept
{
    // Runs the work and returns its text. On any exception it logs the message and builds the
    // fallback, so the callers' noexcept promise does not depend on what the record or the rule
    // table contains.
    try {
        return work();
    } catch (const std::exception& e) {
        report_failure(message, &e);
    } catch (...) {
        report_failure(message, nullptr);
    }
    // The fallback reads the same record that may have caused the failure, so it needs a guard of
    // its own. Its failure is not logged.
    try {
        return fallback();
    } catch (...) {
        return UNTITLED;
    }
}

QString fallback_short_title(const json::Json& source)
{
    // field is called only for an object; anything else becomes an empty title, which _short_title
    // turns into the untitled text.
    return MLA9Engine::_short_title(source.is_object() ? field(source, "title") : QString());
}

QString quoted_short_title(const QString& short_title, const MLA9Engine::Page& page)
{
    QString citation = QStringLiteral("(\"") + short_title + QLatin1Char('"');
    if (page.has_value())
        citation += QLatin1Char(' ') + page.label();
    return citation + QLatin1Char(')');
}

// ---- Title and name tables -------------------------------------------------------------------

bool is_cased_upper(char32_t c)
{
    return u_isUUppercase(static_cast<UChar32>(c));
}

bool is_letter(char32_t c)
{
    return u_isalpha(static_cast<UChar32>(c));
}

bool has_turkish_letter(const QString& value)
{
    // One letter from this set is enough. It includes ç, ö and ü, which other languages use too.
    static const QString letters = QStringLiteral("ÇĞİÖŞÜçğıöşü");
    for (const QChar c : value) {
        if (letters.contains(c))
            return true;
    }
    return false;
}

QString first_code_point(const QString& value)
{
    return text::left(value, 1);
}

bool is_leading_mark(QChar c);
bool is_trailing_mark(QChar c);

MLA9Engine::AcronymMap protected_acronyms(const QString& value, const QString& language)
{
    // Collects words whose capitals must survive lower-casing, as a map from the casefolded word
    // to the form to print. It has to see the original text, because the capitals are gone once
    // the title is lowered. Later steps overwrite earlier ones for the same key, so a listed
    // acronym has the last word.
    thread_local const QRegularExpression pattern(QStringLiteral("\\b[A-Z]{2,}(?:-[0-9]+)?\\b"), UCP);
    thread_local const QRegularExpression word(QStringLiteral("[\\w]+(?:['\\x{2019}-][\\w]+)*"), UCP);
    MLA9Engine::AcronymMap acronyms;
    // Words whose own capitals carry meaning (NASA, mRNA, iPhone, McCarthy) keep them, unless the
    // whole title is in capitals and its capitals mean nothing.
    if (!common::is_all_capitals(value)) {
        auto words = word.globalMatch(value);
        while (words.hasNext()) {
            const QString kept = words.next().captured(0);
            if (!common::has_meaningful_case(kept))
                continue;
            // Two keys are stored because lookups use words from the lowered title. For a Turkish
            // "TİP", plain casefolding leaves a combining dot after the i, while the title's own
            // lower-casing gives "tip"; only the second key would be found.
            acronyms.insert(text::casefold(kept), kept);
            acronyms.insert(text::casefold(MLA9Engine::_lower_title_text(kept, language)), kept);
        }
    }
    // Codes and formulas ("W3C", "HTTP/1.1") and lone capitals ("I", "R") keep their form even in a
    // text stored in capitals.
    for (const QString& piece : text::split_whitespace(value)) {
        // Marks are trimmed with the same two tests that _title_case_words uses, so "(W3C)," is
        // stored under the very core that is looked up later.
        qsizetype from = 0;
        qsizetype to = piece.size();
        while (from < to && is_leading_mark(piece.at(from)))
            ++from;
        while (to > from && is_trailing_mark(piece.at(to - 1)))
            --to;
        const QString core = piece.mid(from, to - from);
        // Words joined by a slash keep the capitals they are written with ("Input/Output"): this
        // style's title case capitalises only a word's first letter.
        const bool slashed = core.contains(QLatin1Char('/'))
                             && std::any_of(core.begin(), core.end(), [](QChar c) { return c.isUpper(); });
        if (core.isEmpty()
            || !(common::keeps_written_case(core) || slashed || common::is_kept_capital_letter(core, language)))
            continue;
        acronyms.insert(text::casefold(core), core);
        acronyms.insert(text::casefold(MLA9Engine::_lower_title_text(core, language)), core);
    }
    // Unlike the first step, this one also runs on a title in capitals. Only listed acronyms pass,
    // so in "WHO GUIDELINES" the first word is protected and the second is not. The optional
    // digits let "COVID-19" match as a whole.
    auto matches = pattern.globalMatch(value);
    while (matches.hasNext()) {
        const QString match = matches.next().captured(0);
        const QString acronym = text::upper(match);
        if (!MLA9Engine::KNOWN_ACRONYMS.contains(acronym))
            continue;
        acronyms.insert(text::casefold(match), acronym);
        acronyms.insert(text::casefold(MLA9Engine::_lower_title_text(match, language)), acronym);
        if (language == u"tr") {
            // Lower-casing a text with Turkish letters turns the I of "AI" into a dotless ı.
            QString dotless = text::lower(match);
            dotless.replace(QLatin1Char('i'), QChar(0x0131));
            acronyms.insert(text::casefold(dotless), acronym);
        }
    }
    return acronyms;
}

bool is_leading_mark(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QChar(0x201C) || c == QChar(0x2018) ||
           c == QLatin1Char('(') || c == QLatin1Char('[');
}

bool is_trailing_mark(QChar c)
{
    static const QString marks = QStringLiteral(".,:;!?\"'\u201D\u2019)]");
    return marks.contains(c);
}

// The first letter after any opening marks in upper case, unless the first word's capitals carry
// meaning ("iPhone").
QString mla_raise_first_letter(const QString& value, const QString& language)
{
    // Blanks and opening marks are skipped, so a title that begins with a quotation mark has the
    // letter after it raised. A title that begins with a digit is returned unchanged.
    qsizetype at = 0;
    while (at < value.size() && (text::is_space(char32_t(value.at(at).unicode())) || is_leading_mark(value.at(at))))
        ++at;
    if (at >= value.size() || !is_letter(char32_t(value.at(at).unicode())))
        return value;
    const QString rest = value.mid(at);
    // Only the first word is tested; capitals further on have no influence on whether the first
    // letter is raised.
    if (common::has_meaningful_case(text::split_whitespace(rest).value(0)))
        return value;
    return value.left(at) + MLA9Engine::_capitalize_title_word(rest, language);
}

} // namespace

// ---- Normalisation ---------------------------------------------------------------------------

const QStringList MLA9Engine::KNOWN_ACRONYMS{
    QStringLiteral("COVID-19"), QStringLiteral("AI"),  QStringLiteral("EU"),  QStringLiteral("UN"),
    QStringLiteral("APA"),      QStringLiteral("DNA"), QStringLiteral("DOI"), QStringLiteral("HIV"),
    QStringLiteral("MLA"),      QStringLiteral("OCR"), QStringLiteral("PDF"), QStringLiteral("RNA"),
    QStringLiteral("URL"),      QStringLiteral("WHO"), QStringLiteral("STEM"), QStringLiteral("COVID"),
};

const QStringList& MLA9Engine::_title_small_words(const QString& language)
{
    // The words are compared exactly with text that is already lowered, so entries must be lower
    // case. The "other" row has to stay, since the fallback below dereferences it without a test.
    static const QHash<QString, QStringList> words{
        {QStringLiteral("en"), QStringList{"a", "an", "as", "at", "by", "in", "of", "on", "or", "to", "and", "but",
                                           "for", "nor", "the", "with", "during", "towards"}},
        {QStringLiteral("tr"), QStringList{"mü", "mı", "için", "yönelik", "da", "de", "mi", "mu", "ve", "ya", "ile",
                                           "dair", "veya"}},
        {QStringLiteral("es"), QStringList{"a", "e", "o", "y", "al", "de", "el", "en", "la", "un", "del", "las",
                                           "los", "por", "una", "para", "hacia", "durante"}},
        {QStringLiteral("de"), QStringList{"am", "an", "im", "in", "zu", "auf", "aus", "bei", "das", "dem", "den",
                                           "der", "des", "die", "ein", "mit", "und", "von", "eine", "oder"}},
        {QStringLiteral("fr"), QStringList{"a", "au", "de", "du", "en", "et", "la", "le", "ou", "un", "aux", "des",
                                           "les", "par", "une", "avec", "pour", "vers", "pendant"}},
        {QStringLiteral("other"), QStringList{"of", "or", "and", "the"}},
    };
    const auto found = words.constFind(language);
    return found != words.constEnd() ? *found : *words.constFind(QStringLiteral("other"));
}

QString MLA9Engine::_clean_bracket_artifacts(const QString& value)
{
    // Import leftovers such as "[n/a]" are replaced by a blank rather than by nothing, so
    // "Review[n/a]Part" does not run together as "ReviewPart". The collapse then removes doubled
    // blanks.
    thread_local const QRegularExpression placeholder(QStringLiteral("\\[(?:as|na|n/a|null|none)\\]"),
                                                QRegularExpression::CaseInsensitiveOption | UCP);
    QString cleaned = text::strip(value);
    cleaned.replace(placeholder, QStringLiteral(" "));
    return text::collapse_whitespace(cleaned);
}

QString MLA9Engine::_short_title(const QString& title)
{
    // The untitled text is needed twice: for an empty title, and for one such as "[null]" that has
    // no words left after cleaning. Otherwise up to four words are kept.
    const QString base = title.isEmpty() ? UNTITLED : title;
    const QStringList words = text::split_whitespace(_clean_bracket_artifacts(base));
    if (words.isEmpty())
        return UNTITLED;
    return words.mid(0, 4).join(QLatin1Char(' '));
}

bool MLA9Engine::_contains_cjk(const QString& value)
{
    for (const char32_t c : text::to_code_points(value)) {
        // The ranges are two blocks of Han ideographs, then hiragana and katakana. Korean Hangul
        // is not among them, so Korean names and titles follow the ordinary rules.
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x309F) ||
            (c >= 0x30A0 && c <= 0x30FF))
            return true;
    }
    return false;
}

QString MLA9Engine::_normalize_person_part(const QString& value)
{
    const QString part = text::strip(value);
    if (part.isEmpty() || _contains_cjk(part))
        return part;
    bool any_letter = false;
    for (const char32_t c : text::to_code_points(part)) {
        if (!is_letter(c))
            continue;
        any_letter = true;
        // A single letter that is not upper case proves that the spelling was chosen, so
        // "McDonald" and "van Dyke" come back unchanged. Only a part like "DOE" reaches the
        // conversion and becomes "Doe".
        if (!is_cased_upper(c))
            return part;
    }
    if (!any_letter)
        return part;
    // Lower-casing İ inside a word leaves a combining dot above the i.
    return text::title(part).replace(QStringLiteral("i\u0307"), QStringLiteral("i"));
}

bool MLA9Engine::_is_capitalized(const QString& value)
{
    // True for text entirely in capitals, or when at least 55 percent of its words start with one.
    // "The Origin of Species" has 3 of 4, or 0.75, and passes; "Deep learning in Nature" has 2 of
    // 4, or 0.5, and does not.
    bool any_letter = false;
    bool all_upper = true;
    for (const char32_t c : text::to_code_points(value)) {
        if (!is_letter(c))
            continue;
        any_letter = true;
        if (!is_cased_upper(c))
            all_upper = false;
    }
    if (!any_letter)
        return false;
    if (all_upper)
        return true;
    // Only words made purely of letters are counted, so "W3C" or "2nd" affects neither side of the
    // ratio.
    thread_local const QRegularExpression token(QStringLiteral("\\b[^\\W\\d_]+\\b"), UCP);
    qsizetype tokens = 0;
    qsizetype capitalized = 0;
    auto matches = token.globalMatch(value);
    while (matches.hasNext()) {
        const QString word = matches.next().captured(0);
        ++tokens;
        if (is_cased_upper(text::to_code_points(first_code_point(word)).front()))
            ++capitalized;
    }
    // The count can be 0 although letters were seen, for example in "W3c"; dividing by at least 1
    // then gives 0 and the answer false.
    return static_cast<double>(capitalized) / static_cast<double>(std::max<qsizetype>(tokens, 1)) >= 0.55;
}

QString MLA9Engine::_title_case_if_all_caps(const QString& value, const QString& language)
{
    const QString cleaned = _clean_bracket_artifacts(value);
    if (_contains_cjk(cleaned))
        return cleaned;
    // A name in another language keeps the capitals of that language; only one stored all in
    // capitals is re-cased.
    if (language != u"en" && !common::is_all_capitals(cleaned))
        return _lowercase_escaped_conjunctions(cleaned);
    // Despite the method's name, an English title that is merely capitalised throughout is
    // re-cased too: "The Origin Of Species" becomes "The Origin of Species". "A study of bees" has
    // 1 capitalised word in 4 and stays as stored.
    return _is_capitalized(cleaned) ? _title_case_words(cleaned, language) : cleaned;
}

QString MLA9Engine::_source_title_for_bibliography(const QString& value, const QString& language)
{
    const QString cleaned = _clean_bracket_artifacts(value);
    if (_contains_cjk(cleaned))
        return cleaned;
    // The language is settled on the cleaned text and may differ from the one passed in. All later
    // choices must use it, or a Turkish title tagged as English would get English capitals.
    const QString effective = _effective_title_language(cleaned, language);
    if (effective == u"en")
        return _title_case_if_all_caps(cleaned, effective);
    // This test must come before the next one, because a title all in capitals also counts as
    // capitalised and would then keep its capitals.
    if (common::is_all_capitals(cleaned))
        return _sentence_case_words(cleaned, effective);
    // A title in another language is never re-cased; where it would have been, only its first
    // letter is raised.
    if (_is_capitalized(cleaned))
        return _lowercase_escaped_conjunctions(mla_raise_first_letter(cleaned, effective));
    return _lowercase_escaped_conjunctions(cleaned);
}

QString MLA9Engine::_effective_title_language(const QString& value, const QString& language)
{
    const QString code = text::lower(text::strip(language));
    if (code.isEmpty())
        return QStringLiteral("en");
    // Only an English tag is questioned; any other code is accepted as it is. A missing code is
    // taken as English without a look at the text.
    if (code != u"en")
        return code;
    // Turkish titles often arrive tagged as English from registries.
    thread_local const QRegularExpression turkish_words(
        QStringLiteral("\\b(?:ve|veya|ile|için|dair|yönelik|üzerine|sanat|antropolojisinin)\\b"), UCP);
    // The text is casefolded because the pattern lists lower-case words. "Sanat ve Toplum" tagged
    // as English has no special letter but contains "ve", so it is treated as Turkish.
    if (has_turkish_letter(value) || turkish_words.match(text::casefold(value)).hasMatch())
        return QStringLiteral("tr");
    return code;
}

QString MLA9Engine::_capitalize_title_word(const QString& word, const QString& language)
{
    if (word.isEmpty())
        return word;
    // Turkish pairs i with İ, while general upper-casing would give I: "istanbul" becomes
    // "İstanbul".
    if (language == u"tr" && word.startsWith(QLatin1Char('i')))
        return QChar(0x0130) + word.mid(1);
    const QString first = first_code_point(word);
    // The cut uses the length of the extracted character rather than 1, because a code point
    // outside the basic plane takes two QChar units.
    return text::upper(first) + word.mid(first.size());
}

QString MLA9Engine::_lower_title_text(const QString& value, const QString& language)
{
    if (language != u"tr")
        return text::lower(value);
    // A Turkish title without any Turkish letter may well hold English words or acronyms, so it is
    // lowered the general way: "AI" gives "ai", not "aı".
    if (!has_turkish_letter(value))
        return text::lower(value).replace(QStringLiteral("i\u0307"), QStringLiteral("i"));
    QString lowered;
    lowered.reserve(value.size());
    for (const QString& c : text::split_code_points(value)) {
        if (c == u"I")
            lowered += QChar(0x0131);
        else if (c == QString(QChar(0x0130)))
            lowered += QLatin1Char('i');
        else
            lowered += text::lower(c);
    }
    return lowered;
}

QString MLA9Engine::_lowercase_escaped_conjunctions(const QString& value)
{
    thread_local const QRegularExpression conjunction(QStringLiteral("\\bVe\\b"), UCP);
    static const QString sentence_marks = QStringLiteral(".!?:;");
    // One character is swapped for another, so the positions found in the unchanged input stay
    // valid in the copy.
    QString result = value;
    auto matches = conjunction.globalMatch(value);
    while (matches.hasNext()) {
        const qsizetype at = matches.next().capturedStart(0);
        if (at == 0)
            continue;
        // A "Ve" after a sentence mark and a blank opens a new sentence or subtitle and keeps its
        // capital, as it does at the very start. Elsewhere it is the Turkish conjunction and is
        // lowered.
        if (at >= 2 && sentence_marks.contains(value.at(at - 2)) && text::is_space(char32_t(value.at(at - 1).unicode())))
            continue;
        result[at] = QLatin1Char('v');
    }
    return result;
}

QString MLA9Engine::_title_case_compound(const QString& word, const QString& language, const QStringList& small_words,
                                         int word_index, const AcronymMap* protected_acronyms)
{
    if (!word.contains(QLatin1Char('-')))
        return _capitalize_title_word(word, language);
    // Each part between hyphens is treated as a word of its own: "state-of-the-art" becomes
    // "State-of-the-Art". Empty parts, from a doubled or outer hyphen, are kept so that joining
    // restores the hyphens.
    QStringList parts = word.split(QLatin1Char('-'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QString& part = parts[i];
        if (part.isEmpty())
            continue;
        // The whole word has already missed the map in _title_case_words; this lookup lets a
        // protected part keep its form, as in "AI-based", which becomes "AI-Based". A null map
        // skips it.
        if (protected_acronyms) {
            const auto found = protected_acronyms->constFind(text::casefold(part));
            if (found != protected_acronyms->constEnd()) {
                part = *found;
                continue;
            }
        }
        // A small word is raised only as the first part of the title's first word; in any other
        // position it stays lower case.
        if (small_words.contains(part) && !(i == 0 && word_index == 0))
            continue;
        part = _capitalize_title_word(part, language);
    }
    return parts.join(QLatin1Char('-'));
}

QString MLA9Engine::_title_case_words(const QString& value, const QString& language)
{
    const QStringList& small_words = _title_small_words(language);
    // The map is made from the original and the loop runs over the lowered copy. For "THE ROLE OF
    // AI" the copy is "the role of ai": the first word is raised, "of" stays small and "ai" is
    // restored, giving "The Role of AI".
    const AcronymMap acronyms = protected_acronyms(value, language);
    const QString lowered = _lower_title_text(value, language);

    QString result;
    result.reserve(lowered.size());
    int word_index = 0;
    qsizetype at = 0;
    while (at < lowered.size()) {
        qsizetype end = at;
        // The text is cut into alternating runs of blanks and other characters. Blank runs are
        // copied as they are, so the original spacing survives.
        const bool space = text::is_space(char32_t(lowered.at(at).unicode()));
        while (end < lowered.size() && text::is_space(char32_t(lowered.at(end).unicode())) == space)
            ++end;
        const QString piece = lowered.mid(at, end - at);
        at = end;
        if (space) {
            result += piece;
            continue;
        }
        qsizetype core_start = 0;
        while (core_start < piece.size() && is_leading_mark(piece.at(core_start)))
            ++core_start;
        qsizetype core_end = piece.size();
        while (core_end > core_start && is_trailing_mark(piece.at(core_end - 1)))
            --core_end;
        // A piece that consists only of marks is copied without advancing the word index, so the
        // next real word still counts as the first.
        if (core_end == core_start) {
            result += piece;
            continue;
        }
        const QString core = piece.mid(core_start, core_end - core_start);
        QString rendered;
        // The map is asked before the small words, so a protected form wins over both the
        // small-word rule and ordinary capitalising.
        const auto acronym = acronyms.constFind(text::casefold(core));
        if (acronym != acronyms.constEnd())
            rendered = *acronym;
        else if (word_index > 0 && small_words.contains(core))
            rendered = core;
        else
            rendered = _title_case_compound(core, language, small_words, word_index, &acronyms);
        result += piece.left(core_start) + rendered + piece.mid(core_end);
        ++word_index;
    }
    return _lowercase_escaped_conjunctions(result);
}

QString MLA9Engine::_sentence_case_words(const QString& value, const QString& language)
{
    // A token starts with a letter and runs up to a blank or a closing mark, hyphens and digits
    // included. "covid-19" is therefore one lookup, and the apostrophe before a Turkish suffix
    // ends the token so that the acronym is still recognised.
    thread_local const QRegularExpression token(
        QStringLiteral("[^\\W\\d_][^%1.,:;!?\"'\\x{201D}\\x{2019})\\]]*\\b").arg(WS), UCP);
    // The lookahead accepts a listed suffix, with or without an apostrophe, but does not consume
    // it, so the replacement changes the name and leaves the ending alone.
    thread_local const QRegularExpression turkiye(
        QStringLiteral("\\btürkiye(?=['\\x{2019}]?(?:deki|daki|da|de|d)\\b|\\b)"), UCP);

    const AcronymMap acronyms = protected_acronyms(value, language);
    const QString lowered = _lower_title_text(value, language);

    QString result;
    result.reserve(lowered.size());
    // Only the first token of the whole title is raised; one that follows a colon or period is
    // not.
    bool first_word_seen = false;
    qsizetype at = 0;
    auto matches = token.globalMatch(lowered);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Text between tokens, such as blanks, marks and leading digits, is copied as it stands in
        // the lowered title.
        result += lowered.mid(at, match.capturedStart(0) - at);
        at = match.capturedEnd(0);
        const QString word = match.captured(0);
        const auto acronym = acronyms.constFind(text::casefold(word));
        if (acronym != acronyms.constEnd()) {
            result += *acronym;
        } else if (!first_word_seen) {
            result += _capitalize_title_word(word, language);
        } else {
            result += word;
        }
        // A restored acronym also uses up the first position, so the word after it stays lower
        // case.
        first_word_seen = true;
    }
    // Without this copy, everything after the last token, such as a closing question mark, would
    // be lost.
    result += lowered.mid(at);
    // Sentence case has lowered the country's name along with everything else, so its capital is
    // put back as the last casing step.
    result.replace(turkiye, QStringLiteral("Türkiye"));
    return _lowercase_escaped_conjunctions(result);
}

// ---- Public operations -----------------------------------------------------------------------

QString MLA9Engine::format_inline(const json::Json& source, const Page& page)
{
    return guarded(
        "MLA9 inline citation generation failed.",
        [&] {
            const Context context = context_of(source, false);
            // Both labels are read even when the source has one author or none. A table that lacks
            // a required one therefore sends every in-text citation to the fallback, whatever the
            // source.
            const QString connector = rule("and_connector", context.citation_language);
            const QString and_others = rule("and_others", context.citation_language);
            const QList<Person> people = people_of(source);
            // Without people the quoted short title takes the names' place, so that the reader can
            // still find the entry, which opens with the same title.
            if (people.isEmpty())
                return quoted_short_title(_short_title(field(source, "title")), page);
            QString names;
            // One author gives "(Doe)", two give "(Doe and Roe)" and three or more give "(Doe et
            // al.)" with the English labels. The page label, if any, follows after a blank and no
            // comma.
            if (people.size() == 1)
                names = surname(people[0]);
            else if (people.size() == 2)
                names = surname(people[0]) + QLatin1Char(' ') + connector + QLatin1Char(' ') + surname(people[1]);
            else
                names = surname(people[0]) + QLatin1Char(' ') + and_others;
            if (page.has_value())
                names += QLatin1Char(' ') + page.label();
            return QLatin1Char('(') + names + QLatin1Char(')');
        },
        [&] { return quoted_short_title(fallback_short_title(source), page); });
}

QString MLA9Engine::format_bibliography(const json::Json& source, bool rich)
{
    return guarded(
        "MLA9 bibliography generation failed.",
        [&] {
            const Context context = context_of(source, rich);
            // Spacing after marks is closed up on the finished entry, once all elements and their
            // separators stand next to each other.
            return common::close_up_after_marks(entry_for(context, source_type(source), people_of(source)));
        },
        [&] {
            // The short title is raw text at this point, so the fallback is escaped exactly once,
            // and only for rich output.
            const QString fallback = fallback_short_title(source) + QLatin1Char('.');
            return rich ? text::html_escape(fallback) : fallback;
        });
}

QString MLA9Engine::format_bibliography_html(const json::Json& source)
{
    return format_bibliography(source, true);
}

QString MLA9Engine::format_footnote(const json::Json& source, const Page& page)
{
    return guarded(
        "MLA9 footnote generation failed.",
        [&] {
            // The note is plain text, so the context is made without rich output and the year
            // element comes back unescaped like the raw fields around it.
            const Context context = context_of(source, false);
            const QList<Person> people = people_of(source);
            // Only the first person is named, first name first, however many the record holds.
            // Without people the short title takes that place and the full title still follows it.
            const QString author = people.isEmpty() ? _short_title(field(source, "title")) : full_name(people[0], false);
            // The title is used as stored, without the re-casing that bibliography entries apply.
            QString title = field(source, "title");
            if (title.isEmpty())
                title = UNTITLED;
            // The publisher is preferred and the journal is read only when it is blank, which is
            // the reverse of what an article's bibliography entry shows.
            QString container = text::strip(field(source, "publisher"));
            if (container.isEmpty())
                container = text::strip(field(source, "journal"));
            if (container.isEmpty())
                container = QStringLiteral("Unknown source");
            QString note = author + QStringLiteral(", ") + title + QStringLiteral(" (") + container +
                           QStringLiteral(", ") + year_element(context) + QLatin1Char(')');
            if (page.has_value())
                note += QStringLiteral(", ") + page.label();
            return note + QLatin1Char('.');
        },
        [&] { return fallback_short_title(source) + QLatin1Char('.'); });
}

} // namespace velmoran::formats
