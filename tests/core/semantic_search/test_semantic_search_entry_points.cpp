/*
 * Runs searches over small PDF projects through real worker processes and checks the answers,
 * cursors, cached lists, stored result sets and log lines that come back. The projects are built
 * once at the start: one with two sources of 26 and 27 passages, one whose index files get
 * damaged, and one that is enabled but never built. Cached results are dropped before each test,
 * so a hit must come from a search made in that same test. Most searches go through one helper
 * that fills in the main project and a shared client, while expected cursors are recomputed from
 * the query, model and source. Tests that change a project's state or its index files put them
 * back, because later tests use the same projects.
 */
#include "app_paths.h"
#include "core/log.h"
#include "core/manager_test_support.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "support/pdf_fixtures.h"
#include "support/worker_interrupts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <unistd.h>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

// The expected log line in failures_become_outcomes spells this code out again, so the two must
// change together.
const QString E5 = QStringLiteral("E5L_QINT8");
// Every passage of the fixture holds these words; other passages share none of them.
const QString QUERY = QStringLiteral("walls protect the harbour");
// Shares no word with QUERY, so a search for it gives an empty answer over the same index.
const QString ABSENT_QUERY = QStringLiteral("volcanic ash layers in glacier ice cores");

// The first 12 hex digits, that is 6 of the 32 hash bytes, of the text as typed in UTF-8. It has
// to be computed just as the query_hash field of the log line is.
QString digest12(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
}

// Records the log lines written during its lifetime. The sink holds this object's address, so the
// object must stay where it was constructed and must not be copied or moved.
struct LogCapture {
    struct Record {
        LogLevel level;
        QString message;
        QString details;
    };
    std::vector<Record> records;
    LogCapture()
    {
        // Debug lines are recorded too, so that query text written at that level would also be
        // found by mentions().
        logging::set_level(LogLevel::Debug);
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString& details) {
            records.push_back({level, message, details});
        });
    }
    // Detaching comes before the members are destroyed, so no later log line can be pushed into a
    // dead vector.
    ~LogCapture() { logging::detach_sink(); }
    // Looks in both the message and the details and ignores case. A search for "harbour" therefore
    // also finds the name of the main project, Harbours, so a log line that named the project
    // would fail those checks as well.
    bool mentions(const QString& text) const
    {
        return std::any_of(records.begin(), records.end(), [&](const Record& r) {
            return r.message.contains(text, Qt::CaseInsensitive) || r.details.contains(text, Qt::CaseInsensitive);
        });
    }
    // Matches one exact level, so an end line logged at another level is left out and the caller
    // sees too few lines.
    QStringList search_end_lines(LogLevel level) const
    {
        QStringList lines;
        for (const Record& r : records)
            if (r.level == level && r.message.startsWith(QStringLiteral("Semantic search ended")))
                lines << r.message;
        return lines;
    }
    // Counts end lines at whatever level they were written, which lets the cancel test demand that
    // there be none at all.
    int search_end_count() const
    {
        return int(std::count_if(records.begin(), records.end(), [](const Record& r) {
            return r.message.startsWith(QStringLiteral("Semantic search ended"));
        }));
    }
};

// A real client that, when asked to embed the query, either has its process killed in the middle
// of that request or has the caller's cancel answer true while the request runs.
class InterruptedClient : public SemanticWorkerClient {
public:
    // The cancel callback captures the parameter and not _cancel_flag, because the base class is
    // constructed before that member has a value. With a null pointer the callback answers false
    // each time.
    explicit InterruptedClient(std::atomic<bool>* cancel_flag = nullptr)
        : SemanticWorkerClient(E5, QString(), std::nullopt, DEFAULT_TIMEOUT_MS,
                               [cancel_flag] { return cancel_flag && cancel_flag->load(); }),
          _cancel_flag(cancel_flag)
    {
    }

    // Sets up the interruption first and then hands the request to the real client, so the failure
    // reaches the service by the same path as a real one.
    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override
    {
        // Only a request that holds exactly QUERY, embedded as a query, sets off the interruption;
        // other texts pass straight through.
        if (query && texts == QStringList{QUERY}) {
            // Needs a running process, so a test has to start the worker before the search.
            // Clearing kill limits this to one request; a second assignment to killer while it is
            // still joinable would end the program.
            if (kill && worker_pid() > 0) {
                kill = false;
                killed = worker_pid();
                killer = kill_during_next_request(killed);
            }
            // Raised before the request is sent, so both the client's own callback and the
            // caller's cancel read true while the embedding runs.
            if (_cancel_flag)
                _cancel_flag->store(true);
        }
        return SemanticWorkerClient::embed(texts, query);
    }

