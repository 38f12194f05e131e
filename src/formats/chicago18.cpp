/*
 * Builds Chicago-style citations from a source record: author-date inline references and
 * bibliography entries, and the markers, notes and bibliography of the notes system. Each
 * formatter except the marker starts by building a ChicagoEntry, which reads the type, languages
 * and details once and hands out finished pieces. A chain of branches on the source type then
 * picks and orders those pieces, and common::finish closes entries and notes. The chicago18 clause
 * functions that read a record return raw text, so ChicagoEntry or the caller passes it through
 * the markup object exactly once. The two systems differ mainly in where the year goes:
 * author-date puts it after the creator, notes-bibliography near the end.
 */
#include "formats/chicago18.h"

#include "util/text.h"

namespace velmoran::formats {

using common::SourceRecord;
using support::Markup;
using support::join_present;
using support::suffixed;

namespace {

const QString BOOK = QStringLiteral("book");

// Types whose titles stand in quotation marks (an article inside something else); the rest are
// italic.
bool has_quoted_short_title(const QString& type)
{
    // Both conference kinds share the one "conference" entry here. Book, report and any type not
    // listed fall through to italics.
    static const QStringList types{
        QStringLiteral("thesis"),    QStringLiteral("chapter"),    QStringLiteral("journal"),
        QStringLiteral("website"),   QStringLiteral("newspaper"),  QStringLiteral("conference"),
        QStringLiteral("encyclopedia"),
    };
    return types.contains(type);
}

// Types whose quoted title in a full note is followed by a comma (a thesis title is followed
// directly by its parenthesis).
bool note_title_takes_comma(const QString& type)
{
    // Built on the quoted list so that a type added there gets the comma in full notes too; thesis
    // is the one exception.
    return type != u"thesis" && has_quoted_short_title(type);
}

bool has_primary_creator(const SourceRecord& source)
{
    return !common::authors(source).empty() || !common::corporate_author(source).isEmpty();
}

// Whether the author part of a citation or short note names people (or an organisation) rather
// than falling back to the title.
bool cites_by_author(const SourceRecord& source, const QString& type)
{
    // Must accept the same cases as chicago18::_creator, so that an inline reference opens with
    // the name its bibliography entry is sorted under. Editors stand in for authors on books only:
    // a chapter with editors but no author is cited by its title.
    return has_primary_creator(source) || (type == BOOK && !common::editors(source).empty());
}

// Everything one entry or note needs, worked out once.
struct ChicagoEntry {
    // Held by reference, so the record must outlive the entry; short_note keeps its edited copy in
    // a local for this reason. As the first member it is also initialised first, which makes
    // require_record run before the other initialisers read the record.
    const SourceRecord& source;
    Markup m;
    QString type;
    QString language;         // the citation language: terms, quotation marks, dates
    // Kept apart from the citation language because a German title cited in an English text keeps
    // German casing while the terms around it are English.
    QString own_language;     // the source's language: casing of titles and containers
    json::Json details;

    ChicagoEntry(const SourceRecord& record, bool rich, const QString& locale)
        : source(support::require_record(record))
        , m{rich}
        , type(support::source_type(record))
        , language(common::citation_language(record, locale))
        , own_language(common::source_language(record))
        , details(common::details(record))
    {
    }

    // Returns the stored text unescaped, as detail does. Pass it through m.text before it goes
    // into output, but do so after any test, formatting or change of case.
    QString field(std::string_view key) const { return support::text_field(source, key); }
    QString detail(std::string_view key) const { return support::detail_field(details, key); }
    // A term, escaped in rich output.
    QString word(const char* key, const char* fallback) const
    {
        return m.text(term_text(key, fallback));
    }
    // The raw form of word, for callers that change the letter case first and escape afterwards.
    QString term_text(const char* key, const char* fallback) const
    {
        return common::term(language, QString::fromLatin1(key), QString::fromUtf8(fallback));
    }

    // Counts personal authors only. The book branches use it to leave out the editor clause when
    // the editors may already stand in the creator's place, which would otherwise name them twice.
    bool has_authors() const { return !common::authors(source).empty(); }

    QString title() const { return common::title_with_translation(source, language); }
    // The punctuation goes to m.quoted along with the title, so callers must not add their own
    // period or comma after the result.
    QString quoted_title(const QString& punctuation) const { return m.quoted(title(), language, punctuation); }
    QString italic_title() const { return m.italic(title()); }

