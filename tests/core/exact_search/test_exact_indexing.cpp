#include "core/exact_search/exact_search_test_support.h"

#include "core/ocr_search_services.h"
#include "fixtures/core/accent_pdfs.h"
#include "pdf/page_budget.h"
#include "support/poster_fixtures.h"
#include "support/process_memory.h"
#include "support/raw_pdf.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>

using namespace velmoran;
using namespace velmoran::exact_search_test;

namespace {

// A PDF stream object holding `content`.
QByteArray stream_object(const QByteArray& dictionary, const QByteArray& content)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

// Three pages: text, a page whose forms draw each other twice a level 40 levels deep (2^40
// squares from a few kilobytes), text. With `scanned`, the slow page first draws an image over
// the whole page, as a scan does.
QByteArray pages_around_a_slow_one(bool scanned = false)
{
    const auto text = [](const QByteArray& line) { return stream_object({}, "BT /F1 12 Tf 20 100 Td (" + line + ") Tj ET"); };
    const QByteArray page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] ";
    const QByteArray image = scanned ? "/Im 51 0 R" : "";
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
                              page + "/Resources << /Font << /F1 6 0 R >> >> /Contents 7 0 R >>",
                              page + "/Resources << /XObject << /F0 10 0 R " + image + " >> >> /Contents 9 0 R >>",
                              page + "/Resources << /Font << /F1 6 0 R >> >> /Contents 8 0 R >>",
                              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                              text("Alpha page words on the first page."),
                              text("Gamma page words on the third page."),
                              stream_object({}, scanned ? "q 300 0 0 200 0 0 cm /Im Do Q /F0 Do" : "/F0 Do")};
    for (int level = 0; level < 40; ++level) {
        const QByteArray next = QByteArray::number(objects.size() + 2) + " 0 R";
        objects << stream_object("/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /XObject << /A " + next
                                     + " /B " + next + " >> >>",
                                 "q /A Do Q q /B Do Q");
    }
    objects << stream_object("/Type /XObject /Subtype /Form /BBox [0 0 200 200]", "0 0 1 1 re f");
    objects << stream_object("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
                             QByteArray("\x00\xff\xff\x00", 4));
    Q_ASSERT(objects.size() == 51);
    return test::pdf_from_objects(objects);
}

// The handout's text as indexing reads it: its lines, normalised, and as a text layer read them
// before accents were joined (each accent apart from its letter).
QString handout_text(bool read_apart)
{
    QStringList lines;
    for (const test::Ot1Line& line : test::ot1_lines()) {
        const QString printed = QString::fromUtf8(line.text);
        lines << (read_apart ? test::ot1_read_apart(printed) : printed);
    }
    return SearchEngine::_normalize_text(lines.join(QLatin1Char('\n')));
}

