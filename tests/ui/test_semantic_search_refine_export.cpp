// Refinement within results and the exports of the search window, over a real index built with
// the tiny model and searched through real worker processes, and over result lists handed to the
// window's intake directly where a fixed answer shows the behaviour better.

#include "app_paths.h"
#include "core/export_location.h"
#include "core/i18n.h"
#include "core/manager_test_support.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "support/pdf_fixtures.h"
#include "ui/components/semantic_refine_dialog.h"
#include "ui/components/semantic_result_list.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/components/semantic_search_export.h"
#include "ui/theme.h"
#include "util/durable_file.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

// Shared by the real searches and the handed-in result sets. load() stores it as the executed
// query, so the exported report can be searched for this same constant.
const QString QUERY = QStringLiteral("walls protect the harbour");

// Closes the message boxes that open, keeping what their details said.
class BoxCloser : public QObject {
public:
    // A message box run with exec() blocks the statement that opened it, so the test could not
    // close it from its own next line. The timer still fires inside the box's nested event loop
    // and closes it from there, after which the test goes on.
    BoxCloser()
    {
        _poll.setInterval(10);
        connect(&_poll, &QTimer::timeout, this, [this] {
            // The cast gives null when no modal widget is open or when it is some other kind of
            // window, and such windows are left alone.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
                // The details are read before the close, while the box is certain to be there
                // still.
                details << box->detailedText();
                box->close();
            }
        });
        _poll.start();
    }
    // One entry per closed box, in order, and an empty string for a box without details. The size
    // therefore also tells how many boxes opened.
    QStringList details;

private:
    // Being a member, the timer ends with the closer, so polling covers exactly the scope in which
    // the closer lives.
    QTimer _poll;
};

// Reduces records to the dialog's own keys in their given order. Comparing two such lists checks
// both membership and order, whatever other fields the records carry.
QStringList keys_of(const QVariantList& records)
{
    QStringList keys;
    for (const QVariant& record : records)
        keys << SemanticSearchDialog::_result_key(record.toMap());
    return keys;
}

} // namespace

