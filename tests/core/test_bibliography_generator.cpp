/*
 * Runs the bibliography generator against a real database and checks both the text it returns and
 * what it writes back: the stored APA 7 forms of citations and the project's generation stamp. A
 * slot builds its data in a fixed order, project, source, link between the two, then citations on
 * that link, because each step needs the id from the one before. Plain-text entries are separated
 * by a blank line, so the tests split on it to check order and numbering. The last slots call the
 * collecting and suffix steps directly, the suffix step with hand-made records instead of database
 * rows.
 */
#include "core/bibliography_generator.h"

#include "core/citation_test_db.h"
#include "database/db_manager.h"
#include "database/db_test_support.h"
#include "support/temp_storage.h"

#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Reads one column of a citation straight from the table, so a test sees what was committed or
// left in place and not what the generator returned. The column name is pasted into the SQL
// because a placeholder can stand for a value but not for an identifier; callers pass literals.
QString stored(qint64 citation_id, const QString& column)
{
    return scalar(QStringLiteral("SELECT %1 FROM citations WHERE id = ?").arg(column), {citation_id}).toString();
}

// Returned as a QVariant so that callers can tell NULL, meaning no generation has been recorded,
// from a stored time.
QVariant stamp(qint64 project_id)
{
    return scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"), {project_id});
}

// Builds the JSON shape that _build_year_suffixes takes, without touching the database. The
// authors stay a string holding JSON text and are not parsed here, which lets a test pass broken
// text such as "not json".
json::Json record(qint64 id, const QString& authors, const QVariant& year, const QString& title)
{
    json::Json result = json::Json::object();
    result["id"] = id;
    result["authors"] = json::to_utf8(authors);
    // Null has to be tested first: toLongLong on an empty QVariant gives 0, which would turn a
    // missing year into the year 0 and merge two cases the tests keep apart.
    if (year.isNull())
        result["year"] = nullptr;
    else if (year.typeId() == QMetaType::QString)
        result["year"] = json::to_utf8(year.toString());
    else
        result["year"] = year.toLongLong();
    result["title"] = json::to_utf8(title);
    return result;
}

} // namespace

class TestBibliographyGenerator : public QObject {
    Q_OBJECT

private:
    // One storage root serves the whole class. Slots are kept apart by the database reset in init,
    // not by fresh folders.
    TemporaryStorageRoot _root;
    DialogRecorder _dialogs;

private Q_SLOTS:
    // Qt Test calls this before each test function, not before each turn of a loop inside one.
    // Slots that loop over styles therefore reset the database again themselves.
    void init() { reset_citation_database(); }
    // Runs once after the last slot, while the members, and with them the temporary root, are
    // still alive.
    void cleanupTestCase() { remove_database(); }

    void apa7_suffixes_are_written_and_removed_again()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        // Beta gets the lower id, and a capital B also precedes a small a in code point order. The
        // letters can come out as alpha 2020a and Beta 2020b only if titles are compared without
        // regard to case.
        const qint64 beta = add_source({QStringLiteral("Beta"), smith(), 2020});
        const qint64 alpha = add_source({QStringLiteral("alpha"), smith(), 2020});
        const qint64 beta_link = link_source(project, beta);
        const qint64 alpha_link = link_source(project, alpha);
        const qint64 beta_citation = cite(beta_link, {.page_number = 5});
        const qint64 alpha_citation = cite(alpha_link, {.page_locator = QStringLiteral("iv")});

