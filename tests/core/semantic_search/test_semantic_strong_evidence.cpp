/*
 * Pins the pass and fail boundaries of the rules that judge whether a search hit has strong
 * evidence, and of the filter that drops weak sources from rankings. Records are made by hand with
 * row(), grouped by _semantic_source_groups, and paired with evidence whose scores are written in
 * directly, so the outcomes don't depend on real embeddings. The exact lexical tests also write an
 * index to a temporary directory, because that rule takes an index path; the other tests work from
 * memory. Group numbers in the evidence must match the grouping of the records, and the tests
 * count on the first record's source being group 0.
 */
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_strong_evidence.h"
#include "core/semantic_search/semantic_tokens.h"

#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

const QString E5 = QStringLiteral("E5L_QINT8");
const QString BGE = QStringLiteral("BGEM3_FP32");

// source_id and project_source_id get the same number, so rows given the same source fall together
// under either key. The title matters just to the title-match case; elsewhere the default is
// enough.
Json row(const QString& text, qint64 source, const QString& language = QStringLiteral("en"),
         const QString& title = QStringLiteral("Untitled"))
{
    return Json{{"source_id", source},
                {"project_source_id", source},
                {"source_title", title.toStdString()},
                {"source_title_translation", ""},
                {"source_language", language.toStdString()},
                {"page_number", 0},
                {"content_type", "pdf_text"},
                {"chunk_text", text.toStdString()}};
}

// Returns a path inside root, so the QTemporaryDir must stay alive for as long as the path is
// used; its destructor removes the directory.
QString write_index(const QTemporaryDir& root, const std::vector<Json>& records)
{
    const QString directory = root.filePath(QStringLiteral("index"));
    CheckpointPlan plan;
    plan.project_id = 1;
    plan.model_code = E5;
    // The same key "1" has to appear in source_hashes, in ordered_keys and in the append below.
    // All rows are stored under it, whatever source_id they carry.
    plan.source_hashes["1"] = std::string(64, 'a');
    plan.ordered_keys = {QStringLiteral("1")};
    plan.build_plan_hash = QString(64, QLatin1Char('b'));
    const Json manifest = create_checkpoint(directory, plan);
    // One 1024-value vector per record keeps the two lists the same length. Zeros will do because
    // the tests take their scores from hand-made evidence, not from these vectors.
    append_checkpoint_key(directory, manifest, QStringLiteral("1"), records,
                          std::vector<std::vector<float>>(records.size(), std::vector<float>(1024, 0.0f)));
    return directory;
}

// Source evidence for every group; group `top` gets `score` at the given centred and raw ranks.
_SemanticRelevanceEvidence ranked_evidence(std::size_t groups, int top, int centred_rank, int raw_rank)
{
    _SemanticRelevanceEvidence evidence;
    for (std::size_t g = 0; g < groups; ++g) {
        _SemanticSourceEvidence source;
        source.group_index = static_cast<int>(g);
        evidence.sources.push_back(source);
    }
    // Give centred_rank - 1 (raw_rank - 1) other groups a higher value than the top group.
    int higher_centred = centred_rank - 1;
    // A rank beyond the number of groups simply puts the top group last: with 40 groups and rank
    // 99, all 39 others score higher and it ends up 40th.
    int higher_raw = raw_rank - 1;
    for (auto& source : evidence.sources) {
        if (source.group_index == top) {
            source.score = source.raw_score = 0.5;
            continue;
        }
        // The post-decrement hands 0.9 to the first rank - 1 other groups and 0.1 to the rest,
        // around the top group's 0.5. For rank 5, four groups get 0.9 and the top group is fifth.
        // The top group skips this line, so it uses up none of the count.
        source.score = higher_centred-- > 0 ? 0.9 : 0.1;
        source.raw_score = higher_raw-- > 0 ? 0.9 : 0.1;
    }
    return evidence;
}

