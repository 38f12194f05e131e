/*
 * Builds a project's bibliography in its citation style and keeps the last finished list on disk.
 * A run reads style and language, loads the sources as JSON records, works out year letters or
 * reference numbers, renders one entry per source, sorts the entries and joins them. A plain run
 * then also stores re-rendered APA 7 citations and stamps the project, and needs_update later
 * compares that stamp with the change times of its data. The kept list is a JSON file per project
 * that names its database, and trouble with it is logged, not raised.
 */
#include "core/bibliography_generator.h"

#include "app_paths.h"
#include "core/citation_resolver.h"
#include "core/citation_styles.h"
#include "core/language_support.h"
#include "core/log.h"
#include "core/manager_support.h"
#include "core/page_locator.h"
#include "database/db_manager.h"
#include "database/schema.h"
#include "formats/apa7.h"
#include "formats/chicago18.h"
#include "formats/common.h"
#include "formats/ieee.h"
#include "formats/mla9.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMap>

#include <algorithm>
#include <functional>
#include <memory>

namespace velmoran {

namespace {

const Logger bibliography_generator_log(QStringLiteral("core.bibliography_generator"));

using json::Json;

constexpr qint64 NO_YEAR = 99999;
constexpr qint64 NO_REFERENCE_NUMBER = 999999;

QString lowered(const QString& value)
{
    return text::lower(text::strip(value));
}

QString json_text(const Json& value)
{
    return json::string_or(value);
}

// Only an integer id counts. A missing, text or floating-point id gives none, and callers then
// skip the record or fall back to 0.
std::optional<qint64> record_id(const Json& record)
{
    const Json& id = formats::common::field(record, "id");
    if (id.is_number_integer())
        return id.get<qint64>();
    return std::nullopt;
}

// The stored `authors` list read as objects with `last` and `first`; anything else is no author.
struct StoredAuthor {
    QString last;
    QString first;
};

std::vector<StoredAuthor> stored_authors(const Json& record)
{
    std::vector<StoredAuthor> result;
    // Copied rather than referenced, because the list may arrive as JSON text and is then replaced
    // by its parsed form. Text that does not parse counts as no authors, so one bad record cannot
    // stop the whole bibliography.
    Json raw = formats::common::field(record, "authors");
    if (raw.is_string()) {
        try {
            raw = json::parse(QByteArray::fromStdString(raw.get<std::string>()));
        } catch (const Error&) {
            return result;
        }
    }
    if (!raw.is_array())
        return result;
    // An object with neither name still becomes an author with two empty strings. The result is
    // then not empty, and callers that test for emptiness do not fall back to the title.
    for (const Json& item : raw) {
        if (!item.is_object())
            continue;
        result.push_back({text::strip(json_text(formats::common::field(item, "last"))),
                          text::strip(json_text(formats::common::field(item, "first")))});
    }
    return result;
}

// The stored year as text: empty when missing or 0.
QString year_key(const Json& record)
{
    // This text becomes part of the grouping key for year letters, so the integer 2020 and the
    // text "2020" must come out the same. Missing and 0 both become empty, which puts undated
    // works of one author list in one group.
    const Json& year = formats::common::field(record, "year");
    if (year.is_null())
        return {};
    if (year.is_number_integer())
        return year.get<qint64>() == 0 ? QString() : QString::number(year.get<qint64>());
    if (year.is_number_float())
        return year.get<double>() == 0.0 ? QString() : QString::fromStdString(json::format_double(year.get<double>()));
    if (year.is_string())
        return json_text(year);
    return QString::fromStdString(json::dump(year));
}

// Only an integer year takes part in the ordering. A missing, text or floating-point year yields
// NO_YEAR and so sorts after, say, 2024.
qint64 sortable_year(const Json& record)
{
    const Json& year = formats::common::field(record, "year");
    return year.is_number_integer() ? year.get<qint64>() : NO_YEAR;
}

// Blank parts are passed over, but the chosen part is returned with its surrounding spaces, so
// callers that compare it have to strip it first.
QString person_token(const formats::common::Person& person)
{
    if (!text::strip(person.last).isEmpty())
        return person.last;
    if (!text::strip(person.first).isEmpty())
        return person.first;
    return person.literal;
}

// One name of the sort key: the family name (or the name that stands for it) and the given names.
struct SortName {
    QString family;
    QString given;
};
using SortNames = std::vector<SortName>;

// Every author, family name first; a work without authors sorts under `stand_in` alone.
SortNames sort_names_of(const std::vector<formats::common::Person>& people, const QString& stand_in)
{
    SortNames names;
    for (const formats::common::Person& person : people) {
        const QString family = text::strip(person_token(person));
        // Without a family name, person_token has already used the given name as the family, so
        // the given part stays empty and is not compared twice. A person with only the first name
        // "Plato" becomes family "Plato", given "".
        const QString given = text::strip(person.last).isEmpty() ? QString() : text::strip(person.first);
        names.push_back({family, given});
    }
    if (names.empty())
        names.push_back({text::strip(stand_in), {}});
    return names;
}

// Converts to Person with an empty literal, so the styles that read the stored list follow the
// same family and given rules as APA 7.
SortNames sort_names_of(const std::vector<StoredAuthor>& people, const QString& stand_in)
{
    std::vector<formats::common::Person> persons;
    for (const StoredAuthor& author : people)
        persons.push_back({author.last, author.first, {}});
    return sort_names_of(persons, stand_in);
}

// The first author's surname, else the corporate author, else the first editor, else the title.
QString apa_first_token(const Json& record)
{
    const auto people = formats::common::authors(record);
    if (!people.empty())
        return person_token(people.front());
    const QString corporate = formats::common::corporate_author(record);
    if (!corporate.isEmpty())
        return corporate;
    const auto editors = formats::common::editors(record);
    if (!editors.empty())
        return person_token(editors.front());
    return json_text(formats::common::field(record, "title"));
}

QString plain_first_token(const Json& record)
{
    const auto people = stored_authors(record);
    if (!people.empty())
        return people.front().last.isEmpty() ? people.front().first : people.front().last;
    return json_text(formats::common::field(record, "title"));
}

QString title_of(const Json& record)
{
    return json_text(formats::common::field(record, "title"));
}

// Bijective base-26 letters: 0 -> "a", 25 -> "z", 26 -> "aa".
QString alpha_suffix(qsizetype index)
{
    return ProjectCitationResolver::_alpha_suffix(index);
}

// Both stored forms of the page go to the locator helper. When it finds no page, the empty string
// is what reaches the in-text formatter.
QString page_of(const Row& citation)
{
    return page_locator_value(LocatorInput(citation.value(QStringLiteral("page_locator"))),
                              LocatorInput(citation.value(QStringLiteral("page_number"))))
        .value_or(QString());
}

// A rendered entry together with its sort key. Each style fills only the key fields it sorts by,
// and the rest keep defaults that are equal for all entries of the run and so do not affect the
// order.
struct Entry {
    qint64 source_id = 0;
    QString text;
    SortNames names;
    qint64 year = NO_YEAR;
    QString suffix;
    QString title;
    qint64 number = NO_REFERENCE_NUMBER;
};

// "other" is a project setting and not a language code, so it is mapped to the C locale explicitly
// instead of being passed to QLocale as a name.
QLocale collation_locale(const QString& language)
{
    if (language == QLatin1String("other"))
        return QLocale::c();
    return QLocale(language);
}

// Names compared with the language's collation, family name then given names, author by author;
// accents and case only break ties, and a list that is the start of another comes first.
QCollator name_collator(const QString& language)
{
    // Both sort_entries and _build_year_suffixes take their collator from here. They must agree on
    // how titles compare, or the APA 7 letters would no longer run in the order of the list.
    // Punctuation is ignored so that an apostrophe or hyphen does not decide where a name goes.
    QCollator collator(collation_locale(language));
    collator.setIgnorePunctuation(true);
    return collator;
}

int compare_names(const QCollator& collator, const SortNames& a, const SortNames& b)
{
    // The first difference decides. With [Smith, Ann] against [Smith, Ann; Jones, Bob], the one
    // shared position compares equal, the loop ends, and the sizes 1 and 2 give -1, so the
    // single-author work comes first.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (const int family = collator.compare(a[i].family, b[i].family); family != 0)
            return family;
        if (const int given = collator.compare(a[i].given, b[i].given); given != 0)
            return given;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Orders entries by the style's key; equal keys keep their (source id) order.
void sort_entries(std::vector<Entry>& entries, const QString& style, const QString& language)
{
    // These four styles are also spelled out in generate_bibliography, where the remaining ones
    // get reference numbers. The two lists must stay in step: a style missing here is sorted by
    // number, even if no numbers were fetched for it.
    const bool by_names = style == QLatin1String("APA7") || style == QLatin1String("MLA9")
                          || style == QLatin1String("CHICAGO18AD") || style == QLatin1String("CHICAGO18NB");
    if (!by_names) {
        // Entries without a number share NO_REFERENCE_NUMBER. They gather at the end, and the
        // stable sort keeps them in the source id order in which they were collected.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.number < b.number; });
        return;
    }
    const QCollator collator = name_collator(language);
    const bool with_year = style == QLatin1String("APA7") || style == QLatin1String("CHICAGO18AD");
    // Later keys are consulted only when the earlier ones tie: names, year for the author-date
    // styles, letter, then title. One author's works thus run 2019, 2020a, 2020b. MLA and Chicago
    // notes skip the year and carry no letters, so there the title decides next.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (const int names = compare_names(collator, a.names, b.names); names != 0)
            return names < 0;
        if (with_year && a.year != b.year)
            return a.year < b.year;
        if (a.suffix != b.suffix)
            return a.suffix < b.suffix;
        return collator.compare(a.title, b.title) < 0;
    });
}

struct ProjectRow {
    QString style;
    QString language;
};

// None means that the project id does not exist, which the caller turns into an empty
// bibliography. Style and language are normalized here, so the comparisons with fixed style codes
// further on can be exact.
std::optional<ProjectRow> read_project(LoggingConnection& connection, qint64 project_id)
{
    auto row = connection
                   .execute(QStringLiteral("SELECT citation_format, project_language FROM projects WHERE id = ?"),
                            {project_id})
                   .fetchone();
    if (!row)
        return std::nullopt;
    return ProjectRow{normalize_style_code(row->value(QStringLiteral("citation_format")).toString()),
                      normalize_citation_language(row->value(QStringLiteral("project_language")).toString(),
                                                  QStringLiteral("en"))};
}

// A stored APA 7 citation rendered anew with its source's current suffix.
struct Apa7Rewrite {
    // Stored citations need this because letters belong to a group and not to a source: adding a
    // second work by the same authors in the same year turns a plain 2020 into 2020a or 2020b in
    // citations saved earlier.
    qint64 citation_id = 0;
    QString inline_text;
    QString bibliography_text;
};

std::vector<Apa7Rewrite> render_apa7_rewrites(LoggingConnection& connection, qint64 project_id,
                                              const std::vector<Json>& sources,
                                              const QHash<qint64, QString>& suffixes)
{
    // Holds pointers into the caller's vector, which must therefore stay alive and unchanged while
    // this map is in use.
    QHash<qint64, const Json*> by_id;
    for (const Json& record : sources) {
        if (const auto id = record_id(record))
            by_id.insert(*id, &record);
    }
    std::vector<Apa7Rewrite> rewrites;
    Cursor cursor = connection.execute(
        QStringLiteral("SELECT c.id, c.page_number, c.page_locator, ps.source_id FROM citations c "
                       "JOIN project_sources ps ON ps.id = c.project_source_id "
                       "WHERE ps.project_id = ? ORDER BY c.id"),
        {project_id});
    // A citation refers to the link between project and source, so the source id comes through the
    // join. If that source is not among the collected records, the citation is passed over and
    // keeps its stored text.
    for (const Row& citation : cursor.fetchall()) {
        const qint64 source_id = citation.value(QStringLiteral("source_id")).toLongLong();
        const Json* record = by_id.value(source_id, nullptr);
        if (!record)
            continue;
        // A source without a letter yields an empty suffix. The same value goes into the in-text
        // form and the bibliography form, so the two texts of a citation cannot disagree.
        const QString suffix = suffixes.value(source_id);
        rewrites.push_back({citation.value(QStringLiteral("id")).toLongLong(),
                            formats::APA7Engine::format_inline(*record, page_of(citation), suffix),
                            formats::APA7Engine::format_bibliography(*record, suffix)});
    }
    return rewrites;
}

// The rewrite and the stamp as one unit: a failure takes back every statement of it before the
// error goes up, so nothing of it waits in the connection for someone else's commit.
void store_generation(LoggingConnection& connection, qint64 project_id, const std::vector<Apa7Rewrite>& rewrites)
{
    // The savepoint confines the undo to these statements and leaves earlier work on the same
    // connection alone, which a full rollback would discard too.
    const SavepointName savepoint = SavepointName::make(QStringLiteral("bibliography"), project_id);
    connection.savepoint(savepoint);
    try {
        for (const Apa7Rewrite& rewrite : rewrites) {
            connection.execute(
                QStringLiteral("UPDATE citations SET apa7_inline = ?, apa7_bibliography = ? WHERE id = ?"),
                {rewrite.inline_text, rewrite.bibliography_text, rewrite.citation_id});
        }
        // The stamp is UTC text down to milliseconds. needs_update compares it as a string with
        // the other change times, so its layout, from year down to fraction, must be kept.
        connection.execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = "
                                          "STRFTIME('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?"),
                           {project_id});
        connection.release_savepoint(savepoint);
    } catch (...) {
        // Rolling back to a savepoint leaves it open in SQLite, hence the release after it. A
        // failure of the undo itself is only logged here, so that the caller receives the original
        // error.
        try {
            connection.rollback_to_savepoint(savepoint);
            connection.release_savepoint(savepoint);
        } catch (const std::exception& e) {
            bibliography_generator_log.exception(LogLevel::Error, QStringLiteral("Could not undo the bibliography update"), e);
        }
        throw;
    }
    // Reached only when the updates and the stamp have all succeeded, since the handler above
    // rethrows. The commit makes them permanent together.
    connection.commit();
}

