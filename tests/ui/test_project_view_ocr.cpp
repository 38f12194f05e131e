// Whole-document OCR started from the workspace, with Debian's tesseract on scans made here: the
// card's action, the progress dialog, success, cancellation and failure, one run per source, and
// the shared install dialog when no runtime answers (a loopback installation behind it).

#include "ui/workspace_indexing_support.h"
#include "ui/workspace_sources_wait.h"

#include "../core/ocr_test_support.h"
#include "core/i18n.h"
#include "core/ocr_install_manager.h"
#include "core/ocr_processor.h"
#include "support/https_test_server.h"
#include "support/temp_storage.h"
#include "ui/components/ocr_install_dialog.h"
#include "ui/components/toast_notification.h"
#include "ui/offscreen_screens.h"
#include "ui/pages/project_view_workers.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QScreen>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// The key is looked up at the moment of the call, in the language loaded then. An expected text
// must therefore be built after a language switch, not kept from before it.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// The result is dereferenced without a check, so the id must belong to a stored project.
ProjectRecord project(qint64 id)
{
    return *ProjectManager::get_project(id);
}

qint64 make_project(const QString& name)
{
    return ProjectManager::create_project(name, QString(), QStringLiteral("APA7"), QStringLiteral("en"));
}

// One inner list is one page. The tests lean on this shape: three pages give the "1 / 3" of the
// progress texts, and the word "granary" stands only on the last page, which the search reports as
// page number 2 because it counts from zero.
const QList<QStringList> THREE_PAGES{{QStringLiteral("Lantern harbour ledgers")},
                                     {QStringLiteral("Northern river trade")},
                                     {QStringLiteral("Granary records")}};

// The action is recognised by its visible text, which may be one of three labels, so the card must
// show the language loaded now. Null means that the card offers no OCR action, which is what a
// finished scan is checked for.
QPushButton* ocr_button(SourceCard* card)
{
    for (QPushButton* button : card->findChildren<QPushButton*>()) {
        const QString text = button->text();
        if (text == t("apply_ocr_button") || text == t("ocr_install_and_apply") || text == t("ocr_install_compact"))
            return button;
    }
    return nullptr;
}

// The source's card once the page has built it: a refresh or a filter builds the cards anew, in
// slices on a busy machine.
SourceCard* built_card(const ProjectView& view, qint64 source_id)
{
    // The pointer is looked up afresh on each poll, since a card held from before a rebuild may be
    // gone. After 60 seconds without a card the result is null, so callers check it or pass it to
    // a helper that accepts null.
    SourceCard* card = nullptr;
    QTest::qWaitFor([&] { return (card = card_for(view, source_id)) != nullptr; }, 60000);
    return card;
}

// The text of the source's OCR action, empty while its card is not built.
QString ocr_action_text(const ProjectView& view, qint64 source_id)
{
    SourceCard* card = card_for(view, source_id);
    QPushButton* button = card ? ocr_button(card) : nullptr;
    return button ? button->text() : QString();
}

// The badge is told by its property and not by its text, so the check holds in every language. A
// missing card counts as having no badge: a test that expects the badge to be gone must first
// verify that the card exists.
bool has_ocr_badge(SourceCard* card)
{
    if (!card)
        return false;
    for (QLabel* label : card->findChildren<QLabel*>(QStringLiteral("sourceSpecialBadge"))) {
        if (label->property("badge").toString() == QLatin1String("ocr"))
            return true;
    }
    return false;
}

// Gives title and body joined as "title: body". A toast that was never made and one that is hidden
// both give an empty string, which is how the cancellation test proves that nothing was shown.
QString toast_text(const ProjectView& view)
{
    if (!view._toast_notification || view._toast_notification->isHidden())
        return QString();
    return view._toast_notification->title_label()->text() + QStringLiteral(": ")
           + view._toast_notification->body_label()->text();
}

