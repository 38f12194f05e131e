#include "core/citation_resolver.h"

#include "core/citation_styles.h"
#include "core/language_support.h"
#include "core/log.h"
#include "core/manager_support.h"
#include "core/page_locator.h"
#include "database/db_manager.h"
#include "formats/chicago18.h"
#include "formats/common.h"
#include "formats/ieee.h"
#include "util/text.h"

#include <QSet>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace velmoran {

namespace {

const Logger citation_resolver_log(QStringLiteral("core.citation_resolver"));

using json::Json;
using manager_support::variant_to_json;
namespace common = formats::common;

const QString SAVEPOINT_PREFIX = QStringLiteral("resolve_citations");

// The joined columns that follow `s.*` in the pass's query; the source columns are all before them.
const QStringList EXTRA_COLUMNS = {QStringLiteral("_citation_id"), QStringLiteral("_page_number"),
                                   QStringLiteral("_page_locator"), QStringLiteral("_link_source_id"),
                                   QStringLiteral("_link_translation"), QStringLiteral("_link_translation_language")};

// The source's columns and then EXTRA_COLUMNS of citations joined to their link and source.
const QString CITATION_ROWS = QStringLiteral(
    "SELECT s.*, c.id AS _citation_id, c.page_number AS _page_number, c.page_locator AS _page_locator, "
    "ps.source_id AS _link_source_id, ps.title_translation AS _link_translation, "
    "ps.title_translation_language AS _link_translation_language "
    "FROM citations c "
    "JOIN project_sources ps ON ps.id = c.project_source_id "
    "JOIN sources s ON s.id = ps.source_id ");

const QString CITATIONS_QUERY = CITATION_ROWS + QStringLiteral("WHERE ps.project_id = ? ORDER BY c.id ASC");

// The rows of CITATIONS_QUERY for the first citation of each cited source of the project.
const QString FIRST_CITATIONS_QUERY =
    CITATION_ROWS
    + QStringLiteral("WHERE c.id IN (SELECT MIN(c2.id) FROM citations c2 JOIN project_sources ps2 "
                     "ON ps2.id = c2.project_source_id WHERE ps2.project_id = ? GROUP BY ps2.source_id) "
                     "ORDER BY c.id ASC");

// The rows of CITATIONS_QUERY for the citations of one source in the project.
const QString SOURCE_CITATIONS_QUERY =
    CITATION_ROWS + QStringLiteral("WHERE ps.project_id = ? AND ps.source_id = ? ORDER BY c.id ASC");

const QString CITATION_BY_ID_QUERY = CITATION_ROWS + QStringLiteral("WHERE c.id = ?");

// The number of citations of a project and its newest one.
const QString PROJECT_CITATIONS_QUERY = QStringLiteral(
    "SELECT COUNT(*), MAX(c.id) FROM citations c JOIN project_sources ps ON ps.id = c.project_source_id "
    "WHERE ps.project_id = ?");

// The first citation of the citation's source in its project (a source is linked to a project once).
const QString FIRST_OF_SOURCE_QUERY = QStringLiteral(
    "SELECT MIN(c.id) FROM citations c WHERE c.project_source_id = "
    "(SELECT project_source_id FROM citations WHERE id = ?)");

// How many sources of the project were first cited at or before a citation: the reference number
// of the source first cited there.
const QString REFERENCE_NUMBER_QUERY = QStringLiteral(
    "SELECT COUNT(*) FROM project_sources ps WHERE ps.project_id = ? "
    "AND EXISTS (SELECT 1 FROM citations c WHERE c.project_source_id = ps.id AND c.id <= ?)");

// Every column of a cited source that its year-suffix and in-text author grouping reads (people,
// editors, corporate author, title, year), for each source the project cites.
const QString CITED_SOURCE_KEYS_QUERY = QStringLiteral(
    "SELECT s.id AS source_id, s.authors, s.editor, s.citation_details, s.title, s.year "
    "FROM project_sources ps JOIN sources s ON s.id = ps.source_id WHERE ps.project_id = ? "
    "AND EXISTS (SELECT 1 FROM citations c WHERE c.project_source_id = ps.id)");

const QString UPDATE_NOTE_NUMBER = QStringLiteral(
    "UPDATE citations SET chicago18nb_note_number = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");

// The order of a project's citations with each one's source and the numbering it holds.
const QString STORED_ORDER_QUERY = QStringLiteral(
    "SELECT c.id, ps.source_id, c.chicago18nb_note_number, c.chicago18nb_note_form FROM citations c "
    "JOIN project_sources ps ON ps.id = c.project_source_id WHERE ps.project_id = ? ORDER BY c.id ASC");

// Source id to reference number over rows whose first two columns are a citation id and its
// source id, in citation order.
QHash<qint64, int> reference_numbers_of(const std::vector<Row>& rows)
{
    QHash<qint64, int> numbers;
    for (const Row& row : rows) {
        const qint64 source_id = row.value(1).toLongLong();
        if (!numbers.contains(source_id))
            numbers.insert(source_id, static_cast<int>(numbers.size()) + 1);
    }
    return numbers;
}

const QString UPDATE_AUTHOR_DATE = QStringLiteral(
    "UPDATE citations SET chicago18ad_inline = ?, chicago18ad_bibliography = ?, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ?");

const QString UPDATE_CITATION = QStringLiteral(
    "UPDATE citations SET chicago18ad_inline = ?, chicago18ad_bibliography = ?, chicago18nb_note_number = ?, "
    "chicago18nb_note_form = ?, chicago18nb_note = ?, chicago18nb_bibliography = ?, ieee_inline = ?, "
    "ieee_bibliography = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");

std::shared_ptr<LoggingConnection> connection_or_default(const std::shared_ptr<LoggingConnection>& connection)
{
    return connection ? connection : DatabaseManager::connect();
}

qint64 json_integer(const Json& value, qint64 fallback = 0)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_unsigned())
        return static_cast<qint64>(value.get<std::uint64_t>());
    if (value.is_number_float())
        return static_cast<qint64>(value.get<double>());
    if (value.is_string())
        return text::parse_int(json::to_qstring(value.get<std::string>())).value_or(fallback);
    return fallback;
}

