/*
 * Runs whole searches through real worker processes over three one-sentence PDFs. initTestCase
 * makes the storage, models, sources and index once, and the slots then only read that shared
 * project, so they do not depend on each other. They check what is shown, which counters are set,
 * that a given client stays open, and that query text keeps out of the log. KillableClient passes
 * its requests on to the real client but can have the process killed during one chosen query
 * embedding.
 */
#include "app_paths.h"
#include "core/log.h"
#include "core/manager_test_support.h"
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
#include "support/worker_interrupts.h"

#include <QTemporaryDir>
#include <QTest>

#include <thread>

#include <unistd.h>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

const QString E5 = QStringLiteral("E5L_QINT8");

// A real client that can have its process killed inside the query embedding of a search.
class KillableClient : public SemanticWorkerClient {
public:
    KillableClient() : SemanticWorkerClient(SemanticModelCode::E5L_QINT8) {}

    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override
    {
        // Fires only for a query request made of exactly the armed text and only while a process
        // runs. Passage batches and other queries pass through unchanged.
        if (kill_on_query_text && query && texts == QStringList{*kill_on_query_text} && worker_pid() > 0) {
            // Disarmed before the request goes out, so the kill happens once even if the same text
            // is embedded again.
            kill_on_query_text.reset();
            killed = worker_pid();
            // The helper thread is started before the request below, since embed blocks until the
            // answer or the failure arrives.
            killer = kill_during_next_request(killed);
        }
        return SemanticWorkerClient::embed(texts, query);
    }

    std::optional<QString> kill_on_query_text;
    // Stays 0 until the kill is armed against a real process, which lets the test prove that this
    // path was taken.
    qint64 killed = 0;
    // Must be joined before the client is destroyed, because destroying a joinable std::thread
    // ends the program.
    std::thread killer;
};

} // namespace

// Whole runs against an index the builder made with the tiny model, through real worker processes.
class TestSemanticSearchRoad : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the PDFs for the life of the test object, since the database rows keep their paths.
    QTemporaryDir _files;
    QTemporaryDir _power;
    // Makes file names and titles unique: the first source is s1.pdf with the title "Source 1".
    int _counter = 0;
    qint64 _project = 0;

    void add_source(qint64 project, const QString& body)
    {
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        make_pdf(path, body);
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
            {path, QStringLiteral("Source %1").arg(_counter)});
        execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                       {project, source});
    }

