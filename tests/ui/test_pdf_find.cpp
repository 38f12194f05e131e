#include "database/db_manager.h"
#include "fixtures/core/accent_pdfs.h"
#include "support/temp_storage.h"
#include "support/viewer_opening.h"
#include "ui/components/pdf_viewer.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>

using namespace velmoran;
using text_selection::PageFractionRect;

namespace {

// Runs mutool create over one content stream per page; returns the PDF's path or an empty text.
QString make_pdf(const QString& folder, const QString& name, const QStringList& pages)
{
    QStringList files;
    for (int i = 0; i < pages.size(); ++i) {
        const QString path = folder + QStringLiteral("/%1_%2.txt").arg(name).arg(i);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(pages[i].toLatin1());
        files << path;
    }
    const QString out = folder + QLatin1Char('/') + name + QStringLiteral(".pdf");
    QProcess process;
    process.start(QStringLiteral("mutool"), QStringList{QStringLiteral("create"), QStringLiteral("-o"), out} + files);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    return out;
}

QString text_page(const QString& line)
{
    return QStringLiteral("%%MediaBox 0 0 595 842\n%%Font TR Times-Roman\nBT /TR 14 Tf 72 760 Td (%1) Tj ET\n").arg(line);
}

FindWords words_of(const QList<QString>& texts)
{
    FindWords words;
    for (int i = 0; i < texts.size(); ++i)
        words.append(FindWord{texts[i], 0.05 * i, 0.1, 0.05 * i + 0.04, 0.12});
    return words;
}

using WordSpans = QList<QPair<int, int>>;

// Watches the find's scan through the viewer's probe: which pages of which query were read, on
// which thread, and holds the scan before one chosen page until released. A scan on the GUI
// thread is recorded and never held, so the test fails instead of hanging.
class ScanGate {
public:
    void hold(const QString& query, int page)
    {
        const std::lock_guard guard(_lock);
        _query = query;
        _page = page;
        _held = false;
        _released = false;
        _seen.clear();
        _on_gui_thread = false;
    }
    void release()
    {
        {
            const std::lock_guard guard(_lock);
            _released = true;
        }
        _wake.notify_all();
    }
    bool held()
    {
        const std::lock_guard guard(_lock);
        return _held;
    }
    bool on_gui_thread()
    {
        const std::lock_guard guard(_lock);
        return _on_gui_thread;
    }
    // The last page read for `query`; -1 when none.
    int last_page(const QString& query)
    {
        const std::lock_guard guard(_lock);
        int last = -1;
        for (const auto& [seen_query, page] : std::as_const(_seen))
            if (seen_query == query)
                last = std::max(last, page);
        return last;
    }
    void page_read(const QString& query, int page)
    {
        std::unique_lock guard(_lock);
        _seen.append({query, page});
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            _on_gui_thread = true;
            return;
        }
        if (query == _query && page == _page && !_released) {
            _held = true;
            _wake.wait(guard, [this] { return _released; });
        }
    }

private:
    std::mutex _lock;
    std::condition_variable _wake;
    QString _query;
    int _page = -1;
    bool _held = false;
    bool _released = true;
    bool _on_gui_thread = false;
    QList<std::pair<QString, int>> _seen;
};

// Outlives every scan the tests start.
ScanGate& scan_gate()
{
    static ScanGate* gate = new ScanGate;
    return *gate;
}

} // namespace

