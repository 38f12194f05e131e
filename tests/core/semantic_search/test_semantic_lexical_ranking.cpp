/*
 * Checks lexical ranking of passages against small hand-built record lists, where a record's
 * position in the list is the row number that the expected results refer to. `_lexical_ranks` is
 * tested through an index directory that `write_index` puts on disk, while the title, fuzzy,
 * structured and diversifying functions get the same kind of records in memory. Slots share no
 * state with one another: the tests that need an index build it in their own temporary directory,
 * and the one that installs a log sink detaches it again.
 */
#include "core/log.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_lexical_ranking.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

// Compared in full with the message of the thrown error, so a change of wording has to be made in
// both places.
const QString DAMAGED = QStringLiteral("The semantic lexical index is damaged. Update the project index.");

// Both id fields get the same number. The default of 11 matches the single key under which
// `write_index` stores its rows.
Json row(const QString& text, qint64 project_source = 11, const QString& title = QStringLiteral("Untitled"),
         const QString& content_type = QStringLiteral("pdf_text"))
{
    return Json{{"source_id", project_source},
                {"project_source_id", project_source},
                {"source_title", title.toStdString()},
                {"source_title_translation", ""},
                {"source_language", "en"},
                {"page_number", 0},
                {"content_type", content_type.toStdString()},
                {"chunk_text", text.toStdString()}};
}

// Both ids are null here, so notes can only be told from other rows without an id by their content
// type; `source_identity` expects all notes to count as one source.
Json note_row(const QString& text)
{
    return Json{{"source_id", nullptr},     {"project_source_id", nullptr}, {"source_title", "Project Notes"},
                {"page_number", nullptr},   {"content_type", "project_note"}, {"chunk_text", text.toStdString()}};
}

// Has null ids like a note but another content type, and no page number at all. Such rows are
// expected to be a source of their own each.
Json standalone_row(const QString& text)
{
    return Json{{"source_id", nullptr}, {"project_source_id", nullptr}, {"source_title", "Loose"},
                {"content_type", "highlight"}, {"chunk_text", text.toStdString()}};
}

// An index directory written by the index writer, holding `records` as rows 0 .. n-1.
QString write_index(const QTemporaryDir& root, const std::vector<Json>& records)
{
    // The index lives below `root`, so the caller must keep that object alive as long as it
    // queries the returned path; its destructor deletes the directory.
    const QString directory = root.filePath(QStringLiteral("index"));
    CheckpointPlan plan;
    plan.project_id = 1;
    plan.model_code = QStringLiteral("E5L_QINT8");
    plan.source_hashes["11"] = std::string(64, 'a');
    // The key 11 has to agree in three places: the hash map, the ordered keys and the append call
    // below.
    plan.ordered_keys = {QStringLiteral("11")};
    plan.build_plan_hash = QString(64, QLatin1Char('b'));
    Json manifest = create_checkpoint(directory, plan);
    // One vector of 1024 zeros per record keeps the two lists passed to the append call equally
    // long; the tests here assert on text matches alone.
    std::vector<std::vector<float>> vectors(records.size(), std::vector<float>(1024, 0.0f));
    vectors.shrink_to_fit();
    append_checkpoint_key(directory, manifest, QStringLiteral("11"), records, vectors);
    return directory;
}

std::vector<qint64> all_rows(const std::vector<Json>& records)
{
    std::vector<qint64> rows;
    for (qint64 i = 0; i < static_cast<qint64>(records.size()); ++i)
        rows.push_back(i);
    return rows;
}

