#include "core/page_detector.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "fixtures/core/damaged_pdfs.h"
#include "fixtures/core/page_number_pdfs.h"
#include "pdf/page_budget.h"
#include "support/event_loop_turns.h"
#include "support/poster_fixtures.h"
#include "support/process_memory.h"
#include "support/raw_pdf.h"
#include "support/temp_storage.h"
#include "support/viewer_opening.h"
#include "ui/app_icon.h"
#include "ui/components/pdf_viewer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

using namespace velmoran;

namespace {

// Writes an A4 PDF of `pages` pages of text with mutool; returns its path or an empty text.
QString make_text_pdf(const QString& folder, const QString& name, int pages)
{
    QStringList page_files;
    for (int page = 1; page <= pages; ++page) {
        const QString page_file = folder + QStringLiteral("/%1_page%2.txt").arg(name).arg(page);
        QFile file(page_file);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write("%%MediaBox 0 0 595 842\n%%Font TR Times-Roman\n");
        file.write(QStringLiteral("BT /TR 24 Tf 72 770 Td (Page %1 heading) Tj ET\n").arg(page).toLatin1());
        file.write("BT /TR 12 Tf 72 740 Td (The quick brown fox jumps over the lazy dog.) Tj ET\n");
        page_files << page_file;
    }
    const QString out = folder + QLatin1Char('/') + name + QStringLiteral(".pdf");
    QProcess process;
    process.start(QStringLiteral("mutool"), QStringList{QStringLiteral("create"), QStringLiteral("-o"), out} + page_files);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    return out;
}

using test::pdf_from_objects;

// Holds the opening of one file inside the viewer's opening worker until released; other files
// pass. The state is shared with the probe, so a worker that outlives the gate finds it.
class OpeningGate {
public:
    explicit OpeningGate(const QString& held) : _state(std::make_shared<State>())
    {
        _state->held = held;
        PDFViewer::_open_probe = [state = _state](const QString& path) {
            if (path != state->held)
                return;
            std::unique_lock lock(state->mutex);
            ++state->waiting;
            state->changed.wait(lock, [&state] { return state->released; });
        };
    }
    ~OpeningGate()
    {
        release();
        PDFViewer::_open_probe = nullptr;
    }
    int waiting() const
    {
        std::lock_guard lock(_state->mutex);
        return _state->waiting;
    }
    void release()
    {
        {
            std::lock_guard lock(_state->mutex);
            _state->released = true;
        }
        _state->changed.notify_all();
    }

private:
    struct State {
        QString held;
        std::mutex mutex;
        std::condition_variable changed;
        int waiting = 0;
        bool released = false;
    };
    std::shared_ptr<State> _state;
};

qsizetype openings_running()
{
    return shutdown::running_kinds().count(QStringLiteral("open document"));
}

QByteArray stream(const QByteArray& dictionary, const QByteArray& content)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
           + "\nendstream";
}

// Four kids under the page tree: a text page, a page node that holds no page (the tree claims it
// as one, but there is none to show), a page whose forms draw each other twice per level 40
// levels deep (2^40 squares), and another text page.
QByteArray damaged_tree_pdf()
{
    constexpr int levels = 40;
    QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 7 0 R /Resources << /Font << /F 8 0 R >> >> >>",
        "<< /Type /Pages /Parent 2 0 R /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 9 0 R /Resources << /XObject << /X 10 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 7 0 R /Resources << /Font << /F 8 0 R >> >> >>",
        stream({}, "BT /F 24 Tf 40 150 Td (A readable page) Tj ET"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        stream({}, "/X Do"),
    };
    for (int level = 0; level < levels; ++level) {
        const QByteArray next = QByteArray::number(objects.size() + 2) + " 0 R";
        objects << stream("/Type /XObject /Subtype /Form /BBox [0 0 400 300] /Resources << /XObject << /A " + next
                              + " /B " + next + " >> >>",
                          "q /A Do Q q /B Do Q");
    }
    objects << stream("/Type /XObject /Subtype /Form /BBox [0 0 400 300]", "0 0 1 1 re f");
    return pdf_from_objects(objects);
}

// Five text pages but for the second, which draws a form of `megabytes` MB of unpainted paths
// after its legend: drawing it takes a page's time many times over what a text page does, and
// stays within a page's drawing operations.
QByteArray pages_around_a_costly_form(int megabytes)
{
    const QByteArray form = "BT /F 8 Tf 10 10 Td (Map legend) Tj ET\n"
                            + QByteArray("0 0 m 100 100 l n\n").repeated(megabytes * (1 << 20) / 18);
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [5 0 R 6 0 R 7 0 R 8 0 R 9 0 R] /Count 5 /MediaBox [0 0 200 200] "
                                 "/Resources << /Font << /F 3 0 R >> /XObject << /X 4 0 R >> >> >>",
                                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                 stream("/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Filter /FlateDecode",
                                        qCompress(form, 9).mid(4))};
    for (int page = 1; page <= 5; ++page)
        objects << "<< /Type /Page /Parent 2 0 R /Contents " + QByteArray::number(9 + page) + " 0 R >>";
    for (int page = 1; page <= 5; ++page)
        objects << stream({}, page == 2 ? QByteArray("q /X Do Q")
                                        : "BT /F 12 Tf 10 100 Td (Page " + QByteArray::number(page) + " text) Tj ET");
    return pdf_from_objects(objects);
}

// `pages` pages in one flat tree; every seventh is landscape and page `unreadable` (0-based; -1:
// none) is a page node that holds no page.
QByteArray long_mixed_pdf(int pages, int unreadable)
{
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", {},
                                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                 stream({}, "BT /F 18 Tf 40 200 Td (A page of the register) Tj ET")};
    QByteArray kids;
    for (int page = 0; page < pages; ++page) {
        const int number = static_cast<int>(objects.size()) + 1;
        kids += QByteArray::number(number) + " 0 R ";
        if (page == unreadable) {
            objects << "<< /Type /Pages /Parent 2 0 R /Count 1 >>";
            continue;
        }
        const QByteArray box = page % 7 == 6 ? "[0 0 842 595]" : "[0 0 595 842]";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox " + box
                       + " /Contents 4 0 R /Resources << /Font << /F 3 0 R >> >> >>";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return pdf_from_objects(objects);
}

// Answers every modal box that opens while `action` runs and returns the texts shown.
QStringList message_boxes_during(const std::function<void()>& action)
{
    QStringList texts;
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&texts]() {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            texts << box->text();
            box->accept();
        }
    });
    closer.start();
    action();
    return texts;
}

} // namespace

