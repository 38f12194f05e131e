/*
 * Checks how a project's citations are numbered, told apart and rendered into their stored
 * columns, using a temporary database and a temporary copy of the citation tables. Small helpers
 * insert and commit projects, sources, links and citations; the tests then run the resolver and
 * read the rows back. The full pass over a project is the yardstick: adding a citation, storing a
 * copy and removing a citation may render fewer rows, but must leave the same columns as a full
 * pass run straight afterwards. The database is shared by all tests, so each test works in
 * projects of its own.
 */
#include "core/citation_resolver.h"
#include "core/clipboard_citation.h"
#include "core/page_locator.h"
#include "database/db_manager.h"
#include "formats/engine_library.h"
#include "formats/common.h"
#include "support/temp_storage.h"
#include "util/json_text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <random>

using namespace velmoran;
using json::Json;

namespace {

// Returns the id of the new row and does not commit. A write leaves a transaction open, so the
// make_ helpers, link and cite commit after it; otherwise the checks on in_transaction would see
// their leftovers.
qint64 insert(const QString& sql, const QVariantList& values)
{
    return DatabaseManager::connect()->execute(sql, values).lastrowid();
}

// The name is P for each project; engine_error_changes_nothing relies on it to see that its own
// change of the name was rolled back.
qint64 make_project(const QString& language = QStringLiteral("en"))
{
    const qint64 id = insert(QStringLiteral("INSERT INTO projects (name, project_language) VALUES ('P', ?)"), {language});
    DatabaseManager::connect()->commit();
    return id;
}

// Grows over the whole run, so no two sources share a file path, even when title, authors and year
// are equal: f1.pdf, f2.pdf and so on.
int file_counter = 0;

// `people` is the authors' JSON, or "corporate:NAME" for a corporate author, or "editor:TEXT" for
// the editor column of a source without authors.
qint64 make_source(const QString& title, const QString& people, int year)
{
    QString authors = people;
    QVariant editor;
    QString details = QStringLiteral("{}");
    if (people.startsWith(QStringLiteral("corporate:"))) {
        authors = QStringLiteral("[]");
        // Built as JSON instead of pasted into a string, so quotes in a name stay valid. 10 is the
        // length of "corporate:", so "corporate:Bank" gives Bank.
        details = QString::fromStdString(json::dump(Json{{"corporate_author", json::to_utf8(people.mid(10))}}));
    } else if (people.startsWith(QStringLiteral("editor:"))) {
        authors = QStringLiteral("[]");
        // 7 is the length of "editor:", so "editor:Smith, John" stores "Smith, John" with an empty
        // author list.
        editor = people.mid(7);
    }
    const qint64 id = insert(QStringLiteral("INSERT INTO sources (file_path, source_type, title, authors, year, editor, "
                                            "citation_details) VALUES (?, 'book', ?, ?, ?, ?, ?)"),
                             {QStringLiteral("/library/f%1.pdf").arg(++file_counter), title, authors, year, editor,
                              details});
    DatabaseManager::connect()->commit();
    return id;
}

// Returns the id of the link row, not of the source. cite needs this id, while reference_numbers
// is keyed by source id, so the two must not be mixed up.
qint64 link(qint64 project_id, qint64 source_id)
{
    const qint64 id = insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                             {project_id, source_id});
    DatabaseManager::connect()->commit();
    return id;
}

// Only stores the row; nothing is rendered until a test calls the resolver. The two inline columns
// start as 'old', which lets a test tell a row that was never written, or was rolled back, from a
// rendered one. Without a page argument the citation has no page.
qint64 cite(qint64 link_id, const QVariant& page = {})
{
    const qint64 id = insert(QStringLiteral("INSERT INTO citations (project_source_id, copied_text, page_number, "
                                            "chicago18ad_inline, ieee_inline) VALUES (?, 'text', ?, 'old', 'old')"),
                             {link_id, page});
    DatabaseManager::connect()->commit();
    return id;
}

// resolved() fills this by position, so the order of the fields has to match the order of the
// values there.
struct Resolved {
    qint64 note_number;
    QString note_form;
    QString ieee_inline;
    QString ieee_bibliography;
    QString ad_inline;
    QString note;
};

// The row is dereferenced without a check, so the citation must exist. A NULL column comes back as
// 0 or an empty string: a citation that was never resolved has note number 0.
Resolved resolved(qint64 citation_id)
{
    const Row row = *DatabaseManager::connect()
                         ->execute(QStringLiteral("SELECT * FROM citations WHERE id = ?"), {citation_id})
                         .fetchone();
    return {row.value(QStringLiteral("chicago18nb_note_number")).toLongLong(),
            row.value(QStringLiteral("chicago18nb_note_form")).toString(),
            row.value(QStringLiteral("ieee_inline")).toString(),
            row.value(QStringLiteral("ieee_bibliography")).toString(),
            row.value(QStringLiteral("chicago18ad_inline")).toString(),
            row.value(QStringLiteral("chicago18nb_note")).toString()};
}

// Takes pairs of first name and last name and keeps their order, which matters because the same
// people in another order form another author list.
QString people(std::initializer_list<std::pair<const char*, const char*>> names)
{
    Json list = Json::array();
    for (const auto& [first, last] : names)
        list.push_back(Json{{"last", last}, {"first", first}});
    return QString::fromStdString(json::dump(list));
}

// Builds a source as the resolver's static helpers take it, without the database. The authors are
// JSON text inside the JSON object, like the column, not a nested array. Cases add an editor, a
// corporate author or a null year afterwards.
Json record(qint64 source_id, const QString& title, const QString& authors_json, int year)
{
    return Json{{"source_id", source_id},
                {"source_type", "book"},
                {"title", json::to_utf8(title)},
                {"authors", json::to_utf8(authors_json)},
                {"year", year}};
}

