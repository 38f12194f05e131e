#include "core/semantic_search/semantic_query_language.h"
#include "core/semantic_search/semantic_refinement.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

ComponentMatchEvidence match(ComponentMatchKind kind)
{
    ComponentMatchEvidence evidence;
    evidence.kind = kind;
    return evidence;
}

SemanticQueryComponent term(const QString& identity, const QString& kind = QStringLiteral("term"))
{
    return {identity, identity, kind};
}

// A candidate of an English set: `full` also serves as the score of both views.
_RefinementCandidate candidate(int index, double full, std::vector<double> components,
                               std::vector<ComponentMatchKind> matches, const QString& language = QStringLiteral("en"))
{
    _RefinementCandidate c;
    c.original_index = index;
    c.full_score = full;
    c.full_view_scores = {full, full};
    c.component_scores = std::move(components);
    for (ComponentMatchKind kind : matches)
        c.component_evidence.push_back(match(kind));
    c.passage_language = language;
    c.result.row_id = index;
    c.result.passage_id = QStringLiteral("p%1").arg(index);
    return c;
}

QStringList ids_of(const std::vector<SemanticSearchResult>& results)
{
    QStringList ids;
    for (const SemanticSearchResult& r : results)
        ids << r.passage_id;
    return ids;
}

using K = ComponentMatchKind;

} // namespace

