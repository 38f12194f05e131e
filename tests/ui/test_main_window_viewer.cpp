/*
 * Drives a real main window on an offscreen platform and checks how it opens PDF sources in its
 * viewer. The helpers write a small PDF and its database rows first, then a window is shown and
 * the tests emit the workspace's signals or call the window's own opening method. Results are read
 * back from the viewer pane and from the stored reading position, which is the state the tests
 * mostly share with the window. Rows must be committed and the project made active before the
 * window is built. Loading, rendering, searching and delayed saving end later, so those results
 * are polled or waited for.
 */
#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "fixtures/core/page_number_pdfs.h"
#include "support/temp_storage.h"

#include "core/library_manager.h"
#include "core/project_manager.h"
#include "ui/clipboard_assistant.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/project_view.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/welcome_page.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Geometry of the one screen given to the offscreen platform in main(). The 1400 x 900 windows
// below fit inside it.
const QRect WIDE(0, 0, 2560, 1440);
// Height in page points at which the body line is placed. make_book() writes with it and the drag
// test aims with it, so both move together when it changes.
constexpr double BODY_TOP = 250.0;

// `count` pages, each with a printed page number at its foot and a body line; the pages in
// `fox_pages` (0-based) also say "fox".
QString make_book(const QString& dir, const QString& name, int count, const QList<int>& fox_pages = {})
{
    // Page indexes run from 0 while the printed numbers run from 1: index 0 prints "1" and index
    // 11 prints "12". The tests speak in indexes, except for text typed into the page field.
    std::vector<FixturePage> pages;
    for (int i = 0; i < count; ++i) {
        FixturePage page;
        // This line stands once on every page, so a search for "ledgers" finds exactly one match
        // per page. The reopening test counts on 12 matches in 12 pages.
        page.texts.push_back({72, BODY_TOP, QStringLiteral("Merchants kept ledgers of every promise they made"), 11});
        if (fox_pages.contains(i))
            page.texts.push_back({72, BODY_TOP + 40, QStringLiteral("A quick brown fox crossed the yard"), 11});
        page.texts.push_back({290, 810, QString::number(i + 1), 9});
        pages.push_back(page);
    }
    return make_pdf(dir, name, pages);
}

// Inserts with plain SQL and returns the new row id. The id has to be read from the insert's own
// result, and the commit makes the row visible to the other connections that the window uses.
qint64 add_project_row()
{
    auto db = DatabaseManager::connect();
    const qint64 id = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language, "
                                                 "updated_at) VALUES ('Ledgers', 'APA7', 'en', '2026-01-01T00:00:00')"))
                          .lastrowid();
    db->commit();
    return id;
}

// A source linked to the project, stored at `last_page`; returns the source id.
qint64 add_source(qint64 project, const QString& file_path, qint64 last_page = 0, bool unreadable = false)
{
    // Two rows are written under one commit: the source itself, then its link to the project. The
    // link needs the id of the first insert, so the order is fixed.
    auto db = DatabaseManager::connect();
    const qint64 source =
        db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, authors, year, unreadable) "
                                   "VALUES (?, 'book', 'Ledgers of the North', '[{\"last\": \"Hale\", \"first\": \"Ann\"}]', '2019', ?)"),
                    {file_path, unreadable ? 1 : 0})
            .lastrowid();
    // The reading position belongs to the link and not to the source, so stored_page() needs both
    // ids to find it again.
    db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id, last_viewed_page) VALUES (?, ?, ?)"),
                {project, source, last_page});
    db->commit();
    return source;
}

// Reads the database afresh on each call, so it can be polled. The pair must already be linked by
// add_source(), because the result is dereferenced without a check.
qint64 stored_page(qint64 project, qint64 source)
{
    return LibraryManager::get_project_source(project, source)->last_viewed_page;
}

// Citations hold no project id in this query: they are reached through the project_sources link.
// Joining on it counts the rows of all sources of the project.
int citation_rows(qint64 project)
{
    auto db = DatabaseManager::connect();
    return int(db->execute(QStringLiteral("SELECT c.id FROM citations c JOIN project_sources ps "
                                          "ON ps.id = c.project_source_id WHERE ps.project_id = ?"),
                           {project})
                   .fetchall()
                   .size());
}