class TestPdfViewer : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _dir;
    QString _pdf;         // 12 A4 pages of text
    QString _one_page;    // 1 page
    QString _long;        // 40 pages
    int _project = 0;
    int _other_project = 0;
    int _source = 0;

    static void wait_idle(PDFViewer& viewer)
    {
        QTRY_VERIFY_WITH_TIMEOUT(viewer._active_renders.isEmpty() && viewer._prefetch_queue.isEmpty()
                                     && viewer._lingering_renders.isEmpty(),
                                 20000);
    }

    void show_viewer(PDFViewer& viewer)
    {
        viewer.resize(1100, 800);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _pdf = make_text_pdf(_dir.path(), QStringLiteral("twelve"), 12);
        _one_page = make_text_pdf(_dir.path(), QStringLiteral("single"), 1);
        _long = make_text_pdf(_dir.path(), QStringLiteral("forty"), 40);
        QVERIFY(!_long.isEmpty());
        QVERIFY(!_pdf.isEmpty() && !_one_page.isEmpty());

        DatabaseManager::initialize_schema();
        auto db = DatabaseManager::connect();
        _project = int(db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Reading')")).lastrowid());
        _other_project = int(db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Other')")).lastrowid());
        _source = int(db->execute(QStringLiteral("INSERT INTO sources (title, file_path, source_type) VALUES (?, ?, ?)"),
                                  {QStringLiteral("Twelve"), _pdf, QStringLiteral("journal")})
                          .lastrowid());
        const qint64 link = db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                                        {_project, _source})
                                .lastrowid();
        db->execute(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, "
                                   "rect_y1, highlighted_text, color) VALUES (?, 2, 0.1, 0.1, 0.5, 0.12, 'fox', "
                                   "'#FDE68A')"),
                    {link});
        db->execute(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text, pos_x, pos_y) VALUES "
                                   "(?, 0, 'first', 0.5, 0.5), (?, 2, 'third', 0.2, 0.2)"),
                    {link, link});
        db->commit();
    }

    void cleanup() { PDFViewer::clear_runtime_caches(); }

    // The page-number vote is read around the page in view, so that a copy made there reads no
    // page; a burst of moves reads around the page it ends on alone.
    void page_number_vote_is_read_ahead_around_the_page_in_view()
    {
        std::vector<test::FixturePage> pages;
        for (int i = 0; i < 400; ++i) {
            test::FixturePage page;
            page.texts = test::body_text();
            page.texts.push_back({290.0, 810.0, QString::number(i + 11), 10.0});
            pages.push_back(page);
        }
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("numbered.pdf"), pages);
        QVERIFY(!path.isEmpty());
        auto db = DatabaseManager::connect();
        const int source = int(db->execute(QStringLiteral("INSERT INTO sources (title, file_path, source_type) "
                                                          "VALUES (?, ?, ?)"),
                                           {QStringLiteral("Numbered"), path, QStringLiteral("book")})
                                   .lastrowid());
        db->commit();
        page_detector::_forget_remembered_votes();

        PDFViewer viewer;
        show_viewer(viewer);
        const qint64 before_load = page_detector::_vote_pages_read();
        QVERIFY(test::open_in_viewer(viewer, path, source, _project));
        struct Case {
            QList<int> moves; // made in one turn of the event loop
            int read_ahead;   // pages read for the page the moves end on
        };
        // Each page's sample lies apart from the others', so no stored answer covers the next.
        const Case cases[] = {{{100, 200, 300}, 48}, {{60}, 48}, {{380}, 48}, {{300}, 0}};
        qint64 before = before_load;
        for (const Case& c : cases) {
            for (int page : c.moves)
                viewer.scroll_to_page(page);
            const int page = c.moves.back();
            QCOMPARE(viewer.get_current_page(), page);
            QTRY_VERIFY_WITH_TIMEOUT(!viewer._vote_read_ahead_running && viewer._vote_read_ahead_done
                                         && viewer._vote_read_ahead_done->second == page,
                                     60000);
            QCOMPARE(page_detector::_vote_pages_read() - before, c.read_ahead);
            before = page_detector::_vote_pages_read();
            const PageNumberResolution copied = PageNumberResolver(pdf::PdfDocument::open(path), source).resolve(page);
            QCOMPARE(copied.page_number, std::optional<int>(page + 11));
            QCOMPARE(page_detector::_vote_pages_read(), before);
        }
    }

    // A long document has canvases only for the pages near the view, placed at their pages'
    // positions in a column as tall as the whole document; scrolling through it, a jump and
    // hiding the viewer (as closing it does) touch those few widgets, not one per page.
    void long_document_has_canvases_only_near_the_view()
    {
        constexpr int pages = 400;
        const QString path = _dir.filePath(QStringLiteral("register.pdf"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(long_mixed_pdf(pages, -1));
        }
        PDFViewer viewer;
        show_viewer(viewer);
        const int bound = 2 * PDFViewer::POOL_PAGES_AROUND + 4;
        const auto live = [&viewer] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return int(viewer._pages_container->findChildren<PDFPageLabel*>().size());
        };
        QVERIFY(test::open_in_viewer(viewer, path, _source, _project));
        QCOMPARE(viewer.page_count, pages);
        QVERIFY2(live() <= bound, qPrintable(QString::number(live())));
        QVERIFY2(viewer.canvases_made <= bound, qPrintable(QString::number(viewer.canvases_made)));
        QScrollBar* bar = viewer._scroll_area->verticalScrollBar();
        const int early_range = bar->maximum();
        QTRY_VERIFY_WITH_TIMEOUT(!viewer._page_sizes_pending, 20000);
        QCoreApplication::processEvents();
        // Only the landscape pages differ from the stand-in size, so the range barely moves.
        QVERIFY(std::abs(bar->maximum() - early_range) < bar->maximum() / 5);
        int column = 2 * PAGE_COLUMN_MARGIN - PAGE_COLUMN_SPACING;
        for (int page = 0; page < pages; ++page)
            column += viewer._page_size_for_index(page).height() + PAGE_COLUMN_SPACING;
        QCOMPARE(viewer._pages_container->height(), column);

        // Scrolling through to the end a few screens at a time.
        const int step = 3 * viewer._scroll_area->viewport()->height();
        int most = 0;
        for (int value = 0; value < bar->maximum() + step; value += step) {
            bar->setValue(value);
            QCoreApplication::processEvents();
            most = std::max(most, live());
        }
        QVERIFY2(most <= bound, qPrintable(QString::number(most)));
        QVERIFY(viewer.page_widgets[pages - 1] != nullptr);
        QVERIFY(viewer.page_widgets[0] == nullptr);

        viewer.scroll_to_page(250);
        QCOMPARE(viewer.current_page_index, 250);
        QVERIFY2(live() <= bound, qPrintable(QString::number(live())));
        const QList<PDFPageLabel*> canvases = viewer._canvases();
        QVERIFY(!canvases.isEmpty());
        for (const PDFPageLabel* canvas : canvases) {
            const int page = canvas->page_index();
            QVERIFY2(page >= 250 - bound && page <= 250 + bound, qPrintable(QString::number(page)));
            QCOMPARE(canvas->geometry(), viewer._page_rect(page));
            QCOMPARE(canvas->size(), viewer._page_size_for_index(page));
            QCOMPARE(canvas->width() > canvas->height(), page % 7 == 6);
            QVERIFY(!canvas->isHidden());
        }
        const QRect in_view = viewer._page_rect(250).translated(0, -bar->value());
        QVERIFY(in_view.intersects(viewer._scroll_area->viewport()->rect()));

        struct HideCounter : QObject {
            int hides = 0;
            bool eventFilter(QObject*, QEvent* event) override
            {
                hides += event->type() == QEvent::Hide;
                return false;
            }
        } counter;
        for (PDFPageLabel* canvas : canvases)
            canvas->installEventFilter(&counter);
        viewer.hide();
        QVERIFY(counter.hides > 0);
        QVERIFY2(counter.hides <= bound, qPrintable(QString::number(counter.hides)));
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        for (PDFPageLabel* canvas : canvases)
            canvas->removeEventFilter(&counter);
        wait_idle(viewer);
    }

    // What a page shows besides its image lives in the viewer: a page whose canvas went with the
    // view comes back with its highlight, note, find marks and lost-content mark; a page holding the
    // selection keeps its canvas while away.
    void a_page_back_in_view_keeps_its_marks()
    {
        constexpr int pages = 120;
        // Page 3's content is lost: it says so over a blank page.
        const QString path = test::make_cut_short_pdf(_dir.path(), QStringLiteral("marked.pdf"), pages, {3});
        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, path, _source, _project));
        viewer.search_input->setText(QStringLiteral("keeps"));
        QTRY_VERIFY_WITH_TIMEOUT(!viewer._pdf_search_scanning && viewer._pdf_search_matches.size() == pages - 1, 30000);
        viewer.scroll_to_page(4);
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[4] && !viewer.page_widgets[4]->words.isEmpty(), 20000);
        PDFPageLabel* selected = viewer.page_widgets[4];
        selected->selected_words = selected->words.mid(0, 3);
        const PDFPageLabel* before = viewer.page_widgets[2];
        QVERIFY(before && before->highlights().size() == 1 && !before->_search_match_ratios.isEmpty());

        viewer.scroll_to_page(100);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(viewer.page_widgets[2] == nullptr);
        QVERIFY(viewer.page_widgets[3] == nullptr);
        QCOMPARE(viewer.page_widgets[4], selected);
        QVERIFY(viewer.has_text_selection());

        viewer.scroll_to_page(2);
        const PDFPageLabel* back = viewer.page_widgets[2];
        QVERIFY(back != nullptr);
        QCOMPARE(back->highlights().size(), 1);
        QCOMPARE(back->notes().size(), 1);
        QCOMPARE(back->_search_match_ratios.size(), 1);
        QVERIFY(viewer.page_widgets[3] && viewer.page_widgets[3]->is_content_missing());
        QCOMPARE(viewer.page_widgets[4], selected);
        QVERIFY(selected->has_selection());
        QTRY_VERIFY_WITH_TIMEOUT(back->has_rendered_pixmap(), 20000);
        wait_idle(viewer);
    }

    void page_geometry_data()
    {
        QTest::addColumn<double>("width_points");
        QTest::addColumn<double>("height_points");
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("zoom");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<QSize>("canvas");
        QTest::newRow("A4 at 100 %, wide viewport") << 595.0 << 842.0 << 1000 << 100 << 97 << QSize(801, 1134);
        QTest::newRow("fit width capped at 800") << 595.0 << 842.0 << 2400 << 100 << 97 << QSize(801, 1134);
        QTest::newRow("A4 at 200 %") << 595.0 << 842.0 << 1000 << 200 << 194 << QSize(1603, 2268);
        QTest::newRow("half-width page doubles the DPI") << 297.5 << 842.0 << 1000 << 100 << 194 << QSize(801, 2268);
        QTest::newRow("no width known uses the base DPI") << 595.0 << 842.0 << 0 << 100 << 132 << QSize(1090, 1543);
        QTest::newRow("base DPI follows the zoom") << 595.0 << 842.0 << 0 << 150 << 198 << QSize(1636, 2315);
        QTest::newRow("unusable page width") << 0.0 << 842.0 << 1000 << 100 << 132 << QSize(1, 1543);
        QTest::newRow("three pixels give the minimum DPI") << 595.0 << 842.0 << 3 << 100 << 10 << QSize(82, 116);
        QTest::newRow("narrow viewport at 150 %") << 595.0 << 842.0 << 603 << 150 << 109 << QSize(900, 1274);
    }

    void page_geometry()
    {
        QFETCH(double, width_points);
        QFETCH(double, height_points);
        QFETCH(int, available);
        QFETCH(int, zoom);
        QFETCH(int, dpi);
        QFETCH(QSize, canvas);
        QCOMPARE(viewer_geometry::page_dpi(width_points, available, zoom), dpi);
        QCOMPARE(viewer_geometry::page_canvas_size(PageMetrics{width_points, height_points}, dpi), canvas);
    }

    // The 10-DPI floor keeps an ordinary page legible in a viewer squeezed to a few pixels; a page
    // so large in points that the floor alone would draw it wider than any zoom does (a MediaBox
    // of millions of points) is drawn at the target width like any other page.
    void pages_too_large_for_the_floor_take_the_target_width()
    {
        const struct {
            double width_points;
            double height_points;
            int available;
            int zoom;
            QSize canvas;
        } rows[] = {
            {14400000, 14400000, 1000, 100, QSize(800, 800)},
            {14400000, 7200000, 1000, 200, QSize(1600, 800)},
            {1440000, 2880000, 603, 100, QSize(600, 1200)},
            // At the floor 11,000 points are 1,527 pixels: still within reach of a zoom, kept.
            {11000, 11000, 1000, 100, QSize(1527, 1527)},
            // The floor for an A4 page in a viewport of 3 pixels is unchanged.
            {595, 842, 3, 100, QSize(82, 116)},
        };
        for (const auto& row : rows) {
            const double dpi = viewer_geometry::page_dpi(row.width_points, row.available, row.zoom);
            QCOMPARE(viewer_geometry::page_canvas_size(PageMetrics{row.width_points, row.height_points}, dpi), row.canvas);
        }
    }

    void zoom_steps_and_fit_page()
    {
        const QList<std::tuple<int, int, int>> steps = {
            {63, 1, 75}, {63, -1, 50}, {200, 1, 200}, {10, -1, 10}, {100, 1, 125}, {100, -1, 75}, {5, 1, 10}, {500, -1, 200}};
        for (const auto& [from, direction, to] : steps)
            QCOMPARE(viewer_geometry::zoom_step_target(from, direction), to);

        // A landscape page shorter than the viewport never fits above 100.
        QCOMPARE(viewer_geometry::fit_page_zoom(PageMetrics{842, 595}, 1000, 900), 100);
        // A4 in a 600-pixel viewport: (600 - 28) / (842 * 800 / 595) = 0.505.
        QCOMPARE(viewer_geometry::fit_page_zoom(PageMetrics{595, 842}, 1000, 600), 50);
        QCOMPARE(viewer_geometry::fit_page_zoom(PageMetrics{595, 842}, 1000, 10), 10);
        QCOMPARE(viewer_geometry::fit_page_zoom(PageMetrics{0, 842}, 1000, 600), std::nullopt);
    }

    void render_cache_evicts_least_recently_used()
    {
        const QImage image(20, 10, QImage::Format_RGB888);
        const TextUnits units = {TextUnit{QRect(1, 2, 3, 4), QStringLiteral("a"), 0, 0, 0, QStringLiteral("char")}};
        for (int page = 0; page < 48; ++page)
            PDFViewer::_store_cached_render_entry(QStringLiteral("sig"), page, 97, image, units, false, true);
        QVERIFY(PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 0, 97)); // page 0 becomes the newest
        PDFViewer::_store_cached_render_entry(QStringLiteral("sig"), 48, 97, image, units, true, false);

        QVERIFY(PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 0, 97));
        QVERIFY(!PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 1, 97));
        QVERIFY(!PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 48, 96)); // the DPI is part of the key
        const auto newest = PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 48, 97);
        QVERIFY(newest && newest->should_try_ocr && !newest->ocr_complete);
        QCOMPARE(newest->cache_bytes, image.sizeInBytes() + 96);
        QCOMPARE(PDFViewer::_expand_words_from_cache(*newest->words), units);

        // Storing the same key again replaces the entry instead of adding one.
        PDFViewer::_store_cached_render_entry(QStringLiteral("sig"), 48, 97, image, {}, false, true);
        QCOMPARE(PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 48, 97)->words->size(), std::size_t(0));

        PDFViewer::clear_runtime_caches();
        QVERIFY(!PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 0, 97));
    }

    void render_cache_never_keeps_an_entry_over_the_byte_limit()
    {
        const QImage small(20, 10, QImage::Format_RGB888);
        PDFViewer::_store_cached_render_entry(QStringLiteral("sig"), 0, 97, small, {}, false, true);
        QImage huge(16388, 16385, QImage::Format_Grayscale8); // 268 519 940 bytes
        QVERIFY(!huge.isNull());
        QVERIFY(huge.sizeInBytes() > PDFViewer::_render_cache_max_bytes);
        PDFViewer::_store_cached_render_entry(QStringLiteral("sig"), 1, 97, huge, {}, false, true);
        QVERIFY(!PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 1, 97));
        QVERIFY(!PDFViewer::_get_cached_render_entry(QStringLiteral("sig"), 0, 97));
    }

    void compact_units_round_trip()
    {
        const TextUnits units = {TextUnit{QRect(5, 6, 0, 0), QStringLiteral("x"), 2, 3, 4, QString()}};
        const CompactTextUnits compact = PDFViewer::_compact_words_for_cache(units);
        QCOMPARE(compact.size(), std::size_t(1));
        QCOMPARE(compact[0].unit, QStringLiteral("char"));
        QCOMPARE(compact[0].width, 0);
        const TextUnits expanded = PDFViewer::_expand_words_from_cache({CompactTextUnit{5, 6, 0, -2, QStringLiteral("x"), 2, 3, 4, QStringLiteral("char")}});
        QCOMPARE(expanded.first().rect, QRect(5, 6, 1, 1));
    }

    void file_signature_follows_the_file()
    {
        const QString copy = _dir.path() + QStringLiteral("/Copy.pdf");
        QVERIFY(QFile::copy(_one_page, copy));
        const QString first = PDFViewer::_compute_file_signature(copy);
        QCOMPARE(first.section(QLatin1Char('|'), 0, 0), QFileInfo(copy).canonicalFilePath().toLower());
        QCOMPARE(first.section(QLatin1Char('|'), 1, 1), QString::number(QFileInfo(copy).size()));
        // A file changed on disk gets a new signature.
        QFile file(copy);
        QVERIFY(file.open(QIODevice::Append));
        file.write("\n% appended\n");
        file.close();
        QVERIFY(PDFViewer::_compute_file_signature(copy) != first);
        // A path that cannot be examined stands for itself, trimmed and case-folded.
        QCOMPARE(PDFViewer::_compute_file_signature(QStringLiteral(" /nowhere/Stra\u00DFe.PDF ")),
                 QStringLiteral("/nowhere/strasse.pdf"));
    }

    void text_units_of_a_page()
    {
        const pdf::PdfDocument document = pdf::PdfDocument::open(_one_page);
        const TextUnits units = PageRenderWorker::_extract_char_units(document.page(0), 97 / 72.0);
        QVERIFY(units.size() > 20);
        QCOMPARE(units.first().text, QStringLiteral("P"));
        QCOMPARE(units.first().block, 0);
        QCOMPARE(units.first().word, 0);
        QCOMPARE(units[1].word, 1);
        // The heading sits near the top of the page: y = (842 - 770 - ascent) points.
        QVERIFY(units.first().rect.y() > 50 && units.first().rect.y() < 110);
        const auto second_line = std::find_if(units.begin(), units.end(), [](const TextUnit& u) { return u.block == 1; });
        QVERIFY(second_line != units.end());
        QCOMPARE(second_line->word, 0);
    }

    void loading_lays_out_and_renders_pages()
    {
        PDFViewer viewer;
        show_viewer(viewer);
        QSignalSpy positions(&viewer, &PDFViewer::reading_position_changed);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));

        QVERIFY(viewer.has_loaded_pdf());
        QCOMPARE(viewer.page_count, 12);
        QCOMPARE(viewer.page_total_label->text(), QStringLiteral("12"));
        QCOMPARE(viewer.page_input->text(), QStringLiteral("1"));
        QCOMPARE(viewer._render_generation, 1);
        QVERIFY(viewer.project_source_id.has_value());
        QCOMPARE(viewer.page_widgets.size(), 12);
        // 1100 px wide viewer: fit width is capped at 800, so A4 renders at 97 DPI.
        QVERIFY(viewer._available_page_width() >= 1000);
        QCOMPARE(viewer._current_dpi(0), 97);
        for (int page = 0; page < viewer.page_count; ++page)
            QCOMPARE(viewer._page_size_for_index(page), QSize(801, 1134));
        for (const PDFPageLabel* canvas : viewer._canvases())
            QCOMPARE(canvas->size(), QSize(801, 1134));
        QCOMPARE(viewer.page_widgets[0]->notes().size(), 1);
        QCOMPARE(viewer.page_widgets[2]->notes().size(), 1);
        QCOMPARE(viewer.page_widgets[2]->highlights().size(), 1);
        QVERIFY(viewer.page_widgets[1]->highlights().isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[0]->has_rendered_pixmap()
                                     && viewer.page_widgets[1]->has_rendered_pixmap(),
                                 20000);
        QVERIFY(!viewer.page_widgets[0]->words.isEmpty());
        // MuPDF rounds the pixmap outward, so the image may exceed the canvas by a pixel.
        const QSize image_size = viewer.page_widgets[0]->rendered_image().size();
        QVERIFY(std::abs(image_size.width() - 801) <= 1 && std::abs(image_size.height() - 1134) <= 1);
        QCOMPARE(positions.size(), 1);
        QCOMPARE(positions.first(), (QVariantList{_source, _project, 0}));
        // The background pass covers the page after the view; far pages stay blank.
        wait_idle(viewer);
        QTest::qWait(400);
        wait_idle(viewer);
        QVERIFY(viewer.loaded_page_indexes().contains(3));
        QVERIFY(!viewer.loaded_page_indexes().contains(11));

        // Loading the same file for the same source and project changes nothing.
        viewer.scroll_to_page(5);
        QCOMPARE(viewer.get_current_page(), 5);
        const int scroll = viewer._scroll_area->verticalScrollBar()->value();
        viewer._set_zoom_percentage(125);
        const int generation = viewer._render_generation;
        const int scroll_after_zoom = viewer._scroll_area->verticalScrollBar()->value();
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        QCOMPARE(viewer._render_generation, generation);
        QCOMPARE(viewer.zoom_percentage, 125);
        QCOMPARE(viewer.get_current_page(), 5);
        QCOMPARE(viewer._scroll_area->verticalScrollBar()->value(), scroll_after_zoom);
        QVERIFY(scroll > 0);

        // The split view's note tool arms every page, but only for a linked source.
        viewer.set_workspace_note_mode(true);
        QCOMPARE(viewer.annotation_tool_mode(), AnnotationToolMode::Note);
        QVERIFY(viewer.page_widgets[7]->note_mode);
        viewer.set_workspace_note_mode(false);
        QVERIFY(!viewer.page_widgets[7]->note_mode);

        // Another project: a full reload at the same zoom, without the first project's notes.
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _other_project));
        QCOMPARE(viewer._render_generation, generation + 1);
        QCOMPARE(viewer.zoom_percentage, 125);
        QVERIFY(!viewer.project_source_id.has_value());
        QVERIFY(viewer.page_widgets[0]->notes().isEmpty());
        QCOMPARE(viewer.get_current_page(), 0);
        QTRY_COMPARE(positions.last(), (QVariantList{_source, _other_project, 0}));
        viewer.set_workspace_note_mode(true);
        QCOMPARE(viewer.annotation_tool_mode(), AnnotationToolMode::None);
        QVERIFY(!viewer.page_widgets[0]->note_mode);
        wait_idle(viewer);
    }

    void render_slots_queue_and_stale_results_are_dropped()
    {
        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[1]->has_rendered_pixmap(), 20000);
        wait_idle(viewer);
        QTest::qWait(400); // let the background pass run too
        wait_idle(viewer);

        // Requests run synchronously and workers report through the event loop, so the slots
        // can be inspected before any worker is done.
        PDFViewer::clear_runtime_caches();
        for (int page = 0; page < 6; ++page)
            viewer.page_widgets[page]->invalidate_text_units();
        for (int page = 0; page < 4; ++page)
            viewer._request_page_render(page);
        QCOMPARE(viewer._active_renders.size(), 3);
        QCOMPARE(viewer._prefetch_queue, QList<int>{3});
        viewer._request_page_render(4);
        viewer._request_page_render(3); // already waiting: moves to the end
        QCOMPARE(viewer._prefetch_queue, (QList<int>{4, 3}));
        viewer._request_page_render(1); // already running: nothing happens
        QCOMPARE(viewer._active_renders.size(), 3);
        QVERIFY(viewer._prefetch_timer->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.page_widgets[4]->words.isEmpty() && !viewer.page_widgets[3]->words.isEmpty(),
                                 20000);
        wait_idle(viewer);
        QVERIFY(!viewer._prefetch_timer->isActive());

        // Results of an older generation, another DPI or a page beyond the document are dropped.
        viewer.page_widgets[5]->invalidate_text_units();
        QImage red(viewer.page_widgets[5]->size(), QImage::Format_RGB888);
        red.fill(Qt::red);
        const TextUnits units = {TextUnit{QRect(1, 1, 5, 5), QStringLiteral("z")}};
        const int dpi = viewer._current_dpi(5);
        viewer._handle_page_rendered(5, dpi, viewer._render_generation - 1, red, units, false);
        viewer._handle_page_rendered(5, dpi + 1, viewer._render_generation, red, units, false);
        viewer._handle_page_rendered(12, dpi, viewer._render_generation, red, units, false);
        QVERIFY(viewer.page_widgets[5]->words.isEmpty());
        viewer._handle_page_rendered(5, dpi, viewer._render_generation, red, units, false);
        QCOMPARE(viewer.page_widgets[5]->words, units);
        QCOMPARE(viewer.page_widgets[5]->rendered_image().pixelColor(0, 0), QColor(Qt::red));
        // The applied result went into the cache and serves the page without a worker.
        viewer.page_widgets[5]->invalidate_text_units();
        viewer._request_page_render(5);
        QVERIFY(viewer._active_renders.isEmpty());
        QCOMPARE(viewer.page_widgets[5]->words, units);

        // A zoom change starts a new generation: running workers are told to stop and the pages
        // in view come back at the new DPI.
        viewer._set_zoom_percentage(50);
        QCOMPARE(viewer._current_dpi(0), 48);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(viewer.page_widgets[0]->rendered_image().width() - viewer.page_widgets[0]->width()) <= 1
                                     && !viewer.page_widgets[0]->words.isEmpty(),
                                 20000);
        wait_idle(viewer);
    }

    // A page millions of points wide is drawn at fit width, where the first page of any document
    // stands, and its render is capped on the worker. What reaches the GUI thread is that one
    // bounded image in its display form, held once by the canvas and the render cache alike.
    void a_huge_page_reaches_the_canvas_bounded_and_uncopied()
    {
        const QString path = _dir.filePath(QStringLiteral("huge.pdf"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(test::pdf_from_objects(
                {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1440000 1440000] /Contents 4 0 R /Resources << /Font << "
                 "/F 5 0 R >> >> >>",
                 stream({}, "BT /F 36000 Tf 144000 720000 Td (A page of 1440000 points) Tj ET"),
                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
        }
        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, path, _source, _project));
        PDFPageLabel* canvas = viewer.page_widgets[0];
        const int fit_width = std::min(800, viewer._available_page_width() - 3);
        QVERIFY2(std::abs(canvas->width() - fit_width) <= 1, qPrintable(QString::number(canvas->width())));
        QCOMPARE(canvas->height(), canvas->width());
        QTRY_VERIFY_WITH_TIMEOUT(canvas->has_rendered_pixmap(), 60000);
        // Centred in the column and in view without scrolling.
        const QRect in_view = canvas->geometry().translated(-viewer._scroll_area->horizontalScrollBar()->value(),
                                                            -viewer._scroll_area->verticalScrollBar()->value());
        QVERIFY(viewer._scroll_area->viewport()->rect().contains(in_view.topLeft()));
        QVERIFY(std::abs(canvas->x() + canvas->width() / 2 - viewer._pages_container->width() / 2) <= 1);
        const QImage image = canvas->rendered_image();
        QVERIFY(qint64(image.width()) * image.height() <= 16LL * 1024 * 1024);
        QCOMPARE(image.format(), QImage::Format_RGB32);
        const auto cached = PDFViewer::_get_cached_render_entry(*viewer._file_signature, 0, viewer._current_dpi(0));
        QVERIFY(cached);
        QCOMPARE(cached->image.constBits(), image.constBits());
        // The view shows the page (white), not the loading state, nor nothing.
        const QImage shown = viewer._scroll_area->viewport()->grab().toImage();
        const QPoint inside = canvas->mapTo(viewer._scroll_area->viewport(), QPoint(40, 40));
        QCOMPARE(shown.pixelColor(inside), QColor(Qt::white));
        QCOMPARE(canvas->rendered_image().constBits(), image.constBits());
        wait_idle(viewer);
    }

    void distant_pages_give_their_images_up()
    {
        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, _long, _source, _project));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[1]->has_rendered_pixmap(), 20000);
        wait_idle(viewer);
        // A page with a selection keeps its image and units wherever the view goes.
        PDFPageLabel* selected = viewer.page_widgets[1];
        selected->selected_words = selected->words.mid(0, 3);

        viewer.scroll_to_page(39);
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[39]->has_rendered_pixmap(), 20000);
        wait_idle(viewer);
        QTest::qWait(400); // the background pass
        wait_idle(viewer);
        viewer._update_visible_pages();
        for (int page : viewer.loaded_page_indexes())
            QVERIFY2(page == 1 || page >= 33, qPrintable(QString::number(page)));
        QVERIFY(viewer.page_widgets[0] == nullptr);
        QVERIFY(selected->has_rendered_pixmap() && selected->has_selection());

        // Back near the start, a released page is served from the render cache without a worker.
        viewer.scroll_to_page(0);
        viewer._request_page_render(0);
        QVERIFY(!viewer._active_renders.contains(0));
        QVERIFY(viewer.page_widgets[0]->has_rendered_pixmap() && !viewer.page_widgets[0]->words.isEmpty());
        wait_idle(viewer);
    }

    void renders_queued_away_from_the_view_are_dropped_or_wait()
    {
        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, _long, _source, _project));
        wait_idle(viewer);
        // Pages 10 and 11 in view: the queue keeps the pages from two before to five after,
        // nearest first, in their old order among equals.
        struct Case {
            QList<int> queued;
            QList<int> expected;
        };
        const Case cases[] = {
            {{30, 14, 8, 2, 11, 16, 12}, {11, 12, 8, 14, 16}},
            {{17, 7, 39, 0}, {}},
            {{9, 13, 8}, {9, 13, 8}},
        };
        for (const Case& c : cases) {
            viewer._prefetch_queue = c.queued;
            viewer._reorder_render_queue(10, 11);
            QCOMPARE(viewer._prefetch_queue, c.expected);
        }
        viewer._prefetch_queue.clear();
        wait_idle(viewer);
    }

    // The file is opened on a worker: while the worker is held inside the opening the event loop
    // goes on turning, and what is asked of the pages meanwhile happens once they are there.
    void opening_leaves_the_loop_running_and_keeps_what_was_asked()
    {
        OpeningGate gate(_long);
        PDFViewer viewer;
        show_viewer(viewer);
        viewer.load_pdf(_long, _source, _project);
        QVERIFY(viewer.is_opening());
        QCOMPARE(viewer.file_path, _long);
        QCOMPARE(viewer.get_source_id(), std::optional<int>(_source));
        QTRY_COMPARE(gate.waiting(), 1);
        QVERIFY(test::event_loop_turns(20));
        QVERIFY(viewer.is_opening());
        QVERIFY(!viewer.has_loaded_pdf());
        QCOMPARE(viewer.page_count, 0);
        QVERIFY(viewer.page_widgets.isEmpty());

        // Asked before the pages are there: a find typed, a reader state (a page and a find, as
        // the split view hands a document over), and the same file again.
        viewer.search_input->setText(QStringLiteral("dog"));
        QTRY_VERIFY(!viewer._find_timer->isActive());
        QVERIFY(viewer._pdf_search_matches.isEmpty() && !viewer._pdf_search_scanning);
        ReaderState state;
        state.current_page_index = 30;
        state.fit_mode = viewer.view_fit_mode();
        state.search_text = QStringLiteral("fox");
        viewer.restore_reader_state(state);
        QCOMPARE(viewer.search_input->text(), QStringLiteral("dog"));
        viewer.load_pdf(_long, _source, _project);
        QCOMPARE(openings_running(), 1);

        gate.release();
        QTRY_VERIFY(viewer.has_loaded_pdf());
        QVERIFY(!viewer.is_opening());
        QCOMPARE(viewer.page_count, 40);
        QCOMPARE(viewer.page_total_label->text(), QStringLiteral("40"));
        QTRY_COMPARE(viewer.get_current_page(), 30);
        QTRY_VERIFY(!viewer._pdf_search_scanning && viewer._pdf_search_matches.size() == 40);
        QTRY_VERIFY(viewer.page_widgets.value(30) && viewer.page_widgets[30]->has_rendered_pixmap());
        wait_idle(viewer);
    }

    // A file asked for while another still opens replaces it, and a viewer closed or destroyed
    // while it opens is left alone: the held workers end once released, and their documents go.
    void an_opening_replaced_closed_or_destroyed_touches_nothing()
    {
        OpeningGate gate(_long);
        PDFViewer replaced;
        show_viewer(replaced);
        replaced.load_pdf(_long, _source, _project);
        QTRY_COMPARE(gate.waiting(), 1);
        QVERIFY(test::open_in_viewer(replaced, _pdf, _source, _project));
        QCOMPARE(replaced.page_count, 12);

        PDFViewer closed;
        show_viewer(closed);
        closed.load_pdf(_long, _source, _project);
        QTRY_COMPARE(gate.waiting(), 2);
        QSignalSpy reports(&closed, &PDFViewer::reading_position_changed);
        closed.close();
        QVERIFY(!closed.is_opening());
        QVERIFY(closed.file_path.isEmpty());

        auto destroyed = std::make_unique<PDFViewer>();
        show_viewer(*destroyed);
        destroyed->load_pdf(_long, _source, _project);
        QTRY_COMPARE(gate.waiting(), 3);
        destroyed.reset();

        QCOMPARE(openings_running(), 3);
        gate.release();
        QTRY_COMPARE(openings_running(), 0);
        // Whatever the workers handed back has been dropped by now.
        QCoreApplication::processEvents();
        QCOMPARE(replaced.file_path, _pdf);
        QCOMPARE(replaced.page_count, 12);
        QVERIFY(!closed.has_loaded_pdf());
        QCOMPARE(closed.page_count, 0);
        QVERIFY(closed.page_widgets.isEmpty());
        QVERIFY(closed.get_fitz_doc() == nullptr);
        QCOMPARE(reports.count(), 0);
        wait_idle(replaced);
    }

    // A view squeezed below the margin kept above a page asked for still shows that page, and
    // names it current, not the gap above it and the page before.
    void a_page_asked_for_in_a_view_shorter_than_its_margin_is_current()
    {
        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        viewer._scroll_area->setFixedHeight(12);
        QTRY_VERIFY(viewer._scroll_area->viewport()->height() < 20 && !viewer._resize_refresh_timer->isActive());
        for (const int page : {6, 3, 9}) {
            viewer.scroll_to_page(page);
            QCOMPARE(viewer.get_current_page(), page);
        }
        wait_idle(viewer);
    }

    void zoom_and_fit_keep_the_view()
    {
        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        // The column is laid out when the opening ends, before the event loop runs again.
        viewer.scroll_to_page(6);
        QCOMPARE(viewer.get_current_page(), 6);
        const std::optional<ViewAnchor> before = viewer._capture_view_anchor();
        QVERIFY(before && before->page == 6);

        viewer._step_zoom(1);
        QCOMPARE(viewer.zoom_percentage, 125);
        QCOMPARE(viewer.view_fit_mode(), std::nullopt);
        QCOMPARE(viewer.zoom_display_label->text(), QStringLiteral("125%"));
        QCOMPARE(viewer.page_widgets[6]->width(), viewer._page_size_for_index(6).width());
        QCOMPARE(viewer.get_current_page(), 6);
        const std::optional<ViewAnchor> after = viewer._capture_view_anchor();
        QVERIFY(after && after->page == 6);
        QVERIFY(std::abs(after->y - before->y) < 0.01);

        viewer._fit_page();
        QCOMPARE(viewer.view_fit_mode(), QStringLiteral("page"));
        QVERIFY(viewer.zoom_percentage <= 100 && viewer.zoom_percentage >= 10);
        QCOMPARE(viewer.get_current_page(), 6);
        // The whole page fits in the viewport.
        QVERIFY(viewer.page_widgets[6]->height() <= viewer._scroll_area->viewport()->height());

        viewer._fit_width();
        QCOMPARE(viewer.view_fit_mode(), QStringLiteral("width"));
        QCOMPARE(viewer.zoom_percentage, 100);
        QCOMPARE(viewer.get_current_page(), 6);

        // Out-of-range pages are ignored.
        const int scroll = viewer._scroll_area->verticalScrollBar()->value();
        viewer.scroll_to_page(-1);
        viewer.scroll_to_page(12);
        QCOMPARE(viewer._scroll_area->verticalScrollBar()->value(), scroll);
        QCOMPARE(viewer.get_current_page(), 6);

        // A reader state with an out-of-range zoom and no fit mode applies the clamped zoom.
        ReaderState state = viewer.capture_reader_state();
        QCOMPARE(state.fit_mode, QStringLiteral("width"));
        state.fit_mode.reset();
        state.zoom_percentage = 500;
        state.view_anchor.reset();
        state.current_page_index = 3;
        viewer.restore_reader_state(state);
        QCOMPARE(viewer.zoom_percentage, 200);
        QTRY_COMPARE(viewer.get_current_page(), 3);
        state.zoom_percentage = 0;
        viewer.restore_reader_state(state);
        QCOMPARE(viewer.zoom_percentage, 200);

        // Ctrl with a wheel turn zooms out one step; a horizontal-only turn does not zoom.
        QWheelEvent down(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::ControlModifier,
                         Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewer._scroll_area->viewport(), &down);
        QCOMPARE(viewer.zoom_percentage, 150);
        QWheelEvent sideways(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(120, 0), Qt::NoButton,
                             Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewer._scroll_area->viewport(), &sideways);
        QCOMPARE(viewer.zoom_percentage, 150);
        wait_idle(viewer);
    }

    void a_damaged_file_shows_one_box_per_load()
    {
        const QString damaged = _dir.path() + QStringLiteral("/damaged.pdf");
        QFile file(damaged);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.7\n\x01\x02 garbage without objects\n");
        file.close();

        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, _one_page, _source, _project));
        QVERIFY(viewer.has_loaded_pdf());
        const QStringList first = message_boxes_during([&]() { QVERIFY(test::open_in_viewer(viewer, damaged, _source, _project)); });
        QCOMPARE(first.size(), 1);
        QVERIFY2(first.first().startsWith(QStringLiteral("Unable to load PDF viewer for this file.\n")),
                 qPrintable(first.first()));
        QVERIFY(first.first().size() > QStringLiteral("Unable to load PDF viewer for this file.\n").size());
        QVERIFY(!viewer.has_loaded_pdf());
        QCOMPARE(viewer.page_input->text(), QStringLiteral("1"));
        QCOMPARE(viewer.page_total_label->text(), QStringLiteral("0"));
        QVERIFY(viewer.page_widgets.isEmpty());
        QCOMPARE(viewer.file_path, damaged);

        const QStringList again = message_boxes_during([&]() { QVERIFY(test::open_in_viewer(viewer, damaged, _source, _project)); });
        QCOMPARE(again, first);

        // The same render failure twice shows one box; after a reset it shows again.
        QVERIFY(test::open_in_viewer(viewer, _one_page, _source, _project));
        const QStringList worker_errors = message_boxes_during([&]() {
            viewer._show_viewer_error(QStringLiteral("render failed"));
            viewer._show_viewer_error(QStringLiteral("render failed"));
        });
        QCOMPARE(worker_errors, QStringList{QStringLiteral("render failed")});
        viewer.clear_pdf();
        QVERIFY(viewer.file_path.isEmpty());
        QCOMPARE(viewer.get_source_id(), std::nullopt);
        const QStringList after_reset =
            message_boxes_during([&]() { viewer._show_viewer_error(QStringLiteral("render failed")); });
        QCOMPARE(after_reset.size(), 1);
    }

    // A page past its drawing budget leaves the rest of the document readable: it is drawn as
    // slow, without a box, and a close does not wait for the page that cannot be drawn.
    void a_page_past_its_budget_leaves_the_rest_readable()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        pdf::set_page_time_budget(std::chrono::milliseconds(1500));
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/viewer_gallery");
        QDir().mkpath(shots);
        for (const QSize& screen : {QSize(1920, 1080), QSize(1366, 768)}) {
            // A file of its own per screen: a page once past its budget is not drawn again.
            const QString path = _dir.path() + QStringLiteral("/damaged_tree_%1.pdf").arg(screen.width());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(damaged_tree_pdf());
            file.close();
            auto viewer = std::make_unique<PDFViewer>();
            viewer->resize(screen);
            viewer->show();
            QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
            QStringList boxes = message_boxes_during([&]() { QVERIFY(test::open_in_viewer(*viewer, path, _source, _project)); });
            QVERIFY(viewer->has_loaded_pdf());
            // The node that holds no page is no page.
            QCOMPARE(viewer->page_count, 3);
            QVERIFY(!viewer->page_widgets[0]->is_damaged());

            // The page past its budget: its render is under way; closing stops it.
            viewer->scroll_to_page(1);
            QTRY_VERIFY_WITH_TIMEOUT(viewer->_active_renders.contains(1), 10000);
            viewer->close();
            QVERIFY(viewer->_active_renders.isEmpty());
            viewer.reset();

            // Drawn to its end, the page runs out of time and shows as slow, not damaged.
            viewer = std::make_unique<PDFViewer>();
            viewer->resize(screen);
            viewer->show();
            QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
            boxes += message_boxes_during([&]() {
                QVERIFY(test::open_in_viewer(*viewer, path, _source, _project));
                viewer->scroll_to_page(1);
                QTRY_VERIFY_WITH_TIMEOUT(viewer->page_widgets[1]->is_slow(), 60000);
            });
            QVERIFY(!viewer->page_widgets[1]->is_damaged());
            QTRY_VERIFY_WITH_TIMEOUT(viewer->page_widgets[0]->has_rendered_pixmap(), 20000);
            QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(QLatin1Char('|'))));
            viewer->scroll_to_page(1);
            QTest::qWait(200);
            viewer->grab().save(shots + QStringLiteral("/page_past_budget_%1x%2.png").arg(screen.width()).arg(screen.height()));
            wait_idle(*viewer);
        }
    }

    // A page whose drawing ran out of its time once (here under a lowered budget, before the
    // viewer opens, as on a busy machine or a laptop suspended during the drawing) is refused at
    // once by the file's time account: the viewer names it slow, not damaged, without a box,
    // beside pages that draw. Asked again while it stays in view it gets what the account grants;
    // once the user leaves it and comes back it gets a whole try, and is drawn and read. Every
    // other drawing here has all the time it needs.
    void a_page_out_of_time_is_shown_slow_and_asked_again()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/viewer_gallery");
        QDir().mkpath(shots);
        for (const QSize& screen : {QSize(1920, 1080), QSize(1366, 768)}) {
            // A file of its own per screen: the file's time account remembers the page that ran out.
            const QString path = _dir.path() + QStringLiteral("/listed_form_%1.pdf").arg(screen.width());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(pages_around_a_costly_form(12));
            file.close();
            pdf::set_page_time_budget(std::chrono::milliseconds(120000));
            const pdf::PdfPage costly = pdf::PdfDocument::open(path).page(1);
            pdf::set_page_time_budget(std::chrono::milliseconds(25));
            QString first_try;
            try {
                costly.render(0.25);
            } catch (const pdf::PdfError& failure) {
                first_try = failure.message();
            }
            pdf::set_page_time_budget(std::chrono::milliseconds(120000));
            QCOMPARE(first_try, QStringLiteral("The page took more than 25 ms to read"));

            PDFViewer viewer;
            viewer.resize(screen);
            viewer.show();
            QVERIFY(QTest::qWaitForWindowExposed(&viewer));
            const QStringList boxes = message_boxes_during([&]() {
                QVERIFY(test::open_in_viewer(viewer, path, _source, _project));
                QCOMPARE(viewer.page_count, 5);
                // Asked for at the opening with the first page, page 2 is refused at once.
                QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[1] && viewer.page_widgets[1]->is_slow(), 20000);
                QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[0]->has_rendered_pixmap()
                                             && viewer.page_widgets[2]->has_rendered_pixmap(),
                                         20000);
            });
            QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(QLatin1Char('|'))));
            PDFPageLabel* slow = viewer.page_widgets[1];
            QVERIFY(!slow->is_damaged());
            QVERIFY(!slow->has_rendered_pixmap());
            QVERIFY(!viewer.page_widgets[0]->is_slow() && !viewer.page_widgets[2]->is_slow());
            viewer.grab().save(shots + QStringLiteral("/slow_page_%1x%2.png").arg(screen.width()).arg(screen.height()));

            // Asked again where it stands: what the account grants, which refuses it at once.
            wait_idle(viewer);
            viewer._update_visible_pages();
            const QPointer<PageRenderWorker> again = viewer._active_renders.value(1);
            QVERIFY(again && !again->whole_time());
            wait_idle(viewer);
            QVERIFY(slow->is_slow() && !slow->has_rendered_pixmap());

            // Left and come back to: a whole try, which draws the page and reads its text.
            viewer.scroll_to_page(4);
            QVERIFY(viewer._visible_page_range().first > 1);
            wait_idle(viewer);
            QVERIFY(slow->is_slow());
            viewer.scroll_to_page(1);
            const QPointer<PageRenderWorker> back = viewer._active_renders.value(1);
            QVERIFY(back && back->whole_time());
            QTRY_VERIFY_WITH_TIMEOUT(slow->has_rendered_pixmap(), 60000);
            QVERIFY(!slow->is_slow());
            QVERIFY(!slow->is_damaged());
            QVERIFY(std::any_of(slow->words.cbegin(), slow->words.cend(),
                                [](const TextUnit& unit) { return unit.text == QLatin1String("M"); }));
            wait_idle(viewer);
        }
    }

    void zoom_steps_leave_one_worker_for_a_page_data()
    {
        using test::ShadingPlace;
        QTest::addColumn<bool>("held");
        QTest::addColumn<QByteArray>("fixture");
        // Its drawing stops before the shading as out of time: the page ends up slow.
        QTest::newRow("a page painting a long shading") << false << test::large_shading_pdf(50000, 3, 1);
        // MuPDF paints the glyph with a device of its own, past any weighing of the page's: its
        // painting (1,500,000 triangles, a minute at any zoom) stops with the page's run, each
        // zoom step's and the last one's, out of time.
        QTest::newRow("a long shading in a colour Type 3 glyph (d0)")
            << false << test::placed_shading_pdf(ShadingPlace::ColourGlyph, 1500000, 3, {1});
        QTest::newRow("a long shading in a mask Type 3 glyph (d1)")
            << false << test::placed_shading_pdf(ShadingPlace::MaskGlyph, 1500000, 3, {1});
        // Its worker stays inside its reading until let go, as inside an operator no stop
        // reaches: every zoom step asks it to stop, and it cannot.
        QTest::newRow("a page whose worker cannot stop yet") << true << test::large_shading_pdf(100, 3, 1);
    }

    // Each zoom step asks the page's running worker to stop; one that cannot stop at once keeps
    // running, and the page is asked for again at the new size. However many steps, the page
    // has one worker at a time, and it ends up drawn or, past its budget, named slow.
    void zoom_steps_leave_one_worker_for_a_page()
    {
        QFETCH(bool, held);
        QFETCH(QByteArray, fixture);
        const int page = held ? 0 : 1;
        std::atomic_bool let_go{false};
        if (held)
            PageRenderWorker::_reading_past_budget_probe = [&let_go, page](int drawn) {
                while (drawn == page && !let_go.load())
                    QThread::msleep(5);
                return false;
            };
        const auto restore = qScopeGuard([] {
            PageRenderWorker::_reading_past_budget_probe = {};
            PDFViewer::clear_runtime_caches();
        });
        PDFViewer::clear_runtime_caches();
        static int files = 0;
        const QString path = _dir.path() + QStringLiteral("/zoomed_%1.pdf").arg(++files);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fixture);
        file.close();
        PDFViewer viewer;
        show_viewer(viewer);
        const auto workers_for_page = [&viewer, page] {
            int running = 0;
            for (const QPointer<PageRenderWorker>& worker : std::as_const(viewer._active_renders))
                running += worker && worker->page_index() == page && worker->isRunning();
            for (const QPointer<PageRenderWorker>& worker : std::as_const(viewer._lingering_renders))
                running += worker && worker->page_index() == page && worker->isRunning();
            return running;
        };
        int most = 0;
        const QStringList boxes = message_boxes_during([&]() {
            QVERIFY(test::open_in_viewer(viewer, path, _source, _project));
            viewer.scroll_to_page(page);
            QTRY_VERIFY_WITH_TIMEOUT(workers_for_page() > 0 || viewer.page_widgets[page]->is_slow(), 20000);
            for (int step = 0; step < 8; ++step) {
                viewer._step_zoom(step < 4 ? 1 : -1);
                for (int turn = 0; turn < 10; ++turn) {
                    most = std::max(most, workers_for_page());
                    QTest::qWait(10);
                }
            }
            let_go = true;
            if (held)
                QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[page]->has_rendered_pixmap()
                                             && !viewer.page_widgets[page]->words.isEmpty(),
                                         20000);
            else
                QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[page]->is_slow(), 20000);
        });
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(QLatin1Char('|'))));
        QVERIFY2(most <= 1, qPrintable(QStringLiteral("%1 workers for the page at once").arg(most)));
        QVERIFY(!viewer.page_widgets[page]->is_damaged());
        QCOMPARE(viewer.page_widgets[page]->is_slow(), !held);
        wait_idle(viewer);
    }

    // A file cut short whose lost objects are not all at its end: only the pages that lost their
    // content carry the notice; the pages after them that still draw show their text without it,
    // and "from page N on" is said only where every later page is lost too.
    void the_damaged_notice_marks_only_the_pages_that_lost_their_content()
    {
        const struct {
            int pages;
            QSet<int> lost;
            int said_from;  // the page the notice names, or 0 for the plain notice
        } rows[] = {{8, {2, 3, 6}, 0}, {6, {4, 5}, 5}};
        for (const auto& row : rows) {
            const QString path = test::make_cut_short_pdf(
                _dir.path(), QStringLiteral("cut_%1.pdf").arg(row.pages), row.pages, row.lost);
            QVERIFY(!path.isEmpty());
            PDFViewer viewer;
            show_viewer(viewer);
            QVERIFY(test::open_in_viewer(viewer, path, _source, _project));
            QCOMPARE(viewer.page_count, row.pages);
            for (int page = 0; page < row.pages; ++page) {
                viewer.scroll_to_page(page);
                PDFPageLabel* canvas = viewer.page_widgets[page];
                QTRY_VERIFY_WITH_TIMEOUT(canvas->has_rendered_pixmap(), 20000);
                QCOMPARE(canvas->is_content_missing(), row.lost.contains(page));
                QCOMPARE(canvas->words.isEmpty(), row.lost.contains(page));
                if (row.lost.contains(page))
                    QCOMPARE(canvas->damaged_from(), row.said_from);
            }
        }
    }

    // A page tree claiming far more pages than it holds (a one-page file claiming 150,000, or
    // 2^31 - 1) opens with the pages it holds: one laid-out page per page found, and a claim
    // above 200,000 does not refuse a file whose pages MuPDF draws.
    void a_page_tree_claiming_more_pages_opens_with_the_pages_found_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<qint64>("claimed");
        QTest::newRow("one page claiming 150,000") << 1 << qint64(150000);
        QTest::newRow("25 pages claiming 199,999") << 25 << qint64(199999);
        QTest::newRow("2 pages claiming 250,000") << 2 << qint64(250000);
        QTest::newRow("3 pages claiming 2^31 - 1") << 3 << qint64(2147483647);
    }
    void a_page_tree_claiming_more_pages_opens_with_the_pages_found()
    {
        QFETCH(int, pages);
        QFETCH(qint64, claimed);
        const QString path = _dir.path() + QStringLiteral("/claims_%1_%2.pdf").arg(pages).arg(claimed);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(test::lying_page_tree_pdf(pages, claimed));
        file.close();

        PDFViewer viewer;
        show_viewer(viewer);
        const QStringList boxes = message_boxes_during([&]() { QVERIFY(test::open_in_viewer(viewer, path, _source, _project)); });
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(QLatin1Char('|'))));
        QVERIFY(viewer.has_loaded_pdf());
        QCOMPARE(viewer.page_count, pages);
        QCOMPARE(viewer.page_total_label->text(), QString::number(pages));
        QVERIFY(viewer.page_widgets.size() <= pages);
        viewer.scroll_to_page(pages - 1);
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets.value(pages - 1) != nullptr
                                     && viewer.page_widgets.value(pages - 1)->has_rendered_pixmap(),
                                 10000);
        QVERIFY(!viewer.page_widgets.value(pages - 1)->is_damaged());
        wait_idle(viewer);
    }

    void the_load_failure_box_has_the_popup_look()
    {
        const QString damaged = _dir.path() + QStringLiteral("/not_a_pdf.pdf");
        QFile file(damaged);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("plain text, not a PDF\n");
        file.close();

        PDFViewer viewer;
        show_viewer(viewer);
        QString style_sheet;
        QColor background;
        QColor text;
        int button_width = 0;
        QTimer closer;
        closer.setInterval(10);
        QObject::connect(&closer, &QTimer::timeout, [&]() {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            style_sheet = box->styleSheet();
            background = box->palette().color(QPalette::Window);
            text = box->palette().color(QPalette::WindowText);
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                button_width = ok->minimumWidth();
            // Kept beside the test binary for a look at the box.
            const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/viewer_gallery");
            if (QDir().mkpath(shots))
                box->grab().save(shots + QStringLiteral("/load_failure_box.png"));
            box->accept();
        });
        closer.start();
        QVERIFY(test::open_in_viewer(viewer, damaged, _source, _project));
        closer.stop();

        // The UI foundation's popup styling: the light palette, its style sheet, wide buttons and
        // the application's dialog icon.
        QVERIFY2(style_sheet.contains(QStringLiteral("QMessageBox {")), qPrintable(style_sheet));
        QCOMPARE(background, QColor(QLatin1String(popup_colors::BG)));
        QCOMPARE(text, QColor(QLatin1String(popup_colors::TEXT)));
        QVERIFY(button_width >= 92);
    }

    void a_document_without_pages_shows_nothing()
    {
        const QString empty = _dir.path() + QStringLiteral("/empty.pdf");
        QFile file(empty);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] "
                   "/Count 0 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
        file.close();
        PDFViewer viewer;
        show_viewer(viewer);
        const QStringList boxes = message_boxes_during([&]() { QVERIFY(test::open_in_viewer(viewer, empty, _source, _project)); });
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(QLatin1Char('|'))));
        QVERIFY(!viewer.has_loaded_pdf());
        QVERIFY(viewer.page_widgets.isEmpty() && viewer._active_renders.isEmpty());
        QCOMPARE(viewer.page_input->text(), QStringLiteral("1"));
        QCOMPARE(viewer.page_total_label->text(), QStringLiteral("0"));
        QVERIFY(!viewer.zoom_display_label->isEnabled());
    }

    void resizing_follows_the_available_width()
    {
        PDFViewer viewer;
        show_viewer(viewer);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        viewer._set_zoom_percentage(150);
        viewer.scroll_to_page(4);
        QCOMPARE(viewer.page_widgets[4]->width(), 1198); // fit width 800 at 150 %: 145 DPI
        const int generation = viewer._render_generation;
        viewer.resize(700, 800);
        // One refresh 100 ms after the burst, keeping the page in view.
        QCOMPARE(viewer._render_generation, generation);
        QTRY_VERIFY(viewer._render_generation == generation + 1);
        const int fit_width = viewer._available_page_width() - 3;
        QVERIFY(fit_width < 800);
        QVERIFY(std::abs(viewer.page_widgets[4]->width() - fit_width * 3 / 2) <= 3);
        QCOMPARE(viewer.get_current_page(), 4);
        wait_idle(viewer);
    }

    // 300,000 honest page objects in object streams sharing one content (3 MB, ten bytes a page):
    // the viewer lays out the pages the file holds real pages for and shows the first, in a
    // child process whose peak memory stays within one document's budget.
    void a_file_of_many_shared_pages_shows_its_first_page_within_its_budget()
    {
        const QString path = _dir.path() + QStringLiteral("/many_shared_pages.pdf");
        const QByteArray bytes = test::honest_pages_pdf(300'000);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--open-child"), path});
        QVERIFY(child.waitForFinished(600000));
        QCOMPARE(child.exitCode(), 0);
        static const QRegularExpression report(QStringLiteral("pages=([0-9]+) shown=([01]) peak_kb=([0-9]+)"));
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        const QRegularExpressionMatch match = report.match(output);
        QVERIFY2(match.hasMatch(), qPrintable(output));
        QCOMPARE(match.captured(1).toLongLong(), qint64(bytes.size() / 256));
        QCOMPARE(match.captured(2), QStringLiteral("1"));
        QVERIFY2(match.captured(3).toLongLong() < 512 * 1024, qPrintable(match.captured(3)));
    }

    // A poster whose progressive JPEG libjpeg would take 96 MB to decode whole, under a 64 MB
    // budget: shown as an inline picture (also on four pages sharing its content) within what
    // the same picture as an image object takes, each in a child process of its own.
    void an_inline_poster_shows_within_its_budget()
    {
        const QString posters = _dir.path() + QStringLiteral("/posters");
        const QString failure = test::make_posters(posters);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // The peak in KB, or -1 with what the child said in `said`.
        QString said;
        const auto peak_showing = [&](bool inline_image, int pages) -> qint64 {
            const QString path = test::write_colour_poster(posters, inline_image, pages);
            said = QStringLiteral("no poster written");
            if (path.isEmpty())
                return -1;
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--open-child"), path, QStringLiteral("64")});
            const bool finished = child.waitForFinished(600000);
            said = QStringLiteral("finished %1, exit %2: %3")
                       .arg(finished)
                       .arg(child.exitCode())
                       .arg(QString::fromUtf8(child.readAllStandardOutput()).trimmed());
            if (!finished || child.exitCode() != 0)
                return -1;
            static const QRegularExpression report(QStringLiteral("pages=([0-9]+) shown=1 peak_kb=([0-9]+)"));
            const QRegularExpressionMatch match = report.match(said);
            return match.hasMatch() && match.captured(1).toInt() == pages ? match.captured(2).toLongLong() : -1;
        };
        const qint64 object = peak_showing(false, 1);
        QVERIFY2(object > 0, qPrintable(said));
        for (const int pages : {1, 4}) {
            const qint64 shown = peak_showing(true, pages);
            QVERIFY2(shown > 0 && shown < object + 32 * 1024,
                     qPrintable(QStringLiteral("%1 pages: %2 KB, as an object %3 KB (%4)")
                                    .arg(pages)
                                    .arg(shown)
                                    .arg(object)
                                    .arg(said)));
        }
    }

    void a_one_page_document_asks_for_page_zero_only()
    {
        PDFViewer viewer;
        viewer.resize(900, 700);
        QVERIFY(test::open_in_viewer(viewer, _one_page, _source, _project));
        QCOMPARE(viewer._active_renders.keys(), QList<int>{0});
        QVERIFY(viewer._prefetch_queue.isEmpty());
        viewer.close();
        QVERIFY(viewer._active_renders.isEmpty() && viewer._lingering_renders.isEmpty());
        QVERIFY(!viewer.has_loaded_pdf());
    }
};