// The slots share one temporary storage root, one project and one index, all made in initTestCase.
// Each test builds its own dialog, and init() clears only caches, so a test that changed the
// project or the index would change what the later ones see.
class TestSemanticSearchRefineExport : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds nothing; it only provides a path that is sure not to exist for the power supply
    // lookup.
    QTemporaryDir _power;
    // Export targets go here, away from the library folder that holds the source PDFs.
    QTemporaryDir _out;
    // Numbers both file name and title, so no two sources share a path: s1.pdf with "Source 1",
    // then s2.pdf with "Source 2".
    int _counter = 0;
    qint64 _project = 0;
    qint64 _source = 0;
    // Overwritten by each add_source() call, so after setup it names the second PDF. The export
    // test offers it as a forbidden target.
    QString _source_path;
    // Answers for the replaced file chooser, taken from the front, one per export. An empty string
    // and an empty queue both act as a cancelled chooser.
    QStringList _save_answers;
    // The start path proposed at each chooser call. It grows across tests, so only its last entry
    // says something about the latest export.
    QStringList _save_starts;

    // Writes the PDF first, then the source row, then the link to the project. The link needs the
    // id that the source insert returns.
    qint64 add_source(qint64 project, const QStringList& pages)
    {
        // Inside the library folder, as imported sources are: an export must never replace them.
        const QString path = QDir(get_paths().library_dir).filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        make_pdf(path, pages);
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', ?)"),
            {path, QStringLiteral("Source %1").arg(_counter)});
        execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                       {project, source});
        _source_path = path;
        return source;
    }

    // Selects the model whose index initTestCase built and fills in the query, but starts nothing.
    // The caller either searches or hands over a set with load(). The model is looked up by its
    // stored code, so neither the order nor the labels of the combo box matter.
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
        // All three have to hold together: no active search, no running thread and no check of the
        // model and index under way.
        const auto settled = [&dialog] {
            return !dialog.has_active_search() && !dialog._search_task->isRunning() && !dialog.state_checking();
        };
        // The first wait can succeed in the gap between the thread's end and its queued handler.
        // Processing events delivers that handler, and the second wait then covers the check it
        // may have started. On a timeout the macro records the failure and returns from this
        // helper only, so the calling test still runs on.
        QTRY_VERIFY(settled());
        QCoreApplication::processEvents();
        QTRY_VERIFY(settled());
    }

    // Every passage of the query loaded: the base set of a refinement.
    std::unique_ptr<SemanticSearchDialog> dialog_with_all_results()
    {
        auto dialog = make_dialog();
        dialog->_search();
        wait_idle(*dialog);
        // The first search can end by asking whether to show everything. The click then starts
        // another round, which needs its own wait before the base set can be read.
        if (dialog->_decision_required) {
            dialog->show_all_results_button->click();
            wait_idle(*dialog);
        }
        return dialog;
    }

    // `count` page results of the window's project handed to the intake as a loaded set.
    static QVariantList records(qint64 project, int count, int first = 0)
    {
        // Ids, pages and text all derive from the index, so overlapping ranges yield equal
        // records. records(p, 1, 10) repeats the first record of records(p, 5, 10), and records(p,
        // 2, 200) gives p200 and p201, which a base of 60 does not contain.
        QVariantList list;
        for (int i = first; i < first + count; ++i)
            list << QVariantMap{{QStringLiteral("project_id"), project},
                                {QStringLiteral("passage_id"), QStringLiteral("p%1").arg(i)},
                                {QStringLiteral("source_id"), 1},
                                {QStringLiteral("page_number"), i},
                                {QStringLiteral("row_id"), i},
                                {QStringLiteral("chunk_text"), QStringLiteral("Passage %1 on harbour walls.").arg(i)},
                                {QStringLiteral("content_type"), QStringLiteral("pdf_text")},
                                {QStringLiteral("source_title"), QStringLiteral("Harbours")}};
        return list;
    }

    static void load(SemanticSearchDialog& dialog, const QVariantList& base)
    {
        // No search has run here, so the executed query and model are set by hand before the
        // results are shown. The payload comes from the dialog's own builder, which keeps the test
        // off its exact layout.
        dialog._executed_query = QUERY;
        dialog._executed_model_code = QStringLiteral("E5L_QINT8");
        dialog._show_results(dialog._loaded_set_payload(base, false));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failed check in initTestCase makes Qt Test skip the test functions, so nothing runs
        // without a valid temporary root.
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        QDir().mkpath(get_paths().library_dir);
        // Pinned to English because later checks compare literal English text, such as "0 of 60
        // results match the refinement".
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // The folder "none" is not created, so the power status does not depend on the supplies of
        // the machine running the tests.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        // Set before the builder below is constructed, so that the index build and the later
        // searches use this worker program.
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        _project = execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES ('Harbours')"));
        add_source(_project, harbour_pages(26, 0));
        // The offset 26 continues where the first source stopped, so the two sources do not repeat
        // each other's pages.
        _source = add_source(_project, harbour_pages(94, 26));
        SemanticStateService::enable_project(_project, QStringLiteral("E5L_QINT8"));
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        // One chunk per page is expected: 26 + 94 = 120. refine_and_clear_over_the_index relies on
        // the same number for its base set.
        QCOMPARE(SemanticIndexManager::build_project(_project, QStringLiteral("E5L_QINT8"), &builder)["chunk_count"].get<qint64>(),
                 120);
        builder.close();
        // Replaces the native file chooser, which would wait for a user. The lambda records the
        // proposed start path and answers from the queue; it captures this object, so it must not
        // outlive it.
        SemanticResultExporter::choose_path() = [this](QWidget*, const QString&, const QString& start, const QString&) {
            _save_starts << start;
            return _save_answers.isEmpty() ? QString() : _save_answers.takeFirst();
        };
    }

    // Both hooks reach beyond this object, and the chooser holds a pointer to it, so they are
    // reset while the object still exists.
    void cleanupTestCase()
    {
        SemanticResultExporter::choose_path() = {};
        power_status::set_power_supply_root({});
    }

    // Runs before each test function. Several of them send the same query to the same index, and
    // an answer cached by an earlier one would bypass the search that the next one means to
    // exercise.
    void init()
    {
        SemanticSearchService::invalidate_cached_results();
        clear_index_usability_memo();
    }

    void refine_button_needs_more_than_fifty()
    {
        // The two sides of the limit: 50 results keep the button hidden, 51 show it.
        for (const auto& [count, shown] : {std::pair{50, false}, std::pair{51, true}}) {
            auto dialog = make_dialog();
            load(*dialog, records(_project, count));
            QCOMPARE(dialog->_base_results.size(), count);
            // isHidden() is asked because the dialog itself is never shown here; isVisible() would
            // be false for every child of an unshown window.
            QCOMPARE(!dialog->refine_button->isHidden(), shown);
            // Busy hides the button whatever the count. Ending busy must apply the count rule
            // again rather than simply show the button, which the case of 50 checks.
            dialog->_set_results_busy(true);
            QVERIFY(dialog->refine_button->isHidden());
            dialog->_set_results_busy(false);
            QCOMPARE(!dialog->refine_button->isHidden(), shown);
        }
    }

    // Answers handed straight to the intake: twice from the full base set, a repeated record
    // once, an empty answer as its own card, and Clear back to every base result.
    void refined_answers_and_clearing()
    {
        auto dialog = make_dialog();
        const QVariantList base = records(_project, 60);
        load(*dialog, base);
        dialog->_refine_query();
        SemanticRefineDialog* window = dialog->_refine_dialog;
        QVERIFY(window);
        QCOMPARE(window->size(), QSize(560, 276));

        // Calls the intake without any worker, so an answer may hold repeats and foreign passages
        // on purpose.
        const auto refine = [&](const QString& query, const QVariantList& answer) {
            dialog->_show_refined_results({{QStringLiteral("refinement_results"), answer},
                                           {QStringLiteral("refinement_query"), query}});
        };
        QVariantList first = records(_project, 5, 10);
        // The answer has 5 + 1 + 2 = 8 records: p10 to p14, p10 again, then p200 and p201. The
        // repeat and the two passages outside the base drop out, which leaves 5.
        first << records(_project, 1, 10) << records(_project, 2, 200); // a repeat and two foreign passages
        refine(QStringLiteral("north walls"), first);
        QCOMPARE(dialog->_display_atomic_count, 5);
        QCOMPARE(dialog->_results.size(), 5);
        // Refining changes only what is shown; the base stays at 60 so that the next refinement
        // and Clear can start from it.
        QCOMPARE(dialog->_base_results.size(), 60);
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_refined_result_count"));
        QCOMPARE(dialog->_result_status_values.value("count").toInt(), 5);
        QCOMPARE(dialog->_result_status_values.value("total").toInt(), 60);
        QCOMPARE(to_string(dialog->_view_state), QStringLiteral("results"));

        // p40 to p42 were not in the previous answer of p10 to p14. Narrowing the current view
        // would leave nothing, so getting all three back shows that each refinement starts from
        // the base.
        refine(QStringLiteral("south walls"), records(_project, 3, 40));
        QCOMPARE(keys_of(dialog->_results), keys_of(records(_project, 3, 40)));
        QCOMPARE(dialog->_refinement_query, QStringLiteral("south walls"));

        // p300 and p301 both lie outside the base, so even a non-empty answer can end in the empty
        // state.
        refine(QStringLiteral("nothing here"), records(_project, 2, 300));
        QCOMPARE(dialog->_display_atomic_count, 0);
        QVERIFY(dialog->_results.isEmpty());
        QCOMPARE(to_string(dialog->_view_state), QStringLiteral("refined_empty"));
        // With no cards there is nothing to export. The refine button stays, since it follows the
        // 60 base results and not the number shown.
        QVERIFY(dialog->export_menu_button->isHidden());
        QVERIFY(!dialog->refine_button->isHidden());
        QCOMPARE(window->status_label->text(), QStringLiteral("0 of 60 results match the refinement"));

        dialog->_clear_refinement();
        QVERIFY(!dialog->_refinement_active);
        // Comparing the key lists also checks that Clear brings back the original order.
        QCOMPARE(keys_of(dialog->_results), keys_of(base));
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_result_count"));
        QCOMPARE(window->status_label->text(), QStringLiteral("60 of 60 results match the refinement"));
        QVERIFY(window->query_input->text().isEmpty());
    }

    // Over the real index: Show all, a refinement with a second query narrows the cards to base
    // results and shows the refined count; Clear restores them all. After the service dropped the
    // stored set, the next refinement asks again and is restored without a message.
    void refine_and_clear_over_the_index()
    {
        auto dialog = dialog_with_all_results();
        const int base = static_cast<int>(dialog->_base_results.size());
        QCOMPARE(base, 120);
        QVERIFY(!dialog->refine_button->isHidden());
        dialog->refine_button->click();
        SemanticRefineDialog* window = dialog->_refine_dialog;
        QTest::keyClicks(window->query_input, QStringLiteral("Balwick harbour"));
        window->apply_button->click();
        // Checked before events are processed again: the click itself must already have put the
        // window into its busy state.
        QVERIFY(window->busy());
        wait_idle(*dialog);
        QVERIFY(!window->busy());
        QVERIFY(dialog->_refinement_active);
        // Strictly fewer than 120, so this query has to drop at least one passage; otherwise the
        // subset check below would prove little.
        QVERIFY(dialog->_display_atomic_count < base);
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_refined_result_count"));
        // Kept in a variable because both iterators must come from the same list; two separate
        // calls of keys_of() would return two unrelated temporaries.
        const QStringList base_list = keys_of(dialog->_base_results);
        const QSet<QString> base_keys(base_list.cbegin(), base_list.cend());
        for (const QString& key : keys_of(dialog->_results))
            QVERIFY(base_keys.contains(key));
        window->clear_button->click();
        // No wait is needed after Clear, as the base results are already loaded and come back
        // within the click.
        QCOMPARE(dialog->_display_atomic_count, base);
        QVERIFY(!dialog->_refinement_active);

        // The stored set is gone: the answer restores the unrefined set once the thread is idle.
        SemanticSearchService::release_result_set(dialog->_result_set_token);
        window->query_input->setText(QStringLiteral("Corford walls"));
        window->apply_button->click();
        wait_idle(*dialog);
        // Polled because the restore may follow slightly after wait_idle() returns. The empty
        // token shows that no stored set is left for the next refinement to refer to.
        QTRY_VERIFY(!dialog->_refinement_active && dialog->_result_set_token.isEmpty());
        QCOMPARE(dialog->_display_atomic_count, base);
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_result_count"));
        // Without a set, the next refinement is a fresh search kept to the base results.
        window->query_input->setText(QStringLiteral("Corford walls"));
        window->apply_button->click();
        wait_idle(*dialog);
        QVERIFY(dialog->_refinement_active);
        // Only an upper limit is asked for here, since a fresh search may also match every base
        // passage.
        QVERIFY(dialog->_display_atomic_count <= base);
    }

    // A cancelled and a failed refinement leave the status of before; a refinement refused while
    // the thread is busy leaves nothing pending, so a later cancelled search reads as cancelled.
    void ended_refinements_restore_the_status()
    {
        auto dialog = dialog_with_all_results();
        dialog->_refine_query();
        SemanticRefineDialog* window = dialog->_refine_dialog;
        // Taken before any refinement starts. Both a cancelled and a failed one must return to
        // this status.
        const QString key = dialog->_result_status_key;
        const QVariantMap values = dialog->_result_status_values;
        const SemanticViewState state = dialog->_view_state;

        window->query_input->setText(QStringLiteral("Dunmouth walls"));
        window->apply_button->click();
        // While a refinement runs, Escape asks for its cancellation. The second press comes with
        // the cancellation already pending and must leave the cancelling status in place.
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(window->cancel_pending());
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_search_cancelling"));
        wait_idle(*dialog);
        // The earlier result status returns here instead of a cancelled message, because the base
        // results are still on screen. The plain search at the end of this test behaves
        // differently.
        QCOMPARE(dialog->_result_status_key, key);
        QCOMPARE(dialog->_result_status_values, values);
        QCOMPARE(dialog->_view_state, state);
        QVERIFY(!window->busy());

        // The thread's failure after a started refinement.
        BoxCloser closer;
        // Sets by hand what a started refinement leaves behind, then calls the failure handler
        // directly, so no worker has to fail on demand.
        dialog->_status_before_refinement = std::pair{key, values};
        dialog->_pending_refinement_query = QStringLiteral("Dunmouth walls");
        window->set_busy(true);
        dialog->_set_result_status(QStringLiteral("searching"));
        dialog->_search_failed(QStringLiteral("the worker stopped"));
        // Exactly one box, with the worker's message unchanged in its details.
        QCOMPARE(closer.details, QStringList{QStringLiteral("the worker stopped")});
        QCOMPARE(dialog->_result_status_key, key);
        QVERIFY(!window->busy());

        // Refused while the idle release shuts the worker down.
        dialog->_release_idle_search_worker();
        // The precondition for the refusal: the release occupies the same task that a refinement
        // would need.
        QVERIFY(dialog->_search_task->isRunning());
        dialog->_apply_refinement_from_dialog(QStringLiteral("Felhaven walls"));
        QVERIFY(dialog->_pending_refinement_query.isEmpty());
        QVERIFY(!window->busy());
        wait_idle(*dialog);
        // Started and cancelled at once. A refinement query left pending would make this ending
        // count as a refinement's and bring back the old status instead of the cancelled one.
        dialog->_search();
        dialog->_cancel_active_operation();
        wait_idle(*dialog);
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_search_cancelled"));
    }

    void export_actions_follow_the_selection()
    {
        auto dialog = make_dialog();
        QVariantList shown = records(_project, 2);
        // The note has neither a source nor a page number, so it can go into a report but offers
        // no page to export.
        QVariantMap note{{QStringLiteral("project_id"), _project}, {QStringLiteral("passage_id"), QStringLiteral("n1")},
                         {QStringLiteral("chunk_text"), QStringLiteral("A note on walls")},
                         {QStringLiteral("content_type"), QStringLiteral("note")}};
        shown << note;
        load(*dialog, shown);
        QVERIFY(dialog->export_report_action->isEnabled() && dialog->export_pages_action->isEnabled());
        QCOMPARE(dialog->export_report_action->text(), I18n::instance().t("semantic_export_report_visible"));

        dialog->_set_selection_mode(true, false);
        // In selection mode the exports act on the selection, and an empty one leaves both without
        // anything to do.
        QVERIFY(!dialog->export_report_action->isEnabled() && !dialog->export_pages_action->isEnabled());
        // Found by key, since the model may order its rows differently from the list handed in.
        const int note_row = dialog->_result_model->row_for_key(SemanticSearchDialog::_result_key(note));
        dialog->_result_model->set_selected(note_row, true);
        QVERIFY(dialog->export_report_action->isEnabled());
        QVERIFY(!dialog->export_pages_action->isEnabled());
        QCOMPARE(dialog->export_pages_action->text(), I18n::instance().t("semantic_export_pages_selected"));
        QVERIFY(!dialog->select_all_visible_check->isChecked());
        // Selecting the rows one by one must tick the "select all" box too, not just a click on
        // the box itself.
        for (int row = 0; row < dialog->_result_model->rowCount(); ++row)
            dialog->_result_model->set_selected(row, true);
        QVERIFY(dialog->select_all_visible_check->isChecked());

        // Leaving selection mode turns the labels back from the selected results to the visible
        // ones.
        dialog->_set_selection_mode(false);
        QCOMPARE(dialog->export_report_action->text(), I18n::instance().t("semantic_export_report_visible"));
        QCOMPARE(dialog->export_pages_action->text(), I18n::instance().t("semantic_export_pages_visible"));
    }

    // A refined view's report: the refinement and its counts in the file, the notice naming the
    // file alone and hiding again; a source PDF as target refused and left as it was.
    void export_of_a_refined_view()
    {
        auto dialog = make_dialog();
        QVariantList base = records(_project, 60);
        QVariantMap merged = base.at(3).toMap();
        // One card standing for three passages. It is written back into the base because the
        // intake keeps only records that belong to it.
        merged.insert(QStringLiteral("group_member_count"), 3);
        base[3] = merged;
        load(*dialog, base);
        dialog->_show_refined_results({{QStringLiteral("refinement_results"), QVariantList{base.at(2), merged}},
                                       {QStringLiteral("refinement_query"), QStringLiteral("quay stones")}});
        // Serves as a probe of the remembered export folder. Comparing it later shows whether a
        // cancelled or refused export changed that folder.
        const QString start_before = ExportLocationService::initial_path(QStringLiteral("x.pdf"));

        // The chooser is cancelled: no notice may appear and the remembered folder must stay the
        // same.
        _save_answers = {QString()};
        dialog->export_report_action->trigger();
        QVERIFY(dialog->feedback_status_label->isHidden());
        QCOMPARE(ExportLocationService::initial_path(QStringLiteral("x.pdf")), start_before);

        const QByteArray source_bytes = fs::read_file(_source_path);
        _save_answers = {_source_path};
        {
            // Limited to the one trigger that is expected to open a box.
            BoxCloser closer;
            dialog->export_pages_action->trigger();
            QCOMPARE(closer.details.size(), 1);
            QVERIFY2(closer.details.first().contains(QStringLiteral("project source PDF")), qPrintable(closer.details.first()));
        }
        // Compared byte for byte, so even a rewrite that left a valid PDF behind would be noticed.
        QCOMPARE(fs::read_file(_source_path), source_bytes);
        QCOMPARE(ExportLocationService::initial_path(QStringLiteral("x.pdf")), start_before);

        // A deep folder, so that the notice below can be seen to name just the file and not its
        // path.
        const QString target = _out.filePath(QStringLiteral("a/long/way/down/semantic-search-report.pdf"));
        QDir().mkpath(QFileInfo(target).path());
        _save_answers = {target};
        dialog->export_report_action->trigger();
        QVERIFY(!dialog->feedback_status_label->isHidden());
        QCOMPARE(dialog->feedback_status_label->text(),
                 I18n::instance().t("semantic_export_saved").replace("{path}", "semantic-search-report.pdf"));
        const pdf::PdfDocument document = pdf::PdfDocument::open(target);
        QString text;
        for (int page = 0; page < document.page_count(); ++page)
            text += document.page(page).text();
        // Collapses line breaks and runs of spaces, so a phrase that the page layout wrapped is
        // still found.
        text = text.simplified();
        QVERIFY2(text.contains(QUERY) && text.contains(QStringLiteral("quay stones")), qPrintable(text));
        // This count is in cards: 2 shown out of 60 in the base.
        QVERIFY2(text.contains(QStringLiteral("2 / 60")), qPrintable(text));
        // This count is in passages: 1 for the plain card plus 3 for the merged one gives 4.
        QVERIFY2(text.contains(QStringLiteral("Exported results: 4")), qPrintable(text));

        // Cancelled again; the call serves only to record the proposed start path. That must now
        // lie in the folder of the last successful export, but with the default name for matching
        // pages.
        _save_answers = {QString()};
        dialog->export_pages_action->trigger();
        // Canonical paths resolve symbolic links, which some systems have in their temporary
        // directory.
        QCOMPARE(QFileInfo(_save_starts.last()).dir().canonicalPath(), QFileInfo(target).dir().canonicalPath());
        QCOMPARE(QFileInfo(_save_starts.last()).fileName(), QStringLiteral("semantic-matching-pages.pdf"));
        // The notice hides by itself, so the wait only has to outlast its display time.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->feedback_status_label->isHidden(), 4500);
    }

    // Not a check: the search window showing a refinement with its window over it, busy and
    // idle, and the saved notice, written to VELMORAN_SHOTS_DIR when it is set.
    void capture()
    {
        const QString folder = QString::fromLocal8Bit(qgetenv("VELMORAN_SHOTS_DIR"));
        if (folder.isEmpty())
            QSKIP("VELMORAN_SHOTS_DIR is not set");
        QDir().mkpath(folder);
        auto dialog = dialog_with_all_results();
        dialog->resize(1100, 800);
        dialog->show();
        // Waits until the window system has exposed the window, as the pictures should show a
        // laid-out dialog.
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        dialog->refine_button->click();
        SemanticRefineDialog* window = dialog->_refine_dialog;
        window->query_input->setText(QStringLiteral("sea walls of the harbour"));
        window->apply_button->click();
        // Sets a progress of 64 out of 120 by hand, so the busy picture has a partly filled state
        // to show.
        window->set_progress(QStringLiteral("refine"), 64, 120, QStringLiteral("semantic_refining"));
        // These short waits run the event loop, so pending changes are painted before the window
        // is grabbed.
        QTest::qWait(80);
        window->grab().save(QDir(folder).filePath(QStringLiteral("refine_in_window_busy.png")));
        wait_idle(*dialog);
        QTest::qWait(150);
        window->grab().save(QDir(folder).filePath(QStringLiteral("refine_in_window_idle.png")));
        window->close();
        _save_answers = {_out.filePath(QStringLiteral("semantic-search-report.pdf"))};
        dialog->export_report_action->trigger();
        QTest::qWait(150);
        dialog->grab().save(QDir(folder).filePath(QStringLiteral("search_window_refined_saved.png")));
    }
};

// QApplication has to exist before any widget is created. qExec() returns the number of failed
// tests, so the exit code is zero only when none failed.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TestSemanticSearchRefineExport test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_semantic_search_refine_export.moc"