// The page keeps its threads as plain QThread pointers, so each is cast and then matched by
// source. Null means that no OCR thread is listed for this source.
OCRProcessingThread* running_ocr(const ProjectView& view, qint64 source_id)
{
    for (QThread* thread : view._ocr_threads) {
        auto* ocr = qobject_cast<OCRProcessingThread*>(thread);
        if (ocr && ocr->source_id() == source_id)
            return ocr;
    }
    return nullptr;
}

const QString DEBIAN_TESSDATA = QStringLiteral("/usr/share/tesseract-ocr/5/tessdata");

// A loopback HTTPS server with the nine models (Debian's files under every code), slowed down
// so that an installation is still running when the next request arrives.
struct FakeInstallation {
    OcrFixture fixture;
    HttpsTestServer server;

    FakeInstallation()
    {
        fixture.environment.path = QStringLiteral("/usr/bin");
        fixture.manifest.model_specs = Json::object();
        // Five codes are served with the bytes of eng or deu, so the machine needs no language
        // data of their own. A code outside this map falls back to the file of its own name
        // through value(code, code).
        static const QMap<QString, QString> copies = {{"chi_sim", "eng"}, {"fra", "deu"}, {"jpn", "eng"},
                                                      {"rus", "deu"},     {"spa", "eng"}};
        for (const QString& code : OCRInstallManifest::pinned().model_codes()) {
            QFile file(QDir(DEBIAN_TESSDATA).filePath(copies.value(code, code) + ".traineddata"));
            const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            const QByteArray path = "/" + code.toUtf8();
            // The bytes are captured by value because the handler answers requests long after this
            // pass of the loop has ended.
            server.route(path, [bytes](const TestRequest&) {
                TestResponse response = TestResponse::text(bytes);
                // Pieces of 256 KiB every 20 ms make a 4 MiB model take 16 pieces, roughly a third
                // of a second. Without the delay the loopback download could end before the second
                // request of a test is made.
                response.piece_size = 262144;
                response.piece_interval = std::chrono::milliseconds(20);
                return response;
            });
            // Size and checksum are computed from the very bytes the route serves, so a copied
            // model matches its entry although its content belongs to another language.
            fixture.manifest.model_specs[code.toStdString()] = {
                {"filename", (code + ".traineddata").toStdString()},
                {"size", bytes.size()},
                {"sha256", sha256_hex(bytes).toStdString()},
                {"urls", Json::array({server.url(QString::fromUtf8(path)).toStdString()})}};
        }
        // The installer entry has an empty URL list, so there is nowhere to download it from. Its
        // size and checksum agree with each other: one byte, "x".
        fixture.manifest.tesseract_installer = {
            {"filename", "setup.exe"}, {"size", 1}, {"sha256", sha256_hex("x").toStdString()}, {"urls", Json::array()}};
        auto manager = fixture.manager();
        // The client is given the test server's own certificate authority, without which the HTTPS
        // connections to it would not verify.
        manager->set_https_client_options({server.ca_file()});
        // Reports 1 TiB free, so the real disk of the test machine does not decide the outcome.
        // The cast comes before the shift because shifting a 32-bit int by 40 is undefined.
        manager->set_free_space_reader([](const QString&) { return std::optional<qint64>(qint64(1) << 40); });
        set_ocr_install_manager(manager);
    }
    // The body runs before the members are destroyed, so the shared manager is reset while the
    // server and the fixture it was built from still exist. Clearing the runtime cache keeps one
    // test's lookup from answering for the next.
    ~FakeInstallation()
    {
        reset_ocr_install_manager();
        reset_tesseract_runtime_cache();
    }
};

// A shown window with one project and one scanned PDF, ready for a test to act on. The scan is
// made and linked before the page gets the project, so the first load already finds it.
struct Fixture {
    QWidget window;
    ProjectView* view = nullptr;
    qint64 project_id = 0;
    LinkedPdf scan;

