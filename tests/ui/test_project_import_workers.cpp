/*
 * Runs the lookup and import worker threads of the project page against a local HTTPS server, a
 * temporary database and PDFs generated on the spot. Lookup tests point the static registry
 * endpoints somewhere, then collect a thread's signals as a list of strings plus the last
 * proposal, so that order and content can be compared at once. The endpoints are shared by all
 * lookup threads, so a test sets them before it starts its thread. Import tests go through the
 * database as well and check what a thread leaves behind: links, signals and open connections.
 */
#include "ui/pages/project_import_workers.h"

#include "core/citation_test_db.h"
#include "core/i18n.h"
#include "database/db_manager.h"
#include "fixtures/core/hint_pdfs.h"
#include "support/https_test_server.h"
#include "support/temp_storage.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;
using json::Json;

namespace {

// Resolves the text through the same translation table as the code under test, so an expectation
// names a key and does not break when the wording changes.
QString key_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// Builds a route handler that answers with a fixed JSON body. The lambda holds its own copy of the
// body, because the server calls it long after this function has returned.
TestHandler json_answer(QByteArray body)
{
    return [body](const TestRequest&) {
        TestResponse response = TestResponse::text(body);
        // Assigning the whole header list replaces whatever headers the text response was created
        // with, so the content type is JSON alone.
        response.headers = {{"Content-Type", "application/json"}};
        return response;
    };
}

// Every signal of one lookup thread, in order.
struct LookupRun {
    // Entries read "warning:<text>", "confirm:<id>" or "manual:<id>".
    QStringList events;
    // Taken from the confirm or manual signal, the later one if both came. A warning does not
    // touch it, so it keeps its default value when the thread ends without either.
    Json proposal;
};

// Runs one lookup to its end and returns what it emitted. The caller has to set the endpoints
// first.
LookupRun run_lookup(const QString& path)
{
    LookupRun run;
    // The id 7 is handed back by the result signals, which is why the tests look for "confirm:7"
    // and "manual:7".
    SourceProcessingThread thread(7, path);
    // Direct connections run these lambdas in the emitting thread. Queued ones would need an event
    // loop here, but this thread is blocked in wait() and the events would still be undelivered
    // when the run is returned. No lock is needed as long as the run is read after the thread has
    // ended.
    QObject::connect(&thread, &SourceProcessingThread::warning_message, &thread,
                     [&](const QString& text) { run.events << QStringLiteral("warning:") + text; }, Qt::DirectConnection);
    QObject::connect(&thread, &SourceProcessingThread::metadata_found, &thread,
                     [&](qint64 id, const Json& proposal) {
                         run.events << QStringLiteral("confirm:%1").arg(id);
                         run.proposal = proposal;
                     }, Qt::DirectConnection);
    QObject::connect(&thread, &SourceProcessingThread::manual_metadata_needed, &thread,
                     [&](qint64 id, const Json& proposal) {
                         run.events << QStringLiteral("manual:%1").arg(id);
                         run.proposal = proposal;
                     }, Qt::DirectConnection);
    thread.start();
    thread.wait(60000);
    return run;
}

} // namespace