QString resolver_json_text(const Json& value)
{
    return value.is_string() ? json::to_qstring(value.get<std::string>()) : QString();
}

// The people of a source for grouping: its authors, else its editors.
std::vector<common::Person> people_of(const Json& source)
{
    std::vector<common::Person> people = common::authors(source);
    if (people.empty())
        people = common::editors(source);
    return people;
}

// Family name, else literal name, else given name.
QString person_key_name(const common::Person& person)
{
    if (!text::strip(person.last).isEmpty())
        return person.last;
    if (!text::strip(person.literal).isEmpty())
        return person.literal;
    return person.first;
}

// `people` are people_of(source).
QString author_key(const Json& source, const std::vector<common::Person>& people)
{
    if (!people.empty()) {
        QStringList parts;
        for (const common::Person& person : people)
            parts << common::sort_text(person_key_name(person));
        return parts.join(QLatin1Char('|'));
    }
    const QString corporate = common::corporate_author(source);
    if (!corporate.isEmpty())
        return common::sort_text(corporate);
    return common::sort_text(common::clean(common::field(source, "title")));
}

// The stored year as text; empty when missing or 0.
QString resolver_year_key(const Json& source)
{
    const Json& year = common::field(source, "year");
    if (year.is_null())
        return {};
    if (year.is_number_integer() || year.is_number_unsigned()) {
        const qint64 value = json_integer(year);
        return value == 0 ? QString() : QString::number(value);
    }
    if (year.is_number_float()) {
        const double value = year.get<double>();
        return value == 0.0 ? QString() : QString::fromStdString(json::format_double(value));
    }
    if (year.is_boolean())
        return year.get<bool>() ? QStringLiteral("True") : QString();
    return resolver_json_text(year);
}

qint64 source_id_of(const Json& source)
{
    return json_integer(common::field(source, "source_id"), -1);
}

// The name the in-text author grouping puts a source's people under; they are not empty.
QString first_person_key(const std::vector<common::Person>& people)
{
    return common::sort_text(person_key_name(people.front()));
}

QString title_sort_key(const Json& source)
{
    return common::sort_text(common::clean(common::field(source, "title")));
}

// The people of a source as (family-or-literal, given) pairs after sort_text.
QList<QPair<QString, QString>> people_signature(const std::vector<common::Person>& people)
{
    QList<QPair<QString, QString>> signature;
    for (const common::Person& person : people) {
        const QString family = !text::strip(person.last).isEmpty() ? person.last : person.literal;
        signature.append({common::sort_text(family), common::sort_text(person.first)});
    }
    return signature;
}

QStringList surnames_of(const std::vector<common::Person>& people)
{
    QStringList surnames;
    for (const common::Person& person : people)
        surnames << text::strip(person_key_name(person));
    return surnames;
}

QStringList sort_keys(const QStringList& values, qsizetype count)
{
    QStringList keys;
    for (qsizetype i = 0; i < count && i < values.size(); ++i)
        keys << common::sort_text(values[i]);
    return keys;
}

