/*
 * Checks the rules that decide which sources, rows and passages count as semantic support for a
 * query, mostly by moving one input across a threshold at a time. Helpers build small hand-made
 * rankings and chunk lists, so a ranking's scores and margin are stated rather than computed. Most
 * slots follow the Qt Test pairing: a function ending in _data fills a table of inputs and
 * expected results, and the slot of the same name runs once per row and calls the rule under test.
 * Many rows start from a base input that passes and change little, so a refusal can be traced to
 * that change. The slots share no mutable state, so their order does not matter.
 */
#include "core/semantic_search/semantic_support_gates.h"

#include <QTest>

#include <cmath>
#include <functional>
#include <limits>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

// These codes select the thresholds, and the same scores can pass under one and be refused under
// the other. The tables use "OTHER" for a model that has no thresholds.
const QString E5 = QStringLiteral("E5L_QINT8");
const QString BGE = QStringLiteral("BGEM3_FP32");
// An ordered comparison with NaN is false, so a gate written as "refuse if score < floor" would
// let NaN through. The rows using NaN or INF require a refusal instead, which holds the rules to
// an explicit finiteness check or an equivalent condition.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Texts that no detector recognises, so the declared language labels the chunk.
nlohmann::ordered_json chunk(qint64 source, const QString& language, const QString& text = QStringLiteral("xq zv"))
{
    // Both ids hold the same number, and the project id wins when a key is made, so these chunks
    // are keyed "project-source:N". The key() helper relies on that.
    return {{"source_id", source},
            {"project_source_id", source},
            {"source_language", language.toStdString()},
            {"content_type", "pdf_text"},
            {"chunk_text", text.toStdString()}};
}

QString key(qint64 source)
{
    // This must spell keys just as _aligned_chunk_source_key does. If the two drift apart,
    // rankings and chunks no longer refer to the same sources and most expectations here break.
    return QStringLiteral("project-source:%1").arg(source);
}

AlignedRowScore row_score(qint64 row, qint64 source)
{
    // Row index and row id are the same number, as in an index without gaps. The source key comes
    // from the caller and is not checked against the chunk at that row, which lets later tests
    // rank a row under a source its chunk does not name.
    AlignedRowScore score;
    score.row_index = row;
    score.row_id = row;
    score.source_key = key(source);
    return score;
}

AlignedSourceEvidence source(qint64 id, double maximum, bool corroborated, std::vector<qint64> rows)
{
    // The consensus score copies the maximum and the focus row count follows the number of rows. A
    // test that needs them to differ overwrites the field afterwards, as the multiterm rescue and
    // the atomic source checks do.
    AlignedSourceEvidence evidence;
    evidence.source_key = key(id);
    evidence.maximum = maximum;
    evidence.consensus_score = maximum;
    evidence.corroborated = corroborated;
    evidence.distinct_focus_rows = static_cast<int>(rows.size());
    for (const qint64 row : rows)
        evidence.corroborating_rows.push_back(row_score(row, id));
    return evidence;
}

// Source 1 owns rows 0-1, source 2 rows 2-3, source 3 rows 4-5 (German), source 4 rows 6-7.
ChunkRecords four_sources()
{
    // The position in this list is the row number used in rankings and in exact_rows, so inserting
    // a chunk shifts the rows behind it. Valid rows are 0 to 7, which is why 99 and -1 serve as
    // rows outside the index.
    return {chunk(1, "en"), chunk(1, "en"), chunk(2, "en"), chunk(2, "en"),
            chunk(3, "de"), chunk(3, "de"), chunk(4, "en"), chunk(4, "en")};
}

AlignedRetrievalResult ranking(std::vector<AlignedSourceEvidence> sources, double margin)
{
    // Nothing is sorted or derived here: the caller's order is the ranking, the first source is
    // the top, and the margin is taken as given even if the maxima suggest another. A test that
    // reorders sources later must also set top_source_key.
    AlignedRetrievalResult aligned;
    aligned.sources = std::move(sources);
    // The parameter was moved from on the line before, so the front element has to be read from
    // aligned.sources. An empty list gives no top key.
    aligned.top_source_key = aligned.sources.empty() ? std::nullopt : std::optional(aligned.sources.front().source_key);
    aligned.source_margin = margin;
    aligned.primary_intent_agreement = true;
    return aligned;
}

OpenSetEvidence cross_language_open_set(std::vector<double> ratios)
{
    // The view ratios are the part that tests vary: how far they lie apart decides whether the
    // evidence counts as stable. An empty list stands for having no views to compare.
    OpenSetEvidence evidence;
    evidence.cross_language = true;
    evidence.view_ratios = std::move(ratios);
    evidence.normalized_directness = 0.5;
    return evidence;
}

TokenMatchEvidence tokens(int exact, int numeric = 0, int orthographic = 0, double coverage = 1.0)
{
    // The defaults describe full coverage by exact matches alone. Rules that demand hard matches
    // are tested by raising orthographic or lowering exact, for example tokens(3, 0, 1) for three
    // exact matches and one orthographic.
    TokenMatchEvidence evidence;
    evidence.exact = exact;
    evidence.numeric = numeric;
    evidence.orthographic = orthographic;
    evidence.component_coverage = coverage;
    return evidence;
}

} // namespace

using SourceChange = std::function<void(AlignedRetrievalResult&, AlignedSourceRequest&)>;
// addColumn and QFETCH store column values through Qt's metatype system, so the non-Qt types used
// as columns are declared here. The macro has to stand at global scope, outside a namespace, and
// before the first use of the type as a column.
Q_DECLARE_METATYPE(SourceChange)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(MultiComponentSupport)
Q_DECLARE_METATYPE(NumericAnchoredSupport)
Q_DECLARE_METATYPE(NearCompleteSupport)

