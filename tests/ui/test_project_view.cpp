// The project workspace on a real database: project switching and its detaching of the search,
// the citation and updater hooks, the toast, drag and drop, stopping the workers, retranslation,
// and the responsive layout (side panel, toolbar modes, card widths, results panel placement and
// the press filter that hides it).

#include "app_paths.h"
#include "core/citation_test_db.h"
#include "core/clipboard_citation.h"
#include "core/search_engine.h"
#include "fixtures/workspace_fixture.h"
#include "ui/components/citation_card.h"
#include "ui/components/source_card.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/project_manager.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/project_notepad.h"
#include "ui/components/search_field.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/toast_notification.h"
#include "ui/offscreen_screens.h"
#include "ui/pages/project_import_pipeline.h"
#include "ui/pages/project_view.h"
#include "ui/theme.h"
#include "ui/workspace_sources_wait.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QToolButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <functional>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Looks the key up in the language loaded at the moment of the call, which matters in the tests
// that switch languages halfway.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// Goes through the project manager as the application does, with a fixed citation style and
// language.
qint64 make_project(const QString& name)
{
    return ProjectManager::create_project(name, QString(), QStringLiteral("APA7"), QStringLiteral("en"));
}

// Dereferences the lookup directly, so the id must belong to an existing project.
ProjectRecord project(qint64 id)
{
    return *ProjectManager::get_project(id);
}

// A source row linked to the project through the library manager.
qint64 add_linked_source(qint64 project_id, const QString& title)
{
    SourceFields fields;
    fields.title = title;
    fields.authors = QStringLiteral(R"([{"last": "Berg", "first": "Ana"}])");
    fields.year = 2020;
    const qint64 source_id = add_source(fields);
    // A QVERIFY would return without a value, which a function with a result cannot do, so a
    // failed link ends the program.
    if (!LibraryManager::add_existing_source_to_project(project_id, source_id))
        qFatal("link not made");
    return source_id;
}

// Titles in the order of the cards, read from their accessible names; the visible label may have
// been shortened with an ellipsis.
QStringList card_titles(const ProjectView& view)
{
    QStringList titles;
    for (SourceCard* card : view.cards())
        titles << card->accessibleName();
    return titles;
}

// The workspace inside a top-level window of the given size, shown and settled.
// Counts the style changes a widget receives.
class StyleChangeCounter : public QObject {
public:
    // The counter belongs to the test, which can set it back to zero between two steps while the
    // filter stays installed.
    explicit StyleChangeCounter(int* count) : _count(count) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange)
            ++*_count;
        // Passes the event on: the filter counts and never swallows.
        return QObject::eventFilter(watched, event);
    }

private:
    // Not owned; the int has to live as long as the filter is installed.
    int* _count;
};

// The view is a child of the window and goes with it, so tests must not delete it or use it after
// the host has left its scope.
struct Hosted {
    QWidget window;
    ProjectView* view = nullptr;

    explicit Hosted(int width, int height = 900)
    {
        auto* layout = new QVBoxLayout(&window);
        // Without margins the view is exactly as wide as the window, so a width passed in is the
        // width the layout rules see.
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(width, height);
        window.show();
        settle();
    }

    // Settles after resizing, because the layout reacts over several turns of the event loop and a
    // test would otherwise measure an intermediate state.
    void resize(int width, int height = 900)
    {
        window.resize(width, height);
        settle();
    }

    static void settle()
    {
        // The history reads its rows on a worker; its answer is taken by the turns below.
        QTest::qWaitFor([] { return !shutdown::running_kinds().contains(QStringLiteral("citation history")); }, 30000);
        // Several turns with pauses, at least 120 ms together, so that zero and short timers
        // started by one turn get to run in the next.
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            QTest::qWait(30);
        }
    }
};

// Sends the release too, so that no widget is left pressed or holding the mouse when the next case
// starts.
void send_press(QWidget* target, QPoint local = QPoint(5, 5))
{
    QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, local);
    QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, local);
}

// The pictures go next to the test program, and the directory is created on first use.
QString capture_dir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/workspace_gallery");
    QDir().mkpath(dir);
    return dir;
}

// Runs `body` inside the loop of the next popup menu, then closes the menu.
void inside_next_menu(const std::function<void()>& body)
{
    // A menu opened with its own event loop blocks the caller until it closes. A timer still fires
    // inside that loop, which is how the body gets to run while the menu is up. It has to be armed
    // before the menu is opened.
    auto* poll = new QTimer(qApp);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, body] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Not open yet: the timer simply tries again 5 ms later.
        if (!menu || !menu->isVisible())
            return;
        // Stopped before the body runs, since the body turns the event loop itself and would
        // otherwise be entered a second time.
        poll->stop();
        poll->deleteLater();
        body();
        // The body may have closed the menu or caused another one, so the menu is closed only if
        // it is still the active popup.
        if (QApplication::activePopupWidget() == menu)
            menu->close();
    });
    poll->start();
}

// True once no index job, retry, card construction or card refresh is outstanding. Tests wait for
// this before they count constructed cards.
bool workspace_idle(const ProjectView& view)
{
    // Card refreshes are spread over turns: those still queued are part of the work.
    return view._pending_index_jobs == 0 && view._index_retry_timers.isEmpty() && view._indexing_threads.isEmpty()
           && view._cards_to_build.empty() && view._queued_card_refreshes.isEmpty()
           && !view._card_refresh_timer->isActive();
}

} // namespace