class TestProjectImportWorkers : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the generated PDFs and the copies made by the import tests; it is removed together
    // with the test object.
    QTemporaryDir _dir;
    std::unique_ptr<HttpsTestServer> _server;
    // A one-page article whose printed data agree with the record the server returns for its DOI.
    QString _article;
    // A PDF with a single empty page, standing for a scan without a text layer.
    QString _scan;

    // Points the lookups at the local server. Tests call it themselves because the endpoints are
    // static and another test replaces them with unreachable ones.
    void use_server() const
    {
        // The server's own CA file goes along with the addresses, since its certificate is not one
        // the system's authorities have signed.
        SourceProcessingThread::set_lookup_endpoints(MetadataLookupEndpoints{
            _server->url(QStringLiteral("/crossref")), _server->url(QStringLiteral("/openalex")),
            _server->url(QStringLiteral("/datacite/")), _server->ca_file()});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid() && _dir.isValid());
        I18n::instance().load(QStringLiteral("en"));
        reset_citation_database();
        QDir().mkpath(get_paths().library_dir);
        _server = std::make_unique<HttpsTestServer>(200);
        // The slash inside the DOI arrives encoded as %2F, so 10.1000/river is a single path
        // segment after "works/". Title, author, journal, volume, issue, pages and year repeat
        // what the article PDF below prints; changing one side alone would turn the verified case
        // into a mismatch.
        _server->route("/crossref/works/10.1000%2Friver", json_answer(R"({"status": "ok", "message": {
            "DOI": "10.1000/river", "type": "journal-article", "title": ["Reading maps of the rivers"],
            "author": [{"given": "Ines", "family": "Berg"}], "container-title": ["Journal of River Studies"],
            "volume": "7", "issue": "2", "page": "10-20", "published": {"date-parts": [[2016, 3]]}}})"));
        _article = make_hint_pdf(_dir.path(), QStringLiteral("article.pdf"),
                                 {{{{QStringLiteral("Reading maps of the rivers"), 18},
                                    {QStringLiteral("Ines Berg")},
                                    {QStringLiteral("Journal of River Studies, Vol. 7, No. 2, pp. 10-20, 2016")},
                                    {QStringLiteral("https://doi.org/10.1000/river")}}}});
        _scan = make_hint_pdf(_dir.path(), QStringLiteral("scan.pdf"), {HintPage{}});
        // Both paths are checked here so that a failed PDF generation stops the run at its cause
        // and not in a later lookup.
        QVERIFY(!_article.isEmpty() && !_scan.isEmpty());
    }

    void cleanupTestCase()
    {
        // The endpoints are static and outlive this object, so the override is taken back before
        // the server goes away.
        SourceProcessingThread::set_lookup_endpoints(std::nullopt);
        remove_database();
    }

    // With no text there is neither a DOI to ask for nor a guess to offer: one warning, then the
    // manual form, and nothing else.
    void a_scan_without_doi_needs_the_manual_form()
    {
        use_server();
        const LookupRun run = run_lookup(_scan);
        const QString notice = key_text("pdf_text_unreadable_fill_manually");
        QCOMPARE(run.events, (QStringList{QStringLiteral("warning:") + notice, QStringLiteral("manual:7")}));
        // Comparing the whole dump also rules out extra keys, such as a guessed title. The strings
        // are turned into QString so that a mismatch is printed in readable form.
        QCOMPARE(QString::fromStdString(run.proposal.dump()),
                 QString::fromStdString(Json{{"_text_unreadable", true},
                                             {"_auto_notice", notice.toStdString()},
                                             {"_auto_notice_is_warning", true}}
                                            .dump()));
    }

    void a_record_that_matches_the_pdf_is_verified()
    {
        use_server();
        const LookupRun run = run_lookup(_article);
        // The list has to match completely, so a warning before the confirmation would fail the
        // test too.
        QCOMPARE(run.events, QStringList{QStringLiteral("confirm:7")});
        QCOMPARE(QString::fromStdString(run.proposal.value("_auto_notice", std::string())),
                 key_text("doi_detected_verified_against_file"));
        // The fallback is the wrong answer on purpose: a proposal without this key reads as true
        // and fails.
        QCOMPARE(run.proposal.value("_auto_notice_is_warning", true), false);
        QCOMPARE(QString::fromStdString(run.proposal.value("doi", std::string())), QStringLiteral("10.1000/river"));
        QVERIFY(run.proposal.contains("_container_confidence"));
    }

    // Nothing listens on the registries' port: the lookup fails, and the manual form gets the
    // DOI and the PDF's own guesses instead of a confirmation dialog that looks verified.
    void unreachable_registries_take_the_manual_path()
    {
        // Port 1 of the local machine refuses the connection, so the lookup fails quickly and
        // without leaving the machine.
        SourceProcessingThread::set_lookup_endpoints(MetadataLookupEndpoints{
            QStringLiteral("https://127.0.0.1:1/crossref"), QStringLiteral("https://127.0.0.1:1/openalex"),
            QStringLiteral("https://127.0.0.1:1/datacite/"), _server->ca_file()});
        const LookupRun run = run_lookup(_article);
        // Only the last event is fixed, since further warnings may come before it. On failure the
        // whole event list is printed.
        QVERIFY2(run.events.endsWith(QStringLiteral("manual:7")), qPrintable(run.events.join(QLatin1Char('|'))));
        const QString notice = key_text("doi_registry_fetch_failed_fallback");
        QVERIFY(run.events.contains(QStringLiteral("warning:") + notice));
        QCOMPARE(QString::fromStdString(run.proposal.value("_auto_notice", std::string())), notice);
        // No registry has answered, so the DOI and the title below can only stem from the PDF's
        // text.
        QCOMPARE(QString::fromStdString(run.proposal.value("doi", std::string())), QStringLiteral("10.1000/river"));
        QCOMPARE(QString::fromStdString(run.proposal.value("title", std::string())),
                 QStringLiteral("Reading maps of the rivers"));
    }

    // The lookup asks the registries for the DOI the document prints of itself, and the manual
    // form never proposes a DOI of its reference list.
    void a_reference_list_doi_is_not_the_source_s_data()
    {
        // An empty doi column means that the proposal must not contain one at all, although the
        // paper's reference list prints some.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("doi");
        const QString latex = QStringLiteral("/usr/share/doc/texlive-doc/latex/");
        QTest::newRow("generated paper") << make_paper_citing_a_doi(_dir.path(), QStringLiteral("cites.pdf")) << "";
        QTest::newRow("acmart sample") << latex + "acmart/samples/sample-sigconf.pdf" << "";
        QTest::newRow("revtex sample") << latex + "revtex/sample/aps/apssamp.pdf" << "";
        // The same generated paper, now with a DOI line of its own: this one has to win over the
        // cited one.
        QTest::newRow("generated paper with its own DOI")
            << make_paper_citing_a_doi(_dir.path(), QStringLiteral("own.pdf"), QStringLiteral("References"),
                                       {QStringLiteral("https://doi.org/10.5555/plains.2024.1")})
            << "10.5555/plains.2024.1";
        QTest::newRow("aomart sample") << latex + "aomart/aomsample.pdf" << "10.4007/annals.2008.160.1.12";
    }

    void a_reference_list_doi_is_not_the_source_s()
    {
        QFETCH(QString, path);
        QFETCH(QString, doi);
        QVERIFY(!path.isEmpty());
        // The samples belong to optional system packages. A missing file skips its own row, and
        // the generated papers still run everywhere.
        if (!QFileInfo::exists(path))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (TeX Live documentation packages)").arg(path)));
        use_server();
        const LookupRun run = run_lookup(path);
        // Without an event the proposal was never filled, and an expected empty DOI would say
        // nothing about the lookup.
        QVERIFY2(!run.events.isEmpty(), "the lookup ended without a result");
        QCOMPARE(QString::fromStdString(run.proposal.value("doi", std::string())), doi);
        // A paper without a DOI of its own has to end in the manual form. For the other rows the
        // ending is left open, as the server has a record for the article's DOI only.
        if (doi.isEmpty()) {
            QCOMPARE(run.events.constLast(), QStringLiteral("manual:7"));
            QCOMPARE(QString::fromStdString(run.proposal.value("_auto_notice", std::string())),
                     key_text("doi_not_detected_autofilled_manual_verify"));
        }
    }

    void imports_report_and_close_their_connection()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        // Same content under another name, with a space and an upper-case extension, so a
        // duplicate can only be recognised by its bytes.
        const QString copy = _dir.filePath(QStringLiteral("Same bytes.PDF"));
        QVERIFY(QFile::copy(_article, copy));
        (void)DatabaseManager::connect();
        // Counted after this thread has opened its own connection, so that later differences come
        // from the import threads alone.
        const int connections = DatabaseManager::open_connection_count();

        QList<int> counts_after;
        // Imports one file and returns the result, if there was one, together with the failed
        // path, if there was one. Exactly one of the two is expected to be filled.
        const auto run = [&](const QString& path) {
            SourceImportThread thread(project, path);
            QSignalSpy ready(&thread, &SourceImportThread::import_ready);
            QSignalSpy failed(&thread, &SourceImportThread::import_failed);
            thread.start();
            thread.wait(60000);
            QCoreApplication::processEvents();
            // Taken after the thread has ended; a connection still open now would raise the count
            // above the starting value.
            counts_after << DatabaseManager::open_connection_count();
            return std::make_pair(ready.isEmpty() ? std::optional<ImportResult>() : ready.first().at(0).value<ImportResult>(),
                                  failed.isEmpty() ? QStringList() : QStringList{failed.first().at(0).toString()});
        };
        const auto [added, no_failure] = run(_article);
        QVERIFY(added && added->status == ImportStatus::Added && no_failure.isEmpty());
        // The result names the file where it lies, not some copy of it.
        QCOMPARE(added->file_path, _article);
        const auto [duplicate, unused] = run(copy);
        QVERIFY(duplicate && duplicate->status == ImportStatus::Duplicate);
        QCOMPARE(duplicate->source_id, added->source_id);
        // The first import linked the source to this same project, so the duplicate finds the link
        // already in place.
        QVERIFY(duplicate->already_linked);
        const QString missing = _dir.filePath(QStringLiteral("missing.pdf"));
        const auto [none, failure] = run(missing);
        QVERIFY(!none);
        // The failure signal carries the path that could not be imported.
        QCOMPARE(failure, QStringList{missing});
        // Each import thread closed the connection it opened.
        QCOMPARE(counts_after, (QList<int>{connections, connections, connections}));
    }

    void an_interrupted_import_ends_without_a_signal()
    {
        const qint64 project = add_project(QStringLiteral("Q"), QStringLiteral("APA7"));
        // Large enough that hashing takes many chunks, each followed by a look at the interruption.
        // It opens as a PDF does, so that the import gets past its check of the file's kind.
        QFile big(_dir.filePath(QStringLiteral("big.pdf")));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.write("%PDF-1.4\n") > 0);
        // Extends the file to 256 MiB without writing the data, which keeps the setup fast while
        // the import still has all of it to read.
        QVERIFY(big.resize(qint64(256) * 1024 * 1024));
        big.close();
        SourceImportThread thread(project, big.fileName());
        QSignalSpy ready(&thread, &SourceImportThread::import_ready);
        QSignalSpy failed(&thread, &SourceImportThread::import_failed);
        thread.start();
        // Has to come after start(): Qt ignores the request on a thread that is not running, and
        // start() clears an earlier one.
        thread.requestInterruption();
        QVERIFY(thread.wait(60000));
        // Gives signals queued for this thread the chance to arrive, so that the two empty spies
        // mean something.
        QCoreApplication::processEvents();
        QVERIFY(ready.isEmpty());
        QVERIFY(failed.isEmpty());
        // The query is limited to this test's project, as the database still holds the links of
        // the import test.
        const auto row = DatabaseManager::connect()
                             ->execute(QStringLiteral("SELECT COUNT(*) FROM project_sources WHERE project_id = ?"), {project})
                             .fetchone();
        QVERIFY(row);
        QCOMPARE(row->value(0).toInt(), 0);
    }
};

QTEST_MAIN(TestProjectImportWorkers)
#include "test_project_import_workers.moc"
