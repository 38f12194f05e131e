/*
 * Runs the citation updater against a real test database and checks the texts it stores, the
 * project ids it reports and its behaviour when stopped. Direct calls return the set of affected
 * projects, while queued requests run on a worker thread and answer through signals. Replacement
 * DOI lookups are installed to observe or hold a run in the middle of its formatting. The lookup
 * is global and the updater is a single shared instance, so tests that change the lookup put it
 * back, and the workers are shut down before the database is removed.
 */
#include "core/citation_updater.h"

#include "core/bibliography_generator.h"
#include "core/citation_test_db.h"
#include "database/db_test_support.h"
#include "formats/apa7_doi_lookup.h"
#include "support/temp_storage.h"

#include <QSignalSpy>
#include <QThread>
#include <QTest>

#include <atomic>

using namespace velmoran;
using namespace velmoran::test;

namespace {

QString stored(qint64 citation_id, const QString& column)
{
    // A column name cannot be bound as a parameter, so it is inserted into the SQL text. Pass only
    // fixed column names here; the id is bound.
    return scalar(QStringLiteral("SELECT %1 FROM citations WHERE id = ?").arg(column), {citation_id}).toString();
}

// The fixed order by id lets two snapshots be compared directly, so a difference means that a
// stored text or note number changed.
QStringList all_citation_texts()
{
    return column_values(QStringLiteral(
        "SELECT id, apa7_inline, apa7_bibliography, mla9_inline, mla9_bibliography, chicago18ad_inline, "
        "ieee_inline, chicago18nb_note_number FROM citations ORDER BY id"));
}

// Two Smith sources of 2020 cited in one project, with the suffixes "a" and "b" stored.
struct SmithPair {
    qint64 project = 0;
    qint64 first_source = 0;
    qint64 second_source = 0;
    qint64 first_citation = 0;
    qint64 second_citation = 0;
};

// Author and year are the same on purpose, since that is what forces the suffixes. The titles and
// the pages 3 and 9 differ, so the two rendered citations can be told apart.
SmithPair smith_pair(const QString& style)
{
    SmithPair pair;
    pair.project = add_project(QStringLiteral("P"), style);
    pair.first_source = add_source({QStringLiteral("Alpha"), smith(), 2020});
    pair.second_source = add_source({QStringLiteral("Beta"), smith(), 2020});
    pair.first_citation = cite(link_source(pair.project, pair.first_source), {.page_number = 3});
    pair.second_citation = cite(link_source(pair.project, pair.second_source), {.page_number = 9});
    return pair;
}

// Records whether the formatting thread held a write transaction when the DOI lookup ran.
class WatchingLookup : public formats::DoiMetadataLookup {
public:
    formats::DoiLookupAnswer fetch_metadata(const QString&) override
    {
        ++calls;
        // The result is counted instead of asserted here, because the test macros leave with a
        // plain return, which a function with a result cannot use. The test compares the counters
        // after the run.
        if (DatabaseManager::connect()->in_transaction())
            ++calls_inside_transaction;
        return {};
    }
    std::atomic<int> calls{0};
    std::atomic<int> calls_inside_transaction{0};
};

// Holds the run inside its formatting until the thread is asked to stop.
class BlockingLookup : public formats::DoiMetadataLookup {
public:
    formats::DoiLookupAnswer fetch_metadata(const QString&) override
    {
        entered = true;
        // The wait ends after 3000 steps of 10 ms, about 30 seconds, so a stop request that never
        // arrives fails the test instead of hanging it.
        for (int i = 0; i < 3000 && !QThread::currentThread()->isInterruptionRequested(); ++i)
            QThread::msleep(10);
        // The loop can also end by running out of steps, so the reason is recorded separately.
        saw_interruption = QThread::currentThread()->isInterruptionRequested();
        return {std::nullopt, true};
    }
    // Atomic because the worker thread writes these flags while the test thread reads them.
    std::atomic<bool> entered{false};
    std::atomic<bool> saw_interruption{false};
};

} // namespace

class TestCitationUpdater : public QObject {
    Q_OBJECT

private:
    // As members, both exist before the first init() and last until after cleanupTestCase().
    TemporaryStorageRoot _root;
    DialogRecorder _dialogs;

private Q_SLOTS:
    // Qt Test calls this before each test function, so no test sees the rows of an earlier one.
    void init() { reset_citation_database(); }
    void cleanupTestCase()
    {
        // Stop the workers first, otherwise a run could still be using the database while it is
        // removed.
        CitationUpdater::instance().shutdown_workers();
        remove_database();
    }