class TestPdfFind : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _dir;
    QString _three; // "fox" once on pages 1 and 3, twice on page 2
    QString _long;  // 60 pages, "fox" on each
    QString _scan;  // one page holding an image and a caption

    void open(PDFViewer& viewer, const QString& path, int width = 1000)
    {
        viewer.resize(width, 700);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QVERIFY(test::open_in_viewer(viewer, path, 1, 1));
        QVERIFY(viewer.page_count > 0);
    }

    static void wait_scan_done(PDFViewer& viewer)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!viewer._find_timer->isActive() && !viewer._pdf_search_scanning, 20000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        DatabaseManager::initialize_schema();
        _three = make_pdf(_dir.path(), QStringLiteral("three"),
                          {text_page(QStringLiteral("The quick brown fox.")),
                           text_page(QStringLiteral("A fox and another fox.")),
                           text_page(QStringLiteral("Last fox here."))});
        QStringList pages;
        for (int i = 0; i < 60; ++i)
            pages << text_page(QStringLiteral("Page %1 has a fox.").arg(i + 1));
        _long = make_pdf(_dir.path(), QStringLiteral("long"), pages);
        QImage picture(40, 40, QImage::Format_RGB888);
        picture.fill(Qt::gray);
        QVERIFY(picture.save(_dir.path() + QStringLiteral("/picture.png")));
        _scan = make_pdf(_dir.path(), QStringLiteral("scan"),
                         {QStringLiteral("%%MediaBox 0 0 595 842\n%%Font TR Times-Roman\n%%Image Im1 ")
                          + _dir.path() + QStringLiteral("/picture.png\nq 300 0 0 300 72 400 cm /Im1 Do Q\n")
                          + QStringLiteral("BT /TR 12 Tf 72 380 Td (Caption) Tj ET\n")});
        QVERIFY(!_three.isEmpty() && !_long.isEmpty() && !_scan.isEmpty());
        PDFViewer::_pdf_search_page_probe = [](const QString& query, int page) { scan_gate().page_read(query, page); };
    }

    void cleanup()
    {
        scan_gate().release();
        PDFViewer::clear_runtime_caches();
    }

    void hits_on_recognised_words_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QString>("query");
        QTest::addColumn<WordSpans>("hits"); // first and last word of each hit
        using Hits = WordSpans;
        QTest::newRow("two tokens over consecutive words")
            << QStringList{QStringLiteral("on"), QStringLiteral("Deep"), QStringLiteral("learning")}
            << QStringLiteral("deep learn") << Hits{{1, 2}};
        QTest::newRow("tokens out of order are no hit")
            << QStringList{QStringLiteral("learning"), QStringLiteral("deep")} << QStringLiteral("deep learn") << Hits{};
        QTest::newRow("one token inside each word, case-folded")
            << QStringList{QStringLiteral("FOXES"), QStringLiteral("x"), QStringLiteral("outfox")}
            << QStringLiteral("Fox") << Hits{{0, 0}, {2, 2}};
        QTest::newRow("a Latin word split in two is not joined")
            << QStringList{QStringLiteral("lear"), QStringLiteral("ning")} << QStringLiteral("learning") << Hits{};
        QTest::newRow("CJK token over consecutive words")
            << QStringList{QStringLiteral("深"), QStringLiteral("度"), QStringLiteral("学习")} << QStringLiteral("深度学习")
            << Hits{{0, 2}};
        QTest::newRow("CJK token within eight words")
            << QStringList{QStringLiteral("深"), QString(), QString(), QString(), QString(), QString(), QString(),
                           QStringLiteral("度学习")}
            << QStringLiteral("深度学习") << Hits{{0, 7}};
        QTest::newRow("CJK token beyond eight words")
            << QStringList{QStringLiteral("深"), QString(), QString(), QString(), QString(), QString(), QString(),
                           QString(), QStringLiteral("度学习")}
            << QStringLiteral("深度学习") << Hits{};
        QTest::newRow("CJK joined text of ten characters before the last word")
            << QStringList{QStringLiteral("aaaaaaa深"), QStringLiteral("度"), QStringLiteral("学"), QStringLiteral("习")}
            << QStringLiteral("深度学习") << Hits{{0, 3}};
        QTest::newRow("CJK joined text past ten characters")
            << QStringList{QStringLiteral("aaaaaaaa深"), QStringLiteral("度"), QStringLiteral("学"), QStringLiteral("习")}
            << QStringLiteral("深度学习") << Hits{};
        QTest::newRow("blank query") << QStringList{QStringLiteral("fox")} << QStringLiteral("  ") << Hits{};
    }
    void hits_on_recognised_words()
    {
        QFETCH(QStringList, words);
        QFETCH(QString, query);
        QFETCH(WordSpans, hits);
        const FindWords find_words = words_of(words);
        QList<PageFractionRect> expected;
        for (const auto& [first, last] : hits)
            expected.append(PageFractionRect{find_words[first].x0, 0.1, find_words[last].x1, 0.12});
        QCOMPARE(viewer_find::ocr_word_hits(find_words, query), expected);
    }

    void typing_is_debounced_and_a_blank_query_clears()
    {
        PDFViewer viewer;
        open(viewer, _three);
        QSignalSpy updates(&viewer, &PDFViewer::pdf_search_updated);
        QTest::keyClicks(viewer.search_input, QStringLiteral("fox"));
        QVERIFY(viewer._find_timer->isActive());
        QVERIFY(!viewer._pdf_search_scanning);
        wait_scan_done(viewer);
        // One find over three pages: the first page's report mid-scan, page 2's too when the scan
        // was slow enough for its progress to be due, then the end. A find per key would report at
        // least three times.
        const auto mid_scan = std::count_if(updates.cbegin(), updates.cend(), [](const QList<QVariant>& a) { return a[2].toBool(); });
        QVERIFY2(mid_scan >= 1 && mid_scan <= 2, qPrintable(QString::number(mid_scan)));
        QCOMPARE(viewer._pdf_search_matches.size(), 4);
        QCOMPARE(viewer._pdf_search_index, 0);
        QCOMPARE(viewer.search_result_label->text(), QStringLiteral("1/4"));
        QVERIFY(!viewer.page_widgets[1]->_search_match_ratios.isEmpty());

        // A trailing blank runs the whole find again: a new mid-scan report proves it (the scan
        // itself may end between two polls, so its timer is no evidence).
        updates.clear();
        QTest::keyClick(viewer.search_input, Qt::Key_Space);
        QTRY_VERIFY(std::any_of(updates.cbegin(), updates.cend(), [](const QList<QVariant>& a) { return a[2].toBool(); }));
        wait_scan_done(viewer);
        QCOMPARE(viewer._pdf_search_matches.size(), 4);

        viewer.search_input->setText(QStringLiteral("   "));
        wait_scan_done(viewer);
        QVERIFY(viewer._pdf_search_matches.isEmpty());
        QVERIFY(viewer.search_input->toolTip().isEmpty());
        QCOMPARE(viewer.search_result_label->text(), QStringLiteral("0/0"));
        QVERIFY(!viewer.search_next_button->isEnabled());
        for (const PDFPageLabel* canvas : std::as_const(viewer.page_widgets))
            QVERIFY(canvas->_search_match_ratios.isEmpty());
    }

    void next_and_previous_wrap()
    {
        PDFViewer viewer;
        open(viewer, _three);
        viewer.search_input->setText(QStringLiteral("fox"));
        wait_scan_done(viewer);
        // Previous without an active match takes the last.
        viewer._pdf_search_index = -1;
        viewer._jump_to_prev_pdf_match();
        QCOMPARE(viewer._pdf_search_index, 3);
        QCOMPARE(viewer.current_page_index, 2);
        viewer._jump_to_next_pdf_match();
        QCOMPARE(viewer._pdf_search_index, 0);
        viewer._jump_to_prev_pdf_match();
        QCOMPARE(viewer._pdf_search_index, 3);
        QCOMPARE(viewer.search_result_label->text(), QStringLiteral("4/4"));
        // Only the active match is handed over as active.
        QCOMPARE(viewer.page_widgets[2]->_active_search_match_ratio, viewer._pdf_search_matches[3].rect);
        QVERIFY(!viewer.page_widgets[0]->_active_search_match_ratio);
    }

    void marks_come_from_the_page_index_and_a_move_repaints_two_pages()
    {
        PDFViewer viewer;
        open(viewer, _three);
        viewer.search_input->setText(QStringLiteral("fox"));
        wait_scan_done(viewer);
        // Each page's run of matches, as the canvases got them.
        const QList<int> counts{1, 2, 1};
        for (int page = 0; page < counts.size(); ++page) {
            const auto [first, end] = viewer._pdf_search_page_range(page);
            QCOMPARE(end - first, counts[page]);
            for (int i = first; i < end; ++i)
                QCOMPARE(viewer._pdf_search_matches[i].page_index, page);
            QCOMPARE(viewer.page_widgets[page]->_search_match_ratios.size(), counts[page]);
        }
        QCOMPARE(viewer._pdf_search_page_range(3), (std::pair<int, int>{0, 0}));
        QCOMPARE(viewer._pdf_search_page_range(-1), (std::pair<int, int>{0, 0}));

        // The find ended on the first match. A move to the next one repaints the page it leaves
        // and the page it enters only: a page whose marks were taken away stays as it is.
        QCOMPARE(viewer._pdf_search_index, 0);
        viewer.page_widgets[2]->set_search_matches({}, std::nullopt);
        viewer._jump_to_next_pdf_match();
        QCOMPARE(viewer._pdf_search_index, 1);
        QVERIFY(!viewer.page_widgets[0]->_active_search_match_ratio);
        QCOMPARE(viewer.page_widgets[0]->_search_match_ratios.size(), 1);
        QCOMPARE(viewer.page_widgets[1]->_active_search_match_ratio, viewer._pdf_search_matches[1].rect);
        QVERIFY(viewer.page_widgets[2]->_search_match_ratios.isEmpty());

        // A new find starts a new index.
        viewer.search_input->setText(QStringLiteral("nothing like it"));
        wait_scan_done(viewer);
        for (int page = 0; page < counts.size(); ++page)
            QCOMPARE(viewer._pdf_search_page_range(page), (std::pair<int, int>{0, 0}));
    }

    void a_scan_in_progress_answers_return_and_stops_on_an_edit()
    {
        PDFViewer viewer;
        open(viewer, _long);
        QSignalSpy workspace(&viewer, &PDFViewer::pdf_workspace_search_updated);
        scan_gate().hold(QStringLiteral("fox"), 3);
        viewer.set_workspace_search_query(QStringLiteral("fox"), 7);
        QTRY_VERIFY(scan_gate().held());
        QTRY_COMPARE(viewer._pdf_search_matches.size(), 3);
        QVERIFY(viewer._pdf_search_scanning);
        QCOMPARE(viewer.search_result_label->text(), QStringLiteral("0/0"));
        QTest::keyClick(viewer.search_input, Qt::Key_Return);
        QCOMPARE(viewer._pdf_search_index, 0);
        QVERIFY(viewer.search_result_label->text().startsWith(QStringLiteral("1/")));
        QVERIFY(viewer.search_next_button->isEnabled());
        QVERIFY(!workspace.isEmpty());
        QCOMPARE(workspace.last().at(3).toInt(), 7);

        // An edit stops the running scan at the next page it hands over.
        const QSignalBlocker no_debounce(viewer.search_input);
        viewer.search_input->setText(QStringLiteral("dog"));
        scan_gate().release();
        QTRY_VERIFY(!viewer._pdf_search_scanning);
        QCOMPARE(viewer._pdf_search_scan_page, 3);
    }

    // The pages are read by a worker with its own document, so the window keeps answering while
    // a page is being read; a new find or closing the viewer stops the scan at its next page.
    void a_find_reads_its_pages_off_the_gui_thread_and_stops_for_a_new_find_or_a_close()
    {
        auto viewer = std::make_unique<PDFViewer>();
        open(*viewer, _long);
        scan_gate().hold(QStringLiteral("fox"), 5);
        viewer->search_input->setText(QStringLiteral("fox"));
        QTRY_VERIFY(scan_gate().held());
        // Held before page 6, the scan has handed the first five over to a turning event loop.
        QTRY_COMPARE(viewer->_pdf_search_page_ends.size(), 5);
        QVERIFY(viewer->_pdf_search_scanning);
        for (int page = 0; page < 5; ++page)
            QCOMPARE(viewer->page_widgets[page]->_search_match_ratios.size(), 1);

        // A new find: the old scan reads nothing past the page it waits on, and the new one's
        // list is all its own.
        viewer->search_input->setText(QStringLiteral("has a fox"));
        QTRY_VERIFY(!viewer->_find_timer->isActive());
        scan_gate().release();
        wait_scan_done(*viewer);
        QCOMPARE(scan_gate().last_page(QStringLiteral("fox")), 5);
        QCOMPARE(scan_gate().last_page(QStringLiteral("has a fox")), 59);
        QCOMPARE(viewer->_pdf_search_matches.size(), 60);
        for (int page = 0; page < 60; ++page)
            QCOMPARE(viewer->_pdf_search_page_range(page), (std::pair<int, int>{page, page + 1}));
        QVERIFY(!scan_gate().on_gui_thread());

        // Closing stops the scan: no page after the held one is read or taken.
        scan_gate().hold(QStringLiteral("dog"), 4);
        viewer->search_input->setText(QStringLiteral("dog"));
        QTRY_VERIFY(scan_gate().held());
        viewer->close();
        QVERIFY(!viewer->_pdf_search_scanning);
        scan_gate().release();
        QTest::qWait(200);
        QCOMPARE(scan_gate().last_page(QStringLiteral("dog")), 4);
        QVERIFY(viewer->_pdf_search_page_ends.isEmpty());

        // So does destroying the viewer; what the worker still sends finds no one.
        open(*viewer, _long);
        scan_gate().hold(QStringLiteral("Page"), 2);
        viewer->search_input->setText(QStringLiteral("Page"));
        QTRY_VERIFY(scan_gate().held());
        viewer.reset();
        scan_gate().release();
        QTest::qWait(200);
        QCOMPARE(scan_gate().last_page(QStringLiteral("Page")), 2);
        QVERIFY(!scan_gate().on_gui_thread());
    }

    void a_finished_scan_in_split_mode_activates_nothing()
    {
        PDFViewer viewer;
        open(viewer, _three);
        viewer.set_split_document_mode(true);
        viewer.search_input->setText(QStringLiteral("fox"));
        wait_scan_done(viewer);
        QCOMPARE(viewer._pdf_search_index, -1);
        QCOMPARE(viewer.search_result_label->text(), QStringLiteral("0/4"));
        QVERIFY(viewer.search_prev_button->isEnabled());
    }

    void recognised_words_are_found_only_once_recognised()
    {
        PDFViewer viewer;
        open(viewer, _scan);
        viewer.search_input->setText(QStringLiteral("scanned"));
        wait_scan_done(viewer);
        QVERIFY(viewer._pdf_search_matches.isEmpty());

        // What recognition stored meanwhile: the same word twice at one rounded box, and once a
        // little apart.
        PageRenderWorker::_store_ocr_cache(_scan, 0,
                                           {CompactOcrWord{0.2, 0.3, 0.4, 0.35, QStringLiteral("Scanned"), 1, 1, 1},
                                            CompactOcrWord{0.200001, 0.3, 0.4, 0.35, QStringLiteral("SCANNED"), 1, 1, 2},
                                            CompactOcrWord{0.21, 0.3, 0.4, 0.35, QStringLiteral("scanned"), 1, 2, 1}});
        viewer.search_input->setText(QStringLiteral("scanned "));
        wait_scan_done(viewer);
        QCOMPARE(viewer._pdf_search_matches.size(), 2);
        QCOMPARE(viewer._pdf_search_matches[0].rect, (PageFractionRect{0.2, 0.3, 0.4, 0.35}));
    }

    // A handout set in an older TeX font draws each accent apart from its letter: a word found as
    // it is printed is marked over its letters, and the words around it are not.
    void a_word_whose_accents_are_drawn_apart_is_found_over_its_letters_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("word"); // of test::ot1_words(line)
        QTest::newRow("accentué") << QStringLiteral("accentu\u00E9") << 1 << 5;
        QTest::newRow("à") << QStringLiteral("Initiation \u00E0") << 0 << 4;
        QTest::newRow("École, in capitals") << QStringLiteral("\u00C9COLE") << 3 << 0;
        QTest::newRow("l’élève") << QStringLiteral("l\u2019\u00E9l\u00E8ve") << 2 << 5;
    }

    void a_word_whose_accents_are_drawn_apart_is_found_over_its_letters()
    {
        QFETCH(QString, query);
        QFETCH(int, line);
        QFETCH(int, word);
        static const QString path = test::make_ot1_pdf(_dir.path(), QStringLiteral("handout.pdf"));
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        open(viewer, path);
        viewer.search_input->setText(query);
        wait_scan_done(viewer);
        QCOMPARE(viewer._pdf_search_matches.size(), 1);
        QCOMPARE(viewer.search_result_label->text(), QStringLiteral("1/1"));
        const PdfFindMatch& match = viewer._pdf_search_matches.front();
        const test::Ot1Word& first = test::ot1_words(std::size_t(line))[std::size_t(word)];
        const std::size_t last_word = std::size_t(word + query.count(u' '));
        const test::Ot1Word& last = test::ot1_words(std::size_t(line))[last_word];
        const double baseline = test::ot1_line_baseline(std::size_t(line)) / 792.0;
        QVERIFY2(std::abs(match.rect.x0 - first.left / 612.0) < 1e-4 && std::abs(match.rect.x1 - last.right / 612.0) < 1e-4,
                 qPrintable(QStringLiteral("%1-%2, drawn at %3-%4")
                                .arg(match.rect.x0 * 612.0)
                                .arg(match.rect.x1 * 612.0)
                                .arg(first.left)
                                .arg(last.right)));
        QVERIFY(match.rect.y0 < baseline && match.rect.y1 > baseline - 0.01);
    }

    void ctrl_f_opens_the_collapsed_field_and_escape_closes_it()
    {
        PDFViewer viewer;
        open(viewer, _three, 600);
        viewer._apply_toolbar_mode(PdfToolbarMode::Compact, true);
        viewer.search_input->setText(QStringLiteral("fox"));
        viewer.activateWindow();
        viewer.page_widgets[0]->setFocus();
        QTest::keySequence(&viewer, QKeySequence::Find);
        QVERIFY(viewer._compact_search_open);
        QTRY_VERIFY(viewer.search_input->hasFocus());
        QCOMPARE(viewer.search_input->selectedText(), QStringLiteral("fox"));
        QTest::keyClick(viewer.search_input, Qt::Key_Escape);
        QVERIFY(!viewer._compact_search_open);
        QCOMPARE(viewer.search_input->text(), QStringLiteral("fox"));

        viewer.set_split_document_mode(true);
        viewer._apply_toolbar_mode(PdfToolbarMode::Compact, true);
        viewer.page_widgets[0]->setFocus();
        QTest::keySequence(&viewer, QKeySequence::Find);
        QVERIFY(!viewer._compact_search_open);
    }
};

QTEST_MAIN(TestPdfFind)
#include "test_pdf_find.moc"
