/*
 * Checks how SemanticSearchService keeps finished query outcomes under a cache key and result
 * lists under a token. One setup step builds nine small project indexes; after that the tests talk
 * to the service's static functions directly, passing hand-made results together with the
 * projects' current index fingerprints. Because that stored state is shared by the whole process,
 * it is emptied before each test, and a settable clock replaces waiting. The tests cover what
 * makes two keys equal, what gets stored, how entries and sets leave by count, age, size, rebuild,
 * release or invalidation, and use from several threads.
 */
#include "app_paths.h"
#include "core/manager_test_support.h"
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_services.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "support/pdf_fixtures.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

// Must name the same model that initTestCase() installs and builds with, since the code goes into
// the project state, the keys and the result sets alike.
const QString E5 = QStringLiteral("E5L_QINT8");
const QString CURRENT = QStringLiteral("current_project");

// Makes distinguishable results p0, p1 and so on, each with its own row and text. No project id is
// set, which lets a test see when the service fills it in. The count must not be negative: the
// cast to size_t would turn -1 into an enormous length.
std::vector<SemanticSearchResult> results_of(int count, const QString& prefix = QStringLiteral("p"))
{
    std::vector<SemanticSearchResult> results(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        results[std::size_t(i)].row_id = i;
        results[std::size_t(i)].passage_id = prefix + QString::number(i);
        results[std::size_t(i)].chunk_text = QStringLiteral("Passage %1.").arg(i);
    }
    return results;
}

// Leaves outcome.results empty; the full list goes to the cache as a separate argument, so these
// fields only decide whether and how the answer is kept.
SemanticSearchOutcome outcome_of(std::optional<SemanticDiagnosticCode> diagnostic, bool lower_bound = false)
{
    SemanticSearchOutcome outcome;
    outcome.diagnostic = diagnostic;
    outcome.count_is_lower_bound = lower_bound;
    outcome.model_code = E5;
    return outcome;
}

} // namespace

// The query cache and the stored result sets, over projects whose indexes the builder made.
class TestSemanticQueryCache : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    QTemporaryDir _files;
    QTemporaryDir _power;
    // Counts over the whole run and is never reset, so a source added in the middle of a later
    // test still gets a file name and text of its own.
    int _counter = 0;
    // Tests address these by index 0 to 8, not by database id. Nine is one more than the eight
    // result sets the service keeps, which the_oldest_set_goes_first() needs.
    std::vector<qint64> _projects;  // nine built projects
    // Seconds, read by the service through the clock that init() installs. A test moves time
    // forward by adding to it.
    double _now = 0.0;

    // Writes a one-off PDF and links it to the project, but does not index it. The project's index
    // covers the new source only after a following build_project().
    void add_source(qint64 project)
    {
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        make_pdf(path, QStringLiteral("Coral reefs bleach in warm water number %1.").arg(_counter));
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', 'T')"), {path});
        execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                       {project, source});
    }

    // Pairs each chosen project with its index fingerprint as it is at the time of the call.
    // Bindings taken before a rebuild therefore keep the old fingerprint, which is how
    // a_rebuild_expires_the_projects_sets() gets outdated ones.
    SemanticProjectBindings bound(std::initializer_list<int> indexes) const
    {
        SemanticProjectBindings bindings;
        for (const int index : indexes) {
            const qint64 project = _projects[std::size_t(index)];
            bindings.push_back({project, SemanticSearchService::_index_fingerprint(project)});
        }
        return bindings;
    }

    // Holds everything but the query and the bindings constant, so a lookup finds a stored entry
    // only when both of these match what store() was given.
    static SemanticSearchCacheKey key_for(const QString& query, const SemanticProjectBindings& bindings)
    {
        return SemanticSearchService::_semantic_search_cache_key(query, E5, QStringLiteral("r"), std::nullopt,
                                                                 std::nullopt, CURRENT, bindings);
    }

    // Stores a complete answer without a diagnostic, the kind the cache accepts. It does not
    // report whether the entry was kept; cached() tells that.
    void store(const QString& query, const SemanticProjectBindings& bindings, int results = 1)
    {
        SemanticSearchService::_cache_exact_outcome(key_for(query, bindings), outcome_of(std::nullopt),
                                                    results_of(results), std::nullopt, bindings, std::nullopt);
    }

    // This is a real lookup with side effects: a hit moves the entry to the most recent place and
    // restarts its idle time. The order of these calls within a test therefore matters.
    static bool cached(const QString& query, const SemanticProjectBindings& bindings)
    {
        return SemanticSearchService::_cached_result(key_for(query, bindings)) != nullptr;
    }

    // Returns the token of the new set. As a side effect, older sets that share a project with
    // these bindings are forgotten, so sets meant to live side by side need separate projects.
    QString remember(const SemanticProjectBindings& bindings, int results = 2)
    {
        return SemanticSearchService::_remember_result_set(results_of(results), E5, QStringLiteral("r"),
                                                           QStringLiteral("en"), bindings, std::nullopt,
                                                           QStringLiteral("coral reefs"));
    }

