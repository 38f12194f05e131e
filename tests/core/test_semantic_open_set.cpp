/*
 * Checks the decision whether a source answers a query closely enough to be accepted. Each scored
 * query view has a self ceiling, the cosine between its query-mode and passage-mode vectors, and
 * its score is judged as a share of that ceiling. The expected directness is the lowest share
 * divided by the calibration of the language pair, compared with a floor. One slot follows that
 * arithmetic through accepted and refused sources; the other feeds unusable input and expects a
 * named reason with blank evidence.
 */
#include "core/semantic_open_set.h"

#include <QTest>

#include <cmath>

using namespace velmoran;

namespace {

// Zero centres leave every vector as its unit vector, so a view's self ceiling is the cosine of its
// query-mode and passage-mode vectors; off-diagonal pairs calibrate to 0.8.
SemanticLanguageCenters plain_centers()
{
    SemanticLanguageCenters c;
    c.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    // Must agree with the two-element vectors used throughout these tests.
    c.dimensions = 2;
    c.query_centers.assign(8, AlignmentVector(2, 0.0));
    c.passage_centers.assign(8, AlignmentVector(2, 0.0));
    c.pair_calibrations.assign(8, std::vector<double>(8, 0.8));
    // The diagonal holds same-language pairs, where dividing by 1.0 leaves the directness
    // unchanged.
    for (int i = 0; i < 8; ++i)
        c.pair_calibrations[size_t(i)][size_t(i)] = 1.0;
    return c;
}

// A passage-mode vector whose cosine with the query-mode (1, 0) is `ceiling`.
std::vector<double> at_ceiling(double ceiling)
{
    // The second component brings the length to 1: a ceiling of 0.8 gives (0.8, 0.6), whose dot
    // product with (1, 0) is 0.8. The argument must lie between -1 and 1, or the root is not a
    // number.
    return {ceiling, std::sqrt(1.0 - ceiling * ceiling)};
}

// The first three views are scored; the component and contrast views take no passage vector and no
// score, and add nothing to the evidence. A different intent_language produces a query with mixed
// languages.
std::vector<AlignedQueryView> views(const QString& language = QStringLiteral("en"),
                                    const QString& intent_language = QStringLiteral("en"))
{
    return {{"primary:0", {1.0, 0.0}, language, "primary", 1.0},
            {"language_anchor:1", {1.0, 0.0}, language, "language_anchor", 0.9},
            {"intent:2", {1.0, 0.0}, intent_language, "intent", 1.0},
            {"component:3", {0.0, 1.0}, language, "component", 0.0},
            {"contrast:4", {0.0, 1.0}, language, "contrast", 0.0}};
}

// The keys must equal the view names above, since scores are found by name and not by position.
std::map<QString, double> scores(double primary, double anchor, double intent)
{
    return {{"primary:0", primary}, {"language_anchor:1", anchor}, {"intent:2", intent}};
}

} // namespace