class TestSemanticSupportGates : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void source_keys_follow_aligned_retrieval()
    {
        // The key falls back in steps: the project id 7 wins over the source id 3, a null project
        // id counts as absent and gives "source:3", and an object with neither uses the row number
        // passed in, here 9.
        const nlohmann::ordered_json with_both{{"project_source_id", 7}, {"source_id", 3}};
        const nlohmann::ordered_json source_only{{"project_source_id", nullptr}, {"source_id", 3}};
        QCOMPARE(_aligned_chunk_source_key(with_both, 9), QStringLiteral("project-source:7"));
        QCOMPARE(_aligned_chunk_source_key(source_only, 9), QStringLiteral("source:3"));
        QCOMPARE(_aligned_chunk_source_key(nlohmann::ordered_json::object(), 9), QStringLiteral("row:9"));
    }

    // A bilingual document is judged by the rows that won, not by its English abstract.
    void bilingual_source_is_judged_by_its_winning_rows()
    {
        // Rows 0 to 2 belong to source 1 and are all declared "en", but the text of rows 1 and 2
        // is Turkish. Here the text is recognisable, so it overrides the declared language, unlike
        // the filler text in the other tests.
        const ChunkRecords chunks{
            chunk(1, "en", "The abstract of this thesis is about the coast and the sea walls."),
            chunk(1, "en", "Bu tez deniz ve kıyı duvarları için bir çalışma olarak yazıldı."),
            chunk(1, "en", "Kıyı duvarları ve deniz seviyesi bu bölümde daha ayrıntılı ele alınır."),
            chunk(2, "en", "xq zv"),
            chunk(2, "en", "xq zv"),
        };
        // Source 1 wins through row 2, a Turkish row. Its maximum of 0.36 is chosen to lie between
        // the same-language floor of 0.34 and the cross-language floor of 0.39, so the language
        // found for the source decides whether it is admitted.
        AlignedRetrievalResult aligned = ranking({source(1, 0.36, true, {2}), source(2, 0.2, false, {})}, 0.05);
        QCOMPARE(_aligned_source_evidence_language(aligned, chunks, key(1)), std::optional<QString>("tr"));

        // Without winning rows the first chunk of the source speaks for it.
        AlignedRetrievalResult unranked = aligned;
        // With the winning row gone, the English abstract in row 0 is read instead. The language
        // flips from "tr" to "en" although no score has changed.
        unranked.sources.front().corroborating_rows.clear();
        QCOMPARE(_aligned_source_evidence_language(unranked, chunks, key(1)), std::optional<QString>("en"));
        QVERIFY(!_aligned_source_evidence_language(aligned, chunks, key(9)));

        // Same language for a Turkish query: the cross-language floor (0.39 for E5) does not apply.
        AlignedSourceRequest request{.query = QStringLiteral("kıyı duvarları"), .query_language = QStringLiteral("tr")};
        // The same scores give opposite results. With row 2 the source is Turkish like the query
        // and 0.36 passes; without it the source counts as English, needs 0.39 and is refused.
        // Source 2 is uncorroborated at 0.2 and stays out both times.
        QCOMPARE(_aligned_retrieval_sources(E5, aligned, chunks, request), QStringList{key(1)});
        QCOMPARE(_aligned_retrieval_sources(E5, unranked, chunks, request), QStringList{});
    }

    void candidate_sources_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("query");
        QTest::addColumn<SourceChange>("change");
        QTest::addColumn<QStringList>("expected");

        using Change = SourceChange;
        // The number of query components matters, not the words: a query of one component gets a
        // lower floor than one of two.
        const QString two = QStringLiteral("sea walls");
        const QString one = QStringLiteral("walls");
        auto top_maximum = [](double value) -> Change {
            // The value is captured by copy because the function object is stored in the table and
            // runs after this data function has returned. A reference capture would dangle by
            // then.
            return [value](AlignedRetrievalResult& a, AlignedSourceRequest&) { a.sources[0].maximum = value; };
        };
        const Change close_margin = [](AlignedRetrievalResult& a, AlignedSourceRequest&) { a.source_margin = 0.011; };

        // The floor is inclusive: 0.34 is admitted and 0.33 is not. Losing the top does not empty
        // the result, since source 2 is judged on its own corroboration and its own 0.34.
        QTest::newRow("top at the floor") << E5 << two << top_maximum(0.34) << QStringList{key(1), key(2)};
        QTest::newRow("top below the floor") << E5 << two << top_maximum(0.33) << QStringList{key(2)};
        // A single component admits the top at 0.30, and the lower floor also reaches the
        // runners-up: source 3 gets in with 0.35, which falls short of the 0.37 it needs for a
        // query of two components.
        QTest::newRow("one component lowers the floor") << E5 << one << top_maximum(0.30)
                                                        << QStringList{key(1), key(2), key(3)};
        QTest::newRow("top below the floor holding an exact row")
            << E5 << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest& r) {
                   // Row 1 belongs to source 1, so the exact match admits it in spite of a maximum
                   // of 0.2. It is listed once, although it is both an exact source and the top of
                   // the ranking.
                   a.sources[0].maximum = 0.2;
                   r.exact_rows = {1};
               })
            << QStringList{key(1), key(2)};
        // Row 7 belongs to source 4, which is uncorroborated and would otherwise be left out.
        // Exact sources come first in the result, ahead of the ranked top, and the rows 99 and -1
        // are skipped without an error.
        QTest::newRow("exact row of another source and rows outside the index")
            << E5 << two << Change([](AlignedRetrievalResult&, AlignedSourceRequest& r) { r.exact_rows = {7, 99, -1}; })
            << QStringList{key(4), key(1), key(2)};
        QTest::newRow("non-finite maximum") << E5 << two << top_maximum(NaN) << QStringList{key(2)};
        // A lead of 0.011 is too narrow to trust the top, even with a maximum of 0.5. The next
        // rows show two ways past the margin: allowing the passage rescue, or an exact row in the
        // top source.
        QTest::newRow("margin 0.011") << E5 << two << close_margin << QStringList{key(2)};
        QTest::newRow("margin 0.011 with rescue")
            << E5 << two << Change([&](AlignedRetrievalResult& a, AlignedSourceRequest& r) {
                   a.source_margin = 0.011;
                   r.allow_query_adaptive_passage_rescue = true;
               })
            << QStringList{key(1), key(2)};
        QTest::newRow("margin 0.011 with an exact row")
            << E5 << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest& r) {
                   a.source_margin = 0.011;
                   r.exact_rows = {0};
               })
            << QStringList{key(1), key(2)};
        // Only a definite disagreement blocks the top. The following row clears the optional, and
        // an unknown agreement is accepted here, whereas the calibrated atomic source rule refuses
        // it.
        QTest::newRow("primary and intent disagree")
            << E5 << two
            << Change([](AlignedRetrievalResult& a, AlignedSourceRequest&) { a.primary_intent_agreement = false; })
            << QStringList{key(2)};
        QTest::newRow("agreement unknown")
            << E5 << two
            << Change([](AlignedRetrievalResult& a, AlignedSourceRequest&) { a.primary_intent_agreement.reset(); })
            << QStringList{key(1), key(2)};
        QTest::newRow("open set refused the top")
            << E5 << two
            << Change([](AlignedRetrievalResult&, AlignedSourceRequest& r) { r.query_adaptive_top_allowed = false; })
            << QStringList{key(2)};
        // Legacy relevance outweighs the refusal by the open set. Further down it also makes up
        // for a top that is not corroborated.
        QTest::newRow("open set refused, legacy relevant")
            << E5 << two << Change([](AlignedRetrievalResult&, AlignedSourceRequest& r) {
                   r.query_adaptive_top_allowed = false;
                   r.legacy_relevant = true;
               })
            << QStringList{key(1), key(2)};
        QTest::newRow("uncorroborated top without legacy relevance")
            << E5 << two
            << Change([](AlignedRetrievalResult& a, AlignedSourceRequest&) { a.sources[0].corroborated = false; })
            << QStringList{key(2)};
        QTest::newRow("uncorroborated top, legacy relevant")
            << E5 << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest& r) {
                   a.sources[0].corroborated = false;
                   r.legacy_relevant = true;
               })
            << QStringList{key(1), key(2)};
        // The swap makes German source 3 the top for an English query and leaves the order 3, 2,
        // 1, 4, so top_source_key has to change with it. At 0.38 the refused top is not let in
        // again as a runner-up, though 0.38 would meet the 0.37 asked of a runner-up in another
        // language. The others follow in ranking order, hence 2 before 1.
        QTest::newRow("cross-language top: E5 needs 0.39")
            << E5 << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest&) { std::swap(a.sources[0], a.sources[2]); a.top_source_key = key(3); a.sources[0].maximum = 0.38; })
            << QStringList{key(2), key(1)};
        QTest::newRow("cross-language top at 0.39 and margin 0.04")
            << E5 << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest&) { std::swap(a.sources[0], a.sources[2]); a.top_source_key = key(3); a.sources[0].maximum = 0.39; a.source_margin = 0.04; })
            << QStringList{key(3), key(2), key(1)};
        QTest::newRow("BGE has no cross-language top rule")
            << BGE << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest&) { std::swap(a.sources[0], a.sources[2]); a.top_source_key = key(3); a.sources[0].maximum = 0.3; })
            << QStringList{key(3), key(2), key(1)};
        // For BGE the rescue flag tightens the test of the top: it must be a strong aligned
        // source, and a maximum of 0.5 is not enough. The runners-up 2 and 3 are unaffected. The
        // next row meets the strong limits with 0.55 and a margin of 0.035.
        QTest::newRow("BGE rescue without a strong aligned source")
            << BGE << two << Change([](AlignedRetrievalResult&, AlignedSourceRequest& r) {
                   r.allow_query_adaptive_passage_rescue = true;
               })
            << QStringList{key(2), key(3)};
        QTest::newRow("BGE rescue with a strong aligned source")
            << BGE << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest& r) {
                   r.allow_query_adaptive_passage_rescue = true;
                   a.sources[0].maximum = 0.55;
                   a.source_margin = 0.035;
               })
            << QStringList{key(1), key(2), key(3)};
        // The floor for a runner-up in another language is 0.34 + 0.03 = 0.37, so 0.36 is refused
        // and 0.37 in the next row is admitted. Source 2 needs no such surcharge and stays in at
        // 0.34.
        QTest::newRow("runner-up in another language needs 0.03 more")
            << E5 << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest&) { a.sources[2].maximum = 0.36; })
            << QStringList{key(1), key(2)};
        QTest::newRow("runner-up in another language at the raised floor")
            << E5 << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest&) { a.sources[2].maximum = 0.37; })
            << QStringList{key(1), key(2), key(3)};
        // Without thresholds for the model no aligned source can qualify, not even a top at 0.5.
        // An exact match needs no threshold, so row 6 still brings in source 4.
        QTest::newRow("unknown model keeps only exact sources")
            << "OTHER" << two << Change([](AlignedRetrievalResult&, AlignedSourceRequest& r) { r.exact_rows = {6}; })
            << QStringList{key(4)};
        QTest::newRow("no aligned sources keeps only exact sources")
            << E5 << two << Change([](AlignedRetrievalResult& a, AlignedSourceRequest& r) {
                   // Clearing the list leaves the top key and the margin from ranking() in place.
                   // The rule must therefore cope with a top key that has no matching entry and
                   // fall back to the exact rows.
                   a.sources.clear();
                   r.exact_rows = {2};
               })
            << QStringList{key(2)};
    }
    // Source 1 leads (0.5, corroborated) over a corroborated runner-up 2 at the floor 0.34, a German
    // runner-up 3 at 0.35 and an uncorroborated runner-up 4 at 0.9; the margin is 0.05.
    void candidate_sources()
    {
        QFETCH(QString, model);
        QFETCH(QString, query);
        QFETCH(SourceChange, change);
        QFETCH(QStringList, expected);
        AlignedRetrievalResult aligned = ranking({source(1, 0.5, true, {0}), source(2, 0.34, true, {2}),
                                                  source(3, 0.35, true, {4}), source(4, 0.9, false, {6})},
                                                 0.05);
        AlignedSourceRequest request{.query = query, .query_language = QStringLiteral("en")};
        // The change runs last, on a complete ranking and request, so a table row states just what
        // differs from the passing base. Both objects are built anew for each row, so a change
        // cannot leak into the next one.
        change(aligned, request);
        QCOMPARE(_aligned_retrieval_sources(model, aligned, four_sources(), request), expected);
    }

    void strict_multiterm_rescue_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("query");
        QTest::addColumn<double>("second_consensus");
        QTest::addColumn<double>("second_maximum");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QList<qint64>>("exact_rows");
        QTest::addColumn<QString>("query_language");
        QTest::addColumn<bool>("rescued");

        const QString two = QStringLiteral("sea walls");
        // The first source is fixed at a maximum of 0.52 and a consensus of 0.41. A second source
        // with 0.51 and 0.40 is 0.01 behind on both, which is close enough to rescue the pair
        // together.
        QTest::newRow("gaps of 0.01") << E5 << two << 0.40 << 0.51 << false << QList<qint64>{} << "en" << true;
        // Each gap has to be small on its own. Here the maxima differ by 0.52 - 0.50 = 0.02 while
        // consensus stays 0.01 apart; the next row turns this round with 0.41 - 0.39.
        QTest::newRow("maxima 0.02 apart") << E5 << two << 0.40 << 0.50 << false << QList<qint64>{} << "en" << false;
        QTest::newRow("consensus 0.02 apart") << E5 << two << 0.39 << 0.51 << false << QList<qint64>{} << "en" << false;
        QTest::newRow("BGE never") << BGE << two << 0.40 << 0.51 << false << QList<qint64>{} << "en" << false;
        // The rescue is a last resort: it stays silent once the open set has accepted the query or
        // an exact row exists. It also needs a query of several components and passages in another
        // language than the query.
        QTest::newRow("open set accepted") << E5 << two << 0.40 << 0.51 << true << QList<qint64>{} << "en" << false;
        QTest::newRow("an exact row") << E5 << two << 0.40 << 0.51 << false << QList<qint64>{0} << "en" << false;
        QTest::newRow("one component") << E5 << "walls" << 0.40 << 0.51 << false << QList<qint64>{} << "en" << false;
        QTest::newRow("passages in the query language")
            << E5 << two << 0.40 << 0.51 << false << QList<qint64>{} << "de" << false;
        QTest::newRow("non-finite score") << E5 << two << NaN << 0.51 << false << QList<qint64>{} << "en" << false;
    }
    void strict_multiterm_rescue()
    {
        QFETCH(QString, model);
        QFETCH(QString, query);
        QFETCH(double, second_consensus);
        QFETCH(double, second_maximum);
        QFETCH(bool, accepted);
        QFETCH(QList<qint64>, exact_rows);
        QFETCH(QString, query_language);
        QFETCH(bool, rescued);
        // Both German, both corroborated.
        AlignedSourceEvidence first = source(1, 0.52, true, {0});
        first.consensus_score = 0.41;
        AlignedSourceEvidence second = source(2, second_maximum, true, {2});
        second.consensus_score = second_consensus;
        // Rows 0 and 1 belong to source 1 and row 2 to source 2, matching the corroborating rows
        // given above. An inserted chunk would make the second source point at the wrong text.
        const ChunkRecords chunks{chunk(1, "de"), chunk(1, "de"), chunk(2, "de")};
        OpenSetEvidence open_set = cross_language_open_set({0.7, 0.75});
        open_set.accepted = accepted;
        const QStringList keys = _strict_multiterm_passage_rescue_sources(
            model, ranking({first, second}, 0.01), open_set, query, query_language, chunks,
            std::vector<qint64>(exact_rows.begin(), exact_rows.end()));
        // The outer parentheses keep the commas inside the braces from being read as extra macro
        // arguments. The rescue yields both sources in ranking order or nothing, not one of them
        // alone.
        QCOMPARE(keys, (rescued ? QStringList{key(1), key(2)} : QStringList{}));
    }

    void stability_and_atomic_source()
    {
        OpenSetEvidence same_language;
        // Evidence that is not marked cross-language is stable without looking at ratios. Strong
        // query language evidence has the same effect, even when the list of ratios is empty.
        QVERIFY(_weak_language_single_term_source_is_stable(same_language, std::nullopt));
        QueryLanguageEvidence strong;
        strong.strong = true;
        QVERIFY(_weak_language_single_term_source_is_stable(cross_language_open_set({}), strong));
        // For cross-language evidence without a strong language the ratios must lie close
        // together: 0.79 - 0.6 = 0.19 passes and 0.81 - 0.6 = 0.21 does not. An empty list or a
        // NaN among the ratios gives no proof of stability and is refused.
        QVERIFY(_weak_language_single_term_source_is_stable(cross_language_open_set({0.6, 0.79}), std::nullopt));
        QVERIFY(!_weak_language_single_term_source_is_stable(cross_language_open_set({0.6, 0.81}), std::nullopt));
        QVERIFY(!_weak_language_single_term_source_is_stable(cross_language_open_set({}), std::nullopt));
        QVERIFY(!_weak_language_single_term_source_is_stable(cross_language_open_set({0.6, NaN}), std::nullopt));
        // A negative spread counts as none at all.
        QVERIFY(_weak_language_single_term_source_is_stable(cross_language_open_set({0.7, 0.7}), std::nullopt, -1.0));

        const ChunkRecords chunks = four_sources();
        // This base meets the conditions together: German passages for an English query, two focus
        // rows, a clear margin, known agreement and ratios 0.1 apart. The checks below spoil one
        // of them at a time.
        AlignedRetrievalResult german_top = ranking({source(3, 0.6, true, {4, 5})}, 0.1);
        const OpenSetEvidence steady = cross_language_open_set({0.7, 0.8});
        QVERIFY(_calibrated_cross_language_atomic_source(german_top, steady, chunks, QStringLiteral("en")));
        QVERIFY(!_calibrated_cross_language_atomic_source(german_top, steady, chunks, QStringLiteral("de")));
        QVERIFY(!_calibrated_cross_language_atomic_source(german_top, cross_language_open_set({0.5, 0.8}), chunks,
                                                          QStringLiteral("en")));
        AlignedRetrievalResult one_focus_row = german_top;
        one_focus_row.sources[0].distinct_focus_rows = 1;
        QVERIFY(!_calibrated_cross_language_atomic_source(one_focus_row, steady, chunks, QStringLiteral("en")));
        AlignedRetrievalResult unknown_agreement = german_top;
        // An unknown agreement is refused here, so an unset optional must not be treated as
        // agreement. That is stricter than the rule for choosing candidate sources.
        unknown_agreement.primary_intent_agreement.reset();
        QVERIFY(!_calibrated_cross_language_atomic_source(unknown_agreement, steady, chunks, QStringLiteral("en")));
    }

    void strong_bge_sources()
    {
        _SemanticRelevanceEvidence dense;
        dense.distribution_calibrated = true;
        dense.source_p90_gap = 0.2;
        // The third value of an entry is the raw score and the second is the other score being
        // compared. Source 0 leads with 0.9 against 0.5, and the raw scores tie at 0.8, so both
        // ways of ranking name source 0.
        dense.sources = {{0, 0.9, 0.8, 0, 0}, {1, 0.5, 0.8, 0, 0}};
        QVERIFY(_strong_bge_dense_source(dense)); // a raw tie goes to the first maximum
        _SemanticRelevanceEvidence disagree = dense;
        // Raising the second raw score to 0.85 makes source 1 the raw leader while source 0 still
        // leads with 0.9. The source is strong only if both scores pick the same one.
        disagree.sources[1].raw_score = 0.85;
        QVERIFY(!_strong_bge_dense_source(disagree));
        _SemanticRelevanceEvidence small_gap = dense;
        // The gap limit is inclusive at 0.2, so 0.19 fails. The calibration flag is a separate
        // requirement, and a sufficient gap does not replace it.
        small_gap.source_p90_gap = 0.19;
        QVERIFY(!_strong_bge_dense_source(small_gap));
        _SemanticRelevanceEvidence uncalibrated = dense;
        uncalibrated.distribution_calibrated = false;
        QVERIFY(!_strong_bge_dense_source(uncalibrated));

        // Both values sit exactly on the limits of 0.55 and 0.035, the same pair that lets BGE
        // keep its top under the rescue flag in the candidate table.
        AlignedRetrievalResult aligned = ranking({source(1, 0.55, true, {0}), source(2, 0.4, true, {2})}, 0.035);
        QVERIFY(_strong_bge_aligned_source(aligned));
        AlignedRetrievalResult low = aligned;
        low.sources[0].maximum = 0.549;
        QVERIFY(!_strong_bge_aligned_source(low));
        AlignedRetrievalResult other_top = aligned;
        // The top key now names source 2, while the list is still led by source 1 with 0.55. The
        // strong score of one source must not vouch for another.
        other_top.top_source_key = key(2);
        QVERIFY(!_strong_bge_aligned_source(other_top));
        AlignedRetrievalResult nan_margin = aligned;
        nan_margin.source_margin = NaN;
        QVERIFY(!_strong_bge_aligned_source(nan_margin));
    }

    // Asked about many sources, the languages read once from the rankings and the chunks are the
    // ones each source's own scan finds.
    void evidence_languages_of_many_sources()
    {
        // Sources 1-7; source 5 has only an unsupported language, source 6 none declared, source 7
        // only German chunks that no ranking but a component view names. A ranked row speaks for
        // the key it is ranked under, whatever source its chunk names.
        const ChunkRecords chunks{chunk(1, "en"), chunk(1, "de"), chunk(2, "xx"), chunk(2, "ru"), chunk(3, "de"),
                                  chunk(4, "tr"), chunk(4, "en"), chunk(5, "xx"), chunk(6, ""), chunk(7, "de"),
                                  chunk(3, "fr")};
        AlignedRetrievalResult aligned;
        // Source 2's corroborating rows: an unsupported row, then a row of source 1's chunks.
        aligned.sources = {source(2, 0.5, true, {2, 1, 3}), source(1, 0.4, true, {99}), source(5, 0.3, true, {7}),
                           source(3, 0.2, false, {})};
        // With no usable corroborating row, the consensus rows decide. Source 3 gets "fr" from row
        // 10 although its first chunk is German, and source 1 gets "en" from row 6, a chunk of
        // source 4.
        aligned.consensus_top_rows = {row_score(10, 3), row_score(6, 1), row_score(0, 1), row_score(8, 6)};
        AlignedViewRanking component;
        component.kind = QStringLiteral("component");
        // Component views do not speak for a source. Row 5 would make source 4 Turkish and this
        // view stands first in the list, yet the expected "en" comes from row 6 in the primary
        // view. Source 7 is still German, but through its first chunk.
        component.top_rows = {row_score(9, 7), row_score(5, 4)};
        AlignedViewRanking primary;
        primary.kind = QStringLiteral("primary");
        primary.top_rows = {row_score(7, 5), row_score(6, 4), row_score(4, 3)};
        AlignedViewRanking anchor;
        anchor.kind = QStringLiteral("language_anchor");
        anchor.top_rows = {row_score(5, 4), row_score(-1, 6)};
        aligned.views = {component, primary, anchor};

        QStringList keys;
        for (qint64 id = 1; id <= 8; ++id)
            keys << key(id);
        // These two keys are well formed but belong to no chunk, because the chunks here have a
        // project id and are keyed by it. The lookup must find no language, as for source 8, which
        // does not exist.
        keys << QStringLiteral("row:3") << QStringLiteral("source:1");
        for (int first = 0; first < keys.size(); ++first) {
            // A fresh object is used for each starting key, and the keys are then asked in rotated
            // order: starting at 3 they run 3 to 9, then 0 to 2. An answer that depended on what
            // was asked before would differ from the separate scan in some rotation.
            AlignedSourceEvidenceLanguages languages(aligned, chunks);
            for (int i = 0; i < keys.size(); ++i) {
                const QString& asked = keys[(first + i) % keys.size()];
                QCOMPARE(languages.of(asked), _aligned_source_evidence_language(aligned, chunks, asked));
            }
        }
        AlignedSourceEvidenceLanguages languages(aligned, chunks);
        // Fixed answers are needed besides the comparison above, since two lookups with the same
        // error would still agree. The order follows keys: sources 1 to 8, then the two keys
        // without chunks.
        const QList<std::optional<QString>> expected{
            QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("en"), std::nullopt,
            std::nullopt,         QStringLiteral("de"), std::nullopt,         std::nullopt,        std::nullopt};
        for (int i = 0; i < keys.size(); ++i)
            QCOMPARE(languages.of(keys[i]), expected[i]);
    }

    void candidate_rows_take_turns()
    {
        ChunkRecords chunks = four_sources();
        // The added chunk is row 8 and belongs to source 1, far from that source's other rows. It
        // can enter only through the dense list, as no ranking mentions it.
        chunks.push_back(chunk(1, "en"));
        AlignedRetrievalResult aligned = ranking({source(1, 0.6, true, {1}), source(2, 0.5, true, {3, 2})}, 0.1);
        AlignedViewRanking view;
        view.kind = QStringLiteral("primary");
        view.top_rows = {row_score(0, 1), row_score(3, 2)};
        aligned.views = {view};
        // Row 1 is already a corroborating row of source 1, so this repeats it. The expected lists
        // hold it once, which shows that a source does not get two turns for the same row.
        aligned.consensus_top_rows = {row_score(1, 1)};
        const QStringList keys{key(1), key(2), key(3)};
        // Source 1: 1 (corroborating), 0 (view), 8 (dense); source 2: 3, 2; source 3: 5 (lexical); the
        // dense row 99 lies outside the index.
        QCOMPARE(_bounded_aligned_candidate_rows(aligned, chunks, keys, {99, 8, 2}, {5}, 100),
                 (std::vector<qint64>{1, 3, 5, 0, 2, 8}));
        QCOMPARE(_bounded_aligned_candidate_rows(aligned, chunks, keys, {99, 8, 2}, {5}, 3),
                 (std::vector<qint64>{1, 3, 5}));
        QVERIFY(_bounded_aligned_candidate_rows(aligned, chunks, keys, {}, {}, 0).empty());

        // A row ranked under another source than its chunk names is a candidate of both, once each.
        AlignedViewRanking misfiled = view;
        // Source 1 now offers 1, 0, 3, 8 and source 2 offers 3, 2, 8, while source 3 still has 5.
        // The rounds are 1, 3, 5, then 0, 2, then 3, 8, then 8. Duplicates are dropped within a
        // source but not across sources, so rows 3 and 8 appear twice.
        misfiled.top_rows = {row_score(3, 1), row_score(3, 1), row_score(8, 2)};
        aligned.views = {view, misfiled};
        QCOMPARE(_bounded_aligned_candidate_rows(aligned, chunks, keys, {99, 8, 2, 3}, {5, 8}, 100),
                 (std::vector<qint64>{1, 3, 5, 0, 2, 3, 8, 8}));

        // The limit counts rows read, not keys found. The first four rows are 6, 99, 7 and 0: 6
        // and 7 both give source 4, 99 is outside the index but uses up a place, and 0 gives
        // source 1. Row 2 is not reached, so source 2 is absent.
        QCOMPARE(_candidate_source_keys_from_rows(chunks, {6, 99, 7, 0, 2}, 4), (QStringList{key(4), key(1)}));
        QVERIFY(_candidate_source_keys_from_rows(chunks, {6, 0}, 0).isEmpty());
        QVERIFY(_candidate_source_keys_from_rows(chunks, {6, 0}, -3).isEmpty());
    }

    void structured_literal_anchor_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<bool>("anchored");
        // The anchor needs the number from the query and the remaining components in the passage.
        // A different year fails, a number that appears only in the passage does not count, and a
        // matching 2020 does not make up for "sea" being absent.
        QTest::newRow("number shown") << "sea level 2020" << "The sea level measured in 2020 rose again." << true;
        QTest::newRow("wrong number") << "sea level 2020" << "The sea level measured in 2019 rose again." << false;
        QTest::newRow("no number in the query") << "sea level rise" << "The sea level rise of 2020." << false;
        QTest::newRow("a component missing") << "sea level 2020" << "The level measured in 2020 rose again." << false;
    }
    void structured_literal_anchor()
    {
        QFETCH(QString, query);
        QFETCH(QString, passage);
        QFETCH(bool, anchored);
        QCOMPARE(_language_independent_structured_literal_anchor(query, passage, QStringLiteral("en")), anchored);
    }

    void component_complete_unlinked_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<double>("full");
        QTest::addColumn<QList<double>>("components");
        QTest::addColumn<std::optional<double>>("adaptive");
        QTest::addColumn<QString>("passage_language");
        QTest::addColumn<bool>("supported");
        using Scores = QList<double>;
        const std::optional<double> absent;
        // The full score has to stand clear of the component mean. Here the mean is 0.26 and the
        // gap 0.04, which passes; in the next row the mean is 0.28 and a gap of 0.02 is too small.
        QTest::newRow("BGE mean 0.26") << BGE << 0.30 << Scores{0.25, 0.27} << absent << "en" << true;
        QTest::newRow("BGE mean 0.28 too close") << BGE << 0.30 << Scores{0.27, 0.29} << absent << "en" << false;
        // The mean of 0.235 leaves a wide gap, so the refusal comes from the weakest component at
        // 0.17. The row after it has a gap of 0.065 and fails on the full score of 0.26.
        QTest::newRow("BGE smallest 0.17") << BGE << 0.30 << Scores{0.17, 0.30} << absent << "en" << false;
        QTest::newRow("BGE full below 0.27") << BGE << 0.26 << Scores{0.19, 0.2} << absent << "en" << false;
        // The adaptive score is optional: when absent it does not block support, but once present
        // it must be high enough, so 0.56 passes and 0.55 does not. NaN counts as present and
        // fails; it is not treated as absent.
        QTest::newRow("BGE adaptive 0.56") << BGE << 0.30 << Scores{0.25, 0.27} << std::optional(0.56) << "en" << true;
        QTest::newRow("BGE adaptive 0.55") << BGE << 0.30 << Scores{0.25, 0.27} << std::optional(0.55) << "en" << false;
        QTest::newRow("BGE adaptive NaN") << BGE << 0.30 << Scores{0.25, 0.27} << std::optional(NaN) << "en" << false;
        // E5 has its own scale. The mean of 0.5 leaves a gap of 0.05 to the full score, and the
        // adaptive score of 0.65 is enough. The next row has a gap of 0.075 and fails on its
        // weakest component, 0.35.
        QTest::newRow("E5 thresholds") << E5 << 0.55 << Scores{0.5, 0.5} << std::optional(0.65) << "en" << true;
        QTest::newRow("E5 smallest 0.35") << E5 << 0.55 << Scores{0.35, 0.6} << absent << "en" << false;
        QTest::newRow("unknown model") << "OTHER" << 0.30 << Scores{0.25, 0.27} << absent << "en" << false;
        // The query has two components, so a single score leaves one unmeasured. The count must
        // match before a mean or a minimum can mean anything.
        QTest::newRow("one score for two components") << BGE << 0.30 << Scores{0.25} << absent << "en" << false;
        QTest::newRow("infinite component") << BGE << 0.30 << Scores{0.25, INF} << absent << "en" << false;
        QTest::newRow("NaN full score") << BGE << NaN << Scores{0.25, 0.27} << absent << "en" << false;
        QTest::newRow("other language") << BGE << 0.30 << Scores{0.25, 0.27} << absent << "de" << false;
    }
    // The two words stand in different sentences: every component is there, their relation is not.
    void component_complete_unlinked()
    {
        QFETCH(QString, model);
        QFETCH(double, full);
        QFETCH(QList<double>, components);
        QFETCH(std::optional<double>, adaptive);
        QFETCH(QString, passage_language);
        QFETCH(bool, supported);
        const QString query = QStringLiteral("climate change");
        const QString passage = QStringLiteral("Change came slowly to the valley. Its climate warmed for decades.");
        const DirectnessEvidence directness = assess_directness(query, passage, "en", "en");
        // Confirms that the sentences really produce the case this rule is for: directness is
        // enforced, it fails, and both components are there. Otherwise the rows that expect a
        // refusal could pass for an unrelated reason.
        QVERIFY(directness.enforced && !directness.passes && directness.component_complete());
        FocusedPassageEvidence evidence;
        evidence.full_query_score = full;
        evidence.component_scores.assign(components.begin(), components.end());
        evidence.adaptive_score = adaptive;
        QCOMPARE(_component_complete_unlinked_support(query, passage, directness, evidence, QStringLiteral("en"),
                                                      passage_language, model),
                 supported);
    }

    void component_complete_unlinked_needs_evidence()
    {
        const QString query = QStringLiteral("climate change");
        const QString passage = QStringLiteral("Change came slowly. The climate warmed.");
        const DirectnessEvidence directness = assess_directness(query, passage, "en", "en");
        FocusedPassageEvidence evidence;
        evidence.full_query_score = 0.3;
        evidence.component_scores = {0.25, 0.27};
        // This passing call is the reference for the rest of the test. The calls after it keep the
        // model and the languages and change one of the inputs, so a refusal points to that input.
        QVERIFY(_component_complete_unlinked_support(query, passage, directness, evidence, "en", "en", BGE));
        QVERIFY(!_component_complete_unlinked_support(query, passage, directness, std::nullopt, "en", "en", BGE));

        // A directness that passes is direct evidence, not this rule's.
        const QString linked = QStringLiteral("The climate change came slowly.");
        QVERIFY(!_component_complete_unlinked_support(query, linked, assess_directness(query, linked, "en", "en"),
                                                      evidence, "en", "en", BGE));
        // An orthographic (typo) match is not a visible component.
        DirectnessEvidence typo = directness;
        typo.token_evidence->orthographic = 1;
        QVERIFY(!_component_complete_unlinked_support(query, passage, typo, evidence, "en", "en", BGE));
        // The evidence must have been measured on a text that shows every component.
        QVERIFY(!_component_complete_unlinked_support(query, QStringLiteral("Change came slowly."), directness,
                                                      evidence, "en", "en", BGE));
    }

    void single_component_support_data()
    {
        QTest::addColumn<int>("components");
        QTest::addColumn<std::optional<double>>("adaptive");
        QTest::addColumn<std::optional<double>>("margin");
        QTest::addColumn<bool>("supported");
        // Both limits are inclusive, and the margin may be slightly negative: -0.015 passes and
        // -0.016 fails even with an adaptive score of 0.9. Both optionals must be present and
        // finite, and there must be exactly one component, as two fail with high values.
        QTest::newRow("at both floors") << 1 << std::optional(0.7) << std::optional(-0.015) << true;
        QTest::newRow("adaptive 0.69") << 1 << std::optional(0.69) << std::optional(0.1) << false;
        QTest::newRow("margin -0.016") << 1 << std::optional(0.9) << std::optional(-0.016) << false;
        QTest::newRow("two components") << 2 << std::optional(0.9) << std::optional(0.1) << false;
        QTest::newRow("adaptive absent") << 1 << std::optional<double>() << std::optional(0.1) << false;
        QTest::newRow("margin NaN") << 1 << std::optional(0.9) << std::optional(NaN) << false;
        QTest::newRow("adaptive infinite") << 1 << std::optional(INF) << std::optional(0.1) << false;
    }
    void single_component_support()
    {
        QFETCH(int, components);
        QFETCH(std::optional<double>, adaptive);
        QFETCH(std::optional<double>, margin);
        QFETCH(bool, supported);
        QCOMPARE(_single_component_semantic_support(components, adaptive, margin), supported);
    }

    void multi_component_support_data()
    {
        QTest::addColumn<MultiComponentSupport>("input");
        QTest::addColumn<bool>("supported");
        // The weakest component lies 0.6 - 0.45 = 0.15 below the full score, which is still
        // allowed. The optional bottlenecks are left unset, so the base also shows that they are
        // not required. The named fields must follow the order of their declaration.
        const MultiComponentSupport base{.component_count = 2,
                                         .component_scores = {0.45, 0.5},
                                         .full_query_score = 0.6,
                                         .query_language = QStringLiteral("en"),
                                         .passage_language = QStringLiteral("de")};
        // Copies the base before applying the change, so rows stay independent of each other and
        // of their order. The parameter is generic, so a row can pass a short lambda without
        // naming the input type.
        auto with = [&](auto change) {
            MultiComponentSupport input = base;
            change(input);
            return input;
        };
        QTest::newRow("cross-language") << base << true;
        QTest::newRow("same language") << with([](auto& i) { i.passage_language = "en"; }) << false;
        // Two unset languages are equal and also unknown. The rule needs a proven difference
        // between known languages, so absence must not count as cross-language.
        QTest::newRow("both languages absent")
            << with([](auto& i) { i.query_language.reset(); i.passage_language.reset(); }) << false;
        QTest::newRow("component 0.17 below the full score")
            << with([](auto& i) { i.component_scores = {0.43, 0.5}; }) << false;
        // The relation is held to a tighter limit than a single component: 0.45 is 0.15 below the
        // full score, which a component may be but the relation may not. If the relation is
        // present it must also be finite.
        QTest::newRow("relation bottleneck too low")
            << with([](auto& i) { i.relation_bottleneck = 0.45; }) << false;
        QTest::newRow("relation bottleneck NaN") << with([](auto& i) { i.relation_bottleneck = NaN; }) << false;
        QTest::newRow("adaptive bottleneck 0.45") << with([](auto& i) { i.adaptive_component_bottleneck = 0.45; })
                                                  << true;
        QTest::newRow("adaptive bottleneck 0.3, no short phrase")
            << with([](auto& i) { i.adaptive_component_bottleneck = 0.3; }) << false;
        QTest::newRow("adaptive bottleneck 0.3, short phrase")
            << with([](auto& i) {
                   // A low adaptive bottleneck of 0.3 is excused only for a permitted short
                   // phrase, and then the components must be closer to the full score. The weakest
                   // here is 0.6 - 0.48 = 0.12 below it; the next row has 0.14 and fails, though
                   // the ordinary rule accepts 0.15.
                   i.adaptive_component_bottleneck = 0.3;
                   i.allow_short_cross_language_phrase = true;
                   i.component_scores = {0.48, 0.5};
               })
            << true;
        QTest::newRow("short phrase with a 0.14 drop")
            << with([](auto& i) {
                   i.adaptive_component_bottleneck = 0.3;
                   i.allow_short_cross_language_phrase = true;
                   i.component_scores = {0.46, 0.5};
               })
            << false;
        QTest::newRow("short phrase of three components")
            << with([](auto& i) {
                   // The scores are just 0.1 below the full score, so the drop is not the
                   // obstacle. Three components are too many for the short phrase exception, and
                   // the low bottleneck then counts again.
                   i.component_count = 3;
                   i.component_scores = {0.5, 0.5, 0.5};
                   i.adaptive_component_bottleneck = 0.3;
                   i.allow_short_cross_language_phrase = true;
               })
            << false;
        QTest::newRow("three scores for two components")
            << with([](auto& i) { i.component_scores = {0.5, 0.5, 0.5}; }) << false;
        QTest::newRow("NaN component") << with([](auto& i) { i.component_scores = {NaN, 0.5}; }) << false;
    }
    void multi_component_support()
    {
        QFETCH(MultiComponentSupport, input);
        QFETCH(bool, supported);
        QCOMPARE(_multi_component_semantic_support(input), supported);
    }

    void numeric_anchored_support_data()
    {
        QTest::addColumn<NumericAnchoredSupport>("input");
        QTest::addColumn<bool>("supported");
        // Scores run parallel to the components: 0.9 belongs to the number and 0.216 to "dams".
        // The number is matched literally through the numeric count, while the word may be
        // translated and needs only 0.36 of the full score, 0.6 * 0.36 = 0.216.
        const NumericAnchoredSupport base{.query_components = {QStringLiteral("num:14"), QStringLiteral("dams")},
                                          .token_evidence = tokens(0, 1),
                                          .component_scores = {0.9, 0.216},
                                          .full_query_score = 0.6,
                                          .adaptive_passage_score = 0.7,
                                          .query_language = QStringLiteral("en"),
                                          .passage_language = QStringLiteral("tr")};
        auto with = [&](auto change) {
            NumericAnchoredSupport input = base;
            change(input);
            return input;
        };
        QTest::newRow("translated word at 0.36 of 0.6") << base << true;
        QTest::newRow("translated word at 0.215") << with([](auto& i) { i.component_scores = {0.9, 0.215}; }) << false;
        // Strong components do not rescue a weak whole: with both at 0.9 the full score of 0.4 is
        // still refused.
        QTest::newRow("full score 0.4")
            << with([](auto& i) { i.full_query_score = 0.4; i.component_scores = {0.9, 0.9}; }) << false;
        // One exact match but no numeric one means that the passage does not show the number from
        // the query. The word match cannot replace it, because the number is what anchors this
        // rule.
        QTest::newRow("wrong number in the passage") << with([](auto& i) { i.token_evidence = tokens(1, 0); }) << false;
        QTest::newRow("no token evidence") << with([](auto& i) { i.token_evidence.reset(); }) << false;
        QTest::newRow("adaptive absent") << with([](auto& i) { i.adaptive_passage_score.reset(); }) << false;
        QTest::newRow("adaptive 0.69") << with([](auto& i) { i.adaptive_passage_score = 0.69; }) << false;
        QTest::newRow("same language") << with([](auto& i) { i.passage_language = "en"; }) << false;
        QTest::newRow("passage language unknown") << with([](auto& i) { i.passage_language = "pt"; }) << false;
        // Both numbers match, yet no word is left whose meaning could be supported across
        // languages. The next row is the reverse, words without a number, and is refused too.
        QTest::newRow("numbers only")
            << with([](auto& i) { i.query_components = {"num:14", "num:15"}; i.token_evidence = tokens(0, 2); })
            << false;
        QTest::newRow("no number") << with([](auto& i) { i.query_components = {"sea", "dams"}; }) << false;
        QTest::newRow("one score short") << with([](auto& i) { i.component_scores = {0.9}; }) << false;
        QTest::newRow("NaN translated score") << with([](auto& i) { i.component_scores = {0.9, NaN}; }) << false;
    }
    void numeric_anchored_support()
    {
        QFETCH(NumericAnchoredSupport, input);
        QFETCH(bool, supported);
        QCOMPARE(_numeric_anchored_cross_language_semantic_support(input), supported);
    }

    void near_complete_support_data()
    {
        QTest::addColumn<NearCompleteSupport>("input");
        QTest::addColumn<bool>("supported");
        // Three of four components match, which gives a coverage of 0.75, and the three exact
        // matches cover the matched count. The margin sits on its upper limit for E5: here a
        // margin above -0.04 is refused, whereas the single component rule sets a lower limit.
        const NearCompleteSupport base{.model_code = E5,
                                       .near_complete_candidate = true,
                                       .component_count = 4,
                                       .matched_component_count = 3,
                                       .component_coverage = 0.75,
                                       .token_evidence = tokens(3),
                                       .adaptive_score = 0.78,
                                       .adaptive_component_bottleneck = 0.3,
                                       .generic_margin = -0.04,
                                       .full_query_score = 0.5};
        auto with = [&](auto change) {
            NearCompleteSupport input = base;
            change(input);
            return input;
        };
        QTest::newRow("4 components, 3 matched") << base << true;
        // The coverage is raised to 0.8 so that the counts alone cause the refusal. One absent
        // component out of three is too much, while one out of four or five is tolerated.
        QTest::newRow("3 components, 2 matched")
            << with([](auto& i) { i.component_count = 3; i.matched_component_count = 2; i.component_coverage = 0.8; })
            << false;
        // The matched count stays at 3 from the base, so two components are absent and a coverage
        // of 0.8 does not help. The next row matches four of five and raises the exact count with
        // it, since the hard matches have to keep up.
        QTest::newRow("5 components, 3 matched")
            << with([](auto& i) { i.component_count = 5; i.component_coverage = 0.8; }) << false;
        QTest::newRow("5 components, 4 matched")
            << with([](auto& i) { i.component_count = 5; i.matched_component_count = 4; i.token_evidence = tokens(4); i.component_coverage = 0.8; })
            << true;
        QTest::newRow("not a candidate") << with([](auto& i) { i.near_complete_candidate = false; }) << false;
        QTest::newRow("no model") << with([](auto& i) { i.model_code.reset(); }) << false;
        QTest::newRow("margin above -0.04 for E5") << with([](auto& i) { i.generic_margin = -0.03; }) << false;
        QTest::newRow("BGE margin up to 0.01")
            << with([](auto& i) {
                   // BGE allows a margin up to 0.01 but asks for a higher component bottleneck:
                   // 0.37 passes and 0.36 fails in the next row, although E5 accepts 0.3 in the
                   // base.
                   i.model_code = BGE;
                   i.adaptive_score = 0.71;
                   i.adaptive_component_bottleneck = 0.37;
                   i.generic_margin = 0.01;
               })
            << true;
        QTest::newRow("BGE component bottleneck 0.36")
            << with([](auto& i) {
                   i.model_code = BGE;
                   i.adaptive_component_bottleneck = 0.36;
               })
            << false;
        QTest::newRow("an orthographic match") << with([](auto& i) { i.token_evidence = tokens(3, 0, 1); }) << false;
        // Two exact matches cannot account for three matched components. The row before adds an
        // orthographic match to three exact ones and is refused as well, so a spelling match is
        // not merely ignored.
        QTest::newRow("too few hard matches") << with([](auto& i) { i.token_evidence = tokens(2); }) << false;
        // The limit on the relation is exclusive: 0.5 - 0.3 = 0.2 is refused and 0.5 - 0.31 = 0.19
        // is accepted. The base leaves the relation unset, which is allowed.
        QTest::newRow("relation 0.2 below the full score")
            << with([](auto& i) { i.relation_bottleneck = 0.3; }) << false;
        QTest::newRow("relation 0.19 below the full score")
            << with([](auto& i) { i.relation_bottleneck = 0.31; }) << true;
        // Unlike the relation, the margin is required, so an unset value is a refusal and not a
        // free pass. The rows after it do the same for a full score or a coverage that is NaN.
        QTest::newRow("margin absent") << with([](auto& i) { i.generic_margin.reset(); }) << false;
        QTest::newRow("full score NaN") << with([](auto& i) { i.full_query_score = NaN; }) << false;
        QTest::newRow("coverage NaN") << with([](auto& i) { i.component_coverage = NaN; }) << false;
    }
    void near_complete_support()
    {
        QFETCH(NearCompleteSupport, input);
        QFETCH(bool, supported);
        QCOMPARE(_same_language_near_complete_semantic_support(input), supported);
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The class with Q_OBJECT is
// defined in a source file, so its moc output has to be included after it, or the meta-object code
// would not be linked.
QTEST_GUILESS_MAIN(TestSemanticSupportGates)
#include "test_semantic_support_gates.moc"