// One source taking part in the in-text author disambiguation.
struct PeopleEntry {
    qint64 source_id = -1;
    std::vector<common::Person> people;
    QString year;
};

void disambiguate_by_surnames(const std::vector<PeopleEntry>& year_group, const QString& locale,
                              QHash<qint64, QString>& overrides)
{
    const auto first_signature = people_signature(year_group.front().people);
    const bool all_same = std::all_of(year_group.begin(), year_group.end(), [&](const PeopleEntry& entry) {
        return people_signature(entry.people) == first_signature;
    });
    if (all_same)
        return;
    for (std::size_t i = 0; i < year_group.size(); ++i) {
        const PeopleEntry& entry = year_group[i];
        if (entry.people.size() < 3)
            continue;
        const QStringList surnames = surnames_of(entry.people);
        qsizetype k = 2;
        while (k < surnames.size()) {
            const QStringList own = sort_keys(surnames, k);
            bool shared = false;
            for (std::size_t j = 0; j < year_group.size() && !shared; ++j) {
                if (j == i || static_cast<qsizetype>(year_group[j].people.size()) < k)
                    continue;
                shared = sort_keys(surnames_of(year_group[j].people), k) == own;
            }
            if (!shared)
                break;
            ++k;
        }
        if (k < surnames.size()) {
            overrides.insert(entry.source_id, surnames.mid(0, k).join(QStringLiteral(", ")) + QStringLiteral(", ")
                                                  + common::term(locale, QStringLiteral("et_al"),
                                                                 QStringLiteral("et al.")));
        } else {
            overrides.insert(entry.source_id, common::join_names(surnames, locale));
        }
    }
}

// The record the engines render one citation from: the source's columns with the citation's page
// and the link's title translation. `row` is a row of CITATIONS_QUERY (or of a query of the same
// columns).
Json citation_record(const Row& row, const QString& locale)
{
    const QStringList& columns = row.columns();
    const qsizetype source_columns = columns.size() - EXTRA_COLUMNS.size();
    Json record = Json::object();
    for (qsizetype i = 0; i < source_columns; ++i)
        record[json::to_utf8(columns[i])] = variant_to_json(row.value(static_cast<int>(i)));
    record["citation_id"] = row.value(QStringLiteral("_citation_id")).toLongLong();
    record["page_number"] = variant_to_json(row.value(QStringLiteral("_page_number")));
    record["page_locator"] = variant_to_json(row.value(QStringLiteral("_page_locator")));
    record["source_id"] = row.value(QStringLiteral("_link_source_id")).toLongLong();
    record["source_language"] = json::to_utf8(
        normalize_citation_language(row.value(QStringLiteral("language")).toString(), QStringLiteral("en")));
    record["citation_language"] = json::to_utf8(locale);
    set_title_translation(record, row.value(QStringLiteral("_link_translation")).toString(),
                          row.value(QStringLiteral("_link_translation_language")).toString(), locale);
    return record;
}

// The Chicago author-date in-text form of one citation, with its source's year suffix and in-text
// author name.
QString author_date_inline(const Json& record, const QString& page, const QHash<qint64, QString>& suffixes,
                           const QHash<qint64, QString>& overrides, const QString& locale)
{
    const qint64 source_id = source_id_of(record);
    Json inline_record = record;
    if (overrides.contains(source_id))
        inline_record["_citation_author_override"] = json::to_utf8(overrides.value(source_id));
    return formats::Chicago18AuthorDateEngine::format_inline(inline_record, page, suffixes.value(source_id), locale);
}

// Renders the project-dependent forms of one citation and writes them to its row. `note_number`
// is its place in creation order, `repeated` whether an older citation of the project cites the
// same source, `number` the source's reference number.
void store_rendered(LoggingConnection& db, const Json& record, int note_number, bool repeated,
                    const QHash<qint64, QString>& suffixes, const QHash<qint64, QString>& overrides, int number,
                    const QString& locale)
{
    const QString form = repeated ? QStringLiteral("short") : QStringLiteral("full");
    const QString page = page_locator_value(record).value_or(QString());

    using formats::Chicago18AuthorDateEngine;
    using formats::Chicago18NotesBibliographyEngine;
    using formats::IEEEEngine;
    const QString ad_inline = author_date_inline(record, page, suffixes, overrides, locale);
    const QString ad_bibliography =
        Chicago18AuthorDateEngine::format_bibliography(record, suffixes.value(source_id_of(record)), false, locale);
    const QString nb_note = Chicago18NotesBibliographyEngine::format_note(record, page, form, locale);
    const QString nb_bibliography = Chicago18NotesBibliographyEngine::format_bibliography(record, false, locale);
    const QString ieee_inline = IEEEEngine::format_inline(record, Json(number), page, locale);
    const QString ieee_bibliography = IEEEEngine::format_bibliography(record, Json(number), false, locale);

    db.execute(UPDATE_CITATION, {ad_inline, ad_bibliography, note_number, form, nb_note, nb_bibliography, ieee_inline,
                                 ieee_bibliography, record["citation_id"].get<qint64>()});
}

