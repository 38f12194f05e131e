/*
 * Checks the refinement of a stored search result set, first the list filter by itself and then a
 * whole run against a scripted worker. The helpers store four short texts in the search service
 * and get back a token, which the request carries together with base keys and passage ids. The
 * base keys are written by hand in the form that key_of() produces, so a change to one must be
 * made in the other. Stored sets live in the service and not in the test object, which is why a
 * request needs a fresh token after it has been pointed elsewhere.
 */
#include "ui/components/semantic_search_refinement.h"

#include "core/semantic_search/semantic_search_service.h"
#include "support/scripted_semantic_worker.h"

#include <QTest>

#include <cmath>

using namespace velmoran;
using namespace velmoran::semantic_search;
using velmoran::test::hashed_text_vector;
using velmoran::test::hashed_text_worker;
using velmoran::test::ScriptedSemanticWorker;

namespace {

// The position i in this list becomes row i, source 10 + i and passage "p" + i in coral_set(), so
// reordering the texts changes which of them the base keys 7/p1 and 7/p3 select.
const QStringList CORAL_TEXTS{
    QStringLiteral("Coral bleaching follows marine heat waves in shallow lagoons."),
    QStringLiteral("Coral reefs shelter many fish species along the coast."),
    QStringLiteral("Mangrove roots trap sediment and protect coral reefs from storms."),
    QStringLiteral("Coral spawning is timed by the moon over warm coral reefs."),
};

// Stores the four texts as a finished result set and returns its token, without running a search.
// project_id is not filled in here, which lets over_a_stored_set() see that the records take it
// from the request.
QString coral_set()
{
    std::vector<SemanticSearchResult> results;
    for (int i = 0; i < CORAL_TEXTS.size(); ++i) {
        SemanticSearchResult r;
        r.chunk_text = CORAL_TEXTS[i];
        r.row_id = i;
        r.source_id = 10 + i;
        r.page_number = 0;
        r.passage_id = QStringLiteral("p%1").arg(i);
        r.passage_language = QStringLiteral("en");
        results.push_back(r);
    }
    return SemanticSearchService::_remember_result_set(results, QStringLiteral("E5L_QINT8"), QStringLiteral("r1"),
                                                       QStringLiteral("en"), {}, std::nullopt,
                                                       QStringLiteral("coral reefs"));
}

// Project 7 and passage p1 give "7/p1", so equal passage ids in two projects stay apart.
QString key_of(const QVariantMap& record)
{
    return record.value(QStringLiteral("project_id")).toString() + QLatin1Char('/')
           + record.value(QStringLiteral("passage_id")).toString();
}

QStringList passages(const QVariantList& records)
{
    QStringList ids;
    for (const QVariant& record : records)
        ids << record.toMap().value(QStringLiteral("passage_id")).toString();
    return ids;
}

QVariantMap rec(const QString& passage, const QString& text = {})
{
    return {{QStringLiteral("project_id"), 7}, {QStringLiteral("passage_id"), passage}, {QStringLiteral("chunk_text"), text}};
}

} // namespace

class TestSemanticSearchRefinement : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Only base keys survive, each once at its first place, carrying its last record.
    void refined_list()
    {
        const QSet<QString> base{QStringLiteral("7/a"), QStringLiteral("7/b"), QStringLiteral("7/c")};
        const QVariantList records{rec("b", "first b"), rec("x"), rec("a"), rec("b", "second b"), rec("c")};
        const QVariantList refined = semantic_refined_results(records, base, key_of);
        QCOMPARE(passages(refined), (QStringList{"b", "a", "c"}));
        QCOMPARE(refined.first().toMap().value("chunk_text").toString(), QStringLiteral("second b"));
        // An empty base set leaves nothing over; it does not mean "no restriction".
        QVERIFY(semantic_refined_results(records, {}, key_of).isEmpty());
    }

    // Through a stored set: the answer stays inside the base keys, records take the window's
    // project, and the query travels back; an unknown set answers as expired.
    void over_a_stored_set()
    {
        auto worker = hashed_text_worker();
        SemanticRefinementRequest request;
        request.result_set_token = coral_set();
        request.query = QStringLiteral("coral reefs");
        request.project_id = 7;
        request.key_of = key_of;
        // All four passages are offered but only p1 and p3 are allowed, so a record for p0 or p2
        // would fail the loop below.
        request.base_keys = {QStringLiteral("7/p1"), QStringLiteral("7/p3")};
        request.passage_ids = {QStringLiteral("p0"), QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")};
        QList<QString> stages;
        const QVariantMap payload = run_semantic_refinement(
            request, &worker, [] { return false; },
            [&stages](const QString& stage, int, int, const QString&) { stages << stage; });
        QCOMPARE(payload.value("refinement_query").toString(), QStringLiteral("coral reefs"));
        const QVariantList results = payload.value("refinement_results").toList();
        // Without this check the loop would also pass on an empty list.
        QVERIFY(!results.isEmpty());
        for (const QVariant& record : results) {
            QCOMPARE(record.toMap().value("project_id").toLongLong(), 7);
            QVERIFY(request.base_keys.contains(key_of(record.toMap())));
        }
        QVERIFY(!payload.contains("refinement_session_expired"));

        // No set was stored under this token. Comparing the whole map shows that the answer holds
        // the expiry flag alone, with no query or results beside it.
        request.result_set_token = QStringLiteral("0123456789abcdef0123456789abcdef");
        const QVariantMap expired = run_semantic_refinement(request, &worker, {}, {});
        QCOMPARE(expired, (QVariantMap{{QStringLiteral("refinement_session_expired"), true}}));

        // A cancel reaches the search thread as the service's cancellation.
        request.result_set_token = coral_set();
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled,
                                 run_semantic_refinement(request, &worker, [] { return true; }, {}));
    }
};

QTEST_GUILESS_MAIN(TestSemanticSearchRefinement)
#include "test_semantic_search_refinement.moc"