private Q_SLOTS:
    // Runs once before all tests. The schema has to exist before the inserts, and a failed check
    // here makes Qt Test skip the tests that follow.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        // Nothing here creates this path, so the power supplies of the machine running the tests
        // are not what gets read.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        // One worker client serves all nine builds and is closed after the last.
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        for (int i = 0; i < 9; ++i) {
            const qint64 project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES (?)"),
                                                  {QStringLiteral("P%1").arg(i)});
            add_source(project);
            SemanticStateService::enable_project(project, E5);
            SemanticIndexManager::build_project(project, E5, &builder);
            _projects.push_back(project);
        }
        builder.close();
    }

    // The override is process-wide state and points into a temporary directory, so it is taken
    // back at the end.
    void cleanupTestCase() { power_status::set_power_supply_root({}); }

    // Runs before every test function and again before every data row. Without it, entries and
    // sets left by one test would upset the exact counts the next one expects.
    void init()
    {
        _now = 1000.0;
        SemanticSearchService::_set_monotonic_clock([this] { return _now; });
        // Called without projects, this drops all entries and all result sets.
        SemanticSearchService::invalidate_cached_results();
        // Index state memoised during an earlier test must not answer for this one, since a test
        // may have rebuilt a project.
        clear_index_usability_memo();
    }

    // The installed clock captures this object, so it is removed after each test rather than left
    // behind in static state.
    void cleanup() { SemanticSearchService::_set_monotonic_clock({}); }

    // The key holds a digest of the query as the pipeline reads it and the normalised language.
    void cache_key_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("same");
        QTest::newRow("as typed") << "coral reefs" << "" << true;
        QTest::newRow("spacing") << "\tcoral   reefs " << "" << true;
        QTest::newRow("soft hyphen") << "co\u00adral reefs" << "" << true;
        // A language that is not supported falls back to the same key as no language at all.
        QTest::newRow("unsupported language") << "coral reefs" << "pt-BR" << true;
        QTest::newRow("letter case") << "Coral reefs" << "" << false;
        QTest::newRow("ligature") << "coral ree\ufb00s" << "" << false;
        // The space, the capitals and the region all go: " EN_gb" becomes "en", which differs from
        // the "auto" of the base key.
        QTest::newRow("language with region") << "coral reefs" << " EN_gb" << false;
    }
    void cache_key()
    {
        QFETCH(QString, query);
        QFETCH(QString, language);
        QFETCH(bool, same);
        // Every input other than the text and the language is fixed, so a difference between two
        // keys can only come from these two.
        const auto key = [](const QString& text, const std::optional<QString>& requested) {
            return SemanticSearchService::_semantic_search_cache_key(text, E5, QStringLiteral("r"), requested, 7,
                                                                     CURRENT, {{3, QStringLiteral("f")}});
        };
        const SemanticSearchCacheKey base = key(QStringLiteral("coral reefs"), std::nullopt);
        // An empty language column stands for no requested language, as the column type has no
        // absent value of its own.
        const SemanticSearchCacheKey variant = key(query, language.isEmpty() ? std::nullopt : std::optional(language));
        QCOMPARE(variant == base, same);
        QCOMPARE(base.query_language, QStringLiteral("auto"));
        if (language.contains(u"EN"))
            QCOMPARE(variant.query_language, QStringLiteral("en"));
        // A SHA-256 digest written in hexadecimal: 32 bytes give 64 characters, whatever the
        // length of the query.
        QCOMPARE(variant.query_sha256.size(), 64);
        QCOMPARE(variant.contract, QStringLiteral("semantic-query-results-v5"));
        QCOMPARE(variant.project_ids, (std::vector<qint64>{3}));
    }

    // Eight stores, a lookup of the first, a ninth store: the second is the one dropped.
    void a_lookup_refreshes_an_entrys_place()
    {
        // All nine queries use the same project, so they differ in the query alone and compete for
        // the same eight places.
        const SemanticProjectBindings bindings = bound({0});
        for (int i = 1; i <= 8; ++i)
            store(QStringLiteral("query %1").arg(i), bindings);
        // Without this lookup "query 1" would be the least recently used entry and the ninth store
        // would drop it instead of "query 2".
        QVERIFY(cached(QStringLiteral("query 1"), bindings));
        store(QStringLiteral("query 9"), bindings);
        QCOMPARE(SemanticSearchService::_cached_result_count(), 8);
        // A miss changes no order, so the eight lookups that follow still see the state the ninth
        // store left.
        QVERIFY(!cached(QStringLiteral("query 2"), bindings));
        for (const int i : {1, 3, 4, 5, 6, 7, 8, 9})
            QVERIFY2(cached(QStringLiteral("query %1").arg(i), bindings), qPrintable(QString::number(i)));
    }

    // Idle exactly 1800 s stays; longer goes, noticed at the next lookup or store.
    void idle_entries_expire()
    {
        const SemanticProjectBindings bindings = bound({0});
        store(QStringLiteral("kept"), bindings);
        store(QStringLiteral("idle"), bindings);
        store(QStringLiteral("looked up"), bindings);
        // All three entries were used at 1000, so at 2800 they have been idle for exactly 1800 s.
        // Looking up "kept" restarts its time at 2800; the other two stay at 1000.
        _now += 1800.0;
        QVERIFY(cached(QStringLiteral("kept"), bindings));
        _now += 0.5;
        // At 2800.5 "idle" and "looked up" have been idle for 1800.5 s and this store sweeps them
        // out, which leaves "kept" and "new".
        store(QStringLiteral("new"), bindings);
        QCOMPARE(SemanticSearchService::_cached_result_count(), 2);
        QVERIFY(!cached(QStringLiteral("looked up"), bindings));
        // At 4600.5 "kept" has been idle since 2800, half a second too long, while "new" from
        // 2800.5 is exactly at the limit and stays.
        _now += 1800.0;
        QVERIFY(!cached(QStringLiteral("kept"), bindings));
        QVERIFY(cached(QStringLiteral("new"), bindings));
    }

    // Only complete, trustworthy answers are cached; an empty answer is one of them.
    void what_is_cached_data()
    {
        QTest::addColumn<QString>("diagnostic");
        QTest::addColumn<bool>("lower_bound");
        QTest::addColumn<int>("results");
        QTest::addColumn<bool>("stored");
        // Three results are at hand, yet nothing is stored: a count that is only a lower bound
        // means the list may be incomplete.
        QTest::newRow("lower bound") << "" << true << 3 << false;
        QTest::newRow("index_required") << "index_required" << false << 0 << false;
        QTest::newRow("model_mismatch") << "model_mismatch" << false << 0 << false;
        QTest::newRow("runtime_error") << "runtime_error" << false << 0 << false;
        // Having no results is not what keeps an answer out. This row and the rejected ones above
        // it are equally empty and differ only in the diagnostic.
        QTest::newRow("empty no_results") << "no_results" << false << 0 << true;
        QTest::newRow("empty no_direct_evidence") << "no_direct_evidence" << false << 0 << true;
        QTest::newRow("results") << "" << false << 3 << true;
    }
    void what_is_cached()
    {
        QFETCH(QString, diagnostic);
        QFETCH(bool, lower_bound);
        QFETCH(int, results);
        QFETCH(bool, stored);
        const SemanticProjectBindings bindings = bound({0});
        SemanticSearchOutcome outcome = outcome_of(diagnostic_code_from_string(diagnostic), lower_bound);
        outcome.results = results_of(std::min(results, 1));  // a page, not the list
        // The key is made without a language or a source, while "EN-gb" and 4 are passed next to
        // it. The checks below thus show that the entry records these arguments, with the language
        // reduced to "en".
        SemanticSearchService::_cache_exact_outcome(key_for(QStringLiteral("q"), bindings), outcome,
                                                    results_of(results), QStringLiteral("EN-gb"), bindings, 4);
        const auto entry = SemanticSearchService::_cached_result(key_for(QStringLiteral("q"), bindings));
        QCOMPARE(entry != nullptr, stored);
        if (!entry)
            return;
        // In the "results" row the outcome carries one result and the list three. Expecting three
        // proves that both the list and the total come from the full list.
        QCOMPARE(int(entry->results.size()), results);
        QCOMPARE(entry->total_direct_count, results);
        QCOMPARE(entry->resolved_query_language, std::optional(QStringLiteral("en")));
        QCOMPARE(entry->source_id, std::optional<qint64>(4));
        QCOMPARE(entry->diagnostic, outcome.diagnostic);
        QVERIFY(entry->size_bytes > 0);
        // init() emptied the cache, so this one entry has to account for the whole byte total.
        QCOMPARE(SemanticSearchService::_cached_result_bytes(), entry->size_bytes);
    }

    // The estimate counts shared storage once; an entry above 64 MiB is never stored.
    void memory_limit()
    {
        const SemanticProjectBindings bindings = bound({0});
        // QString shares its data between copies, so the 1000 assignments below all refer to one
        // buffer. Counted once per result it would come to about 100 MB, above the limit, and the
        // entry would be refused.
        const QString page(50000, QChar(u'a'));  // 100 kB, shared by every result below
        std::vector<SemanticSearchResult> shared = results_of(1000);
        for (SemanticSearchResult& result : shared)
            result.chunk_text = page;
        SemanticSearchService::_cache_exact_outcome(key_for(QStringLiteral("shared"), bindings), outcome_of({}), shared,
                                                    std::nullopt, bindings, std::nullopt);
        const auto entry = SemanticSearchService::_cached_result(key_for(QStringLiteral("shared"), bindings));
        QVERIFY(entry);
        QVERIFY2(entry->size_bytes < 1024 * 1024, qPrintable(QString::number(entry->size_bytes)));

        std::vector<SemanticSearchResult> huge = results_of(1);
        // 33554432 characters of two bytes each are exactly 64 MiB, so whatever else is counted
        // for the entry takes it over the limit.
        huge.front().chunk_text = QString(33554432, QChar(u'b'));  // 64 MiB of text alone
        SemanticSearchService::_cache_exact_outcome(key_for(QStringLiteral("huge"), bindings), outcome_of({}), huge,
                                                    std::nullopt, bindings, std::nullopt);
        QVERIFY(!cached(QStringLiteral("huge"), bindings));
        // The refused entry must not have pushed out others to make room: the earlier one is still
        // there and the byte total is unchanged.
        QVERIFY(cached(QStringLiteral("shared"), bindings));
        QCOMPARE(SemanticSearchService::_cached_result_bytes(), entry->size_bytes);
        SemanticSearchService::invalidate_cached_results();
        QCOMPARE(SemanticSearchService::_cached_result_bytes(), qint64(0));
    }

    // Answers from an entry page, ask for a decision and keep a new result set.
    void answers_from_an_entry_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("return_all");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("decision");
        QTest::addColumn<bool>("token");
        QTest::addColumn<int>("next");
        // In this mode return_all does not yield a page. The caller gets a decision to make and a
        // token for the complete set instead.
        QTest::newRow("discover") << "discover" << true << 0 << 0 << true << true << -1;
        QTest::newRow("preview first page") << "preview" << false << 0 << 20 << false << false << 20;
        // Of 27 results, offset 20 leaves 27 - 20 = 7, and with nothing after them there is no
        // next cursor.
        QTest::newRow("preview last page") << "preview" << false << 20 << 7 << false << false << -1;
        QTest::newRow("show all") << "all_direct" << true << 0 << 27 << false << true << -1;
        // An offset beyond the 27 results gives an empty page rather than an error. The total is
        // still reported, and the entry's own diagnostic comes through.
        QTest::newRow("past the end") << "all_direct" << false << 40 << 0 << false << false << -1;
    }
    void answers_from_an_entry()
    {
        QFETCH(QString, mode);
        QFETCH(bool, return_all);
        QFETCH(int, offset);
        QFETCH(int, page);
        QFETCH(bool, decision);
        QFETCH(bool, token);
        QFETCH(int, next);
        // The entry is filled in by hand and never put into the cache, so this tests only how an
        // answer is derived from it. Its total_direct_count is not set; the 27 expected below
        // follows from the list.
        SemanticCachedOutcome entry;
        entry.results = results_of(27);
        entry.model_code = E5;
        entry.diagnostic = SemanticDiagnosticCode::QUERY_TOO_BROAD;
        entry.recovery_action = QStringLiteral("refine_query");
        entry.project_bindings = bound({2});
        const SemanticResultMode result_mode = *result_mode_from_string(mode);
        const QString generation = QStringLiteral("abcdefabcdef");
        // The page size is 20 and the offset travels inside the cursor. The cursor and the call
        // use the same generation, and the next cursor must carry it on.
        const SemanticSearchOutcome outcome = SemanticSearchService::_outcome_from_cached_result(
            entry, QStringLiteral("coral reefs"), result_mode, 20, _semantic_cursor(offset, generation), generation,
            return_all, true);
        QCOMPARE(int(outcome.results.size()), page);
        QCOMPARE(outcome.decision_required, decision);
        QCOMPARE(outcome.total_direct_count, 27);
        QVERIFY(outcome.cache_hit);
        QVERIFY(!outcome.count_is_lower_bound);
        QCOMPARE(outcome.result_mode, result_mode);
        // MANY_RESULTS replaces the stored diagnostic when results are shown or a decision is
        // asked for. Only the row past the end keeps QUERY_TOO_BROAD.
        QCOMPARE(outcome.diagnostic, page > 0 || decision ? std::optional(SemanticDiagnosticCode::MANY_RESULTS)
                                                          : entry.diagnostic);
        QCOMPARE(outcome.recovery_action, decision ? QStringLiteral("show_all_or_refine") : entry.recovery_action);
        QCOMPARE(outcome.next_cursor.has_value(), next >= 0);
        if (next >= 0)
            QCOMPARE(*outcome.next_cursor, _semantic_cursor(next, generation));
        QCOMPARE(outcome.result_set_token.has_value(), token);
        if (!token)
            return;
        const auto session = SemanticSearchService::_result_session(*outcome.result_set_token);
        QVERIFY(session);
        QCOMPARE(session->results.size(), std::size_t(27));
        // results_of() sets no project id, so this value was filled in from the entry's single
        // binding.
        QCOMPARE(session->results.front().project_id, std::optional(_projects[2]));
    }

    // A set for a project forgets every older set bound to it, multi-project sets included.
    void one_set_per_project()
    {
        const QString mine = remember(bound({4}));
        // Sharing project 4 is enough to forget the first set, even though this one also covers
        // project 3.
        const QString shared = remember(bound({3, 4}));
        QVERIFY(!SemanticSearchService::_result_session(mine));
        const QString other = remember(bound({5}));
        const QString newer = remember(bound({4}));
        QVERIFY(!SemanticSearchService::_result_session(shared));
        QVERIFY(SemanticSearchService::_result_session(other));
        const auto session = SemanticSearchService::_result_session(newer);
        QVERIFY(session);
        // Left are the set of project 5 and the newest of project 4. The set for projects 3 and 4
        // went as a whole, with nothing kept for project 3.
        QCOMPARE(SemanticSearchService::_result_session_count(), 2);
        QCOMPARE(session->base_query, QStringLiteral("coral reefs"));
        QCOMPARE(session->query_language, std::optional(QStringLiteral("en")));
        QVERIFY(!session->base_components.empty());
        QVERIFY(session->base_passage_ids.contains(QStringLiteral("p1")));
        // The embedding is absent until _store_result_session_query_embedding() supplies it.
        QVERIFY(!session->base_query_embedding);
    }

    // With eight sets of eight projects, a ninth forgets the one created first, whatever was
    // read last.
    void the_oldest_set_goes_first()
    {
        std::vector<QString> tokens;
        for (int i = 0; i < 8; ++i) {
            tokens.push_back(remember(bound({i})));
            // Gives every set its own creation time, 1000 to 1007, so that which one is oldest is
            // never a tie.
            _now += 1.0;
        }
        // Reading the first set would save it if sets were dropped by last use, as cache entries
        // are. It is still the one to go.
        QVERIFY(SemanticSearchService::_result_session(tokens.front()));
        // Uses the ninth project, because any of the first eight would replace its own older set
        // and the limit of eight would not come into play.
        const QString ninth = remember(bound({8}));
        QCOMPARE(SemanticSearchService::_result_session_count(), 8);
        QVERIFY(!SemanticSearchService::_result_session(tokens.front()));
        for (int i = 1; i < 8; ++i)
            QVERIFY(SemanticSearchService::_result_session(tokens[std::size_t(i)]));
        QVERIFY(SemanticSearchService::_result_session(ninth));
    }

    // A rebuild that changes the project's rows makes its sets vanish at their next read.
    void a_rebuild_expires_the_projects_sets()
    {
        const QString rebuilt = remember(bound({7}));
        const QString untouched = remember(bound({6}));
        // A new source is what changes the rows and with them the fingerprint. Project 7 keeps
        // this second source for the rest of the run; other tests are unaffected because bound()
        // reads the fingerprint afresh.
        add_source(_projects[7]);
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        SemanticIndexManager::build_project(_projects[7], E5, &builder);
        builder.close();
        QVERIFY(!SemanticSearchService::_result_session(rebuilt));
        QVERIFY(SemanticSearchService::_result_session(untouched));
        // The read that found the set outdated also removed it, so only the set of project 6 is
        // counted.
        QCOMPARE(SemanticSearchService::_result_session_count(), 1);
    }

    // Invalidation drops exactly the entries and sets naming the given projects; a holder keeps
    // what it reads. The managers reach it through the installed services.
    void invalidation_data()
    {
        QTest::addColumn<QList<int>>("named");
        QTest::addColumn<bool>("everything");
        QTest::addColumn<QList<int>>("kept");  // indexes of the entries below that stay
        QTest::newRow("everything") << QList<int>{} << true << QList<int>{};
        QTest::newRow("one project") << QList<int>{0} << false << QList<int>{1, 2, 3};
        // The named numbers are project indexes, the kept ones positions in the bindings list.
        // Project 4 occurs only in the pair {3, 4} at position 3, so naming it drops that entry
        // although project 3 is not named.
        QTest::newRow("a list") << QList<int>{0, 4} << false << QList<int>{1, 2};
    }
    void invalidation()
    {
        QFETCH(QList<int>, named);
        QFETCH(bool, everything);
        QFETCH(QList<int>, kept);
        // No project occurs twice, so the four result sets can exist together. The entries share
        // the query "q" and are told apart by their bindings.
        const std::vector<SemanticProjectBindings> bindings{bound({0}), bound({1}), bound({2}), bound({3, 4})};
        std::vector<QString> tokens;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            store(QStringLiteral("q"), bindings[i]);
            tokens.push_back(remember(bindings[i]));
        }
        // Taken before the invalidation and held through it, so the reads at the end show that
        // dropping a record does not destroy it for someone still using it.
        const auto held_session = SemanticSearchService::_result_session(tokens[0]);
        const auto held_entry = SemanticSearchService::_cached_result(key_for(QStringLiteral("q"), bindings[0]));

        install_semantic_state_services();
        // An absent list means all projects, which is different from a list that is present but
        // empty.
        std::optional<QList<qint64>> ids;
        if (!everything) {
            ids.emplace();
            for (const int index : named)
                ids->append(_projects[std::size_t(index)]);
        }
        semantic_services()->invalidate_cached_results(ids);
        // The services are process-wide, so they are removed again before the checks and do not
        // reach later tests.
        install_semantic_services(nullptr);

        for (int i = 0; i < int(bindings.size()); ++i) {
            const bool stays = kept.contains(i);
            QCOMPARE(cached(QStringLiteral("q"), bindings[std::size_t(i)]), stays);
            QCOMPARE(SemanticSearchService::_result_session(tokens[std::size_t(i)]) != nullptr, stays);
        }
        QCOMPARE(held_session->results.size(), std::size_t(2));
        QCOMPARE(held_entry->results.size(), std::size_t(1));
        QCOMPARE(SemanticSearchService::_cached_result_count(), int(kept.size()));
    }

    // Releasing an empty or unknown token is harmless and changes no count; a known token removes
    // its own set and leaves the other. Tokens are 32 lowercase hexadecimal digits.
    void release_forgets_only_its_set()
    {
        const QString first = remember(bound({0}));
        const QString second = remember(bound({1}));
        SemanticSearchService::release_result_set(QString());
        SemanticSearchService::release_result_set(QStringLiteral("0123456789abcdef0123456789abcdef"));
        QCOMPARE(SemanticSearchService::_result_session_count(), 2);
        SemanticSearchService::release_result_set(first);
        QVERIFY(!SemanticSearchService::_result_session(first));
        QVERIFY(SemanticSearchService::_result_session(second));
        QCOMPARE(first.size(), 32);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(second).hasMatch());
    }

    // Storing the base query's embedding replaces the record; the passage embeddings stay shared
    // with the copy its holder reads.
    void base_query_embedding_replaces_the_record()
    {
        const QString token = remember(bound({0}));
        const auto before = SemanticSearchService::_result_session(token);
        // Written through the old record on purpose: finding p0 in the new record later proves
        // that both point to the same passage embeddings.
        before->passage_embeddings->insert(QStringLiteral("p0"), EmbeddingVector{1.0f});
        SemanticSearchService::_store_result_session_query_embedding(token, EmbeddingVector{0.5f, 0.5f});
        const auto after = SemanticSearchService::_result_session(token);
        QVERIFY(after != before);
        // A holder of the old record sees no change: the embedding appears only in the
        // replacement, so a reader never finds it altered halfway.
        QVERIFY(!before->base_query_embedding);
        QCOMPARE(after->base_query_embedding, std::optional(EmbeddingVector{0.5f, 0.5f}));
        QVERIFY(after->passage_embeddings->contains(QStringLiteral("p0")));
        SemanticSearchService::release_result_set(token);
        // Storing for a token that has been released must not bring its set back, as can happen
        // when an embedding is ready only after the release.
        SemanticSearchService::_store_result_session_query_embedding(token, EmbeddingVector{1.0f});
        QCOMPARE(SemanticSearchService::_result_session_count(), 0);
    }

    // A passage without an id is named by its place, as refinement names it.
    void fallback_passage_identity()
    {
        SemanticSearchResult result;
        result.project_id = 5;
        result.source_id = 11;
        result.page_number = 2;
        result.row_id = 40;
        // The name is the first 24 hexadecimal digits of a SHA-256 over project, source, page and
        // row, joined by colons.
        const QString expected = QString::fromLatin1(
            QCryptographicHash::hash("5:11:2:40", QCryptographicHash::Sha256).toHex().left(24));
        QCOMPARE(_semantic_passage_identity(result), expected);
        // A missing page leaves its field empty but keeps both colons, giving "5:11::40", so the
        // remaining numbers cannot shift into another field's place.
        result.page_number.reset();
        QCOMPARE(_semantic_passage_identity(result),
                 QString::fromLatin1(QCryptographicHash::hash("5:11::40", QCryptographicHash::Sha256).toHex().left(24)));
        // A passage id, when there is one, is used as it is and the place no longer matters.
        result.passage_id = QStringLiteral("abc");
        QCOMPARE(_semantic_passage_identity(result), QStringLiteral("abc"));
    }

    // Stores, lookups, releases and invalidations from several threads at once neither deadlock
    // nor lose track of the byte total.
    void stores_are_shared_between_threads()
    {
        SemanticSearchService::_set_monotonic_clock({});
        // Literal bindings spare the threads the fingerprint computation that bound() performs.
        const SemanticProjectBindings a{{1001, QStringLiteral("a")}};
        const SemanticProjectBindings b{{1002, QStringLiteral("b")}};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The loop variable t is captured by value because it changes while threads run. The
            // rest is captured by reference, which holds because all threads are joined before
            // this function returns.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    const SemanticProjectBindings& bindings = (i + t) % 2 ? a : b;
                    // Eleven queries over two projects make up to 22 different keys for eight
                    // places, so stores keep pushing entries out while other threads look them up.
                    store(QStringLiteral("q%1").arg(i % 11), bindings, 3);
                    SemanticSearchService::_cached_result(key_for(QStringLiteral("q%1").arg(i % 7), bindings));
                    const QString token = SemanticSearchService::_remember_result_set(
                        results_of(2), E5, QString(), std::nullopt, bindings, std::nullopt, QStringLiteral("q"));
                    if (i % 3 == 0)
                        SemanticSearchService::release_result_set(token);
                    if (i % 17 == 0)
                        SemanticSearchService::invalidate_cached_results(QList<qint64>{bindings.front().project_id});
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        // The interleaving is not predictable, so only the upper limits are checked: eight
        // entries, and one result set for each of the two projects.
        QVERIFY(SemanticSearchService::_cached_result_count() <= 8);
        QVERIFY(SemanticSearchService::_result_session_count() <= 2);
        SemanticSearchService::invalidate_cached_results(QList<qint64>{1001, 1002});
        QCOMPARE(SemanticSearchService::_cached_result_count(), 0);
        // With every entry gone the total must be exactly zero. Any addition or subtraction lost
        // between threads would remain visible here.
        QCOMPARE(SemanticSearchService::_cached_result_bytes(), qint64(0));
        QCOMPARE(SemanticSearchService::_result_session_count(), 0);
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included here, after the definition.
QTEST_MAIN(TestSemanticQueryCache)
#include "test_semantic_query_cache.moc"
