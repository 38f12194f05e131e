/*
 * Checks how a search over several projects is split into one search per project and merged into
 * one ranked answer, with its omissions, stored result set, cache and paging. The setup builds six
 * projects once, in a fixed order, and the tests share them. Some tests run the real search
 * against a real worker process; others swap the per-project search for canned answers, so that
 * ranks and counts can be worked out by hand. Cached results are dropped before each test, because
 * several tests send the same request and expect it to be searched afresh.
 */
#include "app_paths.h"
#include "core/log.h"
#include "core/manager_test_support.h"
#include "core/semantic_scope.h"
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

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;
namespace ss = velmoran::semantic_search;
using ss::SemanticDiagnosticCode;
using ss::SemanticResultMode;
using ss::SemanticSearchOutcome;
using ss::SemanticSearchResult;
using ss::SemanticSearchService;

namespace {

// The model named in the requests built by request(). Projects enabled on it can be searched,
// while one enabled on BGE is left out as different_model.
const QString E5 = QStringLiteral("E5L_QINT8");
const QString BGE = QStringLiteral("BGEM3_FP32");
// Its words occur in one sentence of Harbour and in the one of Docks, so a search over both finds
// something in each. The text of Stale shares none of its main words.
const QString HARBOUR_QUERY = QStringLiteral("sea walls protect the harbour");

// A real client that notes the process behind every embedding call.
class WatchedClient : public SemanticWorkerClient {
public:
    // Fixed to the same model as E5, since that is the model the requests ask for.
    WatchedClient() : SemanticWorkerClient(SemanticModelCode::E5L_QINT8) {}
    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override
    {
        // The process id is read after the real call, so it belongs to the worker that served it.
        // If the call throws, nothing is recorded.
        auto out = SemanticWorkerClient::embed(texts, query);
        pids.insert(worker_pid());
        if (!query)
            passage_texts << texts;
        return out;
    }
    // A set, so repeated calls to one process count once. Empty means that no embedding call came
    // back through this client.
    QSet<qint64> pids;
    QStringList passage_texts; // texts embedded in passage mode
};

// Builds a passage from its row alone. The id is the row padded with zeros to 24 digits, so equal
// rows give equal ids even in different projects; tests that merge two projects therefore start
// the second one at another row.
SemanticSearchResult passage(int row, double rank, const QString& text = {})
{
    SemanticSearchResult r;
    r.row_id = row;
    r.rank_score = rank;
    r.passage_id = QStringLiteral("%1").arg(row, 24, 10, QLatin1Char('0'));
    r.chunk_text = text.isEmpty() ? QStringLiteral("passage %1").arg(row) : text;
    return r;
}

// Keeps order and duplicates, for tests that check the ranking; project_set() drops both, for
// tests that only ask which projects were found.
QList<qint64> result_projects(const std::vector<ScopedSemanticSearchResult>& results)
{
    QList<qint64> ids;
    for (const auto& r : results)
        ids << r.project_id;
    return ids;
}

QSet<qint64> project_set(const std::vector<ScopedSemanticSearchResult>& results)
{
    const QList<qint64> ids = result_projects(results);
    return QSet<qint64>(ids.begin(), ids.end());
}

// Turns each omission into one line such as "2 disabled", in the order of the response, so a
// single comparison checks project, reason and order.
QStringList reasons(const std::vector<SemanticScopeOmission>& omissions)
{
    QStringList out;
    for (const auto& o : omissions)
        out << QStringLiteral("%1 %2").arg(o.project_id).arg(o.reason);
    return out;
}

// The one-project search replaced by fixed answers per project; what each call asked is kept.
struct FixedSearches {
    // Needs an entry for each project a test lets through to the search: at() throws for a project
    // without one, so an unexpected search can't pass unnoticed.
    std::map<qint64, std::function<SemanticSearchOutcome(const ss::SemanticSearchRequest&)>> answers;
    std::vector<std::pair<qint64, ss::SemanticSearchRequest>> calls;

