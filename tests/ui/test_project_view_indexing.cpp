// Background indexing in the workspace on a real database with real chunk files: the retry and
// block rules and their columns, manual starts, the bound on jobs running at once, the shut-down,
// and the status strip with its processing badge and spinner.

#include "ui/workspace_indexing_support.h"
#include "ui/workspace_sources_wait.h"

#include "core/i18n.h"
#include "core/search_engine.h"
#include "support/temp_storage.h"
#include "ui/components/search_field.h"
#include "ui/offscreen_screens.h"
#include "ui/pages/project_import_pipeline.h"
#include "ui/theme.h"
#include "util/durable_file.h"
#include "util/json_text.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>

using namespace velmoran;
using namespace velmoran::test;

namespace {

QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// Dereferences the lookup unchecked, so the id must belong to an existing project.
ProjectRecord project(qint64 id)
{
    return *ProjectManager::get_project(id);
}

qint64 make_project(const QString& name)
{
    return ProjectManager::create_project(name, QString(), QStringLiteral("APA7"), QStringLiteral("en"));
}

// Page OCR that holds every page until released and counts how many run at once.
struct HeldPageOcr {
    // One switch for the pages of all jobs: true lets held pages go, and setting it back to false
    // holds those that come next.
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    // The highest value running has reached over this object's life, so a short breach of the job
    // bound is still visible at the end.
    std::atomic<int> most{0};
    // Counted on entry, before the hold, so a value of 1 tells a test that a job has reached OCR.
    std::atomic<int> calls{0};
    // A plain string that worker threads read, so change it only before a job starts. Cleared, it
    // makes a scan yield no text.
    QString text = QStringLiteral("Recognised harbour ledger text");

    // Installs a process-wide hook that captures this object. Have one instance at a time, and
    // declare it before the view: locals are destroyed in reverse order, so the view goes first.
    HeldPageOcr()
    {
        SearchEngine::set_page_ocr([this](const QString&, int, const QString&, const CancelCallback& cancel) {
            const int now = ++running;
            // Raises the mark without a lock. A failed exchange reloads seen: if seen is 1 and now
            // is 2 while another thread has just stored 3, the exchange fails, seen becomes 3 and
            // the loop ends without lowering the mark.
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            ++calls;
            // A cancelled job leaves the hold as well, which lets a view shut down while release
            // is still false. The callback may be empty, so it is tested before it is called.
            while (!release.load() && !(cancel && cancel()))
                QThread::msleep(5);
            --running;
            return PageOcrText{text, QStringLiteral("eng"), {}, false};
        });
    }
    // An empty function takes the hook out, since the installed one refers to this object.
    ~HeldPageOcr() { SearchEngine::set_page_ocr({}); }
};

// The retry timers belong here because a failed job waits on one for its second start; without
// them the pause between two attempts would pass for the end. The thread list keeps a job that is
// still winding down from counting as done.
bool idle(const ProjectView& view)
{
    return view._pending_index_jobs == 0 && view._index_retry_timers.isEmpty() && view._indexing_threads.isEmpty();
}

} // namespace

