// The search window's requests over a real index built with the tiny model and searched through
// real worker processes: first searches and the decision, stored pages, the re-run after an
// expired set, query edits, the source filter, the cache preflight and cancelled pages.

#include "app_paths.h"
#include "core/i18n.h"
#include "core/manager_test_support.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_scope.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/pdf_fixtures.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QMutex>
#include <QLineEdit>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

// make_dialog() enters this text in every dialog. The expected counts rely on all 120 harbour
// passages being direct hits for it, so a change here can move them all.
const QString QUERY = QStringLiteral("walls protect the harbour");

} // namespace

// The tests share one database and one index, built once in initTestCase(), and each opens its own
// dialog. Tests that add projects delete them again, because a search over all indexed projects
// would otherwise count them too.
class TestSemanticSearchRequests : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Keeps the generated PDFs for the life of the test object, since the sources table stores
    // their paths.
    QTemporaryDir _files;
    QTemporaryDir _power;
    // Numbers files and titles across all projects, so no PDF is written over an earlier one.
    int _counter = 0;
    qint64 _project = 0;  // 120 passages: source A 26, B 27, C 67
    // A has exactly the 26 passages that are listed at once, and B has one more, so the pair marks
    // both sides of the limit.
    qint64 _source_a = 0;
    qint64 _source_b = 0;

    // Writes one PDF with the given pages, registers it as a source and links it to the project.
    // It does not index anything: a source added after build_project() is not in the index, which
    // scope_search_failures_and_omissions() uses to make a project stale.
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

    // Returns a hidden dialog for the harbour project with model and query set but no search
    // started. The model is looked up by its code, so the choice does not depend on the label
    // shown in the list.
    std::unique_ptr<SemanticSearchDialog> make_dialog()
    {
        auto dialog = std::make_unique<SemanticSearchDialog>(_project);
        dialog->model_combo->setCurrentIndex(dialog->model_combo->findData(QStringLiteral("E5L_QINT8")));
        dialog->query_input->setText(QUERY);
        return dialog;
    }

    // Nothing runs and nothing is about to change the view: the task's end is handled by a
    // queued call that starts a check of the model and index, whose answer sets the idle state.
    static void wait_idle(SemanticSearchDialog& dialog)
    {
        const auto settled = [&dialog] {
            return !dialog.has_active_search() && !dialog._search_task->isRunning() && !dialog.state_checking();
        };
        QTRY_VERIFY(settled());
        // One settled moment is not enough: the queued call may still be waiting and would start a
        // new check. Running the events delivers it, and the second wait then covers the check it
        // started.
        QCoreApplication::processEvents();
        QTRY_VERIFY(settled());
    }

    // Runs a search to its end. On return the dialog either lists results, asks for a decision or
    // shows a failure, so callers check which of these they got.
    static void search(SemanticSearchDialog& dialog)
    {
        dialog._search();
        // The click's model and index checks answer first, off the GUI thread.
        QVERIFY(dialog.search_checking());
        wait_idle(dialog);
    }