// With "--open-child PATH [BUDGET_MB]": opens the file in a viewer of its own in the storage root
// the parent set up (under that memory budget a document), waits for its first page (two minutes
// at most) and prints the page count, whether the page shows, and the process's peak memory.
int open_in_child_viewer(const QString& path, const QString& budget_mb)
{
    if (!budget_mb.isEmpty())
        velmoran::pdf::set_document_memory_budget(budget_mb.toLongLong() << 20);
    DatabaseManager::initialize_schema();
    PDFViewer viewer;
    viewer.resize(1366, 768);
    viewer.show();
    if (!velmoran::test::open_in_viewer(viewer, path, 0, 0))
        return 1;
    const bool shown = QTest::qWaitFor(
        [&viewer] {
            return !viewer.page_widgets.isEmpty() && viewer.page_widgets[0] != nullptr
                   && viewer.page_widgets[0]->has_rendered_pixmap();
        },
        120000);
    std::printf("pages=%d shown=%d peak_kb=%lld\n", viewer.page_count, shown ? 1 : 0,
                static_cast<long long>(velmoran::test::process_status_kb("VmHWM:")));
    viewer.close();
    return 0;
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if ((argc == 3 || argc == 4) && qstrcmp(argv[1], "--open-child") == 0)
        return open_in_child_viewer(QString::fromLocal8Bit(argv[2]), argc == 4 ? QString::fromLocal8Bit(argv[3]) : QString());
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestPdfViewer test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_pdf_viewer.moc"