private Q_SLOTS:
    // Runs once before the other slots. The schema must exist before any insert, the models and
    // worker program before the builder starts, and the sources before the index is built from
    // them.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        // The directory "none" is never created, so the power state of the machine running the
        // tests does not enter into the runs.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        _project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('P')"));
        add_source(_project, QStringLiteral("Sea walls protect the harbour from storm surges."));
        add_source(_project, QStringLiteral("Emission limits for ships were tightened last year."));
        add_source(_project, QStringLiteral("Die Deiche schützen den Hafen vor Sturmfluten."));
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        const Json manifest = SemanticIndexManager::build_project(_project, E5, &builder);
        builder.close();
        // Three sources of one sentence each give at least three chunks; the exact number is left
        // open.
        QVERIFY(manifest["chunk_count"].get<qint64>() >= 3);
        SemanticStateService::enable_project(_project, E5);
    }

    // The root is a process-wide setting, so it is put back to empty at the end.
    void cleanupTestCase() { power_status::set_power_supply_root({}); }

    // A run with a given client and one that starts its own both finish normally and report once.
    void whole_runs_finish_normally_data()
    {
        QTest::addColumn<bool>("given_worker");
        QTest::newRow("given client") << true;
        QTest::newRow("own client") << false;
    }
    void whole_runs_finish_normally()
    {
        QFETCH(bool, given_worker);
        LogCapture log;
        SemanticWorkerClient client(SemanticModelCode::E5L_QINT8);
        int completions = 0;
        SemanticSearchCounters counters;
        SemanticSearchRunOptions options;
        // With a null worker the run has to start a client of its own.
        options.worker = given_worker ? &client : nullptr;
        options.diagnostics = &counters;
        options.progress = [&](const QString& stage, int current, int, const QString&) {
            // The comparison adds 1 only for a "search" report at 100, so a run that reports its
            // end twice gives 2.
            completions += stage == u"search" && current == 100;
        };
        const auto results =
            SemanticSearchService::_search_results(_project, QStringLiteral("walls protect the harbour"), options);
        QCOMPARE(completions, 1);
        // The sentence holding the query's words is shown as a direct match; the others are not.
        QCOMPARE(results.size(), std::size_t(1));
        QCOMPARE(results.front().chunk_text, QStringLiteral("Sea walls protect the harbour from storm surges."));
        QCOMPARE(results.front().evidence_tier, QStringLiteral("direct"));
        QVERIFY(results.front().passage_anchor.has_value());
        // Compared with a filled optional, so a counter that was never set fails just like a wrong
        // number.
        QCOMPARE(counters.accepted_passages, std::optional<int>(1));
        QVERIFY2(counters.resolved_query_language.has_value(), qPrintable(log.lines.join(u'|')));
        QVERIFY(counters.lexical_passages.value_or(0) >= 1);
        QVERIFY(counters.candidate_sources.value_or(0) >= 1);
        if (given_worker)
            QVERIFY(client.worker_pid() > 0);  // a given worker stays open
        client.close();
        // "harbour" stands in both the query and the passage, "sea walls" only in the passage, so
        // the two checks cover query text and index text.
        QVERIFY(!log.mentions(QStringLiteral("harbour")));
        QVERIFY(!log.mentions(QStringLiteral("sea walls")));
    }

    // What a query asks for decides what is shown: the requested side of a contrast, nothing for a
    // topic the project does not hold.
    void shown_passages_follow_the_query_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("shown");
        // The sentence on emissions must stay out although the query names its topic, because the
        // query names it only to exclude it.
        QTest::newRow("contrast") << QStringLiteral("not emissions but sea walls")
                                  << QStringList{QStringLiteral("Sea walls protect the harbour from storm surges.")};
        QTest::newRow("absent topic") << QStringLiteral("volcanic ash layers in glacier ice cores") << QStringList{};
    }
    void shown_passages_follow_the_query()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, shown);
        SemanticWorkerClient client(SemanticModelCode::E5L_QINT8);
        SemanticSearchCounters counters;
        const auto results =
            SemanticSearchService::_search_results(_project, query, {.worker = &client, .diagnostics = &counters});
        client.close();
        QStringList texts;
        for (const SemanticSearchResult& result : results)
            texts << result.chunk_text;
        QCOMPARE(texts, shown);
        // A counter left unset counts as 0 here, so the absent topic may end before or after
        // passages are judged.
        QCOMPARE(counters.accepted_passages.value_or(0), int(shown.size()));
    }

    // A worker killed inside a request makes the run raise the worker's error, without query text
    // in the log.
    void killed_worker_fails_the_run()
    {
        LogCapture log;
        KillableClient client;
        // Without this start worker_pid() could still be 0 when the query is embedded, and the
        // kill would not be armed.
        client.health();  // start the process before the run
        client.kill_on_query_text = QStringLiteral("walls protect the harbour");
        QString failure;
        try {
            SemanticSearchService::_search_results(_project, QStringLiteral("walls protect the harbour"),
                                                   {.worker = &client});
        } catch (const SemanticSearchError& error) {
            // The prefix keeps the two error kinds apart: a search error can no longer begin with
            // the worker's message checked below.
            failure = QStringLiteral("search error: ") + error.message();
        } catch (const SemanticWorkerError& error) {
            failure = error.message();
        }
        // Joined before the first QVERIFY, which may leave the slot and destroy the client with
        // its thread.
        if (client.killer.joinable())
            client.killer.join();
        QVERIFY(client.killed > 0);
        // Only the beginning is compared, so the worker error may add details after it.
        QVERIFY2(failure.startsWith(QStringLiteral("Semantic worker stopped unexpectedly.")), qPrintable(failure));
        client.close();
        QVERIFY(!log.mentions(QStringLiteral("harbour")));
    }
};

QTEST_MAIN(TestSemanticSearchRoad)
#include "test_semantic_search_road.moc"