private Q_SLOTS:
    // The order matters: the schema must exist before the first insert, and the models and the
    // worker program must be in place before a client is created to build the index.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // The path lies in an empty temporary directory and is not created, so the power state of
        // the machine that runs the tests does not come into play.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        _project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Harbours')"));
        // The second argument is the running total of pages so far: 0, then 26, then 26 + 27 = 53.
        // This gives each source its own stretch of pages.
        _source_a = add_source(_project, harbour_pages(26, 0));
        _source_b = add_source(_project, harbour_pages(27, 26));
        add_source(_project, harbour_pages(67, 53));
        SemanticStateService::enable_project(_project, QStringLiteral("E5L_QINT8"));
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        // 26 + 27 + 67 pages make 120 chunks, one for each page. The paging numbers in the tests
        // below rest on this, so it is checked before they run.
        QCOMPARE(SemanticIndexManager::build_project(_project, QStringLiteral("E5L_QINT8"), &builder)["chunk_count"].get<qint64>(),
                 120);
        builder.close();
    }

    // Clears the override from initTestCase(), which points into a directory that goes away with
    // this object.
    void cleanupTestCase() { power_status::set_power_supply_root({}); }

    // Runs before each test and each data row. Dropping the stored result sets and the remembered
    // index checks keeps a test from being answered by the work of an earlier one.
    void init()
    {
        SemanticSearchService::invalidate_cached_results();
        clear_index_usability_memo();
    }

    // Up to 26 direct hits are listed right away. With 27 the dialog lists nothing and asks first,
    // but it already knows the exact count and holds a token for the stored set, from which the
    // choice can be served.
    void first_search_lists_or_asks_for_a_decision()
    {
        auto dialog = make_dialog();
        for (const auto& [source, listed] : std::vector<std::pair<qint64, int>>{{_source_a, 26}, {_source_b, 0}}) {
            // Setting the filter starts a search by itself, so only the wait follows and no call
            // to search().
            dialog->_filter_source(source, QStringLiteral("Source"));
            QVERIFY(!dialog->filter_bar->isHidden());
            wait_idle(*dialog);
            QCOMPARE(dialog->_executed_filter_id, std::optional<qint64>(source));
            QCOMPARE(dialog->_results.size(), listed);
            QCOMPARE(dialog->_decision_required, listed == 0);
            QVERIFY(dialog->more_button->isHidden());
            QCOMPARE(dialog->_result_status_key, listed ? QStringLiteral("semantic_result_count")
                                                        : QStringLiteral("semantic_many_results_exact"));
            // The count comes from the search and not from the list: for source B it is 27 while
            // no result is listed.
            QCOMPARE(dialog->_result_status_values.value(QStringLiteral("count")).toInt(), listed ? 26 : 27);
            QCOMPARE(dialog->_result_set_token.isEmpty(), false);
            QCOMPARE(to_string(dialog->_view_state), listed ? QStringLiteral("results") : QStringLiteral("many_results"));
        }

        // Clearing the filter with a one-character query starts nothing.
        dialog->query_input->setText(QStringLiteral("w"));
        dialog->_clear_source_filter();
        QVERIFY(dialog->filter_bar->isHidden());
        QVERIFY(!dialog->_search_task->isRunning());
        QVERIFY(!dialog->has_active_search());
    }

    // Follows both answers to the decision. Showing the first results loads 26 passages and each
    // click on the button adds up to 26 more; showing all loads the 120 in one step.
    void paging_through_a_large_set()
    {
        auto dialog = make_dialog();
        search(*dialog);
        QVERIFY(dialog->_decision_required);
        QCOMPARE(dialog->_total_direct_count, 120);
        QVERIFY(!dialog->many_result_actions->isHidden());
        QCOMPARE(dialog->_results.size(), 0);

        dialog->show_first_results_button->click();
        wait_idle(*dialog);
        // This counts loaded passages. The visible list is only required to be non-empty here, so
        // the test does not fix how passages map to rows.
        QCOMPARE(dialog->_loaded_atomic_results.size(), 26);
        QVERIFY(!dialog->_results.isEmpty());
        QVERIFY(!dialog->_decision_required);
        // The steps are 26 + 26 = 52, then 78 and 104; the last page brings the remaining 16 to
        // reach 120, after which the button must disappear.
        for (int loaded : {52, 78, 104, 120}) {
            QVERIFY(!dialog->more_button->isHidden());
            dialog->more_button->click();
            wait_idle(*dialog);
            QCOMPARE(dialog->_loaded_atomic_results.size(), loaded);
        }
        QVERIFY(dialog->more_button->isHidden());
        QCOMPARE(dialog->_result_model->rowCount(), dialog->_results.size());

        // A new search offers the choice again; showing all lists every passage at once.
        search(*dialog);
        QVERIFY(dialog->_decision_required);
        dialog->show_all_results_button->click();
        wait_idle(*dialog);
        QCOMPARE(dialog->_loaded_atomic_results.size(), 120);
        QVERIFY(dialog->more_button->isHidden());
        QVERIFY(!dialog->_should_offer_more_results());
    }

    // A page request that finds its stored set gone does not fail in front of the user. The dialog
    // searches again and loads everything, so the count goes from 26 to 120 and not to 52.
    void expired_session_reruns_the_search_with_every_result()
    {
        auto dialog = make_dialog();
        search(*dialog);
        dialog->_show_first_results();
        wait_idle(*dialog);
        QCOMPARE(dialog->_loaded_atomic_results.size(), 26);
        // Drops the set in the service only. The dialog still holds the old token and learns of
        // the loss when it asks for the next page.
        SemanticSearchService::invalidate_cached_results();
        dialog->_load_more();
        // The re-run begins only after the page request has come back without its set. Waiting for
        // the flag first keeps wait_idle() from being satisfied before the re-run has been asked
        // for.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->_show_all_requested, 30000);
        wait_idle(*dialog);
        QCOMPARE(dialog->_loaded_atomic_results.size(), 120);
        QCOMPARE(dialog->_result_mode, QStringLiteral("all_direct"));
        QVERIFY(dialog->more_button->isHidden());
    }

    // Changing the query makes the list and its stored set obsolete at once, without waiting for a
    // new search.
    void query_edit_releases_the_session()
    {
        auto dialog = make_dialog();
        dialog->_filter_source(_source_a, QStringLiteral("A"));
        wait_idle(*dialog);
        QCOMPARE(dialog->_results.isEmpty(), false);
        // Copied before the edit, because the dialog clears its own token and the test still needs
        // it to ask the service.
        const QString token = dialog->_result_set_token;
        QVERIFY(!token.isEmpty());
        dialog->query_input->setText(QUERY + QStringLiteral(" walls"));
        QVERIFY(dialog->_results.isEmpty());
        QVERIFY(dialog->_result_set_token.isEmpty());
        // Shows that the set was given up in the service as well and not merely forgotten by the
        // dialog.
        QCOMPARE(SemanticSearchService::show_result_set(token).recovery_action, QStringLiteral("restart_search"));
        // Typing the old query back does not restore the list, nor does it start a search.
        dialog->query_input->setText(QUERY);
        QVERIFY(dialog->_results.isEmpty());
        QVERIFY(!dialog->has_active_search());
    }

    // The first search fills the cache, which init() had emptied. Query, model and filter then
    // stay the same, so the second search can be answered without starting a worker.
    void exact_repeat_comes_from_the_cache_without_a_worker()
    {
        auto dialog = make_dialog();
        dialog->_filter_source(_source_a, QStringLiteral("A"));
        wait_idle(*dialog);
        const QVariantList first = dialog->_results;
        // The worker has to be gone before the repeat; otherwise has_client() would be true
        // afterwards whether or not the cache was used.
        dialog->_release_idle_search_worker();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->_search_task->isRunning() && !dialog->_search_task->has_client(), 30000);
        search(*dialog);
        QVERIFY(!dialog->_search_task->has_client());
        QCOMPARE(dialog->_results.size(), first.size());
    }

    // A project that is enabled but has no index cannot be searched. The others still give their
    // results, and the status text says how many projects were left out.
    void all_projects_search_reports_its_omissions()
    {
        const qint64 unbuilt = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Unbuilt')"));
        add_source(unbuilt, harbour_pages(1, 130));
        SemanticStateService::enable_project(unbuilt, QStringLiteral("E5L_QINT8"));
        auto dialog = make_dialog();
        dialog->scope_combo->setCurrentIndex(dialog->scope_combo->findData(QStringLiteral("all_indexed_projects")));
        // Lets the event loop run briefly, so that work queued by the scope change is done before
        // the search.
        QTest::qWait(10);
        QCOMPARE(dialog->selected_scope(), QStringLiteral("all_indexed_projects"));
        // Set directly, because _filter_source() would start a search of its own. The filter
        // brings the 120 hits down to the 26 of source A, which are listed without a decision.
        dialog->_source_filter_id = _source_a;
        search(*dialog);
        QCOMPARE(dialog->_executed_scope, QStringLiteral("all_indexed_projects"));
        QCOMPARE(dialog->_results.size(), 26);
        QCOMPARE(dialog->_scope_omission_count, 1);
        QVERIFY(dialog->result_status->text().endsWith(
            QStringLiteral(" \u00B7 ")
            + I18n::instance().t(QStringLiteral("semantic_scope_omissions")).replace(QStringLiteral("{count}"), "1")));
        // Every result names its project.
        QCOMPARE(dialog->_results.first().toMap().value(QStringLiteral("project_name")).toString(),
                 QStringLiteral("Harbours"));
        // If this project stayed, the all-projects row in scope_search_failures_and_omissions()
        // would find three omissions instead of two. The rows that refer to the project go before
        // the project itself.
        DatabaseManager::connect()->execute(QStringLiteral("DELETE FROM project_sources WHERE project_id = ?"), {unbuilt});
        DatabaseManager::connect()->execute(QStringLiteral("DELETE FROM semantic_project_state WHERE project_id = ?"),
                                            {unbuilt});
        DatabaseManager::connect()->execute(QStringLiteral("DELETE FROM projects WHERE id = ?"), {unbuilt});
        DatabaseManager::connect()->commit();
    }

    void cancelled_page_keeps_the_list_data()
    {
        QTest::addColumn<bool>("answer_on_its_way");
        QTest::newRow("while the page is read") << false;
        // The run has ended and its answer waits in the event queue when the user cancels.
        QTest::newRow("after the page was read") << true;
    }

    // Cancelling the load of a further page changes the status but leaves the results already
    // listed. This must hold even if the page arrives after the cancel.
    void cancelled_page_keeps_the_list()
    {
        QFETCH(bool, answer_on_its_way);
        auto dialog = make_dialog();
        search(*dialog);
        dialog->_show_first_results();
        wait_idle(*dialog);
        const int shown = dialog->_results.size();
        QVERIFY(shown > 0);
        dialog->_load_more();
        // Unlike a new search, which begins with its checks, loading a page starts the task right
        // away, so there is something to cancel at this point.
        QVERIFY(dialog->_search_task->isRunning());
        if (answer_on_its_way)
            QVERIFY(dialog->_search_task->wait(60000));
        // In the second data row no events have been processed since the run ended, so the cancel
        // comes before the dialog has handled the answer.
        dialog->_cancel_active_operation();
        wait_idle(*dialog);
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_search_cancelled"));
        QCOMPARE(dialog->_results.size(), shown);
    }

    // The choice normally reads from the stored set. Here the set is released while the question
    // is still open, and choosing the first results must still end in a list.
    void a_decision_choice_without_a_token_lists_the_first_results()
    {
        auto dialog = make_dialog();
        search(*dialog);
        QVERIFY(dialog->_decision_required);
        dialog->_release_result_set_session();
        dialog->_show_first_results();
        wait_idle(*dialog);
        QVERIFY(!dialog->_decision_required);
        QVERIFY(!dialog->_results.isEmpty());
        // Separates this case from the expired set above, which ends in "all_direct": the user
        // asked for the first results only.
        QCOMPARE(dialog->_result_mode, QStringLiteral("preview"));
    }

    // A re-run can be refused before it starts, here because the query is too short. The dialog
    // must then leave its busy state by itself, since no finished search will come along to end
    // it.
    void window_closes_after_a_rerun_that_cannot_start()
    {
        auto dialog = make_dialog();
        dialog->show();
        // The window has to be really on screen, or the later check that closing hides it would
        // prove nothing.
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        dialog->_filter_source(_source_a, QStringLiteral("A"));
        wait_idle(*dialog);
        const int shown = dialog->_results.size();
        // The set expired and the query became too short before the re-run.
        dialog->query_input->blockSignals(true);
        // With signals on, this edit would empty the list and release the set, as
        // query_edit_releases_the_session() shows.
        dialog->query_input->setText(QStringLiteral("w"));
        dialog->query_input->blockSignals(false);
        // Set by hand to put the dialog in the middle of finishing a search, the point from which
        // the re-run is called.
        dialog->_search_completion_pending = true;
        dialog->_retry_show_all_without_session();
        QVERIFY(!dialog->_search_completion_pending);
        QVERIFY(!dialog->_results_busy);
        QCOMPARE(dialog->_results.size(), shown);
        QVERIFY(!dialog->has_active_search());
        // The close is not put off as for a running search: it waits only for the worker to stop.
        dialog->close();
        // Hiding and the end of the worker are awaited separately, the second with a longer limit
        // because a process has to stop.
        QTRY_VERIFY(!dialog->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->_search_task->isRunning() && !dialog->_search_task->has_client(), 30000);
        QVERIFY(dialog->_close_pending());
    }

    // Several projects through the real scope search. The one-project search of the second project
    // is replaced where it has to fail; every other project is searched for real.
    void scope_search_failures_and_omissions()
    {
        // Docks is indexed with 3 passages, Glaciers is indexed and then made stale, and Unbuilt
        // never gets an index. Together with the harbour project this gives one case of each kind.
        const qint64 docks = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Docks')"));
        const qint64 docks_source = add_source(docks, harbour_pages(3, 140));
        SemanticStateService::enable_project(docks, QStringLiteral("E5L_QINT8"));
        const qint64 stale = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Glaciers')"));
        add_source(stale, {QStringLiteral("Glaciers retreat in warm summers.")});
        SemanticStateService::enable_project(stale, QStringLiteral("E5L_QINT8"));
        {
            SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
            SemanticIndexManager::build_project(docks, QStringLiteral("E5L_QINT8"), &builder);
            SemanticIndexManager::build_project(stale, QStringLiteral("E5L_QINT8"), &builder);
            builder.close();
        }
        // Added after the build, so the index of this project no longer covers all its sources.
        add_source(stale, {QStringLiteral("Moraines mark where the ice once stood.")});
        SemanticStateService::mark_project_stale(stale);
        const qint64 unbuilt = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Unbuilt')"));
        add_source(unbuilt, harbour_pages(1, 150));
        SemanticStateService::enable_project(unbuilt, QStringLiteral("E5L_QINT8"));

        using Answer = std::function<std::optional<SemanticSearchOutcome>()>;
        // Builds an answer that reports the given failure instead of searching. The inner lambda
        // keeps the pointer and not a copy of the text, so only strings that outlive the search
        // may be passed.
        const auto failure = [](SemanticDiagnosticCode code, const char* recovery_action) -> Answer {
            return [=] {
                SemanticSearchOutcome outcome;
                outcome.diagnostic = code;
                outcome.recovery_action = QString::fromLatin1(recovery_action);
                return std::optional(outcome);
            };
        };
        struct Row {
            const char* name;
            QString scope;
            QList<qint64> projects;
            std::optional<qint64> filter;
            Answer docks_answer; // empty: the real search
            int results;
            int omissions;
            QString status_key;
        };
        // In the first two rows the harbour project alone would have 120 hits, yet the failure of
        // Docks decides the status and nothing is listed. In the last row the filter leaves the 3
        // passages of Docks; Glaciers and Unbuilt are the two omissions, while the harbour project
        // is searched, finds nothing and does not count as left out.
        const std::vector<Row> rows{
            {"second project fails", "selected_projects", {_project, docks}, std::nullopt,
             failure(SemanticDiagnosticCode::RUNTIME_ERROR, ""), 0, 1, "semantic_search_failed"},
            {"second project needs its index", "selected_projects", {_project, docks}, std::nullopt,
             failure(SemanticDiagnosticCode::INDEX_REQUIRED, recovery::UPDATE_INDEX), 0, 1, "semantic_index_required"},
            {"stale project admits nothing", "selected_projects", {docks, stale}, std::nullopt, {}, 3, 1,
             "semantic_result_count"},
            {"two projects left out", "all_indexed_projects", {}, docks_source, {}, 3, 2, "semantic_result_count"},
        };
        for (const Row& row : rows) {
            // init() runs once for the whole test and not for each row. The first two rows ask the
            // same question, so a kept answer could hide the second failure.
            SemanticSearchService::invalidate_cached_results();
            clear_index_usability_memo();
            QList<qint64> asked;
            // The replacement is called from the search and not from the GUI thread, so the list
            // of projects is guarded.
            QMutex asked_lock;
            SemanticScopeSearchService::_set_project_search(
                [&, answer = row.docks_answer](qint64 project, const QString& query,
                                               const semantic_search::SemanticSearchRequest& request) {
                    {
                        QMutexLocker lock(&asked_lock);
                        asked << project;
                    }
                    if (project == docks && answer)
                        return *answer();
                    return SemanticSearchService::search_with_diagnostics(project, query, request);
                });
            auto dialog = make_dialog();
            dialog->scope_combo->setCurrentIndex(dialog->scope_combo->findData(row.scope));
            dialog->_scope_project_ids = row.projects;
            dialog->_source_filter_id = row.filter;
            QTest::qWait(10);
            search(*dialog);
            // Restores the real search before any check can leave the test, so that a failed row
            // does not affect what follows.
            SemanticScopeSearchService::_set_project_search({});
            // Proves that the replacement was really reached; without it a row could pass although
            // Docks was never searched. No lock is needed, as search() has waited for the task to
            // end.
            QVERIFY2(asked.contains(docks), row.name);
            QCOMPARE(dialog->_results.size(), row.results);
            QCOMPARE(dialog->_scope_omission_count, row.omissions);
            QCOMPARE(dialog->_result_status_key, row.status_key);
            if (row.results)
                for (const QVariant& result : dialog->_results)
                    QCOMPARE(result.toMap().value(QStringLiteral("project_id")).toLongLong(), docks);
            // Only the end of the text is compared, because the part before the dot differs with
            // the status of each row.
            const QString suffix = QStringLiteral(" \u00B7 ")
                                   + I18n::instance().t(QStringLiteral("semantic_scope_omissions"))
                                         .replace(QStringLiteral("{count}"), QString::number(row.omissions));
            // Without results the status heads the card instead of the result area.
            const QString shown = row.results ? dialog->result_status->text() : dialog->empty_prompt_heading->text();
            QVERIFY2(shown.endsWith(suffix), qPrintable(shown));
        }

        // Leaves the harbour project as the only one again, as initTestCase() set it up.
        for (qint64 project : {docks, stale, unbuilt}) {
            DatabaseManager::connect()->execute(QStringLiteral("DELETE FROM project_sources WHERE project_id = ?"),
                                                {project});
            DatabaseManager::connect()->execute(
                QStringLiteral("DELETE FROM semantic_project_state WHERE project_id = ?"), {project});
            DatabaseManager::connect()->execute(QStringLiteral("DELETE FROM projects WHERE id = ?"), {project});
        }
        DatabaseManager::connect()->commit();
    }
};

QTEST_MAIN(TestSemanticSearchRequests)
#include "test_semantic_search_requests.moc"