    FixedSearches()
    {
        // The installed function holds a pointer to this object, so the object has to stay in
        // place for as long as the replacement is in use.
        SemanticScopeSearchService::_set_project_search(
            [this](qint64 project, const QString&, const ss::SemanticSearchRequest& request) {
                // Recorded before the answer is produced, so a call whose answer throws is counted
                // too. The count in cancellation() depends on this.
                calls.emplace_back(project, request);
                return answers.at(project)(request);
            });
    }
    // Puts the empty function back on scope exit. This also happens when a failed check returns
    // early from a test, so the canned answers and the pointer to this object don't reach the next
    // one.
    ~FixedSearches() { SemanticScopeSearchService::_set_project_search({}); }
};

// A discover answer the way the entry point gives it: every admitted passage in a stored set.
SemanticSearchOutcome discover_answer(const std::vector<SemanticSearchResult>& results)
{
    SemanticSearchOutcome outcome;
    outcome.total_direct_count = int(results.size());
    outcome.result_mode = SemanticResultMode::DISCOVER;
    outcome.model_code = QStringLiteral("E5L_QINT8");
    outcome.model_revision = QStringLiteral("rev");
    // Fixed numbers, whatever the results are, so the sums in a merged response are easy to
    // foresee: two such answers give 4 sources and 6 passages.
    outcome.candidate_source_count = 2;
    outcome.candidate_passage_count = 3;
    // Up to 26 results are returned directly; from 27 on the answer holds no results and asks for
    // a decision instead.
    if (results.size() > 26) {
        outcome.decision_required = true;
        outcome.diagnostic = SemanticDiagnosticCode::MANY_RESULTS;
    } else {
        outcome.results = results;
    }
    // All results go into the stored set in both cases, so the merge can still read the complete
    // list through the token when the answer itself carries none.
    outcome.result_set_token = SemanticSearchService::_remember_result_set(
        results, outcome.model_code, outcome.model_revision, QStringLiteral("en"), {}, std::nullopt, "q");
    return outcome;
}

// Ranks fall by 0.01 from 1.0, so 20 passages run from 1.0 down to 0.81 and are already sorted.
// Two projects given the same count have equal scores at each position, which leaves the order
// between them to the project id.
std::vector<SemanticSearchResult> passages(int count, int first_row = 0)
{
    std::vector<SemanticSearchResult> out;
    for (int i = 0; i < count; ++i)
        out.push_back(passage(first_row + i, 1.0 - i * 0.01));
    return out;
}

} // namespace