// Shared by the plain and the HTML list. With rich set, it neither renders citation rewrites nor
// calls store_generation, so asking for HTML leaves stored citations and the generation stamp as
// they were.
QString generate_bibliography(qint64 project_id, bool include_uncited, bool rich)
{
    const auto connection = DatabaseManager::connect();
    const auto project = read_project(*connection, project_id);
    if (!project)
        return {};
    const QString& style = project->style;
    const QString& language = project->language;
    const std::vector<Json> sources = BibliographyGenerator::_collect_sources(project_id, language, include_uncited);

    const QHash<qint64, QString> suffixes = BibliographyGenerator::_year_suffixes_for_style(style, sources);

    // Any style other than these four counts as numbered and is rendered by the IEEE engine below.
    // The numbers are requested with the same include_uncited flag as the sources, so both cover
    // the same scope.
    const bool numbered = style != QLatin1String("APA7") && style != QLatin1String("MLA9")
                          && style != QLatin1String("CHICAGO18AD") && style != QLatin1String("CHICAGO18NB");
    QMap<qint64, int> numbers;
    if (numbered)
        numbers = ProjectCitationResolver::reference_numbers(project_id, connection, include_uncited);

    // Everything is rendered before anything is written: the APA 7 engine may wait on a DOI
    // lookup, and no write may be held open across that.
    std::vector<Apa7Rewrite> rewrites;
    if (style == QLatin1String("APA7") && !rich)
        rewrites = render_apa7_rewrites(*connection, project_id, sources, suffixes);

    std::vector<Entry> entries;
    entries.reserve(sources.size());
    for (const Json& record : sources) {
        Entry entry;
        // A record without an integer id gets 0. It is still listed, but the lookups by id then
        // find no letter unless one was stored under 0.
        entry.source_id = record_id(record).value_or(0);
        entry.suffix = suffixes.value(entry.source_id);
        if (style == QLatin1String("APA7")) {
            entry.text = rich ? formats::APA7Engine::format_bibliography_html(record, entry.suffix)
                              : formats::APA7Engine::format_bibliography(record, entry.suffix);
            entry.names = sort_names_of(formats::common::authors(record), apa_first_token(record));
            entry.year = sortable_year(record);
            entry.title = text::strip(title_of(record));
        } else if (style == QLatin1String("MLA9")) {
            entry.text = rich ? formats::MLA9Engine::format_bibliography_html(record)
                              : formats::MLA9Engine::format_bibliography(record);
            entry.names = sort_names_of(stored_authors(record), plain_first_token(record));
            entry.title = text::strip(title_of(record));
        } else if (style == QLatin1String("CHICAGO18AD")) {
            entry.text = rich ? formats::Chicago18AuthorDateEngine::format_bibliography_html(record, entry.suffix, language)
                              : formats::Chicago18AuthorDateEngine::format_bibliography(record, entry.suffix, false,
                                                                                       language);
            entry.names = sort_names_of(stored_authors(record), plain_first_token(record));
            entry.year = sortable_year(record);
            entry.title = text::strip(title_of(record));
        } else if (style == QLatin1String("CHICAGO18NB")) {
            entry.text = rich ? formats::Chicago18NotesBibliographyEngine::format_bibliography_html(record, language)
                              : formats::Chicago18NotesBibliographyEngine::format_bibliography(record, false, language);
            entry.names = sort_names_of(stored_authors(record), plain_first_token(record));
            entry.title = text::strip(title_of(record));
        } else {
            // The explicit test matters: a plain lookup would return 0 for a missing source and
            // move its entry to the top of the list instead of the end.
            entry.number = numbers.contains(entry.source_id) ? numbers.value(entry.source_id) : NO_REFERENCE_NUMBER;
            const Json number(entry.number);
            entry.text = rich ? formats::IEEEEngine::format_bibliography_html(record, number, language)
                              : formats::IEEEEngine::format_bibliography(record, number, false, language);
        }
        entries.push_back(std::move(entry));
    }
    sort_entries(entries, style, language);

    QStringList texts;
    for (const Entry& entry : entries)
        texts << entry.text;
    // A blank line separates entries in both the plain and the HTML form. With no sources the
    // result is empty, yet a plain run still stamps the project as generated.
    const QString result = texts.join(QStringLiteral("\n\n"));

    // Comes after all rendering and sorting, so an error there leaves the database as it was. If
    // storing fails, the error goes up and the finished text is not returned.
    if (!rich)
        store_generation(*connection, project_id, rewrites);
    return result;
}

} // namespace

