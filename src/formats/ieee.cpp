/*
 * Builds numbered in-text references and full reference entries from a source record.
 * format_bibliography first works out the shared elements as escaped text, then lets the source
 * type choose which of them go into a list and in what order, and finally joins the list and
 * appends one way of finding the work. An absent element is an empty string that the join drops,
 * so each element must carry its own closing punctuation. Labels follow the citation language,
 * while the container's title case follows the language of the source.
 */
#include "formats/ieee.h"

#include "util/text.h"

namespace velmoran::formats {

using common::SourceRecord;
using support::Markup;
using support::join_present;
using support::suffixed;

namespace {

const QString IEEE_BOOK = QStringLiteral("book");

// The number as an integer, 1 for anything smaller.
QString reference_number_text(const json::Json& reference_number)
{
    // The clamp comes after the conversion: 0 and -4 both print as 1, 3.7 prints as 3, and a value
    // that read_integer rejects throws before any label is built.
    const qint64 number = qMax<qint64>(1, support::read_integer(reference_number, QStringLiteral("reference number")));
    return QString::number(number);
}

QString term_text(const QString& language, const char* key, const char* fallback)
{
    return common::term(language, QString::fromLatin1(key), QString::fromLatin1(fallback));
}

QString people_clause(const std::vector<common::Person>& people, const QString& language, const char* key,
                      const char* fallback)
{
    // Returning nothing, rather than the bare label, lets suffixed and join_present drop the whole
    // clause together with its comma.
    if (people.empty())
        return {};
    QStringList names;
    for (const common::Person& person : people)
        names.append(common::person_normal(person, {.ieee = true, .eastern = false}));
    return term_text(language, key, fallback) + u' ' + common::join_names(names, language);
}

} // namespace

namespace ieee {

QString _container(const SourceRecord& source)
{
    const QString type = support::source_type(source);
    if (type == u"journal" || type == u"conference") {
        const QString short_title = support::detail_field(common::details(source), "container_title_short");
        if (!short_title.isEmpty())
            return short_title;
    }
    return support::text_field(source, "journal");
}

QString _publisher(const SourceRecord& source)
{
    return join_present({support::text_field(source, "publisher_location"), support::text_field(source, "publisher")},
                        QStringLiteral(": "));
}

QString _editor_clause(const SourceRecord& source, const QString& language)
{
    return people_clause(common::editors(source), language, "edited_by", "edited by");
}

QString _translator_clause(const SourceRecord& source, const QString& language)
{
    return people_clause(common::translators(source), language, "translated_by", "translated by");
}

QString _creator(const SourceRecord& source, const QString& language, const QString& source_type)
{
    const common::AuthorOptions options{.ieee = true, .bibliography = true};
    // A personal or corporate author settles the creator for every type. Only when both are absent
    // are the editors considered, and then for books alone; other types get an empty creator and
    // the entry starts with its title.
    if (!common::authors(source).empty() || !common::corporate_author(source).isEmpty())
        return common::author_display(source, language, options);
    const auto editors = common::editors(source);
    if (source_type != IEEE_BOOK || editors.empty())
        return {};
    // The number of editors picks the label: one gives the "ed." term, two or more give the "eds."
    // term.
    QString role = editors.size() > 1 ? term_text(language, "editor_abbr_plural", "eds.")
                                      : term_text(language, "editor_abbr_single", "ed.");
    // Only these three languages raise the first letter, so English "eds." becomes "Eds.";
    // elsewhere the label keeps the case of the term table.
    if (language == u"en" || language == u"es" || language == u"fr")
        role = support::capitalize_first(role);
    return common::author_display(source, language, options) + QStringLiteral(", ") + role;
}

QString _conference_kind(const SourceRecord& source)
{
    const QString kind = text::lower(support::detail_field(common::details(source), "conference_kind"));
    // A conference record that states no kind is laid out as a proceedings paper; any other stored
    // kind leads format_bibliography to the presentation layout.
    return kind.isEmpty() ? QStringLiteral("proceedings") : kind;
}

QString _institution(const SourceRecord& source)
{
    const QString department = support::detail_field(common::details(source), "department");
    const QString publisher = support::text_field(source, "publisher");
    // When the same name is stored as department and publisher it is printed once, not as
    // "Physics, Physics". The comparison is exact, so a difference in case prints both.
    if (!department.isEmpty() && publisher == department)
        return department;
    return join_present({department, publisher}, QStringLiteral(", "));
}

} // namespace ieee

QString IEEEEngine::format_inline(const SourceRecord& source, const json::Json& reference_number, const QString& page,
                                  const QString& locale)
{
    // The check comes first because the field readers below expect an object.
    support::require_record(source);
    const QString number = reference_number_text(reference_number);
    // The locator's label is worded in the citation language. Without a page the result is just
    // the bracketed number, such as "[3]".
    const QString locator = common::locator_text(page, common::citation_language(source, locale));
    if (locator.isEmpty())
        return u'[' + number + u']';
    return u'[' + number + QStringLiteral(", ") + locator + u']';
}

QString IEEEEngine::format_bibliography(const SourceRecord& source, const json::Json& reference_number, bool rich,
                                        const QString& locale)
{
    support::require_record(source);
    const Markup m{rich};
    const QString number = u'[' + reference_number_text(reference_number) + u']';
    const QString type = support::source_type(source);
    const QString language = common::citation_language(source, locale);
    const QString own_language = common::source_language(source);
    const json::Json details = common::details(source);
    const auto field = [&](std::string_view key) { return support::text_field(source, key); };
    const auto detail = [&](std::string_view key) { return support::detail_field(details, key); };
    const auto word = [&](const char* key, const char* fallback) { return m.text(term_text(language, key, fallback)); };
    const QString comma = QStringLiteral(",");
    const QString period = QStringLiteral(".");

    // The comma belongs to the creator, so an entry without one goes straight from its number to
    // its title.
    const QString creator = suffixed(m.text(ieee::_creator(source, language, type)), comma);
    // Every type except a book asks for sentence case, which includes reports and websites
    // although their titles are set differently below.
    const QString title = common::title_with_translation(source, language, {.sentence = type != IEEE_BOOK});
    const QString quoted = m.quoted(title, language, comma);
    const QString italic_title = m.italic(title);
    // The unescaped form is kept because the conference and website layouts compare it or escape
    // it themselves; passing the italic form on would escape it twice.
    const QString container_plain = common::title_case(ieee::_container(source), own_language);
    const QString container = m.italic(container_plain);
    const QString year = m.text(common::normalized_year(source, language));
    const QString edition = m.text(common::edition_label(field("edition"), language));
    const QString publisher = m.text(ieee::_publisher(source));
    const QString pages = m.text(common::locator_text(field("pages"), language));
    const QString institution = m.text(ieee::_institution(source));
    const QString editors = m.text(ieee::_editor_clause(source, language));
    const QString translators = m.text(ieee::_translator_clause(source, language));
    // The term is lowered because it follows a comma inside the entry.
    const QString in_word = m.text(text::lower(term_text(language, "in", "In")));
    // The year closes the entry, after the pages where the type prints them.
    const QStringList year_and_pages =
        pages.isEmpty() ? QStringList{year + period} : QStringList{year + comma, pages + period};

    // Conference papers: the event, its location (once) and its date, else the year.
    const QString event_plain = container_plain.isEmpty() ? detail("event_location") : container_plain;
    // Without a container the location already stands in for the event. A paper with no container
    // and the location "Oslo" therefore gets "Oslo" as its event and an empty location, not the
    // city twice.
    const QString location_plain = detail("event_location");
    const QString location = location_plain != event_plain ? suffixed(m.text(location_plain), comma) : QString();
    // The record's year is offered as a fallback for the date. If the result is still empty, the
    // normalized year element closes the conference entry.
    const QString event_date_plain = common::format_date(detail("event_date"), language,
                                                         {.year_fallback = common::field(source, "year")});
    const QString event_date = event_date_plain.isEmpty() ? year : m.text(event_date_plain);
    const QString paper_number = detail("paper_number");
    const QString paper =
        paper_number.isEmpty() ? QString() : word("paper", "Paper") + u' ' + m.text(paper_number) + period;

    // Each branch below appends to this list in print order; blank entries may be added freely, as
    // the final join skips them.
    QStringList elements{number, creator};
    if (type == u"journal") {
        QString part = suffixed(container, comma);
        const QString volume = m.text(field("volume"));
        const QString issue = m.text(field("issue"));
        const QString article = m.text(detail("article_number"));
        if (!volume.isEmpty())
            part += u' ' + word("volume", "vol.") + u' ' + volume + comma;
        if (!issue.isEmpty())
            part += u' ' + word("issue", "no.") + u' ' + issue + comma;
        // Pages win over an article number, which is printed only when no pages are stored.
        if (!pages.isEmpty())
            part += u' ' + pages + comma;
        else if (!article.isEmpty())
            part += u' ' + word("article_number", "Art. no.") + u' ' + article + comma;
        elements << quoted << part << suffixed(m.text(common::publication_status_label(source, language)), comma)
                 << year + period;
    } else if (type == u"book") {
        // Editors appear here only beside named authors. Without authors, _creator may already
        // have put them at the front with their role, and they would be printed twice.
        const bool has_authors = !common::authors(source).empty();
        elements << suffixed(italic_title, comma) << (has_authors ? suffixed(editors, comma) : QString())
                 << suffixed(translators, comma) << suffixed(edition, period) << suffixed(publisher, comma)
                 << year + period;
    } else if (type == u"chapter") {
        // The three parts are joined before the comma is added, so a chapter with only editors
        // still gets one well-formed element, and one with none of them gets nothing.
        const QString in_part = join_present(
            {container.isEmpty() ? QString() : in_word + u' ' + container, editors, translators}, QStringLiteral(", "));
        elements << quoted << suffixed(in_part, comma) << suffixed(publisher, comma) << year_and_pages;
    } else if (type == u"thesis") {
        // A stored thesis type is printed as it was entered; the translated term is used only when
        // the field is empty.
        const QString stored = field("thesis_type");
        elements << quoted << (stored.isEmpty() ? word("thesis", "thesis") : m.text(stored)) + comma
                 << suffixed(institution, comma) << year + period;
    } else if (type == u"conference" && ieee::_conference_kind(source) == u"proceedings") {
        // Pages share the element of the date so that exactly one period closes the pair: "2020."
        // alone, or "2020, " followed by the pages and a period.
        elements << quoted
                 << (event_plain.isEmpty() ? QString() : in_word + u' ' + m.italic(event_plain) + comma)
                 << suffixed(editors, comma) << location
                 << event_date + (pages.isEmpty() ? period : QStringLiteral(", ") + pages + period) << paper;
    } else if (type == u"conference") {
        // The clause comes back from Markup already escaped, so only its comma is added here. The
        // location follows separately.
        elements << quoted << suffixed(m.presentation_clause(source, event_plain, language, false, false), comma)
                 << location << event_date + period << paper;
    } else if (type == u"report") {
        const QString report_number = detail("report_number");
        elements << suffixed(italic_title, comma) << suffixed(institution, comma)
                 << (report_number.isEmpty() ? QString()
                                             : word("report", "Report") + u' ' + m.text(report_number) + comma)
                 << year + period;
    } else if (type == u"website") {
        // The title closes with a period inside its quotation marks, unlike the comma used
        // elsewhere, because each following part of a website entry is a sentence of its own. The
        // page's year is not added separately.
        const QString modified = detail("last_modified_date");
        const QString accessed = field("accessed_date");
        elements << m.quoted(title, language, period) << suffixed(m.text(container_plain), period)
                 << suffixed(m.text(common::format_date(field("publication_date"), language)), period)
                 << (modified.isEmpty() ? QString()
                                        : word("modified", "Last modified") + u' '
                             + m.text(common::format_date(modified, language)) + period)
                 << (accessed.isEmpty() ? QString()
                                        : word("accessed", "Accessed") + u' '
                             + m.text(common::format_date(accessed, language)) + period);
    } else if (type == u"newspaper") {
        // A day or month is printed where the record has one. The year stands in twice: as the
        // formatter's fallback, and as its own element when formatting yields nothing.
        const QString date = common::format_date(field("publication_date"), language,
                                                 {.year_fallback = common::field(source, "year")});
        elements << quoted << suffixed(container, comma) << suffixed(pages, comma)
                 << (date.isEmpty() ? year : m.text(date)) + period;
    } else if (type == u"encyclopedia") {
        elements << quoted << (container.isEmpty() ? QString() : in_word + u' ' + container + comma)
                 << suffixed(editors, comma) << suffixed(translators, comma) << suffixed(edition, comma)
                 << suffixed(publisher, comma) << year_and_pages;
    } else {
        // Types not named above get the shortest layout: italic title and year.
        elements << suffixed(italic_title, comma) << year + period;
    }

    const QString entry = join_present(elements, QStringLiteral(" "));
    // The first locator found ends the function: DOI, then URL, then database name. A record with
    // a DOI therefore prints no URL.
    const QString doi = common::canonical_doi(field("doi"));
    if (!doi.isEmpty())
        return common::finish(entry + u' ' + m.text(doi));
    // Trailing blanks and periods would otherwise be printed as part of the address. A field made
    // up only of them becomes empty and lets the database name have its turn.
    QString url = field("url");
    while (url.endsWith(u' ') || url.endsWith(u'.'))
        url.chop(1);
    if (!url.isEmpty()) {
        return common::finish(entry + QStringLiteral(" [") + word("online", "Online") + QStringLiteral("]. ")
                                  + word("available", "Available") + QStringLiteral(": ") + m.text(url),
                              true);
    }
    const QString database = detail("database_name");
    if (!database.isEmpty())
        return common::finish(entry + u' ' + m.text(database));
    return common::finish(entry);
}

QString IEEEEngine::format_bibliography_html(const SourceRecord& source, const json::Json& reference_number,
                                             const QString& locale)
{
    return format_bibliography(source, reference_number, true, locale);
}

} // namespace velmoran::formats
