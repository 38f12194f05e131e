/*
 * Checks how PDF pages that hold only pictures gain text that can be selected, copied and
 * searched, from single word boxes up to a mouse drag in a shown viewer. Helpers build small PDFs
 * with mutool, and the setup step renders a text page to pixels and embeds it as the scan that
 * several tests share. Tests about scheduling put a shell script in Tesseract's place, so that
 * timing and output are known; tests about reading quality leave the script out. Recognition
 * results are cached across viewers, so the caches are emptied after each test to keep one test's
 * words from answering the next. The tests reach into the viewer's internal state and mostly wait
 * on conditions with a time limit, since rendering and recognition run on worker threads.
 */
#include "app_paths.h"
#include "core/ocr_cache.h"
#include "core/ocr_processor.h"
#include "core/passage_copy.h"
#include "core/text_selection.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "support/temp_storage.h"
#include "support/viewer_opening.h"
#include "ui/components/pdf_viewer.h"
#include "util/sequence_matcher.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <map>

using namespace velmoran;

namespace {

// Blocks for up to 60 seconds and reports true only for a normal exit with code 0. A program that
// can't be started, crashes or overruns the limit gives false, so callers need just one check.
bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Writes the content as a mutool page description, name.txt, and turns it into name.pdf beside it.
// A failure gives a null string, which callers detect with isEmpty(). Using a name again in the
// same folder overwrites both files.
QString make_pdf(const QString& folder, const QString& name, const QString& content)
{
    const QString page = folder + QLatin1Char('/') + name + QStringLiteral(".txt");
    QFile file(page);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(content.toUtf8());
    // Closing flushes the buffered bytes to disk; mutool opens the file by path and would
    // otherwise see it empty or cut short.
    file.close();
    const QString out = folder + QLatin1Char('/') + name + QStringLiteral(".pdf");
    return run(QStringLiteral("mutool"), {QStringLiteral("create"), QStringLiteral("-o"), out, page}) ? out : QString();
}

// The tesseract children of this process alive right now (a stand-in script is named tesseract
// too).
int tesseract_children()
{
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    int count = 0;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        // Folders of /proc that aren't processes have no such file to open, and a process can end
        // between being listed and being opened. Both cases are skipped.
        QFile stat(it.next() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The program name stands in parentheses and may itself contain some, so it runs from the
        // first opening one to the last closing one.
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // Skipping the closing parenthesis and the space after it leaves the state first and the
        // parent's process id second. For "7 (tesseract) S 42 ..." that gives "S" and "42".
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        // State Z is a process that has ended but hasn't been collected by its parent; it no
        // longer does work, so it doesn't count.
        if (line.mid(open + 1, close - open - 1) == "tesseract" && rest.size() > 1 && rest[0] != "Z" && rest[1] == self)
            ++count;
    }
    return count;
}

// A Tesseract stand-in where the runtime discovery looks first: every recognition pass waits
// `delay` seconds and reads the word "quick" at the page's top left.
void install_stand_in(const QString& delay)
{
    // Returns nothing because QVERIFY leaves its function with a bare return, which needs a void
    // function.
    const QString folder = get_paths().tesseract_runtime_dir;
    QDir().mkpath(folder);
    const QString command = QDir(folder).filePath(QStringLiteral("tesseract"));
    QFile file(command);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The script answers the language and version queries at once, fails the "--psm 0" call, and
    // for other calls writes a one-word table to the output base given as second argument, with
    // ".tsv" added. The delay goes into the sleep command as text, so fractions such as "0.4" rely
    // on a sleep that accepts them.
    file.write("#!/bin/sh\n"
               "case \"$1\" in --list-langs) printf 'List of available languages (1):\\neng\\n'; exit 0;; "
               "--version) echo 'tesseract 5.3.0'; exit 0;; esac\n"
               "base=\"$2\"\n"
               "case \"$*\" in *'--psm 0'*) exit 1;; esac\n"
               "sleep " + delay.toUtf8() + "\n"
               "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n"
               "5\\t1\\t1\\t1\\t1\\t1\\t10\\t10\\t120\\t40\\t95\\tquick\\n' > \"$base.tsv\"\n"
               "exit 0\n");
    file.close();
    // A newly written file isn't executable, and the script is started as a program, so the
    // owner's execute right is added to the rights it has.
    QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
    // An earlier lookup may have been remembered, including one that found nothing; dropping it
    // makes the next lookup see the script.
    reset_tesseract_runtime_cache();
}

void remove_stand_in()
{
    QFile::remove(QDir(get_paths().tesseract_runtime_dir).filePath(QStringLiteral("tesseract")));
    // Without this, a later test could still be handed the path of the script just deleted.
    reset_tesseract_runtime_cache();
}

OCRWordBox word_box(double x0, double x1, const QString& token, qint64 word = 0)
{
    OCRWordBox box;
    box.x0 = x0;
    box.x1 = x1;
    box.y0 = 0.1;
    box.y1 = 0.2;
    box.token = token;
    box.block = 2;
    box.line = 3;
    box.word = word;
    box.confidence = 90;
    return box;
}

// The printed lines of a born-digital page: their text and their box in points.
struct PrintedLine {
    QString text;
    QRectF box;
};

std::vector<PrintedLine> printed_lines(const QString& path, int page_index)
{
    const pdf::PdfDocument document = pdf::PdfDocument::open(path);
    std::vector<PrintedLine> lines;
    std::map<std::pair<int, int>, std::size_t> index;
    for (const pdf::Word& word : document.page(page_index).words()) {
        // The map gives the position of a line in the result, and the current size is the position
        // a new line will take. Words with the keys (0,0), (0,1), (0,0) go to entries 0, 1 and 0,
        // so lines keep the order of their first word even when their words are interleaved.
        const auto [found, added] = index.try_emplace({word.block, word.line}, lines.size());
        if (added)
            lines.push_back({word.text, word.bbox});
        else {
            lines[found->second].text += QLatin1Char(' ') + word.text;
            // Uniting the rectangles makes the box grow to span the whole line, which the drag
            // test needs for finding both ends of it.
            lines[found->second].box |= word.bbox;
        }
    }
    return lines;
}

QStringList words_of(const QString& text)
{
    // Only the space character separates. Repeated spaces add no empty words, but a line break
    // would stay inside a word and count as a mismatch in the comparison.
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

// QTest keeps the values of its data columns through Qt's meta-type system, so the struct must be
// declared to it before a column can carry one.
Q_DECLARE_METATYPE(velmoran::OCRWordBox)

class TestPdfOcr : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Shared by all tests and removed with the test object. Files stay from one test to the next,
    // so a new test needs file names of its own.
    QTemporaryDir _dir;
    QString _scan; // a text page rendered to pixels and embedded as the page's only content

    // The page's should-try-OCR flag as the render worker reports it.
    static std::optional<bool> render_flag(const QString& path)
    {
        // The result stays empty when the worker finishes without emitting its signal, which lets
        // callers tell a failed render from a flag that is false.
        PageRenderWorker worker(path, 0, 72, 1);
        std::optional<bool> flag;
        QObject::connect(&worker, &PageRenderWorker::rendered, &worker,
                         [&flag](int, int, int, const QImage&, const TextUnits&, bool should_try_ocr) {
                             // Runs on the worker's thread because of the direct connection. A
                             // queued call would need this thread's event loop, which stands still
                             // in wait(), and the flag would be returned unset.
                             flag = should_try_ocr;
                         },
                         Qt::DirectConnection);
        worker.start();
        // Waiting for the thread to end also guarantees that the flag is fully written before it
        // is read here.
        worker.wait();
        return flag;
    }

    // Builds a page with a chosen number of characters and, if a picture path is given, a picture
    // 300 points square. The picture spans heights 400 to 700 and the text stands at 300, so the
    // two don't overlap.
    static QString caption_page(const QString& picture, int characters)
    {
        QString content = QStringLiteral("%%MediaBox 0 0 595 842\n%%Font TR Courier\n");
        if (!picture.isEmpty())
            content += QStringLiteral("%%Image Im1 ") + picture + QStringLiteral("\nq 300 0 0 300 72 400 cm /Im1 Do Q\n");
        content += QStringLiteral("BT /TR 8 Tf 20 300 Td (") + QString(characters, QLatin1Char('x'))
                   + QStringLiteral(") Tj ET\n");
        return content;
    }

    // A file as users have them: the article's first two pages scanned (grey, 200 dpi, JPEG) and
    // two of its pages born digital.
    QString scanned_article(const QString& article)
    {
        // Rendering and merging are slow, and the drag test runs once per data row, so the
        // finished file is kept and handed out again.
        const QString mixed = _dir.path() + QStringLiteral("/article_mixed.pdf");
        if (QFileInfo::exists(mixed))
            return mixed;
        // The picture fills a page of the printed page's size, as a scanner's file has it.
        const QRectF size = pdf::PdfDocument::open(article).page(0).rect();
        // The page box is taken from the article itself, so a point on the printed page and the
        // same point on the scan have equal coordinates. The drag test relies on this when it aims
        // at printed positions.
        const QString box = QStringLiteral("%1 %2").arg(size.width()).arg(size.height());
        QStringList pages;
        for (const QString page : {QStringLiteral("1"), QStringLiteral("2")}) {
            const QString png = _dir.path() + QStringLiteral("/article") + page + QStringLiteral(".png");
            const QString jpg = _dir.path() + QStringLiteral("/article") + page + QStringLiteral(".jpg");
            if (!run(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-c"),
                                                QStringLiteral("gray"), QStringLiteral("-r"), QStringLiteral("200"),
                                                QStringLiteral("-o"), png, article, page})
                || !QImage(png).save(jpg, "JPG", 75))
                return {};
            // The arg() calls apply to the last literal alone, so a percent sign in the folder's
            // path can't be taken for a place marker.
            pages << make_pdf(_dir.path(), QStringLiteral("article_scan") + page,
                              QStringLiteral("%%MediaBox 0 0 ") + box + QStringLiteral("\n%%Image Im1 ") + jpg
                                  + QStringLiteral("\nq %1 0 0 %2 0 0 cm /Im1 Do Q\n").arg(size.width()).arg(size.height()));
        }
        // A page that failed to build is a null string in the list; merging would then be given an
        // empty file name.
        if (pages.contains(QString()))
            return {};
        const QString scans = _dir.path() + QStringLiteral("/article_scans.pdf");
        // The two single pages are joined first, then pages 1-2 of that file are followed by pages
        // 3-4 of the article. The result has four pages: two pictures, then two with their own
        // text.
        if (!run(QStringLiteral("mutool"), {QStringLiteral("merge"), QStringLiteral("-o"), scans, pages[0], pages[1]})
            || !run(QStringLiteral("mutool"), {QStringLiteral("merge"), QStringLiteral("-o"), mixed, scans,
                                               QStringLiteral("1-2"), article, QStringLiteral("3-4")}))
            return {};
        return mixed;
    }

private Q_SLOTS:
    // Runs once before the tests. The text page is drawn at 150 dpi, about 1240 pixels across for
    // 595 points, and the picture is stretched over a page of the same size. The words are then
    // visible but exist only as pixels.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        DatabaseManager::initialize_schema();
        const QString text = make_pdf(_dir.path(), QStringLiteral("text"),
                                      QStringLiteral("%%MediaBox 0 0 595 842\n%%Font HE Helvetica\n"
                                                     "BT /HE 28 Tf 60 700 Td (The quick brown fox) Tj ET\n"
                                                     "BT /HE 28 Tf 60 650 Td (jumps over the lazy dog) Tj ET\n"));
        QVERIFY(!text.isEmpty());
        const QString pixels = _dir.path() + QStringLiteral("/page.png");
        QVERIFY(run(QStringLiteral("mutool"),
                    {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("150"),
                     QStringLiteral("-o"), pixels, text, QStringLiteral("1")}));
        _scan = make_pdf(_dir.path(), QStringLiteral("scan"),
                         QStringLiteral("%%MediaBox 0 0 595 842\n%%Image Im1 ") + pixels
                             + QStringLiteral("\nq 595 0 0 842 0 0 cm /Im1 Do Q\n"));
        QVERIFY(!_scan.isEmpty());
    }

    // QTest calls this after each test function and each data row. A cached result left over would
    // let a page show words without the recognition that the next test wants to watch.
    void cleanup()
    {
        PDFViewer::clear_runtime_caches();
        clear_ocr_analysis_cache(true);
    }

    // A scroll through a long scan: never more than two recognitions at once, the pages nearest
    // the view first, and pages left behind stop and stay owed.
    void a_long_scan_is_recognised_two_pages_at_a_time()
    {
        // A pass of 0.4 seconds spans many ticks of the 5 ms timer below, so overlapping passes
        // are seen while they last.
        install_stand_in(QStringLiteral("0.4"));
        // The guard also runs when a failed check returns early. It is declared before the viewer
        // and therefore destroyed after it, so the script isn't removed while the viewer still
        // exists.
        const auto restore = qScopeGuard([] { remove_stand_in(); });
        const QString pixels = _dir.path() + QStringLiteral("/small.png");
        // The script reads the same word from whatever it is given, so a coarse 40 dpi picture is
        // enough and keeps the forty pages quick to render.
        QVERIFY(run(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"),
                                               QStringLiteral("40"), QStringLiteral("-o"), pixels, _scan, QStringLiteral("1")}));
        const QString page = _dir.path() + QStringLiteral("/small_page.txt");
        {
            // The enclosing braces end the file's life, and so close and flush it, before mutool
            // reads it.
            QFile file(page);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("%%MediaBox 0 0 300 200\n%%Image Im1 " + pixels.toUtf8() + "\nq 300 0 0 200 0 0 cm /Im1 Do Q\n");
        }
        const QString long_scan = _dir.path() + QStringLiteral("/long_scan.pdf");
        QStringList arguments{QStringLiteral("create"), QStringLiteral("-o"), long_scan};
        for (int i = 0; i < 40; ++i)
            arguments << page;
        QVERIFY(run(QStringLiteral("mutool"), arguments));

        PDFViewer viewer;
        viewer.resize(500, 700);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        int most_children = 0, most_workers = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &viewer, [&] {
            // Counts real processes as well as the viewer's own tally of workers, because a
            // stopped worker could drop out of the tally while its child process still runs.
            most_children = std::max(most_children, tesseract_children());
            most_workers = std::max(most_workers, viewer._running_ocr_workers());
        });
        watch.start(5);
        QVERIFY(test::open_in_viewer(viewer, long_scan, 1, 1));
        QTRY_VERIFY_WITH_TIMEOUT(viewer._active_ocr_enrichments.size() == 2, 20000);
        QScrollBar* bar = viewer._scroll_area->verticalScrollBar();
        // The 21 stops take about 2.5 seconds. At 0.4 seconds a pass and two at a time, some 12 of
        // the 40 pages can be read meanwhile, so the scroll is bound to leave pages behind unread.
        for (int step = 0; step <= 20; ++step) {
            bar->setValue(bar->maximum() * step / 20);
            QTest::qWait(120);
        }
        // Longer than one pass of the script, so that work begun during the scroll can settle
        // before the state is examined.
        QTest::qWait(500);
        watch.stop();
        // The lower bound shows that the timer did observe a child; a count of 0 would otherwise
        // satisfy the limit without testing it.
        QVERIFY2(most_children >= 1 && most_children <= 2, qPrintable(QString::number(most_children)));
        QCOMPARE(most_workers, 2);
        // At the end only pages near the view are being read; the first pages, left behind
        // unread, still owe their words.
        const auto [first, last] = viewer._visible_page_range();
        for (const int p : viewer._active_ocr_enrichments.keys())
            QVERIFY(p >= first - PDFViewer::_near_pages_before && p <= last + PDFViewer::_near_pages_after);
        QVERIFY(!viewer._queued_ocr_enrichments.isEmpty());
        viewer._wait_for_render_workers(std::nullopt);
        // Once the workers have ended, no recognition process may outlive them.
        QTRY_COMPARE_WITH_TIMEOUT(tesseract_children(), 0, 5000);
    }

    // Without a runtime the page stays owed and is not asked again on every update; once a
    // runtime arrives the viewer reads it.
    void pages_owed_without_a_runtime_are_read_once_it_arrives()
    {
        const QByteArray path = qgetenv("PATH");
        // The path is captured by value, so the guard puts back the original setting whichever
        // check ends the test.
        const auto restore = qScopeGuard([path] {
            qputenv("PATH", path);
            remove_stand_in();
        });
        // The folder is never created, so a search along PATH finds no Tesseract, even on a
        // machine that has one installed.
        qputenv("PATH", QFile::encodeName(_dir.path() + QStringLiteral("/no-programs-here")));
        reset_tesseract_runtime_cache();

        PDFViewer viewer;
        viewer.resize(900, 700);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QVERIFY(test::open_in_viewer(viewer, _scan, 1, 1));
        QTRY_VERIFY_WITH_TIMEOUT(viewer._ocr_owed_without_runtime.contains(0), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(viewer._active_ocr_enrichments.isEmpty(), 5000);
        QVERIFY(viewer.page_widgets[0]->words.isEmpty());
        const auto entry = PDFViewer::_get_cached_render_entry(*viewer._file_signature, 0, viewer._current_dpi(0));
        // The stored entry must still ask for recognition and not count as complete; otherwise the
        // page would be taken from the cache as finished and never be read.
        QVERIFY(entry && entry->should_try_ocr && !entry->ocr_complete);
        // Both the direct request and the general update could start a worker. With the page noted
        // as owed without a runtime, neither may.
        viewer._request_page_render(0);
        viewer._update_visible_pages();
        QVERIFY(viewer._active_ocr_enrichments.isEmpty());

        // PATH comes back before the script is installed, because the script finds its sleep
        // command through it.
        qputenv("PATH", path);
        install_stand_in(QStringLiteral("0"));
        // Nothing here asks for the page again; the viewer has to notice the runtime by itself
        // while the event loop runs.
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.page_widgets[0]->words.isEmpty(), 30000);
        // The page holds one unit per character, so the first unit of "quick" is "q".
        QCOMPARE(viewer.page_widgets[0]->words.first().text, QStringLiteral("q"));
        QVERIFY(viewer._ocr_owed_without_runtime.isEmpty());
    }

    void word_boxes_become_character_units_data()
    {
        QTest::addColumn<OCRWordBox>("box");
        QTest::addColumn<QList<int>>("lefts");
        QTest::addColumn<QList<int>>("widths");
        // Target width 100 px: a fraction of 0.1 is 10 px.
        QTest::newRow("three characters over 10 px") << word_box(0.0, 0.1, QStringLiteral("abc"), 4) << QList<int>{0, 3, 7}
                                                     << QList<int>{3, 4, 3};
        // The box covers pixels 50 to 53, too few for five characters. Each still gets a width of
        // 1 px, so the last one starts at 54, past the box's own edge.
        QTest::newRow("five characters over 3 px") << word_box(0.5, 0.53, QStringLiteral("abcde"))
                                                   << QList<int>{50, 51, 52, 53, 54} << QList<int>{1, 1, 1, 1, 1};
        QTest::newRow("empty token") << word_box(0.0, 0.1, QString()) << QList<int>{} << QList<int>{};
        // A coordinate that isn't a number must drop the whole word instead of reaching the
        // conversion to whole pixels.
        QTest::newRow("unusable box") << word_box(std::numeric_limits<double>::quiet_NaN(), 0.1, QStringLiteral("ab"))
                                      << QList<int>{} << QList<int>{};
    }
    void word_boxes_become_character_units()
    {
        QFETCH(OCRWordBox, box);
        QFETCH(QList<int>, lefts);
        QFETCH(QList<int>, widths);
        const auto [units, words] = OCREnrichmentWorker::_ratio_words_to_char_units({box}, 100, 50);
        QCOMPARE(units.size(), lefts.size());
        // A box that yields no units must also be missing from the word list, so the two results
        // agree on what was recognised.
        QCOMPARE(words.size(), lefts.isEmpty() ? 0 : 1);
        for (int i = 0; i < units.size(); ++i) {
            QCOMPARE(units[i].rect, QRect(lefts[i], 5, widths[i], 5));
            QCOMPARE(units[i].text, box.token.mid(i, 1));
            // Word 4 gives its characters the numbers 4000, 4001 and 4002, so numbers rise along
            // the word and stay clear of word 5 for words below 1000 characters.
            QCOMPARE(units[i].word, int(box.word) * 1000 + i);
            QCOMPARE(units[i].block, 2);
            QCOMPARE(units[i].line, 3);
            QCOMPARE(units[i].unit, QStringLiteral("char"));
        }
    }

    // Line numbers that recognition put on the lines they stand beside become lines of their own,
    // so a copied passage drops them as it drops a text layer's; the words the find bar searches
    // keep their places, and numbers inside the text stay where they are.
    void margin_line_numbers_leave_the_copied_passage()
    {
        struct Word {
            double x0;
            double x1;
            const char* token;
        };
        // About a hundredth of the width a character, as set in a column of body text.
        const std::vector<std::vector<Word>> lines{
            {{0.04, 0.06, "11"}, {0.12, 0.16, "file"}, {0.17, 0.21, "from"}},
            {{0.04, 0.06, "12"}, {0.12, 0.15, "the"}, {0.16, 0.23, "amsmath"}, {0.24, 0.37, "distribution."}},
            {{0.04, 0.06, "13"}, {0.12, 0.14, "In"}, {0.15, 0.19, "2019"}, {0.20, 0.22, "it"}, {0.23, 0.27, "was."}},
        };
        std::vector<OCRWordBox> boxes;
        for (std::size_t line = 0; line < lines.size(); ++line) {
            const double top = 0.2 + 0.03 * double(line);
            for (std::size_t word = 0; word < lines[line].size(); ++word) {
                const Word& w = lines[line][word];
                // The numbers share block and line with the text beside them, as recognition
                // reports them. Only the gap sets them apart: 0.06 of the width after a number,
                // against 0.01 between words.
                boxes.push_back(OCRWordBox{w.x0, top, w.x1, top + 0.015, QString::fromLatin1(w.token), 1, qint64(line),
                                           qint64(word), 90});
            }
        }
        const auto [units, words] = OCREnrichmentWorker::_ratio_words_to_char_units(boxes, 1000, 1400);
        // Selecting from the first to the last ordered unit covers everything, margin numbers
        // included, so it is the copying step that has to leave them out.
        const TextUnits ordered = text_selection::ordered_units(units);
        const QString selected = text_selection::selected_text(
            text_selection::selection_from_indices(ordered, 0, int(ordered.size()) - 1));
        QCOMPARE(passage_copy::normalize_copied_text(selected), QStringLiteral("file from the amsmath distribution. In 2019 it was."));
        // All 12 boxes stay in the word list, and "11" keeps its block and line, although the
        // character units were regrouped.
        QCOMPARE(words.size(), qsizetype(boxes.size()));
        QCOMPARE(words.first().token, QStringLiteral("11"));
        QCOMPARE(words.first().block, 1);
        QCOMPARE(words.first().line, 0);
    }

    void recognised_units_never_cover_the_page_own()
    {
        const TextUnits native = {TextUnit{QRect(10, 10, 10, 10), QStringLiteral("N"), 0, 0, 0, QStringLiteral("char")}};
        const TextUnit inside{QRect(12, 12, 4, 4), QStringLiteral("i"), 1, 1, 0, QStringLiteral("char")};
        // Qt's integer centre of (16, 5, 8, 8) is (19, 8): outside; of (16, 10, 8, 8) it is (19, 13): inside.
        const TextUnit beside{QRect(16, 5, 8, 8), QStringLiteral("b"), 1, 1, 1, QStringLiteral("char")};
        const TextUnit on_edge{QRect(16, 10, 8, 8), QStringLiteral("e"), 1, 1, 2, QStringLiteral("char")};
        const TextUnit away{QRect(40, 40, 4, 4), QStringLiteral("a"), 1, 1, 3, QStringLiteral("char")};
        // Recognised blocks are numbered after the page's own, so no line of one shares a key
        // with a line of the other.
        const auto after_native = [](TextUnit unit) {
            unit.block += 1;
            return unit;
        };
        // The page's own character covers pixels 10 to 19 both ways. The centres of "i" at (13,
        // 13) and "e" at (19, 13) fall inside, so those are dropped, while "b" and "a" stay and
        // move from block 1 to block 2.
        QCOMPARE(_merge_ocr_units(native, {inside, beside, on_edge, away}),
                 (TextUnits{native[0], after_native(beside), after_native(away)}));
        // With no text of the page's own there is nothing to number after, so the block stays as
        // it was.
        QCOMPARE(_merge_ocr_units({}, {away}), TextUnits{away});
        QCOMPARE(_merge_ocr_units(native, {}), native);
    }

    void word_cache_keeps_256_pages_least_recently_used_out()
    {
        // The file is never created, which makes the cache fall back to the bare path as its key;
        // the capital letter serves the check on case below.
        const QString file = _dir.path() + QStringLiteral("/Missing.pdf");
        for (int page = 0; page < 256; ++page)
            PageRenderWorker::_store_ocr_cache(file, page, {CompactOcrWord{0, 0, 1, 1, QStringLiteral("w"), 0, 0, page}});
        QVERIFY(PageRenderWorker::_get_ocr_cache(file, 0)); // page 0 becomes the newest
        // This is entry 257. Page 0 was just read and counts as recent, so page 1 is now the
        // oldest and gives way.
        PageRenderWorker::_store_ocr_cache(file, 256, {});
        QVERIFY(PageRenderWorker::_get_ocr_cache(file, 0));
        QVERIFY(!PageRenderWorker::_get_ocr_cache(file, 1));
        // An empty result is a valid entry: it says the page was read and had no words, unlike
        // page 1, for which nothing is stored.
        QCOMPARE(PageRenderWorker::_get_ocr_cache(file, 256), CompactOcrWords{});
        // A file that cannot be examined is keyed by the path as given, case and all.
        QCOMPARE(PageRenderWorker::_ocr_cache_key(file), file);
        QVERIFY(!PageRenderWorker::_get_ocr_cache(file.toLower(), 0));
        // An existing file is keyed by its resolved path, size and modification time.
        QVERIFY(PageRenderWorker::_ocr_cache_key(_scan).startsWith(QFileInfo(_scan).canonicalFilePath() + QLatin1Char('|')));
        PDFViewer::clear_runtime_caches();
        QVERIFY(!PageRenderWorker::_get_ocr_cache(file, 0));
    }

    void only_image_pages_with_few_characters_are_recognised()
    {
        QImage picture(40, 40, QImage::Format_RGB888);
        picture.fill(Qt::darkGray);
        const QString png = _dir.path() + QStringLiteral("/gray.png");
        QVERIFY(picture.save(png));
        // The limit lies between 119 and 120 characters on a page with a picture. A page without
        // one isn't recognised, however little text it has.
        const QList<std::tuple<QString, QString, int, bool>> cases = {
            {QStringLiteral("image_119"), png, 119, true},
            {QStringLiteral("image_120"), png, 120, false},
            {QStringLiteral("text_only_5"), QString(), 5, false},
        };
        for (const auto& [name, image, characters, expected] : cases) {
            const QString path = make_pdf(_dir.path(), name, caption_page(image, characters));
            QVERIFY(!path.isEmpty());
            // Comparing optionals also fails the case when the worker reported nothing, instead of
            // taking that for false.
            QCOMPARE(render_flag(path), std::optional<bool>(expected));
        }
    }

    void an_outcome_without_recognition_leaves_the_page_owed()
    {
        PDFViewer viewer;
        viewer.resize(900, 700);
        QVERIFY(test::open_in_viewer(viewer, _scan, 1, 1));
        QVERIFY(viewer._file_signature);
        const QString signature = *viewer._file_signature;
        const int dpi = viewer._current_dpi(0);
        const QImage image(10, 10, QImage::Format_RGB888);
        // Both rounds deliver an empty word list, so the outcome flag alone decides. False leaves
        // the page to be tried again; true marks it as read, with no words found.
        for (const bool recognised : {false, true}) {
            // Each round starts from the same stored entry, so the second can't pass on what the
            // first left behind.
            PDFViewer::_store_cached_render_entry(signature, 0, dpi, image, {}, true, false);
            viewer._set_page_ocr_processing(0, true);
            viewer._handle_ocr_enrichment_ready(0, dpi, viewer._render_generation, {}, recognised);
            QVERIFY(!viewer.page_widgets[0]->ocr_processing());
            const auto entry = PDFViewer::_get_cached_render_entry(signature, 0, dpi);
            QVERIFY(entry);
            QCOMPARE(entry->ocr_complete, recognised);
            QCOMPARE(entry->should_try_ocr, !recognised);
        }
        // A result of another generation or DPI changes nothing.
        viewer._set_page_ocr_processing(0, true);
        viewer._handle_ocr_enrichment_ready(0, dpi + 1, viewer._render_generation, {}, true);
        viewer._handle_ocr_enrichment_ready(0, dpi, viewer._render_generation - 1, {}, true);
        // The badge was switched on just before; that it is still on shows that both late results
        // were turned away before touching the page.
        QVERIFY(viewer.page_widgets[0]->ocr_processing());
    }

    void a_scanned_page_becomes_selectable_and_a_zoom_recognises_it_again()
    {
        PDFViewer viewer;
        viewer.resize(900, 700);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QSignalSpy copies(&viewer, &PDFViewer::copy_event);
        QVERIFY(test::open_in_viewer(viewer, _scan, 1, 1));
        QTRY_VERIFY_WITH_TIMEOUT(viewer._active_ocr_enrichments.contains(0), 20000);
        QVERIFY(viewer.page_widgets[0]->ocr_processing());

        // A zoom while recognition runs stops that worker and clears the badge at once.
        QPointer<OCREnrichmentWorker> first = viewer._active_ocr_enrichments.value(0);
        const int first_dpi = first->dpi();
        // Only a worker still running is asked to stop: it may have finished already (a cached
        // result, or a loaded machine) with its report not yet delivered.
        const bool running_at_zoom = viewer._active_ocr_enrichments.value(0) == first && first && first->isRunning();
        viewer._set_zoom_percentage(150);
        // The zoom may already have started a new worker for the same page, so an occupied place
        // is fine as long as it isn't the old worker.
        QVERIFY(viewer._active_ocr_enrichments.isEmpty() || viewer._active_ocr_enrichments.value(0) != first);
        QVERIFY(!running_at_zoom || !first || first->isInterruptionRequested() || first->isFinished());
        QVERIFY(!viewer.page_widgets[0]->ocr_processing() || viewer._active_ocr_enrichments.contains(0));

        const int dpi = viewer._current_dpi(0);
        QVERIFY(dpi != first_dpi);
        // No script is installed here, so the words come from the installed Tesseract, and the
        // long limit allows for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.page_widgets[0]->words.isEmpty() && viewer._active_ocr_enrichments.isEmpty(),
                                 90000);
        QVERIFY(!viewer.page_widgets[0]->ocr_processing());
        QVERIFY(viewer.page_widgets[0]->words.constLast().rect.right() <= viewer.page_widgets[0]->width() + 50);
        QVERIFY(PageRenderWorker::_get_ocr_cache(_scan, 0));

        PDFPageLabel* canvas = viewer.page_widgets[0];
        QVERIFY(canvas->select_passage(QStringLiteral("quick brown fox")));
        viewer._copy_from_focused_page(false);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies[0][0].toString().contains(QStringLiteral("brown")), qPrintable(copies[0][0].toString()));

        // Find now reads the recognised words.
        viewer.search_input->setText(QStringLiteral("lazy dog"));
        QTRY_VERIFY_WITH_TIMEOUT(!viewer._pdf_search_scanning && !viewer._pdf_search_matches.isEmpty(),
                                 5000);
    }

    // A scanned page of a real article (title, authors, abstract, keywords, then the introduction)
    // in a file whose other pages are born digital. Tesseract reads the page in its own lines,
    // restarting its line numbers in every paragraph; a drag over a paragraph copies those lines
    // whole and in order, and the words of a line keep their spaces.
    void a_drag_over_a_scanned_article_copies_the_lines_as_printed_data()
    {
        QTest::addColumn<QString>("first_line");   // the dragged lines, as the page prints them
        QTest::addColumn<int>("occurrence");       // which line of that beginning (0: the first)
        QTest::addColumn<QString>("last_line_end");
        QTest::newRow("the abstract") << QStringLiteral("This document shows the desired format") << 0
                                      << QStringLiteral("spie.cls.");
        // Tesseract reads the two paragraphs as paragraphs of one block, each numbering its lines
        // from 1 again.
        QTest::newRow("two paragraphs of the introduction")
            << QStringLiteral("This document shows the desired format") << 1 << QStringLiteral("margins should be");
        QTest::newRow("three lines of the introduction")
            << QStringLiteral("document is article.tex") << 0 << QStringLiteral("If this");
    }
    void a_drag_over_a_scanned_article_copies_the_lines_as_printed()
    {
        QFETCH(QString, first_line);
        QFETCH(int, occurrence);
        QFETCH(QString, last_line_end);
        const QString article = QStringLiteral("/usr/share/doc/texlive-doc/latex/spie/article.pdf");
        QVERIFY2(QFileInfo::exists(article), "texlive-publishers-doc is needed");
        const QString mixed = scanned_article(article);
        QVERIFY(!mixed.isEmpty());

        // The expected text comes from the original article's own text layer, while the viewer
        // opens the scanned copy, so the comparison isn't made against recognition output.
        const std::vector<PrintedLine> printed = printed_lines(article, 0);
        std::size_t first = printed.size();
        // The counter rises only for lines that match the beginning, as the second condition isn't
        // evaluated otherwise. For occurrence 1 the first match compares 0 with 1 and is passed
        // over, and the second is taken. A first still equal to the size means not found.
        for (std::size_t i = 0, seen = 0; i < printed.size() && first == printed.size(); ++i)
            if (printed[i].text.startsWith(first_line) && int(seen++) == occurrence)
                first = i;
        QVERIFY(first < printed.size());
        std::size_t last = first;
        // The search starts at the first line itself, so a passage of a single line would work
        // too.
        while (last < printed.size() && !printed[last].text.endsWith(last_line_end))
            ++last;
        QVERIFY(last < printed.size());
        QStringList expected_lines;
        for (std::size_t i = first; i <= last; ++i)
            expected_lines << printed[i].text;
        const QStringList expected = words_of(expected_lines.join(QLatin1Char(' ')));

        PDFViewer viewer;
        viewer.resize(1100, 900);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QSignalSpy copies(&viewer, &PDFViewer::copy_event);
        QVERIFY(test::open_in_viewer(viewer, mixed, 1, 1));
        PDFPageLabel* canvas = viewer.page_widgets[0];
        // The units are characters, so more than 1000 of them means that a full page of text has
        // arrived, not just the first few words.
        QTRY_VERIFY_WITH_TIMEOUT(canvas->words.size() > 1000 && !viewer._active_ocr_enrichments.contains(0), 120000);

        // Press on the first character of the first line and release on the last of the last,
        // where the page prints them.
        const pdf::PdfDocument source = pdf::PdfDocument::open(article);
        // Pixels per point: a page 600 points wide shown 1200 pixels wide gives 2, so a point at
        // (100, 50) lands on pixel (200, 100).
        const double scale = canvas->width() / source.page(0).rect().width();
        const auto on_text = [&](QPointF point) {
            const QPoint at = (point * scale).toPoint();
            const TextUnits& units = canvas->_ordered_units();
            // Recognised boxes can lie a few pixels off the printed ones. Snapping to the centre
            // of the nearest character makes the press and the release hit a character, not the
            // gap beside it.
            const auto nearest = std::min_element(units.begin(), units.end(), [&](const TextUnit& a, const TextUnit& b) {
                return (a.rect.center() - at).manhattanLength() < (b.rect.center() - at).manhattanLength();
            });
            return nearest->rect.center();
        };
        const QRectF first_box = printed[first].box;
        const QRectF last_box = printed[last].box;
        // Two points inside the line's ends, so that the nearest character is the first or last of
        // this line.
        const QPoint from = on_text({first_box.left() + 2, first_box.center().y()});
        const QPoint to = on_text({last_box.right() - 2, last_box.center().y()});
        const auto send = [&](QEvent::Type type, QPoint local) {
            // Qt reports the buttons held after the event, so a release names the left button as
            // its cause but lists none as still down.
            const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
            QMouseEvent event(type, QPointF(local), QPointF(canvas->mapToGlobal(local)), Qt::LeftButton, buttons,
                              Qt::NoModifier);
            // Delivered directly and handled before the call returns, so the selection is complete
            // when the copy is requested.
            QApplication::sendEvent(canvas, &event);
        };
        send(QEvent::MouseButtonPress, from);
        send(QEvent::MouseMove, (from + to) / 2);
        send(QEvent::MouseMove, to);
        send(QEvent::MouseButtonRelease, to);
        viewer._copy_from_focused_page(false);
        QCOMPARE(copies.size(), 1);
        const QString copied = copies[0][0].toString();
        const QStringList got = words_of(copied);

        // The lines in order, apart from recognition errors: word for word nearly all alike.
        const double alike = SequenceMatcher(expected, got, AutoJunk::Off).ratio();
        QVERIFY2(alike >= 0.9, qPrintable(QStringLiteral("%1\n%2").arg(alike).arg(copied)));
        // These words stand next to the dragged passages on the page; finding them would mean that
        // the selection spilled over into its neighbours.
        QVERIFY2(!copied.contains(QStringLiteral("Keywords")) && !copied.contains(QStringLiteral("INTRODUCTION")),
                 qPrintable(copied));
        // No two printed words run together.
        for (qsizetype i = 0; i + 1 < expected.size(); ++i)
            QVERIFY2(!got.contains(expected[i] + expected[i + 1]), qPrintable(expected[i] + expected[i + 1]));
    }
};

// Creates the application object that widgets need, then runs the private slots as tests; slots
// ending in _data supply the rows for the test of the same name.
QTEST_MAIN(TestPdfOcr)
#include "test_pdf_ocr.moc"