// Renders again the author-date forms of every citation of a source in the project: the only forms
// that its year suffix and in-text author name reach. Returns the number of citations written.
int store_author_date(LoggingConnection& db, qint64 project_id, qint64 source_id,
                      const QHash<qint64, QString>& suffixes, const QHash<qint64, QString>& overrides,
                      const QString& locale)
{
    // The entry reads nothing of the citation itself: one rendering serves all of them.
    std::optional<QString> bibliography;
    QList<QVariantList> updates;
    for (const Row& row : db.execute(SOURCE_CITATIONS_QUERY, {project_id, source_id}).fetchall()) {
        const Json record = citation_record(row, locale);
        if (!bibliography)
            bibliography = formats::Chicago18AuthorDateEngine::format_bibliography(record, suffixes.value(source_id),
                                                                                   false, locale);
        const QString page = page_locator_value(record).value_or(QString());
        updates.append({author_date_inline(record, page, suffixes, overrides, locale), *bibliography,
                        record["citation_id"].get<qint64>()});
    }
    if (!updates.isEmpty())
        db.executemany(UPDATE_AUTHOR_DATE, updates);
    return static_cast<int>(updates.size());
}

// A source the project cites, with the keys the year suffixes and the in-text author names group
// it by.
struct KeyedSource {
    Json record;                               // a row of CITED_SOURCE_KEYS_QUERY
    std::pair<QString, QString> suffix_key;    // author key, year key
    std::optional<QString> person_key;         // none for a source without people
};

struct NameChanges {
    // Valid for the new source and every changed one; entries of other sources may be partial.
    QHash<qint64, QString> suffixes;
    QHash<qint64, QString> overrides;
    QList<qint64> changed;  // other sources whose suffix or in-text author name moved
};

// The year suffix and in-text author name of `new_source`, now cited in the project (`repeated`:
// cited before this citation), and of every other source whose suffix or name its arrival moved.
// A suffix depends only on the sources of its author-and-year group and a name only on those of
// its first-person group, so only the groups that reach these sources are built, never the whole
// set of cited sources.
NameChanges name_changes(LoggingConnection& db, qint64 project_id, qint64 new_source, bool repeated,
                         const QString& locale)
{
    std::vector<KeyedSource> cited;
    for (const Row& row : db.execute(CITED_SOURCE_KEYS_QUERY, {project_id}).fetchall()) {
        KeyedSource source;
        source.record = Json::object();
        const QStringList& columns = row.columns();
        for (int i = 0; i < row.size(); ++i)
            source.record[json::to_utf8(columns[i])] = variant_to_json(row.value(i));
        const std::vector<common::Person> people = people_of(source.record);
        source.suffix_key = {author_key(source.record, people), resolver_year_key(source.record)};
        if (!people.empty())
            source.person_key = first_person_key(people);
        cited.push_back(std::move(source));
    }
    const auto added = std::find_if(cited.begin(), cited.end(), [new_source](const KeyedSource& source) {
        return source_id_of(source.record) == new_source;
    });
    if (added == cited.end())
        return {};

    // With a repeated source the set of cited sources is as it was: only its own names are needed.
    std::vector<const KeyedSource*> involved;
    for (const KeyedSource& source : cited) {
        const bool shares_group = source.suffix_key == added->suffix_key
                                  || (added->person_key && source.person_key == added->person_key);
        if (&source == &*added || (!repeated && shares_group))
            involved.push_back(&source);
    }
    // Every group of an involved source, whole: that is all their suffixes and names depend on.
    std::set<std::pair<QString, QString>> suffix_keys;
    QSet<QString> person_keys;
    for (const KeyedSource* source : involved) {
        suffix_keys.insert(source->suffix_key);
        if (source->person_key)
            person_keys.insert(*source->person_key);
    }
    std::vector<Json> after;
    std::vector<Json> before;
    for (const KeyedSource& source : cited) {
        if (!suffix_keys.contains(source.suffix_key)
            && !(source.person_key && person_keys.contains(*source.person_key)))
            continue;
        after.push_back(source.record);
        if (&source != &*added)
            before.push_back(source.record);
    }

    NameChanges changes;
    changes.suffixes = ProjectCitationResolver::_chicago_year_suffixes(after);
    changes.overrides = ProjectCitationResolver::_chicago_author_overrides(after, locale);
    if (repeated)
        return changes;
    const QHash<qint64, QString> old_suffixes = ProjectCitationResolver::_chicago_year_suffixes(before);
    const QHash<qint64, QString> old_overrides = ProjectCitationResolver::_chicago_author_overrides(before, locale);
    for (const KeyedSource* source : involved) {
        const qint64 source_id = source_id_of(source->record);
        if (source_id != new_source
            && (changes.suffixes.value(source_id) != old_suffixes.value(source_id)
                || changes.overrides.contains(source_id) != old_overrides.contains(source_id)
                || changes.overrides.value(source_id) != old_overrides.value(source_id)))
            changes.changed << source_id;
    }
    return changes;
}