        // This one call does both jobs: it returns the list and rewrites the stored APA 7 forms of
        // the project's citations, which the checks below read back.
        const QStringList entries = BibliographyGenerator::generate(project).split(QStringLiteral("\n\n"));
        QCOMPARE(entries.size(), 2);
        QVERIFY2(entries[0].contains(QStringLiteral("2020a")) && entries[0].contains(QStringLiteral("alpha")),
                 qPrintable(entries[0]));
        QVERIFY2(entries[1].contains(QStringLiteral("2020b")) && entries[1].contains(QStringLiteral("Beta")),
                 qPrintable(entries[1]));
        // The letter goes between the year and the locator. A page_locator is used as given, so
        // "iv" yields "2020a, p. iv", while page_number 5 yields "2020b, p. 5".
        QVERIFY2(stored(alpha_citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020a, p. iv")),
                 qPrintable(stored(alpha_citation, QStringLiteral("apa7_inline"))));
        QVERIFY(stored(beta_citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020b, p. 5")));
        QVERIFY(stored(beta_citation, QStringLiteral("apa7_bibliography")).contains(QStringLiteral("2020b")));
        // The generator must finish its own transaction; one left open would pull the next
        // writer's statements into it.
        QVERIFY(!DatabaseManager::connect()->in_transaction());

        // Beta leaves the project: alpha is alone in its year again.
        execute_and_commit(QStringLiteral("DELETE FROM project_sources WHERE id = ?"), {beta_link});
        const QString single = BibliographyGenerator::generate(project);
        QVERIFY(!single.contains(QStringLiteral("2020a")));
        QVERIFY2(!stored(alpha_citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020a")),
                 qPrintable(stored(alpha_citation, QStringLiteral("apa7_inline"))));
        // Looks for the year directly followed by the comma. This proves that the earlier letter
        // was removed from the stored form and that the locator survived the rewrite.
        QVERIFY(stored(alpha_citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020, p. iv")));
        QVERIFY(!stored(alpha_citation, QStringLiteral("apa7_bibliography")).contains(QStringLiteral("2020a")));
    }

    // Works whose author lists differ get no letters, and generating leaves their stored citations
    // as they were rendered.
    void apa7_different_author_lists_keep_their_citations()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 alone = add_source({QStringLiteral("Sandwich"), QStringLiteral(R"([{"last": "Zeileis", "first": "Achim"}])"),
                                         2008});
        const qint64 three = add_source({QStringLiteral("Count data"),
                                         QStringLiteral(R"([{"last": "Zeileis", "first": "Achim"}, {"last": "Kleiber", "first": "C"},
                                                            {"last": "Jackman", "first": "S"}])"),
                                         2008});
        const qint64 alone_citation = cite(link_source(project, alone), {.page_number = 5});
        const qint64 three_citation = cite(link_source(project, three), {.page_number = 5});
        const QString bibliography = BibliographyGenerator::generate(project);
        QVERIFY2(!bibliography.contains(QStringLiteral("2008a")) && !bibliography.contains(QStringLiteral("2008b")),
                 qPrintable(bibliography));
        // With letters these would read 2008a and 2008b. They need none, because one author
        // against three already gives different inline forms, "Zeileis" and "Zeileis et al.".
        QCOMPARE(stored(alone_citation, QStringLiteral("apa7_inline")), QStringLiteral("(Zeileis, 2008, p. 5)"));
        QCOMPARE(stored(three_citation, QStringLiteral("apa7_inline")), QStringLiteral("(Zeileis et al., 2008, p. 5)"));
    }

    void apa7_scope_decides_the_suffixes()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 cited = add_source({QStringLiteral("Alpha"), smith(), 2020});
        const qint64 uncited = add_source({QStringLiteral("Beta"), smith(), 2020});
        const qint64 citation = cite(link_source(project, cited));
        link_source(project, uncited);

        // The second argument widens the scope to linked sources without citations. Alpha and Beta
        // then share author and year, so both take letters, and the stored citation of Alpha
        // becomes 2020a.
        const QString all = BibliographyGenerator::generate(project, true);
        QVERIFY(all.contains(QStringLiteral("2020a")) && all.contains(QStringLiteral("2020b")));
        QVERIFY(stored(citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020a")));

        // By default just cited sources count. Alpha is then alone in 2020, so this run takes the
        // letter off again: stored forms follow the scope of the latest generation.
        const QString only_cited = BibliographyGenerator::generate(project);
        QVERIFY(!only_cited.contains(QStringLiteral("2020a")) && !only_cited.contains(QStringLiteral("Beta")));
        QVERIFY(!stored(citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020a")));
    }

    // A failure in the middle of the rewrite takes all of it back before the error goes up, so a
    // later commit on the same connection cannot carry half of it into the database.
    void apa7_rewrite_is_undone_when_generation_fails()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        // Both works share author and year, so a successful run would replace these marker texts
        // with 2020a and 2020b forms. Text that no style would render makes any rewrite visible.
        const qint64 first = cite(link_source(project, add_source({QStringLiteral("A"), smith(), 2020})),
                                  {.apa7_inline = QStringLiteral("old A")});
        const qint64 second = cite(link_source(project, add_source({QStringLiteral("B"), smith(), 2020})),
                                   {.apa7_inline = QStringLiteral("old B")});
        // A temporary trigger exists only on the connection that created it. The slot therefore
        // depends on connect() handing out the same connection that the generator uses.
        const auto connection = DatabaseManager::connect();
        // The trigger refuses the write of the stamp and leaves other updates of projects alone.
        // In SQLite, ABORT undoes just the failing statement and keeps the transaction open, so
        // taking back the citation rewrites is left to the generator.
        connection->execute(QStringLiteral(
            "CREATE TEMP TRIGGER refuse_stamp BEFORE UPDATE OF bibliography_last_generated ON projects "
            "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END"));

        QVERIFY_THROWS_EXCEPTION(DatabaseError, BibliographyGenerator::generate(project));
        QVERIFY(!connection->in_transaction());
        QCOMPARE(stored(first, QStringLiteral("apa7_inline")), QStringLiteral("old A"));

        // The trigger would otherwise outlive this slot on the shared connection. The rename and
        // commit after it are unrelated work that would carry any leftover rewrite into the
        // database.
        connection->execute(QStringLiteral("DROP TRIGGER refuse_stamp"));
        connection->execute(QStringLiteral("UPDATE projects SET name = 'renamed' WHERE id = ?"), {project});
        connection->commit();
        QCOMPARE(stored(first, QStringLiteral("apa7_inline")), QStringLiteral("old A"));
        QCOMPARE(stored(second, QStringLiteral("apa7_inline")), QStringLiteral("old B"));
        // The stamp must stay empty as well, or the failed run would count as a generation.
        QVERIFY(stamp(project).isNull());
        _dialogs.clear();
    }

    void ieee_lists_sources_in_order_of_first_citation()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("IEEE"));
        // Ids run Gamma, Alpha, Beta while the first citations run Beta, then Alpha. Neither id
        // order nor title order can pass for citation order.
        const qint64 c = add_source({QStringLiteral("Gamma"), smith(QStringLiteral("C")), 2019});
        const qint64 a = add_source({QStringLiteral("Alpha"), smith(QStringLiteral("A")), 2019});
        const qint64 b = add_source({QStringLiteral("Beta"), smith(QStringLiteral("B")), 2019});
        link_source(project, c);
        const qint64 a_link = link_source(project, a);
        const qint64 b_link = link_source(project, b);
        cite(b_link);
        cite(a_link);
        // A repeated citation adds no entry and does not move the source: Beta keeps [1] from its
        // first citation.
        cite(b_link);

        const QStringList cited = BibliographyGenerator::generate(project).split(QStringLiteral("\n\n"));
        QCOMPARE(cited.size(), 2);
        QVERIFY2(cited[0].startsWith(QStringLiteral("[1]")) && cited[0].contains(QStringLiteral("Beta")),
                 qPrintable(cited[0]));
        QVERIFY(cited[1].startsWith(QStringLiteral("[2]")) && cited[1].contains(QStringLiteral("Alpha")));

        const QStringList all = BibliographyGenerator::generate(project, true).split(QStringLiteral("\n\n"));
        QCOMPARE(all.size(), 3);
        QVERIFY(all[0].contains(QStringLiteral("Beta")) && all[1].contains(QStringLiteral("Alpha")));
        // Uncited sources follow the cited ones and continue their numbering, so Gamma becomes [3]
        // and the numbers of cited works do not depend on the scope.
        QVERIFY2(all[2].startsWith(QStringLiteral("[3]")) && all[2].contains(QStringLiteral("Gamma")),
                 qPrintable(all[2]));
    }

    void author_date_styles_sort_by_name_year_and_title()
    {
        for (const QString& style : {QStringLiteral("APA7"), QStringLiteral("CHICAGO18AD")}) {
            reset_citation_database();
            const qint64 project = add_project(QStringLiteral("P"), style);
            // The year may be text as well as a number. Within one author the expected order is
            // 2001, 2021, then "n.d.", so undated works come after the dated ones.
            for (const auto& [title, year] : {std::pair{QStringLiteral("Undated"), QVariant(QStringLiteral("n.d."))},
                                              std::pair{QStringLiteral("Later"), QVariant(2021)},
                                              std::pair{QStringLiteral("Earlier"), QVariant(2001)}})
                cite(link_source(project, add_source({title, smith(), year})));
            // Has the earliest year and the first title of the four but must still come last,
            // because Young follows Smith and the name is compared before year and title.
            cite(link_source(project, add_source({QStringLiteral("Aardvark"), QStringLiteral("[{\"last\": \"Young\"}]"), 1990})));
            const QStringList entries = BibliographyGenerator::generate(project).split(QStringLiteral("\n\n"));
            QCOMPARE(entries.size(), 4);
            QVERIFY2(entries[0].contains(QStringLiteral("Earlier")), qPrintable(style + entries[0]));
            QVERIFY(entries[1].contains(QStringLiteral("Later")));
            QVERIFY(entries[2].contains(QStringLiteral("Undated")));
            QVERIFY(entries[3].contains(QStringLiteral("Aardvark")));
        }
    }

    // Lists compare every author, family name then given names, with the project language's
    // collation: accents and case only break ties, so Özdemir sorts among the O names.
    void lists_sort_by_every_author_with_collation()
    {
        // Expected order by author: Chomsky Carol, Chomsky Noam, olsen, Özdemir, Pratt, Smith with
        // Adams, Smith with Zed. By code points the small o of olsen and the Ö would both fall
        // after Smith. All works share the year 2000, so it cannot decide anything, and the titles
        // are out of alphabetical order.
        const QStringList order{QStringLiteral("Zeal"),    QStringLiteral("Aspects"), QStringLiteral("Kayak"),
                                QStringLiteral("Lantern"), QStringLiteral("Meadow"),  QStringLiteral("Pears"),
                                QStringLiteral("Apples")};
        // IEEE is absent because its list follows the order of citation, not the authors.
        for (const QString& style : {QStringLiteral("APA7"), QStringLiteral("MLA9"), QStringLiteral("CHICAGO18AD"),
                                    QStringLiteral("CHICAGO18NB")}) {
            reset_citation_database();
            const qint64 project = add_project(QStringLiteral("P"), style);
            // Added so that source id order and code point order both disagree with the list.
            const std::pair<QString, QString> sources[] = {
                {QStringLiteral("Apples"), QStringLiteral(R"([{"last": "Smith", "first": "Jo"}, {"last": "Zed", "first": "A"}])")},
                {QStringLiteral("Meadow"), QStringLiteral(R"([{"last": "Pratt", "first": "Al"}])")},
                {QStringLiteral("Lantern"), QStringLiteral(R"([{"last": "Özdemir", "first": "Ece"}])")},
                {QStringLiteral("Aspects"), QStringLiteral(R"([{"last": "Chomsky", "first": "Noam"}])")},
                {QStringLiteral("Kayak"), QStringLiteral(R"([{"last": "olsen", "first": "Bo"}])")},
                {QStringLiteral("Pears"), QStringLiteral(R"([{"last": "Smith", "first": "Jo"}, {"last": "Adams", "first": "B"}])")},
                {QStringLiteral("Zeal"), QStringLiteral(R"([{"last": "Chomsky", "first": "Carol"}])")},
            };
            for (const auto& [title, authors] : sources)
                cite(link_source(project, add_source({title, authors, 2000})));
            const QStringList entries = BibliographyGenerator::generate(project).split(QStringLiteral("\n\n"));
            QCOMPARE(entries.size(), order.size());
            // A failure prints the whole list, since one misplaced entry shifts the others and a
            // single entry would not show where it belongs.
            for (qsizetype i = 0; i < order.size(); ++i)
                QVERIFY2(entries[i].contains(order[i]), qPrintable(style + QStringLiteral(": ") + entries.join(u'|')));
        }
    }

    void chicago_author_date_entries_take_the_resolver_suffixes()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("CHICAGO18AD"));
        const qint64 citation = cite(link_source(project, add_source({QStringLiteral("Beta"), smith(), 2020})),
                                     {.apa7_inline = QStringLiteral("kept")});
        cite(link_source(project, add_source({QStringLiteral("alpha"), smith(), 2020})));
        const QStringList entries = BibliographyGenerator::generate(project).split(QStringLiteral("\n\n"));
        QCOMPARE(entries.size(), 2);
        // The source title is "alpha", but the entry is expected to show "Alpha": this style
        // capitalizes titles, whereas the APA 7 list above keeps the small letter. The match is
        // case-sensitive.
        QVERIFY2(entries[0].contains(QStringLiteral("2020a")) && entries[0].contains(QStringLiteral("Alpha")),
                 qPrintable(entries[0]));
        QVERIFY2(entries[1].contains(QStringLiteral("2020b")) && entries[1].contains(QStringLiteral("Beta")),
                 qPrintable(entries[1]));
        // Only APA 7 projects get their stored forms rewritten.
        QCOMPARE(stored(citation, QStringLiteral("apa7_inline")), QStringLiteral("kept"));
    }

    void html_escapes_every_field_in_every_style_and_writes_nothing()
    {
        for (const QString& style : {QStringLiteral("APA7"), QStringLiteral("MLA9"), QStringLiteral("CHICAGO18AD"),
                                    QStringLiteral("CHICAGO18NB"), QStringLiteral("IEEE")}) {
            reset_citation_database();
            const qint64 project = add_project(QStringLiteral("P"), style);
            // Title, family name and publisher each carry markup of their own, so escaping just
            // one of these fields is not enough to pass.
            SourceFields fields{QStringLiteral("Evil <script>alert(1)</script> & more"),
                                QStringLiteral("[{\"last\": \"<b>Smith</b>\", \"first\": \"Jo\"}]"), 2020};
            fields.publisher = QStringLiteral("<i>Press</i>");
            const qint64 citation =
                cite(link_source(project, add_source(fields)), {.apa7_inline = QStringLiteral("kept")});
            const QString html = BibliographyGenerator::generate_html(project);
            // Empty output would satisfy the checks that a tag is absent, so it is ruled out
            // first.
            QVERIFY2(!html.isEmpty(), qPrintable(style));
            // Case is ignored because a style that capitalizes titles may change the letters
            // inside the tag text.
            QVERIFY2(!html.contains(QStringLiteral("<script>"), Qt::CaseInsensitive)
                         && html.contains(QStringLiteral("&lt;script&gt;alert(1)&lt;/script&gt;"), Qt::CaseInsensitive),
                     qPrintable(style + QStringLiteral(": ") + html));
            // Looks for the italic tag together with "Press", so italics that a style adds itself
            // do not count as a failure.
            QVERIFY2(!html.contains(QStringLiteral("<b>")) && !html.contains(QStringLiteral("<i>Press")),
                     qPrintable(style + QStringLiteral(": ") + html));
            // Unlike generate, the HTML call must leave the database alone: no stamp is set, and
            // the stored form keeps its marker text even in an APA 7 project.
            QVERIFY(stamp(project).isNull());
            QCOMPARE(stored(citation, QStringLiteral("apa7_inline")), QStringLiteral("kept"));
        }
    }

    void needs_update_compares_the_newest_change_with_the_stamp()
    {
        // An unknown project id is answered with false, not with an error.
        QVERIFY(!BibliographyGenerator::needs_update(4711));
        // A new, empty project has nothing to bring up to date; its first source has.
        const qint64 empty = add_project(QStringLiteral("Empty"), QStringLiteral("MLA9"));
        QVERIFY(!BibliographyGenerator::needs_update(empty));
        link_source(empty, add_source({QStringLiteral("First"), smith(), 2021}));
        QVERIFY(BibliographyGenerator::needs_update(empty));

        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("MLA9"));
        const qint64 link = link_source(project, add_source({QStringLiteral("T"), smith(), 2020}));
        cite(link);
        // The project has a source but no stamp yet, which counts as out of date. The empty
        // project above has no stamp either, yet needs nothing.
        QVERIFY(BibliographyGenerator::needs_update(project));
        BibliographyGenerator::generate(project);
        QVERIFY(!BibliographyGenerator::needs_update(project));

        // A change stamped later than the generation (the stamp carries milliseconds).
        execute_and_commit(QStringLiteral("UPDATE sources SET updated_at = '2999-01-01 00:00:00.000'"));
        QVERIFY(BibliographyGenerator::needs_update(project));
        BibliographyGenerator::generate(project);
        QVERIFY(BibliographyGenerator::needs_update(project)); // still older than that source
        // No new generation happens here. Moving the sources back to 2000 is enough, because the
        // answer is worked out from the current times on every call and no flag remembers the
        // earlier change.
        execute_and_commit(QStringLiteral("UPDATE sources SET updated_at = '2000-01-01 00:00:00.000'"));
        QVERIFY(!BibliographyGenerator::needs_update(project));

        // A new citation clears the stamp, as every writer of citations does.
        cite(link);
        // The stamp is cleared by hand. A NULL stamp on a project with sources then reads as out
        // of date again, as it did before the first generation.
        execute_and_commit(QStringLiteral("UPDATE projects SET bibliography_last_generated = NULL WHERE id = ?"),
                           {project});
        QVERIFY(BibliographyGenerator::needs_update(project));
    }