    bool kill = false;
    qint64 killed = 0;
    // Whoever sets kill must join this thread before the client is destroyed, since destroying a
    // joinable std::thread ends the program.
    std::thread killer;

private:
    // Not owned; the flag must outlive the client. Null means this client never cancels.
    std::atomic<bool>* _cancel_flag;
};

// Gives an empty string when there is no diagnostic, so a test can compare both cases with one
// QCOMPARE.
QString diagnostic_of(const SemanticSearchOutcome& outcome)
{
    return outcome.diagnostic ? to_string(*outcome.diagnostic) : QString();
}

} // namespace

// The one-project entry points over indexes the builder made with the tiny model, searched through
// real worker processes.
class TestSemanticSearchEntryPoints : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    QTemporaryDir _files;
    // Stays empty. The power supply root is set to a path inside it that is never created.
    QTemporaryDir _power;
    // Shared by the three projects, so file names and titles stay distinct: the first source is
    // s1.pdf with the title Source 1.
    int _counter = 0;
    qint64 _project = 0;   // source A: 26 harbour passages, source B: 27
    qint64 _source_a = 0;
    qint64 _source_b = 0;
    qint64 _damaged = 0;   // a small project whose files a test damages
    qint64 _unbuilt = 0;   // enabled, never built
    // One client for the whole run, used by tests that do not bring their own, so that they need
    // not each start a worker process.
    std::unique_ptr<SemanticWorkerClient> _client;

    // Writes the pages to a PDF, records it as a source and links it to the project. It does not
    // index anything: the caller still has to enable and build the project afterwards.
    qint64 add_source(qint64 project, const QStringList& pages)
    {
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        make_pdf(path, pages);
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
            {path, QStringLiteral("Source %1").arg(_counter)});
        execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                       {project, source});
        return source;
    }

    // Writes the state straight to the table and leaves the index files as they are. The project
    // can thus be called stale while its index still holds all 53 passages.
    void set_state(qint64 project, const QString& state)
    {
        DatabaseManager::connect()->execute(
            QStringLiteral("UPDATE semantic_project_state SET state = ? WHERE project_id = ?"), {state, project});
        DatabaseManager::connect()->commit();
    }

    // Takes the request by value, so filling in the shared client does not touch the caller's
    // copy. Without a cursor this is a first page, which also forgets the project's stored sets
    // unless the request says otherwise.
    SemanticSearchOutcome run(const QString& query, SemanticSearchRequest request = {})
    {
        if (!request.worker)
            request.worker = _client.get();
        return SemanticSearchService::search_with_diagnostics(_project, query, request);
    }

    // Recomputes the part of a cursor that ties it to one request. The query goes in as typed and
    // the source counts too, so the same words over one source and over the whole project give
    // different values. The model code and revision are read from the project state, not fixed
    // here.
    QString generation(const QString& query, std::optional<qint64> source = std::nullopt) const
    {
        const QVariantMap state = SemanticStateService::get_project_state(_project);
        return _semantic_request_generation(_project, query, state.value("model_code").toString(),
                                            state.value("model_revision").toString(), source, std::nullopt);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        // Points at a path that does not exist, so the run does not depend on the power supply of
        // the machine it runs on.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        // Set before the first client is constructed, so that the builder and the later clients
        // can start their worker from it.
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));

        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        _project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Harbours')"));
        _source_a = add_source(_project, harbour_pages(26, 0));
        _source_b = add_source(_project, harbour_pages(27, 26));
        SemanticStateService::enable_project(_project, E5);
        // 26 and 27 pages make 53 passages, one for each page. The counts expected further down
        // rest on this, such as 7 left after a page of 20 from source B.
        QCOMPARE(SemanticIndexManager::build_project(_project, E5, &builder)["chunk_count"].get<qint64>(), 53);

        // Kept apart from the main project so that overwriting its files cannot disturb searches
        // in the other tests.
        _damaged = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Damaged')"));
        add_source(_damaged, harbour_pages(3, 60));
        SemanticStateService::enable_project(_damaged, E5);
        SemanticIndexManager::build_project(_damaged, E5, &builder);
        builder.close();

        // Enabled without a call to build_project, so a search here has no index to read.
        _unbuilt = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Unbuilt')"));
        add_source(_unbuilt, harbour_pages(1, 70));
        SemanticStateService::enable_project(_unbuilt, E5);

        _client = std::make_unique<SemanticWorkerClient>(SemanticModelCode::E5L_QINT8);
    }

    void cleanupTestCase()
    {
        _client->close();
        power_status::set_power_supply_root({});
    }

    // Qt Test calls this before each data row as well as before each plain test. Clearing the
    // usability memo too makes the index files be judged afresh, not by a verdict from an earlier
    // row.
    void init()
    {
        SemanticSearchService::invalidate_cached_results();
        clear_index_usability_memo();
    }

    // Discover answers every passage up to 26 at once and beyond that none, asking for a
    // decision; either way the whole list is kept for paging.
    void discover_answers_all_or_asks_for_a_decision_data()
    {
        QTest::addColumn<bool>("larger_source");
        QTest::addColumn<int>("expected_total");
        QTest::newRow("26 admitted") << false << 26;
        QTest::newRow("27 admitted") << true << 27;
    }
    void discover_answers_all_or_asks_for_a_decision()
    {
        QFETCH(bool, larger_source);
        QFETCH(int, expected_total);
        LogCapture log;
        const qint64 source = larger_source ? _source_b : _source_a;
        const SemanticSearchOutcome outcome =
            run(QUERY, {.source_id = source, .result_mode = SemanticResultMode::DISCOVER});
        // The two sources lie on either side of the limit: 26 still comes back whole, 27 comes
        // back as a count without passages.
        const bool decision = expected_total > 26;
        QCOMPARE(outcome.total_direct_count, expected_total);
        QCOMPARE(int(outcome.results.size()), decision ? 0 : expected_total);
        QCOMPARE(outcome.decision_required, decision);
        QCOMPARE(diagnostic_of(outcome), decision ? QStringLiteral("many_results") : QString());
        QCOMPARE(outcome.recovery_action, decision ? QStringLiteral("show_all_or_refine") : QString());
        QVERIFY(!outcome.has_more);
        QVERIFY(!outcome.next_cursor);
        QVERIFY(!outcome.cache_hit);
        QCOMPARE(outcome.result_mode, SemanticResultMode::DISCOVER);
        QCOMPARE(outcome.model_code, E5);
        // The token is there in both cases. With 27 matches it is the way to the passages, as the
        // outcome itself carries none.
        QVERIFY(outcome.result_set_token.has_value());

        const SemanticSearchOutcome all = SemanticSearchService::show_result_set(*outcome.result_set_token);
        QCOMPARE(int(all.results.size()), expected_total);
        QVERIFY(std::all_of(all.results.begin(), all.results.end(), [&](const SemanticSearchResult& r) {
            return r.project_id == _project && r.source_id == source;
        }));

        // The same search again is a cache hit with the same answer and a new stored set.
        const auto again = SemanticSearchService::preflight_cached_search(
            _project, QUERY, {.source_id = source, .result_mode = SemanticResultMode::DISCOVER});
        QVERIFY(again.has_value());
        QVERIFY(again->cache_hit);
        QCOMPARE(again->total_direct_count, expected_total);
        QCOMPARE(again->decision_required, decision);
        // The repeated search counts as a new first page, so it replaces the earlier set: the new
        // token differs and the old one no longer opens anything.
        QVERIFY(again->result_set_token && *again->result_set_token != *outcome.result_set_token);
        QVERIFY(!SemanticSearchService::_result_session(*outcome.result_set_token));
        // The set made on the hit shares the cached list instead of copying it.
        const QVariantMap state = SemanticStateService::get_project_state(_project);
        // Builds the key from the same parts as the service to reach the stored entry directly.
        // The result mode is not among them, which is why a list found by Discover can also answer
        // a Preview or an ALL_DIRECT request.
        const auto entry = SemanticSearchService::_cached_result(SemanticSearchService::_semantic_search_cache_key(
            QUERY, E5, state.value("model_revision").toString(), std::nullopt, source, QStringLiteral("current_project"),
            {{_project, SemanticSearchService::_cache_project_fingerprint(_project)}}));
        QVERIFY(entry);
        QVERIFY(SemanticSearchService::_result_session(*again->result_set_token)->results.shares_storage_with(entry->results));
        // Both words occur in the query and in the passages, so finding either one would mean that
        // searched or found text had reached the log.
        QVERIFY(!log.mentions(QStringLiteral("harbour")));
        QVERIFY(!log.mentions(QStringLiteral("walls")));
    }

    // Preview scans only as far as the page asks; the next page scans further.
    void preview_pages_scan_up_to_the_page()
    {
        LogCapture log;
        const QString first_generation = generation(QUERY);
        const SemanticSearchOutcome first = run(QUERY);
        QCOMPARE(first.results.size(), std::size_t(20));
        // All 53 passages match, but the scan stopped early, so the count only says that there are
        // at least so many.
        QVERIFY(first.count_is_lower_bound);
        QVERIFY(first.has_more);
        QCOMPARE(first.next_cursor, std::optional(_semantic_cursor(20, first_generation)));
        QVERIFY(!first.result_set_token);
        QCOMPARE(first.result_mode, SemanticResultMode::PREVIEW);

        const SemanticSearchOutcome second = run(QUERY, {.cursor = first.next_cursor});
        QCOMPARE(second.results.size(), std::size_t(20));
        // Counts what has been scanned so far, 20 from the first page and 20 from this one, not
        // the 53 that match in all.
        QCOMPARE(second.total_direct_count, 40);
        QCOMPARE(diagnostic_of(second), QStringLiteral("many_results"));
        QCOMPARE(second.recovery_action, QStringLiteral("show_all_or_refine"));
        QCOMPARE(second.next_cursor, std::optional(_semantic_cursor(40, first_generation)));
        // Pages continue where the first stopped.
        for (const SemanticSearchResult& result : second.results)
            QVERIFY(std::none_of(first.results.begin(), first.results.end(), [&](const SemanticSearchResult& r) {
                return r.row_id == result.row_id;
            }));
        // Pages of a lower-bound count are never cached.
        QVERIFY(!SemanticSearchService::preflight_cached_search(_project, QUERY));
        QVERIFY(!log.mentions(QStringLiteral("harbour")));
    }

    void page_sizes_are_limited_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("expected");
        // Sizes are brought into the range 1 to 20 for Preview and 1 to 50 for ALL_DIRECT, so 0
        // and -3 both become 1 and do not give an empty page.
        QTest::newRow("preview 0") << "preview" << 0 << 1;
        QTest::newRow("preview 100") << "preview" << 100 << 20;
        QTest::newRow("all_direct 100") << "all_direct" << 100 << 50;
        QTest::newRow("all_direct -3") << "all_direct" << -3 << 1;
    }
    void page_sizes_are_limited()
    {
        QFETCH(QString, mode);
        QFETCH(int, requested);
        QFETCH(int, expected);
        // Searches both sources, so 53 passages match. Even the largest page of 50 leaves some
        // over, and it is the limit that decides the size, not a lack of matches.
        const SemanticSearchOutcome outcome = run(QUERY, {.result_mode = mode, .page_size = requested});
        QCOMPARE(int(outcome.results.size()), expected);
        QVERIFY(outcome.has_more);
        // The cursor moves on by the size really used: a request for 100 in Preview continues at
        // 20, so no passage is skipped.
        QCOMPARE(outcome.next_cursor, std::optional(_semantic_cursor(expected, generation(QUERY))));
    }

    // A cursor past the end gives an empty page and the empty-page diagnostic; a cursor of
    // another request reads as the first page.
    void cursors_past_the_end_or_of_another_request()
    {
        // The cursor is valid for this request, but its offset of 100 lies beyond the 26 passages
        // of source A.
        const SemanticSearchOutcome past =
            run(QUERY, {.source_id = _source_a, .cursor = _semantic_cursor(100, generation(QUERY, _source_a))});
        QVERIFY(past.results.empty());
        QVERIFY(!past.next_cursor);
        QCOMPARE(diagnostic_of(past), QStringLiteral("no_direct_evidence"));
        QCOMPARE(past.recovery_action, QStringLiteral("review_query_scope"));

        // This cursor was made without the source, so its generation does not fit. The offset of
        // 100 is ignored, and the next cursor is 20 with the generation of the present request.
        const SemanticSearchOutcome foreign =
            run(QUERY, {.source_id = _source_a, .cursor = _semantic_cursor(100, generation(QUERY))});
        QCOMPARE(foreign.results.size(), std::size_t(20));
        QCOMPARE(foreign.next_cursor, std::optional(_semantic_cursor(20, generation(QUERY, _source_a))));
    }

    // The cache key reads the query as the pipeline does: spacing and soft hyphens do not matter,
    // letter case and compatibility variants do. Cursors belong to the text as typed.
    void cache_key_follows_the_pipelines_reading_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("hit");
        QTest::newRow("same") << QUERY << true;
        QTest::newRow("extra spaces") << QStringLiteral("  walls   protect the\tharbour ") << true;
        // The soft hyphen U+00AD stands inside the word "protect"; the key still matches because
        // it is dropped on reading.
        QTest::newRow("soft hyphen") << QStringLiteral("walls pro\u00adtect the harbour") << true;
        QTest::newRow("letter case") << QStringLiteral("Walls protect the harbour") << false;
        // U+FF57 is the full-width letter w. Compatibility normalization would turn it into a
        // plain w, and the miss shows that the key does not do so.
        QTest::newRow("compatibility variant") << QStringLiteral("\uff57alls protect the harbour") << false;
    }
    void cache_key_follows_the_pipelines_reading()
    {
        QFETCH(QString, variant);
        QFETCH(bool, hit);
        // Discover stores the full list of 27 under the plain query. The variants are then only
        // looked up, so a hit can come from no other entry.
        const SemanticSearchOutcome discover =
            run(QUERY, {.source_id = _source_b, .result_mode = SemanticResultMode::DISCOVER});
        QCOMPARE(discover.total_direct_count, 27);
        const auto preview =
            SemanticSearchService::preflight_cached_search(_project, variant, {.source_id = _source_b});
        QCOMPARE(preview.has_value(), hit);
        if (!hit)
            return;
        QCOMPARE(preview->results.size(), std::size_t(20));
        QCOMPARE(preview->next_cursor, std::optional(_semantic_cursor(20, generation(variant, _source_b))));
        // The variant's cursor reads on; the cursor of the text as first typed starts again.
        const auto own = SemanticSearchService::preflight_cached_search(
            _project, variant, {.source_id = _source_b, .cursor = preview->next_cursor});
        // 27 passages less the first 20 leave 7. The diagnostic still speaks of many results
        // because it goes by the whole list, not by this page.
        QCOMPARE(own->results.size(), std::size_t(7));
        QCOMPARE(diagnostic_of(*own), QStringLiteral("many_results"));
        QVERIFY(!own->has_more);
        // For the unchanged query both cursors are the same, so the one built from QUERY would
        // rightly read on and the check would not hold.
        if (variant != QUERY) {
            const auto other = SemanticSearchService::preflight_cached_search(
                _project, variant, {.source_id = _source_b, .cursor = _semantic_cursor(20, generation(QUERY, _source_b))});
            QCOMPARE(other->results.size(), std::size_t(20));
        }
    }

    // A hit is answered before any worker process exists and reports no progress.
    void cache_hit_needs_no_worker()
    {
        run(QUERY, {.source_id = _source_a, .result_mode = SemanticResultMode::DISCOVER});
        SemanticWorkerClient fresh(SemanticModelCode::E5L_QINT8);
        int reports = 0;
        const SemanticSearchOutcome hit = SemanticSearchService::search_with_diagnostics(
            _project, QUERY,
            {.source_id = _source_a, .worker = &fresh,
             .progress = [&](const QString&, int, int, const QString&) { ++reports; },
             .result_mode = SemanticResultMode::ALL_DIRECT, .collect_all = true});
        QVERIFY(hit.cache_hit);
        QCOMPARE(hit.results.size(), std::size_t(26));
        QVERIFY(hit.result_set_token);
        QCOMPARE(reports, 0);
        // No process id means that the client never started its worker, although it was passed in
        // with the request.
        QVERIFY(fresh.worker_pid() <= 0);
        fresh.close();
    }

    // An out-of-date project is searched on its usable index but never from or into the cache.
    void out_of_date_projects_bypass_the_cache()
    {
        // Fills the cache while the project is still ready, so the misses below come from the
        // state and not from an empty cache.
        run(QUERY, {.source_id = _source_a, .result_mode = SemanticResultMode::DISCOVER});
        for (const QString state : {"partial", "stale"}) {
            set_state(_project, state);
            QVERIFY2(!SemanticSearchService::preflight_cached_search(
                         _project, QUERY, {.source_id = _source_a, .result_mode = SemanticResultMode::DISCOVER}),
                     qPrintable(state));
        }
        // The state is "stale" from here on, the last value of the loop. The answer is complete
        // and gets a stored set, yet it must not enter the cache.
        const SemanticSearchOutcome stale =
            run(QUERY, {.source_id = _source_b, .result_mode = SemanticResultMode::DISCOVER});
        QCOMPARE(stale.total_direct_count, 27);
        QVERIFY(!stale.cache_hit);
        QVERIFY(stale.result_set_token);
        QVERIFY(SemanticSearchService::_result_session(*stale.result_set_token));
        const SemanticSearchOutcome nothing = run(ABSENT_QUERY, {.result_mode = SemanticResultMode::DISCOVER});
        QVERIFY(nothing.results.empty());
        // Finding nothing in an out-of-date index does not prove that nothing is there, so the
        // outcome asks for an update.
        QCOMPARE(diagnostic_of(nothing), QStringLiteral("index_required"));
        QCOMPARE(nothing.recovery_action, QStringLiteral("update_stale_sources"));

        // Later tests expect a ready project, and the checks below need the cache to be in use
        // again.
        set_state(_project, QStringLiteral("ready"));
        // The entry made while the project was ready answers again; nothing of the stale time does.
        QVERIFY(SemanticSearchService::preflight_cached_search(
            _project, QUERY, {.source_id = _source_a, .result_mode = SemanticResultMode::DISCOVER}));
        QVERIFY(!SemanticSearchService::preflight_cached_search(
            _project, QUERY, {.source_id = _source_b, .result_mode = SemanticResultMode::DISCOVER}));
        QVERIFY(!SemanticSearchService::preflight_cached_search(_project, ABSENT_QUERY,
                                                                {.result_mode = SemanticResultMode::DISCOVER}));
        // An empty answer of a ready project is cached like any other.
        run(ABSENT_QUERY, {.result_mode = SemanticResultMode::DISCOVER});
        QVERIFY(SemanticSearchService::preflight_cached_search(_project, ABSENT_QUERY,
                                                               {.result_mode = SemanticResultMode::DISCOVER}));
    }

    // Failures become outcomes, never cached, logged by length and digest only.
    void failures_become_outcomes_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("diagnostic");
        QTest::addColumn<QString>("recovery");
        QTest::addColumn<int>("level");
        QTest::newRow("over-long query") << "long" << "no_results" << "try_different_terms" << int(LogLevel::Warning);
        QTest::newRow("one character") << "short" << "no_results" << "try_different_terms" << int(LogLevel::Warning);
        // Two things are wrong here, the length and the index. The missing index is the one
        // reported, so it takes precedence over the query's length.
        QTest::newRow("over-long, no index") << "long_unbuilt" << "index_required" << "update_index"
                                             << int(LogLevel::Warning);
        QTest::newRow("no index") << "unbuilt" << "index_required" << "update_index" << int(LogLevel::Warning);
        QTest::newRow("worker killed") << "killed" << "runtime_error" << "retry" << int(LogLevel::Error);
        QTest::newRow("lexical table damaged") << "lexical" << "index_required" << "update_index"
                                               << int(LogLevel::Warning);
        QTest::newRow("vector file damaged") << "vectors" << "index_required" << "update_index"
                                             << int(LogLevel::Warning);
    }
    void failures_become_outcomes()
    {
        QFETCH(QString, failure);
        QFETCH(QString, diagnostic);
        QFETCH(QString, recovery);
        QFETCH(int, level);
        LogCapture log;
        qint64 project = _project;
        QString query = QUERY;
        InterruptedClient client;
        SemanticSearchRequest request{.worker = &client, .result_mode = SemanticResultMode::DISCOVER};
        const QString index = SemanticStateService::index_path(_damaged, E5);
        QByteArray saved;
        QString damaged_file;
        // 14 characters repeated 40 times give 560. The words are those looked for in the log
        // below, so a copied query would be noticed.
        if (failure == u"long" || failure == u"long_unbuilt")
            query = QStringLiteral("harbour walls ").repeated(40);
        // Without the spaces and the soft hyphen a single letter is left. The log still gives the
        // length as typed, which is 4.
        if (failure == u"short")
            query = QStringLiteral(" w\u00ad ");
        if (failure.endsWith(u"unbuilt"))
            project = _unbuilt;
        if (failure == u"killed") {
            // Starts the worker process first; embed() sets up the kill only when there is a
            // process id.
            client.health();
            client.kill = true;
        }
        // Keeps the original bytes and then replaces the whole content with 64 bytes of filler, so
        // the file exists and opens but no longer holds an index.
        if (failure == u"lexical" || failure == u"vectors") {
            project = _damaged;
            damaged_file = QDir(index).filePath(failure == u"lexical" ? LEXICAL_FILE : VECTORS_FILE);
            QFile file(damaged_file);
            QVERIFY(file.open(QIODevice::ReadWrite));
            saved = file.readAll();
            file.resize(0);
            file.write(QByteArray(64, 'x'));
            file.close();
            // A verdict remembered from the intact file would let the search go on without looking
            // at the damage.
            clear_index_usability_memo();
        }
        const SemanticSearchOutcome outcome = SemanticSearchService::search_with_diagnostics(project, query, request);
        if (client.killer.joinable())
            client.killer.join();
        client.close();
        // Restores the file before the first check on the outcome, because a failing check returns
        // at once and would leave the project damaged for the next row.
        if (!damaged_file.isEmpty()) {
            QFile file(damaged_file);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(saved);
            file.close();
            clear_index_usability_memo();
        }

        QCOMPARE(diagnostic_of(outcome), diagnostic);
        QCOMPARE(outcome.recovery_action, recovery);
        QVERIFY(outcome.results.empty());
        QVERIFY(!outcome.result_set_token);
        QCOMPARE(outcome.result_mode, SemanticResultMode::DISCOVER);
        QVERIFY(!SemanticSearchService::preflight_cached_search(project, query,
                                                                {.result_mode = SemanticResultMode::DISCOVER}));
        const QStringList lines = log.search_end_lines(LogLevel(level));
        QCOMPARE(lines.size(), 1);
        // The length counts code points, hence toUcs4() and not size(), which counts UTF-16 units.
        // The candidate counts are taken from the outcome, so log and outcome must agree.
        QCOMPARE(lines.front(),
                 QStringLiteral("Semantic search ended stage=search diagnostic=%1 model=E5L_QINT8 language=auto "
                                "query_length=%2 query_hash=%3 candidate_sources=%4 candidate_passages=%5")
                     .arg(diagnostic)
                     .arg(query.toUcs4().size())
                     .arg(digest12(query))
                     .arg(outcome.candidate_source_count)
                     .arg(outcome.candidate_passage_count));
        QVERIFY(!log.mentions(QStringLiteral("harbour")));
        QVERIFY(!log.mentions(QStringLiteral("walls")));
    }

    // A cancel while the worker embeds the query leaves as a cancellation, without a log line.
    void cancel_during_the_query_embedding()
    {
        LogCapture log;
        std::atomic<bool> cancelled{false};
        // The client and the request below share one flag. It turns true only once the query is
        // being embedded, so the search starts normally and is stopped in the middle.
        InterruptedClient client(&cancelled);
        QString raised;
        try {
            SemanticSearchService::search_with_diagnostics(
                _project, QUERY,
                {.worker = &client, .cancel = [&] { return cancelled.load(); },
                 .result_mode = SemanticResultMode::DISCOVER});
        } catch (const SemanticSearchCancelled& error) {
            raised = error.message();
        }
        client.close();
        QCOMPARE(raised, QStringLiteral("Semantic search was cancelled."));
        // Checked over all levels, so a cancelled search may not show up as a warning or an error
        // either.
        QCOMPARE(log.search_end_count(), 0);
        QVERIFY(!SemanticSearchService::preflight_cached_search(_project, QUERY,
                                                                {.result_mode = SemanticResultMode::DISCOVER}));
    }

    void show_result_set_pages()
    {
        const SemanticSearchOutcome discover =
            run(QUERY, {.source_id = _source_b, .result_mode = SemanticResultMode::DISCOVER});
        const QString token = discover.result_set_token.value();

        const SemanticSearchOutcome all = SemanticSearchService::show_result_set(token);
        QCOMPARE(all.results.size(), std::size_t(27));
        QVERIFY(!all.has_more);
        QCOMPARE(all.result_mode, SemanticResultMode::ALL_DIRECT);
        QCOMPARE(all.total_direct_count, 27);
        QCOMPARE(all.result_set_token, std::optional(token));
        QVERIFY(!all.diagnostic);

        const SemanticSearchOutcome first = SemanticSearchService::show_result_set(token, 26);
        QCOMPARE(first.results.size(), std::size_t(26));
        QVERIFY(first.has_more);
        // The generation comes from the token and not from the query, so cursors of a search and
        // cursors of a stored set cannot be used for one another.
        QCOMPARE(first.next_cursor, std::optional(_semantic_cursor(26, _short_generation("show:" + token))));
        const SemanticSearchOutcome rest = SemanticSearchService::show_result_set(token, 26, first.next_cursor);
        QCOMPARE(rest.results.size(), std::size_t(1));
        // The second page starts right after the 26th passage: its single result is the last one
        // of the full list.
        QCOMPARE(rest.results.front().row_id, all.results.back().row_id);
        QVERIFY(!rest.has_more);
        QVERIFY(!rest.next_cursor);
        // A cursor of another request starts at the beginning.
        QCOMPARE(SemanticSearchService::show_result_set(token, 10, _semantic_cursor(26, generation(QUERY))).results.front().row_id,
                 all.results.front().row_id);

        // At most 5000 per page, however many are stored.
        std::vector<SemanticSearchResult> many(5001, all.results.front());
        for (std::size_t i = 0; i < many.size(); ++i)
            many[i].passage_id = QString::number(i);
        // Filed under the small project, though the results are copies from the main one.
        // Invalidating that project further down is what makes this set expire, while the other
        // token is released by name.
        const QString large = SemanticSearchService::_remember_result_set(
            many, E5, QString(), std::nullopt, {{_damaged, SemanticSearchService::_index_fingerprint(_damaged)}},
            std::nullopt, QUERY);
        // Asks for 10000 and has 5001 stored, so the limit of 5000 leaves exactly one for a
        // further page.
        const SemanticSearchOutcome capped = SemanticSearchService::show_result_set(large, 10000);
        QCOMPARE(capped.results.size(), std::size_t(5000));
        QVERIFY(capped.has_more);

        // A released or invalidated set has expired.
        SemanticSearchService::release_result_set(token);
        SemanticSearchService::invalidate_cached_results(QList<qint64>{_damaged});
        for (const QString& expired : {token, large, QStringLiteral("unknown"), QString()}) {
            const SemanticSearchOutcome outcome = SemanticSearchService::show_result_set(expired);
            QVERIFY(outcome.results.empty());
            QCOMPARE(diagnostic_of(outcome), QStringLiteral("no_results"));
            QCOMPARE(outcome.recovery_action, QStringLiteral("restart_search"));
            QCOMPARE(outcome.result_mode, SemanticResultMode::ALL_DIRECT);
        }
    }

    // A new search from its first page forgets the project's sets unless asked not to; a later
    // page keeps them.
    void first_pages_forget_the_projects_sets()
    {
        const QString token =
            run(QUERY, {.source_id = _source_a, .result_mode = SemanticResultMode::DISCOVER}).result_set_token.value();
        // The answer is ignored; only its effect on the stored set matters. It is a first page,
        // but with the flag off the set has to survive.
        SemanticSearchService::preflight_cached_search(
            _project, QUERY, {.source_id = _source_a, .invalidate_result_sessions = false});
        QVERIFY(SemanticSearchService::_result_session(token));
        const SemanticSearchOutcome kept = run(QUERY, {.cursor = _semantic_cursor(20, generation(QUERY))});
        QCOMPARE(kept.results.size(), std::size_t(20));
        QVERIFY(SemanticSearchService::_result_session(token));
        // Even a page of one passage is a new search when it has no cursor, so the set is
        // forgotten.
        run(QUERY, {.page_size = 1});
        QVERIFY(!SemanticSearchService::_result_session(token));
        // Without permission to store, a discover search keeps no set.
        const SemanticSearchOutcome unstored =
            run(QUERY, {.source_id = _source_a, .result_mode = SemanticResultMode::DISCOVER,
                        .store_result_session = false});
        QCOMPARE(unstored.results.size(), std::size_t(26));
        QVERIFY(!unstored.result_set_token);
    }

    void unknown_result_mode_is_refused()
    {
        // The search raises the error, while the cache lookup simply finds nothing, so a caller
        // that asks the cache first learns of the bad mode from the search that follows.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, run(QUERY, {.result_mode = "everything"}));
        QVERIFY(!SemanticSearchService::preflight_cached_search(_project, QUERY, {.result_mode = "everything"}));
    }

    // The compatibility entry: a limit, at most four passages per source, failures raised.
    void compatibility_search()
    {
        // The default limit is 8. The project has two sources with at most four passages each, so
        // four must come from source A and the other four from source B.
        const auto results = SemanticSearchService::search(_project, QUERY, {.worker = _client.get()});
        QCOMPARE(results.size(), std::size_t(8));
        QCOMPARE(std::count_if(results.begin(), results.end(),
                               [&](const SemanticSearchResult& r) { return r.source_id == _source_a; }),
                 4);
        QCOMPARE(SemanticSearchService::search(_project, QUERY, {.limit = 3, .worker = _client.get()}).size(),
                 std::size_t(3));
        // With one source chosen, neither the four per source nor the default of 8 applies, and 20
        // passages come back.
        QCOMPARE(SemanticSearchService::search(_project, QUERY, {.source_id = _source_b, .worker = _client.get()}).size(),
                 std::size_t(20));
        // The other entry point turns a one-letter query into an outcome with a diagnostic; this
        // one raises it as an error.
        QVERIFY_THROWS_EXCEPTION(SemanticSearchError,
                                 SemanticSearchService::search(_project, QStringLiteral("x"), {.worker = _client.get()}));
    }
};

// The class with Q_OBJECT is defined in a source file and not in a header, so the moc output has
// to be included after it.
QTEST_MAIN(TestSemanticSearchEntryPoints)
#include "test_semantic_search_entry_points.moc"