// Besides returning text this writes to the database: it stamps the project and, for APA 7,
// replaces the stored texts of its citations.
QString BibliographyGenerator::generate(qint64 project_id, bool include_uncited)
{
    return generate_bibliography(project_id, include_uncited, false);
}

// Does not move the generation stamp, so needs_update answers the same before and after this call.
QString BibliographyGenerator::generate_html(qint64 project_id, bool include_uncited)
{
    return generate_bibliography(project_id, include_uncited, true);
}

// The total counts links and the cited figure counts distinct sources, in two separate queries.
// The minimum and maximum keep the results consistent if the data changes in between: 5 linked and
// 3 cited give 2 uncited, and the difference cannot fall below 0.
BibliographyScopeCounts BibliographyGenerator::get_scope_counts(qint64 project_id)
{
    const auto connection = DatabaseManager::connect();
    const qint64 total = manager_support::count_rows(
        *connection, QStringLiteral("SELECT COUNT(*) FROM project_sources WHERE project_id = ?"), {project_id});
    const qint64 cited = get_source_count(project_id);
    BibliographyScopeCounts counts;
    counts.total_sources = static_cast<int>(total);
    counts.cited_sources = static_cast<int>(std::min(cited, total));
    counts.uncited_sources = std::max(0, counts.total_sources - counts.cited_sources);
    // A title counts as missing when it is null or holds only spaces, tabs, line feeds or carriage
    // returns. A source cited anywhere in this project is left out, however often it is linked.
    counts.untitled_uncited_sources = static_cast<int>(manager_support::count_rows(
        *connection,
        QStringLiteral("SELECT COUNT(DISTINCT ps.source_id) FROM project_sources ps JOIN sources s ON s.id = ps.source_id "
                       "WHERE ps.project_id = ? AND TRIM(COALESCE(s.title, ''), ' ' || char(9, 10, 13)) = '' "
                       "AND ps.source_id NOT IN (SELECT p2.source_id FROM citations c "
                       "JOIN project_sources p2 ON p2.id = c.project_source_id WHERE p2.project_id = ?)"),
        {project_id, project_id}));
    return counts;
}