// What a process of its own sees of the storage root (`root`, or the parent's): for each
// SOURCE:LINK its index state (0 not indexed, 1 indexed, 2 indexed before accents were joined),
// then each hit of QUERY in PROJECT as "source|page|score|excerpt".
QStringList seen_by_a_new_process(qint64 project, const QString& query, const QList<std::pair<qint64, qint64>>& links,
                                  const QString& root = {})
{
    QStringList arguments{QStringLiteral("--state-child"), QString::number(project), query};
    for (const auto& [source, link] : links)
        arguments << QStringLiteral("%1:%2").arg(source).arg(link);
    QProcess child;
    if (!root.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMORAN_HOME"), root);
        child.setProcessEnvironment(environment);
    }
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(120000) || child.exitCode() != 0)
        return {QStringLiteral("child failed: ") + QString::fromUtf8(child.readAllStandardError())};
    return QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestExactIndexing : public QObject, public ExactSearchFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void init() { reset(); }

    void chunking()
    {
        const QString letters = QStringLiteral("abcdefghij").repeated(100);
        const QStringList exact = SearchEngine::_chunk_text(letters.left(500));
        QCOMPARE(exact.size(), 1);
        const QStringList two = SearchEngine::_chunk_text(letters.left(501));
        QCOMPARE(two.size(), 2);
        QCOMPARE(two[0], letters.left(500));
        QCOMPARE(two[1], letters.mid(450, 51));
        QCOMPARE(SearchEngine::_chunk_text(letters.left(951)).size(), 3);
        QCOMPARE(SearchEngine::_chunk_text(letters.left(950)).size(), 2);
        QCOMPARE(SearchEngine::_chunk_text(QString()), QStringList{QString()});
        // Code points, not UTF-16 units: 501 astral letters are two chunks of 500 and 51.
        const QString astral = QString(QStringLiteral("𝒜")).repeated(501);
        const QStringList wide = SearchEngine::_chunk_text(astral);
        QCOMPARE(wide.size(), 2);
        QCOMPARE(text::length(wide[0]), 500);
        QCOMPARE(text::length(wide[1]), 51);
        // Windows are trimmed at the seam, and the page text comes back whole from its chunks.
        QString prose;
        for (int k = 0; prose.size() < 2000; ++k)
            prose += QStringLiteral("Sentence number %1 of the page. ").arg(k);
        prose = SearchEngine::_normalize_text(prose);
        const QStringList chunks = SearchEngine::_chunk_text(prose);
        for (const QString& chunk : chunks)
            QCOMPARE(chunk, text::strip(chunk));
        QCOMPARE(SearchEngine::_merge_index_chunks(chunks), prose);
    }

    void ocr_deduplication_data()
    {
        QTest::addColumn<QString>("ocr");
        QTest::addColumn<QString>("native");
        QTest::addColumn<bool>("kept");
        const QString native = QStringLiteral("The quick brown fox jumps over the lazy dog near the river bank.");
        QTest::newRow("empty ocr") << QString() << native << false;
        QTest::newRow("empty native") << QStringLiteral("Only OCR") << QString() << true;
        QTest::newRow("other case") << native.toUpper() << native << false;
        QTest::newRow("inside native") << QStringLiteral("LAZY DOG") << native << false;
        QTest::newRow("native inside, long enough") << native + QStringLiteral(" Extra.") << native << false;
        QTest::newRow("native inside, too short") << native + QStringLiteral(" ") + native.repeated(1) + QStringLiteral(" more words")
                                                  << native << true;
        QTest::newRow("near copy") << QStringLiteral("The quick brown f0x jumps over the 1azy dog near the river bank.") << native
                                   << false;
        QTest::newRow("different") << QStringLiteral("Entirely different recognised words here.") << native << true;
        QTest::newRow("sharp s folds") << QStringLiteral("STRASSE") << QStringLiteral("Die Straße") << false;
    }

    void ocr_deduplication()
    {
        QFETCH(QString, ocr);
        QFETCH(QString, native);
        QFETCH(bool, kept);
        QCOMPARE(!SearchEngine::_dedupe_ocr_text_against_native(ocr, native).isEmpty(), kept);
    }

    // Native page, image-only page, image with 119 and with 120 native characters.
    void index_pages_with_ocr_and_golden_file()
    {
        RecordingOcr ocr;
        SearchEngine::set_page_ocr(ocr.function());
        const QString pdf = make_pdf(_pdfs.path() + "/golden", "mixed.pdf",
                                     {{{"Native text of the first page. Die Strasse ist lang."}, false},
                                      {{}, true},
                                      {{text_of_length(119)}, true},
                                      {{text_of_length(120)}, true}});
        const qint64 source = add_source(pdf, "Mixed", "de");
        const qint64 link_id = link(source);
        QStringList progress;
        SearchEngine::index_source(source, link_id, [&](const QString& m) { progress << m; });
        QCOMPARE(*ocr.calls, (QStringList{"1:de", "2:de"}));
        QCOMPARE(progress, (QStringList{"OCR indexing page 2/4", "OCR indexing page 3/4"}));
        QVERIFY(SearchEngine::is_project_source_indexed(source, link_id));
        QVERIFY(!SearchEngine::is_project_source_indexed(source, link_id + 1000));

        // Byte form against the committed file (ids replaced, as the database hands them out).
        QByteArray bytes = fs::read_file(SearchEngine::_index_file_path(source));
        bytes.replace(QByteArray("\"source_id\": ") + QByteArray::number(source), "\"source_id\": 1");
        bytes.replace(QByteArray("\"project_source_id\": ") + QByteArray::number(link_id), "\"project_source_id\": 1");
        const QString golden = QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/search_engine/mixed_meta.json");
        if (qEnvironmentVariableIsSet("VELMORAN_WRITE_GOLDEN"))
            fs::write_file_atomic(golden, bytes);
        QCOMPARE(QString::fromUtf8(bytes), QString::fromUtf8(fs::read_file(golden)));
        // No temporary file is left beside it.
        QCOMPARE(QDir(get_paths().index_dir).entryList(QDir::Hidden | QDir::Files).filter(".tmp").size(), 0);
    }

    // Debian's tesseract behind the page-OCR seam: the image page is read and indexed as OCR text.
    void index_image_page_with_tesseract()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("tesseract")).isEmpty())
            QSKIP("tesseract is not installed");
        SearchEngine::set_page_ocr([](const QString& path, int page_index, const QString&, const CancelCallback&) {
            const QImage image = pdf::PdfDocument::open(path).page(page_index).render(3.1);
            QTemporaryDir dir;
            const QString png = dir.filePath("page.png");
            image.save(png);
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("OMP_THREAD_LIMIT", "1");
            process.setProcessEnvironment(environment);
            process.start("tesseract", {png, "stdout", "-l", "eng", "--oem", "3", "--psm", "6"});
            process.waitForFinished(60000);
            return PageOcrText{QString::fromUtf8(process.readAllStandardOutput()), "eng", {"latin"}, false};
        });
        const QString pdf = make_pdf(_pdfs.path() + "/tess", "scan.pdf",
                                     {{{"A native page about something else entirely."}, false}, {{}, true}},
                                     QStringLiteral("Recognised words on a scanned page."));
        const qint64 source = add_source(pdf, "Scan");
        const qint64 link_id = link(source);
        SearchEngine::index_source(source, link_id);
        bool found = false;
        for (const json::Json& entry : chunk_file(source)) {
            if (entry["type"] == "ocr_text") {
                QCOMPARE(entry["page_number"].get<int>(), 1);
                QCOMPARE(json::to_qstring(entry["ocr_lang"]), QStringLiteral("eng"));
                found = found || json::to_qstring(entry["chunk_text"]).contains("scanned page", Qt::CaseInsensitive);
            }
        }
        QVERIFY(found);
        const auto results = SearchEngine::search_exact("SCANNED PAGE", _project);
        QVERIFY(std::any_of(results.begin(), results.end(),
                            [&](const ExactSearchResult& r) { return r.source_id == source && r.type == "ocr_text"; }));
    }

    void indexing_errors()
    {
        const QString scanned = make_pdf(_pdfs.path() + "/errors", "scanned.pdf", {{{}, true}});
        const qint64 missing_path = add_source("   ");
        const qint64 unreadable = add_source(_pdfs.path() + "/errors/unreadable.pdf");
        DatabaseManager::connect()->execute("UPDATE sources SET unreadable = 1 WHERE id = ?", {unreadable});
        DatabaseManager::connect()->commit();
        const qint64 gone = add_source(_pdfs.path() + "/errors/gone.pdf");
        const qint64 scan = add_source(scanned);
        const qint64 scan_link = link(scan);

        struct Case {
            const char* name;
            std::function<void()> call;
            QString key;
            bool retryable;
        };
        // Page OCR that ran no pass (no runtime, every pass timed out) owes the text: retry later.
        bool ocr_ran = true;
        const auto unread = [&] {
            ocr_ran = false;
            const auto back = qScopeGuard([&] { ocr_ran = true; });
            SearchEngine::index_source(scan, scan_link);
        };
        const std::vector<Case> cases = {
            {"no row", [] { SearchEngine::index_source(999999, 1); }, "indexing_failed_source_missing", false},
            {"blank path", [&] { SearchEngine::index_source(missing_path, 1); }, "indexing_failed_source_missing", false},
            {"unreadable", [&] { SearchEngine::index_source(unreadable, 1); }, "indexing_failed_source_unreadable", false},
            {"file missing", [&] { SearchEngine::index_source(gone, 1); }, "indexing_failed_generic", true},
            {"no text", [&] { SearchEngine::index_source(scan, scan_link); }, "indexing_failed_no_text", false},
            {"ocr did not run", unread, "indexing_failed_generic", true},
            {"cancelled", [&] { SearchEngine::index_source(scan, scan_link, {}, [] { return true; }); }, "indexing_cancelled", true},
        };
        // A scan whose page OCR reads nothing: the source has no text to index.
        SearchEngine::set_page_ocr([&ocr_ran](const QString&, int, const QString&, const CancelCallback&) {
            PageOcrText none;
            none.no_pass_ran = !ocr_ran;
            return none;
        });
        const auto restore = qScopeGuard([] { SearchEngine::set_page_ocr({}); });
        for (const Case& c : cases) {
            bool retryable = !c.retryable;
            QCOMPARE(error_key_of(c.call, &retryable), c.key);
            QVERIFY2(retryable == c.retryable, c.name);
        }
        QVERIFY(!QFile::exists(SearchEngine::_index_file_path(scan)));
        QCOMPARE(SearchIndexingError("", true).error_key(), QStringLiteral("indexing_failed_generic"));
        QCOMPARE(SearchIndexingError("k", false).message(), QStringLiteral("k"));

        // One highlight is enough: the file then holds only that chunk.
        add_highlight(scan_link, 0, "  A   highlighted line. ");
        SearchEngine::index_source(scan, scan_link);
        const json::Json entries = chunk_file(scan);
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(json::to_qstring(entries[0]["type"]), QStringLiteral("highlight"));
        QCOMPARE(json::to_qstring(entries[0]["chunk_text"]), QStringLiteral("A highlighted line."));
        QVERIFY(!entries[0].contains("ocr_lang"));
        QVERIFY(SearchEngine::is_project_source_indexed(scan, scan_link));
    }

    void cancel_during_ocr_leaves_file_unchanged()
    {
        const QString pdf = make_pdf(_pdfs.path() + "/cancel", "four.pdf",
                                     {{{"Page one text."}, false}, {{}, true}, {{}, true}, {{}, true}});
        const qint64 source = add_source(pdf);
        const qint64 first = link(source);
        SearchEngine::index_source(source, first);  // without OCR: native text only
        const QByteArray before = fs::read_file(SearchEngine::_index_file_path(source));

        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto entered = std::make_shared<std::atomic<bool>>(false);
        SearchEngine::set_page_ocr([=](const QString&, int page, const QString&, const CancelCallback& should_cancel) {
            if (page == 2) {
                entered->store(true);
                while (!should_cancel())
                    QThread::msleep(5);  // a running recognition that ends at once when cancelled
                return PageOcrText{};
            }
            return PageOcrText{QStringLiteral("Recognised page %1.").arg(page), "eng", {}, false};
        });
        QString key;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            key = error_key_of([&] { SearchEngine::index_source(source, first, {}, [=] { return cancelled->load(); }); });
        }));
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(entered->load() || worker->isFinished(), 10000);
        QVERIFY2(entered->load(), qPrintable(key));
        cancelled->store(true);
        QVERIFY(worker->wait(120000));
        QCOMPARE(key, QStringLiteral("indexing_cancelled"));
        QCOMPARE(fs::read_file(SearchEngine::_index_file_path(source)), before);
    }

    void links_on_two_threads_both_survive()
    {
        const QString pdf = make_pdf(_pdfs.path() + "/links", "shared.pdf", {{{"Shared source text."}, true}});
        const qint64 source = add_source(pdf);
        const qint64 first = link(source);
        const qint64 second = link(source, new_project());
        // Slow OCR on both threads makes the two extractions overlap.
        SearchEngine::set_page_ocr([](const QString&, int, const QString&, const CancelCallback&) {
            QThread::msleep(200);
            return PageOcrText{QStringLiteral("Recognised text."), "eng", {}, false};
        });
        for (int round = 0; round < 3; ++round) {
            std::unique_ptr<QThread> a(QThread::create([&] { SearchEngine::index_source(source, first); }));
            std::unique_ptr<QThread> b(QThread::create([&] { SearchEngine::index_source(source, second); }));
            a->start();
            b->start();
            QVERIFY(a->wait(30000));
            QVERIFY(b->wait(30000));
            QVERIFY(SearchEngine::is_project_source_indexed(source, first));
            QVERIFY(SearchEngine::is_project_source_indexed(source, second));
        }
        // Indexing the first link again moves its block behind the second's.
        SearchEngine::index_source(source, first);
        const json::Json entries = chunk_file(source);
        QCOMPARE(entries.front()["project_source_id"].get<qint64>(), second);
        QCOMPARE(entries.back()["project_source_id"].get<qint64>(), first);
    }

    void removal_and_orphan_cleanup()
    {
        const QDir folder(get_paths().index_dir);
        QDir().mkpath(folder.path());
        const qint64 kept = add_source(_pdfs.path() + "/kept.pdf");
        const qint64 orphan = kept + 1000;
        auto touch = [&](const QString& name) { fs::write_file_atomic(folder.filePath(name), "[]\n"); };
        touch(QStringLiteral("source_%1_meta.json").arg(kept));
        touch(QStringLiteral("source_%1.npy").arg(kept));
        touch(QStringLiteral("source_%1_meta.json").arg(orphan));
        touch(QStringLiteral("source_%1.npy").arg(orphan));
        touch(QStringLiteral("source_abc_meta.json"));
        touch(QStringLiteral("source_12x.npy"));
        touch(QStringLiteral(".source_%1_meta.json.1.abc.tmp").arg(orphan));
        QVERIFY(folder.mkdir(QStringLiteral("source_%1.npy").arg(orphan + 1)));

        QCOMPARE(SearchEngine::cleanup_orphan_indexes(), 2);
        const QStringList left = folder.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        QVERIFY(left.contains(QStringLiteral("source_%1_meta.json").arg(kept)));
        QVERIFY(left.contains(QStringLiteral("source_%1.npy").arg(kept)));
        QVERIFY(!left.contains(QStringLiteral("source_%1_meta.json").arg(orphan)));
        QVERIFY(left.contains(QStringLiteral("source_abc_meta.json")));
        QVERIFY(left.contains(QStringLiteral("source_12x.npy")));
        QVERIFY(left.contains(QStringLiteral(".source_%1_meta.json.1.abc.tmp").arg(orphan)));
        QVERIFY(left.contains(QStringLiteral("source_%1.npy").arg(orphan + 1)));

        QCOMPARE(SearchEngine::remove_source_index(kept), 2);
        QCOMPARE(SearchEngine::remove_source_index(kept), 0);
        QVERIFY(!SearchEngine::is_project_source_indexed(kept, 1));

        // The services the managers call are the search engine's once installed.
        install_exact_search_services();
        touch(QStringLiteral("source_%1_meta.json").arg(kept));
        QCOMPARE(ocr_search_services()->remove_source_index(kept), 1);
        install_ocr_search_services(nullptr);
    }

    // A page that cannot be read within a page's budget (forms drawing each other twice a level,
    // 2^40 times) is indexed empty: the pages around it keep their text and their hits, and the
    // source counts as indexed rather than failing as a whole.
    void a_page_past_its_budget_leaves_the_other_pages_indexed()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        pdf::set_page_time_budget(std::chrono::milliseconds(500));
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const QString path = _pdfs.path() + "/budget.pdf";
        fs::write_file_atomic(path, pages_around_a_slow_one());
        const qint64 project = new_project();
        const qint64 source = add_source(path, "Budget");
        const qint64 link_id = link(source, project);
        QCOMPARE(error_key_of([&] { SearchEngine::index_source(source, link_id); }), QStringLiteral("none"));
        QVERIFY(SearchEngine::is_project_source_indexed(source, link_id));
        QStringList found;
        for (const ExactSearchResult& r : SearchEngine::search_exact("page words", project))
            found << QStringLiteral("%1|%2").arg(r.page_number.value_or(-1)).arg(r.chunk_text);
        QCOMPARE(found, (QStringList{"0|Alpha page words on the first page.", "2|Gamma page words on the third page."}));
    }

    // A page whose reading its budget stops while the link is indexed again keeps the text stored
    // for it before: neither a drawing of the page that ran out nor a reading cut short takes
    // that text from the index, in this process or the next (which reads the stored files).
    void a_page_stopped_by_its_budget_keeps_its_indexed_text()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        pdf::set_page_time_budget(std::chrono::seconds(300));
        const QString path = _pdfs.path() + "/stopped.pdf";
        // 2^17 forms between the first line and the phrase: a fraction of a second to read in full.
        fs::write_file_atomic(path, test::text_around_costly_forms_pdf("Opening line of the page", "Signal lamp phrase",
                                                                      17, "Signal lamp phrase once more"));
        const qint64 project = new_project();
        const qint64 source = add_source(path, "Stopped");
        const qint64 link_id = link(source, project);
        const auto pages_found = [&] {
            QList<int> pages;
            for (const ExactSearchResult& r : SearchEngine::search_exact("signal lamp phrase", project))
                pages << r.page_number.value_or(-1);
            return pages;
        };
        SearchEngine::index_source(source, link_id);
        QCOMPARE(pages_found(), (QList<int>{0, 1}));
        // The first page's text as an earlier release stored it, its accents apart: kept, it is
        // kept with them joined, as a search reads it.
        json::Json array = chunk_file(source);
        for (json::Json& entry : array)
            if (entry.value("page_number", -1) == 0)
                entry["chunk_text"] = entry["chunk_text"].get<std::string>() + " Un caract`ere accentu\u00B4e.";
        const QString index_path = SearchEngine::_index_file_path(source);
        fs::write_file_atomic(index_path, json::dump_bytes(array, json::DumpOptions::pretty(2, false)) + '\n',
                              index_path + QStringLiteral(".swap"));
        QCOMPARE(SearchEngine::project_source_index_state(source, link_id), SearchEngine::LinkIndexState::Outdated);

        // A busy moment: the first page drawn large runs out, and so does its text.
        pdf::set_page_time_budget(std::chrono::milliseconds(20));
        QVERIFY_THROWS_EXCEPTION(pdf::PdfError, pdf::PdfDocument::open(path).page(0).render(3.0));
        SearchEngine::index_source(source, link_id);
        QCOMPARE(pages_found(), (QList<int>{0, 1}));
        QCOMPARE(SearchEngine::project_source_index_state(source, link_id), SearchEngine::LinkIndexState::Indexed);
        QCOMPARE(SearchEngine::search_exact(QStringLiteral("caract\u00E8re accentu\u00E9"), project).size(), size_t(1));

        SearchEngine::clear_exact_search_memory_caches();
        QCOMPARE(pages_found(), (QList<int>{0, 1}));
        const QByteArray stored = chunk_file_results_of({"signal lamp phrase"}, project);
        QCOMPARE(stored.count("\"page_number\":0"), 1);
        QCOMPARE(stored.count("\"page_number\":1"), 1);
        // The page's text did stop at that budget: what kept it was the stored text.
        QVERIFY(!pdf::PdfDocument::open(path).page(0).text_stop().isEmpty());
    }

    void a_stopped_page_that_shows_an_image_is_recognised_data()
    {
        QTest::addColumn<bool>("scanned");
        QTest::addColumn<QStringList>("recognised");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("a scan") << true << QStringList{"1:en"}
                                << QStringList{"0|Alpha page words on the first page.", "1|Scanned text of page 2."};
        QTest::newRow("no image") << false << QStringList() << QStringList{"0|Alpha page words on the first page."};
    }

    // A page whose text its budget stopped may be a scan whose image is what cost the time: when
    // it shows an image it is recognised as a scanned page is, while a page without one is not.
    void a_stopped_page_that_shows_an_image_is_recognised()
    {
        QFETCH(bool, scanned);
        QFETCH(QStringList, recognised);
        QFETCH(QStringList, found);
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        pdf::set_page_time_budget(std::chrono::milliseconds(500));
        const auto restore = qScopeGuard([usual] {
            pdf::set_page_time_budget(usual);
            SearchEngine::set_page_ocr({});
        });
        RecordingOcr ocr;
        SearchEngine::set_page_ocr(ocr.function());
        const QString path = _pdfs.path() + QStringLiteral("/stopped_scan_%1.pdf").arg(scanned);
        fs::write_file_atomic(path, pages_around_a_slow_one(scanned));
        const qint64 project = new_project();
        const qint64 source = add_source(path, "Stopped scan");
        const qint64 link_id = link(source, project);
        QCOMPARE(error_key_of([&] { SearchEngine::index_source(source, link_id); }), QStringLiteral("none"));
        QCOMPARE(*ocr.calls, recognised);
        QStringList hits;
        for (const QString& query : {QStringLiteral("page words on the first"), QStringLiteral("scanned text")})
            for (const ExactSearchResult& r : SearchEngine::search_exact(query, project))
                hits << QStringLiteral("%1|%2").arg(r.page_number.value_or(-1)).arg(r.chunk_text);
        QCOMPARE(hits, found);
    }

    // 300,000 honest page objects in object streams sharing one content (3 MB, ten bytes a page):
    // indexing reads the pages the file holds real pages for, in a child process whose peak
    // memory stays within one document's budget.
    void a_file_of_many_shared_pages_is_indexed_within_its_budget()
    {
        const QString path = _pdfs.path() + "/many.pdf";
        const QByteArray bytes = test::honest_pages_pdf(300'000);
        fs::write_file_atomic(path, bytes);
        const qint64 project = new_project();
        const qint64 source = add_source(path, "Many");
        const qint64 link_id = link(source, project);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--index-child"), QString::number(source), QString::number(link_id)});
        QVERIFY(child.waitForFinished(600000));
        QCOMPARE(child.exitCode(), 0);
        static const QRegularExpression peak(QStringLiteral("peak_kb=([0-9]+)"));
        const QRegularExpressionMatch match = peak.match(QString::fromUtf8(child.readAllStandardOutput()));
        QVERIFY(match.hasMatch());
        QVERIFY2(match.captured(1).toLongLong() < 512 * 1024, qPrintable(match.captured(1)));
        SearchEngine::clear_exact_search_memory_caches();
        const json::Json entries = chunk_file(source);
        QCOMPARE(qint64(entries.size()), qint64(bytes.size() / 256));
        QCOMPARE(json::to_qstring(entries.front()["chunk_text"]), QStringLiteral("The same words on every page"));
    }

    // A poster whose progressive JPEG libjpeg would take 96 MB to decode whole, under a 64 MB
    // budget: indexed as an inline picture (also on four pages sharing its content) within what
    // the same picture as an image object takes, each in a child process of its own.
    void an_inline_poster_is_indexed_within_its_budget()
    {
        const QString posters = _pdfs.path() + QStringLiteral("/posters");
        const QString failure = test::make_posters(posters);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const qint64 project = new_project();
        const auto peak_indexing = [&](bool inline_image, int pages) -> qint64 {
            const QString path = test::write_colour_poster(posters, inline_image, pages);
            if (path.isEmpty())
                return -1;
            const qint64 source = add_source(path, "Poster");
            const qint64 link_id = link(source, project);
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--index-child"), QString::number(source), QString::number(link_id),
                         QStringLiteral("64")});
            if (!child.waitForFinished(600000) || child.exitCode() != 0)
                return -1;
            static const QRegularExpression peak(QStringLiteral("peak_kb=([0-9]+)"));
            const QRegularExpressionMatch match = peak.match(QString::fromUtf8(child.readAllStandardOutput()));
            return match.hasMatch() ? match.captured(1).toLongLong() : -1;
        };
        const qint64 object = peak_indexing(false, 1);
        QVERIFY(object > 0);
        for (const int pages : {1, 4}) {
            const qint64 indexed = peak_indexing(true, pages);
            QVERIFY2(indexed > 0 && indexed < object + 32 * 1024,
                     qPrintable(QStringLiteral("%1 pages: %2 KB, as an object %3 KB").arg(pages).arg(indexed).arg(object)));
        }
    }

    // A handout set in an older TeX font, whose accents are drawn apart from their letters, is
    // found by its words as printed, scanned live and indexed, from the chunk file and from its
    // folded copy, and its excerpts read as printed.
    void accents_drawn_apart_are_found_by_the_printed_words_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("sentence");
        const QString title = QString::fromUtf8(test::ot1_lines()[0].text);
        const QString first = QString::fromUtf8(test::ot1_lines()[1].text);
        const QString third = QString::fromUtf8(test::ot1_lines()[3].text);
        const QString fourth = QString::fromUtf8(test::ot1_lines()[4].text);
        QTest::newRow("accentué") << QStringLiteral("accentu\u00E9") << title + u' ' + first;
        QTest::newRow("à Matlab") << QStringLiteral("Initiation \u00E0 Matlab") << title + u' ' + first;
        QTest::newRow("leçon, l’élève") << QStringLiteral("le\u00E7on tr\u00E8s compl\u00E8te o\u00F9 l\u2019\u00E9l\u00E8ve")
                                        << QString::fromUtf8(test::ot1_lines()[2].text);
        QTest::newRow("École, case-folded") << QStringLiteral("\u00E9cole d\u2019\u00E9t\u00E9") << third;
        QTest::newRow("dotless i, circumflex") << QStringLiteral("na\u00EFvet\u00E9, fen\u00EAtre, No\u00EBl et ao\u00FBt") << third;
        QTest::newRow("tilde, dieresis") << QStringLiteral("ni\u00F1o espa\u00F1ol") << fourth;
        QTest::newRow("Müller") << QStringLiteral("M\u00FCller") << fourth;
    }

    void accents_drawn_apart_are_found_by_the_printed_words()
    {
        QFETCH(QString, query);
        QFETCH(QString, sentence);
        // A file of its own for each row: a source is added once.
        static int row = 0;
        const QString path = test::make_ot1_pdf(_pdfs.path(), QStringLiteral("handout_%1.pdf").arg(++row));
        QVERIFY(!path.isEmpty());
        const qint64 project = new_project();
        const qint64 source = add_source(path, QStringLiteral("Handout"), QStringLiteral("fr"));
        const qint64 link_id = link(source, project);
        const auto found = [&] {
            const std::vector<ExactSearchResult> hits = SearchEngine::search_exact(query, project);
            QStringList seen;
            for (const ExactSearchResult& hit : hits)
                seen << QStringLiteral("%1|%2|%3").arg(hit.page_number.value_or(-1)).arg(hit.score).arg(hit.chunk_text);
            return seen;
        };
        const QString expected = QStringLiteral("0|%1|") + sentence;
        QCOMPARE(found(), QStringList{expected.arg(1.0)});
        QCOMPARE(error_key_of([&] { SearchEngine::index_source(source, link_id); }), QStringLiteral("none"));
        QCOMPARE(found(), QStringList{expected.arg(1.35)});
        SearchEngine::_set_folded_digests_enabled(false);
        SearchEngine::clear_exact_search_memory_caches();
        QCOMPARE(found(), QStringList{expected.arg(1.35)});
        SearchEngine::_set_folded_digests_enabled(true);
    }

    // A French introduction set in older TeX fonts (Debian's texlive-latex-extra-doc): its nine
    // passages of "accentué" are found, scanned live and indexed, and read as printed.
    void a_real_document_is_found_by_its_accented_words()
    {
        const QString path = QStringLiteral("/usr/share/doc/texlive-doc/latex/codepage/frintro.pdf");
        if (!QFileInfo::exists(path))
            QSKIP("frintro.pdf is not installed (texlive-latex-extra-doc)");
        const qint64 project = new_project();
        const qint64 source = add_source(path, QStringLiteral("frintro"), QStringLiteral("fr"));
        const qint64 link_id = link(source, project);
        const auto excerpts = [&] {
            QStringList found;
            for (const ExactSearchResult& hit : SearchEngine::search_exact(QStringLiteral("accentu\u00E9"), project))
                found << QStringLiteral("%1|%2").arg(hit.page_number.value_or(-1)).arg(hit.chunk_text);
            return found;
        };
        const QStringList live = excerpts();
        QCOMPARE(live.size(), 9);
        QVERIFY2(live.first().contains(QStringLiteral("caract\u00E8re accentu\u00E9")), qPrintable(live.first()));
        for (const QString& excerpt : live)
            QVERIFY2(!excerpt.contains(QChar(0x00B4)) && !excerpt.contains(u'`'), qPrintable(excerpt));
        QCOMPARE(error_key_of([&] { SearchEngine::index_source(source, link_id); }), QStringLiteral("none"));
        QCOMPARE(excerpts(), live);
    }

    // A chunk file written before accents were joined holds the handout as "accentu´e": its link
    // counts as indexed, to be indexed anew, and its entries are found by the printed words until
    // then; once indexed anew it is found from the new entries. A page whose spacing accents stand
    // beside its letters (a home folder's "~", an exponent's "^") is indexed anew once, and a page
    // without any is left as it was indexed. Each state is looked at by a process of its own, as
    // after a restart.
    void a_chunk_file_read_before_accents_were_joined_is_indexed_anew()
    {
        const QString handout = test::make_ot1_pdf(_pdfs.path(), QStringLiteral("old_handout.pdf"));
        const QString beside = make_pdf(_pdfs.path(), "beside.pdf", {{{"Files under ~user/notes hold x^y terms."}}});
        const QString plain = make_pdf(_pdfs.path(), "plain.pdf", {{{"Plain words without any accent."}}});
        const qint64 project = new_project();
        QList<std::pair<qint64, qint64>> links;
        const QStringList before{handout_text(true), QStringLiteral("Files under ~user/notes hold x^y terms."),
                                 QStringLiteral("Plain words without any accent.")};
        int k = 0;
        for (const QString& path : {handout, beside, plain}) {
            const qint64 source = add_source(path, QStringLiteral("Source %1").arg(k), QStringLiteral("fr"));
            links.append({source, link(source, project)});
            write_chunk_file(source, links.back().second, {before[k++]});
        }
        const auto indexed = [&](const QList<int>& flags) {
            QStringList lines;
            for (int i = 0; i < links.size(); ++i)
                lines << QStringLiteral("indexed %1:%2 %3").arg(links[i].first).arg(links[i].second).arg(flags[i]);
            return lines;
        };
        const QString query = QStringLiteral("caract\u00E8re accentu\u00E9");
        const QString hit = QStringLiteral("%1|0|%2|") + QString::fromUtf8(test::ot1_lines()[0].text) + u' '
                            + QString::fromUtf8(test::ot1_lines()[1].text);
        QCOMPARE(seen_by_a_new_process(project, query, links),
                 indexed({2, 2, 1}) << hit.arg(links[0].first).arg(1.35));

        // What the workspace does for a link indexed before accents were joined.
        for (int i : {0, 1})
            QCOMPARE(error_key_of([&] { SearchEngine::index_source(links[i].first, links[i].second); }),
                     QStringLiteral("none"));
        QCOMPARE(seen_by_a_new_process(project, query, links),
                 indexed({1, 1, 1}) << hit.arg(links[0].first).arg(1.35));
        QCOMPARE(json::to_qstring(chunk_file(links[0].first)[0]["chunk_text"]), handout_text(false));
        QVERIFY(!chunk_file(links[0].first)[0].contains("accents_joined"));
        QVERIFY(chunk_file(links[1].first)[0].value("accents_joined", false));
        QVERIFY(!chunk_file(links[2].first)[0].contains("accents_joined"));
    }

    // An index made before accents were joined, of a file that has since moved away from where the
    // source says it is: every re-index fails and leaves the entries as they were, and they keep
    // answering, by the word as stored ("accentu") and as printed ("accentué"), search after
    // search, from the chunk file and from its folded copy, in a process of its own and in a copy
    // of the storage root. Once the file is back a re-index replaces them. The second page holds
    // one text cut into chunks with an accent at their seam: it is found once, as printed.
    void an_index_read_before_accents_were_joined_serves_until_replaced()
    {
        const QString folder = _pdfs.path() + QStringLiteral("/kept");
        QVERIFY(QDir().mkpath(folder));
        const QString pdf = test::make_ot1_pdf(folder, QStringLiteral("kept_handout.pdf"));
        QVERIFY(!pdf.isEmpty());
        const qint64 project = new_project();
        const qint64 source = add_source(pdf, QStringLiteral("Kept"), QStringLiteral("fr"));
        const qint64 link_id = link(source, project);
        // Page 2: "r´esum´e" cut so that its first accent ends a chunk and begins the next one's
        // overlap.
        const QString filler = QStringLiteral("Mot. ").repeated(99) + QStringLiteral("Le r");
        const QString seam = filler + QStringLiteral("\u00B4esum\u00B4e de la le\u00E7on.");
        QCOMPARE(seam.indexOf(QChar(0x00B4)), 499);
        write_chunk_file(source, link_id, {handout_text(true)});
        json::Json array = chunk_file(source);
        qint64 index = 1;
        for (const QString& chunk : SearchEngine::_chunk_text(seam))
            array.push_back({{"source_id", source}, {"project_source_id", link_id}, {"page_number", 1},
                             {"chunk_index", index++}, {"type", "pdf_text"}, {"chunk_text", chunk.toStdString()}});
        QCOMPARE(index, 3);
        const QString index_path = SearchEngine::_index_file_path(source);
        fs::write_file_atomic(index_path, json::dump_bytes(array, json::DumpOptions::pretty(2, false)) + '\n',
                              index_path + QStringLiteral(".swap"));
        const QByteArray stored = fs::read_file(index_path);
        const QString moved = _pdfs.path() + QStringLiteral("/elsewhere.pdf");
        QVERIFY(QFile::rename(pdf, moved));

        const QString sentence = QString::fromUtf8(test::ot1_lines()[0].text) + u' ' + QString::fromUtf8(test::ot1_lines()[1].text);
        const QString hit = QStringLiteral("%1|0|1.35|").arg(source) + sentence;
        const QString summary = QStringLiteral("%1|1|1.35|Le r\u00E9sum\u00E9 de la le\u00E7on.").arg(source);
        const QList<std::pair<qint64, qint64>> links{{source, link_id}};
        const QString state = QStringLiteral("indexed %1:%2 %3").arg(source).arg(link_id);
        struct Case {
            QString query;
            QStringList hits;
        };
        const QList<Case> cases{{QStringLiteral("accentu"), {hit}},
                                {QStringLiteral("accentu\u00E9"), {hit}},
                                {QStringLiteral("r\u00E9sum\u00E9 de la le\u00E7on"), {summary}}};
        const auto here = [&](const QString& query) {
            QStringList seen;
            for (const ExactSearchResult& r : SearchEngine::search_exact(query, project))
                seen << QStringLiteral("%1|%2|%3|%4").arg(r.source_id).arg(r.page_number.value_or(-1)).arg(r.score).arg(r.chunk_text);
            return seen;
        };
        for (int pass = 1; pass <= 2; ++pass) {
            bool retryable = false;
            QCOMPARE(error_key_of([&] { SearchEngine::index_source(source, link_id); }, &retryable),
                     QStringLiteral("indexing_failed_generic"));
            QVERIFY(retryable);
            QCOMPARE(fs::read_file(index_path), stored);
            for (const Case& c : cases) {
                QCOMPARE(here(c.query), c.hits);
                QCOMPARE(seen_by_a_new_process(project, c.query, links), QStringList{state.arg(2)} + c.hits);
            }
            QVERIFY(SearchEngine::is_project_source_indexed(source, link_id));
            QCOMPARE(SearchEngine::project_source_index_state(source, link_id), SearchEngine::LinkIndexState::Outdated);
        }
        // The folded copy written by those searches answers as the chunk file does, and a copy of
        // the storage root answers alike.
        QVERIFY(QFileInfo::exists(folded_copy_path(source)));
        SearchEngine::_set_folded_digests_enabled(false);
        SearchEngine::clear_exact_search_memory_caches();
        for (const Case& c : cases)
            QCOMPARE(here(c.query), c.hits);
        SearchEngine::_set_folded_digests_enabled(true);
        QTemporaryDir copies;
        const QString copied = copies.path() + QStringLiteral("/root");
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), _root.path(), copied}), 0);
        for (const Case& c : cases)
            QCOMPARE(seen_by_a_new_process(project, c.query, links, copied), QStringList{state.arg(2)} + c.hits);

        // The file is back: the re-index replaces the old entries with the page as printed.
        QVERIFY(QFile::rename(moved, pdf));
        QCOMPARE(error_key_of([&] { SearchEngine::index_source(source, link_id); }), QStringLiteral("none"));
        QCOMPARE(SearchEngine::project_source_index_state(source, link_id), SearchEngine::LinkIndexState::Indexed);
        const json::Json replaced = chunk_file(source);
        QCOMPARE(int(replaced.size()), 1);
        QCOMPARE(json::to_qstring(replaced[0]["chunk_text"]), handout_text(false));
        QCOMPARE(here(QStringLiteral("accentu")), QStringList{hit});
        QCOMPARE(seen_by_a_new_process(project, QStringLiteral("accentu\u00E9"), links), QStringList{state.arg(1)} << hit);
        QVERIFY(here(QStringLiteral("r\u00E9sum\u00E9")).isEmpty());
    }

    // The text ahead of a costly part of a page is indexed when the budget stops the page.
    void the_text_ahead_of_a_stopped_part_is_indexed()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        pdf::set_page_time_budget(std::chrono::milliseconds(500));
        const QString path = _pdfs.path() + "/ahead.pdf";
        fs::write_file_atomic(path, test::text_around_costly_forms_pdf("Lantern harbour before the forms", "Never reached", 40));
        const qint64 project = new_project();
        const qint64 source = add_source(path, "Ahead");
        const qint64 link_id = link(source, project);
        QCOMPARE(error_key_of([&] { SearchEngine::index_source(source, link_id); }), QStringLiteral("none"));
        const std::vector<ExactSearchResult> found = SearchEngine::search_exact("lantern harbour", project);
        QCOMPARE(int(found.size()), 1);
        QCOMPARE(found.front().page_number.value_or(-1), 0);
        QVERIFY(SearchEngine::search_exact("never reached", project).empty());
    }
};