// The six project ids are set once in initTestCase() and shared by all tests, as are the database
// and the folders. A test that changes a project changes it for the tests after it.
class TestSemanticScope : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the source PDFs, the worker script and its start list, so it has to last as long as
    // the whole test object.
    QTemporaryDir _files;
    QTemporaryDir _power;
    // Numbers the PDF files and source titles, so that no two sources share a path.
    int _counter = 0;
    qint64 _harbour = 0; // enabled, built
    qint64 _off = 0;     // switched off
    qint64 _other = 0;   // on the other model
    qint64 _docks = 0;   // enabled, built
    qint64 _unbuilt = 0; // enabled, no index
    qint64 _stale = 0;   // built, then its content changed

    // Writes a PDF, registers it and links it to the project, but indexes nothing. That is what
    // lets the setup give Stale a source its index doesn't know.
    void add_source(qint64 project, const QString& body)
    {
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        make_pdf(path, body);
        // The new row's id is needed for the link below, so the source has to be inserted first.
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
            {path, QStringLiteral("Source %1").arg(_counter)});
        execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                       {project, source});
    }

    // Returns the id of a project that is enabled on E5 and indexed. The sources are added before
    // the build, because the index is made from what the project holds at that moment. It needs
    // the model files and the worker program to be set up already.
    qint64 built_project(const QString& name, const QStringList& bodies)
    {
        const qint64 project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES (?)"), {name});
        for (const QString& body : bodies)
            add_source(project, body);
        SemanticStateService::enable_project(project, E5);
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        ss::SemanticIndexManager::build_project(project, E5, &builder);
        // The builder's worker is closed here rather than kept for later tests, which count or
        // watch workers of their own.
        builder.close();
        return project;
    }

    // The defaults describe a discover search for the harbour query. The current project defaults
    // to the plain number 1, which is Harbour, because a default argument can't use a non-static
    // member such as _harbour.
    static SemanticSearchRequest request(const QString& scope, const std::vector<qint64>& ids,
                                         const QString& mode = QStringLiteral("discover"),
                                         const QString& query = HARBOUR_QUERY, qint64 current = 1,
                                         std::optional<int> page_size = std::nullopt,
                                         const std::optional<QString>& cursor = std::nullopt)
    {
        return SemanticSearchRequest::make(query, E5, current, scope, ids, std::nullopt, std::nullopt, 20, mode,
                                           page_size, cursor);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Checked before anything is written, since the database and models below go into this
        // storage. A failure here ends the setup, and Qt then runs none of the tests.
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        // Points at a folder that is not created, so the power state of the machine running the
        // tests doesn't come into play.
        ss::power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        // Reports every model as present. Only the E5L_QINT8 files are installed, yet Other has to
        // be enabled on BGE.
        SemanticStateService::set_model_probe([](const QString&) { return true; });
        // Has to come before the first built_project() call, whose builder client starts a worker.
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));

        // The order of creation decides the ids, 1 for Harbour to 6 for Stale. The rows in
        // omissions_data() use those numbers, so a new project can only be added after the last
        // one.
        _harbour = built_project(QStringLiteral("Harbour"),
                                 {QStringLiteral("Sea walls protect the harbour from storm surges."),
                                  QStringLiteral("Emission limits for ships were tightened last year.")});
        // Inserted but not enabled, which gives the reason "disabled".
        _off = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Off')"));
        _other = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Other')"));
        SemanticStateService::enable_project(_other, BGE);
        _docks = built_project(QStringLiteral("Docks"),
                               {QStringLiteral("Old sea walls protect the harbour of the fishing town.")});
        _unbuilt = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Unbuilt')"));
        // Enabled without a build, so there is no index to search and the reason is index_missing.
        SemanticStateService::enable_project(_unbuilt, E5);
        _stale = built_project(QStringLiteral("Stale"), {QStringLiteral("Glaciers retreat in warm summers.")});
        // Added after the build and not indexed. Together with the mark below this makes the index
        // out of date but still usable, so the project is searched and only dropped afterwards if
        // it finds nothing. Both halves of that state are checked here.
        add_source(_stale, QStringLiteral("Moraines mark where the ice once stood."));
        SemanticStateService::mark_project_stale(_stale);
        QCOMPARE(SemanticStateService::get_project_state(_stale).value("state").toString(), QStringLiteral("stale"));
        QVERIFY(ss::has_usable_index(_stale));
    }

    // Stops the power setting from pointing into _power before that folder is removed with the
    // test object.
    void cleanupTestCase() { ss::power_status::set_power_supply_root({}); }

    // Runs before each test and each data row. For example, cancellation() repeats the request of
    // discover_merges_every_project() and expects it to be searched, and the latter counts exactly
    // one stored set.
    void init() { SemanticSearchService::invalidate_cached_results(); }

    void requests_are_normalised()
    {
        // Out-of-range values are corrected instead of refused. The ids 4, 4, 9, 4 become 4, 9,
        // the limit of 0 is raised to 1 and the page size of 500 is cut to 50.
        const SemanticSearchRequest r = SemanticSearchRequest::make(
            "q", "BGEM3_FP32", 3, "selected_projects", {4, 4, 9, 4}, std::nullopt, 7, 0, "all_direct", 500);
        QCOMPARE(r.project_ids, (std::vector<qint64>{4, 9}));
        QCOMPARE(r.limit, 1);
        QCOMPARE(r.page_size, 50);
        // An explicit page size of 0 becomes 1. Leaving it out is different: the default then
        // depends on the mode, 20 for preview and 50 for discover.
        QCOMPARE(request("current_project", {}, "preview", "q", 1, 0).page_size, 1);
        QCOMPARE(request("current_project", {}, "preview").page_size, 20);
        QCOMPARE(request("current_project", {}, "discover").page_size, 50);

        // Every text names a member or the record is refused.
        for (const auto& [model, scope, mode] : std::vector<std::tuple<QString, QString, QString>>{
                 {"E5", "current_project", "preview"},
                 {E5, "every_project", "preview"},
                 {E5, "current_project", "everything"}}) {
            // Each row has one bad text beside two good ones, so the exception can be put down to
            // that text. The "E5" of the first row is a literal, not the constant E5, whose value
            // is the accepted E5L_QINT8.
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                     SemanticSearchRequest::make("q", model, 1, scope, {}, std::nullopt, std::nullopt,
                                                                 20, mode));
        }
        // The mapping reads back as the same request; unknown texts are refused there too.
        const SemanticSearchRequest back = SemanticSearchRequest::from_dict(r.to_dict());
        QVERIFY(back.to_dict() == r.to_dict());
        // Starts from a mapping known to be accepted, so only the scope can be the cause of the
        // refusal.
        nlohmann::ordered_json bad = r.to_dict();
        bad["scope"] = "galaxy";
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, SemanticSearchRequest::from_dict(bad));

        const SemanticScopeOmission omission{4, QStringLiteral("Docks"), QStringLiteral("different_model")};
        QCOMPARE(scope_omission_from_dict(scope_omission_to_dict(omission)), omission);
        nlohmann::ordered_json unknown = scope_omission_to_dict(omission);
        unknown["reason"] = "tired";
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, scope_omission_from_dict(unknown));

        SemanticScopeSearchResponse response;
        // Only the results are filled in, so the checks below also pin the defaults of a response.
        response.results.push_back({4, QStringLiteral("Docks"), passage(3, 0.5), 1.0 / 61});
        const auto mapping = response.to_dict();
        QCOMPARE(mapping["results"][0]["project_id"].get<qint64>(), 4);
        QCOMPARE(mapping["results"][0]["project_name"].get<std::string>(), std::string("Docks"));
        QCOMPARE(mapping["results"][0]["scope_rank_score"].get<double>(), 1.0 / 61);
        // An absent diagnostic or token is written as an empty string, not as null or a left-out
        // key; reading null as a string would throw here.
        QCOMPARE(mapping["diagnostic"].get<std::string>(), std::string());
        QCOMPARE(mapping["result_set_token"].get<std::string>(), std::string());
        QCOMPARE(mapping["model_code"].get<std::string>(), std::string("E5L_QINT8"));
    }

    void naming_projects()
    {
        // Reduces the id and name pairs to ids in the order given, so order is compared as well.
        const auto named = [](const SemanticSearchRequest& r) {
            QList<qint64> ids;
            for (const auto& [id, name] : SemanticScopeSearchService::_candidate_projects(r))
                ids << id;
            return ids;
        };
        // A repeated id is taken once, and 999, which is no project, is dropped silently instead
        // of being reported as an omission.
        QCOMPARE(named(request("selected_projects", {_docks, _docks, 999})), QList<qint64>{_docks});
        // An empty selection falls back to the current project. The next check shows the opposite
        // case: with the current_project scope, the listed ids are ignored.
        QCOMPARE(named(request("selected_projects", {}, "discover", HARBOUR_QUERY, _docks)), QList<qint64>{_docks});
        QCOMPARE(named(request("current_project", {_harbour}, "discover", HARBOUR_QUERY, _docks)),
                 QList<qint64>{_docks});
        // Despite the scope's name, every project is a candidate here, even the disabled and the
        // unbuilt one. They are sorted out later by the search, which can then report why.
        QCOMPARE(named(request("all_indexed_projects", {_docks})),
                 (QList<qint64>{_harbour, _off, _other, _docks, _unbuilt, _stale}));
        const auto pairs = SemanticScopeSearchService::_candidate_projects(request("selected_projects", {_docks}));
        QCOMPARE(pairs.front().second, QStringLiteral("Docks"));
    }

    // Projects that cannot be searched are omitted with their reason; with none left the answer
    // says why, and no worker is asked.
    void omissions_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::addColumn<QStringList>("omitted");
        QTest::addColumn<QList<qint64>>("searched");
        // Carries the enum as a number so that -1 can stand for no diagnostic.
        QTest::addColumn<int>("diagnostic");
        QTest::addColumn<QList<qint64>>("found");
        QTest::newRow("enabled, disabled, other model")
            << "selected_projects" << QList<qint64>{1, 2, 3} << QStringList{"2 disabled", "3 different_model"}
            << QList<qint64>{1} << -1 << QList<qint64>{1};
        // Every project: the out-of-date one that finds nothing is left out too.
        QTest::newRow("all indexed projects")
            << "all_indexed_projects" << QList<qint64>{}
            << QStringList{"2 disabled", "3 different_model", "5 index_missing", "6 index_required"}
            << QList<qint64>{1, 4, 6} << -1 << QList<qint64>{1, 4};
        // One project on another model is enough for MODEL_MISMATCH, even beside a disabled one.
        // The omissions follow the order of the request, 3 before 2, not the order of the ids.
        QTest::newRow("all on another model")
            << "selected_projects" << QList<qint64>{3, 2} << QStringList{"3 different_model", "2 disabled"}
            << QList<qint64>{} << int(SemanticDiagnosticCode::MODEL_MISMATCH) << QList<qint64>{};
        // With no project on another model among the omitted ones, the answer is INDEX_REQUIRED.
        QTest::newRow("disabled or without index")
            << "selected_projects" << QList<qint64>{2, 5} << QStringList{"2 disabled", "5 index_missing"}
            << QList<qint64>{} << int(SemanticDiagnosticCode::INDEX_REQUIRED) << QList<qint64>{};
    }
    void omissions()
    {
        QFETCH(QString, scope);
        QFETCH(QList<qint64>, ids);
        QFETCH(QStringList, omitted);
        QFETCH(QList<qint64>, searched);
        QFETCH(int, diagnostic);
        QFETCH(QList<qint64>, found);
        // The data rows use plain numbers, so this guards them: if the setup ever gives other ids,
        // it fails here and not in a confusing comparison further down.
        QCOMPARE((std::vector<qint64>{_harbour, _off, _other, _docks, _unbuilt, _stale}),
                 (std::vector<qint64>{1, 2, 3, 4, 5, 6}));
        WatchedClient client;
        const SemanticScopeSearchResponse response = SemanticScopeSearchService::search(
            request(scope, std::vector<qint64>(ids.begin(), ids.end())), {}, &client);
        client.close();
        QCOMPARE(reasons(response.omissions), omitted);
        QCOMPARE(QList<qint64>(response.searched_project_ids.begin(), response.searched_project_ids.end()), searched);
        // Nothing could be searched. No recovery action is offered, unlike for an out-of-date
        // project on its own, and the empty pid set shows that the worker wasn't used.
        if (diagnostic >= 0) {
            QCOMPARE(response.diagnostic, std::optional(SemanticDiagnosticCode(diagnostic)));
            QVERIFY(response.results.empty());
            QVERIFY(response.recovery_action.isEmpty());
            QVERIFY(client.pids.isEmpty());
        } else {
            QVERIFY(!response.diagnostic);
            // Compared as sets, because a project may contribute several passages and their order
            // is the concern of other tests.
            QCOMPARE(project_set(response.results), QSet<qint64>(found.begin(), found.end()));
        }
    }

    // A fresh search starts one worker process for all its projects; the same search again is
    // answered from the cache without any.
    void one_worker_for_all_projects_and_none_for_a_cached_answer()
    {
        // Capturing starts before the first search, so the checks at the end cover everything
        // logged by the searches and refinements.
        LogCapture log;
        const QString starts = _files.filePath(QStringLiteral("starts.txt"));
        const QString wrapper = _files.filePath(QStringLiteral("worker.sh"));
        {
            QFile script(wrapper);
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The script appends its process id to a list and then uses exec to become the real
            // worker in the same process, with the same arguments and pipes. Each worker start
            // thus leaves one line.
            script.write(QStringLiteral("#!/bin/sh\necho $$ >> '%1'\nexec '%2' \"$@\"\n")
                             .arg(starts, QStringLiteral(VELMORAN_TEST_BINARY))
                             .toUtf8());
            script.close();
            // A freshly written file isn't executable, and without this the client could not start
            // it.
            script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        }
        SemanticWorkerClient::set_default_program(wrapper);
        const SemanticSearchRequest r = request("selected_projects", {_harbour, _docks});
        // No client is handed over, so the service has to provide its own, which is what puts the
        // number of worker starts to the test.
        const SemanticScopeSearchResponse fresh = SemanticScopeSearchService::search(r);
        QFile started(starts);
        QVERIFY(started.open(QIODevice::ReadOnly));
        // The final newline is trimmed first; otherwise one start, "123" and a newline, would
        // split into two parts.
        QCOMPARE(started.readAll().trimmed().split('\n').size(), 1);
        started.close();

        QVERIFY(!fresh.cache_hit);
        QCOMPARE(fresh.searched_project_ids, (std::vector<qint64>{_harbour, _docks}));
        QCOMPARE(project_set(fresh.results), (QSet<qint64>{_harbour, _docks}));
        QVERIFY(fresh.result_set_token.has_value());
        const auto stored = SemanticSearchService::_result_session(*fresh.result_set_token);
        QVERIFY(stored);
        QCOMPARE(stored->results.size(), fresh.results.size());
        // Each stored passage carries its own project id and name, because a later refinement
        // works from the stored set alone and has to say where a passage came from.
        for (const SemanticSearchResult& result : stored->results) {
            QVERIFY(result.project_id.has_value());
            QCOMPARE(result.project_name, *result.project_id == _harbour ? QStringLiteral("Harbour")
                                                                         : QStringLiteral("Docks"));
        }

        // No worker program at all now: a cache hit must not need one.
        SemanticWorkerClient::set_default_program(_files.filePath(QStringLiteral("missing-program")));
        const SemanticScopeSearchResponse cached = SemanticScopeSearchService::search(r);
        // Restored before the checks: a failing check leaves the function at once, and later tests
        // would then be left with a program that doesn't exist.
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        QVERIFY(cached.cache_hit);
        QCOMPARE(cached.total_direct_count, fresh.total_direct_count);
        QCOMPARE(result_projects(cached.results), result_projects(fresh.results));
        QCOMPARE(cached.searched_project_ids, fresh.searched_project_ids);
        QVERIFY(cached.result_set_token.has_value());

        // The merged set refines like a one-project set, through a real worker: its passages are
        // embedded by the first refinement only.
        WatchedClient client;
        // Uses the token of the cached answer, so this also shows that a cache hit hands out a set
        // that can be refined. Only the Docks text mentions a fishing town.
        const SemanticSearchOutcome refined = SemanticSearchService::refine_within_results(
            *cached.result_set_token, QStringLiteral("fishing town"), 50, std::nullopt, &client);
        QCOMPARE(refined.results.size(), std::size_t(1));
        QCOMPARE(refined.results.front().project_id, std::optional(_docks));
        QCOMPARE(refined.results.front().project_name, QStringLiteral("Docks"));
        int passages_embedded = 0;
        // Adds up how often each stored text was embedded. The sum equals the number of passages
        // when each was embedded once.
        for (const auto& result : stored->results)
            passages_embedded += client.passage_texts.count(result.chunk_text);
        QCOMPARE(passages_embedded, int(stored->results.size()));
        // Emptied so that the list shows only what the second refinement sends to the worker.
        client.passage_texts.clear();
        const SemanticSearchOutcome again = SemanticSearchService::refine_within_results(
            *cached.result_set_token, QStringLiteral("storm surges"), 50, std::nullopt, &client);
        client.close();
        for (const auto& result : stored->results)
            QVERIFY(!client.passage_texts.contains(result.chunk_text));
        QVERIFY(!client.passage_texts.isEmpty()); // the query surfaces themselves
        QCOMPARE(again.results.size(), std::size_t(1));
        QCOMPARE(again.results.front().project_id, std::optional(_harbour));
        // Neither the words of the search nor those of the refinement may turn up in the log.
        QVERIFY(!log.mentions(QStringLiteral("harbour")));
        QVERIFY(!log.mentions(QStringLiteral("fishing")));
    }

    // An out-of-date project that admits nothing is left out; the others' results stay and the
    // answer is not cached. Alone, it asks for its sources to be brought up to date.
    void stale_project_is_omitted()
    {
        WatchedClient client;
        const SemanticSearchRequest both = request("selected_projects", {_harbour, _stale});
        const SemanticScopeSearchResponse response = SemanticScopeSearchService::search(both, {}, &client);
        QCOMPARE(reasons(response.omissions), QStringList{QStringLiteral("%1 index_required").arg(_stale)});
        QCOMPARE(project_set(response.results), QSet<qint64>{_harbour});
        // Stale is listed as searched and as omitted at once: its index was asked, but it gave
        // nothing that could be relied on.
        QCOMPARE(response.searched_project_ids, (std::vector<qint64>{_harbour, _stale}));
        QVERIFY(!SemanticScopeSearchService::preflight_cached_search(both).has_value());

        const SemanticScopeSearchResponse alone =
            SemanticScopeSearchService::search(request("selected_projects", {_stale}), {}, &client);
        client.close();
        QVERIFY(alone.results.empty());
        QCOMPARE(alone.diagnostic, std::optional(SemanticDiagnosticCode::INDEX_REQUIRED));
        // This action sets an out-of-date index apart from one that was never built, where
        // INDEX_REQUIRED comes without any action.
        QCOMPARE(alone.recovery_action, QStringLiteral("update_stale_sources"));
        QCOMPARE(reasons(alone.omissions), QStringList{QStringLiteral("%1 index_required").arg(_stale)});
    }

    // Two projects of 20 in discover: 40 merged, a decision instead of a page and one stored set.
    void discover_merges_every_project()
    {
        FixedSearches searches;
        // Rows 0 to 19 here and 100 to 119 for Docks, so the ids of the two projects don't collide
        // in the merge.
        searches.answers[_harbour] = [](const auto&) { return discover_answer(passages(20)); };
        searches.answers[_docks] = [](const auto&) { return discover_answer(passages(20, 100)); };
        const SemanticScopeSearchResponse response =
            SemanticScopeSearchService::search(request("selected_projects", {_harbour, _docks}), {}, nullptr);
        // Neither project passes the decision count with its 20, but the merged 40 do, so the
        // decision has to be taken on the merged list.
        QCOMPARE(response.total_direct_count, 40);
        QVERIFY(response.results.empty());
        QVERIFY(response.decision_required);
        QCOMPARE(response.diagnostic, std::optional(SemanticDiagnosticCode::MANY_RESULTS));
        QCOMPARE(response.recovery_action, QStringLiteral("show_all_or_refine"));
        QCOMPARE(response.candidate_source_count, 4);
        QCOMPARE(response.candidate_passage_count, 6);
        QVERIFY(!response.has_more);
        const auto stored = SemanticSearchService::_result_session(response.result_set_token.value_or(QString()));
        QVERIFY(stored);
        QCOMPARE(stored->results.size(), std::size_t(40));
        QCOMPARE(stored->model_revision, QStringLiteral("rev"));
        // Equal per-project ranks alternate between the projects, the first passages first.
        QCOMPARE(stored->results[0].project_id, std::optional(_harbour));
        QCOMPARE(stored->results[0].project_name, QStringLiteral("Harbour"));
        QCOMPARE(stored->results[1].project_id, std::optional(_docks));
        QCOMPARE(stored->results[1].project_name, QStringLiteral("Docks"));
        QCOMPARE(stored->results[2].row_id, 1);
        // The per-project sets were read and let go; only the merged one is left.
        QCOMPARE(SemanticSearchService::_result_session_count(), 1);
        for (const auto& [project, asked] : searches.calls) {
            QCOMPARE(asked.result_mode.text, QStringLiteral("discover"));
            // Each project is asked for at most 26 results on the page and for a stored set, from
            // which the merge can read the rest. It must also leave the sets already stored alone.
            QCOMPARE(asked.page_size, std::optional<int>(26));
            QVERIFY(asked.store_result_session);
            QVERIFY(!asked.invalidate_result_sessions);
            QVERIFY(!asked.cursor);
        }
    }

    void equal_ranks_order_by_rank_score_then_project()
    {
        FixedSearches searches;
        // Both projects tie on position. At position 1, Docks wins with 0.9 against 0.4; at
        // position 2 both have 0.4, so the lower id, Harbour, goes first. The order is therefore
        // Docks 5, Harbour 0, Harbour 1, Docks 6.
        SemanticSearchOutcome low;
        low.results = {passage(0, 0.4), passage(1, 0.4)};
        low.total_direct_count = 2;
        SemanticSearchOutcome high;
        high.results = {passage(5, 0.9), passage(6, 0.4)};
        high.total_direct_count = 2;
        searches.answers[_harbour] = [&](const auto&) { return low; };
        searches.answers[_docks] = [&](const auto&) { return high; };
        const SemanticScopeSearchResponse response = SemanticScopeSearchService::search(
            request("selected_projects", {_harbour, _docks}, "preview"), {}, nullptr);
        QCOMPARE(result_projects(response.results), (QList<qint64>{_docks, _harbour, _harbour, _docks}));
        // The merged score is 1 / (60 + position within the project), so position 1 gives 1/61 and
        // position 2 gives 1/62. The passage's own score only settles ties, since it isn't part of
        // this value.
        QCOMPARE(response.results[0].scope_rank_score, 1.0 / 61);
        QCOMPARE(response.results[2].scope_rank_score, 1.0 / 62);
        QCOMPARE(response.results[2].result.row_id, 1);
        // Equal in both scores: the lower project id first.
        QCOMPARE(response.results[3].result.row_id, 6);
        // A preview keeps no result set, so there is no token to refine with.
        QVERIFY(!response.result_set_token);
    }

    // A runtime failure ends the search: no results, the projects searched so far, its omission.
    void runtime_failure_ends_the_search()
    {
        FixedSearches searches;
        int asked_third = 0;
        searches.answers[_harbour] = [](const auto&) { return discover_answer(passages(3)); };
        searches.answers[_docks] = [](const auto&) {
            SemanticSearchOutcome failed;
            failed.diagnostic = SemanticDiagnosticCode::RUNTIME_ERROR;
            // Still added to the total below: 2 sources from Harbour and 1 from the failed search
            // make 3.
            failed.candidate_source_count = 1;
            return failed;
        };
        searches.answers[_stale] = [&](const auto&) {
            ++asked_third;
            return discover_answer(passages(3));
        };
        const SemanticScopeSearchResponse response = SemanticScopeSearchService::search(
            request("selected_projects", {_harbour, _docks, _stale}), {}, nullptr);
        // The three passages already found in Harbour are given up as well, and the total goes
        // back to 0, so a partial list can't be taken for a full answer.
        QVERIFY(response.results.empty());
        QCOMPARE(response.searched_project_ids, (std::vector<qint64>{_harbour, _docks}));
        QCOMPARE(reasons(response.omissions), QStringList{QStringLiteral("%1 runtime_error").arg(_docks)});
        QCOMPARE(response.diagnostic, std::optional(SemanticDiagnosticCode::RUNTIME_ERROR));
        QCOMPARE(response.recovery_action, QStringLiteral("retry"));
        QCOMPARE(response.total_direct_count, 0);
        QCOMPARE(response.candidate_source_count, 3);
        QCOMPARE(asked_third, 0);
        QVERIFY(!response.result_set_token);
    }

    // A cached discover answer above the decision count: no page, a decision, a new stored set.
    void cached_decision()
    {
        FixedSearches searches;
        searches.answers[_harbour] = [](const auto&) { return discover_answer(passages(20)); };
        searches.answers[_docks] = [](const auto&) { return discover_answer(passages(20, 100)); };
        // Off is included to show that an omission is kept with the cached answer.
        const SemanticSearchRequest r = request("selected_projects", {_harbour, _docks, _off});
        const SemanticScopeSearchResponse fresh = SemanticScopeSearchService::search(r, {}, nullptr);
        const std::size_t asked = searches.calls.size();
        const auto cached = SemanticScopeSearchService::preflight_cached_search(r);
        QVERIFY(cached.has_value());
        // The preflight may only look into the cache; an unchanged number of calls shows that no
        // project was searched.
        QCOMPARE(searches.calls.size(), asked);
        QVERIFY(cached->cache_hit);
        QVERIFY(cached->decision_required);
        QVERIFY(cached->results.empty());
        QCOMPARE(cached->total_direct_count, 40);
        QCOMPARE(cached->diagnostic, std::optional(SemanticDiagnosticCode::MANY_RESULTS));
        QCOMPARE(cached->recovery_action, QStringLiteral("show_all_or_refine"));
        QCOMPARE(reasons(cached->omissions), QStringList{QStringLiteral("%1 disabled").arg(_off)});
        QCOMPARE(cached->searched_project_ids, (std::vector<qint64>{_harbour, _docks}));
        // Each answer gets a stored set of its own, so the token of the cached answer differs from
        // the fresh one.
        QVERIFY(cached->result_set_token.has_value() && cached->result_set_token != fresh.result_set_token);
        const auto stored = SemanticSearchService::_result_session(*cached->result_set_token);
        QVERIFY(stored);
        QCOMPARE(stored->results.size(), std::size_t(40));
        QCOMPARE(stored->results[1].project_name, QStringLiteral("Docks"));

        // A change to any named project, even one that is not searched, misses the cache.
        execute_insert(QStringLiteral("UPDATE projects SET updated_at = '2030-01-01 00:00:00' WHERE id = ?"), {_off});
        QVERIFY(!SemanticScopeSearchService::preflight_cached_search(r).has_value());
    }

    // Cancellation between projects and from within one leaves as SemanticSearchCancelled.
    void cancellation()
    {
        FixedSearches searches;
        bool stop = false;
        // Cancels while Harbour is still being searched. Its answer is returned normally, and the
        // flag is noticed before Docks is asked, so only one call is counted.
        searches.answers[_harbour] = [&](const auto&) {
            stop = true;
            return discover_answer(passages(2));
        };
        searches.answers[_docks] = [](const auto&) -> SemanticSearchOutcome {
            throw ss::SemanticSearchCancelled();
        };
        const SemanticSearchRequest r = request("selected_projects", {_harbour, _docks});
        QVERIFY_THROWS_EXCEPTION(ss::SemanticSearchCancelled,
                                 SemanticScopeSearchService::search(r, [&] { return stop; }, nullptr));
        QCOMPARE(searches.calls.size(), std::size_t(1));
        QVERIFY_THROWS_EXCEPTION(ss::SemanticSearchCancelled, SemanticScopeSearchService::search(r, {}, nullptr));
        // One call from the first search and two from the second, in which Harbour answers and
        // Docks throws. Harbour being asked again also shows that the cancelled search left no
        // cached answer.
        QCOMPARE(searches.calls.size(), std::size_t(3));
    }

    // Paging over the merged list: the scope's own cursor, another request's cursor read as 0,
    // and each project asked for no more than the page needs.
    void paging_and_progress()
    {
        FixedSearches searches;
        // Makes an answer of ten passages that claims 30 in total as a lower bound. The row is
        // captured by value, because the returned function is used long after this call has ended.
        const auto ten = [](qint64 first_row) {
            return [first_row](const ss::SemanticSearchRequest&) {
                SemanticSearchOutcome outcome;
                outcome.results = passages(10, int(first_row));
                outcome.total_direct_count = 30;
                outcome.count_is_lower_bound = true;
                return outcome;
            };
        };
        searches.answers[_harbour] = ten(0);
        searches.answers[_docks] = ten(100);
        std::vector<int> percents;
        const auto progress = [&](const QString& stage, int current, int total, const QString&) {
            // Whatever the projects report, the merged progress is on a scale of 100. A failed
            // comparison leaves only this callback, not the test.
            QCOMPARE(total, 100);
            percents.push_back(current);
            Q_UNUSED(stage);
        };
        const SemanticSearchRequest first = request("selected_projects", {_harbour, _docks}, "preview",
                                                    HARBOUR_QUERY, 1, 5);
        const SemanticScopeSearchResponse page1 = SemanticScopeSearchService::search(first, {}, nullptr, progress);
        QCOMPARE(page1.results.size(), std::size_t(5));
        // The claimed totals are added, 30 and 30, although only 20 passages came back; the merged
        // count is a lower bound as well.
        QCOMPARE(page1.total_direct_count, 60);
        QVERIFY(page1.count_is_lower_bound);
        QVERIFY(page1.has_more);
        QVERIFY(page1.next_cursor.has_value());
        // The projects are asked in all_direct mode although the request is a preview, and no sets
        // are stored. The merge pages by itself.
        QCOMPARE(searches.calls[0].second.result_mode.text, QStringLiteral("all_direct"));
        QCOMPARE(searches.calls[0].second.page_size, std::optional<int>(20));
        QVERIFY(!searches.calls[0].second.store_result_session);
        QCOMPARE(percents.back(), 100);

        const SemanticScopeSearchResponse page2 = SemanticScopeSearchService::search(
            request("selected_projects", {_harbour, _docks}, "preview", HARBOUR_QUERY, 1, 5, page1.next_cursor),
            {}, nullptr);
        // The first page holds Harbour 0, Docks 100, Harbour 1, Docks 101 and Harbour 2. The sixth
        // passage is row 102, third in Docks, so its score is 1/63.
        QCOMPARE(page2.results.front().project_id, _docks);
        QCOMPARE(page2.results.front().result.row_id, 102);
        QCOMPARE(page2.results.front().scope_rank_score, 1.0 / 63);

        // Only the query differs, yet the cursor no longer fits and the list starts from the top
        // instead of failing.
        const SemanticScopeSearchResponse foreign = SemanticScopeSearchService::search(
            request("selected_projects", {_harbour, _docks}, "preview", QStringLiteral("other words"), 1, 5,
                    page1.next_cursor),
            {}, nullptr);
        QCOMPARE(foreign.results.front().result.row_id, 0);
        QCOMPARE(foreign.results.front().project_id, _harbour);

        // The second of two projects reporting halfway is three quarters of the whole search.
        searches.answers[_docks] = [&](const ss::SemanticSearchRequest& asked) {
            // Halfway through the second of two projects is (1 + 0.5) / 2, so 75 is reported.
            asked.progress(QStringLiteral("search"), 50, 100, QStringLiteral("semantic_searching"));
            // A total of 0 can't be divided by and counts as done, which gives (1 + 1) / 2, so
            // 100. The second 100 in the expected list is the search's own final report.
            asked.progress(QStringLiteral("search"), 7, 0, QStringLiteral("semantic_searching"));
            return ten(100)(asked);
        };
        percents.clear();
        SemanticScopeSearchService::search(first, {}, nullptr, progress);
        QCOMPARE(percents, (std::vector<int>{75, 100, 100}));
        // Halves go to the even neighbour; reports beyond their total count as done.
        QCOMPARE(SemanticScopeSearchService::_shard_percent(0, 4, 1, 50), 0);
        // 3 of 50 in the first of four projects is 6 / 4 = 1.5, which rounds to 2; the 1 of 50
        // above is 0.5, which rounds to 0.
        QCOMPARE(SemanticScopeSearchService::_shard_percent(0, 4, 3, 50), 2);
        // 500 of 100 is held to one full share, so the last of three projects reaches 100 and not
        // more.
        QCOMPARE(SemanticScopeSearchService::_shard_percent(2, 3, 500, 100), 100);
        // A project count of 0 is treated as 1, so the 50 of 100 comes through unchanged.
        QCOMPARE(SemanticScopeSearchService::_shard_percent(0, 0, 50, 100), 50);
    }
};

// Provides main() and runs the slots in the order they are declared. The generated file is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestSemanticScope)
#include "test_semantic_scope.moc"