// One source cited ten times counts once, because the count is over distinct source ids and not
// over citations.
int BibliographyGenerator::get_source_count(qint64 project_id)
{
    const auto connection = DatabaseManager::connect();
    return static_cast<int>(manager_support::count_rows(
        *connection,
        QStringLiteral("SELECT COUNT(DISTINCT ps.source_id) FROM citations c "
                       "JOIN project_sources ps ON ps.id = c.project_source_id WHERE ps.project_id = ?"),
        {project_id}));
}

bool BibliographyGenerator::needs_update(qint64 project_id)
{
    const auto connection = DatabaseManager::connect();
    // The column order is fixed by the code below: 0 is the generation stamp, 1 to 4 are the
    // change times of project, sources, citations and links. Column 4 is null exactly when no link
    // carries an added time.
    const auto row = connection
                         ->execute(QStringLiteral(
                                       "SELECT p.bibliography_last_generated, p.updated_at, "
                                       "(SELECT MAX(s.updated_at) FROM sources s JOIN project_sources ps "
                                       "ON ps.source_id = s.id WHERE ps.project_id = p.id), "
                                       "(SELECT MAX(c.updated_at) FROM citations c JOIN project_sources ps "
                                       "ON ps.id = c.project_source_id WHERE ps.project_id = p.id), "
                                       "(SELECT MAX(ps.added_at) FROM project_sources ps WHERE ps.project_id = p.id) "
                                       "FROM projects p WHERE p.id = ?"),
                                   {project_id})
                         .fetchone();
    if (!row)
        return false;
    std::optional<QString> latest;
    // Starts at 1 to leave out the generation stamp. Nulls, such as the citation maximum of a
    // project without citations, are skipped. Comparing text gives time order as long as the
    // stamps share one year-first layout.
    for (int i = 1; i < row->size(); ++i) {
        const QVariant& value = row->value(i);
        if (value.isNull())
            continue;
        const QString stamp = value.toString();
        if (!latest || stamp > *latest)
            latest = stamp;
    }
    if (!latest)
        return false;
    const QVariant& generated = row->value(0);
    // Never generated: out of date only once there is a source to list; a new, empty project
    // has nothing to bring up to date.
    if (generated.isNull())
        return !row->value(4).isNull();
    // Strictly later, so equal stamps count as up to date. On the same day, a citation changed at
    // 10:00:02.000 makes a list generated at 10:00:00.500 out of date.
    return *latest > generated.toString();
}