// With "--index-child SOURCE LINK [BUDGET_MB]": indexes that link in the storage root the parent
// set up (under that memory budget a document), and prints the process's peak memory. With
// "--state-child PROJECT QUERY SOURCE:LINK...": prints what seen_by_a_new_process returns.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 4 && qstrcmp(argv[1], "--state-child") == 0) {
        for (int i = 4; i < argc; ++i) {
            const QList<QByteArray> pair = QByteArray(argv[i]).split(':');
            std::printf("indexed %s %d\n", argv[i],
                        int(SearchEngine::project_source_index_state(pair[0].toLongLong(), pair[1].toLongLong())));
        }
        for (const ExactSearchResult& hit : SearchEngine::search_exact(QString::fromUtf8(argv[3]), QByteArray(argv[2]).toLongLong()))
            std::printf("%s\n", QStringLiteral("%1|%2|%3|%4")
                                    .arg(hit.source_id)
                                    .arg(hit.page_number.value_or(-1))
                                    .arg(hit.score)
                                    .arg(hit.chunk_text)
                                    .toUtf8()
                                    .constData());
        return 0;
    }
    if ((argc == 4 || argc == 5) && qstrcmp(argv[1], "--index-child") == 0) {
        if (argc == 5)
            pdf::set_document_memory_budget(QByteArray(argv[4]).toLongLong() << 20);
        SearchEngine::index_source(QByteArray(argv[2]).toLongLong(), QByteArray(argv[3]).toLongLong());
        std::printf("peak_kb=%lld\n", static_cast<long long>(test::process_status_kb("VmHWM:")));
        return 0;
    }
    TestExactIndexing test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_exact_indexing.moc"