// Runs `pass` inside the project's resolution savepoint: any failure rolls back to it and is
// raised again; with `commit` the pass commits after releasing it. Returns what `pass` returns.
int in_resolution_savepoint(LoggingConnection& db, qint64 project_id, bool commit, const std::function<int()>& pass)
{
    const SavepointName savepoint = SavepointName::make(SAVEPOINT_PREFIX, project_id);
    db.savepoint(savepoint);
    int rendered = 0;
    try {
        rendered = pass();
    } catch (...) {
        try {
            db.rollback_to_savepoint(savepoint);
            db.release_savepoint(savepoint);
        } catch (const std::exception& failure) {
            citation_resolver_log.exception(LogLevel::Warning,
                             QStringLiteral("Could not roll back citation resolution for project_id=%1").arg(project_id),
                             failure);
        }
        throw;
    }
    db.release_savepoint(savepoint);
    if (commit) {
        try {
            db.commit();
        } catch (...) {
            db.rollback();
            throw;
        }
    }
    return rendered;
}


} // namespace

void set_title_translation(json::Json& record, const QString& translation, const QString& language,
                           const QString& citation_language)
{
    const QString stripped = text::strip(translation);
    if (stripped.isEmpty()) {
        record["title_translation"] = nullptr;
        record["title_translation_language"] = nullptr;
        return;
    }
    record["title_translation"] = json::to_utf8(stripped);
    record["title_translation_language"] = json::to_utf8(normalize_citation_language(language, citation_language));
}

QString ProjectCitationResolver::_alpha_suffix(qint64 index)
{
    qint64 value = std::max<qint64>(index, 0) + 1;
    QString letters;
    while (value > 0) {
        const qint64 remainder = (value - 1) % 26;
        letters.prepend(QChar(u'a' + static_cast<char16_t>(remainder)));
        value = (value - 1) / 26;
    }
    return letters;
}

QHash<qint64, QString> ProjectCitationResolver::_chicago_year_suffixes(const std::vector<Json>& sources)
{
    // std::map keeps the grouping independent of hash order; the groups are disjoint anyway.
    std::map<std::pair<QString, QString>, std::vector<const Json*>> groups;
    for (const Json& source : sources) {
        if (source_id_of(source) < 0)
            continue;
        groups[{author_key(source, people_of(source)), resolver_year_key(source)}].push_back(&source);
    }
    QHash<qint64, QString> suffixes;
    for (auto& [key, members] : groups) {
        if (members.size() < 2)
            continue;
        std::vector<std::pair<QString, qint64>> ordered;
        for (const Json* source : members)
            ordered.emplace_back(title_sort_key(*source), source_id_of(*source));
        std::stable_sort(ordered.begin(), ordered.end());
        for (std::size_t i = 0; i < ordered.size(); ++i)
            suffixes.insert(ordered[i].second, _alpha_suffix(static_cast<qint64>(i)));
    }
    return suffixes;
}

