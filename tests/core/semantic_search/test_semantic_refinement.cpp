/*
 * Tests how a second query narrows a stored result set, in two layers. The scoring, admission and
 * key helpers run on hand-written numbers without a worker. Then refine_within_results runs on a
 * set stored by coral_set, with a scripted worker that turns texts into vectors and records its
 * calls. The token from coral_set links storing and refining: the service finds the passages, the
 * base query and the kept embeddings through it. A test that counts embedding calls therefore
 * needs its own token and its own worker, because passages embedded under a token are not embedded
 * again.
 */
#include "core/semantic_search/semantic_query_language.h"
#include "core/semantic_search/semantic_refinement.h"
#include "core/semantic_search/semantic_search_service.h"
#include "support/scripted_semantic_worker.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace velmoran;
using namespace velmoran::semantic_search;
using velmoran::test::hashed_text_vector;
using velmoran::test::hashed_text_worker;
using velmoran::test::ScriptedSemanticWorker;

namespace {

// Stands for "no usable score" in the quantile and calibration helpers. It lies below every finite
// score, so a missing value loses any "at least" comparison without a special case.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Only the kind is filled in. The other evidence fields keep their defaults, so an admission that
// changes between two candidates comes from the kind or from the scores.
ComponentMatchEvidence match(ComponentMatchKind kind)
{
    ComponentMatchEvidence evidence;
    evidence.kind = kind;
    return evidence;
}

// One string fills the first two fields, so surface and identity cannot disagree here. The kind
// decides how strict admission is: a missing "number" is treated differently from a missing
// "term".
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
    // With equal scores in both views, neither view can contradict the full score, and the
    // expected result follows from one number.
    c.full_view_scores = {full, full};
    c.component_scores = std::move(components);
    // Evidence and component scores are parallel lists with one entry per query component. A test
    // must pass as many kinds as scores, in the order of its component list.
    for (ComponentMatchKind kind : matches)
        c.component_evidence.push_back(match(kind));
    // The language is set on the candidate and not on its result, which lets ranking_and_tiers
    // check that admission copies it across.
    c.passage_language = language;
    // Row id and passage id both come from the index: candidate 2 is "p2" in the expected lists.
    c.result.row_id = index;
    c.result.passage_id = QStringLiteral("p%1").arg(index);
    return c;
}

// Keeps the order of the results, so a comparison checks the ranking as well as the selection.
// Tests that care about the selection alone sort the list first.
QStringList ids_of(const std::vector<SemanticSearchResult>& results)
{
    QStringList ids;
    for (const SemanticSearchResult& r : results)
        ids << r.passage_id;
    return ids;
}

using K = ComponentMatchKind;

// Expected results below follow from which passage shows which word. "coral" is in p0, p1 and p2;
// "reefs" is in p1 and p2; "bleaching", "marine" and "heat" are in p0 alone; p3 shows none of
// them. Changing a sentence can change the count expected by several tests.
const QStringList CORAL_TEXTS{
    QStringLiteral("Coral bleaching follows marine heat waves in shallow lagoons."),
    QStringLiteral("Coral reefs shelter many fish species along the coast."),
    QStringLiteral("Mangrove roots trap sediment and protect coral reefs from storms."),
    QStringLiteral("Fishing quotas were revised after the survey of 1998."),
};

// A stored set of the coral passages, bound to no project so that it stays valid.
QString coral_set(const QString& base_query = QStringLiteral("coral reefs"), const QString& model = "E5L_QINT8")
{
    // The results are built as a finished search would leave them, since refinement reads its
    // passages from the stored set and not from a database.
    std::vector<SemanticSearchResult> results;
    for (int i = 0; i < CORAL_TEXTS.size(); ++i) {
        SemanticSearchResult r;
        r.chunk_text = CORAL_TEXTS[i];
        r.row_id = i;
        // Each passage gets a source of its own, 10 to 13, so no two of them share a source.
        r.source_id = 10 + i;
        r.page_number = 0;
        r.passage_id = QStringLiteral("p%1").arg(i);
        r.passage_language = QStringLiteral("en");
        results.push_back(r);
    }
    // The base query is stored with the set because refinement later subtracts its words from the
    // new query. The model code is stored too, and a set whose code differs from the worker's is
    // refused.
    return SemanticSearchService::_remember_result_set(results, model, QStringLiteral("r1"), QStringLiteral("en"), {},
                                                       std::nullopt, base_query);
}