// Qt Test runs each private slot as a test, initTestCase once before them and init before every
// test and data row. A slot ending in _data supplies the rows for the test of the same name.
class TestProjectViewIndexing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void init()
    {
        reset_citation_database();
        // Cached index entries would otherwise outlast the reset and could answer for a new link
        // that happens to get an old id.
        SearchEngine::clear_exact_search_memory_caches();
        QDir(get_paths().index_dir).removeRecursively();
    }

    void a_jobs_failure_is_retried_once_or_blocks_at_once_data()
    {
        // The file name selects which PDF the test prepares, and retries says whether a retry
        // timer has to appear on the way to the final columns.
        QTest::addColumn<QString>("file");
        QTest::addColumn<IndexColumns>("columns");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<int>("retries");
        const QString generic = QStringLiteral("indexing_failed_generic");
        // The columns read: attempts, whether the one retry is spent, whether the link is blocked,
        // and the failure key. A missing file gets a second attempt and then blocks, hence 2, 1,
        // 1. A PDF without text blocks on its first attempt, hence 1, 0, 1. A success leaves
        // everything at zero.
        QTest::newRow("deleted PDF") << "deleted" << IndexColumns{2, 1, 1, generic} << "paused" << 1;
        QTest::newRow("no text, highlights or notes")
            << "blank" << IndexColumns{1, 0, 1, QStringLiteral("indexing_failed_no_text")} << "paused" << 0;
        QTest::newRow("text") << "text" << IndexColumns{0, 0, 0, QString()} << "searchable" << 0;
    }

    void a_jobs_failure_is_retried_once_or_blocks_at_once()
    {
        QFETCH(QString, file);
        QFETCH(IndexColumns, columns);
        QFETCH(QString, chip);
        QFETCH(int, retries);
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const QString path = library_pdf(file + QStringLiteral(".pdf"));
        if (file == QLatin1String("blank"))
            make_blank_pdf(path);
        else
            make_text_pdf(path, {{QStringLiteral("Harbour ledgers of the northern coast.")}});
        // The file goes before it is linked, so the link points at nothing and the failure comes
        // up only when the job runs.
        if (file == QLatin1String("deleted"))
            QFile::remove(path);
        const LinkedPdf pdf = link_pdf(a, QStringLiteral("Harbour Ledgers"), path);

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QVERIFY(view._deferred_index_timer->isActive());
        // Loading a project starts no job by itself. It arms this timer, and the pending count
        // stays 0 until the check runs.
        QCOMPARE(view._deferred_index_timer->interval(), 1200);
        QCOMPARE(view._pending_index_jobs, 0);
        // The timer is stopped and its check called by hand, so the jobs start at a known point
        // and the check does not run a second time in the middle of the test.
        view._deferred_index_timer->stop();
        view._run_deferred_index_check();
        QCOMPARE(index_chip_state(card_for(view, pdf.source_id)), QStringLiteral("indexing"));

        int retries_seen = 0;
        if (retries) {
            // The first failure schedules the retry on a timer of its own, 900 ms later.
            QTRY_VERIFY_WITH_TIMEOUT(view._index_retry_timers.contains(pdf.link_id), 20000);
            const QTimer* retry = view._index_retry_timers.value(pdf.link_id);
            // The lookup gives null if the link has no timer any more, so the pointer is tested
            // before it is used.
            QVERIFY(retry && retry->isSingleShot());
            QCOMPARE(retry->interval(), 900);
            QCOMPARE(view.search_status_label->text(), t("indexing_retrying_once"));
            // The state between the two attempts: one attempt counted and the retry already marked
            // as spent, but no block yet.
            QCOMPARE(index_columns(a, pdf.source_id), (IndexColumns{1, 1, 0, QStringLiteral("indexing_failed_generic")}));
            // The retry's start records its attempt.
            QTRY_VERIFY(index_columns(a, pdf.source_id).attempts == 2);
            ++retries_seen;
        }
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 20000);
        // Compares against the data row, so a row expecting no retry keeps the branch above from
        // running at all.
        QCOMPARE(retries_seen, retries);
        QCOMPARE(index_columns(a, pdf.source_id), columns);
        QCOMPARE(index_chip_state(card_for(view, pdf.source_id)), chip);
        // An empty key stands for success: the status line is then hidden and the link has an
        // index. Otherwise the line shows the text for that same key.
        if (!columns.key.isEmpty()) {
            QCOMPARE(view.search_status_label->text(), t(qPrintable(columns.key)));
            QVERIFY(!view.toolbar_status_strip->isHidden());
        } else {
            QVERIFY(view.search_status_label->isHidden());
            QVERIFY(SearchEngine::is_project_source_indexed(pdf.source_id, pdf.link_id));
        }
        // A further deferred check leaves a blocked or indexed link alone.
        view._run_deferred_index_check();
        // Pending jobs are counted as soon as they are asked for, so 0 right after the call means
        // that nothing was started.
        QCOMPARE(view._pending_index_jobs, 0);
        QCOMPARE(index_columns(a, pdf.source_id), columns);
    }

    // A link indexed before accents were joined ("r´esum´e") is searchable from its stored entries
    // and indexed anew by the deferred check: a readable file replaces them; a file that is gone
    // fails, is retried once and blocks, and the entries stay in use.
    void an_index_read_before_accents_were_joined_is_replaced_only_by_a_new_one_data()
    {
        QTest::addColumn<bool>("readable");
        QTest::addColumn<IndexColumns>("columns");
        QTest::addColumn<QString>("chip");
        QTest::newRow("file readable") << true << IndexColumns{0, 0, 0, QString()} << "searchable";
        // The card ends up paused although the old entries can still be searched: the block
        // concerns new attempts, not the index that is there.
        QTest::newRow("file gone") << false << IndexColumns{2, 1, 1, QStringLiteral("indexing_failed_generic")} << "paused";
    }

    void an_index_read_before_accents_were_joined_is_replaced_only_by_a_new_one()
    {
        QFETCH(bool, readable);
        QFETCH(IndexColumns, columns);
        QFETCH(QString, chip);
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const QString path = library_pdf(QStringLiteral("apart_%1.pdf").arg(int(readable)));
        make_text_pdf(path, {{QStringLiteral("Harbour ledgers of the northern coast.")}});
        const LinkedPdf pdf = link_pdf(a, QStringLiteral("Harbour Ledgers"), path);
        // Writes the link's chunk file by hand, with a separate accent character in front of each
        // e. The PDF itself does not contain the word, which later tells the stored entries from
        // rebuilt ones.
        json::Json entries = json::Json::array();
        entries.push_back({{"source_id", pdf.source_id}, {"project_source_id", pdf.link_id}, {"page_number", 0},
                           {"chunk_index", 0}, {"type", "pdf_text"},
                           {"chunk_text", "Harbour ledgers, a r\u00B4esum\u00B4e of the northern coast."}});
        const QString index_path = SearchEngine::_index_file_path(pdf.source_id);
        // init removed the index folder, so it has to exist again before the file is written.
        QDir().mkpath(QFileInfo(index_path).path());
        fs::write_file_atomic(index_path, json::dump_bytes(entries, json::DumpOptions::pretty(2, false)) + '\n',
                              index_path + QStringLiteral(".swap"));
        // Kept byte for byte, to show later whether the file was rewritten or left untouched.
        const QByteArray stored = fs::read_file(index_path);
        if (!readable)
            QVERIFY(QFile::remove(path));
        // Searches for the word spelled with the single letter U+00E9. A hit therefore shows that
        // the stored spelling with separate accents still matches.
        const auto summaries = [&] {
            return SearchEngine::search_exact(QStringLiteral("r\u00E9sum\u00E9"), a).size();
        };
        QCOMPARE(summaries(), size_t(1));

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        // An outdated index still counts as searchable while the project loads; the card changes
        // only when the check below starts the job.
        QCOMPARE(index_chip_state(card_for(view, pdf.source_id)), QStringLiteral("searchable"));
        view._deferred_index_timer->stop();
        view._run_deferred_index_check();
        QCOMPARE(index_chip_state(card_for(view, pdf.source_id)), QStringLiteral("indexing"));
        // Waits for the final columns as well as for idleness. With the file gone, the state after
        // the first failure is 1, 1, 0, which must not pass for the final 2, 1, 1.
        QTRY_VERIFY_WITH_TIMEOUT(idle(view) && !view._index_retry_timers.contains(pdf.link_id)
                                     && index_columns(a, pdf.source_id) == columns,
                                 60000);
        QCOMPARE(index_chip_state(card_for(view, pdf.source_id)), chip);
        // Holds in both rows: a failed job must not take away the entries the link already had.
        QVERIFY(SearchEngine::is_project_source_indexed(pdf.source_id, pdf.link_id));
        if (readable) {
            QVERIFY(fs::read_file(index_path) != stored);
            QCOMPARE(SearchEngine::project_source_index_state(pdf.source_id, pdf.link_id),
                     SearchEngine::LinkIndexState::Indexed);
            // The new entries come from the PDF, which lacks the word, so the lost hit proves that
            // the handwritten entries were replaced and not merely added to.
            QCOMPARE(summaries(), size_t(0));
        } else {
            // The failed attempts left the file as it was. The link stays Outdated rather than
            // Indexed, yet the search still finds its one entry.
            QCOMPARE(fs::read_file(index_path), stored);
            QCOMPARE(SearchEngine::project_source_index_state(pdf.source_id, pdf.link_id),
                     SearchEngine::LinkIndexState::Outdated);
            QCOMPARE(summaries(), size_t(1));
        }
        // A further deferred check leaves the replaced or blocked link alone.
        view._run_deferred_index_check();
        QCOMPARE(view._pending_index_jobs, 0);
        view.shutdown_workers();
    }

    void a_restart_leaves_a_blocked_link_alone_until_the_cards_retry()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const QString path = library_pdf(QStringLiteral("later.pdf"));
        make_blank_pdf(path);
        const LinkedPdf pdf = link_pdf(a, QStringLiteral("Harbour Ledgers"), path);
        {
            // The inner scope destroys this view, so the one created later can learn of the block
            // only from the database.
            ProjectView first;
            first.set_project(project(a));
            QVERIFY(wait_for_sources(first));
            first._run_deferred_index_check();
            QTRY_VERIFY_WITH_TIMEOUT(idle(first), 20000);
            // Ends the workers before the view leaves its scope.
            first.shutdown_workers();
        }
        const IndexColumns blocked{1, 0, 1, QStringLiteral("indexing_failed_no_text")};
        QCOMPARE(index_columns(a, pdf.source_id), blocked);

        // A new workspace on the same database, as after a restart.
        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(index_chip_state(card_for(view, pdf.source_id)), QStringLiteral("paused"));
        // The block has to reach the loaded row as well as the card, since the deferred check must
        // pass this link over.
        QVERIFY(view._all_sources.front().index_blocked);
        // Here the timer is left to fire on its own, after its 1200 ms, so the real path of an
        // automatic check is the one that must leave the link alone.
        QTRY_VERIFY_WITH_TIMEOUT(!view._deferred_index_timer->isActive(), 5000);
        QCOMPARE(view._pending_index_jobs, 0);
        QCOMPARE(index_columns(a, pdf.source_id), blocked);

        // The file now has text; the card's retry indexes it and resets every column.
        make_text_pdf(path, {{QStringLiteral("Harbour ledgers of the northern coast.")}});
        // Emits the card's own signal, so the connection from the card to the view is tested along
        // with the retry.
        Q_EMIT card_for(view, pdf.source_id)->retry_index_requested(pdf.source_id, pdf.link_id);
        QCOMPARE(view._pending_index_jobs, 1);
        // A manual start clears the block and the key and then counts itself as the first attempt:
        // 1, 0, 1 with a key becomes 1, 0, 0 without one. This is already stored when the signal
        // returns.
        QCOMPARE(index_columns(a, pdf.source_id), (IndexColumns{1, 0, 0, QString()}));
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 20000);
        QCOMPARE(index_columns(a, pdf.source_id), (IndexColumns{0, 0, 0, QString()}));
        QCOMPARE(index_chip_state(card_for(view, pdf.source_id)), QStringLiteral("searchable"));
        view.shutdown_workers();
    }

    void manual_requests_start_what_automatic_indexing_leaves_alone()
    {
        // Holds the scan's job in OCR, so that the repeated requests below meet a link that is
        // certainly still running.
        HeldPageOcr ocr;
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 b = make_project(QStringLiteral("Beta"));
        const QString scan_path = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(scan_path, {{QStringLiteral("Harbour ledgers")}});
        // With the last argument true, the deferred check passes this scan over; the scans that
        // later tests link without it are started by that check.
        const LinkedPdf scan = link_pdf(a, QStringLiteral("Scanned Ledgers"), scan_path, true);
        const QString blank_path = library_pdf(QStringLiteral("blank.pdf"));
        make_blank_pdf(blank_path);
        const LinkedPdf blank = link_pdf(a, QStringLiteral("Blank Ledgers"), blank_path);
        const LinkedPdf elsewhere = link_pdf(b, QStringLiteral("Elsewhere"), library_pdf(QStringLiteral("elsewhere.pdf")));
        // Stores the block directly, before the view loads its rows, so the link arrives blocked
        // without a job having run.
        LibraryManager::update_index_retry_state(blank.link_id, {1, false, true, QStringLiteral("indexing_failed_no_text")});

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view._run_deferred_index_check();
        // Both links are left alone, each for its own reason: the scan because of its flag, the
        // blank PDF because it is blocked.
        QCOMPARE(view._pending_index_jobs, 0);

        // An accepted metadata dialog asks for the scan's indexing: it needs OCR first.
        view._import_pipeline->set_dialog_runner([](auto&&...) { return true; });
        view._import_pipeline->_enqueue_metadata_dialog(QStringLiteral("confirm"), scan.source_id, json::Json::object());
        QCOMPARE(view._pending_index_jobs, 0);
        // The attempt count shows that the request was turned down before a start was recorded,
        // not that a job started and ended quickly.
        QCOMPARE(index_columns(a, scan.source_id).attempts, 0);

        // A link of another project, and no project at all, start nothing.
        view.request_reindex(elsewhere.source_id, elsewhere.link_id);
        // The link exists in the database but belongs to the other project, so the view has to
        // check a request against its own project.
        QCOMPARE(view._pending_index_jobs, 0);

        view.request_reindex(scan.source_id, scan.link_id);
        view.request_reindex(blank.source_id, blank.link_id);
        // A manual request overrides both reasons, so the two links that the check ignored are now
        // pending.
        QCOMPARE(view._pending_index_jobs, 2);
        QTRY_VERIFY_WITH_TIMEOUT(ocr.calls.load() >= 1, 10000);
        // Requests for a running link, manual or automatic, do nothing.
        view.request_reindex(scan.source_id, scan.link_id);
        // Tries the other two ways in after the plain request: the card's retry and an automatic
        // start.
        view._retry_index_for_source(scan.source_id, scan.link_id);
        view._start_indexing(scan.source_id, scan.link_id, false);
        // Compares the counter with the set of running links instead of a number, because the
        // blank PDF's job may have ended by now, leaving 1 or 2. A request wrongly accepted twice
        // would raise the counter but not the set.
        QCOMPARE(view._pending_index_jobs, view._indexing_project_sources.size());
        QCOMPARE(index_columns(a, scan.source_id).attempts, 1);

        ocr.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 20000);
        QVERIFY(SearchEngine::is_project_source_indexed(scan.source_id, scan.link_id));
        QCOMPARE(index_columns(a, scan.source_id), (IndexColumns{0, 0, 0, QString()}));
        // The manual start of the blocked link reset it first; its final failure blocks it again.
        QCOMPARE(index_columns(a, blank.source_id), (IndexColumns{1, 0, 1, QStringLiteral("indexing_failed_no_text")}));

        // With no project open, even a link that was valid a moment ago must be refused.
        view.set_project(std::nullopt);
        QVERIFY(wait_for_sources(view));
        view.request_reindex(scan.source_id, scan.link_id);
        QCOMPARE(view._pending_index_jobs, 0);
        view.shutdown_workers();
    }

    void a_load_read_before_a_job_ended_keeps_what_the_job_recorded()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const QString blank_path = library_pdf(QStringLiteral("blank.pdf"));
        make_blank_pdf(blank_path);
        const LinkedPdf blank = link_pdf(a, QStringLiteral("Blank Ledgers"), blank_path);

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        // Keeps the automatic check from starting the link, since this test plays the job's part
        // itself.
        view._deferred_index_timer->stop();

        // A reload whose rows are read while the link's job still runs; the job ends, blocked,
        // before the page applies those rows.
        view.refresh_sources();
        QCOMPARE(view._source_load_threads.size(), 1);
        // Blocks without running the event loop, so the rows have been read but the view has not
        // applied them yet.
        QVERIFY(view._source_load_threads.front()->wait(10000));
        // Puts the link in the state of a running job, marked and counted, so the finish handler
        // can be called without a real job.
        view._indexing_project_sources.insert(blank.link_id);
        ++view._pending_index_jobs;
        view._handle_indexing_finished(blank.source_id, blank.link_id, false, QStringLiteral("indexing_failed_no_text"), false);
        // Attempts stay at 0 because no real start recorded one; the handler adds only the block
        // and its key.
        const IndexColumns blocked{0, 0, 1, QStringLiteral("indexing_failed_no_text")};
        QCOMPARE(index_columns(a, blank.source_id), blocked);
        QVERIFY(wait_for_sources(view));

        // The rows were read before the block was stored. Applied as they are, they would show the
        // link as free, and the next check would start it again.
        QVERIFY(view._all_sources.front().index_blocked);
        QCOMPARE(index_chip_state(card_for(view, blank.source_id)), QStringLiteral("paused"));
        // Nothing starts the blocked link again on its own.
        view._run_deferred_index_check();
        QCOMPARE(view._pending_index_jobs, 0);
        QCOMPARE(index_columns(a, blank.source_id), blocked);
        view.shutdown_workers();
    }

    void a_success_clears_the_status_line_only_when_nothing_else_needs_it_data()
    {
        // One row for each reason to keep the line. A field holding only spaces counts as empty,
        // so it does not keep the line.
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("search_in_flight");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("empty field") << QString() << false << true;
        QTest::newRow("blank field") << QStringLiteral("   ") << false << true;
        QTest::newRow("text in the field") << QStringLiteral("x") << false << false;
        QTest::newRow("a search in flight") << QString() << true << false;
    }

    void a_success_clears_the_status_line_only_when_nothing_else_needs_it()
    {
        QFETCH(QString, field);
        QFETCH(bool, search_in_flight);
        QFETCH(bool, cleared);
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const QString path = library_pdf(QStringLiteral("text.pdf"));
        make_text_pdf(path, {{QStringLiteral("Harbour ledgers of the northern coast.")}});
        const LinkedPdf pdf = link_pdf(a, QStringLiteral("Harbour Ledgers"), path);

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view.search_input->setText(field);
        // Gives the status line something to lose; otherwise a hidden label would not show that
        // the success cleared it.
        view._show_search_status_message(QStringLiteral("Earlier status"));
        // Set by hand to look like a running search, and reset below before the workers are shut
        // down.
        view._search_in_flight = search_in_flight;
        view.request_reindex(pdf.source_id, pdf.link_id);
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 20000);
        QCOMPARE(view.search_status_label->isHidden(), cleared);
        // The results status must follow the label, so that the two are shown or hidden together.
        QCOMPARE(view.search_results_status->isHidden(), cleared);
        if (!cleared)
            QVERIFY(!view.search_status_label->text().isEmpty());
        view._search_in_flight = false;
        view.shutdown_workers();
    }

    void a_success_keeps_the_status_line_while_another_job_runs()
    {
        HeldPageOcr ocr;
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const QString text_path = library_pdf(QStringLiteral("text.pdf"));
        make_text_pdf(text_path, {{QStringLiteral("Harbour ledgers of the northern coast.")}});
        const LinkedPdf text = link_pdf(a, QStringLiteral("Text"), text_path);
        const QString scan_path = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(scan_path, {{QStringLiteral("Harbour ledgers")}});
        const LinkedPdf scan = link_pdf(a, QStringLiteral("Scan"), scan_path);

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view._show_search_status_message(QStringLiteral("Earlier status"));
        view.request_reindex(scan.source_id, scan.link_id);
        // The scan's job must be held in OCR before the text job starts, so that it is sure to
        // outlast it.
        QTRY_VERIFY_WITH_TIMEOUT(ocr.calls.load() >= 1, 10000);
        view.request_reindex(text.source_id, text.link_id);
        // The text job's end brings the pending count from 2 to 1. The line may be cleared only at
        // 0, so it has to be visible still.
        QTRY_VERIFY_WITH_TIMEOUT(SearchEngine::is_project_source_indexed(text.source_id, text.link_id)
                                     && view._pending_index_jobs == 1,
                                 20000);
        QVERIFY(!view.search_status_label->isHidden());
        ocr.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 20000);
        QVERIFY(view.search_status_label->isHidden());
        view.shutdown_workers();
    }

    void a_project_switch_cancels_the_pending_retry_and_the_next_failure_blocks()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 b = make_project(QStringLiteral("Beta"));
        // No file is ever made at this path, so each attempt fails in the way that allows one
        // retry.
        const LinkedPdf gone = link_pdf(a, QStringLiteral("Gone"), library_pdf(QStringLiteral("gone.pdf")));

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view._run_deferred_index_check();
        QTRY_VERIFY_WITH_TIMEOUT(view._index_retry_timers.contains(gone.link_id), 20000);
        // A guarded pointer turns null if the switch deletes the timer, so the later check holds
        // whether the timer was deleted or just stopped.
        QPointer<QTimer> retry = view._index_retry_timers.value(gone.link_id);

        view.set_project(project(b));
        QVERIFY(wait_for_sources(view));
        QVERIFY(view._index_retry_timers.isEmpty());
        QVERIFY(view._index_retry_state.isEmpty());
        // Longer than the retry's 900 ms, so a timer that survived the switch would have fired by
        // now and changed the columns.
        QTest::qWait(1200);
        QVERIFY(!retry || !retry->isActive());
        // The spent retry stays in the database although it never ran. The switch drops what the
        // view holds in memory, not what is stored.
        QCOMPARE(index_columns(a, gone.source_id), (IndexColumns{1, 1, 0, QStringLiteral("indexing_failed_generic")}));

        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view._run_deferred_index_check();
        // The link is not blocked, so the check starts it again. Its retry was already spent, so
        // this second failure blocks it: 1, 1, 0 becomes 2, 1, 1.
        QCOMPARE(view._pending_index_jobs, 1);
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 20000);
        QCOMPARE(index_columns(a, gone.source_id), (IndexColumns{2, 1, 1, QStringLiteral("indexing_failed_generic")}));
        QCOMPARE(view.search_status_label->text(), t("indexing_failed_generic"));
        view.shutdown_workers();
    }

    void a_job_ending_after_a_project_switch_records_its_outcome_on_its_link()
    {
        HeldPageOcr ocr;
        // Cleared before any job starts. The scan then yields no text, which is a final failure
        // without a retry.
        ocr.text.clear();
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 b = make_project(QStringLiteral("Beta"));
        const QString scan_path = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(scan_path, {{QStringLiteral("Harbour ledgers")}});
        const LinkedPdf scan = link_pdf(a, QStringLiteral("Scan"), scan_path);

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view._run_deferred_index_check();
        QTRY_VERIFY_WITH_TIMEOUT(ocr.calls.load() >= 1, 10000);
        // The job is still held in OCR at this point: a project switch does not wait for it, and
        // it goes on afterwards.
        view.set_project(project(b));
        QVERIFY(wait_for_sources(view));
        // The page reads nothing: a final failure, counted on the attempt its start recorded.
        ocr.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 20000);
        // The outcome must land on the first project's link although the view now shows the
        // second.
        QCOMPARE(index_columns(a, scan.source_id), (IndexColumns{1, 0, 1, QStringLiteral("indexing_failed_no_text")}));
        view.shutdown_workers();
    }

    void the_badge_reads_processing_then_indexing_then_leaves_with_its_spinner()
    {
        HeldPageOcr ocr;
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const QString scan_path = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(scan_path, {{QStringLiteral("Harbour ledgers")}});
        const LinkedPdf scan = link_pdf(a, QStringLiteral("Scan"), scan_path);

        // The view sits in a window that is really shown, because isVisible is false for a child
        // whose window is hidden.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(1400, 900);
        window.show();
        view->set_project(project(a));
        QVERIFY(wait_for_sources(*view));
        QVERIFY(view->toolbar_status_strip->isHidden());

        // A metadata lookup and an index job at once.
        view->_import_pipeline->_pending_metadata_jobs = 1;
        view->request_reindex(scan.source_id, scan.link_id);
        QTRY_VERIFY_WITH_TIMEOUT(ocr.calls.load() >= 1, 10000);
        // With both kinds of work pending the badge shows the more general text; it names indexing
        // only once the metadata work is gone.
        QCOMPARE(view->processing_label->text(), t("processing"));
        QVERIFY(view->processing_badge->isVisible() && view->processing_spinner_label->isVisible());
        QVERIFY(view->toolbar_status_strip->isVisible());

        // The spinner turns every 220 ms through its four frames.
        QCOMPARE(view->_processing_spinner_timer->interval(), 220);
        QVERIFY(view->_processing_spinner_timer->isActive());
        QStringList frames{view->processing_spinner_label->text()};
        // Connected after the view's own handler. Qt calls slots in the order they were connected,
        // so each entry is the frame just drawn.
        connect(view->_processing_spinner_timer, &QTimer::timeout, this,
                [&] { frames << view->processing_spinner_label->text(); });
        QTRY_VERIFY(frames.size() >= 5);
        const QStringList cycle{QStringLiteral("|"), QStringLiteral("/"), QStringLiteral("-"), QStringLiteral("\\")};
        // The spinner may be at any frame when recording starts, so the expected sequence is
        // worked out from the first one seen.
        const qsizetype first = cycle.indexOf(frames.front());
        QVERIFY(first >= 0);
        // Five frames cover one full turn and the wrap. Starting at "-", index 2, the rest must be
        // "\", "|", "/" and "-" again.
        for (qsizetype i = 0; i < 5; ++i)
            QCOMPARE(frames[i], cycle[(first + i) % 4]);

        grab_shot(window, view);

        view->_import_pipeline->_pending_metadata_jobs = 0;
        // Writing the counter directly tells nobody, so the label has to be refreshed by hand.
        view->_update_processing_label();
        QCOMPARE(view->processing_label->text(), t("indexing"));
        QVERIFY(view->processing_badge->isVisible());

        ocr.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(idle(*view), 20000);
        QVERIFY(view->processing_badge->isHidden());
        QVERIFY(view->processing_spinner_label->isHidden());
        // A timer left running would go on waking the event loop for a label that is hidden.
        QVERIFY(!view->_processing_spinner_timer->isActive());
        QVERIFY(view->toolbar_status_strip->isHidden());
        view->shutdown_workers();
    }

    // Whether a link is indexed is read with the rows, off the GUI thread: the deferred check and
    // the starts it makes read no chunk file here, even with the index caches cold, and exactly
    // the links without an index start.
    void the_deferred_check_reads_no_index_file_on_the_gui_thread()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        QList<LinkedPdf> indexed;
        QList<LinkedPdf> unindexed;
        for (int i = 0; i < 6; ++i) {
            const QString path = library_pdf(QStringLiteral("ledger_%1.pdf").arg(i));
            make_text_pdf(path, {{QStringLiteral("Harbour ledger %1 of the northern coast").arg(i)}});
            const LinkedPdf pdf = link_pdf(a, QStringLiteral("Ledger %1").arg(i), path);
            // Links 0, 2 and 4 are indexed here, before the view exists; 1, 3 and 5 are left for
            // the deferred check.
            if (i % 2 == 0) {
                SearchEngine::index_source(pdf.source_id, pdf.link_id);
                indexed << pdf;
            } else {
                unindexed << pdf;
            }
        }
        // Indexing may have filled the caches. Cleared, they cannot hide a check that would have
        // had to read a chunk file.
        SearchEngine::clear_exact_search_memory_caches();

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        // The counter covers the whole process, so only its change across the next call matters.
        // The check runs in full between the two readings, since both are on the GUI thread.
        const qint64 on_gui_thread = SearchEngine::index_checks_on_main_thread();
        view._run_deferred_index_check();
        QCOMPARE(SearchEngine::index_checks_on_main_thread(), on_gui_thread);
        QSet<qint64> expected;
        for (const LinkedPdf& pdf : std::as_const(unindexed))
            expected.insert(pdf.link_id);
        QTRY_COMPARE_WITH_TIMEOUT(view._indexing_project_sources.size() + 0, expected.size(), 10000);
        // Compares the links themselves and not just their number, so a check that started three
        // wrong ones would fail.
        QCOMPARE(view._indexing_project_sources, expected);
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 30000);
        for (const LinkedPdf& pdf : std::as_const(indexed) + unindexed)
            QVERIFY(SearchEngine::is_project_source_indexed(pdf.source_id, pdf.link_id));
        // Once all are indexed, another check starts nothing.
        view._run_deferred_index_check();
        QCOMPARE(view._pending_index_jobs, 0);
        view.shutdown_workers();
    }

    void ten_sources_never_run_more_jobs_at_once_than_the_bound()
    {
        // The limit follows the processor but stays between 1 and 4: an ideal count of 2 gives 2,
        // one of 16 gives 4.
        QCOMPARE(ProjectView::_default_index_job_limit(), std::clamp(QThread::idealThreadCount(), 1, 4));
        HeldPageOcr ocr;
        const qint64 a = make_project(QStringLiteral("Alpha"));
        QList<LinkedPdf> pdfs;
        const QString path = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(path, {{QStringLiteral("Harbour ledgers")}});
        // Each source gets a file of its own, copied from one scan, so that the ten links are
        // independent jobs.
        for (int i = 0; i < 10; ++i) {
            const QString copy = library_pdf(QStringLiteral("scan_%1.pdf").arg(i));
            QFile::copy(path, copy);
            pdfs << link_pdf(a, QStringLiteral("Scan %1").arg(i), copy);
        }

        ProjectView view;
        // Set before the project is opened, so the result does not depend on how many processors
        // the machine has.
        view._index_job_limit = 3;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view._run_deferred_index_check();
        // The starts may take a few turns of the event loop; the held OCR keeps every job running.
        QTRY_COMPARE_WITH_TIMEOUT(view._pending_index_jobs, 10, 10000);
        // Pending counts running and waiting jobs together: 3 with a thread plus 7 in the queue
        // make 10.
        QCOMPARE(view._indexing_threads.size(), 3);
        QCOMPARE(view._waiting_index_jobs.size(), 7);
        // A waiting link already counts as indexing: its card says so and a second request is refused.
        const LinkedPdf& last = pdfs.back();
        QCOMPARE(index_chip_state(card_for(view, last.source_id)), QStringLiteral("indexing"));
        view.request_reindex(last.source_id, last.link_id);
        // An accepted duplicate would have made the queue 8 long.
        QCOMPARE(view._waiting_index_jobs.size(), 7);

        // Let the held pages go slowly, so that slots free and refill many times.
        QTimer trickle;
        // Opens and shuts the hold every 30 ms. Pages look every 5 ms, so some leave during an
        // open spell, and jobs from the queue take the slots that come free.
        connect(&trickle, &QTimer::timeout, this, [&] { ocr.release = !ocr.release.load(); });
        trickle.start(30);
        QTRY_VERIFY_WITH_TIMEOUT(idle(view), 60000);
        trickle.stop();
        // The mark covers the whole run, so a fourth job that ran for just a moment while a slot
        // was refilled would show here.
        QVERIFY2(ocr.most.load() <= 3, qPrintable(QString::number(ocr.most.load())));
        for (const LinkedPdf& pdf : std::as_const(pdfs))
            QVERIFY(SearchEngine::is_project_source_indexed(pdf.source_id, pdf.link_id));
        view.shutdown_workers();
    }

    // Opening a project with many unindexed links starts their jobs in bulk, and each start and
    // end changes a card: those rebuilds go one per turn of the event loop, not all in the turn
    // that starts or ends the jobs.
    void a_burst_of_index_starts_rebuilds_one_card_per_turn()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        QList<LinkedPdf> pdfs;
        for (int i = 0; i < 12; ++i) {
            const QString path = library_pdf(QStringLiteral("burst_%1.pdf").arg(i));
            make_text_pdf(path, {{QStringLiteral("Harbour ledger %1 of the northern coast").arg(i)}});
            pdfs << link_pdf(a, QStringLiteral("Burst %1").arg(i), path);
        }

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        // Keeps the timer from running a second check that would mix its own rebuilds into the
        // counts.
        view._deferred_index_timer->stop();
        QCOMPARE(view.cards().size(), pdfs.size());
        // The baseline for the counts below: 12 links with one rebuild per start and one per end
        // allow 24 at the most.
        const qint64 built = view._card_constructions;
        view._run_deferred_index_check();
        QVERIFY2(view._pending_index_jobs >= 4, qPrintable(QString::number(view._pending_index_jobs)));
        // The call itself rebuilds a single card although several jobs are already pending; the
        // other cards wait in the view's refresh queue.
        QCOMPARE(view._card_constructions - built, qint64(1));

        // Rebuilds per turn, counted by a zero timer that runs once per pass of the loop.
        qint64 most_in_a_turn = 0;
        qint64 seen = view._card_constructions;
        QTimer turns;
        turns.setInterval(0);
        connect(&turns, &QTimer::timeout, this, [&] {
            // Takes the cards built since the last tick and keeps the largest such step, then
            // moves the mark on for the next turn.
            most_in_a_turn = std::max(most_in_a_turn, view._card_constructions - seen);
            seen = view._card_constructions;
        });
        turns.start();
        const auto all_searchable = [&] {
            return std::all_of(pdfs.cbegin(), pdfs.cend(), [&](const LinkedPdf& pdf) {
                return index_chip_state(card_for(view, pdf.source_id)) == QLatin1String("searchable");
            });
        };
        // Idle jobs alone are not the end, because card rebuilds can still be queued after the
        // last job; the queue must be empty and the cards must show the result too.
        QTRY_VERIFY_WITH_TIMEOUT(idle(view) && view._queued_card_refreshes.isEmpty() && all_searchable(), 30000);
        turns.stop();
        QVERIFY2(most_in_a_turn <= 2, qPrintable(QString::number(most_in_a_turn)));
        // No more than one rebuild per start and per end.
        QVERIFY2(view._card_constructions - built <= 2 * pdfs.size(), qPrintable(QString::number(view._card_constructions - built)));
        // The same cards, in the same order, as a fresh page lists for the project.
        ProjectView fresh;
        fresh.set_project(project(a));
        QVERIFY(wait_for_sources(fresh));
        // The comparison page must only list the links and not start work of its own.
        fresh._deferred_index_timer->stop();
        const QList<SourceCard*> cards = view.cards();
        const QList<SourceCard*> expected = fresh.cards();
        QCOMPARE(cards.size(), expected.size());
        // Compares position by position, so a rebuilt card put back in the wrong place fails even
        // if the set of cards is right.
        for (qsizetype i = 0; i < cards.size(); ++i) {
            QCOMPARE(cards[i]->source_id(), expected[i]->source_id());
            QCOMPARE(index_chip_state(cards[i]), index_chip_state(expected[i]));
        }
        fresh.shutdown_workers();
        view.shutdown_workers();
    }

    void shutting_down_drops_waiting_jobs_and_records_nothing_for_interrupted_ones()
    {
        HeldPageOcr ocr;
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const QString path = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(path, {{QStringLiteral("Harbour ledgers")}});
        QList<LinkedPdf> pdfs;
        for (int i = 0; i < 4; ++i) {
            const QString copy = library_pdf(QStringLiteral("scan_%1.pdf").arg(i));
            QFile::copy(path, copy);
            pdfs << link_pdf(a, QStringLiteral("Scan %1").arg(i), copy);
        }

        ProjectView view;
        // With four links, two jobs get a thread and two stay in the queue, so the shut-down meets
        // both kinds.
        view._index_job_limit = 2;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view._run_deferred_index_check();
        QTRY_VERIFY_WITH_TIMEOUT(ocr.running.load() == 2, 10000);
        // Release is never set in this test, so the held pages can end only through their cancel
        // callback.
        QVERIFY(view.shutdown_workers());
        QVERIFY(view._waiting_index_jobs.isEmpty());
        // Longer than the retry's 900 ms delay, so a retry scheduled by mistake would have come
        // due.
        QTest::qWait(1200);
        // Still 2: neither a waiting job nor a retry reached OCR after the shut-down.
        QCOMPARE(ocr.calls.load(), 2);
        // Each link keeps the one attempt its start recorded: no failure key, no spent retry.
        for (const LinkedPdf& pdf : std::as_const(pdfs)) {
            // Holds for the waiting links too, as an attempt is recorded when a job is accepted,
            // not when its thread starts. The links are neither failed nor blocked.
            QCOMPARE(index_columns(a, pdf.source_id), (IndexColumns{1, 0, 0, QString()}));
            QVERIFY(!SearchEngine::is_project_source_indexed(pdf.source_id, pdf.link_id));
        }
        QVERIFY(view._index_retry_timers.isEmpty());
    }

private:
    // Fills the status line so that the pictures show it, and empties it at the end because the
    // calling test later expects the strip to hide. Images are written only when the environment
    // variable names a folder.
    void grab_shot(QWidget& window, ProjectView* view)
    {
        view->_show_search_status_message(t("indexing_retrying_once"));
        // Lets the layout take in the new message before the widgets are drawn into images.
        QApplication::processEvents();
        const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            view->toolbar_status_strip->grab().save(QDir(dir).filePath(QStringLiteral("status_strip.png")));
            window.grab().save(QDir(dir).filePath(QStringLiteral("workspace_indexing.png")));
        }
        view->_show_search_status_message(QString());
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot storage;
    // Comes before the application because Qt sets up its platform and screens while QApplication
    // is constructed.
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestProjectViewIndexing test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_view_indexing.moc"