QHash<qint64, QString> ProjectCitationResolver::_chicago_author_overrides(const std::vector<Json>& sources,
                                                                         const QString& locale)
{
    // Groups by the first person's name key, in order of first appearance.
    QStringList group_order;
    QHash<QString, std::vector<PeopleEntry>> groups;
    for (const Json& source : sources) {
        PeopleEntry entry{source_id_of(source), people_of(source), resolver_year_key(source)};
        if (entry.source_id < 0 || entry.people.empty())
            continue;
        const QString key = first_person_key(entry.people);
        if (!groups.contains(key))
            group_order << key;
        groups[key].push_back(std::move(entry));
    }

    QHash<qint64, QString> overrides;
    for (const QString& key : group_order) {
        const std::vector<PeopleEntry>& group = groups[key];
        QSet<QString> given_names;
        QSet<QString> initials;
        for (const PeopleEntry& entry : group) {
            given_names.insert(common::sort_text(entry.people.front().first));
            initials.insert(common::initials(entry.people.front().first));
        }
        if (given_names.size() > 1) {
            const bool use_initials = initials.size() == given_names.size();
            for (const PeopleEntry& entry : group) {
                const common::Person& first = entry.people.front();
                const QString name_part = use_initials ? common::initials(first.first) : text::strip(first.first);
                const QString family =
                    text::strip(!text::strip(first.last).isEmpty() ? first.last : first.literal);
                QStringList parts;
                for (const QString& part : {name_part, family})
                    if (!part.isEmpty())
                        parts << part;
                overrides.insert(entry.source_id, parts.join(QLatin1Char(' ')));
            }
            continue;
        }
        QStringList year_order;
        QHash<QString, std::vector<PeopleEntry>> by_year;
        for (const PeopleEntry& entry : group) {
            if (!by_year.contains(entry.year))
                year_order << entry.year;
            by_year[entry.year].push_back(entry);
        }
        for (const QString& year : year_order)
            disambiguate_by_surnames(by_year[year], locale, overrides);
    }
    return overrides;
}

int ProjectCitationResolver::resolve_project(qint64 project_id, const std::shared_ptr<LoggingConnection>& connection,
                                             bool commit)
{
    const std::shared_ptr<LoggingConnection> db = connection_or_default(connection);
    return in_resolution_savepoint(*db, project_id, commit, [&]() -> int {
        int rendered = 0;
        const std::optional<Row> project =
            db->execute(QStringLiteral("SELECT citation_format, project_language FROM projects WHERE id = ?"),
                        {project_id})
                .fetchone();
        std::vector<Row> rows;
        QString locale;
        if (project) {
            locale = normalize_citation_language(project->value(QStringLiteral("project_language")).toString(),
                                                 QStringLiteral("en"));
            rows = db->execute(CITATIONS_QUERY, {project_id}).fetchall();
        }

        // One source record per citation; the distinct sources in order of first citation.
        std::vector<Json> records;
        std::vector<Json> distinct_sources;
        QHash<qint64, int> reference_number;
        for (const Row& row : rows) {
            Json record = citation_record(row, locale);
            const qint64 source_id = source_id_of(record);
            if (!reference_number.contains(source_id)) {
                reference_number.insert(source_id, static_cast<int>(reference_number.size()) + 1);
                distinct_sources.push_back(record);
            }
            records.push_back(std::move(record));
        }

        if (!records.empty()) {
            const QHash<qint64, QString> suffixes = _chicago_year_suffixes(distinct_sources);
            const QHash<qint64, QString> overrides = _chicago_author_overrides(distinct_sources, locale);
            QSet<qint64> seen;
            for (std::size_t i = 0; i < records.size(); ++i) {
                const qint64 source_id = source_id_of(records[i]);
                const bool repeated = seen.contains(source_id);
                seen.insert(source_id);
                store_rendered(*db, records[i], static_cast<int>(i) + 1, repeated, suffixes, overrides,
                               reference_number.value(source_id), locale);
            }
            rendered = static_cast<int>(records.size());
        }
        return rendered;
    });
}

int ProjectCitationResolver::resolve_new_citation(qint64 project_id, qint64 citation_id,
                                                  const std::shared_ptr<LoggingConnection>& connection, bool commit)
{
    const std::shared_ptr<LoggingConnection> db = connection_or_default(connection);
    const std::optional<Row> project =
        db->execute(QStringLiteral("SELECT citation_format, project_language FROM projects WHERE id = ?"), {project_id})
            .fetchone();
    const std::optional<Row> counted =
        project ? db->execute(PROJECT_CITATIONS_QUERY, {project_id}).fetchone() : std::nullopt;
    if (!counted || counted->value(1).toLongLong() != citation_id)
        return resolve_project(project_id, db, commit);

    return in_resolution_savepoint(*db, project_id, commit, [&]() -> int {
        const QString locale = normalize_citation_language(project->value(QStringLiteral("project_language")).toString(),
                                                           QStringLiteral("en"));
        // As the newest citation its note number is the count, and no other citation's number,
        // note form or reference number moves.
        const int note_number = counted->value(0).toInt();
        const qint64 first_of_source = db->execute(FIRST_OF_SOURCE_QUERY, {citation_id}).fetchone()->value(0).toLongLong();
        const bool repeated = first_of_source != citation_id;
        const int number = db->execute(REFERENCE_NUMBER_QUERY, {project_id, first_of_source}).fetchone()->value(0).toInt();

        const std::optional<Row> row = db->execute(CITATION_BY_ID_QUERY, {citation_id}).fetchone();
        if (!row)
            return 0;
        const Json record = citation_record(*row, locale);
        const NameChanges names = name_changes(*db, project_id, source_id_of(record), repeated, locale);
        store_rendered(*db, record, note_number, repeated, names.suffixes, names.overrides, number, locale);
        int rendered = 1;
        for (const qint64 source_id : names.changed)
            rendered += store_author_date(*db, project_id, source_id, names.suffixes, names.overrides, locale);
        return rendered;
    });
}