class TestSemanticOpenSet : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decisions_data()
    {
        QTest::addColumn<QString>("source_language");
        QTest::addColumn<QList<double>>("ratios");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<double>("normalized");
        // Same-language rows divide by 1.0, so the lowest ratio is the result: 0.65 clears the
        // 0.64 floor and 0.63 does not.
        QTest::newRow("same language, at the floor") << "en" << QList<double>{0.70, 0.66, 0.65} << true
                                                     << "accepted" << 0.65;
        QTest::newRow("same language, below") << "en" << QList<double>{0.70, 0.66, 0.63} << false
                                              << "below_query_adaptive_floor" << 0.63;
        // Across languages the lowest ratio is divided by 0.8: 0.46 / 0.8 = 0.575 clears the 0.56
        // floor, while 0.44 / 0.8 = 0.55 in the next row misses it. One weak view is enough to
        // refuse a source whose other ratios are high.
        QTest::newRow("across languages, accepted") << "de" << QList<double>{0.9, 0.46, 0.8} << true << "accepted"
                                                    << 0.575;
        QTest::newRow("across languages, below") << "de" << QList<double>{0.9, 0.8, 0.44} << false
                                                 << "below_query_adaptive_floor" << 0.55;
    }
    void decisions()
    {
        QFETCH(QString, source_language);
        QFETCH(QList<double>, ratios);
        QFETCH(bool, accepted);
        QFETCH(QString, reason);
        QFETCH(double, normalized);
        const QList<double> ceilings{0.8, 0.75, 0.9};
        // Passage vectors follow the order of the scored views. Each raw score below is ratio
        // times ceiling, so dividing by the ceiling gives the ratio back: 0.70 x 0.8 = 0.56, and
        // 0.56 / 0.8 = 0.70.
        const std::vector<std::vector<double>> passage{at_ceiling(0.8), at_ceiling(0.75), at_ceiling(0.9)};
        const OpenSetEvidence e = evaluate_query_adaptive_source(
            views(), passage, scores(ratios[0] * 0.8, ratios[1] * 0.75, ratios[2] * 0.9), plain_centers(),
            source_language);
        QCOMPARE(e.accepted, accepted);
        QCOMPARE(e.reason, reason);
        // The tolerance absorbs rounding from the square root, products and divisions on the way
        // here.
        QVERIFY(std::abs(e.normalized_directness - normalized) < 1e-12);
        QCOMPARE(e.cross_language, source_language != u"en");
        QCOMPARE(e.pair_calibration, e.cross_language ? 0.8 : 1.0);
        QCOMPARE(e.threshold, e.cross_language ? 0.56 : 0.64);
        // Three entries for five views. The sizes are checked first because the loop indexes both
        // vectors.
        QCOMPARE(e.view_ceilings.size(), size_t(3));
        QCOMPARE(e.view_ratios.size(), size_t(3));
        for (int i = 0; i < 3; ++i) {
            QVERIFY(std::abs(e.view_ceilings[size_t(i)] - ceilings[i]) < 1e-12);
            QVERIFY(std::abs(e.view_ratios[size_t(i)] - ratios[i]) < 1e-12);
        }
    }

    void rejections()
    {
        const SemanticLanguageCenters centers = plain_centers();
        const std::vector<std::vector<double>> three{at_ceiling(0.8), at_ceiling(0.8), at_ceiling(0.8)};
        // A score of 0.6 under a ceiling of 0.8 gives 0.75, above both floors, so a case built on
        // these values is refused for its altered input and not for a low score.
        const auto good = scores(0.6, 0.6, 0.6);
        struct Case {
            const char* name;
            OpenSetEvidence evidence;
            const char* reason;
        };
        std::map<QString, double> missing = good;
        missing.erase("intent:2");
        SemanticLanguageCenters broken_pairs = centers;
        // Row 0, column 4 is the entry read for an "en" query and a "de" source. The limit is
        // exclusive: exactly 0.05 is already too small.
        broken_pairs.pair_calibrations[0][4] = 0.05;
        SemanticLanguageCenters infinite_pairs = centers;
        // An infinite entry is reported as calibration_unavailable, not as invalid_language_pair,
        // so the two tables need separate cases.
        infinite_pairs.pair_calibrations[0][4] = INFINITY;
        // The evaluations run while this table is built, which works because bad input is reported
        // through the reason field and not thrown. The final NAN replaces the default threshold.
        const std::vector<Case> cases{
            {"two embeddings for three views", evaluate_query_adaptive_source(views(), {at_ceiling(0.8), at_ceiling(0.8)}, good, centers, "en"),
             "invalid_views"},
            {"only component views",
             evaluate_query_adaptive_source({views()[3], views()[4]}, {}, good, centers, "en"), "invalid_views"},
            {"mixed languages", evaluate_query_adaptive_source(views("en", "de"), three, good, centers, "en"),
             "mixed_query_languages"},
            {"ceiling of exactly 0.05",
             evaluate_query_adaptive_source(views(), {at_ceiling(0.8), at_ceiling(0.05), at_ceiling(0.8)}, good,
                                            centers, "en"),
             "invalid_self_ceiling"},
            {"non-finite score", evaluate_query_adaptive_source(views(), three, scores(0.6, NAN, 0.6), centers, "en"),
             "invalid_self_ceiling"},
            {"missing view name", evaluate_query_adaptive_source(views(), three, missing, centers, "en"),
             "calibration_unavailable"},
            {"source without language", evaluate_query_adaptive_source(views(), three, good, centers, ""),
             "calibration_unavailable"},
            {"source in another set", evaluate_query_adaptive_source(views(), three, good, centers, "other"),
             "calibration_unavailable"},
            {"query language without centre",
             evaluate_query_adaptive_source(views("pt", "pt"), three, good, centers, "pt"), "calibration_unavailable"},
            {"pair at 0.05", evaluate_query_adaptive_source(views(), three, good, broken_pairs, "de"),
             "invalid_language_pair"},
            {"pair not finite", evaluate_query_adaptive_source(views(), three, good, infinite_pairs, "de"),
             "calibration_unavailable"},
            {"threshold not finite",
             evaluate_query_adaptive_source(views(), three, good, centers, "en", NAN), "non_finite_score"},
        };
        for (const Case& c : cases) {
            QVERIFY2(c.evidence.reason == QLatin1String(c.reason), c.name);
            QVERIFY2(!c.evidence.accepted, c.name);
            // Refused input leaves no partial figures, even for the "de" cases, where
            // cross_language stays false and the calibration 0. A source merely below the floor is
            // different: it keeps its computed ceilings and ratios, as the decisions slot shows.
            QCOMPARE(c.evidence.normalized_directness, 0.0);
            QVERIFY(std::isinf(c.evidence.threshold));
            QVERIFY(!c.evidence.cross_language);
            QCOMPARE(c.evidence.pair_calibration, 0.0);
            QVERIFY(c.evidence.view_ceilings.empty());
            QVERIFY(c.evidence.view_ratios.empty());
        }
    }
};

QTEST_GUILESS_MAIN(TestSemanticOpenSet)
#include "test_semantic_open_set.moc"
