/*
 * Drives the autofill buttons of MetadataFormDialog end to end, with registry lookups answered by
 * a local HTTPS server and PDFs built on the spot with mutool. The one-time setup starts the
 * server, points the lookups at it and writes three sample PDFs; the database is reset before each
 * test. A typical test copies a PDF into a new source, opens a dialog on it, clicks a button,
 * waits for the worker thread and compares inputs, menus and notice. Others cover merging, reset,
 * the button row's layout and worker threads that outlive their dialog.
 */
#include "core/citation_test_db.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "fixtures/core/hint_pdfs.h"
#include "support/https_test_server.h"
#include "support/temp_storage.h"
#include "ui/components/metadata_form.h"
#include "ui/components/metadata_form_autofill.h"
#include "ui/modal_answerer.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QResizeEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace velmoran;
using namespace velmoran::test;
using namespace std::chrono_literals;
using json::Json;

namespace {

// Expected texts come from the same translation table as the dialog's, so a reworded translation
// does not break the tests, while a wrong key does.
QString key_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// The handler holds its own copy of the body, because the server calls it long after this function
// has returned. Assigning headers replaces whatever list the text response came with.
TestHandler json_answer(QByteArray body)
{
    return [body](const TestRequest&) {
        TestResponse response = TestResponse::text(body);
        response.headers = {{"Content-Type", "application/json"}};
        return response;
    };
}

// The input is dereferenced without a check, so the name has to be one of the form's line inputs.
QString line(const MetadataFormDialog& dialog, const char* name)
{
    return dialog.line_input(QString::fromLatin1(name))->text();
}

// Compares the entry's stored code, such as "de", and not its label, which depends on the
// interface language.
QString code(const NoWheelComboBox* menu)
{
    return menu->currentData().toString();
}

} // namespace