    void scope_counts_and_missing_projects()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 first = link_source(project, add_source({QStringLiteral("A")}));
        const qint64 second = link_source(project, add_source({QStringLiteral("B")}));
        link_source(project, add_source({QStringLiteral("C")}));
        cite(first);
        cite(first);
        cite(second);
        // Three sources are linked, two of them are cited and one is not. A is cited twice but
        // counts once, because the figures count sources and not citations.
        QCOMPARE(BibliographyGenerator::get_scope_counts(project), (BibliographyScopeCounts{3, 2, 1}));
        // This count covers cited sources, so it matches the second figure above and not the three
        // that are linked.
        QCOMPARE(BibliographyGenerator::get_source_count(project), 2);
        QCOMPARE(BibliographyGenerator::get_scope_counts(999), (BibliographyScopeCounts{0, 0, 0}));
        // A missing project gives empty text and no error. QString() compares equal to an empty
        // string, so a null and an empty result both pass.
        QCOMPARE(BibliographyGenerator::generate(999), QString());
        QCOMPARE(BibliographyGenerator::generate_html(999), QString());

        // No source in scope: empty text, but the generation is stamped.
        const qint64 bare = add_project(QStringLiteral("Bare"), QStringLiteral("APA7"));
        QCOMPARE(BibliographyGenerator::generate(bare), QString());
        QVERIFY(!stamp(bare).isNull());
        // Date and time with exactly three digits of milliseconds, the same layout as the
        // updated_at values written in the needs_update slot.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                    .match(stamp(bare).toString())
                    .hasMatch());
    }

    void collected_sources_carry_the_project_context()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"), QStringLiteral("de"));
        const qint64 source = add_source({QStringLiteral("Titel"), smith(), 2020});
        const qint64 link = link_source(project, source);
        execute_and_commit(QStringLiteral("UPDATE project_sources SET title_translation = ' Title ', "
                                          "title_translation_language = 'en' WHERE id = ?"),
                           {link});
        link_source(project, add_source({QStringLiteral("Uncited")}));
        cite(link);
        // The language is passed in upper case and comes back as "de", so it is lowered on the way
        // into the record.
        const auto records = BibliographyGenerator::_collect_sources(project, QStringLiteral("DE"));
        QCOMPARE(records.size(), std::size_t(1));
        // The record carries the id of the source, not that of its link to the project.
        QCOMPARE(records[0]["id"].get<qint64>(), source);
        QCOMPARE(records[0]["year"].get<qint64>(), qint64(2020));
        QCOMPARE(records[0]["citation_language"].get<std::string>(), std::string("de"));
        QCOMPARE(records[0]["source_language"].get<std::string>(), std::string("en"));
        // The translated title is handed on with its outer blanks; this step does not trim it.
        QCOMPARE(records[0]["title_translation"].get<std::string>(), std::string(" Title "));
        QCOMPARE(BibliographyGenerator::_collect_sources(project, std::nullopt, true).size(), std::size_t(2));
        // Without a language argument the records say "en" although the project is set to "de". A
        // caller that wants the project's language has to pass it.
        QCOMPARE(BibliographyGenerator::_collect_sources(project)[0]["citation_language"].get<std::string>(),
                 std::string("en"));
    }

    void year_suffix_groups()
    {
        // Smith comes first in both lists and only the second author differs. The blanks and
        // capitals in the other list do not count, so the second author alone keeps records 3 and
        // 4 apart.
        const QString jones_smith = QStringLiteral("[{\"last\": \"Smith\"}, {\"last\": \"Jones\"}]");
        const QString smith_lee = QStringLiteral("[{\"last\": \" SMITH \"}, {\"last\": \"Lee\"}]");
        const QHash<qint64, QString> suffixes = BibliographyGenerator::_build_year_suffixes({
            record(1, smith(), 2020, QStringLiteral("Beta")),
            record(2, smith(), 2020, QStringLiteral("alpha")),
            record(3, jones_smith, 2021, QStringLiteral("Same")),
            record(4, smith_lee, 2021, QStringLiteral("Same")), // the other authors differ
            record(5, smith(), 2022, QStringLiteral("Alone")),
            record(6, QStringLiteral("[]"), 2020, QStringLiteral("No authors")),
            record(7, QStringLiteral("not json"), 2020, QStringLiteral("Broken")),
            // A year of 0 and a missing year are the same empty year.
            record(8, smith(), 0, QStringLiteral("Zero year")),
            record(9, smith(), QVariant(), QStringLiteral("Missing year")),
        });
        // Works without a letter are missing from the result instead of mapping to an empty
        // string. Records 6 and 7 share a year but have no readable authors, so they form no
        // group. In the group without a year "Missing year" sorts before "Zero year", which gives
        // record 9 the a and record 8 the b.
        const QHash<qint64, QString> expected{{1, QStringLiteral("b")}, {2, QStringLiteral("a")},
                                              {9, QStringLiteral("a")}, {8, QStringLiteral("b")}};
        QCOMPARE(suffixes, expected);

        // The letters follow the collated titles.
        const QHash<qint64, QString> collated = BibliographyGenerator::_build_year_suffixes({
            record(1, smith(), 2020, QStringLiteral("Zebra")),
            record(2, smith(), 2020, QStringLiteral("Über alles")),
        });
        // By code point Ü follows Z, which would give Zebra the a. Collation treats it as a U, so
        // record 2 comes first.
        const QHash<qint64, QString> collated_expected{{2, QStringLiteral("a")}, {1, QStringLiteral("b")}};
        QCOMPARE(collated, collated_expected);

        // Only works whose whole author list, family names and initials in order, and year are the
        // same take letters; case and full given names do not tell them apart.
        const QString zeileis = QStringLiteral(R"([{"last": "Zeileis", "first": "Achim"}])");
        const QString zeileis_three = QStringLiteral(
            R"([{"last": "Zeileis", "first": "Achim"}, {"last": "Kleiber", "first": "Christian"},
                {"last": "Jackman", "first": "Simon"}])");
        const QHash<qint64, QString> whole_lists = BibliographyGenerator::_build_year_suffixes({
            record(1, zeileis, 2008, QStringLiteral("Sandwich")),
            record(2, zeileis_three, 2008, QStringLiteral("Count data")),
            record(3, QStringLiteral(R"([{"last": "Zeileis", "first": "Bert"}])"), 2008, QStringLiteral("Other")),
            record(4, QStringLiteral(R"([{"last": "ZEILEIS", "first": "A."}])"), 2008, QStringLiteral("Boxes")),
            record(5, QStringLiteral(R"([{"last": "Kleiber", "first": "C."}, {"last": "Zeileis", "first": "A."}])"),
                   2008, QStringLiteral("Econometrics")),
            record(6, QStringLiteral(R"([{"last": "Kleiber"}, {"last": "Zeileis"}])"), 2008, QStringLiteral("Kept")),
        });
        // Records 1 and 4 both reduce to Zeileis with the initial A, and Boxes sorts before
        // Sandwich. Record 3 has the initial B, record 2 has three authors, record 5 starts with
        // Kleiber, and record 6 has no initials to match those of record 5.
        const QHash<qint64, QString> whole_expected{{4, QStringLiteral("a")}, {1, QStringLiteral("b")}};
        QCOMPARE(whole_lists, whole_expected);

        std::vector<json::Json> many;
        // The titles are padded to two digits, "Title 00" to "Title 26", so that their text order
        // equals the id order. Unpadded, "Title 10" could sort before "Title 2" and the letters
        // would no longer follow the ids.
        for (int i = 0; i < 27; ++i)
            many.push_back(record(i + 1, smith(), 2020, QStringLiteral("Title %1").arg(i, 2, 10, QLatin1Char('0'))));
        const auto letters = BibliographyGenerator::_build_year_suffixes(many);
        // The 26th work uses up the alphabet with z, and the 27th goes on with two letters, aa.
        QCOMPARE(letters.value(26), QStringLiteral("z"));
        QCOMPARE(letters.value(27), QStringLiteral("aa"));
    }
};

QTEST_GUILESS_MAIN(TestBibliographyGenerator)
#include "test_bibliography_generator.moc"