int ProjectCitationResolver::remove_citation(qint64 project_id, qint64 citation_id,
                                             const std::shared_ptr<LoggingConnection>& connection, bool commit)
{
    const std::shared_ptr<LoggingConnection> db = connection_or_default(connection);
    if (!db->execute(QStringLiteral("SELECT 1 FROM citations WHERE id = ?"), {citation_id}).fetchone())
        return 0;
    const std::optional<Row> owner =
        db->execute(QStringLiteral("SELECT ps.project_id, ps.source_id FROM citations c "
                                   "JOIN project_sources ps ON ps.id = c.project_source_id WHERE c.id = ?"),
                    {citation_id})
            .fetchone();
    const std::optional<Row> project =
        db->execute(QStringLiteral("SELECT citation_format, project_language FROM projects WHERE id = ?"), {project_id})
            .fetchone();
    if (!owner || !project || owner->value(0).toLongLong() != project_id) {
        return in_resolution_savepoint(*db, project_id, commit, [&]() -> int {
            db->execute(QStringLiteral("DELETE FROM citations WHERE id = ?"), {citation_id});
            return resolve_project(project_id, db, false);
        });
    }
    const qint64 removed_source = owner->value(1).toLongLong();

    return in_resolution_savepoint(*db, project_id, commit, [&]() -> int {
        const QString locale = normalize_citation_language(project->value(QStringLiteral("project_language")).toString(),
                                                           QStringLiteral("en"));
        // The order with the numbering each row holds: in most rows the numbering is all a removal
        // shifts, and that is compared without rendering anything.
        const std::vector<Row> before = db->execute(STORED_ORDER_QUERY, {project_id}).fetchall();
        std::vector<Row> after;
        after.reserve(before.size());
        for (const Row& row : before) {
            if (row.value(0).toLongLong() != citation_id)
                after.push_back(row);
        }
        const bool source_still_cited = std::any_of(after.begin(), after.end(), [removed_source](const Row& row) {
            return row.value(1).toLongLong() == removed_source;
        });

        // Suffixes and author names depend on the set of cited sources alone, which changes only
        // when the removed citation was its source's last.
        QSet<qint64> changed_sources;
        std::optional<std::pair<QHash<qint64, QString>, QHash<qint64, QString>>> names;
        const auto cited_sources = [&] {
            std::vector<Json> records;
            for (const Row& row : db->execute(FIRST_CITATIONS_QUERY, {project_id}).fetchall())
                records.push_back(citation_record(row, locale));
            return records;
        };
        if (!source_still_cited) {
            std::vector<Json> distinct = cited_sources();
            const QHash<qint64, QString> old_suffixes = _chicago_year_suffixes(distinct);
            const QHash<qint64, QString> old_overrides = _chicago_author_overrides(distinct, locale);
            distinct.erase(std::remove_if(distinct.begin(), distinct.end(),
                                          [removed_source](const Json& record) {
                                              return source_id_of(record) == removed_source;
                                          }),
                           distinct.end());
            names.emplace(_chicago_year_suffixes(distinct), _chicago_author_overrides(distinct, locale));
            for (const Json& record : distinct) {
                const qint64 source_id = source_id_of(record);
                if (names->first.value(source_id) != old_suffixes.value(source_id)
                    || names->second.contains(source_id) != old_overrides.contains(source_id)
                    || names->second.value(source_id) != old_overrides.value(source_id))
                    changed_sources.insert(source_id);
            }
        }

        db->execute(QStringLiteral("DELETE FROM citations WHERE id = ?"), {citation_id});

        const QHash<qint64, int> numbers_before = reference_numbers_of(before);
        const QHash<qint64, int> numbers = reference_numbers_of(after);
        for (auto it = numbers.cbegin(); it != numbers.cend(); ++it) {
            if (numbers_before.value(it.key()) != it.value())
                changed_sources.insert(it.key());
        }

        // Per remaining citation: rendered again when its source moved or its note form is not
        // what it holds, else only its note number written when that shifted.
        int rendered = 0;
        QSet<qint64> seen;
        QList<QPair<qint64, bool>> render_alone;  // citation id, whether an older one cites its source
        QHash<qint64, int> position;
        for (std::size_t i = 0; i < after.size(); ++i) {
            const Row& row = after[i];
            const qint64 id = row.value(0).toLongLong();
            const qint64 source_id = row.value(1).toLongLong();
            const int note_number = static_cast<int>(i) + 1;
            const bool repeated = seen.contains(source_id);
            seen.insert(source_id);
            position.insert(id, note_number);
            if (changed_sources.contains(source_id))
                continue;
            const QVariant stored_number = row.value(2);
            if (row.value(3).toString() != (repeated ? QStringLiteral("short") : QStringLiteral("full"))
                || stored_number.isNull()) {
                render_alone.append({id, repeated});
            } else if (stored_number.toLongLong() != note_number) {
                db->execute(UPDATE_NOTE_NUMBER, {note_number, id});
                ++rendered;
            }
        }
        if (changed_sources.isEmpty() && render_alone.isEmpty())
            return rendered;

        if (!names) {
            const std::vector<Json> distinct = cited_sources();
            names.emplace(_chicago_year_suffixes(distinct), _chicago_author_overrides(distinct, locale));
        }
        const auto render = [&](const Row& row, bool repeated) {
            const Json record = citation_record(row, locale);
            store_rendered(*db, record, position.value(record["citation_id"].get<qint64>()), repeated, names->first,
                           names->second, numbers.value(source_id_of(record)), locale);
            ++rendered;
        };
        for (const qint64 source_id : std::as_const(changed_sources)) {
            bool repeated = false;
            for (const Row& row : db->execute(SOURCE_CITATIONS_QUERY, {project_id, source_id}).fetchall()) {
                render(row, repeated);
                repeated = true;
            }
        }
        for (const auto& [id, repeated] : std::as_const(render_alone)) {
            if (const std::optional<Row> row = db->execute(CITATION_BY_ID_QUERY, {id}).fetchone())
                render(*row, repeated);
        }
        return rendered;
    });
}