std::vector<json::Json> BibliographyGenerator::_collect_sources(qint64 project_id,
                                                                const std::optional<QString>& project_language,
                                                                bool include_uncited)
{
    const QString citation_language = normalize_citation_language(project_language.value_or(QString()),
                                                                  QStringLiteral("en"));
    QString sql = QStringLiteral(
        "SELECT s.*, ps.title_translation AS title_translation, "
        "ps.title_translation_language AS title_translation_language "
        "FROM project_sources ps JOIN sources s ON s.id = ps.source_id WHERE ps.project_id = ?");
    // EXISTS keeps one row per link however many citations it has; a join with citations would
    // list a source once for each of them.
    if (!include_uncited)
        sql += QStringLiteral(" AND EXISTS (SELECT 1 FROM citations c WHERE c.project_source_id = ps.id)");
    // The id order is the final tie-break of the list, since the stable sorts in sort_entries keep
    // it for entries with equal keys.
    sql += QStringLiteral(" ORDER BY s.id");
    const auto connection = DatabaseManager::connect();
    std::vector<json::Json> records;
    for (const Row& row : connection->execute(sql, {project_id}).fetchall()) {
        json::Json record = _record_from_row(row);
        // Set after the row is copied, so these two values replace any column of the same name.
        // The source's own language and the project's citation language stay separate, and each
        // falls back to English.
        record["source_language"] = json::to_utf8(
            normalize_citation_language(row.value(QStringLiteral("language")).toString(), QStringLiteral("en")));
        record["citation_language"] = json::to_utf8(citation_language);
        records.push_back(std::move(record));
    }
    return records;
}