// Most checks read the view's internal timers, counters and lists, because what matters is often
// that something did not happen. Loading runs on workers, so a project switch is followed by
// wait_for_sources() before cards are looked at.
class TestProjectView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    // Runs before each test and each data row, so ids and links never carry over.
    void init() { reset_citation_database(); }

    void switching_projects_detaches_the_search_without_filtering_or_searching()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 b = make_project(QStringLiteral("Beta"));
        add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        add_linked_source(b, QStringLiteral("River Trade"));
        add_linked_source(b, QStringLiteral("Salt Roads"));

        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(card_titles(view), QStringList{QStringLiteral("Harbour Ledgers")});
        // Leaves the view in the middle of a search: text typed, a status filter chosen and the
        // debounce still running. The switch has to undo all three.
        view.search_input->setText(QStringLiteral("ledger"));
        // The index is tied to the order of the filter's entries, so the next line makes sure that
        // it really is "done".
        view.status_filter->setCurrentIndex(3);
        QCOMPARE(view.status_filter->currentData().toString(), QStringLiteral("done"));
        QVERIFY(view._search_debounce_timer->isActive());
        const int request = view._search_request_id;

        // The spies are attached after the input above and therefore count signals of the switch
        // alone.
        QSignalSpy filter_spy(view.status_filter, &QComboBox::currentIndexChanged);
        QSignalSpy text_spy(view.search_field, &ClearableSearchField::textChanged);
        view.set_project(project(b));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.search_input->text(), QString());
        QCOMPARE(view.status_filter->currentData().toString(), QStringLiteral("all"));
        // The fields are reset without their signals. An emitted change would filter or search
        // with half-reset state while the new project is being set up.
        QCOMPARE(filter_spy.count(), 0);
        QCOMPARE(text_spy.count(), 0);
        QVERIFY(!view._search_debounce_timer->isActive());
        QVERIFY(view._pending_search_query.isEmpty());
        QVERIFY(view.search_clear_button->isHidden());
        // Answers to the old project's search carry an older request number and are dropped.
        QCOMPARE(view._search_request_id, request + 1);
        // The source linked last stands first, here and in the other tests that compare card
        // order.
        QCOMPARE(card_titles(view), (QStringList{QStringLiteral("Salt Roads"), QStringLiteral("River Trade")}));
        QCOMPARE(view.project_title_label->text(), QStringLiteral("Beta"));
    }

    void same_project_again_keeps_the_search_and_clears_tag_filters()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        view.search_input->setText(QStringLiteral("harb"));
        // Set directly, as if a tag chip had been chosen.
        view._selected_tag_filters = {QStringLiteral("ports")};
        // Stopped so that finding it active afterwards proves that the second set_project()
        // started it.
        view._deferred_index_timer->stop();
        const int request = view._search_request_id;

        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.search_input->text(), QStringLiteral("harb"));
        QVERIFY(view._selected_tag_filters.isEmpty());
        // The search belongs to the same project, so its answers stay valid and the request number
        // must not move.
        QCOMPARE(view._search_request_id, request);
        QVERIFY(view._deferred_index_timer->isActive());
        QCOMPARE(view._deferred_index_timer->interval(), 1200);
    }

    // Each panel shows its new content as it gets the project: the history panel must already
    // have it when the notes load and must not have it yet when the bibliography shows.
    void the_side_panels_get_the_project_in_order()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        LibraryManager::save_project_note(a, QStringLiteral("Harbour notes"));
        ProjectView view;
        QStringList order;
        // Both handlers are connected before the project is set. Each notes its panel only if the
        // history panel is in the expected state, so a wrong order shows as a missing entry in the
        // list.
        connect(view.bibliography_panel->text_edit, &QTextEdit::textChanged, this, [&] {
            if (!view.citation_history_panel->current_project && !order.contains(QStringLiteral("bibliography")))
                order << QStringLiteral("bibliography");
        });
        connect(view.project_notes_panel->editor, &QTextEdit::textChanged, this, [&] {
            if (view.citation_history_panel->current_project && !order.contains(QStringLiteral("notes")))
                order << QStringLiteral("notes");
        });
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(order, (QStringList{QStringLiteral("bibliography"), QStringLiteral("notes")}));
        // The stored note makes sure that the editor's text changes at all; with an empty note the
        // second handler might never run.
        QCOMPARE(view.project_notes_panel->editor->toPlainText(), QStringLiteral("Harbour notes"));
    }

    void no_project_shows_the_library_title_and_nothing_to_act_on()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        ProjectView view;
        // Before any project is set the page looks the same as after the project has been taken
        // away.
        QCOMPARE(view.project_title_label->text(), t("project_library"));
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.bibliography_panel->current_project->id, a);
        QCOMPARE(view.citation_history_panel->current_project->id, a);
        QCOMPARE(view.project_notes_panel->current_project->id, a);

        view.set_project(std::nullopt);
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.project_title_label->text(), t("project_library"));
        QVERIFY(view.cards().isEmpty());
        // Checked besides the cards, as cards are built from these records and leftovers could
        // bring them back.
        QVERIFY(view._all_sources.empty());
        QVERIFY(!view.bibliography_panel->current_project);
        QVERIFY(!view.citation_history_panel->current_project);
        QVERIFY(!view.project_notes_panel->current_project);
        QVERIFY(!view.semantic_search_button->isEnabled());
        // The badge still reports its own activation, but the semantic button is disabled, so no
        // click may come out of it.
        QSignalSpy clicks(view.semantic_search_button, &QPushButton::clicked);
        QSignalSpy activated(view.semantic_search_beta_badge, &SemanticBetaBadge::activated);
        view.semantic_search_beta_badge->show();
        QTest::mouseClick(view.semantic_search_beta_badge, Qt::LeftButton);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(clicks.count(), 0);

        // Drops while nothing is shown go nowhere.
        view._enqueue_pdf_imports({QStringLiteral("/tmp/paper.pdf")});
        // The path does not matter here: without a project there is nothing to import into, so the
        // queue stays empty.
        QVERIFY(view._import_pipeline->_pending_file_imports.isEmpty());
    }

    void citation_hooks_act_only_for_the_shown_project()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 b = make_project(QStringLiteral("Beta"));
        const qint64 source = add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        // Citations hang on the link between project and source, so cite() needs the id of the
        // link and not that of the source.
        const qint64 link = LibraryManager::get_project_source(a, source)->id;
        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.citation_history_panel->_citations.size(), 0);
        // Stored after the history was loaded, so the panel does not know of it until a hook tells
        // it.
        cite(link);

        // The history panel is put on B behind the page's back, so only the page's own test
        // can keep B's hook away from it.
        view.citation_history_panel->set_project(project(b));
        QSignalSpy changed(view.citation_history_panel, &CitationHistoryPanel::citations_changed);
        // B is in the panel but not on the page, and the page goes by its own project.
        view.handle_citation_added(b, source, 1);
        QCOMPARE(changed.count(), 0);
        view.citation_history_panel->set_project(project(a));
        view.handle_citation_added(a, source, 1);
        QCOMPARE(changed.count(), 1);
        // The bibliography's stale state reads every citation of the project: it is read on a
        // worker, and the dot follows the answer.
        QVERIFY(view.bibliography_panel->status_checking());
        QTRY_VERIFY_WITH_TIMEOUT(!view.bibliography_panel->status_checking(), 30000);
        QVERIFY(view.bibliography_panel->update_dot_visible());

        // A process-wide object whose signals reach the page along with anyone else connected, so
        // each signal names the project it is about.
        CitationUpdater& updater = CitationUpdater::instance();
        cite(link);
        // The history is a hidden tab here: it loads when its rows are asked for.
        view.citation_history_panel->ensure_loaded();
        // The starting count includes the citation stored above. The next one is added behind the
        // panel's back to see which signal makes it appear.
        const auto before = view.citation_history_panel->_citations.size();
        cite(link);
        Q_EMIT updater.citations_updated(b);
        // Asking for the rows rules out that the count is unchanged merely because a hidden tab
        // had put its reload off.
        view.citation_history_panel->ensure_loaded();
        QCOMPARE(view.citation_history_panel->_citations.size(), before);
        Q_EMIT updater.citations_updated(a);
        view.citation_history_panel->ensure_loaded();
        QCOMPARE(view.citation_history_panel->_citations.size(), before + 1);

        // Put back by hand, so that the flag afterwards tells which of the two requests was taken
        // up.
        view.bibliography_panel->_forced_update_needed = false;
        Q_EMIT updater.bibliography_refresh_requested(b);
        QVERIFY(!view.bibliography_panel->_forced_update_needed);
        Q_EMIT updater.bibliography_refresh_requested(a);
        QVERIFY(view.bibliography_panel->_forced_update_needed);

        view.set_project(std::nullopt);
        QVERIFY(wait_for_sources(view));
        Q_EMIT updater.bibliography_refresh_requested(a);
        // With no project shown, even the hook for the former project is ignored, and the spy
        // stays at the one change seen before.
        view.handle_citation_added(a, source, 1);
        QCOMPARE(changed.count(), 1);
    }

    void bibliography_feedback_becomes_a_short_toast_of_its_kind_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("shown");
        QTest::newRow("success") << "success" << "success";
        QTest::newRow("warning") << "warning" << "warning";
        QTest::newRow("error") << "error" << "error";
        // A kind the toast does not know by name falls back to the accent look.
        QTest::newRow("other") << "info" << "accent";
    }

    void bibliography_feedback_becomes_a_short_toast_of_its_kind()
    {
        QFETCH(QString, sent);
        QFETCH(QString, shown);
        QWidget window;
        auto* view = new ProjectView(&window);
        // Emitted straight from the panel, so the test covers the page's handling and needs no
        // real copy.
        Q_EMIT view->bibliography_panel->action_feedback(QStringLiteral("Bibliography: copied"), sent);
        QVERIFY(view->_toast_notification);
        // The toast belongs to the top-level window and not to the page, so it can float above
        // everything in it.
        QCOMPARE(view->_toast_notification->parentWidget(), &window);
        QCOMPARE(view->_toast_notification->property("kind").toString(), shown);
        // The part up to the colon is not repeated in the body: "Bibliography: copied" leaves
        // "copied".
        QCOMPARE(view->_toast_notification->body_label()->text(), QStringLiteral("copied"));
        auto* timer = view->_toast_notification->findChild<QTimer*>();
        QVERIFY(timer && timer->isActive());
        // Feedback of this kind is shown for one second, against the three seconds _show_toast()
        // uses by default.
        QCOMPARE(timer->interval(), 1000);
    }

    void the_toast_follows_the_workspace_into_a_new_window()
    {
        QWidget first;
        QWidget second;
        auto* view = new ProjectView(&first);
        view->_show_toast(QStringLiteral("Hello"));
        // A guarded pointer, because the toast is expected to be deleted when the view has moved.
        QPointer<ToastNotification> old_toast = view->_toast_notification.data();
        QCOMPARE(old_toast->parentWidget(), &first);
        QCOMPARE(old_toast->property("kind").toString(), QStringLiteral("accent"));
        QCOMPARE(old_toast->findChild<QTimer*>()->interval(), 3000);

        // The toast is a child of the old window, so after the move it can't be reused and a new
        // one is needed.
        view->setParent(&second);
        view->_show_toast(QStringLiteral("Again"), QStringLiteral("warning"), 500);
        QCOMPARE(view->_toast_notification->parentWidget(), &second);
        // The deletion may wait for a turn of the event loop, hence the retry.
        QTRY_VERIFY(!old_toast);
    }

    void drops_keep_only_local_pdfs_data()
    {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("queued");
        // The upper-case extension counts as a PDF, and the path is passed on in its original
        // spelling.
        const QUrl paper = QUrl::fromLocalFile(QStringLiteral("/data/paper.PDF"));
        const QUrl notes = QUrl::fromLocalFile(QStringLiteral("/data/notes.txt"));
        const QUrl second = QUrl::fromLocalFile(QStringLiteral("/data/b.pdf"));
        // One PDF is enough to accept a mixed drop; the text file beside it is left out without a
        // refusal.
        QTest::newRow("pdf with text") << QList<QUrl>{notes, paper} << true << QStringList{"/data/paper.PDF"};
        QTest::newRow("order kept") << QList<QUrl>{second, notes, paper} << true
                                    << QStringList{"/data/b.pdf", "/data/paper.PDF"};
        QTest::newRow("only text") << QList<QUrl>{notes} << false << QStringList{};
        // The extension fits, but the file is not local.
        QTest::newRow("remote pdf") << QList<QUrl>{QUrl(QStringLiteral("https://example.org/a.pdf"))} << false
                                    << QStringList{};
        // ".pdf" inside the name is not enough, as the end of the name decides.
        QTest::newRow("pdf-like folder name") << QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/data/x.pdf.txt"))}
                                              << false << QStringList{};
    }

    void drops_keep_only_local_pdfs()
    {
        QFETCH(QList<QUrl>, urls);
        QFETCH(bool, accepted);
        QFETCH(QStringList, queued);
        const qint64 a = make_project(QStringLiteral("Alpha"));
        ProjectView view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QMimeData mime;
        mime.setUrls(urls);

        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Starts from the ignored state, so that isAccepted() afterwards shows the view's own
        // decision and not a default of the event.
        enter.ignore();
        // Sent directly, since the view is not shown and a real drag can't be simulated here.
        QApplication::sendEvent(&view, &enter);
        QCOMPARE(enter.isAccepted(), accepted);

        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        drop.ignore();
        QApplication::sendEvent(&view, &drop);
        QCOMPARE(drop.isAccepted(), accepted);
        // Read straight after the drop, without a turn of the event loop in between, while the
        // files are still waiting in the queue.
        QStringList waiting;
        for (const ProjectImportPipeline::QueuedFile& file : std::as_const(view._import_pipeline->_pending_file_imports))
            waiting << file.file_path;
        QCOMPARE(waiting, queued);
    }

    void stopping_the_workers_waits_once_and_drops_late_results()
    {
        ProjectView view;
        // Read by the worker and written by the test, hence atomic.
        std::atomic<bool> release{false};
        // One worker that honours interruption, one that only ends when released.
        QThread* polite = QThread::create([] {
            // Ends by itself soon after shutdown_workers() asks for the interruption.
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(5);
        });
        // A plain bool will do: the lambda that sets it is queued to the view and runs in the
        // test's thread.
        bool result_applied = false;
        QThread* stubborn = QThread::create([&] {
            while (!release.load())
                QThread::msleep(5);
            // Posts its result in the way a real worker does: the call runs in the view's thread
            // and goes through _deliver_worker_result(), which decides whether it is still wanted.
            QMetaObject::invokeMethod(&view, [&] { view._deliver_worker_result([&] { result_applied = true; }); },
                                      Qt::QueuedConnection);
        });
        // The two threads go into different lists, so the shutdown has to look beyond the indexing
        // jobs.
        view._track_thread(view._indexing_threads, polite);
        view._track_thread(view._ocr_threads, stubborn);
        polite->start();
        stubborn->start();

        // 150 ms are enough for the first thread and not for the second, which ignores the
        // interruption; the return value says that something is still running.
        QVERIFY(!view.shutdown_workers(150));
        QVERIFY(polite->isFinished());
        QVERIFY(stubborn->isRunning());

        release = true;
        // Without an argument the call waits until the released thread is done.
        QVERIFY(view.shutdown_workers());
        QVERIFY(stubborn->isFinished());
        // Calling it again with nothing left to wait for succeeds as well.
        QVERIFY(view.shutdown_workers());

        // The result posted by the second thread is delivered in this turn, after the shutdown,
        // and must be dropped.
        QApplication::processEvents();
        QVERIFY(!result_applied);
        // The lists are emptied once the threads' end has been noticed in the event loop, which
        // may take a few turns.
        QTRY_VERIFY(view._indexing_threads.isEmpty() && view._ocr_threads.isEmpty());
        QVERIFY(view.processing_badge->isHidden());
        // The test made these threads and deletes them itself, after the view has let go of them.
        delete polite;
        delete stubborn;

        // Closing the page stops its workers and lets go of the application's events.
        ProjectView closing;
        QVERIFY(closing._app_event_filter_installed);
        // Closing has to do the same as an explicit shutdown, because the event filter sits on the
        // application and would go on receiving events for a closed page.
        closing.close();
        QVERIFY(closing._workers_shutting_down());
        QVERIFY(!closing._app_event_filter_installed);
    }

    void a_language_change_resets_the_texts()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        ProjectView view;
        // Switched while no project is set, so the title must come out as the translated library
        // title and not as a project name.
        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(view.project_title_label->text(), t("project_library"));
        // Literal German texts, since comparing with t() alone would not notice a missing
        // translation.
        QCOMPARE(view.status_filter->itemText(0), QStringLiteral("Alle"));
        QCOMPARE(view.add_pdf_button->text(), QStringLiteral("PDF hinzufügen"));
        QCOMPARE(view.side_panel_tabs->tabText(0), t("bibliography"));
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        // Kept just for its address; the card is replaced below and must not be used afterwards.
        SourceCard* before = view.cards().value(0);
        I18n::instance().load(QStringLiteral("en"));
        QCOMPARE(view.status_filter->itemText(0), QStringLiteral("All"));
        QCOMPARE(view.search_input->placeholderText(), QStringLiteral("Search in project"));
        QCOMPARE(view.project_title_label->text(), QStringLiteral("Alpha"));
        // The cards take their texts once: a new language rebuilds them.
        QVERIFY(view.cards().value(0) != before);
    }

    // ---- Responsive layout ----

    // Each time a sheet is set on the side panel, every widget of its three tabs is styled again;
    // only a change between the wide and the narrow layout changes the sheets.
    void the_side_panel_is_restyled_only_when_its_layout_changes()
    {
        // 1600 px lies above the 1360 px limit, so the window starts in the wide layout.
        Hosted host(1600);
        ProjectView& view = *host.view;
        int restyled = 0;
        StyleChangeCounter counter(&restyled);
        // The panel stands in for the content of the tabs, where a new sheet on the side panel
        // would arrive.
        view.bibliography_panel->installEventFilter(&counter);

        // Three occasions that refresh the toolbar and the texts without changing the layout, none
        // of which may touch the sheets.
        view._update_toolbar_responsiveness(true);
        I18n::instance().load(QStringLiteral("de"));
        I18n::instance().load(QStringLiteral("en"));
        host.settle();
        QCOMPARE(restyled, 0);

        host.resize(1200);
        QVERIFY(view.is_narrow_layout());
        QVERIFY(restyled > 0);
        // This rule is found in the sheet of the narrow layout only, so it tells which of the two
        // is set.
        QVERIFY(view.side_panel_tabs->styleSheet().contains(QLatin1String("max-width")));
        // Counts afresh, so the way back is shown to restyle as well.
        restyled = 0;
        host.resize(1600);
        QVERIFY(!view.is_narrow_layout());
        QVERIFY(restyled > 0);
        QVERIFY(!view.side_panel_tabs->styleSheet().contains(QLatin1String("max-width")));
    }

    void side_panel_follows_the_window_width_and_the_users_choice()
    {
        // The limit lies at 1360 px; 1359 is the widest narrow window. There the panel starts
        // hidden and a button offers it.
        Hosted host(1359);
        ProjectView& view = *host.view;
        QVERIFY(view.is_narrow_layout());
        QVERIFY(view.side_panel_frame->isHidden());
        QVERIFY(view.side_panel_toggle_button->isVisible());
        QVERIFY(!view.side_panel_toggle_button->isChecked());
        QCOMPARE(view.side_panel_toggle_button->toolTip(), t("show_side_panel"));

        view.side_panel_toggle_button->click();
        host.settle();
        QVERIFY(view.side_panel_frame->isVisible());
        QCOMPARE(view.side_panel_frame->width(), 380);
        QVERIFY(view.side_panel_toggle_button->isChecked());
        QCOMPARE(view.side_panel_toggle_button->toolTip(), t("hide_side_panel"));
        // In the narrow layout the tabs share the full width of 380 px; in the wide one they keep
        // their own size.
        QTabBar* tabs = view.side_panel_tabs->tabBar();
        QVERIFY(tabs->expanding());
        // Each tab is 110 px of text room plus 8 px of padding on both sides; the spread over
        // the full width hands the spare pixels of the bar to the tabs.
        for (int i = 0; i < 3; ++i)
            QVERIFY2(tabs->tabRect(i).width() >= 126 && tabs->tabRect(i).width() <= 127, qPrintable(QString::number(tabs->tabRect(i).width())));
        // QRect::right() is the last pixel inside, so the width from the first to the last tab
        // needs the + 1. Three tabs of 126 px make 378, which leaves 2 px to spread.
        QVERIFY(tabs->tabRect(2).right() - tabs->tabRect(0).left() + 1 <= 380);

        // One pixel more and the panel always shows, at 520 px, so the button has no purpose and
        // goes away.
        host.resize(1360);
        QVERIFY(!view.is_narrow_layout());
        QCOMPARE(view.side_panel_frame->width(), 520);
        QVERIFY(view.side_panel_frame->isVisible());
        QVERIFY(view.side_panel_toggle_button->isHidden());
        QVERIFY(!tabs->expanding());

        // The user had opened the panel before the window grew, and that choice must hold after
        // the way back.
        host.resize(1359);
        QVERIFY(view.side_panel_frame->isVisible());
        QCOMPARE(view.side_panel_frame->width(), 380);
        view.side_panel_toggle_button->click();
        host.settle();
        QVERIFY(view.side_panel_frame->isHidden());
        // The choice is stored apart from the panel's visibility, which the wide layout overrides.
        QVERIFY(!view._side_panel_user_visible);
    }

    void toolbar_modes_follow_the_workspace_width_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("search_max");
        QTest::addColumn<bool>("text_and_badge");
        // The rows sit on both sides of each limit: 979 and 980 between ultra and narrow, 1179 and
        // 1180 between narrow and wide.
        QTest::newRow("979") << 979 << "ultra" << 420 << false;
        QTest::newRow("980") << 980 << "narrow" << 460 << true;
        QTest::newRow("1179") << 1179 << "narrow" << 460 << true;
        QTest::newRow("1180") << 1180 << "wide" << 560 << true;
    }

    void toolbar_modes_follow_the_workspace_width()
    {
        QFETCH(int, width);
        QFETCH(QString, mode);
        QFETCH(int, search_max);
        QFETCH(bool, text_and_badge);
        Hosted host(width);
        ProjectView& view = *host.view;
        // Makes sure that the window got the width it asked for; a smaller screen or a minimum
        // size would shift the mode.
        QCOMPARE(view.width(), width);
        QCOMPARE(view.toolbar_mode(), mode);
        QCOMPARE(view.search_field->maximumWidth(), search_max);
        QCOMPARE(view.semantic_search_button->text().isEmpty(), !text_and_badge);
        QCOMPARE(view.semantic_search_beta_badge->isVisible(), text_and_badge);
        // Without its text the button is a fixed square of 36 px; with it, the width depends on
        // the font and is checked as a range.
        if (!text_and_badge)
            QCOMPARE(view.semantic_search_button->width(), 36);
        else
            QVERIFY(view.semantic_search_button->width() >= 112 && view.semantic_search_button->width() <= 220);
        // The tooltip is the same in all modes, so the meaning remains when the text is gone.
        QCOMPARE(view.semantic_search_button->toolTip(), t("semantic_beta_accessible_label"));
        QCOMPARE(view.add_from_project_button->width(), 32);
        QVERIFY(view.add_from_project_button->text().isEmpty());
    }

    void results_panel_placement_data()
    {
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QRect>("expected");
        // 476 is the area less 12 px on each side.
        QTest::newRow("500x400") << QSize(500, 400) << QRect(12, 8, 476, 360);
        // A large area stops the growth at 840 by 720, and the panel is centred: (1000 - 840) / 2
        // = 80.
        QTest::newRow("1000x1100") << QSize(1000, 1100) << QRect(80, 8, 840, 720);
        // The width is 0.88 * 700 = 616. The height is cut to the area less 8 px above and below:
        // 300 - 16 = 284.
        QTest::newRow("short area") << QSize(700, 300) << QRect(42, 8, 616, 284);
        // The panel does not shrink below 280 by 180, even though it then reaches beyond the area;
        // x stays at 8 and does not turn negative.
        QTest::newRow("tiny area") << QSize(200, 100) << QRect(8, 8, 280, 180);
        // 0.88 * 640 = 563.2, cut to 563, and the rest is halved: (640 - 563) / 2 = 38.
        QTest::newRow("0.88 rule") << QSize(640, 600) << QRect(38, 8, 563, 420);
    }

    void results_panel_placement()
    {
        QFETCH(QSize, area);
        QFETCH(QRect, expected);
        // A static function of the two sizes, so the rules can be tested without a window.
        QCOMPARE(ProjectView::_search_panel_rect_for(area.width(), area.height()), expected);
    }

    void results_panel_stands_over_the_library_area()
    {
        Hosted host(1600, 1000);
        ProjectView& view = *host.view;
        // Takes the size the container really got; the rows above cover the arithmetic, so this
        // checks that the rule is applied to the right widget.
        const QRect expected = ProjectView::_search_panel_rect_for(view.library_container->width(),
                                                                   view.library_container->height());
        QCOMPARE(view.search_results_panel->geometry(), expected);
        // The rectangle counts from the container's corner, so it holds only while the container
        // is the parent.
        QCOMPARE(view.search_results_panel->parentWidget(), view.library_container);
    }

    void a_press_outside_the_search_hides_the_results_panel()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        Hosted host(1600);
        ProjectView& view = *host.view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        host.settle();
        // The panel is hidden before it is ever shown, which sends no hide event: its shadow
        // stood over the first card as a blurred grey bar until the next project switch.
        auto* shadow = view.library_container->findChild<QWidget*>(QStringLiteral("floatingPanelShadow"));
        QVERIFY(shadow);
        QVERIFY(view.search_results_panel->isHidden());
        // Checked before the panel was ever shown, as the shadow is a widget of its own and has to
        // follow the panel's state.
        QVERIFY(!shadow->isVisible());
        struct Case {
            const char* name;
            QWidget* target;
            // Whether the panel has to stay open after a press on the target.
            bool keeps;
        };
        const Case cases[] = {
            {"search input", view.search_input, true},
            {"results panel", view.search_results_panel, true},
            {"card", view.cards().value(0), false},
            {"side panel", view.side_panel_tabs->tabBar(), false},
        };
        for (const Case& c : cases) {
            // A missing card or a hidden target would make the case pass or fail for the wrong
            // reason, so both are ruled out by name.
            QVERIFY2(c.target && c.target->isVisible(), c.name);
            // Shown directly: the press filter is what is being tested, and no search has to run
            // for it.
            view.search_results_panel->show();
            view.search_results_panel->raise();
            QVERIFY(shadow->isVisible());
            // Sent to the target widget itself, so it arrives there even if the raised panel lies
            // above that spot.
            send_press(c.target, QPoint(6, 6));
            QApplication::processEvents();
            QVERIFY2(view.search_results_panel->isVisible() == c.keeps, c.name);
            QCOMPARE(shadow->isVisible(), c.keeps);
        }
    }

    void card_widths_follow_the_viewport_and_its_scroll_bar()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        for (int i = 0; i < 3; ++i)
            add_linked_source(a, QStringLiteral("Source %1").arg(i));
        Hosted host(1600, 900);
        ProjectView& view = *host.view;
        // Coming from the empty state, the first cards already get the width of the list they
        // go into, not that of a list that was never shown.
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        // Measured before anything has settled, so a card that starts with a wrong width and is
        // corrected later is caught.
        const int at_once = view.cards().value(0)->width();
        host.settle();
        const int viewport = view.scroll_area->viewport()->width();
        // The viewport less 24 px, held between 280 and 920. A viewport of 700 px gives 676, and
        // one of 1200 px stops at 920.
        const int expected_short = std::clamp(viewport - 24, 280, 920);
        QCOMPARE(at_once, expected_short);
        for (SourceCard* card : view.cards())
            QCOMPARE(card->width(), expected_short);
        // The tag bar stands above the cards and has to line up with them.
        QCOMPARE(view.tag_filter_bar->width(), expected_short);
        QVERIFY(expected_short <= 920);

        // Enough cards to overflow the viewport: the scroll bar's room is left free.
        for (int i = 3; i < 30; ++i)
            add_linked_source(a, QStringLiteral("Source %1").arg(i));
        host.resize(1200, 700);
        view.refresh_sources(false);
        QVERIFY(wait_for_sources(view));
        host.settle();
        // Computed from the frame's content and the bar's preferred width, not from the viewport,
        // so the expectation does not depend on whether the bar was already there when the cards
        // were measured. A content of 700 px with a bar of 14 gives 662.
        const int bar = view.scroll_area->verticalScrollBar()->sizeHint().width();
        const int contents = view.scroll_area->contentsRect().width();
        const int expected_long = std::clamp(contents - bar - 24, 280, 920);
        // Confirms that the list really overflows; otherwise the second half would test the first
        // case again.
        QVERIFY(view.scroll_area->verticalScrollBar()->isVisible());
        for (SourceCard* card : view.cards())
            QCOMPARE(card->width(), expected_long);
        QCOMPARE(view.tag_filter_bar->width(), expected_long);
        // The container must not be narrower than its cards, or they would be cut off.
        QVERIFY(view.cards_container->width() >= expected_long);
    }

    // A 1366 x 768 laptop: the workspace beside the 280 px project list of a 1364 px window, and of
    // a 1229 px one, with the side panel open. One crowded card (unreadable, pending, shared) must
    // neither shrink its own title nor, through the column width the cards share, anyone else's.
    void cards_keep_their_titles_readable_at_laptop_widths_data()
    {
        QTest::addColumn<int>("workspace_width");
        QTest::addColumn<bool>("side_panel");
        // The workspace is the window less the project list: 1364 - 280 = 1084. In the same way
        // 1229 gives 949 and 1920 gives 1640.
        QTest::newRow("1364 px window") << 1084 << false;
        QTest::newRow("1364 px window, side panel") << 1084 << true;
        QTest::newRow("1229 px window, side panel") << 949 << true;
        QTest::newRow("1920 px window, side panel") << 1640 << true;
    }

    void cards_keep_their_titles_readable_at_laptop_widths()
    {
        QFETCH(int, workspace_width);
        QFETCH(bool, side_panel);
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 b = make_project(QStringLiteral("Beta"));
        // Both titles are long enough to need the ellipsis in a narrow card.
        add_linked_source(a, QStringLiteral("The memoir clauses of the northern harbour ledgers"));
        add_linked_source(a, QStringLiteral("Beitragstitel (Untertitel) einer langen Abhandlung"));
        SourceFields crowded;
        crowded.file_path = QDir(get_paths().library_dir).filePath(QStringLiteral("introduction-to-harbour-archives-survey.pdf"));
        const qint64 crowded_id = add_source(crowded);
        // Takes the title away, so the card has to fall back on another name, and marks the file
        // as unreadable.
        insert_row(QStringLiteral("UPDATE sources SET title = NULL, unreadable = 1 WHERE id = ?"), {crowded_id});
        QVERIFY(LibraryManager::add_existing_source_to_project(a, crowded_id));
        // The link to a second project is what makes the source a shared one.
        QVERIFY(LibraryManager::add_existing_source_to_project(b, crowded_id));

        Hosted host(workspace_width, 740);
        ProjectView& view = *host.view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        // Clicks only if the panel is not yet as the row wants it. At 1640 px it shows by itself
        // and the button is hidden, so a click there would be impossible.
        if (side_panel != view.side_panel_frame->isVisible()) {
            QVERIFY(view.side_panel_toggle_button->isVisible());
            view.side_panel_toggle_button->click();
        }
        host.settle();
        QCOMPARE(view.side_panel_frame->isVisible(), side_panel);
        QCOMPARE(view.cards().size(), 3);
        for (SourceCard* card : view.cards()) {
            auto* title = card->findChild<QLabel*>(QStringLiteral("sourceTitleLabel"));
            const QString full = card->accessibleName();
            // The check below compares the first 30 characters, which is only a real demand if the
            // full title is longer.
            QVERIFY(full.size() > 30);
            // Settled: the shown text is what the label's final width holds, with an ellipsis.
            QTRY_VERIFY2(title->text() == full || (title->text().startsWith(full.left(30)) && title->text().endsWith(QChar(0x2026))),
                         qPrintable(QStringLiteral("%1 px: \"%2\"").arg(title->width()).arg(title->text())));
            // The shown text has to fit into the label as measured in its own font, so a title cut
            // off at the edge without an ellipsis fails as well.
            QVERIFY(QFontMetrics(title->font()).horizontalAdvance(title->text()) <= title->contentsRect().width());
        }
        QVERIFY(wait_for_sources(view));
        // The picture is for looking at; whether it could be saved does not decide the test.
        view.grab().save(capture_dir() + QStringLiteral("/laptop_cards_%1%2.png").arg(workspace_width).arg(side_panel ? "_panel" : ""));
    }

    void compact_cards_share_no_column_width()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        add_linked_source(a, QStringLiteral("River Trade"));
        // A narrow window with the side panel shown leaves the cards less than 380 px.
        Hosted host(760);
        ProjectView& view = *host.view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        // The panel takes 380 of the 760 px, and the margins bring the cards below the 380 px
        // named above.
        view.side_panel_toggle_button->click();
        host.settle();
        QVERIFY(view.cards().value(0)->width() < 380);
        for (SourceCard* card : view.cards()) {
            QCOMPARE(card->layout_mode(), SourceCard::Layout::Compact);
            // A compact card has no right-hand column, so it reports 0 and can't widen the column
            // the desktop cards share.
            QCOMPARE(card->desktop_right_column_width_hint(), 0);
        }

        host.resize(1600);
        // Loads again at the new width before the layout modes are read.
        view.refresh_sources(false);
        QVERIFY(wait_for_sources(view));
        host.settle();
        QList<int> hints;
        for (SourceCard* card : view.cards()) {
            QCOMPARE(card->layout_mode(), SourceCard::Layout::Desktop);
            hints << card->desktop_right_column_width_hint();
        }
        QVERIFY(hints.value(0) >= 188);
    }

    // A refresh replaces only the cards whose source changed: an index job's start and end
    // rebuild its own card, a keystroke in the search field only shows and hides cards, and
    // refreshes asked for in one turn of the event loop reload once.
    void refreshes_rebuild_only_the_cards_that_changed()
    {
        // Indexes left in memory or on disk by earlier tests could make sources count as
        // searchable, and the number of jobs expected below would be wrong.
        SearchEngine::clear_exact_search_memory_caches();
        QDir(get_paths().index_dir).removeRecursively();
        WorkspaceFixtureOptions options;
        options.sources = 8;
        // Half of the 8 sources start without an index, which gives the 4 jobs counted below.
        options.unindexed_share = 0.5;
        const WorkspaceFixture fixture = make_workspace_project(options);
        Hosted host(1600);
        ProjectView& view = *host.view;
        // The history must be the visible tab, because a hidden one puts its reloads off and the
        // counts at the end would stay at zero.
        view.side_panel_tabs->setCurrentWidget(view.citation_history_panel);
        view.set_project(project(fixture.project_id));
        QVERIFY(wait_for_sources(view));
        // The check is called by hand further down; the timer must not start it in between.
        view._deferred_index_timer->stop();
        QTRY_COMPARE(view.cards().size(), 8);
        // Counts every card built since the view was created, so it shows needless rebuilding that
        // the number of cards can't show.
        QCOMPARE(view._card_constructions, 8);
        // Guarded: a replacement card can be allocated where a deleted one was.
        QHash<qint64, QPointer<SourceCard>> first_cards;
        for (SourceCard* card : view.cards())
            first_cards.insert(card->source_id(), card);

        view._run_deferred_index_check();
        QCOMPARE(view._pending_index_jobs, 4);
        QTRY_VERIFY_WITH_TIMEOUT(workspace_idle(view), 20000);
        // A job's start and end rebuild its card at most once each; a start whose rebuild waited
        // for a later turn until the end came is folded into one.
        QVERIFY2(view._card_constructions >= 8 + 4 && view._card_constructions <= 8 + 2 * 4,
                 qPrintable(QString::number(view._card_constructions)));
        for (SourceCard* card : view.cards()) {
            // The indexed half kept its cards; each job's card was replaced.
            const bool indexed_before = fixture.source_ids.indexOf(card->source_id()) < 4;
            QCOMPARE(first_cards.value(card->source_id()).data() == card, indexed_before);
        }
        // The records behind the cards have to be up to date too, since they are what the next
        // card is built from.
        for (const SourceCardRecord& record : view._all_sources)
            QVERIFY(record.searchable);

        // Plain pointers are enough from here on, as none of these cards may be replaced any more.
        const QList<SourceCard*> indexed_cards = view.cards();
        const qint64 built = view._card_constructions;
        // Typed key by key, with one term that should match nothing, so the list also goes through
        // the empty state and back.
        for (const QString& term : {QStringLiteral("ledgers"), QStringLiteral("tolls 3"), QStringLiteral("nothing like it")}) {
            view.search_input->clear();
            QTest::keyClicks(view.search_input, term);
            // The expected number comes from the page's own matching rule; what is tested is that
            // the cards follow it.
            const auto expected = std::count_if(view._all_sources.begin(), view._all_sources.end(),
                                                [&](const SourceCardRecord& record) {
                                                    return ProjectView::_source_matches_search(record, term);
                                                });
            QTRY_COMPARE(view.cards().size(), static_cast<qsizetype>(expected));
        }
        view.search_input->clear();
        QTRY_COMPARE(view.cards().size(), indexed_cards.size());
        QCOMPARE(view._card_constructions, built);
        // The same widgets in the same order: after the search the cards have been shown again,
        // not built again.
        QVERIFY(view.cards() == indexed_cards);
        QCOMPARE(view._card_constructions, built);

        const qint64 reloads = view.citation_history_panel->reload_count;
        const qint64 loads = view._source_loads_started;
        // Scheduled refreshes of one turn are merged before the load starts, so five of them make
        // a single load.
        for (int i = 0; i < 5; ++i)
            view.schedule_sources_refresh(false);
        QVERIFY(wait_for_sources(view));
        // The history reloads once the refresh has landed, a turn or more later.
        QTRY_COMPARE(view.citation_history_panel->reload_count - reloads, 1);
        Hosted::settle();
        // Checked again after settling, as a second reload would arrive late.
        QCOMPARE(view.citation_history_panel->reload_count - reloads, 1);
        QCOMPARE(view._source_loads_started - loads, 1);
        QCOMPARE(view._card_constructions, built);
        view.shutdown_workers();
    }

    // The rows of a project are read on a worker: a switch returns before any row is there and
    // shows the loading state, never the previous project's cards or the empty state; a load of a
    // project switched away from is dropped when it arrives; refreshes asked for while a load runs
    // join one more load after it.
    void sources_load_on_a_worker_and_only_the_latest_project_is_applied()
    {
        WorkspaceFixtureOptions options;
        options.name = QStringLiteral("Harbour");
        // 60 sources against 3 in the other project: the numbers differ enough to show at once
        // whose rows were applied.
        options.sources = 60;
        options.unindexed_share = 0.0;
        const WorkspaceFixture harbour = make_workspace_project(options);
        options.name = QStringLiteral("River");
        options.sources = 3;
        const WorkspaceFixture river = make_workspace_project(options);
        Hosted host(1400, 700);
        ProjectView& view = *host.view;

        view.set_project(project(river.project_id));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.cards().size(), 3);
        const qint64 loads = view._source_loads_started;

        view.set_project(project(harbour.project_id));
        // The checks up to the thread's own run without a turn of the event loop, so they see the
        // state right after the switch, before a result can be applied.
        QVERIFY(view.sources_loading());
        QVERIFY(view._all_sources.empty());
        QVERIFY(view.cards().isEmpty());
        // "No sources" would be a false statement while the answer is still on its way.
        QVERIFY(view.empty_state->isHidden());
        QCOMPARE(view.project_summary_label->full_text(), t("loading_sources"));
        QCOMPARE(view._source_load_threads.size(), 1);
        QVERIFY(view._source_load_threads.first() != QThread::currentThread());

        // Switched back before the harbour's rows are there: they never show.
        view.set_project(project(river.project_id));
        QVERIFY(wait_for_sources(view));
        // Waits until the abandoned load has ended as well; before that, its late result could
        // still turn up after the checks.
        QTRY_VERIFY(view.running_workers().isEmpty());
        Hosted::settle();
        // One load for the harbour and one for the river: switching back does not reuse the
        // earlier rows.
        QCOMPARE(view._source_loads_started - loads, 2);
        QCOMPARE(view._all_sources.size(), std::size_t(3));
        QCOMPARE(view.cards().size(), 3);
        for (const SourceCardRecord& record : view._all_sources)
            QVERIFY(river.source_ids.contains(record.source.source.id));
        QVERIFY(view.project_summary_label->full_text().startsWith(QStringLiteral("3 ")));

        // Five requests in one turn while nothing loads: one load now, one after it.
        const qint64 before_burst = view._source_loads_started;
        // Unlike schedule_sources_refresh(), this call starts loading immediately. The first
        // request runs, and the other four wait and share one load after it, since the running one
        // may have read the rows before they were asked for.
        for (int i = 0; i < 5; ++i)
            view.refresh_sources(false);
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view._source_loads_started - before_burst, 2);
        QCOMPARE(view.cards().size(), 3);
        view.shutdown_workers();
    }

    // A shown page lists cards only down to a view's height below what is visible, in order; the
    // rest are built as the list is scrolled, and a filter over the whole project still finds
    // sources whose cards were never built.
    void a_long_list_holds_only_the_cards_within_reach()
    {
        WorkspaceFixtureOptions options;
        // Far more than the view can show, so the limit on built cards has something to hold back.
        options.sources = 120;
        options.unindexed_share = 0.0;
        const WorkspaceFixture fixture = make_workspace_project(options);
        Hosted host(1400, 700);
        ProjectView& view = *host.view;
        view.set_project(project(fixture.project_id));
        QVERIFY(wait_for_sources(view));
        // The visible part may be built over several turns, unpainted; once the load counts as
        // done it is all there and the list paints again.
        QVERIFY2(view.cards().size() >= view._card_rows_in_view(), qPrintable(QString::number(view.cards().size())));
        QVERIFY(view.cards_container->updatesEnabled());
        // The index check could refresh cards in the middle of the counting.
        view._deferred_index_timer->stop();
        // The cards below the visible part are added by this timer; once it rests, the list has
        // reached its resting length.
        QTRY_VERIFY(!view._card_build_timer->isActive());
        const qsizetype listed = view.cards().size();
        // The exact number depends on font and card height, hence a range well below the 120
        // sources.
        QVERIFY2(listed >= 8 && listed < 60, qPrintable(QString::number(listed)));
        QCOMPARE(view._card_constructions, listed);
        // Compares the cards with the beginning of the source list. It holds only without a
        // filter, because positions in both lists have to agree.
        const auto in_order = [&view] {
            const QList<SourceCard*> shown = view.cards();
            for (qsizetype i = 0; i < shown.size(); ++i) {
                if (shown[i]->source_id() != view._all_sources[static_cast<std::size_t>(i)].source.source.id)
                    return false;
            }
            return true;
        };
        QVERIFY(in_order());

        // Scrolling to the end, again and again, reaches every source.
        QScrollBar* bar = view.scroll_area->verticalScrollBar();
        // The maximum grows with each batch of new cards, so the jump to the end is repeated in
        // every attempt.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     bar->setValue(bar->maximum());
                                     return view.cards().size() == 120;
                                 }()),
                                 30000);
        QVERIFY(in_order());
        // 120 constructions for 120 sources: scrolling has added cards and has not rebuilt any.
        QCOMPARE(view._card_constructions, 120);

        // A filter lists the sources it lets through from the top, in order, built or not.
        bar->setValue(0);
        // Taken from the last source, which lies far beyond the cards of a freshly opened list.
        const QString term = view._all_sources.back().source.source.title.value_or(QString());
        QVERIFY(!term.isEmpty());
        QList<qint64> expected;
        for (const SourceCardRecord& record : view._all_sources) {
            // The matching rule is given the term in lower case here, while the field below gets
            // it as written, so the page has to lower it itself.
            if (ProjectView::_source_matches_search(record, term.toLower()))
                expected << record.source.source.id;
        }
        QVERIFY(!expected.isEmpty() && expected.size() < 120);
        view.search_input->setText(term);
        // The filter is applied after a delay. The first card is part of the condition, because a
        // short list alone might still be an intermediate state.
        QTRY_VERIFY(!view.cards().isEmpty() && view.cards().size() < 120 && !view._card_build_timer->isActive()
                    && view.cards().first()->source_id() == expected.first());
        const QList<SourceCard*> filtered = view.cards();
        // A filtered list is also built only as far as it is within reach, so it may end before
        // the last match, but not with fewer than 8 cards unless that is all there are.
        QVERIFY(filtered.size() <= expected.size());
        QVERIFY(filtered.size() == expected.size() || filtered.size() >= 8);
        for (qsizetype i = 0; i < filtered.size(); ++i)
            QCOMPARE(filtered[i]->source_id(), expected[i]);
        view.search_input->clear();
        QTRY_VERIFY(view.cards().size() >= 8 && !view._card_build_timer->isActive());
        // Without the filter the list is short again and not 120 cards long, even though all of
        // them have been built.
        QVERIFY(view.cards().size() < 120);
        QVERIFY(in_order());
        // The built cards are kept while they are not listed and come back without a new
        // construction.
        QCOMPARE(view._card_constructions, 120);
        view.shutdown_workers();
    }

    // A refresh that replaces a card or the tag chips while a menu opened from one of them runs
    // waits until the menu has closed, then happens.
    void a_refresh_during_a_card_or_chip_menu_waits_for_it_data()
    {
        // The three menus open from different widgets: two from the card and one from the chip.
        QTest::addColumn<QString>("menu");
        QTest::newRow("card context menu") << QStringLiteral("context");
        QTest::newRow("reading status menu") << QStringLiteral("status");
        QTest::newRow("tag chip menu") << QStringLiteral("chip");
    }
    // The menu blocks the call that opens it, and the widget it came from is still in use when
    // that call returns. Deleting the widget meanwhile would leave the returning code with a dead
    // object.
    void a_refresh_during_a_card_or_chip_menu_waits_for_it()
    {
        QFETCH(QString, menu);
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 ledgers = add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        add_linked_source(a, QStringLiteral("River Trade"));
        execute_and_commit(QStringLiteral("UPDATE project_sources SET tags = '[\"ports\"]' WHERE source_id = ?"), {ledgers});
        Hosted host(1600);
        ProjectView& view = *host.view;
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.tag_filter_chips().size(), 1);
        // The source linked first stands last. Guarded pointers tell later whether card and chip
        // are still alive.
        QPointer<SourceCard> card = view.cards().last();
        QCOMPARE(card->accessibleName(), QStringLiteral("Harbour Ledgers"));
        QPointer<QPushButton> chip = view.tag_filter_chips().first();

        bool survived = false;
        inside_next_menu([&] {
            // A new title forces a new card and a second tag forces new chips, so a refresh has
            // reason to replace both widgets.
            execute_and_commit(QStringLiteral("UPDATE sources SET title = 'Tidal Records' WHERE id = ?"), {ledgers});
            execute_and_commit(QStringLiteral("UPDATE project_sources SET tags = '[\"ports\", \"quays\"]' WHERE source_id = ?"),
                               {ledgers});
            // Both ways to a refresh are tried while the menu is open, the immediate one and the
            // scheduled one.
            view.refresh_sources(false);
            QVERIFY(wait_for_sources(view));
            view.schedule_sources_refresh(false);
            for (int i = 0; i < 5; ++i) {
                // Qt holds back deferred deletions made inside a nested loop until that loop is
                // left. Sending them by hand makes a deletion that was requested too early happen
                // here, where the test can see it.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                QCoreApplication::processEvents();
            }
            // Recorded inside the menu's loop and checked outside, since a failed QVERIFY in here
            // would leave the lambda alone and not the test.
            survived = card && chip;
        });
        // Each branch returns only after inside_next_menu() has run its body and closed the menu.
        if (menu == QLatin1String("context")) {
            card->_show_context_menu(card->mapToGlobal(QPoint(8, 8)));
        } else if (menu == QLatin1String("status")) {
            card->findChild<QPushButton*>(QStringLiteral("statusBadgeButton"))->click();
        } else {
            Q_EMIT chip->customContextMenuRequested(QPoint(2, 2));
        }
        QVERIFY(survived);
        // With the menu closed, the postponed refresh has to happen without being asked for again.
        QTRY_COMPARE(card_titles(view), (QStringList{QStringLiteral("River Trade"), QStringLiteral("Tidal Records")}));
        QTRY_COMPARE(view.tag_filter_chips().size(), 2);
        QTRY_VERIFY(!card);
        QTRY_VERIFY(!chip);
        // A depth left above zero would hold back every later refresh.
        QCOMPARE(view._popup_depth, 0);
    }

    // A copy reloads the history once, keeping the cards of the citations it had; while the
    // history is a hidden tab it reloads once it is shown.
    void the_history_reloads_once_per_copy_and_only_when_shown()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 source = add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        // Stores a citation in the way a copy does but tells no panel about it. The test can then
        // send the notice itself and count what follows.
        const auto copy = [&](const QString& text) {
            PendingCitationCopy pending;
            pending.copied_text = text;
            pending.project_id = a;
            pending.source_id = source;
            const StoredCitationCopy stored = store_citation_copy(DatabaseManager::connect(), pending, LocatorInput(3));
            if (stored.outcome != StoredCitationCopy::Outcome::Stored)
                qFatal("copy not stored");
            return stored.citation_id;
        };
        copy(QStringLiteral("First."));
        Hosted host(1600);
        ProjectView& view = *host.view;
        CitationHistoryPanel* history = view.citation_history_panel;
        // Makes the history the visible tab, so that it loads at once.
        view.side_panel_tabs->setCurrentWidget(history);
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        Hosted::settle();
        QPointer<CitationCard> first = history->cards().value(0);
        // The card of the first citation has to exist before the test can claim that it was kept.
        QVERIFY(first);

        qint64 reloads = history->reload_count;
        const qint64 second = copy(QStringLiteral("Second."));
        view.handle_citation_added(a, source, second);
        Hosted::settle();
        QCOMPARE(history->reload_count - reloads, 1);
        QCOMPARE(history->cards().size(), 2);
        // The newest citation stands at the top.
        QCOMPARE(history->cards().at(0)->citation_id, second);
        // The same widget as before the reload, moved down by one place.
        QCOMPARE(history->cards().at(1), first.data());

        view.side_panel_tabs->setCurrentWidget(view.project_notes_panel);
        reloads = history->reload_count;
        // Two reasons to reload arrive while the tab is hidden: the notice about the copy and an
        // explicit refresh.
        const qint64 third = copy(QStringLiteral("Third."));
        view.handle_citation_added(a, source, third);
        view.refresh_citations();
        Hosted::settle();
        QCOMPARE(history->reload_count - reloads, 0);
        view.side_panel_tabs->setCurrentWidget(history);
        Hosted::settle();
        // Showing the tab makes up for both with one reload.
        QCOMPARE(history->reload_count - reloads, 1);
        QCOMPARE(history->cards().at(0)->citation_id, third);
    }

    // Switching project loads the new project's history once and never the old one's again.
    void a_project_switch_loads_only_the_new_history()
    {
        const qint64 a = make_project(QStringLiteral("Alpha"));
        const qint64 b = make_project(QStringLiteral("Beta"));
        add_linked_source(a, QStringLiteral("Harbour Ledgers"));
        add_linked_source(b, QStringLiteral("River Trade"));
        Hosted host(1600);
        ProjectView& view = *host.view;
        // With the history visible, a reload for either project would happen and be counted right
        // away.
        view.side_panel_tabs->setCurrentWidget(view.citation_history_panel);
        view.set_project(project(a));
        QVERIFY(wait_for_sources(view));
        Hosted::settle();
        const qint64 reloads = view.citation_history_panel->reload_count;
        view.set_project(project(b));
        QVERIFY(wait_for_sources(view));
        Hosted::settle();
        // A second count would mean that the old project's history was loaded again during the
        // switch.
        QCOMPARE(view.citation_history_panel->reload_count - reloads, 1);
    }

    // Produces pictures of the main layouts with cards in as many states as possible. It fails
    // only if a project does not load or a picture can't be saved.
    void capture_gallery()
    {
        const qint64 a = make_project(QStringLiteral("Maritime trade in the Baltic"));
        const qint64 other = make_project(QStringLiteral("Ports"));
        const qint64 ledgers = add_linked_source(a, QStringLiteral("HARBOUR LEDGERS OF THE NORTHERN PORTS: TRADE, TIDES AND TOLLS, 1650–1720"));
        // The second project makes the card show that its source is shared.
        LibraryManager::add_existing_source_to_project(other, ledgers);
        // An empty title shows how a card looks when there is none to display.
        const qint64 scan = add_linked_source(a, QString());
        const qint64 unreadable = add_linked_source(a, QStringLiteral("Customs Registers of Riga"));
        add_linked_source(a, QStringLiteral("River Trade"));
        execute_and_commit(QStringLiteral("UPDATE sources SET ocr_required = 1 WHERE id IN (?, ?, ?)"), {ledgers, scan, unreadable});
        execute_and_commit(QStringLiteral("UPDATE sources SET unreadable = 1 WHERE id = ?"), {unreadable});
        // Five tags on one source fill both the card and the tag bar.
        execute_and_commit(QStringLiteral("UPDATE project_sources SET tags = ?, reading_status = 'reading' WHERE source_id = ?"),
                           {QStringLiteral(R"(["history", "trade", "ports", "tolls", "tides"])"), ledgers});
        execute_and_commit(QStringLiteral("UPDATE project_sources SET reading_status = 'done' WHERE source_id = ?"), {unreadable});
        struct Shot {
            int width;
            const char* name;
            // Whether the side panel is opened with its button. It is set only for widths below
            // 1360 px, where the panel starts hidden and the button exists.
            bool toggle;
        };
        for (const Shot& shot : {Shot{1600, "workspace_1600_wide.png", false},
                                 Shot{1300, "workspace_1300_narrow_toggle_on.png", true},
                                 Shot{940, "workspace_940_ultra.png", false},
                                 Shot{760, "workspace_760_compact_cards_toggle_on.png", true}}) {
            // A new window for each picture, so that a panel opened for one does not stay open in
            // the next.
            Hosted host(shot.width, 900);
            host.view->set_project(project(a));
            QVERIFY(wait_for_sources(*host.view));
            if (shot.toggle)
                host.view->side_panel_toggle_button->click();
            host.settle();
            QVERIFY(host.window.grab().save(capture_dir() + QLatin1Char('/') + QString::fromLatin1(shot.name)));
        }
    }
};

// Written out where other tests use QTEST_MAIN, because the storage root and the screens have to
// be in place before the application object is created.
int main(int argc, char** argv)
{
    // Declared first and therefore destroyed last, after the application and the test object that
    // work with its files.
    TemporaryStorageRoot storage;
    // The screen is larger than the windows of these tests, the widest being 1640 px, so their
    // sizes are not cut to fit it.
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestProjectView test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_view.moc"