QString ProjectCitationResolver::active_citation_text(const QVariantMap& citation, const QString& style_code)
{
    const CitationStyleSpec& spec = get_style_spec(style_code);
    const QVariant value = citation.value(spec.citation_field);
    if (!value.isValid() || value.isNull())
        return {};
    return text::strip(value.toString());
}

QString ProjectCitationResolver::active_marker(const QVariantMap& citation, const QString& style_code, bool rich)
{
    if (normalize_style_code(style_code) != QStringLiteral("CHICAGO18NB"))
        return active_citation_text(citation, style_code);
    // Empty and 0 read as note 1; anything else goes to the engine, which refuses a non-number.
    const QVariant stored = citation.value(QStringLiteral("chicago18nb_note_number"));
    const bool empty = !stored.isValid() || stored.isNull() || stored.toString().isEmpty()
                       || manager_support::to_integer(stored) == 0;
    return formats::Chicago18NotesBibliographyEngine::format_marker(empty ? Json(1) : variant_to_json(stored), rich);
}

QMap<qint64, int> ProjectCitationResolver::reference_numbers(qint64 project_id,
                                                             const std::shared_ptr<LoggingConnection>& connection,
                                                             bool include_uncited)
{
    const std::shared_ptr<LoggingConnection> db = connection_or_default(connection);
    QMap<qint64, int> numbers;
    const auto number_rows = [&numbers](const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const qint64 source_id = row.value(0).toLongLong();
            if (!numbers.contains(source_id))
                numbers.insert(source_id, static_cast<int>(numbers.size()) + 1);
        }
    };
    number_rows(db->execute(QStringLiteral("SELECT ps.source_id FROM citations c "
                                           "JOIN project_sources ps ON ps.id = c.project_source_id "
                                           "WHERE ps.project_id = ? ORDER BY c.id ASC"),
                            {project_id})
                    .fetchall());
    if (include_uncited) {
        number_rows(db->execute(QStringLiteral("SELECT source_id FROM project_sources WHERE project_id = ? "
                                               "ORDER BY id ASC"),
                                {project_id})
                        .fetchall());
    }
    return numbers;
}

} // namespace velmoran