    // Unescaped and without italics. Websites, whose container is set in plain type, and
    // presentation clauses use this form; the other branches use container. The casing follows the
    // source's own language, not the citation language.
    QString container_cased() const { return common::title_case(chicago18::_container(source), own_language); }
    QString container() const { return m.italic(container_cased()); }

    QString year(const QString& suffix = {}) const { return m.text(common::normalized_year(source, language, suffix)); }
    QString pages() const { return m.text(common::page_range(field("pages"))); }
    QString publisher() const { return m.text(chicago18::_publication_place(source)); }
    QString edition() const { return m.text(common::edition_label(field("edition"), language)); }
    QString editors() const { return m.text(chicago18::_editor_clause(source, language)); }
    QString translators() const { return m.text(chicago18::_translator_clause(source, language)); }
    // The clauses as sentences of their own, after the title of a book.
    QString editors_sentence() const
    {
        // Capitalised before escaping, so that the change of case works on the text itself:
        // "edited by Ann Lee" becomes "Edited by Ann Lee".
        return m.text(chicago18::_sentence_start(chicago18::_editor_clause(source, language)));
    }
    QString translators_sentence() const
    {
        return m.text(chicago18::_sentence_start(chicago18::_translator_clause(source, language)));
    }
    QString institution() const { return m.text(chicago18::_institution(source)); }
    QString access() const { return m.text(chicago18::_access_resource(source)); }
    QString status() const { return m.text(common::publication_status_label(source, language)); }
    QString thesis_type() const
    {
        // A stored thesis type is printed as written and is not translated; only the fallback term
        // follows the citation language.
        const QString stored = field("thesis_type");
        return stored.isEmpty() ? word("thesis", "thesis") : m.text(stored);
    }
    QString event_location() const { return m.text(detail("event_location")); }
    QString event_date() const { return m.text(chicago18::_event_date(source, language)); }
    QString paper() const
    {
        // The label appears only with a number: "12" gives "Paper 12", and no number gives an
        // empty string for the join to drop.
        const QString number = detail("paper_number");
        return number.isEmpty() ? QString() : word("paper", "Paper") + u' ' + m.text(number);
    }
    // The publication date (the year when there is none), formatted.
    QString publication_date(bool omit_year = false) const
    {
        // omit_year is for layouts that already print the year beside the creator, such as an
        // author-date newspaper entry. The year field is offered as a fallback for records without
        // a full date.
        return m.text(common::format_date(field("publication_date"), language,
                                          {.year_fallback = common::field(source, "year"), .omit_year = omit_year}));
    }
    QString last_modified() const
    {
        const QString date = detail("last_modified_date");
        if (date.isEmpty())
            return {};
        return word("modified", "Last modified") + u' ' + m.text(common::format_date(date, language));
    }
    // Looks at the stored fields rather than at formatted text, so it tells whether the record
    // itself carries a date. The access date is brought in only when this is false, except in the
    // notes bibliography, which tests the formatted date instead.
    bool has_any_date() const { return !field("publication_date").isEmpty() || !field("year").isEmpty(); }
    QString access_clause() const { return m.text(chicago18::_access_clause(source, language)); }
    // Inside a note the clause follows a comma, so its label is not capitalised as in a sentence.
    QString note_access_clause() const
    {
        // Uses its own term key, so a language can word the label differently inside a note than
        // at the start of a sentence.
        const QString accessed = field("accessed_date");
        if (accessed.isEmpty())
            return {};
        return m.text(common::term(language, QStringLiteral("accessed_in_note"), QStringLiteral("accessed")) + u' '
                      + common::format_date(accessed, language));
    }