// The styles that tell apart one author's works of one year by a letter: APA by the order of the
// list, Chicago author-date by the resolver's rule, so that list and in-text citations agree.
QHash<qint64, QString> BibliographyGenerator::_year_suffixes_for_style(const QString& style,
                                                                      const std::vector<Json>& sources)
{
    if (style == QLatin1String("APA7"))
        return _build_year_suffixes(sources);
    if (style == QLatin1String("CHICAGO18AD")) {
        std::vector<Json> keyed;
        keyed.reserve(sources.size());
        // Works on copies because the resolver's rule is given the id under "source_id", while the
        // caller's records must stay as they are for rendering.
        for (const Json& record : sources) {
            Json copy = record;
            copy["source_id"] = formats::common::field(record, "id");
            keyed.push_back(std::move(copy));
        }
        return ProjectCitationResolver::_chicago_year_suffixes(keyed);
    }
    // An empty map serves the other styles without a special case: each later lookup simply yields
    // an empty suffix.
    return {};
}

QHash<qint64, QString> BibliographyGenerator::_build_year_suffixes(const std::vector<json::Json>& sources)
{
    struct Member {
        qint64 id;
        QString title;
    };
    // Groups in order of first appearance; the order of groups does not matter, only membership.
    QMap<QString, std::vector<Member>> groups;
    QString language;
    for (const json::Json& record : sources) {
        const auto id = record_id(record);
        if (!id)
            continue;
        // Works without authors are left out of the grouping and so get no letter, even when they
        // share a year.
        const auto people = stored_authors(record);
        if (people.empty())
            continue;
        // The collected records all carry the project's one citation language, so the first one
        // that names it is enough to choose the collator.
        if (language.isEmpty())
            language = json_text(formats::common::field(record, "citation_language"));
        // Letters tell apart works that would otherwise cite alike: the same whole author list, as
        // the entry prints it (family names and initials, in order), and the same year. The
        // separators cannot occur in a name typed by a user, so keys never run together.
        QStringList names;
        // Smith, Ann and Smith, Alan, both 2020, share a key because their given names shorten to
        // the same initial. A co-author on one of them, or the same two authors in reverse order,
        // makes a different key. Someone with only a given name is keyed by that name in full.
        for (const StoredAuthor& person : people) {
            names.append(person.last.isEmpty()
                             ? lowered(person.first)
                             : lowered(person.last) + QChar(0x1E) + lowered(formats::common::initials(person.first)));
        }
        const QString key = names.join(QChar(0x1D)) + QChar(0x1F) + year_key(record);
        groups[key].push_back({*id, text::strip(title_of(record))});
    }
    // The letters follow the order in which the bibliography lists the works.
    const QCollator collator =
        name_collator(normalize_citation_language(language, QStringLiteral("en")));
    QHash<qint64, QString> suffixes;
    for (auto& members : groups) {
        // A work that is alone in its group is already unambiguous and gets no letter, so its year
        // prints plain.
        if (members.size() < 2)
            continue;
        // Members cite alike, so their titles alone order them.
        std::stable_sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
            if (const int title = collator.compare(a.title, b.title); title != 0)
                return title < 0;
            // Equal titles fall back to the id, so repeated runs hand out the same letters.
            return a.id < b.id;
        });
        // Three works titled Atlas, Birds and Caves get a, b and c in that order. A 27th member
        // would get aa.
        for (std::size_t i = 0; i < members.size(); ++i)
            suffixes.insert(members[i].id, alpha_suffix(static_cast<qsizetype>(i)));
    }
    return suffixes;
}