    explicit Fixture(const QList<QStringList>& pages = THREE_PAGES)
    {
        project_id = make_project(QStringLiteral("Alpha"));
        const QString path = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(path, pages);
        scan = link_pdf(project_id, QStringLiteral("Scanned Ledgers"), path, true);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(1400, 900);
        window.show();
        view->set_project(project(project_id));
        QVERIFY(wait_for_sources(*view));
        // The deferred indexing armed by the load is stopped. Otherwise it could fire in the
        // middle of a test and add its jobs to the count in _pending_index_jobs.
        view->_deferred_index_timer->stop();
        QApplication::processEvents();
    }
    // The workers are shut down while the view is still alive: the window that owns it is a member
    // and is destroyed only after this body.
    ~Fixture() { view->shutdown_workers(); }
};

} // namespace

class TestProjectViewOcr : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // A skip in initTestCase skips the test functions of the whole class, not just this one.
        if (!QFileInfo(QStringLiteral("/usr/bin/tesseract")).isExecutable())
            QSKIP("Debian's tesseract is needed");
        // The signals are declared with the alias qint64; registering that name lets their
        // arguments be recorded by a spy and carried across threads.
        qRegisterMetaType<qint64>("qint64");
    }

    // Qt Test calls this before each test function and each data row. The database, the in-memory
    // search caches and the index files are cleared together, since an index left behind could
    // otherwise answer for a new source with the same id.
    void init()
    {
        reset_citation_database();
        SearchEngine::clear_exact_search_memory_caches();
        QDir(get_paths().index_dir).removeRecursively();
        // The language test leaves its last language loaded, so English is restored here for
        // whichever test follows.
        I18n::instance().load(QStringLiteral("en"));
    }

    void a_scan_becomes_searchable_from_its_card()
    {
        Fixture f;
        SourceCard* card = built_card(*f.view, f.scan.source_id);
        QVERIFY(card);
        QVERIFY(has_ocr_badge(card));
        QPushButton* action = ocr_button(card);
        QVERIFY(action);
        QCOMPARE(action->text(), t("apply_ocr_button"));
        // The spies are made before the click so that no signal of the run can be missed.
        QSignalSpy finished(f.view, &ProjectView::ocr_finished);
        QSignalSpy library(f.view, &ProjectView::library_changed);
        action->click();
        QTRY_VERIFY_WITH_TIMEOUT(f.view->_ocr_progress_dialog, 5000);
        QProgressDialog* dialog = f.view->_ocr_progress_dialog;
        QCOMPARE(dialog->windowTitle(), t("processing_ocr"));
        QVERIFY(!dialog->isModal());
        QVERIFY(dialog->property("disableWindowPlacementPersistence").toBool());

        // A second request for the same source starts nothing: its dialog comes forward.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->value() >= 1, 120000);
        // The maximum is the page count of the scan, and the value counts the pages done.
        QCOMPARE(dialog->maximum(), 3);
        QCOMPARE(dialog->labelText(), t("processing_ocr") + QStringLiteral("\n") + t("page_abbr") + QStringLiteral(" 1 / 3"));
        // The status line above the cards follows the pages in the current language, also
        // after a switch during the run (the conversion's own messages are English).
        const auto status_line = [](int page) {
            // Both words are translated inside the lambda, so each call gives the line in the
            // language loaded at that moment. Page 1 gives the two words followed by "1 / 3".
            return t("processing_ocr") + QLatin1Char(' ') + t("page_abbr") + QStringLiteral(" %1 / 3").arg(page);
        };
        QVERIFY(!f.view->search_status_label->isHidden());
        QCOMPARE(f.view->search_status_label->text(), status_line(dialog->value()));
        I18n::instance().load(QStringLiteral("de"));
        // Nothing between the load and this comparison runs the event loop. The line must
        // therefore be translated again within load() itself, and a queued progress report cannot
        // change the page number in between.
        QCOMPARE(f.view->search_status_label->text(), status_line(dialog->value()));
        QCOMPARE(dialog->windowTitle(), t("processing_ocr"));
        I18n::instance().load(QStringLiteral("en"));
        QCOMPARE(f.view->search_status_label->text(), status_line(dialog->value()));
        // Pictures are taken only when this variable names a directory. Without it shoot() returns
        // at once and the window keeps its 1400 by 900 size.
        const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
        const QString tag = shot_size_tag(f.window.screen()->geometry());
        const auto shoot = [&](QWidget* widget, const char* name) {
            if (dir.isEmpty())
                return;
            QTest::qWait(50);
            widget->grab().save(QDir(dir).filePath(QStringLiteral("%1_%2.png").arg(QLatin1String(name), tag)));
        };
        if (!dir.isEmpty()) {
            f.window.setGeometry(f.window.screen()->availableGeometry().adjusted(0, 0, 0, -40));
            QTest::qWait(100);
        }
        shoot(dialog, "ocr_progress_dialog");
        shoot(&f.window, "ocr_running_workspace");
        f.view->_start_ocr_for_source(f.scan.source_id);
        QCOMPARE(f.view->_ocr_threads.size(), 1);
        QCOMPARE(f.view->_ocr_progress_dialog.data(), dialog);

        // Allows ten minutes, since this is the one test that waits for three pages to be
        // recognised and indexed to the end.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 600000);
        QCOMPARE(finished.front(), (QList<QVariant>{f.scan.source_id, true}));
        // A successful run announces the changed library exactly once; the test with the deleted
        // source expects no such signal.
        QCOMPARE(library.count(), 1);
        QVERIFY(!f.view->_ocr_progress_dialog);
        QVERIFY(!f.view->_toast_notification->isHidden());
        QCOMPARE(toast_text(*f.view), t("ocr_complete_searchable"));
        // The line ends with the outcome, which then goes.
        QCOMPARE(f.view->search_status_label->text(), t("ocr_complete_searchable"));
        shoot(&f.window, "ocr_finished_workspace");
        QTRY_VERIFY_WITH_TIMEOUT(f.view->search_status_label->isHidden(), 6000);
        shoot(&f.window, "ocr_finished_workspace_later");
        // The card is fetched again because the page rebuilds its cards after the run, and the
        // earlier pointer may no longer be valid.
        card = built_card(*f.view, f.scan.source_id);
        QVERIFY(card);
        QVERIFY(!has_ocr_badge(card));
        QVERIFY(!ocr_button(card));
        QCOMPARE(index_chip_state(card), QStringLiteral("searchable"));

        // The workspace's search finds a word of the scan.
        f.view->search_input->setText(QStringLiteral("granary"));
        f.view->_run_search();
        // The flag alone is also down when a search ended without a hit, so the cache must hold a
        // result before front() is read below.
        QTRY_VERIFY_WITH_TIMEOUT(!f.view->_search_in_flight && !f.view->_search_results_cache.empty(), 20000);
        QCOMPARE(f.view->_search_results_cache.front().source_id, f.scan.source_id);
        // "Granary records" is the third page, hence 2 when counting from zero. A result without a
        // page number becomes -1 and fails the comparison.
        QCOMPARE(f.view->_search_results_cache.front().page_number.value_or(-1), 2);
    }

    void cancelling_after_the_last_page_is_a_success_whose_index_the_refresh_builds()
    {
        // With a single page the first progress report is already the last, 1 of 1.
        Fixture f({{QStringLiteral("Lantern harbour ledgers")}});
        QSignalSpy finished(f.view, &ProjectView::ocr_finished);
        f.view->_start_ocr_for_source(f.scan.source_id);
        OCRProcessingThread* thread = running_ocr(*f.view, f.scan.source_id);
        QVERIFY(thread);
        // Pressed once the last page is recognised: only the rebuilding of the index is left.
        connect(thread, &OCRProcessingThread::progress_changed, thread,
                [thread](int current, int total) {
                    // The direct connection runs this in the thread that emits the signal, so the
                    // cancellation is set before the run goes on from its last page. A queued call
                    // would arrive at some later point and the test would depend on timing.
                    if (current == total)
                        thread->cancel();
                },
                Qt::DirectConnection);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 120000);
        QCOMPARE(finished.front(), (QList<QVariant>{f.scan.source_id, true}));
        QCOMPARE(toast_text(*f.view), t("ocr_complete_searchable"));
        const qint64 link = f.scan.link_id;
        // The index is built after the run has reported its success, so it is waited for
        // separately. Waiting for zero pending jobs as well makes sure the refresh has finished
        // its work before the fixture is torn down.
        QTRY_VERIFY_WITH_TIMEOUT(SearchEngine::is_project_source_indexed(f.scan.source_id, link)
                                     && f.view->_pending_index_jobs == 0,
                                 30000);
    }

    // Supplies one row per language, and each row is a full run with a fixture of its own.
    void a_cancelled_run_shows_no_toast_in_any_language_data()
    {
        QTest::addColumn<QString>("language");
        for (const char* code : {"en", "de", "es", "fr", "ja", "ru", "tr", "zh"})
            QTest::newRow(code) << QString::fromLatin1(code);
    }

    void a_cancelled_run_shows_no_toast_in_any_language()
    {
        QFETCH(QString, language);
        Fixture f({{QStringLiteral("Lantern harbour ledgers")}});
        // Loaded after the fixture, so the page is built in English and the run starts and ends
        // under the language of the row.
        I18n::instance().load(language);
        QSignalSpy finished(f.view, &ProjectView::ocr_finished);
        f.view->_start_ocr_for_source(f.scan.source_id);
        // Read without waiting: the dialog must already exist when the start call returns.
        QProgressDialog* dialog = f.view->_ocr_progress_dialog;
        QVERIFY(dialog);
        // Emits the signal that the dialog's own Cancel button would send.
        Q_EMIT dialog->canceled();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QCOMPARE(finished.front(), (QList<QVariant>{f.scan.source_id, false}));
        QCOMPARE(toast_text(*f.view), QString());
        QVERIFY(!f.view->_ocr_progress_dialog);
        // The source is still an unread scan, so its badge must remain. A card that was never
        // built gives null and fails here too.
        QVERIFY(has_ocr_badge(built_card(*f.view, f.scan.source_id)));
        QCOMPARE(f.view->_pending_index_jobs, 0);
    }

    void a_source_deleted_during_the_run_fails_with_its_message()
    {
        // Two pages, so that deleting the source after the first leaves the run with work still to
        // do.
        Fixture f({{QStringLiteral("Lantern harbour ledgers")}, {QStringLiteral("Northern river trade")}});
        QSignalSpy finished(f.view, &ProjectView::ocr_finished);
        QSignalSpy library(f.view, &ProjectView::library_changed);
        f.view->_start_ocr_for_source(f.scan.source_id);
        OCRProcessingThread* thread = running_ocr(*f.view, f.scan.source_id);
        QVERIFY(thread);
        QString message;
        // Keeps the thread's own failure text for comparison with the toast. With the test object
        // as context the lambda runs in the GUI thread, so the string is not written while the
        // test reads it.
        connect(thread, &OCRProcessingThread::finished_with_result, this,
                [&](qint64, bool, const QString& text) { message = text; });
        const qint64 source_id = f.scan.source_id;
        connect(thread, &OCRProcessingThread::progress_changed, thread,
                [source_id](int current, int) {
                    // Runs in the emitting thread through the direct connection, so the row is
                    // gone before the run goes on from page one. The helper insert_row serves here
                    // simply to execute a statement with bound values.
                    if (current == 1)
                        insert_row(QStringLiteral("DELETE FROM sources WHERE id = ?"), {source_id});
                },
                Qt::DirectConnection);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 120000);
        QCOMPARE(finished.front(), (QList<QVariant>{f.scan.source_id, false}));
        QCOMPARE(library.count(), 0);
        QVERIFY(!message.isEmpty());
        // The toast has the general failure text as its title and the thread's message as its
        // body.
        QCOMPARE(toast_text(*f.view), t("ocr_failed") + QStringLiteral(": ") + message);
    }

    // A run that kept pages unread succeeds with a notice saying how many: the toast gives it, as a
    // warning, instead of the plain success.
    void a_run_that_kept_pages_unread_says_so()
    {
        Fixture f;
        const QString notice = QStringLiteral("OCR complete, but 1 of 3 pages could not be read");
        // The handler is called directly with success and a notice, so no recognition runs and the
        // result does not depend on how well a page is read.
        f.view->_handle_ocr_finished(f.scan.source_id, true, notice);
        QVERIFY2(toast_text(*f.view).contains(notice), qPrintable(toast_text(*f.view)));
        QVERIFY(!toast_text(*f.view).contains(t("ocr_complete_searchable")));
    }

    void without_ocr_the_card_offers_to_install_and_nothing_is_indexed()
    {
        Fixture f;
        const QString text_path = library_pdf(QStringLiteral("text.pdf"));
        make_text_pdf(text_path, {{QStringLiteral("Harbour ledgers of the northern coast.")}});
        link_pdf(f.project_id, QStringLiteral("Text"), text_path);
        f.view->refresh_sources(false);
        QVERIFY(wait_for_sources(*f.view));
        // Availability is set by hand, with no probe of the program, so the installed tesseract
        // does not influence the labels.
        f.view->set_tesseract_available(false);
        QTRY_COMPARE(ocr_action_text(*f.view, f.scan.source_id), t("ocr_install_and_apply"));
        // The comparison asks for a stored false; an unset value would not pass.
        QVERIFY(f.view->_all_sources.front().ocr_enabled == std::optional<bool>(false));
        QCOMPARE(f.view->_pending_index_jobs, 0);
        f.view->set_tesseract_available(true);
        QTRY_COMPARE(ocr_action_text(*f.view, f.scan.source_id), t("apply_ocr_button"));
        // Switching availability either way changes the card's label but must not queue any
        // indexing.
        QCOMPARE(f.view->_pending_index_jobs, 0);
    }

    void an_installation_with_nothing_pending_only_probes()
    {
        // Declared before the fixture, so the manager is in place before the page exists and is
        // reset only after the page has been destroyed.
        FakeInstallation installation;
        Fixture f;
        OCRInstallDialog* dialog = get_ocr_install_dialog();
        // Connected by an earlier request that has since been served.
        f.view->set_tesseract_available(false);
        f.view->_start_ocr_for_source(f.scan.source_id);
        // The installation starts once the dialog's check has answered.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->checking(), 30000);
        dialog->hide();
        // Clearing the remembered source leaves the page connected to the dialog with no request
        // waiting, which is the state this test is about.
        f.view->_pending_ocr_install_source_id.reset();
        if (dialog->worker())
            dialog->worker()->cancel();
        // The real worker has to be gone before the signal is emitted by hand, or its own end
        // could mix with the probe that is counted below.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->worker(), 30000);

        QSignalSpy availability(f.view, &ProjectView::ocr_availability_changed);
        Q_EMIT dialog->installed();
        // The probe runs the program off the GUI thread: no answer inside the signal.
        QCOMPARE(availability.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(availability.count(), 1, 20000);
        QCOMPARE(availability.front().front().toBool(), is_tesseract_available());
        // The flag was set to false above, so true shows that the probe's answer has reached the
        // page.
        QVERIFY(f.view->_tesseract_available);
        // Gives a run that the answer might have queued the chance to start before the lists are
        // checked for being empty.
        QApplication::processEvents();
        QVERIFY(f.view->_ocr_threads.isEmpty());
        QVERIFY(f.view->_ocr_run_dialogs.isEmpty());
        // The shared dialog keeps the installation manager it was made with.
        delete dialog;
        // Deleting the dialog must clear this flag; if it stayed set, a later request could take a
        // new dialog for one that is already connected.
        QVERIFY(!f.view->_ocr_installer_connected);
    }

    void without_a_runtime_one_installation_serves_the_last_request()
    {
        FakeInstallation installation;
        Fixture f;
        const QString other_path = library_pdf(QStringLiteral("other_scan.pdf"));
        make_scan_pdf(other_path, {{QStringLiteral("Granary records")}});
        const LinkedPdf other = link_pdf(f.project_id, QStringLiteral("Other Scan"), other_path, true);
        f.view->refresh_sources(false);
        QVERIFY(wait_for_sources(*f.view));
        // Makes the page behave as if no runtime were found, although the machine has tesseract.
        f.view->set_tesseract_available(false);
        QSignalSpy availability(f.view, &ProjectView::ocr_availability_changed);

        QTRY_COMPARE(ocr_action_text(*f.view, f.scan.source_id), t("ocr_install_and_apply"));
        ocr_button(card_for(*f.view, f.scan.source_id))->click();
        // The request reaches the page once the card's click handler has returned.
        QTRY_VERIFY(get_ocr_install_dialog()->isVisible());
        OCRInstallDialog* dialog = get_ocr_install_dialog();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->worker(), 30000);
        // The pointer is kept to show by identity that the second request leaves the running
        // installation alone.
        OCRInstallWorker* worker = dialog->worker();
        QVERIFY(f.view->_ocr_threads.isEmpty());

        // While it installs, a second request shows the same dialog and starts no second run.
        dialog->hide();
        f.view->_start_ocr_for_source(other.source_id);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->worker(), worker);
        // There is room for one waiting source, so the later request replaces the earlier one.
        QCOMPARE(f.view->_pending_ocr_install_source_id, std::optional<qint64>(other.source_id));

        QTRY_VERIFY_WITH_TIMEOUT(!dialog->worker(), 120000);
        // Checks that a result exists before reading it; on failure the dialog's own progress text
        // is printed as the reason.
        QVERIFY2(dialog->last_result() && dialog->last_result()->success, qPrintable(dialog->progress_label()->text()));
        QTRY_COMPARE_WITH_TIMEOUT(availability.count(), 1, 10000);
        QVERIFY(availability.front().front().toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!f.view->_ocr_threads.isEmpty(), 10000);
        // Only the source requested last is started. The first request was replaced and does not
        // run, which the dialogs' keys confirm.
        QVERIFY(running_ocr(*f.view, other.source_id));
        QVERIFY(!running_ocr(*f.view, f.scan.source_id));
        QCOMPARE(f.view->_ocr_run_dialogs.keys(), QList<qint64>{other.source_id});
        QVERIFY(!f.view->_pending_ocr_install_source_id);

        QSignalSpy finished(f.view, &ProjectView::ocr_finished);
        // Which source runs is already proved, so the run is cancelled, and its end is awaited
        // before the dialog and the page are torn down.
        running_ocr(*f.view, other.source_id)->cancel();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        delete dialog;
    }
};

int main(int argc, char** argv)
{
    // Declared first and so destroyed last: the storage outlives the application and the test
    // object.
    TemporaryStorageRoot storage;
    // The screens must be set up before QApplication is constructed, because the platform plugin
    // creates them at that point. The default is one screen of 2560 by 1600.
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), shot_screen_or(QRect(0, 0, 2560, 1600))}});
    QApplication app(argc, argv);
    TestProjectViewOcr test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_view_ocr.moc"