// Every project-dependent column of every citation of the project, in id order.
QStringList resolved_columns(qint64 project_id)
{
    // Gives one string per citation, so two states of a project can be compared in one QCOMPARE
    // and a difference shows the whole row.
    QStringList rows;
    for (const Row& row :
         DatabaseManager::connect()
             ->execute(QStringLiteral("SELECT c.id, c.chicago18ad_inline, c.chicago18ad_bibliography, "
                                      "c.chicago18nb_note_number, c.chicago18nb_note_form, c.chicago18nb_note, "
                                      "c.chicago18nb_bibliography, c.ieee_inline, c.ieee_bibliography FROM citations c "
                                      "JOIN project_sources ps ON ps.id = c.project_source_id WHERE ps.project_id = ? "
                                      "ORDER BY c.id"),
                       {project_id})
             .fetchall()) {
        QStringList columns;
        // 9 is the number of columns in the SELECT above and has to change with it. NULL gets a
        // marker of its own, so a column that was never written does not pass for an empty text.
        for (int i = 0; i < 9; ++i)
            columns << (row.value(i).isNull() ? QStringLiteral("<null>") : row.value(i).toString());
        rows << columns.join(QStringLiteral(" | "));
    }
    return rows;
}

// A project of sources (title, authors, year), cited in the order of `cited` (source indexes)
// with pages from 10 on, and resolved by a full pass.
struct CitedProject {
    // `links` runs parallel to the source lists and `citations` to the order of citing, so the
    // tables' indexes can be used on them directly.
    qint64 project = 0;
    QList<qint64> links;
    QList<qint64> citations;
};

// `authors` and `years` need an entry for each title, and `cited` holds indexes into them. With
// cited = {0, 1, 0} the first source is cited on pages 10 and 12 and the second on page 11.
// Sources that are not cited are linked all the same.
CitedProject make_cited_project(const QString& language, const QStringList& titles, const QStringList& authors,
                                const QList<int>& years, const QList<int>& cited)
{
    CitedProject made;
    made.project = make_project(language);
    for (qsizetype i = 0; i < titles.size(); ++i)
        made.links << link(made.project, make_source(titles[i], authors[i], years[i]));
    int page = 10;
    for (int index : cited)
        made.citations << cite(made.links[index], page++);
    // Brings the stored rows to a settled state, so a later partial update is measured against
    // finished texts and not against 'old'.
    ProjectCitationResolver::resolve_project(made.project);
    return made;
}

} // namespace

// The storage root is a member, so it exists before Qt Test calls the first slot and initTestCase
// creates the schema inside it.
class TestCitationResolver : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Holds the copied citation tables. It has to live as long as the tests, because the engines
    // are pointed at this directory.
    QTemporaryDir _terms;