// The server and the sample PDFs are shared by all tests and must not be changed by them; database
// rows and PDF copies belong to a single test.
class TestMetadataAutofill : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the page descriptions, the sample PDFs and the copies made for each source;
    // QTemporaryDir deletes the folder together with this object.
    QTemporaryDir _dir;
    // Lives until the test object is destroyed, so it is still there when cleanupTestCase ends the
    // last workers.
    std::unique_ptr<HttpsTestServer> _server;
    QString _paper;   // a German journal article with text, no DOI printed
    QString _scan;    // pages without text
    QString _journal; // an English article naming its journal, volume and issue, no pages

    // Builds a one-page PDF by writing a page description and passing it to "mutool create". Each
    // line becomes a PDF string literal without escaping, so texts must not contain backslashes or
    // unpaired parentheses. An empty result means that the file could not be opened or that mutool
    // failed.
    QString make_pdf(const QString& name, const QStringList& lines)
    {
        const QString page = _dir.filePath(name + QStringLiteral(".txt"));
        QFile file(page);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        // The page is A4 in points, and HE is the name under which the Tf operators below select
        // Helvetica.
        file.write("%%MediaBox 0 0 595 842\n%%Font HE Helvetica\n");
        // A page without lines still gets ink: a grey box from (72, 72) to (523, 770), which
        // leaves 72 points free on every side. It looks like a scanned page and holds no text to
        // extract.
        if (lines.isEmpty())
            file.write("0.5 g 72 72 451 698 re f\n");
        // Baselines start 42 points below the top edge and go down in steps of 14, so four lines
        // stand at 800, 786, 772 and 758.
        int y = 800;
        for (const QString& text : lines) {
            file.write("BT /HE 9 Tf 40 " + QByteArray::number(y) + " Td (" + text.toLatin1() + ") Tj ET\n");
            y -= 14;
        }
        // Closing flushes the buffered text; mutool is another process and would otherwise read an
        // incomplete file.
        file.close();
        QProcess mutool;
        mutool.start(QStringLiteral("mutool"), {QStringLiteral("create"), QStringLiteral("-o"), _dir.filePath(name), page});
        // The wait also returns false if mutool could not be started, so a machine without it ends
        // up here too.
        if (!mutool.waitForFinished(30000) || mutool.exitCode() != 0)
            return {};
        return _dir.filePath(name);
    }

    // Adds a source with fixed stored values and, for a non-empty path, a fresh copy of that PDF.
    // With an empty path the file_path field keeps its default.
    qint64 source_with(const QString& path)
    {
        // Every source needs a file of its own.
        static int counter = 0;
        SourceFields fields{QStringLiteral("Stored title"), QStringLiteral("[]"), 2001, QStringLiteral("journal")};
        if (!path.isEmpty()) {
            // The counter runs on across tests (copy1.pdf, copy2.pdf and so on). QFile::copy does
            // not overwrite, so a repeated name would leave an older PDF in place.
            fields.file_path = _dir.filePath(QStringLiteral("copy%1.pdf").arg(++counter));
            QFile::copy(path, fields.file_path);
        }
        return add_source(fields);
    }

    // Both waits run the event loop, which the dialog needs to handle the end of its worker. On a
    // time-out the macro returns from this helper alone: the test counts as failed, but the
    // caller's next lines still run.
    static void wait_for_autofill(MetadataFormDialog& dialog)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.running_autofill(), 20000);
        QTRY_VERIFY(dialog.save_button()->isEnabled());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Both temporary folders must exist before anything below writes to them.
        QVERIFY(_root.isValid() && _dir.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        _server = std::make_unique<HttpsTestServer>(500);
        // Has to happen before the first lookup, or the dialogs would ask the real registries. The
        // CA file goes along so that the connection can accept the test server's certificate.
        _set_autofill_lookup_endpoints(MetadataLookupEndpoints{
            _server->url(QStringLiteral("/crossref")), _server->url(QStringLiteral("/openalex")),
            _server->url(QStringLiteral("/datacite/")), _server->ca_file()});
        // No language, a short container title, an article number and an online-only date.
        _server->route("/crossref/works/10.1000%2Fnolang", json_answer(R"({"status": "ok", "message": {
            "DOI": "10.1000/nolang", "type": "journal-article", "title": ["Flüsse lesen"],
            "author": [{"given": "Ines", "family": "Berg"}], "container-title": ["Zeitschrift für Tests"],
            "short-container-title": ["Z. Test."], "volume": "12", "issue": "3", "article-number": "e42",
            "published": {"date-parts": [[2021, 5]]}, "published-online": {"date-parts": [[2021, 5]]}}})"));
        // Holds the answer back for 30 seconds, so that a lookup of this DOI is still under way
        // when the closing test rejects its dialog.
        _server->route("/crossref/works/10.1000%2Fhold", [](const TestRequest&) {
            TestResponse response = TestResponse::text("{}");
            response.stall = 30s;
            return response;
        });
        // The German wording is the source of the language "de" and the last line that of the year
        // 2018, which the DOI tests expect.
        _paper = make_pdf(QStringLiteral("paper.pdf"), {QStringLiteral("Die Lesbarkeit der Flusskarten"),
                                                         QStringLiteral("Daten und Fakten aus der Zeitschrift für Karten"),
                                                         QStringLiteral("Erschienen 2018")});
        _scan = make_pdf(QStringLiteral("scan.pdf"), {});
        // Gives the PDF autofill a journal name, volume 7 and issue 2. The missing page range is
        // deliberate: one test expects the notice that asks for it.
        _journal = make_pdf(QStringLiteral("journal.pdf"), {QStringLiteral("Reading maps of the rivers"),
                                                            QStringLiteral("Journal of River Studies"),
                                                            QStringLiteral("Vol. 7, No. 2"),
                                                            QStringLiteral("Published 2016")});
        // Stops the whole run here if a PDF is missing; the tests would otherwise fail later with
        // misleading differences.
        QVERIFY(!_paper.isEmpty() && !_scan.isEmpty() && !_journal.isEmpty());
    }

    // Qt Test calls this before every test function and every data row, so source ids must not be
    // kept from one to the next.
    void init()
    {
        reset_citation_database();
    }

    void cleanupTestCase()
    {
        // Workers go first, because a lookup that is still running may use the endpoints and the
        // database which the next lines take away.
        shutdown_metadata_form_workers(2000);
        _set_autofill_lookup_endpoints(std::nullopt);
        CitationUpdater::instance().shutdown_workers();
        remove_database();
    }

    void doi_autofill_outcomes()
    {
        // Shared starting values for the four cases. Title and language are set, the year is not,
        // so each case shows what gets filled and what gets replaced.
        const Json typed{{"title", "Typed title"}, {"source_type", "journal"}, {"language", "fr"}};
        {
            // Not a DOI, on a PDF with text: the PDF's guesses fill what the form lacks; the typed
            // DOI, title and language stay.
            MetadataFormDialog dialog(source_with(_paper), typed);
            dialog.line_input(QStringLiteral("doi"))->setText(QStringLiteral("not a doi"));
            dialog.autofill_doi_button()->click();
            // Checked right after the click, before the event loop runs again: saving is blocked
            // and the notice changes within the click itself.
            QVERIFY(!dialog.save_button()->isEnabled());
            QCOMPARE(dialog.notice_label()->text(), key_text("searching"));
            wait_for_autofill(dialog);
            // This notice says that the DOI lookup failed but the PDF supplied something, here the
            // year.
            QCOMPARE(dialog.notice_label()->text(), key_text("doi_lookup_failed_autofilled"));
            QVERIFY(dialog.notice_label()->property("error").toBool());
            QCOMPARE(line(dialog, "doi"), QStringLiteral("not a doi"));
            QCOMPARE(line(dialog, "title"), QStringLiteral("Typed title"));
            QCOMPARE(line(dialog, "year"), QStringLiteral("2018"));
            QCOMPARE(code(dialog.language_menu()), QStringLiteral("fr"));
        }
        {
            // A valid DOI that no registry knows: the form stays as it was.
            MetadataFormDialog dialog(source_with(_paper), typed);
            // The server has no route for this DOI, so the lookup ends without a record. Unlike
            // the malformed DOI above, it yields the notice that asks for a manual check.
            dialog.line_input(QStringLiteral("doi"))->setText(QStringLiteral("10.1000/unknown"));
            dialog.autofill_doi_button()->click();
            wait_for_autofill(dialog);
            QCOMPARE(dialog.notice_label()->text(), key_text("doi_lookup_failed_manual_verify"));
            QVERIFY(dialog.notice_label()->property("error").toBool());
            QCOMPARE(line(dialog, "title"), QStringLiteral("Typed title"));
            QCOMPARE(code(dialog.language_menu()), QStringLiteral("fr"));
        }
        {
            // No DOI typed and none printed: nothing starts.
            MetadataFormDialog dialog(source_with(_paper), typed);
            // Counted before the click and compared afterwards, since threads of the earlier cases
            // may still be listed.
            const qsizetype threads = _active_metadata_threads().size();
            dialog.autofill_doi_button()->click();
            QCOMPARE(dialog.notice_label()->text(), key_text("doi_not_detected"));
            QVERIFY(!dialog.running_autofill());
            QCOMPARE(_active_metadata_threads().size(), threads);
            QVERIFY(dialog.save_button()->isEnabled());
        }
        {
            // A record without language takes the PDF's; its details fill their inputs.
            MetadataFormDialog dialog(source_with(_paper), typed);
            // Typed in capitals, while the route is in lower case: the record must be found all
            // the same, and the input keeps the spelling that was typed.
            dialog.line_input(QStringLiteral("doi"))->setText(QStringLiteral("10.1000/NOLANG"));
            dialog.autofill_doi_button()->click();
            wait_for_autofill(dialog);
            // A registry record replaces the typed title, whereas guesses from the PDF leave it
            // alone.
            QCOMPARE(line(dialog, "title"), QStringLiteral("Flüsse lesen"));
            QCOMPARE(line(dialog, "doi"), QStringLiteral("10.1000/NOLANG"));
            // The record names no language, so "de" from the PDF's text replaces the typed "fr".
            QCOMPARE(code(dialog.language_menu()), QStringLiteral("de"));
            QCOMPARE(line(dialog, "container_title_short"), QStringLiteral("Z. Test."));
            QCOMPARE(line(dialog, "article_number"), QStringLiteral("e42"));
            QCOMPARE(code(dialog.publication_status_menu()), QStringLiteral("online_first"));
            QVERIFY(dialog.volume_box()->isChecked() && dialog.issue_box()->isChecked());
            // The record has an article number but no page range. Which notice is right therefore
            // depends on whether the pages input ended up empty.
            QCOMPARE(dialog.notice_label()->text(),
                     key_text(line(dialog, "pages").isEmpty() ? "doi_detected_biblio_incomplete" : "doi_autofill_review_save"));
        }
    }

    void pdf_autofill_fills_only_what_is_missing()
    {
        {
            // The scan offers no text, so the kept title and the empty year show that a run
            // without results writes nothing.
            MetadataFormDialog dialog(source_with(_scan), Json{{"title", "Kept"}});
            dialog.autofill_system_button()->click();
            wait_for_autofill(dialog);
            QCOMPARE(dialog.notice_label()->text(), key_text("system_autofill_not_enough_metadata"));
            QCOMPARE(line(dialog, "title"), QStringLiteral("Kept"));
            QCOMPARE(line(dialog, "year"), QString());
        }
        {
            const Json start{{"title", "My own title"}, {"source_type", "journal"}, {"language", "tr"},
                             {"authors", Json::array({Json{{"last", "Aho"}, {"first", "Al"}}})}, {"year", 1850}};
            MetadataFormDialog dialog(source_with(_journal), start);
            // Entered after opening, so the test covers typed values as well as those passed to
            // the constructor.
            dialog.line_input(QStringLiteral("publisher")) ->setText(QStringLiteral("Typed Press"));
            dialog.autofill_system_button()->click();
            wait_for_autofill(dialog);
            QCOMPARE(line(dialog, "title"), QStringLiteral("My own title"));
            QCOMPARE(line(dialog, "year"), QStringLiteral("1850"));
            QCOMPARE(line(dialog, "publisher"), QStringLiteral("Typed Press"));
            // value(0) gives a default author for an empty list, so a lost author fails the
            // comparison and does not crash.
            QCOMPARE(dialog.authors_list()->authors().value(0).last, QStringLiteral("Aho"));
            QCOMPARE(line(dialog, "journal"), QStringLiteral("Journal of River Studies"));
            QCOMPARE(line(dialog, "volume"), QStringLiteral("7"));
            QCOMPARE(line(dialog, "issue"), QStringLiteral("2"));
            QCOMPARE(code(dialog.language_menu()), QStringLiteral("tr"));
            QCOMPARE(code(dialog.source_type_menu()), QStringLiteral("journal"));
            // No pages in the PDF: the journal check asks for them.
            QCOMPARE(dialog.notice_label()->text(), key_text("system_autofill_verify_volume_issue_pages"));

            // With pages present and ticked, volume, issue and pages are complete, and a second
            // run on the same dialog ends with the plain review notice.
            dialog.line_input(QStringLiteral("pages"))->setText(QStringLiteral("1-9"));
            dialog.pages_box()->setChecked(true);
            dialog.autofill_system_button()->click();
            wait_for_autofill(dialog);
            QCOMPARE(dialog.notice_label()->text(), key_text("system_autofill_review_save"));
            QVERIFY(!dialog.notice_label()->property("error").toBool());
        }
        {
            MetadataFormDialog dialog(source_with(QString()), Json::object());
            // Blanks the stored path after the dialog has opened. The click must report this at
            // once, which is why no wait follows.
            execute_and_commit(QStringLiteral("UPDATE sources SET file_path = '' WHERE id = ?"), {dialog.source_id()});
            dialog.autofill_system_button()->click();
            QCOMPARE(dialog.notice_label()->text(), key_text("source_file_path_not_found"));
            QVERIFY(!dialog.running_autofill());
        }
    }

    // Both buttons read the DOI the PDF prints of itself: the PDF autofill fills none from a
    // reference list, and the DOI button then finds none either.
    void both_buttons_leave_a_reference_list_doi_out_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("doi");
        // Papers are generated while the rows are built, so initTestCase must already have made
        // the folder. The second column is the DOI both buttons should find, empty for none.
        QTest::newRow("generated paper") << make_paper_citing_a_doi(_dir.path(), QStringLiteral("cites.pdf")) << "";
        QTest::newRow("acmart sample")
            << QStringLiteral("/usr/share/doc/texlive-doc/latex/acmart/samples/sample-sigconf.pdf") << "";
        QTest::newRow("generated paper with its own DOI")
            << make_paper_citing_a_doi(_dir.path(), QStringLiteral("own.pdf"), QStringLiteral("References"),
                                       {QStringLiteral("https://doi.org/10.5555/plains.2024.1")})
            << "10.5555/plains.2024.1";
    }

    void both_buttons_leave_a_reference_list_doi_out()
    {
        QFETCH(QString, path);
        QFETCH(QString, doi);
        // An empty path means that generating the paper failed, which is an error; a sample that
        // is not installed merely skips its row.
        QVERIFY(!path.isEmpty());
        if (!QFileInfo::exists(path))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (TeX Live documentation packages)").arg(path)));
        const qint64 source = source_with(path);
        {
            MetadataFormDialog dialog(source, Json::object());
            dialog.autofill_system_button()->click();
            wait_for_autofill(dialog);
            QCOMPARE(line(dialog, "doi"), doi);
        }
        {
            // The first dialog was closed without saving, so this one starts without a DOI on the
            // same source and has to read the PDF itself.
            MetadataFormDialog dialog(source, Json::object());
            dialog.autofill_doi_button()->click();
            if (doi.isEmpty()) {
                QCOMPARE(dialog.notice_label()->text(), key_text("doi_not_detected"));
                QVERIFY(!dialog.running_autofill());
            } else {
                // A printed DOI starts a lookup. Its outcome does not matter here, just that the
                // DOI was detected.
                QVERIFY(dialog.running_autofill());
                wait_for_autofill(dialog);
                QVERIFY(dialog.notice_label()->text() != key_text("doi_not_detected"));
            }
        }
    }

    void merge_rule_and_journal_check()
    {
        // A blank title, an empty list and null all count as missing; "Ours" and "keep" are values
        // and must survive the merge.
        const Json primary{{"title", " "}, {"authors", Json::array()}, {"journal", "Ours"}, {"year", nullptr},
                           {"url", "keep"}};
        const Json secondary{{"title", "Theirs"}, {"authors", Json::array({Json{{"last", "B"}, {"first", ""}}})},
                             {"journal", "Theirs"}, {"year", 2001}, {"url", "never"}, {"edition", "2"}};
        const Json merged = MetadataFormDialog::_merge_missing_fields(primary, secondary);
        // Comparing the dumped text also checks the order of the keys. The secondary's "edition"
        // is absent, because a key that the primary lacks is not added.
        QCOMPARE(QString::fromStdString(json::dump(merged)),
                 QStringLiteral(R"({"title": "Theirs", "authors": [{"last": "B", "first": ""}], "journal": "Ours", )"
                                R"("year": 2001, "url": "keep"})"));
        QVERIFY(MetadataFormDialog::_merge_missing_fields(primary, Json()) == primary);

        MetadataFormDialog dialog(source_with(_paper), Json{{"source_type", "book"}});
        // The type " Journal " is matched despite its spaces and capital letter. Issue is given,
        // so volume and pages remain.
        QCOMPARE(dialog._missing_journal_biblio_fields(Json{{"source_type", " Journal "}, {"issue", "2"}}),
                 (QStringList{"volume", "pages"}));
        // No type in the record and a form opened as a book: nothing is reported, although issue
        // and pages are absent.
        QCOMPARE(dialog._missing_journal_biblio_fields(Json{{"volume", "1"}}), QStringList());
        QCOMPARE(dialog._missing_journal_biblio_fields(Json{{"source_type", "thesis"}}), QStringList());
    }

    void reset_restores_the_opening_values()
    {
        const Json proposal{{"title", "Proposed"}, {"publication_date", "2015-03-01"}, {"source_type", "journal"},
                            {"_auto_notice", "Check the proposal"}, {"_auto_notice_is_warning", true}};
        MetadataFormDialog dialog(source_with(_journal), proposal);
        QCOMPARE(line(dialog, "year"), QStringLiteral("2015")); // the constructor's prefill
        dialog.autofill_system_button()->click();
        wait_for_autofill(dialog);
        dialog.line_input(QStringLiteral("title"))->setText(QStringLiteral("Changed"));
        dialog.reset_button()->click();
        QCOMPARE(line(dialog, "title"), QStringLiteral("Proposed"));
        QCOMPARE(line(dialog, "journal"), QString());
        // The proposal has no year of its own; the 2015 seen at opening was derived from
        // publication_date. Reset returns to the proposal's values, so the year is empty.
        QCOMPARE(line(dialog, "year"), QString());
        QCOMPARE(line(dialog, "publication_date"), QStringLiteral("2015-03-01"));
        // Reset also brings back the opening notice, together with its warning state, in place of
        // the autofill's.
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("Check the proposal"));
        QVERIFY(dialog.notice_label()->property("error").toBool());
    }

    void the_button_row_stacks_when_it_does_not_fit()
    {
        MetadataFormDialog dialog(source_with(_paper));
        // Long texts, so that the boundary lies above the dialog's smallest width.
        dialog.autofill_doi_button()->setText(dialog.autofill_doi_button()->text() + QString(40, u'x'));
        // The dialog has to be 48 wider than this sum before the buttons fit side by side. If the
        // sum were 500, a width of 547 would stack them and 548 would not.
        const int needed = dialog.autofill_doi_button()->sizeHint().width()
                           + dialog.autofill_system_button()->sizeHint().width()
                           + dialog.reset_button()->sizeHint().width() + 16;
        // Lifts any upper limit, so that the widest case below can be reached.
        dialog.setMaximumWidth(QWIDGETSIZE_MAX);
        int checked = 0;
        // The last width repeats an earlier one, to show that a row which has been laid out side
        // by side stacks again.
        for (const auto& [width, stacked] : std::initializer_list<std::pair<int, bool>>{
                 {300, true}, {needed + 47, true}, {needed + 48, false}, {needed + 300, false}, {needed + 47, true}}) {
            dialog.resize(width, 600);
            QCOMPARE(dialog.width(), std::max(width, dialog.minimumWidth()));
            // A hidden dialog gets its resize event only when shown.
            QResizeEvent resized(dialog.size(), QSize());
            QApplication::sendEvent(&dialog, &resized);
            // A width below the dialog's minimum is raised by Qt and would say nothing about the
            // boundary, so it is not judged.
            if (dialog.width() == width) {
                QCOMPARE(dialog.autofill_stacked(), std::optional<bool>(stacked));
                ++checked;
            }
        }
        // Of the five widths just the 300 may fall under the minimum; the four around the boundary
        // must all have been checked.
        QVERIFY(checked >= 4);
    }

    void closing_during_a_lookup_and_shutting_down()
    {
        const Json typed{{"title", "Typed title"}};
        // Created on the heap, because the test deletes it while its worker is still running.
        auto* dialog = new MetadataFormDialog(source_with(_paper), typed);
        dialog->line_input(QStringLiteral("doi"))->setText(QStringLiteral("10.1000/hold"));
        dialog->autofill_doi_button()->click();
        // QPointer turns null when the thread object is deleted, which the check further down
        // relies on.
        QPointer<QThread> worker = dialog->running_autofill();
        QVERIFY(worker);
        // Closing does not wait for the lookup: the thread is still held when the dialog is gone.
        dialog->reject();
        QVERIFY(_active_metadata_threads().contains(worker.data()));
        delete dialog;
        shutdown_metadata_form_workers();
        QVERIFY(_active_metadata_threads().isEmpty());
        QTRY_VERIFY(!worker); // deleted once its end was handled, without the dialog

        // A worker that ignores its stop request: the call keeps its time-out and the thread its place.
        std::atomic<bool> release{false};
        // Takes the stop callback but does not look at it, so it runs until release is set. It
        // refers to that local variable, hence the thread has to end before this function does.
        auto* stubborn = new MetadataAutofillThread([&](const std::function<bool()>&) {
            while (!release.load())
                std::this_thread::sleep_for(5ms);
            return Json::object();
        });
        // Registered before it starts, so that its end cannot come before the list knows it.
        _retain_thread_until_finished(stubborn);
        stubborn->start();
        QElapsedTimer clock;
        clock.start();
        shutdown_metadata_form_workers(150);
        // Allows 10 ms less than the time-out, for differences between timers.
        QVERIFY(clock.elapsed() >= 140);
        QVERIFY(_active_metadata_threads().contains(stubborn));
        QVERIFY(stubborn->isRunning());
        release = true;
        // wait() blocks without running events. The thread leaves the list when its end is handled
        // in the event loop, so the next line needs the retrying macro. That line compares the
        // pointer's address and does not dereference it.
        QVERIFY(stubborn->wait(60000));
        QTRY_VERIFY(!_active_metadata_threads().contains(stubborn));
    }

    void capture()
    {
        const QString dir = QStringLiteral("/work/wt/shots/issue-31");
        if (!QDir(dir).exists())
            QSKIP("no screenshot folder");
        MetadataFormDialog dialog(source_with(_journal), Json{{"title", "My own title"}, {"source_type", "journal"}});
        // Must exist before the dialog is shown, because the container question opens during
        // showing and needs an answer.
        ModalAnswerer answers({key_text("no")});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(dialog.container_question_asked() && answers.answered() == 1);
        dialog.autofill_system_button()->click();
        wait_for_autofill(dialog);
        QTest::qWait(80);
        QVERIFY(dialog.grab().save(dir + QStringLiteral("/form_after_pdf_autofill.png")));
    }
};

// Creates the QApplication that the widgets need and runs the private slots. The .moc include
// below is required because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestMetadataAutofill)
#include "test_metadata_autofill.moc"