// For comparisons where only the set of returned rows matters and their rank order is left open.
std::vector<qint64> sorted(std::vector<qint64> rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

// Qt Test runs the private slots one by one, and a slot ending in `_data` feeds the slot of the
// same name. A failing check returns from its slot at once, so cleanup that must happen has to
// come before it.
class TestSemanticLexicalRanking : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void content_ranks_short_and_long_queries()
    {
        QTemporaryDir root;
        const std::vector<Json> records{
            row("the dog sleeps"),                         // 0: only the stop word of "the cat"
            row("a cat sleeps"),                           // 1
            row("nothing here"),                           // 2
            row("glacier melt and permafrost thaw"),       // 3: two rare terms
            row("glacier only here"),                      // 4: one rare term
            row("not or near are words"),                  // 5
        };
        const QString dir = write_index(root, records);
        // In a two-word query the stop word still counts, so row 0 is returned although it shares
        // only "the" with the query.
        QCOMPARE(sorted(_lexical_ranks(dir, QStringLiteral("the cat"))), (std::vector<qint64>{0, 1}));
        // Four terms: stop words dropped, two rare terms needed in one passage.
        QCOMPARE(_lexical_ranks(dir, QStringLiteral("the glacier permafrost study")), (std::vector<qint64>{3}));
        // Without its stop words this query has one term left, so rows 3 and 4 are not returned
        // although both contain "glacier".
        QCOMPARE(_lexical_ranks(dir, QStringLiteral("the glacier of and")), std::vector<qint64>{});
        // FTS operators in the query are plain words.
        QCOMPARE(_lexical_ranks(dir, QStringLiteral("NOT OR NEAR")), (std::vector<qint64>{5}));
        // An unbalanced quote must not break the search; the word after it is still found in row
        // 5.
        QCOMPARE(_lexical_ranks(dir, QStringLiteral("\"near")), (std::vector<qint64>{5}));
        QCOMPARE(_lexical_ranks(dir, QStringLiteral("x 1")), std::vector<qint64>{});
        // Rows 0 and 1 both contain "sleeps", so the single result comes from the limit. Which of
        // the two remains is not fixed here.
        QCOMPARE(_lexical_ranks(dir, QStringLiteral("sleeps"), 1).size(), std::size_t(1));
    }

    void rare_term_ceiling_data()
    {
        QTest::addColumn<int>("passages");
        QTest::addColumn<int>("alpha_count");
        QTest::addColumn<bool>("alpha_kept");
        // In both sizes the last count that is kept is one fiftieth of the passages, 20 of 1000
        // and 8 of 400. The partner row adds one more passage and expects the term to be dropped.
        QTest::newRow("1000 passages, 20 kept") << 1000 << 20 << true;
        QTest::newRow("1000 passages, 21 dropped") << 1000 << 21 << false;
        QTest::newRow("400 passages, floor 8 kept") << 400 << 8 << true;
        QTest::newRow("400 passages, 9 dropped") << 400 << 9 << false;
    }
    void rare_term_ceiling()
    {
        QFETCH(int, passages);
        QFETCH(int, alpha_count);
        QFETCH(bool, alpha_kept);
        std::vector<Json> records{row("alpha gamma"), row("beta gamma")};
        // Starts at 1 because row 0 already contains "alpha", which makes the total exactly
        // `alpha_count`. These rows hold one query term only and so never reach the two that are
        // needed.
        for (int i = 1; i < alpha_count; ++i)
            records.push_back(row("alpha filler"));
        while (static_cast<int>(records.size()) < passages)
            records.push_back(row("filler text"));
        QTemporaryDir root;
        const QString dir = write_index(root, records);
        // Row 1 always qualifies through "beta" and "gamma". Row 0 has "alpha" and "gamma", so it
        // drops out as soon as "alpha" is too common to count: with 21 of 1000 passages only row 1
        // is left.
        const std::vector<qint64> expected = alpha_kept ? std::vector<qint64>{0, 1} : std::vector<qint64>{1};
        QCOMPARE(sorted(_lexical_ranks(dir, QStringLiteral("alpha beta gamma delta"))), expected);
    }

    void single_cjk_character_is_a_term()
    {
        QTemporaryDir root;
        const std::vector<Json> records{row(QStringLiteral("東 is east")), row(QStringLiteral("west"))};
        const QString dir = write_index(root, records);
        // One CJK character is enough to search with, whereas the single Latin letter and digit in
        // "x 1" below give no result.
        QCOMPARE(_lexical_ranks(dir, QStringLiteral("東")), (std::vector<qint64>{0}));
        const SourceGroups groups = _semantic_source_groups(records);
        QCOMPARE(_title_lexical_ranks(QStringLiteral("x 1"), records, groups), std::vector<qint64>{});
        QCOMPARE(_fuzzy_lexical_ranks(QStringLiteral("x 1"), records, all_rows(records)), std::vector<qint64>{});
    }

    void damaged_index_hides_the_query()
    {
        QTemporaryDir root;
        const QString dir = write_index(root, {row("text")});
        QFile file(QDir(dir).filePath(QString::fromLatin1(LEXICAL_FILE)));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(4096, 'z'));
        // Closing flushes the overwritten bytes to disk before the query opens the file.
        file.close();

        QStringList logged;
        logging::set_sink([&logged](LogLevel, const QString&, const QString& message, const QString& details) {
            logged << message << details;
        });
        // Stays empty if nothing is thrown, which makes the comparison with `DAMAGED` fail.
        QString failure;
        try {
            _lexical_ranks(dir, QStringLiteral("confidential wording"));
        } catch (const SemanticSearchError& error) {
            failure = error.message();
        }
        // The sink holds a reference to the local `logged`, so it must be detached before the
        // checks, any of which may leave the function.
        logging::detach_sink();
        QCOMPARE(failure, DAMAGED);
        QVERIFY(logged.contains(QStringLiteral("Semantic lexical search failed.")));
        // Message and details were both collected, so the words of the query may appear in
        // neither.
        QVERIFY(!logged.join(QLatin1Char(' ')).contains(QStringLiteral("confidential")));

        QVERIFY(QFile::remove(file.fileName()));
        QVERIFY_THROWS_EXCEPTION(SemanticSearchError, _lexical_ranks(dir, QStringLiteral("text")));
        // A query on a missing index must fail without leaving a newly created file behind.
        QVERIFY(!QFile::exists(file.fileName()));
    }

    void title_ranks()
    {
        const std::vector<Json> records{
            row("a", 1, QStringLiteral("Energy and climate policy")),
            row("b", 2, QStringLiteral("Global energy policy review")),
            row("c", 2, QStringLiteral("Global energy policy review")),
            row("d", 3, QStringLiteral("The Story of Everything")),
            row("e", 4, QStringLiteral("Art")),
            row("f", 5, QStringLiteral("Unrelated")),
        };
        const SourceGroups groups = _semantic_source_groups(records);
        // Rows 1 and 2 belong to one source, and only its first row is returned. Its title has the
        // two words side by side and comes before row 0, where they stand apart.
        QCOMPARE(_title_lexical_ranks(QStringLiteral("energy policy"), records, groups), (std::vector<qint64>{1, 0}));
        // Stop words count towards coverage: "the" and "of" cover two of four terms; "art" alone is one.
        QCOMPARE(_title_lexical_ranks(QStringLiteral("the history of art"), records, groups), (std::vector<qint64>{3}));
    }

    void fuzzy_ranks()
    {
        const std::vector<Json> records{
            row("energy policies in europe"),
            row("energetic politics"),
            row("energy alone"),
            row(""),
        };
        // Includes a row with empty text, a repeated row and a row number past the end, all of
        // which the ranking has to cope with.
        const std::vector<qint64> rows{0, 1, 2, 3, 0, 99};
        QCOMPARE(_fuzzy_lexical_ranks(QStringLiteral("energy policy"), records, rows).front(), qint64(0));
        QCOMPARE(_fuzzy_lexical_ranks(QStringLiteral("energy policy"), records, rows, 1).size(), std::size_t(1));
        // A single word yields nothing, even though rows 0 and 2 contain it exactly.
        QCOMPARE(_fuzzy_lexical_ranks(QStringLiteral("energy"), records, rows), std::vector<qint64>{});
        // Only "energy" out of the four words occurs in the records, which is too little to keep a
        // row.
        QCOMPARE(_fuzzy_lexical_ranks(QStringLiteral("energy konnen sowie auch"), records, rows), std::vector<qint64>{});
        int asked = 0;
        // The callback asks to stop on its first call, since `++asked` is then 1. The ranking must
        // throw instead of returning what it has so far.
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled,
                                 _fuzzy_lexical_ranks(QStringLiteral("energy policy"), records, rows, std::nullopt,
                                                      [&asked] { return ++asked > 0; }));
    }

    void structured_ranks()
    {
        const std::vector<Json> records{
            row("climate target for 2050 agreed"),    // 0: numeric evidence
            row("the climte target is set"),          // 1: one typo beside an exact match
            row("climte"),                            // 2: one typo alone
            row("climte targte"),                     // 3: two typos
            row(""),                                  // 4
        };
        const auto ranks = _structured_lexical_ranks(QStringLiteral("climate target 2050"), records, all_rows(records),
                                                     QStringLiteral("en"));
        // Only membership is checked, so the order of the kept rows may change without breaking
        // this test.
        QVERIFY(std::find(ranks.begin(), ranks.end(), 0) != ranks.end());
        QVERIFY(std::find(ranks.begin(), ranks.end(), 2) == ranks.end());
        QVERIFY(std::find(ranks.begin(), ranks.end(), 3) == ranks.end());
        // Restricted to the two rows without an exact match: a near match such as "climte" is not
        // enough on its own, even for a one-word query.
        const auto typo = _structured_lexical_ranks(QStringLiteral("climate"), records, {2, 3}, QStringLiteral("en"));
        QCOMPARE(typo, std::vector<qint64>{});
    }

    // A query whose words cannot be matched keeps no row without reading one, yet still answers
    // a cancellation.
    void structured_ranks_without_matchable_words()
    {
        // Both rows contain "2050", so the empty result below is due to the query having no
        // matchable word, not to missing text.
        const std::vector<Json> records{row("climate target for 2050 agreed"), row("Klimaziel 2050", 12)};
        QCOMPARE(_structured_lexical_ranks(QStringLiteral("2050"), records, all_rows(records), QStringLiteral("en")),
                 std::vector<qint64>{});
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled,
                                 _structured_lexical_ranks(QStringLiteral("2050"), records, all_rows(records),
                                                           QStringLiteral("en"), std::nullopt, [] { return true; }));
    }

    void source_identity()
    {
        const std::vector<Json> records{
            row("p1", 11), note_row("n1"), standalone_row("s1"), row("p2", 12), row("p1b", 11), note_row("n2"),
            standalone_row("s2"),
        };
        QCOMPARE(_semantic_source_key(records[0], 0), _semantic_source_key(records[4], 4));
        QCOMPARE(_semantic_source_key(records[1], 1), _semantic_source_key(records[5], 5));
        QVERIFY(!(_semantic_source_key(records[2], 2) == _semantic_source_key(records[6], 6)));
        // Groups are ordered by the first row of each source, and rows ascend inside a group.
        const SourceGroups expected{{0, 4}, {1, 5}, {2}, {3}, {6}};
        QCOMPARE(_semantic_source_groups(records), expected);
        // Rows 4, 5, 6, 2 and 3 are the first of their source and lead in ranked order. Row 0
        // repeats the source of row 4 and row 1 that of row 5, so they move to the end; 42 and -1
        // are out of range and vanish.
        QCOMPARE(_diversify_ranked_rows({4, 0, 5, 6, 2, 1, 3, 42, -1}, records),
                 (std::vector<qint64>{4, 5, 6, 2, 3, 0, 1}));
    }

    // Whole-number ids are told apart by value; every other form of id by the key's text, so a
    // signed and an unsigned 7 are one source while 7.0 and "7" are two others.
    void diversify_keys_ids_of_every_form()
    {
        // Replaces only `project_source_id`. `source_id` stays 11 in these rows, so any difference
        // between their keys has to come from the replaced field.
        auto with_id = [](Json id) {
            Json record = row(QStringLiteral("text"));
            record["project_source_id"] = std::move(id);
            return record;
        };
        // Too large for a signed 64-bit integer, so the value exists only in unsigned form and
        // must not be wrapped when the key is made.
        const quint64 beyond_signed = quint64(std::numeric_limits<qint64>::max()) + 5;
        const std::vector<Json> records{
            with_id(Json(qint64(7))),        with_id(Json(quint64(7))),      with_id(Json(7.0)),
            with_id(Json("7")),              with_id(Json(qint64(-3))),      with_id(Json(beyond_signed)),
            with_id(Json(beyond_signed)),    with_id(Json(qint64(-3))),      note_row(QStringLiteral("n")),
            standalone_row(QStringLiteral("s")), with_id(Json(7.0)),         with_id(Json("7")),
            note_row(QStringLiteral("m")),   standalone_row(QStringLiteral("t")), with_id(Json(true)),
            with_id(Json(qint64(0))),        with_id(Json(quint64(0))),
        };
        std::vector<qint64> ranking;
        for (qint64 r = qint64(records.size()) - 1; r >= 0; --r)
            ranking.push_back(r);
        // Makes rows 4 and 1 appear twice and adds two row numbers outside the records, giving 21
        // entries for 17 records.
        ranking.insert(ranking.begin() + 3, {4, 1, 99, -2});

        // The rule stated over the keys themselves.
        const auto diversified = [&](const std::vector<qint64>& order) {
            QSet<SemanticSourceKey> seen;
            std::vector<qint64> leads;
            std::vector<qint64> rest;
            for (const qint64 r : order) {
                if (r < 0 || r >= qint64(records.size()))
                    continue;
                const SemanticSourceKey key = _semantic_source_key(records[std::size_t(r)], r);
                (seen.contains(key) ? rest : leads).push_back(r);
                seen.insert(key);
            }
            leads.insert(leads.end(), rest.begin(), rest.end());
            return leads;
        };
        // Long rankings are keyed over the whole index first, short ones row by row.
        QCOMPARE(_diversify_ranked_rows(ranking, records), diversified(ranking));
        // Slides a window of three over the ranking. Adding to `first` instead of subtracting from
        // the unsigned size avoids wrapping for short lists.
        for (std::size_t first = 0; first + 3 <= ranking.size(); ++first) {
            const std::vector<qint64> part(ranking.begin() + qsizetype(first), ranking.begin() + qsizetype(first) + 3);
            QCOMPARE(_diversify_ranked_rows(part, records), diversified(part));
        }
        // The pairs 1 and 0, 16 and 15, 6 and 5 each share an id value, so the first of each pair
        // leads and the second follows at the end.
        QCOMPARE(_diversify_ranked_rows({1, 0, 16, 15, 6, 5}, records), (std::vector<qint64>{1, 16, 6, 0, 15, 5}));
        // The floating-point 7.0 in row 2 is a separate source, so it moves ahead of row 0, which
        // repeats the whole number 7 of row 1.
        QCOMPARE(_diversify_ranked_rows({1, 0, 2}, records), (std::vector<qint64>{1, 2, 0}));
    }
};

// Supplies `main` without needing a GUI. Because the `Q_OBJECT` class is defined in a source file,
// the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestSemanticLexicalRanking)
#include "test_semantic_lexical_ranking.moc"
