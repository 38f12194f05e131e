#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "ui/components/pdf_viewer.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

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
        viewer.load_pdf(path, 1, 1);
        QVERIFY(viewer.page_count > 0);
    }

    static void wait_scan_done(PDFViewer& viewer)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!viewer._find_timer->isActive() && !viewer._pdf_search_scan_timer->isActive(), 20000);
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
    }

    void cleanup() { PDFViewer::clear_runtime_caches(); }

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
        QVERIFY(!viewer._pdf_search_scan_timer->isActive());
        wait_scan_done(viewer);
        // One find over three pages: one report mid-scan, then the activation of the first match.
        QCOMPARE(std::count_if(updates.cbegin(), updates.cend(), [](const QList<QVariant>& a) { return a[2].toBool(); }),
                 1);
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
        viewer.set_workspace_search_query(QStringLiteral("fox"), 7);
        QTRY_VERIFY(viewer._pdf_search_matches.size() >= 2);
        QVERIFY(viewer._pdf_search_scan_timer->isActive());
        QCOMPARE(viewer.search_result_label->text(), QStringLiteral("0/0"));
        QTest::keyClick(viewer.search_input, Qt::Key_Return);
        QCOMPARE(viewer._pdf_search_index, 0);
        QVERIFY(viewer.search_result_label->text().startsWith(QStringLiteral("1/")));
        QVERIFY(viewer.search_next_button->isEnabled());
        QVERIFY(!workspace.isEmpty());
        QCOMPARE(workspace.last().at(3).toInt(), 7);

        // An edit stops the running scan at its next tick.
        const QSignalBlocker no_debounce(viewer.search_input);
        viewer.search_input->setText(QStringLiteral("dog"));
        QTRY_VERIFY(!viewer._pdf_search_scan_timer->isActive());
        QVERIFY(viewer._pdf_search_scan_page < viewer.page_count);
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