json::Json BibliographyGenerator::_record_from_row(const Row& row)
{
    json::Json record = json::Json::object();
    const QStringList& columns = row.columns();
    for (int i = 0; i < row.size(); ++i) {
        const std::string key = json::to_utf8(columns.at(i));
        // The first column of a given name wins. The query selects all source columns before the
        // link's translation columns, so a source column of the same name would take precedence.
        if (record.contains(key))
            continue;
        record[key] = manager_support::variant_to_json(row.value(i));
    }
    return record;
}

// ---- The last generated list, kept on disk ------------------------------------------------

namespace {

QString saved_bibliography_folder()
{
    return QDir(get_paths().data_dir).filePath(QStringLiteral("bibliographies"));
}

// The name depends on the project id alone, for example project_7.json, so databases sharing the
// data folder share file names. That is why the content must name its database.
QString saved_bibliography_path(qint64 project_id)
{
    return QDir(saved_bibliography_folder()).filePath(QStringLiteral("project_%1.json").arg(project_id));
}

// The identity of the database the calling thread works on: a kept list names it, because a
// database that took another's place (a damaged one moved aside) reuses that one's project ids.
QString current_database_identity()
{
    return schema::database_identity(*DatabaseManager::connect());
}

// The project's kept list when it was kept for the database in use; none when there is no file,
// or it belongs to another database (or to none: written before lists named their database).
std::optional<json::Json> saved_record_of_this_database(qint64 project_id)
{
    const QString path = saved_bibliography_path(project_id);
    // Tested before anything is read, so a project that has no kept list is an ordinary case and
    // causes no error or log entry.
    if (project_id <= 0 || !QFile::exists(path))
        return std::nullopt;
    // Unreadable or malformed content throws from here. Callers must catch it, as both
    // load_last_bibliography and forget_last_bibliography do.
    json::Json record = json::parse(fs::read_file(path));
    if (!record.is_object())
        throw Error(QStringLiteral("not a saved bibliography"));
    const json::Json database = record.value("database", json::Json());
    const QString identity = current_database_identity();
    // An empty identity matches nothing, not even a file that stores an empty one. A mismatch
    // leaves the file in place, as it may still serve the database that wrote it.
    if (identity.isEmpty() || !database.is_string() || json::to_qstring(database.get<std::string>()) != identity) {
        bibliography_generator_log.info(
            QStringLiteral("The kept bibliography %1 belongs to another database; it is left as it is").arg(path));
        return std::nullopt;
    }
    return record;
}

} // namespace