    // A source that leaves its year group takes the other source's lone suffix with it.
    void source_request_rewrites_every_changed_suffix()
    {
        const SmithPair pair = smith_pair(QStringLiteral("APA7"));
        // Stores the texts with 2020a and 2020b, which gives the year change below something to
        // undo.
        BibliographyGenerator::generate(pair.project);
        QVERIFY(stored(pair.first_citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020a")));
        QVERIFY(stored(pair.second_citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020b")));

        // The years now differ, so neither citation needs a suffix. Only the second source is
        // named in the request, yet the first citation must go from 2020a to 2020 as well.
        execute_and_commit(QStringLiteral("UPDATE sources SET year = 2021 WHERE id = ?"), {pair.second_source});
        const std::set<qint64> changed = CitationUpdater::update_citations_for_source(pair.second_source);
        QCOMPARE(changed, std::set<qint64>{pair.project});

        QCOMPARE(stored(pair.second_citation, QStringLiteral("apa7_inline")), QStringLiteral("(Smith, 2021, p. 9)"));
        QCOMPARE(stored(pair.first_citation, QStringLiteral("apa7_inline")), QStringLiteral("(Smith, 2020, p. 3)"));
        QVERIFY(!stored(pair.first_citation, QStringLiteral("apa7_bibliography")).contains(QStringLiteral("2020a")));
        QVERIFY(stored(pair.second_citation, QStringLiteral("apa7_bibliography")).contains(QStringLiteral("2021")));
        QVERIFY(!stored(pair.second_citation, QStringLiteral("mla9_inline")).isEmpty());
        // The resolver re-rendered the project's Chicago and IEEE forms in the same run.
        QVERIFY(!stored(pair.first_citation, QStringLiteral("ieee_inline")).isEmpty());
        QCOMPARE(stored(pair.second_citation, QStringLiteral("chicago18nb_note_number")), QStringLiteral("2"));
        QVERIFY(!DatabaseManager::connect()->in_transaction());
    }

    void project_request_writes_suffixes_in_every_style()
    {
        // The project's own style is MLA9, but its APA 7 texts must still receive the suffixes a
        // and b.
        const SmithPair pair = smith_pair(QStringLiteral("MLA9"));
        const std::set<qint64> changed = CitationUpdater::update_all_citations_for_project(pair.project);
        QCOMPARE(changed, std::set<qint64>{pair.project});
        QCOMPARE(stored(pair.first_citation, QStringLiteral("apa7_inline")), QStringLiteral("(Smith, 2020a, p. 3)"));
        QCOMPARE(stored(pair.second_citation, QStringLiteral("apa7_inline")), QStringLiteral("(Smith, 2020b, p. 9)"));
        QVERIFY(stored(pair.second_citation, QStringLiteral("mla9_inline")).contains(QStringLiteral("9")));
    }

    void every_project_of_a_source_is_updated_and_reported()
    {
        const qint64 first = add_project(QStringLiteral("One"), QStringLiteral("APA7"));
        const qint64 second = add_project(QStringLiteral("Two"), QStringLiteral("IEEE"), QStringLiteral("de"));
        const qint64 source = add_source({QStringLiteral("Shared"), smith(), 2020});
        const qint64 in_first = cite(link_source(first, source));
        const qint64 in_second = cite(link_source(second, source));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(CitationUpdater::update_citations_for_source(source), (std::set<qint64>{first, second}));
        QVERIFY(!stored(in_first, QStringLiteral("mla9_bibliography")).isEmpty());
        QVERIFY(!stored(in_second, QStringLiteral("ieee_inline")).isEmpty());

        // A project whose sources have no citation is reported alone and nothing is written.
        const qint64 quiet = add_project(QStringLiteral("Quiet"), QStringLiteral("APA7"));
        link_source(quiet, add_source({QStringLiteral("Unread")}));
        const QStringList before = all_citation_texts();
        QCOMPARE(CitationUpdater::update_all_citations_for_project(quiet), std::set<qint64>{quiet});
        QCOMPARE(all_citation_texts(), before);
        // An id that belongs to no source gives an empty set, not an error.
        QCOMPARE(CitationUpdater::update_citations_for_source(4711), std::set<qint64>{});
    }

    // Wherever the run is stopped, nothing of it is stored and no transaction stays open.
    void cancellation_at_any_point_commits_nothing()
    {
        // Each round allows one more check than the last, so the stop moves step by step through
        // the run. The database is rebuilt each time to give every round the same start.
        for (int allowed = 0; allowed < 40; ++allowed) {
            reset_citation_database();
            const SmithPair pair = smith_pair(QStringLiteral("APA7"));
            const QStringList before = all_citation_texts();
            int checks = 0;
            bool finished = false;
            try {
                // The callback returns true to cancel. With allowed at 0 the first check stops the
                // run; with 3, three checks pass and the fourth stops it.
                CitationUpdater::update_all_citations_for_project(pair.project, [&] { return ++checks > allowed; });
                finished = true;
            } catch (const CitationUpdateCancelled&) {
            }
            QVERIFY(!DatabaseManager::connect()->in_transaction());
            if (finished) {
                // The first round to finish shows how many checks a run makes. More than 5 proves
                // that cancellation was tried at several points, not just at the start.
                QVERIFY(allowed > 5);
                QVERIFY(stored(pair.first_citation, QStringLiteral("apa7_inline")).contains(QStringLiteral("2020a")));
                return;
            }
            QCOMPARE(all_citation_texts(), before);
        }
        QFAIL("the run never finished");
    }

    // The APA 7 engine may wait on the network for a DOI: that must happen before the run takes
    // the write lock, or the GUI thread could not store a copy meanwhile.
    void formatting_runs_before_the_write_transaction()
    {
        auto lookup = std::make_shared<WatchingLookup>();
        formats::set_doi_metadata_lookup(lookup);
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        // Two articles: in a write-as-you-go run the second lookup would come after the first write.
        for (const QString& doi : {QStringLiteral("10.5555/updater.transaction.one"),
                                   QStringLiteral("10.5555/updater.transaction.two")}) {
            SourceFields article{QStringLiteral("An article"), smith(), 2020, QStringLiteral("journal")};
            article.doi = doi;
            cite(link_source(project, add_source(article)));
        }
        CitationUpdater::update_all_citations_for_project(project);
        // Reset before the comparisons, because a failing one returns at once and would leave this
        // lookup installed for later tests.
        formats::set_doi_metadata_lookup(nullptr);
        // Without this count the next check would prove nothing, as zero calls inside a
        // transaction is also true when no lookup ran.
        QCOMPARE(lookup->calls.load(), 2);
        QCOMPARE(lookup->calls_inside_transaction.load(), 0);
    }

    void queued_request_reports_through_signals()
    {
        const SmithPair pair = smith_pair(QStringLiteral("APA7"));
        CitationUpdater& updater = CitationUpdater::instance();
        QSignalSpy started(&updater, &CitationUpdater::update_started);
        QSignalSpy updated(&updater, &CitationUpdater::citations_updated);
        QSignalSpy refresh(&updater, &CitationUpdater::bibliography_refresh_requested);
        QSignalSpy finished(&updater, &CitationUpdater::update_finished);
        QSignalSpy failed(&updater, &CitationUpdater::update_failed);

        updater.queue_source_update(pair.first_source);
        // Checked without waiting: the start must already be reported when the queueing call
        // returns.
        QCOMPARE(started.size(), 1);
        // Waits up to 30 seconds while events are processed. The other signals are then counted
        // without a wait, so they must have been emitted before update_finished.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QCOMPARE(updated.size(), 1);
        QCOMPARE(updated.at(0).at(0).toLongLong(), pair.project);
        QCOMPARE(refresh.size(), 1);
        QCOMPARE(failed.size(), 0);
        // The run may still be counted for a moment after its last signal, so this needs its own
        // wait.
        QTRY_COMPARE(updater.running_count(), 0);
        QCOMPARE(stored(pair.first_citation, QStringLiteral("apa7_inline")), QStringLiteral("(Smith, 2020a, p. 3)"));

        // A failing run reports its message.
        execute_and_commit(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON citations "
                                          "BEGIN SELECT RAISE(ABORT, 'citations are locked'); END"));
        // The trigger aborts any update of a citation row, so this run fails when it writes, and
        // the database message must reach update_failed.
        updater.queue_project_update(pair.project);
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
        QVERIFY(failed.at(0).at(0).toString().contains(QStringLiteral("citations are locked")));
        // Still 1 from the first request: a failed run does not also report that it finished.
        QCOMPARE(finished.size(), 1);
        QTRY_COMPARE(updater.running_count(), 0);
        execute_and_commit(QStringLiteral("DROP TRIGGER refuse"));
        _dialogs.clear();
    }

    void shutdown_stops_runs_without_signals()
    {
        auto lookup = std::make_shared<BlockingLookup>();
        formats::set_doi_metadata_lookup(lookup);
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        SourceFields article{QStringLiteral("An article"), smith(), 2020, QStringLiteral("journal")};
        article.doi = QStringLiteral("10.5555/updater.shutdown.check");
        // The text "kept" is a marker. Any stored result of the run would replace it.
        const qint64 citation = cite(link_source(project, add_source(article)), {.apa7_inline = QStringLiteral("kept")});

        CitationUpdater& updater = CitationUpdater::instance();
        QSignalSpy finished(&updater, &CitationUpdater::update_finished);
        QSignalSpy failed(&updater, &CitationUpdater::update_failed);
        updater.queue_project_update(project);
        // Shutting down earlier could stop the run before it reached the lookup, and the
        // interruption would go untested.
        QTRY_VERIFY_WITH_TIMEOUT(lookup->entered.load(), 30000);
        // The lookup's flag is read just below without a wait, so this call must return only after
        // the blocked lookup has noticed the request.
        updater.shutdown_workers();
        formats::set_doi_metadata_lookup(nullptr);
        QVERIFY(lookup->saw_interruption.load());
        QTRY_COMPARE(updater.running_count(), 0);
        // Gives late queued signals a chance to be delivered. Without it, the zero counts below
        // could pass merely because events had not been processed yet.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 0);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(stored(citation, QStringLiteral("apa7_inline")), QStringLiteral("kept"));
    }
};

QTEST_GUILESS_MAIN(TestCitationUpdater)
#include "test_citation_updater.moc"
