/*
 * Indexes four small PDF files in English and German with a concept model and checks what whole
 * searches over them return. initTestCase() prepares the database, the model and the worker
 * program, builds the index and then enables the project. The tests all search that one project,
 * so a new source can change the results that several of them expect. Each search starts from its
 * own worker client and closes it before the results are checked. Two tests are driven by tables
 * of queries; the other two look closely at the evidence behind single results.
 */
#include "app_paths.h"
#include "core/log.h"
#include "core/manager_test_support.h"
#include "core/semantic_language_alignment.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/log_capture.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "support/pdf_fixtures.h"

#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

// The model's name as the index manager and the state service take it. The worker clients take the
// enum value SemanticModelCode::E5L_QINT8 instead, and both have to mean the same model.
const QString E5 = QStringLiteral("E5L_QINT8");

} // namespace

// Whole searches through real worker processes of the concept model, whose vectors let a word
// meet its translation and keep unrelated words apart, over an index the builder made.
class TestSemanticConceptRoad : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the PDF files for the whole run, since the rows in `sources` keep their paths.
    QTemporaryDir _files;
    // Stays empty; only the path of a missing entry in it is used.
    QTemporaryDir _power;
    int _counter = 0;
    qint64 _project = 0;

    // The outer list holds the pages and each inner list the lines of one page. The project must
    // already exist, because the link row needs its id.
    void add_source(qint64 project, const QList<QStringList>& pages)
    {
        // The counter gives each file its own name and the matching title: the first is s1.pdf
        // with "Source 1".
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        make_pdf_lines(path, pages);
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
            {path, QStringLiteral("Source %1").arg(_counter)});
        // The link comes second because it needs the id that the first insert returned.
        execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                       {project, source});
    }

    std::vector<SemanticSearchResult> search(const QString& query, SemanticSearchCounters* counters = nullptr)
    {
        SemanticWorkerClient client(SemanticModelCode::E5L_QINT8);
        // The client is handed in, so the search runs through a worker that this helper owns and
        // can close. Counters are optional, and a null pointer means that the caller wants none.
        auto results = SemanticSearchService::_search_results(_project, query, {.worker = &client, .diagnostics = counters});
        client.close();
        return results;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failed check in initTestCase() makes Qt Test skip the test functions, so they do not
        // run against a half-built project.
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        // Points at a folder that is never created, so the power supplies of the machine running
        // the test do not influence the result.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        // The model and the worker program have to be in place before the first client is made
        // below.
        install_concept_semantic_model(get_paths());
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        _project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
        // The first and third files say the same thing in English and German, which gives the
        // searches a translation to find. The second is about another topic.
        add_source(_project, {{QStringLiteral("Sea walls protect the harbour from storm surges.")}});
        add_source(_project, {{QStringLiteral("Emission limits for ships were tightened last year.")}});
        add_source(_project, {{QStringLiteral("Die Deiche schützen den Hafen vor Sturmfluten.")}});
        // A German report whose first page also prints its English abstract.
        add_source(_project, {{QStringLiteral("Die Abtragung der Küste wurde im Bericht untersucht."),
                               QStringLiteral("Abstract: the report measured coastal erosion.")},
                              {QStringLiteral("Schiffe und Emissionen im Hafen.")}});
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        const Json manifest = SemanticIndexManager::build_project(_project, E5, &builder);
        // Closed before the check below, because a failing QVERIFY returns at once and would skip
        // this call.
        builder.close();
        // A lower bound only, so the test does not depend on exactly how the pages are cut into
        // chunks.
        QVERIFY(manifest["chunk_count"].get<qint64>() >= 3);
        // Comes after the build, so the project is enabled with an index already there.
        SemanticStateService::enable_project(_project, E5);
    }

    // The root is a setting outside this object, so it is put back to empty instead of being left
    // on a folder about to be deleted.
    void cleanupTestCase() { power_status::set_power_supply_root({}); }

    // The model itself: a word meets its translation once the language centres are removed,
    // unrelated words stay apart, and the language of a query is read from its words.
    void concept_vectors_meet_across_languages_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<QString>("passage_language");
        QTest::addColumn<bool>("related");
        // The bare "de" fits the QString column because Qt Test stores a plain C string as a
        // QString.
        QTest::newRow("translation") << QStringLiteral("harbour") << QStringLiteral("Der Hafen ist voll.") << "de" << true;
        QTest::newRow("same language") << QStringLiteral("harbour") << QStringLiteral("The harbour is full.") << "en" << true;
        QTest::newRow("unrelated") << QStringLiteral("harbour") << QStringLiteral("Emission limits for ships.") << "en"
                                   << false;
        QTest::newRow("unrelated translation") << QStringLiteral("sea walls")
                                               << QStringLiteral("Die Emissionen der Schiffe.") << "de" << false;
    }
    void concept_vectors_meet_across_languages()
    {
        QFETCH(QString, query);
        QFETCH(QString, passage);
        QFETCH(QString, passage_language);
        QFETCH(bool, related);
        SemanticWorkerClient client(SemanticModelCode::E5L_QINT8);
        // The centres come from the same client that embeds the texts, so both belong to one
        // model.
        const auto centers = get_language_centers(client);
        const QueryLanguageEvidence evidence = query_language_evidence(query, client);
        // Holds for every row because all the queries are English; a row with a German query would
        // need an expected language of its own.
        QCOMPARE(evidence.language, QStringLiteral("en"));
        QVERIFY(evidence.strong);
        // The query is embedded with true and the passage with false. The same flags go to the
        // centring step below, so each vector is centred in the role in which it was embedded.
        const auto q = client.embed({query}, true).front();
        const auto p = client.embed({passage}, false).front();
        client.close();
        // Both vectors have length one after normalising, so their dot product is the cosine of
        // the angle between them.
        const double similarity
            = exact_dot(center_and_l2_normalize_embedding({q.begin(), q.end()}, QStringLiteral("en"), *centers, true),
                        center_and_l2_normalize_embedding({p.begin(), p.end()}, passage_language, *centers, false));
        // The two limits leave a gap on purpose: 0.5 fails for a related pair and for an unrelated
        // one, so a model that separates them poorly is noticed either way.
        QVERIFY2(related ? similarity > 0.8 : similarity < 0.3, qPrintable(QString::number(similarity)));
        QVERIFY(centers->pair_calibration(QStringLiteral("en"), QStringLiteral("de")) > 0.9);
    }

    // What is shown for a query, and as what, through the whole pipeline.
    void shown_passages_follow_the_meaning_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("shown");  // "<tier>: <chunk text>", in result order
        // These texts must equal the indexed lines letter for letter, since the results are
        // compared as whole strings.
        const QString walls = QStringLiteral("Sea walls protect the harbour from storm surges.");
        const QString deiche = QStringLiteral("Die Deiche schützen den Hafen vor Sturmfluten.");
        QTest::newRow("same-language sentence")
            << QStringLiteral("walls protect the harbour") << QStringList{QStringLiteral("direct: ") + walls};
        // The sentence in the query's own language comes first as direct, and its translation
        // follows as related.
        QTest::newRow("translated query")
            << QStringLiteral("Deiche Hafen") << QStringList{QStringLiteral("direct: ") + deiche, QStringLiteral("related: ") + walls};
        // The sentence about emissions must stay out although the query names the word, because
        // the query rules it out.
        QTest::newRow("contrast") << QStringLiteral("not emissions but sea walls")
                                  << QStringList{QStringLiteral("direct: ") + walls, QStringLiteral("related: ") + deiche};
        QTest::newRow("absent topic") << QStringLiteral("volcanic ash layers in glacier ice cores") << QStringList{};
    }
    void shown_passages_follow_the_meaning()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, shown);
        // Made before the search so that it sees what the search logs.
        LogCapture log;
        SemanticSearchCounters counters;
        const auto results = search(query, &counters);
        QStringList texts;
        for (const SemanticSearchResult& result : results)
            texts << result.evidence_tier + QStringLiteral(": ") + result.chunk_text;
        // Compares the order as well as the content, so a right set of passages in the wrong order
        // fails.
        QCOMPARE(texts, shown);
        // For the row without results, an unset counter and a counter of 0 both pass.
        QCOMPARE(counters.accepted_passages.value_or(0), int(shown.size()));
        for (const SemanticSearchResult& result : results) {
            if (result.evidence_tier != u"direct")
                continue;
            // A direct card shows the sentence that holds the query's words and anchors it.
            QVERIFY(result.passage_anchor.has_value());
            // A missing key reads as an empty string and so fails the comparison with a clear
            // message.
            QCOMPARE(QString::fromStdString(result.passage_anchor->value("normalized_text", std::string())),
                     result.chunk_text);
        }
        // The words of a query must not reach the log. Words of up to three letters are passed
        // over, as they could turn up in a log line by chance: for "walls protect the harbour" the
        // loop checks three words and leaves out "the".
        for (const QString& word : query.split(u' '))
            if (word.size() > 3)
                QVERIFY2(!log.mentions(word), qPrintable(word));
    }

    // A German query of two terms finds the German sentence literally; the English abstract on
    // its page, which holds none of the query's words, is shown as a validated companion.
    void abstract_on_the_anchor_page_is_a_companion()
    {
        const QString abstract = QStringLiteral("Abstract: the report measured coastal erosion.");
        const auto results = search(QStringLiteral("Abtragung Küste"));
        QStringList shown;
        for (const SemanticSearchResult& result : results) {
            shown << result.evidence_tier + QStringLiteral(": ") + result.chunk_text;
            if (result.chunk_text != abstract)
                continue;
            // These checks run only if the abstract is shown; the comparison of the whole list
            // after the loop fails if it is not.
            QVERIFY(result.evidence.has_value());
            QVERIFY(result.evidence->independent_semantic);
            // This tier is a number inside the evidence, while result.evidence_tier is the text
            // shown with the card.
            QVERIFY(result.evidence->evidence_tier >= 1);
            QCOMPARE(result.evidence->passage_text, abstract);
        }
        // Sorting makes the test independent of the result order; "direct" sorts before "related",
        // as in the expected list.
        shown.sort();
        QCOMPARE(shown, (QStringList{QStringLiteral("direct: Die Abtragung der Küste wurde im Bericht untersucht."),
                                     QStringLiteral("related: ") + abstract}));
    }

    // A sentence in another language than a one-word query's is shown only as an atomic anchor.
    void one_word_query_shows_other_language_only_as_atomic_anchor()
    {
        const auto results = search(QStringLiteral("harbour"));
        // Counts the German sentence so that the checks in the loop cannot pass by never running.
        // The final comparison also rejects a sentence shown twice.
        int german = 0;
        for (const SemanticSearchResult& result : results) {
            if (result.chunk_text.startsWith(u"Die Deiche")) {
                ++german;
                QVERIFY(result.evidence.has_value());
                QVERIFY(result.evidence->atomic_anchor);
                QCOMPARE(result.evidence_tier, QStringLiteral("related"));
            }
        }
        QCOMPARE(german, 1);
    }
};

// The .moc file is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestSemanticConceptRoad)
#include "test_semantic_concept_road.moc"