// Rows 0 .. n-1 of the given sources, grouped the way the index groups them.
SourceGroups groups_for(const std::vector<Json>& records)
{
    return _semantic_source_groups(records);
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name. Column names and types there must match the QFETCH calls. The class
// has no fields, so no test depends on another having run.
class TestSemanticStrongEvidence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exact_lexical_short_queries_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("frequency");
        QTest::addColumn<int>("centred_rank");
        QTest::addColumn<bool>("passes");
        // Rank 30 still passes, so a short query that matches two rows of the top source isn't
        // held to the rank limits that apply to the long queries below.
        QTest::newRow("two rows in the top source") << "glacier meltwater" << 2 << 30 << true;
        // Fails at the best rank and a low frequency, which leaves the short Latin term as the
        // cause. The two-character CJK term in the next case passes under the same numbers.
        QTest::newRow("three-letter Latin term") << "art meltwater" << 2 << 1 << false;
        QTest::newRow("CJK term") << QStringLiteral("冰川 meltwater") << 2 << 1 << true;
        QTest::newRow("at the rare ceiling") << "glacier meltwater" << 10 << 30 << true;
        QTest::newRow("above the rare ceiling") << "glacier meltwater" << 11 << 1 << false;
        QTest::newRow("term absent from the index") << "glacier unheardof" << 2 << 1 << false;
    }
    void exact_lexical_short_queries()
    {
        QFETCH(QString, query);
        QFETCH(int, frequency);
        QFETCH(int, centred_rank);
        QFETCH(bool, passes);
        // 500 passages: the rare ceiling is 10. Source 1 holds the two matching rows.
        const QString text = query.contains(QStringLiteral("unheardof")) ? QStringLiteral("glacier meltwater") : query;
        // Both rows belong to source 1, which becomes group 0. The passages repeat the query text,
        // except in the absent-term case, where they must not contain "unheardof".
        std::vector<Json> records{row(text + QStringLiteral(" here"), 1), row(text + QStringLiteral(" there"), 1)};
        // Raises the number of matching rows without adding to source 1, since each extra row gets
        // a source of its own. Frequency 11 adds i = 2 to 10, nine rows, for 11 in all, one over
        // the ceiling of 10.
        for (int i = 2; i < frequency; ++i)
            records.push_back(row(text, 100 + i));
        // Starting from the current size keeps the total at 500 whatever the frequency, so the
        // rare ceiling stays put. The filler is spread over sources 2 to 41, which gives enough
        // groups for rank 30 to be reachable.
        for (int i = static_cast<int>(records.size()); i < 500; ++i)
            records.push_back(row(QStringLiteral("filler words"), 2 + i % 40));
        QTemporaryDir root;
        const QString dir = write_index(root, records);
        const SourceGroups groups = groups_for(records);
        const auto evidence = ranked_evidence(groups.size(), 0, centred_rank, centred_rank);
        QCOMPARE(_has_strong_exact_lexical_evidence(dir, query, {0}, records, groups, evidence, E5), passes);
    }

    void exact_lexical_long_queries_data()
    {
        QTest::addColumn<QString>("passage");
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("centred_rank");
        QTest::addColumn<int>("raw_rank");
        QTest::addColumn<bool>("passes");
        const QString three = QStringLiteral("glacier permafrost tundra");
        // For E5 the centred rank decides and 5 is the last that passes: a raw rank of 99 does no
        // harm here, and a raw rank of 1 doesn't save centred rank 6 in the next case.
        QTest::newRow("three of four, e5 rank 5") << three << E5 << 5 << 99 << true;
        QTest::newRow("three of four, e5 rank 6") << three << E5 << 6 << 1 << false;
        // BGE passes when either view ranks the group at 12 or better, as this case and the next
        // show by swapping the two ranks. Rank 13 on both views fails.
        QTest::newRow("bge centred rank 12") << three << BGE << 12 << 99 << true;
        QTest::newRow("bge raw rank 12") << three << BGE << 99 << 12 << true;
        QTest::newRow("bge rank 13") << three << BGE << 13 << 13 << false;
        // Has the best rank on both views, so the failure comes from matching two of the four
        // query terms.
        QTest::newRow("two rare terms are not enough") << "glacier permafrost" << E5 << 1 << 1 << false;
    }
    void exact_lexical_long_queries()
    {
        QFETCH(QString, passage);
        QFETCH(QString, model);
        QFETCH(int, centred_rank);
        QFETCH(int, raw_rank);
        QFETCH(bool, passes);
        std::vector<Json> records{row(passage, 1)};
        // Puts "methane" in 39 of the 40 rows, so the fourth query term is common rather than rare
        // and is missing from the top passage. It also makes 40 groups, enough for ranks 12 and 13
        // to be real.
        for (int i = 1; i < 40; ++i)
            records.push_back(row(QStringLiteral("methane filler"), 1 + i));
        QTemporaryDir root;
        const QString dir = write_index(root, records);
        const SourceGroups groups = groups_for(records);
        const auto evidence = ranked_evidence(groups.size(), 0, centred_rank, raw_rank);
        QCOMPARE(_has_strong_exact_lexical_evidence(dir, QStringLiteral("glacier permafrost tundra methane"), {0},
                                                    records, groups, evidence, model),
                 passes);
    }

    void exact_lexical_needs_half_the_weight()
    {
        // Three rare terms matched out of six, but the three unmatched ones are absent from the
        // index and so weigh more: the matched half of the terms is less than half of the weight.
        std::vector<Json> records{row(QStringLiteral("glacier permafrost tundra"), 1)};
        for (int i = 1; i < 20; ++i)
            records.push_back(row(QStringLiteral("filler"), 1 + i));
        QTemporaryDir root;
        const QString dir = write_index(root, records);
        const SourceGroups groups = groups_for(records);
        const auto evidence = ranked_evidence(groups.size(), 0, 1, 1);
        QVERIFY(!_has_strong_exact_lexical_evidence(dir, QStringLiteral("glacier permafrost tundra qqqa qqqb qqqc"), {0},
                                                    records, groups, evidence, E5));
        // With a single absent term, three of the four terms match and their weight is enough, so
        // the failure above comes from the weight of the added absent terms and not from the
        // passage or its rank.
        QVERIFY(_has_strong_exact_lexical_evidence(dir, QStringLiteral("glacier permafrost tundra qqqa"), {0}, records,
                                                   groups, evidence, E5));
        // A damaged or missing FTS file fails quietly.
        QVERIFY(!_has_strong_exact_lexical_evidence(root.filePath(QStringLiteral("missing")),
                                                    QStringLiteral("glacier permafrost tundra"), {0}, records, groups,
                                                    evidence, E5));
        // Row 77 lies past the 20 records; the expected answer is a plain false, not an
        // out-of-range read.
        QVERIFY(!_has_strong_exact_lexical_evidence(dir, QStringLiteral("glacier permafrost tundra"), {77}, records,
                                                    groups, evidence, E5));
    }

    void bge_large_project_corroboration_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<double>("raw_top");
        QTest::addColumn<bool>("passes");
        const QString turkish = QStringLiteral("iklim değişikliği ve politikası için");
        // The floor of 0.57 is inclusive and applies when query and passage languages differ. The
        // last case passes at 0.1 because no query language is detected, so there is no language
        // mismatch to hold against it.
        QTest::newRow("cross-language at 0.57") << turkish << 0.57 << true;
        QTest::newRow("cross-language below 0.57") << turkish << 0.569 << false;
        QTest::newRow("undetected language") << "glacier melt" << 0.1 << true;
    }
    void bge_large_project_corroboration()
    {
        QFETCH(QString, query);
        QFETCH(double, raw_top);
        QFETCH(bool, passes);
        const std::vector<Json> records{row(QStringLiteral("the policy of the state and the climate"), 1),
                                        row(QStringLiteral("other text"), 2)};
        // These checks confirm the languages the cases rely on. If detection changes, the test
        // stops here instead of failing later with a misleading result.
        QCOMPARE(_effective_passage_language(QStringLiteral("the policy of the state and the climate"), std::nullopt),
                 QStringLiteral("en"));
        if (query.startsWith(QStringLiteral("iklim")))
            QCOMPARE(_detect_supported_query_language(query), std::optional<QString>(QStringLiteral("tr")));
        else
            QCOMPARE(_detect_supported_query_language(query), std::nullopt);
        const SourceGroups groups = groups_for(records);
        _SemanticRelevanceEvidence evidence;
        evidence.distribution_calibrated = true;
        evidence.raw_top_score = raw_top;
        // The braces fill the fields by position, with the group index first, so reordering the
        // struct would change the meaning of these tests. Here group 0 leads on all four values,
        // which leaves raw_top_score to decide.
        evidence.sources = {{0, 0.9, 0.9, 0.9, 0.9}, {1, 0.1, 0.1, 0.1, 0.1}};
        QCOMPARE(_has_bge_large_project_corroboration(query, records, groups, evidence), passes);

        // Disagreeing winners on both views fail; uncalibrated evidence passes untested.
        evidence.sources = {{0, 0.9, 0.9, 0.1, 0.1}, {1, 0.1, 0.1, 0.9, 0.9}};
        QVERIFY(!_has_bge_large_project_corroboration(query, records, groups, evidence));
        evidence.distribution_calibrated = false;
        QVERIFY(_has_bge_large_project_corroboration(query, records, groups, evidence));
    }

    void short_exact_cjk()
    {
        // Starts from evidence that passes, then breaks one condition at a time, so each failure
        // has a single cause.
        _SemanticRelevanceEvidence evidence;
        evidence.centered = evidence.distribution_calibrated = evidence.source_top_agreement = true;
        evidence.top_score = 0.46;
        evidence.raw_top_score = 0.82;
        evidence.source_p90_gap = 0.2;
        evidence.sources = {{0, 0.9, 0.9, 0.9, 0.9}, {1, 0.1, 0.1, 0.1, 0.1}, {2, 0.1, 0.1, 0.1, 0.1}};
        const QString query = QStringLiteral("气候");
        // The query occurs in two rows, both from source 1. That makes it repeated within the top
        // source and absent from the other two.
        std::vector<Json> records{row(QStringLiteral("气候变化"), 1, QStringLiteral("zh")),
                                  row(QStringLiteral("全球气候"), 1, QStringLiteral("zh")),
                                  row(QStringLiteral("其他"), 2, QStringLiteral("zh")),
                                  row(QStringLiteral("其他"), 3, QStringLiteral("zh"))};
        QVERIFY(_has_short_exact_cjk_evidence(query, {0}, records, groups_for(records), evidence));
        // Once in a second source: the concept is not particular to one source.
        records[2] = row(QStringLiteral("气候"), 2, QStringLiteral("zh"));
        QVERIFY(!_has_short_exact_cjk_evidence(query, {0}, records, groups_for(records), evidence));
        // Put back so that the next failure comes from the Latin word in the mixed query, not from
        // the second source.
        records[2] = row(QStringLiteral("其他"), 2, QStringLiteral("zh"));
        QVERIFY(!_has_short_exact_cjk_evidence(QStringLiteral("气候 policy"), {0}, records, groups_for(records), evidence));
        // The gap of 0.2 set above is the lowest value shown to pass; 0.19 fails with the records
        // and query otherwise unchanged.
        evidence.source_p90_gap = 0.19;
        QVERIFY(!_has_short_exact_cjk_evidence(query, {0}, records, groups_for(records), evidence));
    }

    void cross_language_dense()
    {
        _SemanticRelevanceEvidence evidence;
        evidence.centered = evidence.distribution_calibrated = evidence.source_top_agreement = true;
        evidence.top_score = 0.285;
        // Sits on the boundary: 0.03 passes with the Turkish query and 0.029 fails at the end of
        // the test.
        evidence.source_margin = 0.03;
        evidence.sources = {{0, 0.9, 0.9, 0.9, 0.9}, {1, 0.1, 0.1, 0.1, 0.1}};
        const std::vector<Json> records{row(QStringLiteral("the policy of the state and the climate"), 1),
                                        row(QStringLiteral("x"), 2)};
        const SourceGroups groups = groups_for(records);
        QVERIFY(_has_cross_language_dense_evidence(QStringLiteral("iklim değişikliği ve politikası için"), records,
                                                   groups, evidence));
        // A query in the passage's own language fails because this rule needs two different
        // languages.
        QVERIFY(!_has_cross_language_dense_evidence(QStringLiteral("the climate and the policy"), records, groups, evidence));
        // No language is detected for this query, and here that means failure. The BGE
        // corroboration rule above treats the same situation as a pass, so the two must not share
        // one default.
        QVERIFY(!_has_cross_language_dense_evidence(QStringLiteral("glacier melt"), records, groups, evidence));
        evidence.source_margin = 0.029;
        QVERIFY(!_has_cross_language_dense_evidence(QStringLiteral("iklim değişikliği ve politikası için"), records,
                                                    groups, evidence));
    }

    void relative_source_filter()
    {
        // With equal scores the top equals the median, so no source stands out and the result is
        // empty. A single source also equals its own median, yet it is kept; no sources give an
        // empty set.
        std::vector<_SemanticSourceEvidence> equal;
        for (int g = 0; g < 5; ++g)
            equal.push_back({g, 0.5, 0.5, 0.5, 0.5});
        QVERIFY(_relative_source_filter_groups(E5, equal).isEmpty());
        QCOMPARE(_relative_source_filter_groups(E5, {equal.front()}), QSet<int>{0});
        QVERIFY(_relative_source_filter_groups(E5, {}).isEmpty());

        // One clear winner; a runner-up at 0.7 of the way from the median passes for BGE only.
        const std::vector<_SemanticSourceEvidence> spread{
            {0, 1.0, 1.0, 1.0, 1.0}, {1, 0.7, 0.7, 1.0, 1.0}, {2, 0.0, 0.0, 0.0, 0.0}, {3, 0.0, 0.0, 0.0, 0.0},
            {4, 0.0, 0.0, 0.0, 0.0}};
        QCOMPARE(_relative_source_filter_groups(E5, spread), QSet<int>{0});
        // The outer parentheses are needed because the preprocessor would otherwise split the
        // macro argument at the comma inside the braces.
        QCOMPARE(_relative_source_filter_groups(BGE, spread), (QSet<int>{0, 1}));
    }

    void lexical_rescues_and_filter()
    {
        const std::vector<Json> records{
            row(QStringLiteral("dense winner"), 1),                          // 0
            row(QStringLiteral("the climate and policy debate"), 2),         // 1: content row
            row(QStringLiteral("an artist and history"), 3),                 // 2: content row
            row(QStringLiteral("untitled"), 4, QStringLiteral("en"), QStringLiteral("Climate Policy")), // 3: title row
        };
        const SourceGroups groups = groups_for(records);
        // Row and group numbers coincide in this fixture, so the numbers below can be read as
        // either.
        QHash<qint64, int> row_groups{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
        // Row 2 comes first in the lexical ranking but shares no term with the query, so it is
        // dropped. Rows 1 and 3 remain in ranking order, one matched through its text and the
        // other through its title, with "climat" accepted for "climate".
        QCOMPARE(_bounded_lexical_source_rescues(QStringLiteral("climat politics policy"), {2, 1, 3}, {3}, {1, 2},
                                                 records, row_groups, 5),
                 (std::vector<int>{1, 3}));
        // The word "history" together with "art" inside "artist" is not enough to rescue the row.
        QCOMPARE(_bounded_lexical_source_rescues(QStringLiteral("art history"), {2}, {}, {2}, records, row_groups, 5),
                 std::vector<int>{});
        // A limit of 1 keeps the earlier of two rows that both qualify.
        QCOMPARE(_bounded_lexical_source_rescues(QStringLiteral("climat policy"), {1, 3}, {3}, {1}, records, row_groups, 1),
                 std::vector<int>{1});
        // The trailing set excludes group 1, so the rescue goes to row 3 alone.
        QCOMPARE(_bounded_lexical_source_rescues(QStringLiteral("climat policy"), {1, 3}, {3}, {1}, records, row_groups,
                                                 5, {1}),
                 std::vector<int>{3});

        _SemanticRelevanceEvidence evidence;
        evidence.sources = {{0, 1.0, 1.0, 1.0, 1.0}, {1, 0.0, 0.0, 0.0, 0.0}, {2, 0.0, 0.0, 0.0, 0.0},
                            {3, 0.0, 0.0, 0.0, 0.0}};
        // Group 0 is kept as the clear winner on relevance, and rows 1 and 3 come back through the
        // lexical rescue. Row 2 has neither, so it leaves both lists, while the rest keep their
        // order.
        const FilteredRankings filtered = _filter_rankings_by_source_relevance(
            E5, QStringLiteral("climat policy"), {0, 2, 1, 3}, {2, 1, 3}, {3}, {1, 2}, records, groups, {evidence});
        QCOMPARE(filtered.dense_ranks, (std::vector<qint64>{0, 1, 3}));
        QCOMPARE(filtered.lexical_list, (std::vector<qint64>{1, 3}));
        // The query matches nothing, so no rescue takes place. Row 2 survives because the last
        // argument names it, and row 1, which scores the same, is removed.
        const FilteredRankings forced = _filter_rankings_by_source_relevance(
            E5, QStringLiteral("unrelated words"), {0, 2, 1}, {2}, {}, {}, records, groups, {evidence},
            std::vector<qint64>{2});
        QCOMPARE(forced.dense_ranks, (std::vector<qint64>{0, 2}));
        // Without any groups the dense list comes back empty, even though the evidence names a
        // winner.
        QCOMPARE(_filter_rankings_by_source_relevance(E5, {}, {0}, {0}, {}, {}, records, {}, {evidence}).dense_ranks,
                 std::vector<qint64>{});

        // Compares the sources of the first row in each list; the second dense row has no effect.
        QVERIFY(_top_ranked_sources_agree({0, 1}, {0}, records));
        QVERIFY(!_top_ranked_sources_agree({1}, {0}, records));
        QVERIFY(!_top_ranked_sources_agree({}, {0}, records));
        // Both lists name the same row, but 9 lies past the four records, so there is no source to
        // agree on.
        QVERIFY(!_top_ranked_sources_agree({9}, {9}, records));
    }
};

QTEST_GUILESS_MAIN(TestSemanticStrongEvidence)
#include "test_semantic_strong_evidence.moc"