// Picks the passage texts out of the worker's recorded calls, which also hold queries and
// component surfaces. Pass the number of calls made so far as `from` to look only at later ones.
// Repeats are kept, so a passage embedded twice makes the list too long and the comparison fails.
QStringList chunk_texts_embedded(const ScriptedSemanticWorker& worker, std::size_t from = 0)
{
    QStringList texts;
    for (std::size_t i = from; i < worker.calls.size(); ++i)
        for (const QString& text : worker.calls[i].texts)
            if (CORAL_TEXTS.contains(text))
                texts << text;
    return texts;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. The class has no fields, so tests share nothing but what the service
// itself remembers.
class TestSemanticRefinement : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Quantiles interpolate between neighbours at position q * (n - 1). For four values and q =
    // 0.9 the position is 2.7, so the result lies 0.7 of the way from 3.0 to 4.0, which is 3.7.
    // For q = 0.5 the position is 1.5, giving 2.5.
    void quantiles()
    {
        const std::vector<double> four{1.0, 2.0, 3.0, 4.0};
        QCOMPARE(_refinement_quantile(four, 0.0), 1.0);
        QCOMPARE(_refinement_quantile(four, 0.5), 2.5);
        QCOMPARE(_refinement_quantile(four, 0.9), 3.7);
        QCOMPARE(_refinement_quantile(four, 1.0), 4.0);
        QCOMPARE(_refinement_median(four), 2.5);
        QCOMPARE(_refinement_median({1.0, 5.0, 9.0}), 5.0);
        // An empty list has no position to interpolate at. It gives the "no score" value instead
        // of reading past the end.
        QCOMPARE(_refinement_quantile({}, 0.5), NEG_INF);
        QCOMPARE(_refinement_median({}), NEG_INF);
        // One value: every quantile is that value, so nothing lies 0.08 above the median.
        QCOMPARE(_refinement_quantile({0.7}, 0.99), 0.7);
    }

    // The score is a quotient: 0.4 / 0.8 = 0.5. Where the reference is absent, too small or not a
    // number, the answer is NEG_INF and not an error.
    void calibrated_scores()
    {
        QCOMPARE(_calibrated_refinement_score(0.4, 0.8), 0.5);
        QCOMPARE(_calibrated_refinement_score(0.4, std::nullopt), NEG_INF);
        // The plain quotient would be 0.4 / 0.05 = 8, a finite but hugely inflated score. A small
        // reference is refused for that reason; this test places the cut-off somewhere between
        // 0.05 and 0.8 without fixing it.
        QCOMPARE(_calibrated_refinement_score(0.4, 0.05), NEG_INF);
        // NaN needs its own case because each ordering comparison with it is false, so a plain
        // "below the minimum" check would let it through.
        QCOMPARE(_calibrated_refinement_score(0.4, std::numeric_limits<double>::quiet_NaN()), NEG_INF);
        QCOMPARE(_calibrated_refinement_score(std::numeric_limits<double>::infinity(), 0.9), NEG_INF);
    }

    // Only what the base query lacked is checked; a repeat of the base query checks everything.
    void evidence_components_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("refinement");
        QTest::addColumn<QStringList>("checked");
        // "coral" is already in the base query and drops out, which leaves "bleaching" as the one
        // word a passage must prove.
        QTest::newRow("new word") << "coral reefs" << "coral bleaching" << QStringList{"bleaching"};
        // Subtracting the base query leaves nothing here. An empty list would admit no passage at
        // all, so the full list is used instead.
        QTest::newRow("same query") << "coral reefs" << "coral reefs" << QStringList{"coral", "reefs"};
        QTest::newRow("all new") << "coral reefs" << "ocean warming" << QStringList{"ocean", "warming"};
    }
    void evidence_components()
    {
        QFETCH(QString, base);
        QFETCH(QString, refinement);
        QFETCH(QStringList, checked);
        // The order of the arguments matters: refinement first, base second. Swapped, the "new
        // word" row would yield "reefs", the word the refinement dropped, in place of "bleaching".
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

        // The score and evidence lists of a row's candidates must match the length of the
        // component list chosen here: one entry for `one`, two for `two` and `with_number`.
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
        // The full scores 0.1, 0.8, 0.85 and 0.9 have the median 0.825. Both p2 and p3 show a
        // derivation, but 0.1 is below the median and 0.85 above it. p0 has the best score and
        // still stays out, because it shows no anchor and does not stand out from the set.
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
        // The counterpart of the row above: p2 again shows the first component and lacks the
        // second. The missing one is a plain term this time, and its score of 0.5 stands well
        // clear of the 0.1 of the other two passages, so the model score may fill the gap.
        QTest::newRow("missing term with separated evidence")
            << std::vector{candidate(0, 0.2, {0.1, 0.1}, {K::NONE, K::NONE}),
                           candidate(1, 0.3, {0.1, 0.1}, {K::NONE, K::NONE}),
                           candidate(2, 0.99, {0.9, 0.5}, {K::EXACT, K::NONE})}
            << two << QStringList{"p2"};
        // A single passage: its 0.99 quantile is its median, so only an anchor admits it.
        QTest::newRow("single passage without anchor")
            << std::vector{candidate(0, 0.95, {0.95}, {K::NONE})} << one << QStringList{};
        // The full score equals the median of a set of one and stands out from nothing, so the
        // exact match alone carries the passage.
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
        // With no component to prove there is no ground for admission, whatever the full score.
        // The result is empty and not the whole set.
        QTest::newRow("no evidence components")
            << std::vector{candidate(0, 0.9, {}, {})} << std::vector<SemanticQueryComponent>{} << QStringList{};
        // The exact anchor would admit this passage under any finite score. The check for a finite
        // full score has to come first, or an unusable number would reach the ranking.
        QTest::newRow("non-finite full score")
            << std::vector{candidate(0, NEG_INF, {0.9}, {K::EXACT})} << one << QStringList{};
    }
    void admission()
    {
        QFETCH(std::vector<_RefinementCandidate>, candidates);
        QFETCH(std::vector<SemanticQueryComponent>, components);
        QFETCH(QStringList, admitted);
        // No row expects more than one passage, so this table says nothing about order;
        // ranking_and_tiers covers that.
        QCOMPARE(ids_of(_admit_refinement_candidates(candidates, components, "en")), admitted);
    }

    // Hard anchors rank by the full score, earlier stored passages slightly ahead; a passage in
    // another language is "related" and takes its language from the candidate.
    void ranking_and_tiers()
    {
        const std::vector<SemanticQueryComponent> one{term("bleaching")};
        // p1 and p2 are equal in all but their place in the stored set, so only the position term
        // can separate them. p3 has the highest full score and another language than the "en"
        // passed below.
        std::vector<_RefinementCandidate> set{candidate(0, 0.3, {0.3}, {K::EXACT}),
                                              candidate(1, 0.7, {0.3}, {K::EXACT}),
                                              candidate(2, 0.7, {0.3}, {K::EXACT}),
                                              candidate(3, 0.9, {0.3}, {K::EXACT}, QStringLiteral("de"))};
        // Emptied so that the "de" expected below can only have come from the candidate.
        set[3].result.passage_language.clear();
        set[1].base_score = -5.0; // a negative base score never lowers the rank
        const auto admitted = _admit_refinement_candidates(set, one, "en");
        QCOMPARE(ids_of(admitted), (QStringList{"p3", "p1", "p2", "p0"}));
        QCOMPARE(admitted[0].evidence_tier, QStringLiteral("related"));
        QCOMPARE(admitted[0].passage_language, QStringLiteral("de"));
        QCOMPARE(admitted[1].evidence_tier, QStringLiteral("direct"));
        // For p1 this is 0.54 + 0.238 + 0.02 = 0.798. The last term is the bonus for its place in
        // the set; a later place earns less, which puts p2 behind p1 at the same full score. The
        // base score of -5 leaves no trace in the sum.
        QCOMPARE(admitted[1].rank_score, 0.54 + 0.34 * 0.7 + 0.04 / 2.0);
    }

    // Covers the two kinds of key refinement relies on. The embedding key finds the kept vector of
    // a passage, and the generation ties a page cursor to one token, query and id filter.
    void identities_and_generations()
    {
        SemanticSearchResult with_id;
        with_id.passage_id = QStringLiteral("abc");
        // An existing passage id is used unchanged; a key is derived from the other fields only
        // when there is none.
        QCOMPARE(_refinement_embedding_key(with_id), QStringLiteral("abc"));

        SemanticSearchResult a;
        a.project_id = 1;
        a.source_id = 2;
        a.page_number = 3;
        a.row_id = 4;
        a.chunk_text = QStringLiteral("one text");
        // The two differ in text alone, so the text has to be part of the derived key. Without it,
        // a changed passage at the same place would be scored with the vector of the old text.
        SemanticSearchResult b = a;
        b.chunk_text = QStringLiteral("another text");
        QCOMPARE(_refinement_embedding_key(a).size(), 32);
        QVERIFY(_refinement_embedding_key(a) != _refinement_embedding_key(b));

        // No id filter (nullopt) and a filter listing ids must give different generations, or a
        // cursor from the filtered list would be accepted for the unfiltered one.
        const QString all = _refinement_generation("t", "heat", std::nullopt);
        const QString first = _refinement_generation("t", "heat", QStringList{"b", "a"});
        // The order of the ids does not change which passages pass, so it must not invalidate a
        // cursor either.
        QCOMPARE(first, _refinement_generation("t", "heat", QStringList{"a", "b"}));
        QVERIFY(first != all);
        QVERIFY(first != _refinement_generation("t", "heat", QStringList{"a"}));
        QVERIFY(all != _refinement_generation("t", "heat wave", std::nullopt));
        QVERIFY(all != _refinement_generation("u", "heat", std::nullopt));
        QCOMPARE(all.size(), 12);
    }

    // Answers that need no scoring: the set's state and the query decide.
    void outcomes_without_scoring()
    {
        const QString token = coral_set();
        // A working worker is handed to each call, so the count of zero checked below means the
        // answer was found before any embedding and not that embedding was impossible.
        auto worker = hashed_text_worker();
        // The expected token is optional because an empty token comes back as no token, while an
        // unknown one is echoed.
        struct Case {
            QString name;
            QString token;
            QString query;
            std::optional<QStringList> ids;
            std::optional<SemanticDiagnosticCode> diagnostic;
            QString recovery;
            std::optional<QString> answered_token;
        };
        const QString gone = QStringLiteral("0123456789abcdef0123456789abcdef");
        const std::vector<Case> cases{
            {"unknown token", gone, "coral bleaching", std::nullopt, SemanticDiagnosticCode::NO_RESULTS,
             "restart_search", gone},
            {"empty token", QString(), "coral bleaching", std::nullopt, SemanticDiagnosticCode::NO_RESULTS,
             "restart_search", std::nullopt},
            // The set is alive: one character must not make the window drop it.
            {"one character", token, QStringLiteral(" b\u00ad "), std::nullopt, SemanticDiagnosticCode::NO_RESULTS,
             "change_refinement", token},
            {"513 characters", token, QString(513, u'x'), std::nullopt, SemanticDiagnosticCode::NO_RESULTS,
             "change_refinement", token},
            {"ids matching nothing", token, "coral bleaching", QStringList{"nothing", ""},
             SemanticDiagnosticCode::NO_RESULTS, "change_refinement", token},
            {"empty id list", token, "coral bleaching", QStringList{}, SemanticDiagnosticCode::NO_RESULTS,
             "change_refinement", token},
        };
        for (const Case& c : cases) {
            // The arguments after the worker are the cancel callable, the progress callable and
            // the id filter. The two callables stay empty here.
            const SemanticSearchOutcome outcome =
                SemanticSearchService::refine_within_results(c.token, c.query, 50, std::nullopt, &worker, {}, {}, c.ids);
            // The case name is the failure message, since the loop would otherwise not show which
            // case failed.
            QVERIFY2(outcome.results.empty(), qPrintable(c.name));
            QVERIFY2(outcome.diagnostic == c.diagnostic, qPrintable(c.name));
            QVERIFY2(outcome.recovery_action == c.recovery, qPrintable(c.name));
            QVERIFY2(outcome.result_set_token == c.answered_token, qPrintable(c.name));
            QCOMPARE(outcome.total_direct_count, 0);
            QCOMPARE(outcome.result_mode, SemanticResultMode::ALL_DIRECT);
        }
        QCOMPARE(worker.embed_calls.load(), 0);
        // The set survived every refusal and still pages.
        QCOMPARE(SemanticSearchService::show_result_set(token).results.size(), std::size_t(CORAL_TEXTS.size()));

        // The stored model code does not match the worker's. Vectors of two models cannot be
        // compared, so the set is refused before anything is embedded, and a new search is the way
        // out.
        const QString foreign = coral_set(QStringLiteral("coral reefs"), QStringLiteral("OLD_MODEL"));
        const SemanticSearchOutcome mismatch =
            SemanticSearchService::refine_within_results(foreign, QStringLiteral("coral bleaching"), 50, {}, &worker);
        QCOMPARE(mismatch.diagnostic, std::optional(SemanticDiagnosticCode::MODEL_MISMATCH));
        QCOMPARE(mismatch.recovery_action, QStringLiteral("restart_search"));
        QCOMPARE(mismatch.result_set_token, std::optional(foreign));
        QCOMPARE(worker.embed_calls.load(), 0);
    }

    // The visible anchor of what the refinement adds decides; the base query's own words do not.
    void refines_by_visible_components()
    {
        auto worker = hashed_text_worker();
        // All three refinements below use this one token. Each starts from the whole stored set
        // and not from the previous answer: p1 and p2 are dropped by the first refinement and come
        // back in the second.
        const QString token = coral_set();
        const SemanticSearchOutcome bleaching =
            SemanticSearchService::refine_within_results(token, QStringLiteral("coral bleaching"), 50, {}, &worker);
        // "coral" is in the base query and so is not checked, which is why p1 and p2 do not
        // qualify by showing it.
        QCOMPARE(ids_of(bleaching.results), QStringList{"p0"});
        QCOMPARE(bleaching.total_direct_count, 1);
        QVERIFY(!bleaching.diagnostic);
        QCOMPARE(bleaching.result_set_token, std::optional(token));
        QCOMPARE(bleaching.model_code, QStringLiteral("E5L_QINT8"));
        QCOMPARE(bleaching.model_revision, QStringLiteral("r1"));

        // The same words as the base query: every component is checked, so only the passages that
        // show both words stay, the one that shows a single word goes.
        const SemanticSearchOutcome same =
            SemanticSearchService::refine_within_results(token, QStringLiteral("coral reefs"), 50, {}, &worker);
        // Sorted because the order rests on scores of hashed vectors, which the test does not want
        // to pin down.
        QStringList same_ids = ids_of(same.results);
        same_ids.sort();
        QCOMPARE(same_ids, (QStringList{"p1", "p2"}));

        // Nothing kept: an empty page that asks for other words, not for a new search.
        const SemanticSearchOutcome none =
            SemanticSearchService::refine_within_results(token, QStringLiteral("volcanic ash"), 50, {}, &worker);
        // None of the passages shows either word, and no score stands out enough to replace a
        // visible match.
        QVERIFY(none.results.empty());
        QCOMPARE(none.diagnostic, std::optional(SemanticDiagnosticCode::NO_RESULTS));
        QCOMPARE(none.recovery_action, QStringLiteral("change_refinement"));
    }

    // Passages are embedded once per set; a later refinement embeds only its own query surfaces.
    void passage_embeddings_are_kept_in_the_set()
    {
        auto worker = hashed_text_worker();
        const QString token = coral_set();
        std::vector<std::tuple<QString, int, int, QString>> reports;
        const auto progress = [&](const QString& stage, int current, int total, const QString& detail) {
            reports.emplace_back(stage, current, total, detail);
        };
        SemanticSearchService::refine_within_results(token, QStringLiteral("coral bleaching"), 50, {}, &worker, {},
                                                     progress);
        // Sorted because the order in which passages reach the worker is not part of the contract.
        // That each one arrives exactly once is.
        QStringList first = chunk_texts_embedded(worker);
        first.sort();
        QStringList all = CORAL_TEXTS;
        all.sort();
        QCOMPARE(first, all);
        // Four passages give a single report that is already complete, 4 of 4.
        QCOMPARE(reports, (std::vector<std::tuple<QString, int, int, QString>>{
                              {"refine", 4, 4, "semantic_refining"}}));
        // The vector of the base query is kept beside those of the passages, so a later refinement
        // can reuse it.
        QVERIFY(SemanticSearchService::_result_session(token)->base_query_embedding.has_value());

        // Marks the end of the first refinement; calls from this index on belong to the second.
        const std::size_t before = worker.calls.size();
        const SemanticSearchOutcome again =
            SemanticSearchService::refine_within_results(token, QStringLiteral("marine heat"), 50, {}, &worker);
        QVERIFY(chunk_texts_embedded(worker, before).isEmpty());
        QCOMPARE(ids_of(again.results), QStringList{"p0"});
        // Query calls are held to 16 texts and the others to REFINEMENT_SURFACE_BATCH, so one
        // request cannot grow with the length of the query.
        for (std::size_t i = before; i < worker.calls.size(); ++i)
            QVERIFY(worker.calls[i].texts.size() <= (worker.calls[i].query ? 16 : REFINEMENT_SURFACE_BATCH));

        // A new set of the same passages starts with nothing kept.
        const QString fresh = coral_set();
        const std::size_t fresh_from = worker.calls.size();
        SemanticSearchService::refine_within_results(fresh, QStringLiteral("marine heat"), 50, {}, &worker);
        // The passages have the same ids and texts as before, yet all four are embedded again.
        // Kept vectors belong to the token and are not shared between sets.
        QCOMPARE(chunk_texts_embedded(worker, fresh_from).size(), CORAL_TEXTS.size());
    }

    // Pages of one refinement share a generation; another id filter reads the cursor as the start.
    void paging_and_id_filters()
    {
        auto worker = hashed_text_worker();
        const QString token = coral_set();
        // The base query already contains "coral", so nothing new is left and the word itself is
        // checked. It is visible in p0, p1 and p2, hence the total of 3 below.
        const QString query = QStringLiteral("coral");
        const SemanticSearchOutcome first =
            SemanticSearchService::refine_within_results(token, query, 1, {}, &worker);
        QCOMPARE(first.total_direct_count, 3);
        QCOMPARE(first.results.size(), std::size_t(1));
        QVERIFY(first.has_more);
        QVERIFY(first.next_cursor.has_value());
        const SemanticSearchOutcome second =
            SemanticSearchService::refine_within_results(token, query, 1, first.next_cursor, &worker);
        QCOMPARE(second.results.size(), std::size_t(1));
        QVERIFY(ids_of(second.results) != ids_of(first.results));

        const QStringList ab{"p0", "p1", "p2"};
        // The blank id counts for nothing, so this filter names two passages and the total below
        // is 2.
        const QStringList ba{"p1", "p2", ""};
        const SemanticSearchOutcome filtered =
            SemanticSearchService::refine_within_results(token, query, 1, {}, &worker, {}, {}, ab);
        QVERIFY(filtered.next_cursor.has_value());
        // Both cursors point behind a first page of one result. They differ because the id filter
        // is part of the generation.
        QVERIFY(filtered.next_cursor != first.next_cursor);
        // The cursor belongs to the filter `ab` but is sent with `ba`. Its generation does not
        // match, so the answer must equal a call without a cursor, which the next call supplies
        // for comparison.
        const SemanticSearchOutcome other =
            SemanticSearchService::refine_within_results(token, query, 1, filtered.next_cursor, &worker, {}, {}, ba);
        const SemanticSearchOutcome other_start =
            SemanticSearchService::refine_within_results(token, query, 1, {}, &worker, {}, {}, ba);
        QCOMPARE(ids_of(other.results), ids_of(other_start.results));
        QCOMPARE(other.total_direct_count, 2);

        // Page sizes are held between 1 and 5000; a cursor past the end gives the empty page.
        QCOMPARE(SemanticSearchService::refine_within_results(token, query, 0, {}, &worker).results.size(),
                 std::size_t(1));
        QCOMPARE(SemanticSearchService::refine_within_results(token, query, 100000, {}, &worker).results.size(),
                 std::size_t(3));
        // The generation is the right one, so the cursor is accepted and its position 9 is used
        // although there are only 3 matches. With a wrong generation it would be read as the start
        // and return p0, p1 or p2.
        const QString beyond = _semantic_cursor(9, _refinement_generation(token, query, std::nullopt));
        const SemanticSearchOutcome past = SemanticSearchService::refine_within_results(token, query, 1, beyond, &worker);
        QVERIFY(past.results.empty());
        QVERIFY(!past.has_more);
        QCOMPARE(past.recovery_action, QStringLiteral("change_refinement"));
    }

    void cancellation()
    {
        const QString token = coral_set();
        const QString message = QStringLiteral("Semantic refinement was cancelled.");
        const auto error_of = [&](ScriptedSemanticWorker& worker, const CancelCallback& cancel) {
            try {
                SemanticSearchService::refine_within_results(token, QStringLiteral("coral bleaching"), 50, {}, &worker,
                                                             cancel);
            } catch (const SemanticSearchCancelled& cancelled) {
                return cancelled.message();
            }
            return QStringLiteral("<none>");
        };
        auto worker = hashed_text_worker();
        // A cancel that is already set must stop the work before the first embedding call.
        QCOMPARE(error_of(worker, [] { return true; }), message);
        QCOMPARE(worker.embed_calls.load(), 0);

        // The user cancels while the worker embeds the passages.
        ScriptedSemanticWorker busy([](const QStringList& texts, bool query) -> std::vector<EmbeddingVector> {
            // Throws only for the call that carries the passages, so query calls still succeed.
            // The worker's own exception type must not reach the caller: the service turns it into
            // SemanticSearchCancelled.
            if (!query && texts.contains(CORAL_TEXTS[0]))
                throw SemanticWorkerCancelled();
            std::vector<EmbeddingVector> out;
            for (const QString& text : texts)
                out.push_back(hashed_text_vector(text));
            return out;
        });
        // No cancel callable is passed, so the cancellation can only have come from the worker.
        QCOMPARE(error_of(busy, {}), message);

        // A cancel noticed right after the passages were embedded.
        auto late = hashed_text_worker();
        // The callable turns true once the worker has recorded a passage text. This relies on the
        // two runs above having left no passage vectors in the set; otherwise nothing would be
        // embedded and the callable would stay false.
        QCOMPARE(error_of(late, [&late] { return !chunk_texts_embedded(late).isEmpty(); }), message);
    }

    void inconsistent_embeddings()
    {
        const QString token = coral_set();
        // Leaves out the vector of the first text, so n texts get n - 1 vectors. Pairing them by
        // position would give each text its neighbour's vector, so the counts must be compared
        // first.
        ScriptedSemanticWorker short_answers([](const QStringList& texts, bool) {
            std::vector<EmbeddingVector> out;
            for (qsizetype i = 1; i < texts.size(); ++i)
                out.push_back(hashed_text_vector(texts[i]));
            return out;
        });
        try {
            SemanticSearchService::refine_within_results(token, QStringLiteral("coral bleaching"), 50, {},
                                                         &short_answers);
            QFAIL("no error");
        } catch (const SemanticSearchCancelled&) {
            // A cancellation is caught before the general error handler, so that a wrong exception
            // type cannot pass as the expected error.
            QFAIL("cancelled");
        } catch (const SemanticSearchError& error) {
            QCOMPARE(error.message(), QStringLiteral("Semantic refinement returned inconsistent embeddings."));
        }
    }
};

// Supplies a main without a GUI application. The generated moc file has to be included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSemanticRefinement)
#include "test_semantic_refinement.moc"