    // The "In" clause: the word and the italic container, then the further parts, each after
    // ", "; without a container it begins with the first further part.
    QString in_clause(const QString& in_word, const QStringList& further) const
    {
        // With the container Great Essays and "edited by Ann Lee" this gives "In Great Essays,
        // edited by Ann Lee". Without a container the word "In" is left out too, leaving "edited
        // by Ann Lee". Empty further parts may be passed in; join_present is relied on to skip
        // them.
        QStringList parts;
        const QString c = container();
        if (!c.isEmpty())
            parts.append(in_word + u' ' + c);
        parts.append(further);
        return join_present(parts, QStringLiteral(", "));
    }
    QString in_word_as_stored() const { return word("in", "In"); }
    // For notes, where the clause continues a sentence after the title. The lowering is done on
    // the raw term, before escaping.
    QString in_word_lower() const { return m.text(text::lower(term_text("in", "In"))); }
    QString in_word_capitalized() const { return m.text(chicago18::_sentence_start(term_text("in", "In"))); }
};

// The title element comes first; the year follows the creator, or the title when there is none.
QString assemble_reference(const ChicagoEntry& entry, const QString& creator, const QString& year,
                           QStringList elements)
{
    // A non-empty creator already ends in its period, as does the year, so the pieces are joined
    // by spaces alone.
    QStringList ordered;
    if (!creator.isEmpty()) {
        ordered = {creator, year};
        ordered.append(elements);
    } else {
        ordered = elements;
        // Without a creator the title leads and the year goes to index 1: {"Title.", "Press."}
        // with "2020." becomes "Title. 2020. Press." This is why callers must put the title
        // element first. The qMin keeps the index valid for an empty list, where the year goes in
        // at 0.
        ordered.insert(qMin<qsizetype>(1, ordered.size()), year);
    }
    ordered.append(entry.access());
    return common::finish(join_present(ordered, QStringLiteral(" ")));
}

} // namespace

// ---- Shared clauses -----------------------------------------------------------------------------

namespace chicago18 {

QString _container(const SourceRecord& source)
{
    // The one container field for every type: the book around a chapter, a website's name and a
    // newspaper's title are all read from "journal".
    return support::text_field(source, "journal");
}

namespace {

QString people_clause(const std::vector<common::Person>& people, const SourceRecord& source,
                      const QString& language, const char* key, const char* fallback)
{
    if (people.empty())
        return {};
    // Name order follows the language of the source, while the term and the joining of the names
    // follow the citation language. A Japanese book cited in English therefore has its editors
    // named in eastern order after "edited by".
    const QString own = common::source_language(source);
    const bool eastern = own == u"ja" || own == u"zh";
    QStringList names;
    for (const common::Person& person : people)
        names.append(common::person_normal(person, {.ieee = false, .eastern = eastern}));
    return common::term(language, QString::fromLatin1(key), QString::fromLatin1(fallback)) + u' '
        + common::join_names(names, language);
}

} // namespace

QString _editor_clause(const SourceRecord& source, const QString& language)
{
    return people_clause(common::editors(source), source, language, "edited_by", "edited by");
}

QString _translator_clause(const SourceRecord& source, const QString& language)
{
    return people_clause(common::translators(source), source, language, "translated_by", "translated by");
}

QString _publication_place(const SourceRecord& source)
{
    // Reads the publisher field alone; no separate place is looked up or added.
    return support::text_field(source, "publisher");
}

QString _access_resource(const SourceRecord& source)
{
    // The database name is a substitute for a missing link and is never printed beside one.
    const QString resource = common::link(source);
    if (!resource.isEmpty())
        return resource;
    return support::detail_field(common::details(source), "database_name");
}

QString _creator(const SourceRecord& source, const QString& language, const QString& source_type,
                 const common::AuthorOptions& options)
{
    // Authors, personal or corporate, come first and get no role label. Past this point only a
    // book with editors yields a creator; other records return empty text, which tells the callers
    // to lead with the title.
    if (has_primary_creator(source))
        return common::author_display(source, language, options);
    const auto editors = common::editors(source);
    if (source_type != BOOK || editors.empty())
        return {};
    // The label depends on how many editors the record holds, not on how many names author_display
    // prints: one gives "ed.", two or more give "eds."
    const QString role = editors.size() > 1
        ? common::term(language, QStringLiteral("editor_abbr_plural"), QStringLiteral("eds."))
        : common::term(language, QStringLiteral("editor_abbr_single"), QStringLiteral("ed."));
    return common::author_display(source, language, options) + QStringLiteral(", ") + role;
}

QString _conference_kind(const SourceRecord& source)
{
    // A missing kind counts as proceedings. Any other value, once lowered, sends the record to the
    // presentation branch, so "Proceedings" and "proceedings" are treated alike.
    const QString kind = text::lower(support::detail_field(common::details(source), "conference_kind"));
    return kind.isEmpty() ? QStringLiteral("proceedings") : kind;
}

QString _event_date(const SourceRecord& source, const QString& language)
{
    return common::format_date(support::detail_field(common::details(source), "event_date"), language);
}

QString _sentence_start(const QString& value)
{
    return support::capitalize_first(value);
}

QString _institution(const SourceRecord& source)
{
    const QString department = support::detail_field(common::details(source), "department");
    const QString publisher = _publication_place(source);
    // Some records hold the same name in both fields; printing it once avoids "History Institute,
    // History Institute". The comparison is exact, so names that differ in case or spacing are
    // both printed.
    if (!department.isEmpty() && publisher == department)
        return department;
    return join_present({department, publisher}, QStringLiteral(", "));
}

QString _number_details(const SourceRecord& source, const QString& language)
{
    // The label depends on the number: "42" gives "Report 42", and without a number no bare
    // "Report" is left behind.
    const QString number = support::detail_field(common::details(source), "report_number");
    if (number.isEmpty())
        return {};
    return common::term(language, QStringLiteral("report"), QStringLiteral("Report")) + u' ' + number;
}

QString _access_clause(const SourceRecord& source, const QString& language)
{
    const QString accessed = support::text_field(source, "accessed_date");
    if (accessed.isEmpty())
        return {};
    return common::term(language, QStringLiteral("accessed"), QStringLiteral("Accessed")) + u' '
        + common::format_date(accessed, language);
}

QString _note_with_quoted_title(const QString& creator, const QString& quoted_title, const QStringList& tail)
{
    // The tail follows after a space only, because the title already carries its comma, or for a
    // thesis needs none before the parenthesis. Creator "Ann Lee", title “On Rivers,” and tail
    // {"Water 5", "45"} give: Ann Lee, “On Rivers,” Water 5, 45. All arguments must already be
    // escaped, since nothing is escaped here.
    QString head = join_present({creator, quoted_title}, QStringLiteral(", "));
    const QString rest = join_present(tail, QStringLiteral(", "));
    if (!rest.isEmpty())
        head += u' ' + rest;
    return head;
}

} // namespace chicago18

// ---- Author-date --------------------------------------------------------------------------------

QString Chicago18AuthorDateEngine::format_inline(const SourceRecord& source, const QString& page,
                                                 const QString& year_suffix, const QString& locale)
{
    // Inline references are plain text, so the entry is built with rich off and the pieces below
    // are not escaped.
    const ChicagoEntry entry(source, false, locale);
    QString author;
    if (cites_by_author(source, entry.type)) {
        author = common::inline_author(source, entry.language, 3);
    } else {
        const QString title = common::short_title(source, entry.language, false);
        // Without a usable name the short title takes the author's place, styled as the type
        // requires so that it can be matched to the full entry.
        author = has_quoted_short_title(entry.type) ? common::quote(title, entry.language) : common::emph(title, false);
    }
    // No comma stands between author and year, but one comes before the page: author "Lee", year
    // "2020a" and page "45" give "(Lee 2020a, 45)".
    QString body = join_present({author, entry.year(year_suffix)}, QStringLiteral(" "));
    const QString locator = common::page_range(page);
    if (!locator.isEmpty())
        body += QStringLiteral(", ") + locator;
    return u'(' + body + u')';
}

QString Chicago18AuthorDateEngine::format_bibliography(const SourceRecord& source, const QString& year_suffix,
                                                       bool rich, const QString& locale)
{
    const ChicagoEntry e(source, rich, locale);
    const Markup& m = e.m;
    // assemble_reference decides the year's position by testing whether this is empty, so suffixed
    // must leave empty text empty rather than turn it into a lone period.
    const QString creator = suffixed(
        m.text(chicago18::_creator(source, e.language, e.type, {.invert_first = true, .bibliography = true})),
        QStringLiteral("."));
    const QString year = e.year(year_suffix) + u'.';
    const QString period = QStringLiteral(".");

    QStringList elements;
    const QString& type = e.type;
    if (type == u"journal") {
        QString journal = e.container();
        const QString volume = m.text(e.field("volume"));
        const QString issue = m.text(e.field("issue"));
        if (!volume.isEmpty())
            journal += u' ' + volume;
        // An issue goes in parentheses only when it can follow a volume: volume 5 and issue 2 give
        // "Water 5 (2)", while issue 2 alone gives "Water, no. 2". The notes system uses the "no."
        // form in both cases, because there the parentheses hold the year.
        if (!issue.isEmpty())
            journal += volume.isEmpty() ? QStringLiteral(", ") + e.word("issue", "no.") + u' ' + issue
                                        : QStringLiteral(" (") + issue + u')';
        const QString pages = e.pages();
        const QString article = m.text(e.detail("article_number"));
        // Pages win; an article number is printed only when there is no page range.
        if (!pages.isEmpty())
            journal += QStringLiteral(": ") + pages;
        else if (!article.isEmpty())
            journal += QStringLiteral(": ") + article;
        elements = {e.quoted_title(period), suffixed(journal, period), suffixed(e.status(), period)};
    } else if (type == u"book") {
        // No year here or in the other branches: assemble_reference inserts it. Empty optional
        // parts stay empty through suffixed and vanish in the join.
        elements = {suffixed(e.italic_title(), period),
                    e.has_authors() ? suffixed(e.editors_sentence(), period) : QString(),
                    suffixed(e.translators_sentence(), period),
                    suffixed(e.edition(), period), suffixed(e.publisher(), period)};
    } else if (type == u"chapter") {
        elements = {e.quoted_title(period),
                    suffixed(e.in_clause(e.in_word_as_stored(), {e.editors(), e.translators()}), period),
                    suffixed(e.publisher(), period)};
    } else if (type == u"thesis") {
        QString degree = e.thesis_type();
        const QString institution = e.institution();
        if (!institution.isEmpty())
            degree += QStringLiteral(", ") + institution;
        // The thesis type has a fallback term, so the period can be appended without a check for
        // empty text.
        elements = {e.quoted_title(period), degree + period};
    } else if (type == u"conference" && chicago18::_conference_kind(source) == u"proceedings") {
        // This test must come before the plain conference branch below, which would otherwise take
        // the proceedings papers as well.
        elements = {e.quoted_title(period), suffixed(e.in_clause(e.in_word_as_stored(), {e.editors()}), period),
                    suffixed(join_present({e.event_location(), e.event_date()}, QStringLiteral(", ")), period),
                    suffixed(e.publisher(), period), suffixed(e.paper(), period)};
    } else if (type == u"conference") {
        QString clause = m.presentation_clause(source, e.container_cased(), e.language, true, true);
        // Joined on their own first, so that one comma introduces whichever of the two are present
        // and none is left hanging when both are missing.
        const QString when = join_present({e.event_location(), e.event_date()}, QStringLiteral(", "));
        if (!when.isEmpty())
            clause += QStringLiteral(", ") + when;
        elements = {e.quoted_title(period), clause + period, suffixed(e.paper(), period)};
    } else if (type == u"report") {
        elements = {suffixed(e.italic_title(), period),
                    suffixed(m.text(chicago18::_number_details(source, e.language)), period),
                    suffixed(e.institution(), period)};
    } else if (type == u"website") {
        // A modification date is shown whenever there is one. The access date is the last resort,
        // for a page with neither a publication date nor a year. A page with only those gets no
        // date here, because its year already stands near the front of the entry.
        QString date = e.last_modified();
        if (date.isEmpty() && !e.has_any_date())
            date = e.access_clause();
        elements = {e.quoted_title(period), suffixed(m.text(e.container_cased()), period), suffixed(date, period)};
    } else if (type == u"newspaper") {
        // Only the day and month are wanted, as the year is placed near the front by
        // assemble_reference.
        elements = {e.quoted_title(period),
                    suffixed(join_present({e.container(), e.publication_date(true)}, QStringLiteral(", ")), period)};
    } else if (type == u"encyclopedia") {
        elements = {e.quoted_title(period),
                    suffixed(e.in_clause(e.in_word_as_stored(), {e.editors(), e.translators()}), period),
                    suffixed(e.edition(), period), suffixed(e.publisher(), period)};
    } else {
        // An unrecognised type still gets a usable entry of creator, year, italic title and
        // access.
        elements = {suffixed(e.italic_title(), period)};
    }
    return assemble_reference(e, creator, year, elements);
}

QString Chicago18AuthorDateEngine::format_bibliography_html(const SourceRecord& source, const QString& year_suffix,
                                                            const QString& locale)
{
    return format_bibliography(source, year_suffix, true, locale);
}

// ---- Notes-bibliography -------------------------------------------------------------------------

QString Chicago18NotesBibliographyEngine::format_marker(const json::Json& note_number, bool rich)
{
    // Numbers below 1 are raised to 1, so 0 and -3 both give the marker for note 1.
    const qint64 number = qMax<qint64>(1, support::read_integer(note_number, QStringLiteral("note number")));
    if (rich)
        return QStringLiteral("<sup>") + QString::number(number) + QStringLiteral("</sup>");
    return common::superscript(number);
}

namespace {

QString short_note(const SourceRecord& source, const QString& page, const QString& locale, bool rich)
{
    // Notes never take the resolver's author override.
    SourceRecord record = support::require_record(source);
    // Erased from a copy, since the caller's record must stay unchanged for other citations, and
    // before the entry and inline_author read it.
    record.erase("_citation_author_override");
    const ChicagoEntry e(record, rich, locale);

    // Left empty when the source is known by its title, so that the note opens with the title and
    // no leading comma.
    const QString creator = cites_by_author(record, e.type) ? common::inline_author(record, e.language, 3) : QString();
    const QString title = common::short_title(record, e.language, false);
    const QString locator = common::page_range(page);
    const bool located = !locator.isEmpty();
    // The mark after the title depends on whether a page follows: a comma if it does, otherwise
    // the end of the note. A quoted title takes its period here through m.quoted, while an italic
    // one is left bare for common::finish to close.
    const QString styled = has_quoted_short_title(e.type)
        ? e.m.quoted(title, e.language, located ? QStringLiteral(",") : QStringLiteral("."))
        : suffixed(e.m.italic(title), located ? QStringLiteral(",") : QString());
    QString body = join_present({e.m.text(creator), styled}, QStringLiteral(", "));
    // A space is enough, because the title already ends with its comma in this case.
    if (located)
        body += u' ' + e.m.text(locator);
    return common::finish(body);
}

QString full_note(const SourceRecord& source, const QString& page, const QString& locale, bool rich)
{
    const ChicagoEntry e(source, rich, locale);
    const Markup& m = e.m;
    const QString comma = QStringLiteral(", ");
    // Names stay in natural order and no period is added, because the parts of a note run on as
    // one sentence joined by commas.
    const QString creator = m.text(chicago18::_creator(source, e.language, e.type, {.note = true}));
    const QString quoted = e.quoted_title(note_title_takes_comma(e.type) ? QStringLiteral(",") : QString());
    const QString year = e.year();
    const QString locator = m.text(common::page_range(page));
    // The cited page takes precedence over the source's whole page range. Journal, chapter and
    // conference notes use this value; the other branches print only the cited page, so they show
    // no pages when none is given.
    const QString locator_or_pages = locator.isEmpty() ? e.pages() : locator;
    const QString access = e.access();
    const QString publication = join_present({e.publisher(), year}, comma);
    // Tested for empty text so that a bare "()" cannot appear.
    const QString publication_parens = publication.isEmpty() ? QString() : u'(' + publication + u')';

    const QString& type = e.type;
    QString body;
    if (type == u"journal") {
        QString journal = e.container();
        const QString volume = m.text(e.field("volume"));
        const QString issue = m.text(e.field("issue"));
        if (!volume.isEmpty())
            journal += u' ' + volume;
        if (!issue.isEmpty())
            journal += comma + e.word("issue", "no.") + u' ' + issue;
        // The year sits in parentheses after the volume and issue: "Water 5, no. 2 (2020)". With
        // nothing before it the parentheses stand alone, without the leading space.
        journal = journal.isEmpty() ? u'(' + year + u')' : journal + QStringLiteral(" (") + year + u')';
        if (!locator_or_pages.isEmpty())
            journal += QStringLiteral(": ") + locator_or_pages;
        const QString article = m.text(e.detail("article_number"));
        // In a note the article number is added even after pages, unlike in the bibliographies,
        // where it only replaces missing ones.
        if (!article.isEmpty())
            journal += comma + article;
        body = chicago18::_note_with_quoted_title(creator, quoted, {journal, e.status(), access});
    } else if (type == u"book") {
        body = join_present({creator, e.italic_title()}, comma);
        // Editors are named here only beside authors; for an edited book they may already open the
        // note through _creator.
        const QStringList further{e.has_authors() ? e.editors() : QString(), e.translators(), e.edition()};
        for (const QString& part : further) {
            if (!part.isEmpty())
                body += comma + part;
        }
        // The parentheses attach with a space, not a comma, and the page follows them: "Ann Lee,
        // Rivers, translated by Bo Kim (Hill Press, 2020), 45".
        body = join_present({body, publication_parens}, QStringLiteral(" "));
        body = join_present({body, locator, access}, comma);
    } else if (type == u"chapter") {
        const QString clause = join_present(
            {e.in_clause(e.in_word_lower(), {e.editors(), e.translators()}), publication_parens}, QStringLiteral(" "));
        body = chicago18::_note_with_quoted_title(creator, quoted, {clause, locator_or_pages, access});
    } else if (type == u"thesis") {
        const QString degree = u'(' + join_present({e.thesis_type(), e.institution(), year}, comma) + u')';
        body = chicago18::_note_with_quoted_title(creator, quoted, {degree, locator, access});
    } else if (type == u"conference" && chicago18::_conference_kind(source) == u"proceedings") {
        QString clause = join_present({e.in_clause(e.in_word_lower(), {e.editors()}), publication_parens},
                                      QStringLiteral(" "));
        // The event's place and date come after the publication parentheses, which keeps them
        // apart from the publisher and year inside.
        clause = join_present({clause, join_present({e.event_location(), e.event_date()}, comma)}, comma);
        body = chicago18::_note_with_quoted_title(creator, quoted, {clause, locator_or_pages, e.paper(), access});
    } else if (type == u"conference") {
        // The day of the talk is preferred; the record's year fills in only when no event date is
        // stored, so the two are not printed together.
        const QString date = e.event_date();
        const QString presentation =
            join_present({m.presentation_clause(source, e.container_cased(), e.language, true, false),
                          e.event_location(), date.isEmpty() ? year : date, e.paper(), locator_or_pages, access},
                         comma);
        body = chicago18::_note_with_quoted_title(creator, quoted, {presentation});
    } else if (type == u"report") {
        body = join_present({creator, e.italic_title()}, comma);
        // The parentheses attach to the title with a space: "Rivers (Report 42, Water Institute,
        // 2020)". They are written without a check for empty text because the year is among the
        // parts.
        body += QStringLiteral(" (")
            + join_present({m.text(chicago18::_number_details(source, e.language)), e.institution(), year}, comma)
            + u')';
        body = join_present({body, locator, access}, comma);
    } else if (type == u"website" || type == u"newspaper") {
        const bool website = type == u"website";
        // Newspapers share this branch but have no modification date read for them, so they go
        // straight to the publication date.
        const QString modified = website ? e.last_modified() : QString();
        const QString date = modified.isEmpty() ? e.publication_date() : modified;
        // The access date is added only if there is no modification date and both stored date
        // fields are empty; a dated page does not show it.
        const QString accessed = (modified.isEmpty() && !e.has_any_date()) ? e.note_access_clause() : QString();
        body = chicago18::_note_with_quoted_title(
            creator, quoted,
            {website ? m.text(e.container_cased()) : e.container(), date, accessed, locator, access});
    } else if (type == u"encyclopedia") {
        // The edition belongs to the reference work, so it is passed as a further part of the "In"
        // clause and lands before the publication parentheses.
        const QString clause = join_present(
            {e.in_clause(e.in_word_lower(), {e.editors(), e.translators(), e.edition()}), publication_parens},
            QStringLiteral(" "));
        body = chicago18::_note_with_quoted_title(creator, quoted, {clause, locator, access});
    } else {
        body = join_present({creator, e.italic_title(), year, locator, access}, comma);
    }
    return common::finish(body);
}

} // namespace

QString Chicago18NotesBibliographyEngine::format_note(const SourceRecord& source, const QString& page,
                                                      const QString& form, const QString& locale, bool rich)
{
    // Only the exact value "short" selects the short form; any other value, including an empty
    // one, gives the full note.
    if (form == u"short")
        return short_note(source, page, locale, rich);
    return full_note(source, page, locale, rich);
}

QString Chicago18NotesBibliographyEngine::format_bibliography(const SourceRecord& source, bool rich,
                                                              const QString& locale)
{
    const ChicagoEntry e(source, rich, locale);
    const Markup& m = e.m;
    const QString period = QStringLiteral(".");
    const QString comma = QStringLiteral(", ");
    const QString creator = suffixed(
        m.text(chicago18::_creator(source, e.language, e.type, {.invert_first = true, .bibliography = true})),
        period);
    const QString year = e.year();
    const QString publisher = e.publisher();
    // Publisher and year form one closing element, "Hill Press, 2020.", or just "2020." without a
    // publisher. The year is placed by each branch here, not by assemble_reference, so a new
    // branch must print its own date.
    const QString publication = (publisher.isEmpty() ? year : publisher + comma + year) + period;

    QStringList elements;
    const QString& type = e.type;
    if (type == u"journal") {
        QString journal = e.container();
        const QString volume = m.text(e.field("volume"));
        const QString issue = m.text(e.field("issue"));
        if (!volume.isEmpty())
            journal += u' ' + volume;
        if (!issue.isEmpty())
            journal += comma + e.word("issue", "no.") + u' ' + issue;
        // The year is added in every case, so the text is not empty and the period can be appended
        // directly further down.
        journal = journal.isEmpty() ? u'(' + year + u')' : journal + QStringLiteral(" (") + year + u')';
        const QString pages = e.pages();
        const QString article = m.text(e.detail("article_number"));
        if (!pages.isEmpty())
            journal += QStringLiteral(": ") + pages;
        else if (!article.isEmpty())
            journal += QStringLiteral(": ") + article;
        elements = {e.quoted_title(period), journal + period, suffixed(e.status(), period)};
    } else if (type == u"book") {
        elements = {suffixed(e.italic_title(), period),
                    e.has_authors() ? suffixed(e.editors_sentence(), period) : QString(),
                    suffixed(e.translators_sentence(), period),
                    suffixed(e.edition(), period), publication};
    } else if (type == u"chapter") {
        // The clause opens a new sentence after the title's period, so the word is capitalised
        // whatever the stored term looks like.
        elements = {e.quoted_title(period),
                    suffixed(e.in_clause(e.in_word_capitalized(), {e.editors(), e.translators()}), period),
                    publication};
    } else if (type == u"thesis") {
        QString degree = e.thesis_type();
        const QString institution = e.institution();
        if (!institution.isEmpty())
            degree += comma + institution;
        elements = {e.quoted_title(period), degree + comma + year + period};
    } else if (type == u"conference" && chicago18::_conference_kind(source) == u"proceedings") {
        elements = {e.quoted_title(period), suffixed(e.in_clause(e.in_word_as_stored(), {e.editors()}), period),
                    suffixed(join_present({e.event_location(), e.event_date()}, comma), period), publication,
                    suffixed(e.paper(), period)};
    } else if (type == u"conference") {
        // The trailing comma can be added at once because a date or year is certain to be appended
        // below. With the location Boston and no event date the clause ends ", Boston, 2020."
        QString clause = m.presentation_clause(source, e.container_cased(), e.language, true, true) + comma;
        const QString location = e.event_location();
        if (!location.isEmpty())
            clause += location + comma;
        const QString date = e.event_date();
        clause += (date.isEmpty() ? year : date) + period;
        elements = {e.quoted_title(period), clause, suffixed(e.paper(), period)};
    } else if (type == u"report") {
        const QString institution = e.institution();
        elements = {suffixed(e.italic_title(), period),
                    suffixed(m.text(chicago18::_number_details(source, e.language)), period),
                    (institution.isEmpty() ? year : institution + comma + year) + period};
    } else if (type == u"website") {
        // Tries the modification date, then the publication date or year, then the access date.
        // Unlike the author-date entry, this one prints the publication date here, because no year
        // stands beside the creator.
        QString date = e.last_modified();
        if (date.isEmpty())
            date = e.publication_date();
        if (date.isEmpty())
            date = e.access_clause();
        elements = {e.quoted_title(period), suffixed(m.text(e.container_cased()), period), suffixed(date, period)};
    } else if (type == u"newspaper") {
        // The full date with its year, since nothing else in this entry prints the year.
        elements = {e.quoted_title(period),
                    suffixed(join_present({e.container(), e.publication_date()}, comma), period)};
    } else if (type == u"encyclopedia") {
        elements = {e.quoted_title(period),
                    suffixed(e.in_clause(e.in_word_as_stored(), {e.editors(), e.translators()}), period),
                    suffixed(e.edition(), period), publication};
    } else {
        elements = {suffixed(e.italic_title(), period), year + period};
    }
    // The creator may be empty here; the join drops it and the title then leads, with no need to
    // move the year as in author-date.
    elements.prepend(creator);
    elements.append(e.access());
    return common::finish(join_present(elements, QStringLiteral(" ")));
}

QString Chicago18NotesBibliographyEngine::format_bibliography_html(const SourceRecord& source, const QString& locale)
{
    return format_bibliography(source, true, locale);
}

} // namespace velmoran::formats