void send_mouse(QWidget* canvas, QEvent::Type type, QPoint local)
{
    // A Qt mouse event carries the buttons held after it happened. A release therefore reports
    // none, while press and move report the left one, which is what marks the move as a drag.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(local), QPointF(canvas->mapToGlobal(local)), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    // sendEvent() delivers before it returns, so the event can live on the stack and the caller
    // can check the effect on the next line.
    QApplication::sendEvent(canvas, &event);
}

} // namespace

// Runs every case against one shared document built in initTestCase(). init() clears the projects
// and the active project before each test, so no stored page or citation carries over from the one
// before.
class TestMainWindowViewer : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _twelve; // 12 pages, "fox" on page indexes 2 and 9

    // What open_in_window() hands back. A null pane means that some step failed, so callers check
    // it before anything else. The pane is a plain pointer into the window's widgets and is usable
    // only while `window` lives.
    struct Opened {
        std::unique_ptr<MainWindow> window;
        qint64 project = 0;
        qint64 source = 0;
        PDFViewer* pane = nullptr;
    };

    // A shown window with the project active and the source opened through the workspace.
    Opened open_in_window(qint64 last_page = 0)
    {
        // QVERIFY returns void from the function it stands in, so it cannot be used in this
        // helper. Each failure leaves `pane` null instead, and the test itself reports it.
        Opened opened;
        opened.project = add_project_row();
        opened.source = add_source(opened.project, _twelve, last_page);
        // The active project is set before the window is constructed, because opening a source is
        // refused when the window has none.
        ProjectManager::set_active_project(opened.project);
        opened.window = std::make_unique<MainWindow>();
        opened.window->resize(1400, 900);
        opened.window->show();
        if (!QTest::qWaitForWindowExposed(opened.window.get()))
            return opened;
        // Emitting the workspace's signal takes the same path as a reader choosing a source. The
        // viewer does not exist before the first such opening, so it is looked up only afterwards.
        Q_EMIT opened.window->project_view->source_open_requested(opened.source);
        if (opened.window->split_pdf_viewer())
            opened.pane = opened.window->split_pdf_viewer()->primary_viewer;
        // The file opens on a worker; its pages are laid out when that ends.
        if (opened.pane && !QTest::qWaitFor([&opened] { return opened.pane->has_loaded_pdf(); }, test::wait_limit_ms(60000)))
            opened.pane = nullptr;
        return opened;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The schema has to exist before any row is inserted, and the language is loaded before
        // texts are compared. The PDF is written once, since the tests only read it.
        QVERIFY(_dir.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        DatabaseManager::initialize_schema();
        use_quiet_startup_steps();
        // The fox pages are indexes 2 and 9, so a search for "fox" gives two matches: match 0 on
        // page 2 and match 1 on page 9. The search test relies on that order.
        _twelve = make_book(_dir.path(), QStringLiteral("twelve.pdf"), 12, {2, 9});
        QVERIFY(!_twelve.isEmpty());
    }

    void init()
    {
        // Qt Test calls this before each test function and before each data row, so every row of a
        // table also starts without projects.
        clear_projects();
        ProjectManager::set_active_project(std::nullopt);
        // A returning user: the windows here start on the shell, not on the onboarding page.
        update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
    }

    // Runs after each test and each data row, when the test's local window is already destroyed.
    // The caches are cleared through a static call, so they are not tied to one viewer and would
    // otherwise reach the next test.
    void cleanup() { PDFViewer::clear_runtime_caches(); }

    // Follows one source from the first click to a stored citation. The viewer and the clipboard
    // assistant must be absent before the opening and present right after it, before the file has
    // finished loading.
    void first_opening_creates_viewer_then_assistant_and_copies_become_citations()
    {
        const qint64 project = add_project_row();
        const qint64 source = add_source(project, _twelve);
        ProjectManager::set_active_project(project);
        MainWindow window;
        window.resize(1400, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!window.pdf_viewer());
        QVERIFY(!window.clipboard_assistant());

        Q_EMIT window.project_view->source_open_requested(source);
        SplitPDFViewer* viewer = window.split_pdf_viewer();
        QVERIFY(viewer);
        QVERIFY(window.clipboard_assistant());
        QCOMPARE(window.content_stack()->currentWidget(), viewer);
        PDFViewer* pane = viewer->primary_viewer;
        QTRY_VERIFY(pane->has_loaded_pdf());
        QCOMPARE(pane->page_count, 12);
        QCOMPARE(pane->get_project_id(), std::optional<int>(int(project)));

        // Select the body line of the first page by dragging over it, then copy it.
        PDFPageLabel* canvas = pane->page_widgets[0];
        // Loading lays the pages out, but the page picture arrives later. The test waits for it,
        // with a long limit for slow machines, before it takes the screenshot and drags.
        QTRY_VERIFY_WITH_TIMEOUT(canvas->has_rendered_pixmap(), 20000);
        QTest::qWait(200);
        save_shot(&window, QStringLiteral("main_window_source_in_viewer.png"));
        // The corners are fractions of a 595 x 842 point page. With BODY_TOP at 250 the strip runs
        // from 244 to 248, so its middle, 246, passes through the letters. It starts at 73, one
        // point right of the text's start at 72, and ends at 300.
        const QRectF line = canvas->_ratio_rect_to_widget(
            {73.0 / 595.0, (BODY_TOP - 6.0) / 842.0, 300.0 / 595.0, (BODY_TOP - 2.0) / 842.0});
        const int y = int(line.center().y());
        send_mouse(canvas, QEvent::MouseButtonPress, QPoint(int(line.left()) + 1, y));
        send_mouse(canvas, QEvent::MouseMove, QPoint(int(line.right()), y));
        send_mouse(canvas, QEvent::MouseButtonRelease, QPoint(int(line.right()), y));
        QVERIFY(pane->has_text_selection());
        // The copy key needs a focused canvas in an active window. Activation is answered by the
        // platform later, so it is awaited before the key is sent.
        canvas->setFocus();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(canvas, Qt::Key_C, Qt::ControlModifier);
        // An unsure page detection asks; the printed number is offered, so confirming is enough.
        QTRY_VERIFY_WITH_TIMEOUT(citation_rows(project) == 1 || window.clipboard_assistant()->page_number_dialog(),
                                 10000);
        if (PageNumberDialog* dialog = window.clipboard_assistant()->page_number_dialog())
            dialog->accept();
        QTRY_COMPARE_WITH_TIMEOUT(citation_rows(project), 1, 10000);
        // The row is committed on the store's worker; the clipboard is written once it hears back.
        QTRY_VERIFY_WITH_TIMEOUT(!window.clipboard_assistant()->is_busy(), 10000);
        // The text is only required to contain the words up to "promise", since the drag stops at
        // 300 points and need not reach the end of the line.
        QVERIFY2(QApplication::clipboard()->text().contains(QStringLiteral("Merchants kept ledgers of every promise")),
                 qPrintable(QApplication::clipboard()->text()));
        save_shot(&window, QStringLiteral("main_window_viewer_after_copy.png"));
    }

    // Three openings that must not create a viewer. The source without a file comes first because
    // it must be refused silently: after the unreadable one a toast is visible and that check
    // would mean nothing.
    void refused_openings_leave_the_window_alone()
    {
        const qint64 project = add_project_row();
        const qint64 unreadable = add_source(project, QStringLiteral("/nowhere/broken.pdf"), 0, true);
        const qint64 fileless = add_source(project, QString());
        ProjectManager::set_active_project(project);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        window._open_pdf_source(fileless);
        QVERIFY(!window.pdf_viewer());
        QVERIFY(!window.toast() || !window.toast()->isVisible());
        QCOMPARE(window.content_stack()->currentWidget(), window.project_view);

        window._open_pdf_source(unreadable);
        QVERIFY(!window.pdf_viewer());
        QCOMPARE(window.content_stack()->currentWidget(), window.project_view);
        QVERIFY(window.toast() && window.toast()->isVisible());
        QCOMPARE(window.toast()->body_label()->text(), I18n::instance().t(QStringLiteral("unreadable_pdf_open")));
        bool five_seconds = false;
        // The toast's lifetime is read from its own child timers. One of them has to be both
        // running and set to 5000 ms, as an idle timer with that interval would not close
        // anything.
        for (const QTimer* timer : window.toast()->findChildren<QTimer*>())
            five_seconds = five_seconds || (timer->isActive() && timer->interval() == 5000);
        QVERIFY(five_seconds);

        // Without an active project nothing opens either.
        window._show_welcome_page();
        window._open_pdf_source(add_source(project, QStringLiteral("/nowhere/other.pdf")));
        QVERIFY(!window.pdf_viewer());
    }

    void stored_page_is_restored_within_the_document_data()
    {
        // Pages are indexes, so 11 is the last of the 12. A stored 40 is pulled back to 11 both on
        // screen and in the database, while 5 and 11 pass unchanged.
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<int>("shown");
        QTest::addColumn<qint64>("stored_after");
        QTest::newRow("beyond the end") << qint64(40) << 11 << qint64(11);
        QTest::newRow("inside") << qint64(5) << 5 << qint64(5);
        QTest::newRow("last page") << qint64(11) << 11 << qint64(11);
    }
    void stored_page_is_restored_within_the_document()
    {
        QFETCH(qint64, stored);
        QFETCH(int, shown);
        QFETCH(qint64, stored_after);
        Opened opened = open_in_window(stored);
        QVERIFY(opened.pane);
        // The correction is written once the opening knows the page count, not left to the
        // scroll that follows.
        QTRY_COMPARE(stored_page(opened.project, opened.source), stored_after);
        QTRY_COMPARE(opened.pane->get_current_page(), shown);
        // The restore's own scroll is recorded like a reader's; let it settle before reading.
        QTest::qWait(600);
        // Checked a second time after 600 ms, which is longer than the 450 ms settle time. A late
        // write from the restoring scroll would have replaced the value by now.
        QCOMPARE(stored_page(opened.project, opened.source), stored_after);
        QCOMPARE(opened.pane->get_current_page(), shown);
    }

    // Scrolling is saved with a delay, and leaving the page saves at once. The test covers both
    // routes, then checks that a hidden viewer records nothing.
    void scrolling_writes_once_it_settles_and_before_a_page_switch()
    {
        Opened opened = open_in_window();
        QVERIFY(opened.pane);
        MainWindow& window = *opened.window;
        QElapsedTimer since_last_scroll;
        for (int page : {2, 3, 4})
            opened.pane->scroll_to_page(page);
        // Started after the last of the three scrolls, since each of them puts the write off
        // again. The three requests share one pending entry, and only the last page, 4, reaches
        // the database.
        since_last_scroll.start();
        QTest::qWait(300);
        // On a loaded machine the wait can outlast the 450 ms settle time; the early state is
        // only meaningful while it has not.
        if (since_last_scroll.elapsed() < 400) {
            QCOMPARE(stored_page(opened.project, opened.source), qint64(0));
            QCOMPARE(window.pending_reading_position_count(), 1);
        }
        QTRY_COMPARE_WITH_TIMEOUT(stored_page(opened.project, opened.source), qint64(4), 1000);
        QCOMPARE(window.pending_reading_position_count(), 0);

        // Settings 100 ms after the last scroll: the page is written before the switch.
        opened.pane->scroll_to_page(7);
        // 100 ms is well under the settle time, so the 7 found below can only come from the page
        // switch. The click is handled before mouseClick() returns, and the checks need no
        // polling.
        QTest::qWait(100);
        QTest::mouseClick(window.settings_button(), Qt::LeftButton);
        QCOMPARE(window.content_stack()->currentWidget(), window.settings_page);
        QCOMPARE(stored_page(opened.project, opened.source), qint64(7));
        QCOMPARE(window.pending_reading_position_count(), 0);

        // Reports while the viewer is not shown are not the reader's.
        opened.pane->scroll_to_page(9);
        // The viewer is now behind the settings page. A scroll to 9 must leave no pending entry,
        // otherwise a later flush would overwrite the stored 7.
        QCOMPARE(window.pending_reading_position_count(), 0);
    }

    void page_field_being_typed_at_close_is_stored_data()
    {
        // The field counts from 1 and the database from 0: typing "7" stores 6. With 12 pages "30"
        // is out of range and "x" is no number, so both keep the opened index 3.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("within the document") << QStringLiteral("7") << qint64(6);
        QTest::newRow("beyond the end keeps the shown page") << QStringLiteral("30") << qint64(3);
        QTest::newRow("not a number keeps the shown page") << QStringLiteral("x") << qint64(3);
    }
    void page_field_being_typed_at_close_is_stored()
    {
        QFETCH(QString, typed);
        QFETCH(qint64, expected);
        Opened opened = open_in_window(3);
        QVERIFY(opened.pane);
        QTRY_COMPARE(opened.pane->get_current_page(), 3);
        opened.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(opened.window.get()));
        opened.pane->page_input->setFocus();
        QTRY_VERIFY(opened.pane->page_input->hasFocus());
        // Selecting the old content makes the typed text replace it. Without this the "7" would be
        // joined to the number already there. Enter is never pressed: the entry is still
        // unconfirmed when the window closes.
        opened.pane->page_input->selectAll();
        QTest::keyClicks(opened.pane->page_input, typed);
        // The spy is attached before close(), because the signal is sent while close() runs. The
        // stored page is likewise read straight afterwards, without waiting.
        QSignalSpy exits(opened.window.get(), &MainWindow::exit_requested);
        opened.window->close();
        QCOMPARE(exits.size(), 1);
        QCOMPARE(stored_page(opened.project, opened.source), expected);
        // Closing lets the document go but does not delete the window, which `opened` still owns,
        // so the pane can be asked here.
        QVERIFY(!opened.pane->has_loaded_pdf());
    }

    void search_hit_opens_at_its_page_and_selects_its_match_data()
    {
        // The search term stands on indexes 2 and 9. A hit on 9 selects the second match, and a
        // hit on 5, where the term is absent, selects none, shown as -1.
        QTest::addColumn<int>("hit_page");
        QTest::addColumn<int>("current_match_page");
        QTest::newRow("match on the hit page, after an earlier one") << 9 << 9;
        QTest::newRow("no match on the hit page") << 5 << -1;
    }
    void search_hit_opens_at_its_page_and_selects_its_match()
    {
        QFETCH(int, hit_page);
        QFETCH(int, current_match_page);
        const qint64 project = add_project_row();
        // The stored page is 1, which is neither hit page. If the opening restored it after all,
        // the page checks below would fail.
        const qint64 source = add_source(project, _twelve, 1);
        ProjectManager::set_active_project(project);
        MainWindow window;
        window.resize(1400, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        {
            // The workspace's own search is not under test here.
            const QSignalBlocker blocker(window.project_view->search_input);
            // The spaces around the word check that the viewer receives the trimmed term: its own
            // search field must read "fox".
            window.project_view->search_input->setText(QStringLiteral("  fox "));
        }
        Q_EMIT window.project_view->search_result_requested(source, hit_page);
        QVERIFY(window.split_pdf_viewer());
        PDFViewer* pane = window.split_pdf_viewer()->primary_viewer;
        QTRY_COMPARE(pane->search_input->text(), QStringLiteral("fox"));
        QTRY_COMPARE(pane->get_current_page(), hit_page);
        // The find ends with its matches collected; the hit's match (or none) is current.
        QTRY_VERIFY_WITH_TIMEOUT(!pane->_pdf_search_scanning && pane->_pdf_search_matches.size() == 2,
                                 5000);
        // Leaves time for a late jump. A find that went to its first match would move the pane to
        // page 2, and the next check would catch it.
        QTest::qWait(300);
        QCOMPARE(pane->get_current_page(), hit_page);
        if (current_match_page < 0) {
            QCOMPARE(pane->_pdf_search_index, -1);
        } else {
            QVERIFY(pane->_pdf_search_index >= 0);
            QCOMPARE(pane->_pdf_search_matches[pane->_pdf_search_index].page_index, current_match_page);
            // Match 0 is the earlier one on page 2, so the current match must be number 1, not
            // simply the first found.
            QCOMPARE(pane->_pdf_search_index, 1);
            save_shot(&window, QStringLiteral("main_window_search_hit_page10.png"));
        }
        // The stored page was not restored: the hit's page wins and is what gets written.
        QTRY_COMPARE_WITH_TIMEOUT(stored_page(project, source), qint64(hit_page), 1500);
    }

    // Opening the source already on screen must keep its pages, position and search. The first
    // half opens without restoring the stored page, the second half asks for the restore.
    void reopening_the_shown_source_keeps_the_pane()
    {
        Opened opened = open_in_window(2);
        QVERIFY(opened.pane);
        QTRY_COMPARE(opened.pane->get_current_page(), 2);
        // The find ends by showing its first hit: it has done so before the pages asked for below.
        opened.pane->search_input->setText(QStringLiteral("ledgers"));
        QTRY_VERIFY(!opened.pane->_pdf_search_scanning && opened.pane->_pdf_search_matches.size() == 12);
        QTest::qWait(50);
        opened.pane->scroll_to_page(6);
        // A copy of the list of page widgets. Comparing it later compares pointers, so it fails if
        // the pages were rebuilt, even when the new ones look the same.
        const auto canvases = opened.pane->page_widgets;

        opened.window->_open_pdf_source(opened.source, false);
        QTest::qWait(50);
        QCOMPARE(opened.pane->page_widgets, canvases);
        QCOMPARE(opened.pane->get_current_page(), 6);
        QCOMPARE(opened.pane->search_input->text(), QStringLiteral("ledgers"));
        // The opening stored the page it left.
        QCOMPARE(stored_page(opened.project, opened.source), qint64(6));

        // Asked to restore, the page just stored is the one restored: the pane stays put.
        opened.pane->scroll_to_page(8);
        // The pane is at 8 while the database still says 6. The opening has to store the 8 before
        // it reads the page to restore, or the reader would be sent back to 6.
        const auto canvases_at_eight = opened.pane->page_widgets;
        opened.window->_open_pdf_source(opened.source, true);
        QCOMPARE(opened.pane->page_widgets, canvases_at_eight);
        QTest::qWait(100);
        QCOMPARE(opened.pane->get_current_page(), 8);
        QCOMPARE(stored_page(opened.project, opened.source), qint64(8));
    }

    // Closing the viewer leads to the workspace while the window has an active project, and to the
    // welcome page when it has none.
    void leaving_the_viewer_shows_the_workspace_or_the_welcome_page()
    {
        Opened opened = open_in_window();
        QVERIFY(opened.pane);
        MainWindow& window = *opened.window;
        Q_EMIT window.split_pdf_viewer()->close_requested();
        QCOMPARE(window.content_stack()->currentWidget(), window.project_view);

        Q_EMIT window.project_view->source_open_requested(opened.source);
        QCOMPARE(window.content_stack()->currentWidget(), window.split_pdf_viewer());
        opened.pane->scroll_to_page(5);
        // Only the window's own id is cleared, after the scroll to 5. The page must still be
        // stored under the project it was read in, although the window no longer has an active
        // one.
        window.active_project_id.reset();
        Q_EMIT window.split_pdf_viewer()->close_requested();
        QCOMPARE(window.content_stack()->currentWidget(), window.welcome_page());
        // Leaving stored the page at once.
        QCOMPARE(stored_page(opened.project, opened.source), qint64(5));
    }
};

int main(int argc, char** argv)
{
    // The order matters. The temporary root comes first because the screen setup needs its path,
    // and the screens must be set before QApplication picks its platform. Destruction runs in
    // reverse, so the storage outlives the application and the test object.
    velmoran::test::TemporaryStorageRoot storage;
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Wide"), WIDE}});
    QApplication app(argc, argv);
    TestMainWindowViewer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_viewer.moc"