// Keeping the list is a convenience, so a failure is logged as a warning and the caller continues
// with the bibliography it already has.
void save_last_bibliography(qint64 project_id, const SavedBibliography& result)
{
    if (project_id <= 0)
        return;
    try {
        const QString identity = current_database_identity();
        // Without an identity the saved file would be refused on every later load, so nothing is
        // written and an earlier file is not overwritten.
        if (identity.isEmpty())
            throw Error(QStringLiteral("the database has no identity"));
        if (!QDir().mkpath(saved_bibliography_folder()))
            throw IoError(QStringLiteral("Cannot create %1").arg(saved_bibliography_folder()));
        json::Json record = json::Json::object();
        record["database"] = json::to_utf8(identity);
        record["plain"] = json::to_utf8(result.plain);
        record["html"] = json::to_utf8(result.html);
        // A missing or invalid stamp is written as null. Loading accepts that and leaves the stamp
        // at its default, whereas both texts are required.
        record["stamp"] = result.stamp.isNull() || !result.stamp.isValid() ? json::Json(nullptr)
                                                                           : json::Json(json::to_utf8(result.stamp.toString()));
        // The atomic write replaces the file as a whole, so an interrupted save does not leave a
        // half-written list behind.
        fs::write_file_atomic(saved_bibliography_path(project_id), QByteArray::fromStdString(record.dump()));
    } catch (const std::exception& failure) {
        bibliography_generator_log.exception(LogLevel::Warning,
                                        QStringLiteral("Could not keep the bibliography of project %1").arg(project_id), failure);
    }
}

// None covers an absent file, a list of another database and a damaged one, so callers need a
// single fallback. Only real failures reach the warning below.
std::optional<SavedBibliography> load_last_bibliography(qint64 project_id)
{
    try {
        const std::optional<json::Json> record = saved_record_of_this_database(project_id);
        if (!record)
            return std::nullopt;
        // Must precede the reads below: they index a constant object, which cannot add a missing
        // key, so both keys have to be known to exist and to hold text.
        if (!record->value("plain", json::Json()).is_string() || !record->value("html", json::Json()).is_string())
            throw Error(QStringLiteral("not a saved bibliography"));
        SavedBibliography saved;
        saved.plain = json::to_qstring((*record)["plain"].get<std::string>());
        saved.html = json::to_qstring((*record)["html"].get<std::string>());
        if (const json::Json stamp = record->value("stamp", json::Json()); stamp.is_string())
            saved.stamp = json::to_qstring(stamp.get<std::string>());
        return saved;
    } catch (const std::exception& failure) {
        bibliography_generator_log.exception(LogLevel::Warning,
                                        QStringLiteral("Could not read the saved bibliography of project %1").arg(project_id), failure);
        return std::nullopt;
    }
}

// Does nothing when no list is kept for the project. A file that cannot be read or parsed is
// logged and stays, since its owner cannot be established.
void forget_last_bibliography(qint64 project_id)
{
    const QString path = saved_bibliography_path(project_id);
    try {
        // Only a list this database kept is its to remove; any other file is never shown anyway.
        if (saved_record_of_this_database(project_id) && !QFile::remove(path))
            bibliography_generator_log.warning(QStringLiteral("Could not remove %1").arg(path));
    } catch (const std::exception& failure) {
        bibliography_generator_log.exception(LogLevel::Warning, QStringLiteral("Could not read %1").arg(path), failure);
    }
}

} // namespace velmoran