private Q_SLOTS:
    void initTestCase()
    {
        // The shipped tables, with the Turkish page pattern broken: a Turkish project whose
        // citation carries a page then makes the engines fail in the middle of a pass.
        const QDir shipped(QStringLiteral(VELMORAN_TEST_DATA_DIR "/../../src/formats"));
        for (const QString& name : shipped.entryList({QStringLiteral("*.json")}, QDir::Files))
            QVERIFY(QFile::copy(shipped.filePath(name), _terms.filePath(name)));
        QFile terms_file(_terms.filePath(QStringLiteral("citation_terms.json")));
        QVERIFY(terms_file.open(QIODevice::ReadOnly));
        Json terms = json::parse(terms_file.readAll());
        // Closed before it is opened again for writing; opening a QFile that is already open
        // fails.
        terms_file.close();
        // The engines cannot fill a placeholder of this name and throw TermPatternError. The
        // pattern is used for pages only, so the tests reach the failure by giving a Turkish
        // citation a page.
        terms["tr"]["page_pattern"] = "s. {sayfa}";
        QVERIFY(terms_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        terms_file.write(json::dump_bytes(terms, json::DumpOptions::pretty(2)));
        terms_file.close();
        // Set before any test renders, so the shipped tables stay untouched and the broken pattern
        // is the one in use.
        formats::set_engine_data_directory(_terms.path());
        DatabaseManager::initialize_schema();
    }

    void alpha_suffix_data()
    {
        QTest::addColumn<qint64>("index");
        QTest::addColumn<QString>("suffix");
        // The cases sit on the borders where the suffix grows. There are 26 one-letter and 676
        // two-letter suffixes, so 701 is the last with two letters (zz) and 702 the first with
        // three (aaa). Within two letters, 51 = 26 + 25 gives az and 52 starts the next row with
        // ba.
        const std::pair<qint64, const char*> cases[] = {{0, "a"},   {25, "z"},  {26, "aa"}, {27, "ab"},
                                                        {51, "az"}, {52, "ba"}, {701, "zz"}, {702, "aaa"}};
        for (const auto& [index, suffix] : cases)
            QTest::addRow("%lld", static_cast<long long>(index)) << index << QString::fromLatin1(suffix);
    }
    void alpha_suffix()
    {
        QFETCH(qint64, index);
        QFETCH(QString, suffix);
        QCOMPARE(ProjectCitationResolver::_alpha_suffix(index), suffix);
    }

    // Numbers, forms and IEEE ranks follow creation order, and a deletion renumbers.
    void numbering_follows_creation_order()
    {
        const qint64 project = make_project();
        const qint64 a = make_source(QStringLiteral("Alpha Book"), people({{"Ann", "Adams"}}), 2020);
        const qint64 b = make_source(QStringLiteral("Beta Book"), people({{"Bob", "Brown"}}), 2021);
        const qint64 c = make_source(QStringLiteral("Gamma Book"), people({{"Cy", "Cole"}}), 2022);
        const qint64 link_a = link(project, a);
        const qint64 link_b = link(project, b);
        link(project, c); // linked, never cited
        const qint64 first = cite(link_a, 12);
        const qint64 second = cite(link_b);
        const qint64 third = cite(link_a, 14);

        // The result counts the citations written, not the sources: three citations of two
        // sources.
        QCOMPARE(ProjectCitationResolver::resolve_project(project), 3);
        // Called with the project alone, the resolver commits its own work and leaves no
        // transaction open.
        QVERIFY(!DatabaseManager::connect()->in_transaction());
        const Resolved r1 = resolved(first), r2 = resolved(second), r3 = resolved(third);
        QCOMPARE(std::make_tuple(r1.note_number, r2.note_number, r3.note_number), std::make_tuple(1, 2, 3));
        // The form depends on whether the source was cited before: the third citation is the
        // second one of Alpha, so its note is short.
        QCOMPARE(QStringList({r1.note_form, r2.note_form, r3.note_form}),
                 QStringList({QStringLiteral("full"), QStringLiteral("full"), QStringLiteral("short")}));
        // The closing bracket is left out of the prefix, because a page can follow the number
        // inside the brackets. The bibliography entries below have no page and are checked as
        // "[1]" and "[2]".
        QVERIFY2(r1.ieee_inline.startsWith(QStringLiteral("[1")), qPrintable(r1.ieee_inline));
        QVERIFY2(r2.ieee_inline.startsWith(QStringLiteral("[2")), qPrintable(r2.ieee_inline));
        // Note numbers count citations, IEEE numbers count sources: the third citation has note 3
        // but shares number 1 with the first.
        QVERIFY2(r3.ieee_inline.startsWith(QStringLiteral("[1")), qPrintable(r3.ieee_inline));
        QVERIFY2(r1.ieee_bibliography.startsWith(QStringLiteral("[1]")), qPrintable(r1.ieee_bibliography));
        QVERIFY2(r2.ieee_bibliography.startsWith(QStringLiteral("[2]")), qPrintable(r2.ieee_bibliography));
        QVERIFY2(r1.ad_inline.contains(QStringLiteral("Adams")) && r1.ad_inline.contains(QStringLiteral("12")),
                 qPrintable(r1.ad_inline));
        QVERIFY(r1.note != r3.note); // full and short notes differ

        QMap<qint64, int> expected{{a, 1}, {b, 2}};
        QCOMPARE(ProjectCitationResolver::reference_numbers(project), expected);
        // With the last argument true, linked sources without a citation are numbered after the
        // cited ones, so Gamma becomes 3.
        expected.insert(c, 3);
        QCOMPARE(ProjectCitationResolver::reference_numbers(project, nullptr, true), expected);

        // Deletes the row directly instead of through remove_citation, so the remaining rows keep
        // their old numbers until the full pass below.
        DatabaseManager::connect()->execute(QStringLiteral("DELETE FROM citations WHERE id = ?"), {first});
        DatabaseManager::connect()->commit();
        QCOMPARE(ProjectCitationResolver::resolve_project(project), 2);
        // Beta's citation is now the first: note 1, full, IEEE 1. Alpha's remaining citation
        // becomes note 2 and turns from short to full, as its source has no earlier citation any
        // more, and Alpha's IEEE number goes from 1 to 2.
        const Resolved s2 = resolved(second), s3 = resolved(third);
        QCOMPARE(std::make_pair(s2.note_number, s2.note_form), std::make_pair(qint64(1), QStringLiteral("full")));
        QCOMPARE(std::make_pair(s3.note_number, s3.note_form), std::make_pair(qint64(2), QStringLiteral("full")));
        QVERIFY2(s2.ieee_inline.startsWith(QStringLiteral("[1")), qPrintable(s2.ieee_inline));
        QVERIFY2(s3.ieee_inline.startsWith(QStringLiteral("[2")), qPrintable(s3.ieee_inline));
    }

    void missing_or_empty_project_writes_nothing()
    {
        // No project has this id. That counts as nothing to do, not as an error, just like the
        // project without citations below.
        QCOMPARE(ProjectCitationResolver::resolve_project(987654), 0);
        QCOMPARE(ProjectCitationResolver::resolve_project(make_project()), 0);
        QVERIFY(!DatabaseManager::connect()->in_transaction());
    }

    // Shared authors and year: suffixes from the titles; the year suffix and the override reach
    // the stored in-text citation.
    void suffixes_and_overrides_reach_the_stored_columns()
    {
        const qint64 project = make_project(QStringLiteral("other"));
        const QString smith_john = people({{"John", "Smith"}});
        const qint64 beta = make_source(QStringLiteral("Beta"), smith_john, 2020);
        // The small letter is deliberate input: compared by character code, "Beta" would come
        // before "alpha". Compared without case, alpha gets 2020a although it was added and cited
        // second.
        const qint64 alpha = make_source(QStringLiteral("alpha"), smith_john, 2020);
        // The only cited source of 2019, so it needs no suffix. Sharing a family name with John is
        // enough for initials, whatever the year, and so both in-text names change.
        const qint64 mary = make_source(QStringLiteral("Other"), people({{"Mary", "Smith"}}), 2019);
        const qint64 c_beta = cite(link(project, beta));
        const qint64 c_alpha = cite(link(project, alpha));
        const qint64 c_mary = cite(link(project, mary));
        QCOMPARE(ProjectCitationResolver::resolve_project(project), 3);
        QVERIFY2(resolved(c_alpha).ad_inline.contains(QStringLiteral("2020a")), qPrintable(resolved(c_alpha).ad_inline));
        QVERIFY2(resolved(c_beta).ad_inline.contains(QStringLiteral("2020b")), qPrintable(resolved(c_beta).ad_inline));
        QVERIFY2(resolved(c_mary).ad_inline.contains(QStringLiteral("M. Smith")), qPrintable(resolved(c_mary).ad_inline));
        QVERIFY2(resolved(c_alpha).ad_inline.contains(QStringLiteral("J. Smith")), qPrintable(resolved(c_alpha).ad_inline));
    }

    void year_suffix_groups_data()
    {
        QTest::addColumn<QList<Json>>("sources");
        QTest::addColumn<QStringList>("suffixes"); // per source, in input order

        const QString smith = people({{"John", "Smith"}, {"Ann", "Jones"}});
        QTest::newRow("titles compare without case") << QList<Json>{record(1, "Beta", smith, 2020), record(2, "alpha", smith, 2020)}
                                                     << QStringList{"b", "a"};
        // With equal titles the lower id comes first, so source 4 gets a and source 9, listed
        // first, gets b.
        QTest::newRow("equal titles by id") << QList<Json>{record(9, "Same", smith, 2020), record(4, "Same", smith, 2020)}
                                            << QStringList{"b", "a"};
        QTest::newRow("other year, no suffix") << QList<Json>{record(1, "A", smith, 2020), record(2, "B", smith, 2021)}
                                               << QStringList{"", ""};
        // The same two people in another order are a different author list, so the sources are
        // already distinct and get no suffix.
        QTest::newRow("author order matters")
            << QList<Json>{record(1, "A", smith, 2020), record(2, "B", people({{"Ann", "Jones"}, {"John", "Smith"}}), 2020)}
            << QStringList{"", ""};
        // With an empty author list the corporate author takes its place in the grouping.
        Json corporate_a = record(1, "A", "[]", 2020);
        corporate_a["citation_details"] = Json{{"corporate_author", "World Health Organization"}};
        Json corporate_b = record(2, "B", "[]", 2020);
        corporate_b["citation_details"] = Json{{"corporate_author", "World Health Organization"}};
        QTest::newRow("corporate author") << QList<Json>{corporate_a, corporate_b} << QStringList{"a", "b"};
        // Without authors, corporate author or editor, the title itself forms the group, again
        // without case. The titles then tie as well, and the ids decide.
        QTest::newRow("untitled people fall back to title")
            << QList<Json>{record(1, "Same Report", "[]", 2020), record(2, "same report", "[]", 2020)} << QStringList{"a", "b"};
        Json edited_a = record(1, "A", "[]", 2020);
        edited_a["editor"] = "Doe, Jane";
        Json edited_b = record(2, "B", "[]", 2020);
        edited_b["editor"] = "Doe, Jane";
        QTest::newRow("editors stand in for authors") << QList<Json>{edited_a, edited_b} << QStringList{"a", "b"};
        // A year of 0 and a null year fall into one group, so the two sources still get suffixes.
        // The lambda replaces the second record's year by null.
        QTest::newRow("missing year groups with zero")
            << QList<Json>{record(1, "A", smith, 0), [&] { Json r = record(2, "B", smith, 0); r["year"] = nullptr; return r; }()}
            << QStringList{"a", "b"};
    }
    void year_suffix_groups()
    {
        QFETCH(QList<Json>, sources);
        QFETCH(QStringList, suffixes);
        const std::vector<Json> list(sources.begin(), sources.end());
        const QHash<qint64, QString> map = ProjectCitationResolver::_chicago_year_suffixes(list);
        QStringList actual;
        // Walks the input, not the map, because a QHash has no fixed order. A source without a
        // suffix is missing from the map and reads as an empty string.
        for (const Json& source : list)
            actual << map.value(source["source_id"].get<qint64>());
        QCOMPARE(actual, suffixes);
    }

    void twenty_seventh_source_gets_aa()
    {
        std::vector<Json> sources;
        // The titles sort in the order of the ids: "Title Aa" to "Title Az" for 100 to 125, then
        // "Title Ba" for 126. So id 125 has index 25 and gets z, and 126 has index 26 and gets aa.
        for (int i = 0; i < 27; ++i)
            sources.push_back(record(100 + i, QStringLiteral("Title %1").arg(QChar(u'A' + i / 26)) + QChar(u'a' + i % 26),
                                     people({{"John", "Smith"}}), 2020));
        const QHash<qint64, QString> map = ProjectCitationResolver::_chicago_year_suffixes(sources);
        QCOMPARE(map.value(100), QStringLiteral("a"));
        QCOMPARE(map.value(125), QStringLiteral("z"));
        QCOMPARE(map.value(126), QStringLiteral("aa"));
    }

    void author_overrides_data()
    {
        QTest::addColumn<QList<Json>>("sources");
        QTest::addColumn<QStringList>("overrides");
        // The years differ, and the initials are still added: a shared family name alone calls for
        // them.
        QTest::newRow("initials tell apart")
            << QList<Json>{record(1, "A", people({{"John", "Smith"}}), 2020), record(2, "B", people({{"Mary", "Smith"}}), 2021)}
            << QStringList{"J. Smith", "M. Smith"};
        // Both initials are J, so they would not tell the two apart and the given names are used
        // in full.
        QTest::newRow("same initials: full given names")
            << QList<Json>{record(1, "A", people({{"John", "Smith"}}), 2020), record(2, "B", people({{"Jane", "Smith"}}), 2020)}
            << QStringList{"John Smith", "Jane Smith"};
        // John Smith is the same person in both, so a given name would not help. The list is
        // extended until it differs: one surname is equal, two are not (Jones against Lee), and
        // the remaining people become et al.
        QTest::newRow("shortest distinct list of surnames")
            << QList<Json>{record(1, "A", people({{"John", "Smith"}, {"A", "Jones"}, {"B", "Brown"}, {"C", "Green"}}), 2020),
                           record(2, "B", people({{"John", "Smith"}, {"D", "Lee"}, {"E", "Park"}}), 2020)}
            << QStringList{"Smith, Jones, et al.", "Smith, Lee, et al."};
        // Here the first two surnames agree as well and only the third differs, so the whole list
        // is needed. The expected text comes from join_names, which keeps the wording of the
        // joined list out of this test.
        QTest::newRow("all surnames needed")
            << QList<Json>{record(1, "A", people({{"John", "Smith"}, {"A", "Jones"}, {"B", "Brown"}}), 2020),
                           record(2, "B", people({{"John", "Smith"}, {"A", "Jones"}, {"C", "White"}}), 2020)}
            << QStringList{formats::common::join_names({"Smith", "Jones", "Brown"}, "en"),
                           formats::common::join_names({"Smith", "Jones", "White"}, "en")};
        // Sources 1 and 2 name the same people, so longer lists could not separate them; that is
        // left to the year suffix. Source 3 has other co-authors, but also another year.
        QTest::newRow("same people or other years: none")
            << QList<Json>{record(1, "A", people({{"John", "Smith"}, {"A", "Jones"}, {"B", "Brown"}}), 2020),
                           record(2, "B", people({{"John", "Smith"}, {"A", "Jones"}, {"B", "Brown"}}), 2020),
                           record(3, "C", people({{"John", "Smith"}, {"X", "Xu"}, {"Y", "Yu"}}), 2021)}
            << QStringList{"", "", ""};
        // Jones and Lee already differ in the two-name lists, so nothing has to be added.
        QTest::newRow("fewer than three people: none")
            << QList<Json>{record(1, "A", people({{"John", "Smith"}, {"A", "Jones"}}), 2020),
                           record(2, "B", people({{"John", "Smith"}, {"D", "Lee"}}), 2020)}
            << QStringList{"", ""};
    }
    void author_overrides()
    {
        QFETCH(QList<Json>, sources);
        QFETCH(QStringList, overrides);
        const std::vector<Json> list(sources.begin(), sources.end());
        const QHash<qint64, QString> map = ProjectCitationResolver::_chicago_author_overrides(list, QStringLiteral("en"));
        QStringList actual;
        for (const Json& source : list)
            actual << map.value(source["source_id"].get<qint64>());
        QCOMPARE(actual, overrides);
    }

    // The second citation's page makes the engine fail: the first citation's new texts are rolled
    // back with it, the caller's own write stays in its transaction, and the failure is raised.
    void engine_error_changes_nothing()
    {
        const qint64 project = make_project(QStringLiteral("tr"));
        const qint64 a = make_source(QStringLiteral("Alpha"), people({{"Ann", "Adams"}}), 2020);
        const qint64 b = make_source(QStringLiteral("Beta"), people({{"Bob", "Brown"}}), 2020);
        const qint64 c1 = cite(link(project, a));
        const qint64 c2 = cite(link(project, b), 7);
        auto db = DatabaseManager::connect();
        // Starts a transaction that belongs to the caller. It is left uncommitted on purpose, so
        // the test can see that a failing pass undoes only its own writes.
        db->execute(QStringLiteral("UPDATE projects SET name = 'changed' WHERE id = ?"), {project});
        // Given a connection and false, the resolver works inside the caller's transaction and
        // leaves the commit to the caller.
        QVERIFY_THROWS_EXCEPTION(formats::common::TermPatternError,
                                 ProjectCitationResolver::resolve_project(project, db, false));
        QVERIFY(db->in_transaction()); // the caller's transaction is still open, its savepoint gone
        for (qint64 id : {c1, c2}) {
            QCOMPARE(resolved(id).ad_inline, QStringLiteral("old"));
            QCOMPARE(resolved(id).ieee_inline, QStringLiteral("old"));
            // 0 stands for a column that is still NULL: not even the number of the first citation,
            // which renders without error, is kept.
            QCOMPARE(resolved(id).note_number, 0);
        }
        // The name going back to P shows that the resolver had not committed the caller's change
        // on the way.
        db->rollback();
        QCOMPARE(db->execute(QStringLiteral("SELECT name FROM projects WHERE id = ?"), {project}).fetchone()->value(0).toString(),
                 QStringLiteral("P"));
    }

    // Adding a project's newest citation renders only what it changes, with exactly the texts a
    // full pass writes. Each case: the sources (title, authors, year), the citations already
    // stored (source indexes, pages), then the source of the new one.
    void new_citation_renders_what_a_full_pass_would_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("authors");
        QTest::addColumn<QList<int>>("years");
        QTest::addColumn<QList<int>>("cited");
        // `added` is an index into the sources, and `rewritten` counts the rows written, the new
        // citation included, so it is at least 1.
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("rewritten");

        const QString smith = people({{"John", "Smith"}});
        const QString jane = people({{"Jane", "Smith"}});
        const QString team_a = people({{"A", "Berg"}, {"B", "Cole"}, {"C", "Dahl"}});
        const QString team_b = people({{"A", "Berg"}, {"B", "Cole"}, {"D", "Eng"}});
        const QString other = people({{"Mei", "Sato"}});
        const QString mary = people({{"Mary", "Smith"}});
        const QStringList four{QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma"),
                               QStringLiteral("Delta")};

        // Nothing is stored yet, so only the new row is written.
        QTest::newRow("first citation") << QStringLiteral("en") << four << QStringList{smith, other, smith, jane}
                                        << QList<int>{2020, 2021, 2020, 2020} << QList<int>{} << 0 << 1;
        QTest::newRow("source cited before: short note, same number")
            << QStringLiteral("en") << four << QStringList{smith, other, smith, jane} << QList<int>{2020, 2021, 2019, 2018}
            << QList<int>{0, 1, 0} << 1 << 1;
        // Only cited sources take part: Gamma is linked from the start, but Alpha has no suffix
        // until Gamma is cited. Then Alpha's two citations and the new one are written, which
        // makes 3.
        QTest::newRow("same author and year: both get suffixes")
            << QStringLiteral("en") << four << QStringList{smith, other, smith, jane} << QList<int>{2020, 2021, 2020, 2018}
            << QList<int>{0, 1, 0} << 2 << 3;
        // John and Jane share the initial J, so Alpha's two citations change to the full name and
        // the new one makes 3. The two Sato sources do not depend on this and stay as they are.
        QTest::newRow("same surname, other given name: both named in full")
            << QStringLiteral("en") << four << QStringList{smith, other, other, jane} << QList<int>{2020, 2021, 2021, 2020}
            << QList<int>{0, 1, 0, 2} << 3 << 3;
        // The first two surnames agree, so both lists need their third name: one stored citation
        // of Alpha and the new one are written, and Beta's two are left alone.
        QTest::newRow("three authors sharing two surnames, same year")
            << QStringLiteral("de") << four << QStringList{team_a, other, team_b, jane} << QList<int>{2020, 2021, 2020, 2020}
            << QList<int>{0, 1, 1} << 2 << 2;
        // Family name and author list are new to the project, so no stored text depends on this
        // source.
        QTest::newRow("unrelated new source") << QStringLiteral("en") << four << QStringList{smith, other, jane, team_a}
                                              << QList<int>{2020, 2021, 2020, 2020} << QList<int>{0, 1, 2} << 3 << 1;
        // Titles Alpha, Gamma, then Beta: Gamma's three citations move from "b" to "c".
        QTest::newRow("third source of an author and year: later suffixes shift")
            << QStringLiteral("en") << QStringList{QStringLiteral("Alpha"), QStringLiteral("Gamma"), QStringLiteral("Beta"),
                                                   QStringLiteral("Delta")}
            << QStringList{smith, smith, smith, other} << QList<int>{2020, 2020, 2020, 2021} << QList<int>{0, 1, 1, 3, 1}
            << 2 << 4;
        // Initials depend on the family name, not on the year: Alpha's two citations of 2020 and
        // the new one of 2021 make 3.
        QTest::newRow("second given name of a family name: both get initials")
            << QStringLiteral("en") << four << QStringList{smith, mary, other, team_a} << QList<int>{2020, 2021, 2022, 2020}
            << QList<int>{0, 2, 0} << 1 << 3;
        // J. Smith and M. Smith before; with Jane the initials no longer tell them apart.
        QTest::newRow("third given name: initials give way to given names")
            << QStringLiteral("en") << four << QStringList{smith, mary, jane, other} << QList<int>{2020, 2021, 2022, 2020}
            << QList<int>{0, 1, 0, 3} << 2 << 4;
        // Ann Bank takes a suffix from the corporate author Bank; her in-text name stays the
        // "A. Bank" that Bob Bank, of another year, gives her.
        QTest::newRow("corporate author sharing a family name and year")
            << QStringLiteral("en") << four
            << QStringList{people({{"Ann", "Bank"}}), QStringLiteral("corporate:Bank"), people({{"Bob", "Bank"}}), smith}
            << QList<int>{2020, 2020, 2021, 2020} << QList<int>{0, 2, 0} << 1 << 3;
        // The editor text is read with the family name first, so it falls into one group with John
        // Smith of 2020. Alpha's citation and the new one get suffixes.
        QTest::newRow("editors only, sharing the author's family name and year")
            << QStringLiteral("fr") << four << QStringList{smith, QStringLiteral("editor:Smith, John"), other, jane}
            << QList<int>{2020, 2020, 2021, 2019} << QList<int>{0, 2} << 1 << 2;
        // The note is short and the reference number that of the source's first citation, the
        // project's second.
        QTest::newRow("source first cited after another: short note, its first number")
            << QStringLiteral("en") << four << QStringList{smith, other, jane, team_a} << QList<int>{2020, 2021, 2019, 2018}
            << QList<int>{1, 0, 2, 1, 2} << 0 << 1;
    }
    void new_citation_renders_what_a_full_pass_would()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, authors);
        QFETCH(QList<int>, years);
        QFETCH(QList<int>, cited);
        QFETCH(int, added);
        QFETCH(int, rewritten);

        const CitedProject made = make_cited_project(language, titles, authors, years, cited);
        const qint64 project = made.project;
        // Continues the pages of make_cited_project: after three citations on pages 10 to 12 the
        // new one gets 13.
        const qint64 citation = cite(made.links[added], 10 + static_cast<int>(cited.size()));
        QCOMPARE(ProjectCitationResolver::resolve_new_citation(project, citation), rewritten);
        // Has to be read before the full pass below, which writes the same columns again and would
        // hide any difference.
        const QStringList incremental = resolved_columns(project);
        ProjectCitationResolver::resolve_project(project);
        QCOMPARE(incremental, resolved_columns(project));
    }

    // Copies stored one after another, as the clipboard assistant stores them, into projects
    // whose sources share family names, author lists, years and titles often: after each copy every
    // citation of the project holds what a full pass writes.
    void stored_copies_match_a_full_pass()
    {
        const QStringList pool{people({{"John", "Smith"}}),
                               people({{"Jane", "Smith"}}),
                               people({{"Mary", "Smith"}}),
                               people({{"John", "Smith"}, {"Ann", "Jones"}}),
                               people({{"A", "Berg"}, {"B", "Cole"}, {"C", "Dahl"}}),
                               people({{"A", "Berg"}, {"B", "Cole"}, {"D", "Eng"}}),
                               people({{"A", "Berg"}, {"E", "Fry"}, {"G", "Holm"}}),
                               people({{"Mei", "Sato"}}),
                               QStringLiteral(R"([{"literal": "World Bank"}])"),
                               QStringLiteral("corporate:World Bank"),
                               QStringLiteral("editor:Smith, John")};
        // Alpha stands in the list twice, so about half of the sources get it, and equal titles,
        // where the id decides, come up often.
        const QStringList titles{QStringLiteral("Alpha"), QStringLiteral("beta"), QStringLiteral("Gamma"),
                                 QStringLiteral("Alpha")};
        // A fixed seed, so a failure comes back when the test is run again with the same build.
        // The distribution is not laid down by the C++ standard and may differ between standard
        // libraries.
        std::mt19937 random(104);
        // Both bounds of the distribution are inclusive, hence count - 1; `count` must be at least
        // 1.
        const auto pick = [&random](qsizetype count) {
            return static_cast<qsizetype>(std::uniform_int_distribution<qsizetype>(0, count - 1)(random));
        };
        // Turkish is left out because its page pattern is broken for this run and each copy here
        // has a locator.
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr")}) {
            const qint64 project = make_project(language);
            QList<qint64> sources;
            for (int s = 0; s < 12; ++s) {
                // Twelve sources are drawn from eleven author entries and only two years, 2019 and
                // 2020, so shared names and years are hard to avoid.
                sources << make_source(titles[pick(titles.size())], pool[pick(pool.size())], 2019 + static_cast<int>(pick(2)));
                link(project, sources.last());
            }
            for (int step = 0; step < 30; ++step) {
                // The boolean is true at steps 4, 9, 14, 19, 24 and 29, so both of its values
                // occur within each project.
                const PendingCitationCopy pending{QStringLiteral("Copied passage."), step, sources[pick(sources.size())],
                                                  project, step % 5 == 4, QString()};
                const StoredCitationCopy stored =
                    store_citation_copy(DatabaseManager::connect(), pending, LocatorInput(step + 1));
                // Without this check a copy that was not stored would leave the project unchanged,
                // and the comparison below would pass without testing anything.
                QVERIFY(stored.outcome == StoredCitationCopy::Outcome::Stored);
                const QStringList incremental = resolved_columns(project);
                // Compared after each copy and not only at the end, so a failure points to the
                // copy that caused it.
                ProjectCitationResolver::resolve_project(project);
                QCOMPARE(incremental, resolved_columns(project));
            }
        }
    }

    // A citation that is not the project's newest takes the full pass.
    void older_citation_takes_the_full_pass()
    {
        const qint64 project = make_project();
        const qint64 a = link(project, make_source(QStringLiteral("Alpha"), people({{"John", "Smith"}}), 2020));
        const qint64 b = link(project, make_source(QStringLiteral("Beta"), people({{"Mei", "Sato"}}), 2021));
        const qint64 first = cite(a, 1);
        cite(b, 2);
        // 2 and not 1: both rows of the project are written, although only `first` was asked for.
        QCOMPARE(ProjectCitationResolver::resolve_new_citation(project, first), 2);
        const QStringList incremental = resolved_columns(project);
        ProjectCitationResolver::resolve_project(project);
        QCOMPARE(incremental, resolved_columns(project));
    }

    // Removing a citation renders again only the rows whose texts the removal changes (the rest
    // keep their stamp), with exactly the texts a full pass writes. Each case: the sources (title,
    // authors, year), the citations in creation order (source indexes), the one removed (an index
    // into them) and how many remaining rows are written.
    void removal_renders_what_a_full_pass_would_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("authors");
        QTest::addColumn<QList<int>>("years");
        QTest::addColumn<QList<int>>("cited");
        QTest::addColumn<int>("removed");
        // Counts the remaining rows only; the deleted one is not included. `removed` is an index
        // into `cited`, not into the sources.
        QTest::addColumn<int>("rewritten");

        const QString smith = people({{"John", "Smith"}});
        const QString jane = people({{"Jane", "Smith"}});
        const QString team_a = people({{"A", "Berg"}, {"B", "Cole"}, {"C", "Dahl"}});
        const QString team_b = people({{"A", "Berg"}, {"B", "Cole"}, {"D", "Eng"}});
        const QString other = people({{"Mei", "Sato"}});
        const QString fourth = people({{"Olu", "Ade"}});

        // The removed one was the last note and not the first of its source, so no number, form or
        // name of the others depends on it.
        QTest::newRow("newest, its source cited before: nothing else moves")
            << QStringLiteral("en") << QStringList{smith, other, jane, fourth} << QList<int>{2020, 2021, 2019, 2018}
            << QList<int>{0, 1, 0} << 2 << 0;
        QTest::newRow("newest, its source's only one: nothing else moves")
            << QStringLiteral("en") << QStringList{smith, other, fourth, team_a} << QList<int>{2020, 2021, 2019, 2018}
            << QList<int>{0, 1, 2} << 2 << 0;
        // The later notes 3, 4 and 5 become 2, 3 and 4, so three rows are written. The first of
        // them is also Beta's first citation now and turns from short to full.
        QTest::newRow("first of a source cited again: that one turns full, later notes renumber")
            << QStringLiteral("en") << QStringList{smith, other, fourth, team_a} << QList<int>{2020, 2021, 2019, 2018}
            << QList<int>{0, 1, 1, 0, 2} << 1 << 3;
        // Beta, once number 2, is now cited first and becomes 1, and Alpha becomes 2. Both
        // remaining rows change.
        QTest::newRow("first citation of the project: reference numbers swap")
            << QStringLiteral("en") << QStringList{smith, other, fourth, team_a} << QList<int>{2020, 2021, 2019, 2018}
            << QList<int>{0, 1, 0} << 0 << 2;
        // Beta goes from 2 to 1 and Gamma from 3 to 2, and the three remaining notes all move up
        // by one.
        QTest::newRow("an early source's only citation: later sources move up")
            << QStringLiteral("en") << QStringList{smith, other, fourth, team_a} << QList<int>{2020, 2021, 2019, 2018}
            << QList<int>{0, 1, 2, 1} << 0 << 3;
        // The newest citation was Gamma's only one, so Alpha stands alone for its year again. Its
        // two citations drop the suffix; Beta's stays.
        QTest::newRow("same author and year: the other loses its suffix")
            << QStringLiteral("en") << QStringList{smith, other, smith, fourth} << QList<int>{2020, 2021, 2020, 2018}
            << QList<int>{0, 1, 0, 2} << 3 << 2;
        // With Jane gone, John is the only Smith cited, so his one citation goes back to the plain
        // family name.
        QTest::newRow("same surname, other given name: the other is named as before")
            << QStringLiteral("en") << QStringList{smith, other, fourth, jane} << QList<int>{2020, 2021, 2019, 2020}
            << QList<int>{0, 1, 3} << 2 << 1;
        // Nothing shares the surnames Berg and Cole with Alpha any more, so its one citation
        // returns to the usual short list.
        QTest::newRow("three authors sharing two surnames: the other loses its override")
            << QStringLiteral("de") << QStringList{team_a, other, team_b, fourth} << QList<int>{2020, 2021, 2020, 2018}
            << QList<int>{0, 1, 2} << 2 << 1;
    }
    void removal_renders_what_a_full_pass_would()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, authors);
        QFETCH(QList<int>, years);
        QFETCH(QList<int>, cited);
        QFETCH(int, removed);
        QFETCH(int, rewritten);

        const QStringList titles{QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma"),
                                 QStringLiteral("Delta")};
        const CitedProject made = make_cited_project(language, titles, authors, years, cited);
        const qint64 project = made.project;
        const QList<qint64>& citations = made.citations;
        const auto db = DatabaseManager::connect();
        // Sets the stamp on all citations in the database, those of earlier tests included. A row
        // that is rendered again gets a new stamp, so the count below also catches writes to other
        // projects.
        db->execute(QStringLiteral("UPDATE citations SET updated_at = '2000-01-01 00:00:00'"));
        db->commit();

        QCOMPARE(ProjectCitationResolver::remove_citation(project, citations[removed]), rewritten);
        QCOMPARE(db->execute(QStringLiteral("SELECT COUNT(*) FROM citations WHERE id = ?"), {citations[removed]})
                     .fetchone()->value(0).toInt(),
                 0);
        // Checks the returned figure against the rows themselves: a method that reported two rows
        // but wrote five would fail here.
        QCOMPARE(db->execute(QStringLiteral("SELECT COUNT(*) FROM citations WHERE updated_at <> '2000-01-01 00:00:00'"))
                     .fetchone()->value(0).toInt(),
                 rewritten);
        const QStringList incremental = resolved_columns(project);
        ProjectCitationResolver::resolve_project(project);
        QCOMPARE(incremental, resolved_columns(project));
    }

    // A removal whose re-rendering fails keeps the citation; a citation that is gone changes nothing.
    void a_failed_or_empty_removal_changes_nothing()
    {
        const qint64 project = make_project(QStringLiteral("tr"));
        const qint64 a = link(project, make_source(QStringLiteral("Alpha"), people({{"Ann", "Adams"}}), 2020));
        const qint64 b = link(project, make_source(QStringLiteral("Beta"), people({{"Bob", "Brown"}}), 2021));
        const qint64 first = cite(a);
        const qint64 second = cite(b, 7);
        auto db = DatabaseManager::connect();
        db->execute(QStringLiteral("UPDATE projects SET name = 'changed' WHERE id = ?"), {project});
        // Removing the first citation makes the second one the project's first, so it has to be
        // rendered, and its page 7 runs into the broken Turkish pattern.
        QVERIFY_THROWS_EXCEPTION(formats::common::TermPatternError,
                                 ProjectCitationResolver::remove_citation(project, first, db, false));
        QVERIFY(db->in_transaction());
        // The deletion is undone together with the rendering: both citations are still there,
        // although the caller's transaction is open.
        QCOMPARE(db->execute(QStringLiteral("SELECT COUNT(*) FROM citations WHERE id IN (?, ?)"), {first, second}).fetchone()->value(0).toInt(), 2);
        QCOMPARE(resolved(second).ieee_inline, QStringLiteral("old"));
        db->rollback();
        // No citation has this id. Rendering this project would fail on the page of `second`, so
        // the plain 0 also shows that no pass was started.
        QCOMPARE(ProjectCitationResolver::remove_citation(project, 999999999), 0);
        QCOMPARE(db->execute(QStringLiteral("SELECT COUNT(*) FROM citations WHERE id IN (?, ?)"), {first, second}).fetchone()->value(0).toInt(), 2);
    }

    void active_text_and_marker()
    {
        const QVariantMap citation{{QStringLiteral("apa7_inline"), QStringLiteral("  (Smith, 2020)  ")},
                                   {QStringLiteral("ieee_inline"), QStringLiteral("[2]")},
                                   {QStringLiteral("chicago18nb_note_number"), QVariant()}};
        // An unknown style name falls back to the APA 7 text, and the spaces around it are
        // trimmed.
        QCOMPARE(ProjectCitationResolver::active_citation_text(citation, QStringLiteral("nonsense")),
                 QStringLiteral("(Smith, 2020)"));
        // A known style whose text is missing from the row gives an empty string; it does not fall
        // back to another style.
        QCOMPARE(ProjectCitationResolver::active_citation_text(citation, QStringLiteral("MLA9")), QString());
        QCOMPARE(ProjectCitationResolver::active_marker(citation, QStringLiteral("IEEE")), QStringLiteral("[2]"));
        // A citation that has not been numbered yet is shown as note 1.
        QCOMPARE(ProjectCitationResolver::active_marker(citation, QStringLiteral("CHICAGO18NB")), QStringLiteral("¹"));
        QVariantMap numbered = citation;
        numbered.insert(QStringLiteral("chicago18nb_note_number"), 12);
        // With true, the marker is HTML with ordinary digits instead of a superscript character.
        QCOMPARE(ProjectCitationResolver::active_marker(numbered, QStringLiteral("CHICAGO18NB"), true),
                 QStringLiteral("<sup>12</sup>"));
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc code has to be included after
// it; without that include the meta-object would be undefined when linking.
QTEST_GUILESS_MAIN(TestCitationResolver)
#include "test_citation_resolver.moc"