class TestSemanticRefinement : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void quantiles()
    {
        const std::vector<double> four{1.0, 2.0, 3.0, 4.0};
        QCOMPARE(_refinement_quantile(four, 0.0), 1.0);
        QCOMPARE(_refinement_quantile(four, 0.5), 2.5);
        QCOMPARE(_refinement_quantile(four, 0.9), 3.7);
        QCOMPARE(_refinement_quantile(four, 1.0), 4.0);
        QCOMPARE(_refinement_median(four), 2.5);
        QCOMPARE(_refinement_median({1.0, 5.0, 9.0}), 5.0);
        QCOMPARE(_refinement_quantile({}, 0.5), NEG_INF);
        QCOMPARE(_refinement_median({}), NEG_INF);
        // One value: every quantile is that value, so nothing lies 0.08 above the median.
        QCOMPARE(_refinement_quantile({0.7}, 0.99), 0.7);
    }

    void calibrated_scores()
    {
        QCOMPARE(_calibrated_refinement_score(0.4, 0.8), 0.5);
        QCOMPARE(_calibrated_refinement_score(0.4, std::nullopt), NEG_INF);
        QCOMPARE(_calibrated_refinement_score(0.4, 0.05), NEG_INF);
        QCOMPARE(_calibrated_refinement_score(0.4, std::numeric_limits<double>::quiet_NaN()), NEG_INF);
        QCOMPARE(_calibrated_refinement_score(std::numeric_limits<double>::infinity(), 0.9), NEG_INF);
    }

    // Only what the base query lacked is checked; a repeat of the base query checks everything.
    void evidence_components_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("refinement");
        QTest::addColumn<QStringList>("checked");
        QTest::newRow("new word") << "coral reefs" << "coral bleaching" << QStringList{"bleaching"};
        QTest::newRow("same query") << "coral reefs" << "coral reefs" << QStringList{"coral", "reefs"};
        QTest::newRow("all new") << "coral reefs" << "ocean warming" << QStringList{"ocean", "warming"};
    }
    void evidence_components()
    {
        QFETCH(QString, base);
        QFETCH(QString, refinement);
        QFETCH(QStringList, checked);
        const auto components = _refinement_evidence_components(_semantic_refinement_components(refinement, "en"),
                                                                _semantic_refinement_components(base, "en"));
        QStringList surfaces;
        for (const SemanticQueryComponent& c : components)
            surfaces << c.surface;
        QCOMPARE(surfaces, checked);
    }

    // The admission table on small sets whose distributions are easy to read.
    void admission_data()
    {
        QTest::addColumn<std::vector<_RefinementCandidate>>("candidates");
        QTest::addColumn<std::vector<SemanticQueryComponent>>("components");
        QTest::addColumn<QStringList>("admitted");

        const std::vector<SemanticQueryComponent> one{term("bleaching")};
        const std::vector<SemanticQueryComponent> two{term("bleaching"), term("heat")};
        const std::vector<SemanticQueryComponent> with_number{term("bleaching"), term("num:1998", "number")};

        // Exact and inflected anchors admit the weakest passage of the set; a derivation alone
        // needs a full score at least the median.
        QTest::newRow("hard anchors whatever the score")
            << std::vector{candidate(0, 0.9, {0.9, 0.9}, {K::NONE, K::NONE}),
                           candidate(1, 0.8, {0.8, 0.8}, {K::NONE, K::NONE}),
                           candidate(2, -0.4, {0.1, 0.1}, {K::EXACT, K::INFLECTION})}
            << two << QStringList{"p2"};
        QTest::newRow("related anchor below the median")
            << std::vector{candidate(0, 0.9, {0.5}, {K::NONE}), candidate(1, 0.8, {0.5}, {K::NONE}),
                           candidate(2, 0.1, {0.5}, {K::DERIVATION}), candidate(3, 0.85, {0.5}, {K::DERIVATION})}
            << one << QStringList{"p3"};
        // A missing number is never filled in by model scores, however strong.
        QTest::newRow("missing number")
            << std::vector{candidate(0, 0.2, {0.1, 0.1}, {K::NONE, K::NONE}),
                           candidate(1, 0.3, {0.1, 0.1}, {K::NONE, K::NONE}),
                           candidate(2, 0.99, {0.9, 0.99}, {K::EXACT, K::NONE})}
            << with_number << QStringList{};
        QTest::newRow("missing term with separated evidence")
            << std::vector{candidate(0, 0.2, {0.1, 0.1}, {K::NONE, K::NONE}),
                           candidate(1, 0.3, {0.1, 0.1}, {K::NONE, K::NONE}),
                           candidate(2, 0.99, {0.9, 0.5}, {K::EXACT, K::NONE})}
            << two << QStringList{"p2"};
        // A single passage: its 0.99 quantile is its median, so only an anchor admits it.
        QTest::newRow("single passage without anchor")
            << std::vector{candidate(0, 0.95, {0.95}, {K::NONE})} << one << QStringList{};
        QTest::newRow("single passage with anchor")
            << std::vector{candidate(0, 0.1, {0.1}, {K::EXACT})} << one << QStringList{"p0"};
        // Without anchors anywhere, a clear outlier of both the full and the component scores.
        QTest::newRow("separated outlier")
            << std::vector{candidate(0, 0.1, {0.1}, {K::NONE}), candidate(1, 0.12, {0.1}, {K::NONE}),
                           candidate(2, 0.11, {0.12}, {K::NONE}), candidate(3, 0.6, {0.7}, {K::NONE})}
            << one << QStringList{"p3"};
        // The same outlier when another passage shows the word: the visible match decides.
        QTest::newRow("outlier beside a visible anchor")
            << std::vector{candidate(0, 0.1, {0.1}, {K::NONE}), candidate(1, 0.12, {0.1}, {K::EXACT}),
                           candidate(2, 0.11, {0.12}, {K::NONE}), candidate(3, 0.6, {0.7}, {K::NONE})}
            << one << QStringList{"p1"};
        QTest::newRow("no evidence components")
            << std::vector{candidate(0, 0.9, {}, {})} << std::vector<SemanticQueryComponent>{} << QStringList{};
        QTest::newRow("non-finite full score")
            << std::vector{candidate(0, NEG_INF, {0.9}, {K::EXACT})} << one << QStringList{};
    }
    void admission()
    {
        QFETCH(std::vector<_RefinementCandidate>, candidates);
        QFETCH(std::vector<SemanticQueryComponent>, components);
        QFETCH(QStringList, admitted);
        QCOMPARE(ids_of(_admit_refinement_candidates(candidates, components, "en")), admitted);
    }

    // Hard anchors rank by the full score, earlier stored passages slightly ahead; a passage in
    // another language is "related" and takes its language from the candidate.
    void ranking_and_tiers()
    {
        const std::vector<SemanticQueryComponent> one{term("bleaching")};
        std::vector<_RefinementCandidate> set{candidate(0, 0.3, {0.3}, {K::EXACT}),
                                              candidate(1, 0.7, {0.3}, {K::EXACT}),
                                              candidate(2, 0.7, {0.3}, {K::EXACT}),
                                              candidate(3, 0.9, {0.3}, {K::EXACT}, QStringLiteral("de"))};
        set[3].result.passage_language.clear();
        set[1].base_score = -5.0; // a negative base score never lowers the rank
        const auto admitted = _admit_refinement_candidates(set, one, "en");
        QCOMPARE(ids_of(admitted), (QStringList{"p3", "p1", "p2", "p0"}));
        QCOMPARE(admitted[0].evidence_tier, QStringLiteral("related"));
        QCOMPARE(admitted[0].passage_language, QStringLiteral("de"));
        QCOMPARE(admitted[1].evidence_tier, QStringLiteral("direct"));
        QCOMPARE(admitted[1].rank_score, 0.54 + 0.34 * 0.7 + 0.04 / 2.0);
    }

    void identities_and_generations()
    {
        SemanticSearchResult with_id;
        with_id.passage_id = QStringLiteral("abc");
        QCOMPARE(_refinement_embedding_key(with_id), QStringLiteral("abc"));

        SemanticSearchResult a;
        a.project_id = 1;
        a.source_id = 2;
        a.page_number = 3;
        a.row_id = 4;
        a.chunk_text = QStringLiteral("one text");
        SemanticSearchResult b = a;
        b.chunk_text = QStringLiteral("another text");
        QCOMPARE(_refinement_embedding_key(a).size(), 32);
        QVERIFY(_refinement_embedding_key(a) != _refinement_embedding_key(b));

        const QString all = _refinement_generation("t", "heat", std::nullopt);
        const QString first = _refinement_generation("t", "heat", QStringList{"b", "a"});
        QCOMPARE(first, _refinement_generation("t", "heat", QStringList{"a", "b"}));
        QVERIFY(first != all);
        QVERIFY(first != _refinement_generation("t", "heat", QStringList{"a"}));
        QVERIFY(all != _refinement_generation("t", "heat wave", std::nullopt));
        QVERIFY(all != _refinement_generation("u", "heat", std::nullopt));
        QCOMPARE(all.size(), 12);
    }
};

QTEST_GUILESS_MAIN(TestSemanticRefinement)
#include "test_semantic_refinement.moc"
