/*
 * Runs the workspace's import path on a real database: dropped files are imported on threads, each
 * new source is announced and looked up, and the results queue up as metadata dialogs. Most tests
 * use a Workspace that records those dialogs instead of opening them, drop files on it and poll
 * idle() until every stage has come to rest. Others call single steps directly, to test shutdown,
 * dialog order or card actions. Database, library folder, lookup endpoints and title suggester are
 * shared by the whole process, so init() empties the first two before each test and
 * cleanupTestCase() resets the others.
 */
#include "core/citation_test_db.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "fixtures/core/hint_pdfs.h"
#include "support/temp_storage.h"
#include "ui/components/metadata_confirm_dialog.h"
#include "ui/components/source_card.h"
#include "ui/components/title_translation_guard.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/project_import_pipeline.h"
#include "ui/pages/project_import_workers.h"
#include "ui/pages/project_view.h"
#include "ui/modal_answerer.h"
#include "ui/theme.h"
#include "ui/workspace_sources_wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

using namespace velmoran;
using namespace velmoran::test;
using json::Json;

namespace {

QString key_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

ProjectRecord project_record(qint64 id)
{
    return ProjectManager::get_project(id).value();
}

// Where the captures of the dialogs go when the run asks for them.
QString shots_dir()
{
    // An unset variable reads as an empty string, which callers take as "no captures". A folder
    // that is named but does not exist yet is created.
    const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
    if (!dir.isEmpty())
        QDir().mkpath(dir);
    return dir;
}

// Does nothing without a capture folder, so tests can call it unconditionally. The result of
// save() is not checked, so a failed write does not fail a test.
void capture(QWidget* widget, const QString& name)
{
    const QString dir = shots_dir();
    if (!dir.isEmpty())
        widget->grab().save(QDir(dir).filePath(name));
}

// The workspace in a shown window, with its metadata dialogs recorded instead of run.
struct Workspace {
    // Owns the view as a child widget. Members are destroyed in reverse order, so the recorded
    // dialogs go before the window and the view inside it.
    QWidget window;
    ProjectView* view = nullptr;
    QList<ProjectImportPipeline::MetadataDialogEntry> dialogs;

    // Pass false to keep the real dialogs. The test must then close them itself, because nothing
    // else answers them.
    explicit Workspace(bool record_dialogs = true)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(1280, 860);
        window.show();
        if (record_dialogs) {
            // Stands in for the modal dialogs, which would block the test until someone answered.
            // The lambda holds this, so a Workspace must stay where it was built.
            view->_import_pipeline->set_dialog_runner([this](const ProjectImportPipeline::MetadataDialogEntry& entry,
                                                             QWidget*, std::optional<qint64>, const QString&,
                                                             const QString&) {
                dialogs << entry;
                return false;
            });
        }
    }

    // Stops the workers while the view and the recorded list still exist. Tests that shut down
    // themselves reach this as a second call.
    ~Workspace() { view->shutdown_workers(); }

    // True only when every stage is at rest: file import, lookups, dialog queue, open dialog, both
    // thread lists and the reload of the sources. Work moves from one stage to the next, so a
    // single empty stage proves nothing.
    bool idle() const
    {
        const ProjectImportPipeline& pipeline = *view->_import_pipeline;
        return !pipeline._file_import_active && pipeline._pending_metadata_jobs == 0 && !pipeline._metadata_dialog_active
               && pipeline._metadata_dialog_queue.isEmpty() && view->_import_threads.isEmpty()
               && view->_processing_threads.isEmpty() && !view->sources_loading();
    }

    // Plays a drag from outside: the enter event comes first, then the drop, as in a real drag.
    // The paths are passed on unchecked, so a test may name a file that does not exist.
    void drop(const QStringList& paths)
    {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls << QUrl::fromLocalFile(path);
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers at once and does not take the event over, so the events and the mime
        // data can live on the stack.
        QApplication::sendEvent(view, &enter);
        QDropEvent event(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &event);
    }
};

} // namespace

class TestProjectViewImport : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the input files, apart from the library folder that init() empties, so the papers
    // survive from test to test.
    QTemporaryDir _dir;
    QStringList _papers;

private Q_SLOTS:
    // Prepares what all tests share. If a check fails here, QtTest runs none of the test
    // functions.
    void initTestCase()
    {
        QVERIFY(_root.isValid() && _dir.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // The lookup addresses point at the local machine, so no public service supplies metadata
        // and the imported papers end at the manual form.
        SourceProcessingThread::set_lookup_endpoints(MetadataLookupEndpoints{
            QStringLiteral("https://127.0.0.1:1/c"), QStringLiteral("https://127.0.0.1:1/o"),
            QStringLiteral("https://127.0.0.1:1/d/"), QString()});
        // Returns no suggestion, so no title translation is offered. Like the endpoints, this is a
        // static setting that outlives any one test.
        _TitleTranslationWorker::set_suggester(
            [](const QString&, const QString&, const QString&, const std::function<bool()>&) { return std::nullopt; });
        for (int i = 0; i < 3; ++i) {
            // The part number gives each paper its own text, so the three do not count as
            // duplicates of one another. The large first line is the title that the import guesses
            // from the page.
            const QString path = make_hint_pdf(_dir.path(), QStringLiteral("paper%1.pdf").arg(i),
                                               {{{{QStringLiteral("Tidal records of the northern harbours, part %1").arg(i), 18},
                                                  {QStringLiteral("Ines Berg and Ahmet Yilmaz")}}}});
            QVERIFY(!path.isEmpty());
            _papers << path;
        }
    }

    void init()
    {
        reset_citation_database();
        // removeRecursively deletes the folder itself as well, so it is created again. Leftover
        // files would spoil the checks on what the library holds.
        QDir(get_paths().library_dir).removeRecursively();
        QDir().mkpath(get_paths().library_dir);
    }

    void cleanupTestCase()
    {
        SourceProcessingThread::set_lookup_endpoints(std::nullopt);
        _TitleTranslationWorker::set_suggester({});
        // The updater's workers use the database, so they have to stop before it is removed.
        CitationUpdater::instance().shutdown_workers();
        remove_database();
    }

    void drops_on_the_workspace_are_imported_and_looked_up()
    {
        Workspace workspace;
        const qint64 a = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"));
        workspace.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*workspace.view));
        QSignalSpy added(workspace.view, &ProjectView::source_added);
        QSignalSpy changed(workspace.view, &ProjectView::library_changed);
        // notes.txt is never created: its name alone must be enough to leave it out.
        workspace.drop({_papers[0], _dir.filePath(QStringLiteral("notes.txt")), _papers[1]});
        // Read before the event loop runs again, so both PDFs are still waiting while the text
        // file is already gone.
        QCOMPARE(workspace.view->_import_pipeline->_pending_file_imports.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(workspace.idle(), 30000);
        QCOMPARE(added.count(), 2);
        QCOMPARE(changed.count(), 3);
        QCOMPARE(workspace.view->cards().size(), 2);
        // Both untitled papers went through the lookup to the manual form, with the PDF's guesses.
        QCOMPARE(workspace.dialogs.size(), 2);
        for (const auto& entry : std::as_const(workspace.dialogs)) {
            QCOMPARE(entry.kind, QStringLiteral("manual"));
            // A missing title falls back to an empty string, so the check fails cleanly instead of
            // throwing.
            QVERIFY(QString::fromStdString(entry.proposal.value("title", std::string())).startsWith("Tidal records"));
        }
    }

    // A text file renamed .pdf is refused by name, with nothing stored; the real PDF beside it is
    // imported as usual.
    void a_file_that_is_no_pdf_is_refused_by_name()
    {
        Workspace workspace;
        const qint64 a = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"));
        workspace.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*workspace.view));
        const QString renamed = _dir.filePath(QStringLiteral("notes-renamed.pdf"));
        QFile text(renamed);
        QVERIFY(text.open(QIODevice::WriteOnly));
        // The content has no PDF header while the name ends in .pdf, so the check by name lets the
        // file through and the refusal has to come from its content.
        text.write("Meeting notes\n- reread chapter two\n");
        text.close();
        QSignalSpy added(workspace.view, &ProjectView::source_added);
        workspace.drop({renamed, _papers[2]});
        QTRY_VERIFY_WITH_TIMEOUT(workspace.idle(), 30000);
        // Only the real paper may be announced. The refused file must not stop the one queued
        // behind it.
        QCOMPARE(added.count(), 1);
        QCOMPARE(workspace.view->cards().size(), 1);
        const QString toast = workspace.view->_toast_notification->body_label()->text();
        // The message must give both the file and the reason, so that after a drop of several
        // files the user knows which one was refused.
        QVERIFY2(toast.contains(QStringLiteral("notes-renamed.pdf")) && toast.contains(I18n::instance().t(QStringLiteral("not_a_pdf_file"))),
                 qPrintable(toast));
        QVERIFY(!QFile::exists(QDir(get_paths().library_dir).filePath(QStringLiteral("notes-renamed.pdf"))));
    }

    // The click on the add button closes the results panel; a query that matches no card's record
    // then left the page blank after the import. A one-letter query cannot be searched: it is cleared.
    void an_import_under_a_standing_query_shows_what_the_box_asks_for_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("panel_shown");
        QTest::addColumn<QString>("text_after");
        QTest::newRow("searchable query runs again") << QStringLiteral("zebra") << true << QStringLiteral("zebra");
        QTest::newRow("one letter is cleared") << QStringLiteral("q") << false << QString();
    }

    void an_import_under_a_standing_query_shows_what_the_box_asks_for()
    {
        QFETCH(QString, query);
        QFETCH(bool, panel_shown);
        QFETCH(QString, text_after);
        Workspace workspace;
        const qint64 a = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"));
        // Imported directly, before the view loads, so the page has a card for the query to hide
        // and no form opens for it.
        LibraryManager::import_source_to_project_without_dialog(a, _papers[0]);
        workspace.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*workspace.view));
        workspace.view->search_input->setText(query);
        QVERIFY(wait_for_sources(*workspace.view));
        // Neither "zebra" nor "q" is found in the card's record, so in both rows the page loses
        // its only card.
        QTRY_VERIFY(workspace.view->cards().isEmpty());
        // Only the longer query opens the results panel. With one letter there is nothing to wait
        // for.
        if (panel_shown)
            QTRY_VERIFY(workspace.view->search_results_panel->isVisible());
        // A press on the page outside the panel closes it, which puts the view in the state the
        // import has to recover from.
        QTest::mousePress(workspace.view->project_title_label, Qt::LeftButton);
        QTest::mouseRelease(workspace.view->project_title_label, Qt::LeftButton);
        QVERIFY(workspace.view->search_results_panel->isHidden());
        workspace.drop({_papers[1]});
        QTRY_VERIFY_WITH_TIMEOUT(workspace.idle(), 30000);
        // The searchable query must still be in the box, while the single letter must be gone,
        // since it would go on hiding the cards.
        QCOMPARE(workspace.view->search_input->text(), text_after);
        if (panel_shown) {
            QTRY_VERIFY(workspace.view->search_results_panel->isVisible());
            // The panel being visible is not enough: its status line must have text too.
            QTRY_VERIFY(!workspace.view->search_results_status->text().isEmpty());
            // The metadata form the import opens is another window: pressing in it keeps them.
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            // The workspace takes the left half of the screen and the form sits in the right half,
            // so they cannot overlap. On a screen 800 wide the window ends at 400 and the form
            // spans 500 to 700.
            workspace.window.setGeometry(screen.x(), screen.y(), screen.width() / 2, screen.height());
            QWidget form;
            form.setGeometry(screen.x() + screen.width() * 3 / 4 - 100, screen.y() + 20, 200, 100);
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            // Confirms that the form really is the widget at this point, or the press below would
            // prove nothing about another window.
            QCOMPARE(QApplication::widgetAt(form.mapToGlobal(QPoint(20, 20))), &form);
            QTest::mousePress(&form, Qt::LeftButton, {}, QPoint(20, 20));
            QTest::mouseRelease(&form, Qt::LeftButton, {}, QPoint(20, 20));
            QVERIFY(workspace.view->search_results_panel->isVisible());
        } else {
            // With the box cleared both cards show: the one imported beforehand and the one just
            // dropped.
            QTRY_COMPARE(workspace.view->cards().size(), 2);
        }
    }

    // Emits the card's signals by hand, as its controls would, and checks what reaches the
    // database and the listeners.
    void card_actions_reach_the_workspace()
    {
        Workspace workspace;
        const qint64 a = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"));
        const ImportResult imported = LibraryManager::import_source_to_project_without_dialog(a, _papers[0]);
        workspace.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*workspace.view));
        QCOMPARE(workspace.view->cards().size(), 1);
        QSignalSpy changed(workspace.view, &ProjectView::library_changed);
        // The status signal carries the id of the link between project and source, while
        // remove_requested below carries the source's own id. The two must not be mixed up.
        const qint64 link = LibraryManager::get_project_source(a, imported.source_id)->id;
        // "Foo" is no known status, so the stored value has to stay "unread". library_changed is
        // still sent once.
        Q_EMIT workspace.view->cards().first()->reading_status_changed(link, QStringLiteral("Foo"));
        QCOMPARE(LibraryManager::get_project_source(a, imported.source_id)->reading_status, QStringLiteral("unread"));
        QCOMPARE(changed.count(), 1);
        // Must exist before the signal is sent: the removal asks a modal question inside the emit,
        // and nothing after that line runs until it is answered.
        velmoran::test::ModalAnswerer answerer({I18n::instance().t(QStringLiteral("remove_from_project"))});
        Q_EMIT workspace.view->cards().first()->remove_requested(imported.source_id);
        QTRY_VERIFY(workspace.view->cards().isEmpty());
        QCOMPARE(answerer.answered(), 1);
        // No other project holds this source, so removing it from the project deletes the source
        // itself too.
        QVERIFY(!LibraryManager::get_source(imported.source_id));
        QCOMPARE(changed.count(), 2);
        // The re-rendering must not outlive this test's database.
        CitationUpdater::instance().shutdown_workers();
    }

    void an_import_stopped_by_the_shutdown_ends_silently()
    {
        Workspace workspace;
        const qint64 a = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"));
        workspace.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*workspace.view));
        QFile big(_dir.filePath(QStringLiteral("big.pdf")));
        QVERIFY(big.open(QIODevice::WriteOnly));
        // Setting the length gives a file of 512 MiB without writing that much data.
        QVERIFY(big.resize(qint64(512) * 1024 * 1024));
        big.close();
        QSignalSpy added(workspace.view, &ProjectView::source_added);
        QSignalSpy changed(workspace.view, &ProjectView::library_changed);
        workspace.view->_process_files({big.fileName(), _papers[0]});
        // Waits for an import thread to exist, so the shutdown meets an import that has begun and
        // not just a list of files.
        QTRY_VERIFY(!workspace.view->_import_threads.isEmpty());
        QVERIFY(workspace.view->shutdown_workers());
        // Gives signals already queued by the stopped threads a chance to arrive. Without the
        // wait, a late one would go unnoticed.
        QTest::qWait(50);
        QVERIFY(added.isEmpty());
        QVERIFY(changed.isEmpty());
        // Nothing may be linked, and that includes the valid paper that stood second in the list.
        QCOMPARE(LibraryManager::get_project_sources(a).size(), std::size_t(0));
        QFile::remove(big.fileName());
    }

    // A lookup that still answers while the workspace stops its workers opens no form.
    void a_lookup_answering_during_the_shutdown_opens_nothing()
    {
        Workspace workspace;
        const qint64 a = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"));
        const ImportResult imported = LibraryManager::import_source_to_project_without_dialog(a, _papers[1]);
        workspace.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*workspace.view));
        // Announces the source by hand, which starts its lookup just as a finished import would.
        // The thread is listed at once, so the next check does not wait.
        Q_EMIT workspace.view->source_added(imported.source_id);
        QCOMPARE(workspace.view->_processing_threads.size(), 1);
        QVERIFY(workspace.view->shutdown_workers());
        // A result posted just before the stop would be delivered during this wait, and would show
        // up below as a recorded or queued dialog.
        QTest::qWait(50);
        QCOMPARE(workspace.dialogs.size(), 0);
        QVERIFY(workspace.view->_import_pipeline->_metadata_dialog_queue.isEmpty());
    }

    // Results arriving while a dialog is open wait their turn: one dialog at a time, in arrival order.
    void queued_metadata_dialogs_open_one_after_the_other()
    {
        // Uses the real dialogs, since the recording runner returns at once and no result would
        // ever find one open.
        Workspace workspace(false);
        const qint64 a = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"));
        workspace.view->set_project(project_record(a));
        QVERIFY(wait_for_sources(*workspace.view));
        ProjectImportPipeline& pipeline = *workspace.view->_import_pipeline;
        QList<qint64> order;
        int most_open = 0;
        QStringList titles;
        QTimer closer;
        // Modal dialogs run their own event loop, in which this timer still fires. Each tick deals
        // with at most one dialog, and one that is not visible yet is left to a later tick.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            // The confirmation dialog's one-time question about container details.
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                // Closed without being counted or listed. The next tick then meets the metadata
                // dialog again.
                box->close();
                return;
            }
            // Counts the visible dialogs of both kinds among all top-level windows, not just the
            // active one, so a second dialog opened underneath would raise most_open to 2.
            int open = 0;
            for (QWidget* widget : QApplication::topLevelWidgets())
                open += (qobject_cast<MetadataConfirmDialog*>(widget) || qobject_cast<ManualMetadataDialog*>(widget))
                                && widget->isVisible() ? 1 : 0;
            most_open = std::max(most_open, open);
            titles << dialog->windowTitle();
            // The picture has to be taken before reject() closes the dialog. The title was added
            // just above, so numbering starts at 1.
            capture(dialog, QStringLiteral("metadata_dialog_%1_queue_%2.png")
                                .arg(titles.size())
                                .arg(pipeline._metadata_dialog_queue.size()));
            dialog->reject();
        });
        QSignalSpy finished(&pipeline, &ProjectImportPipeline::metadata_dialog_finished);
        const auto proposal = [](const char* title) {
            return Json{{"title", title},
                        {"authors", Json::array({{{"last", "Berg"}, {"first", "Ines"}}})},
                        {"year", 2016},
                        {"journal", "Journal of River Studies"},
                        {"volume", "7"},
                        {"issue", "2"},
                        {"pages", "10-20"},
                        {"source_type", "journal"},
                        {"doi", "10.1000/river"},
                        {"_auto_notice", key_text("doi_detected_verified_against_file").toStdString()},
                        {"_auto_notice_is_warning", false},
                        {"_container_likely", true},
                        {"_container_confidence", 0.88}};
        };
        // Three lookups finish in the order 3, 1, 2; the second and third arrive while the first is open.
        int delay = 20;
        // The results arrive after 20, 40 and 60 ms. The order 3, 1, 2 is not sorted, so a queue
        // ordered by id would be caught.
        for (const qint64 id : {3, 1, 2}) {
            // The id is copied because the loop variable is gone when the timer fires. The rest is
            // held by reference, which works as the test waits below for all three to finish.
            QTimer::singleShot(delay, workspace.view, [&, id] {
                order << id;
                // The last one asks for the manual form, so the queue holds both kinds of dialog.
                if (id == 2)
                    pipeline._enqueue_metadata_dialog(QStringLiteral("manual"), id, Json{{"_auto_notice", "x"}});
                else
                    pipeline._enqueue_metadata_dialog(QStringLiteral("confirm"), id,
                                                      proposal(id == 3 ? "Reading maps of the rivers" : "Tides"));
            });
            delay += 20;
        }
        // Let all three arrive before the first dialog is dismissed.
        QTimer::singleShot(400, &closer, [&closer] { closer.start(20); });
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 20000);
        QCOMPARE(order, (QList<qint64>{3, 1, 2}));
        QList<qint64> shown;
        // The signal's first argument is the id, so this lists the dialogs in the order in which
        // they were finished.
        for (const QList<QVariant>& call : finished)
            shown << call.at(0).toLongLong();
        QCOMPARE(shown, (QList<qint64>{3, 1, 2}));
        // Exactly one: 0 would mean that the timer never saw a dialog, 2 that two were open
        // together.
        QCOMPARE(most_open, 1);
    }

    void the_duplicate_question_shows_the_stored_title_as_plain_text()
    {
        Workspace workspace;
        const qint64 a = add_project(QStringLiteral("Harbours"), QStringLiteral("APA7"));
        const qint64 b = add_project(QStringLiteral("Rivers"), QStringLiteral("MLA9"));
        const ImportResult imported = LibraryManager::import_source_to_project_without_dialog(a, _papers[2]);
        // The markup in the title would turn bold if the box took it as rich text. Having a title
        // also spares the source another lookup.
        execute_and_commit(QStringLiteral("UPDATE sources SET title = 'Tidal records of the <b>northern</b> harbours' "
                                          "WHERE id = ?"),
                           {imported.source_id});
        workspace.view->set_project(project_record(b));
        QVERIFY(wait_for_sources(*workspace.view));
        const QString renamed = _dir.filePath(QStringLiteral("harbour scan (copy).pdf"));
        // QFile::copy refuses to overwrite, so a copy left in the folder has to go first.
        QFile::remove(renamed);
        // The same content under another name, so the question can only come from comparing the
        // content.
        QVERIFY(QFile::copy(_papers[2], renamed));
        QStringList asked;
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Answers once only: the list is filled before the click, so later ticks return here.
            if (!box || !box->isVisible() || !asked.isEmpty())
                return;
            asked << box->windowTitle() << box->text();
            // text() gives back the raw string in either format, so this is the check that shows
            // the tags are not rendered.
            QVERIFY(box->textFormat() == Qt::PlainText);
            capture(box, QStringLiteral("duplicate_question.png"));
            // The button is found by its translated label, so the language must be the one the box
            // was built in.
            for (QAbstractButton* button : box->buttons())
                if (button->text() == key_text("duplicate_pdf_add"))
                    button->click();
        });
        answerer.start(20);
        QSignalSpy added(workspace.view, &ProjectView::source_added);
        workspace.drop({renamed});
        // Being idle says nothing about the question, so the wait also requires that it was seen.
        QTRY_VERIFY_WITH_TIMEOUT(workspace.idle() && !asked.isEmpty(), 30000);
        QCOMPARE(asked.value(0), key_text("duplicate_pdf_title"));
        QVERIFY(asked.value(1).contains(QStringLiteral("Tidal records of the <b>northern</b> harbours")));
        QCOMPARE(added.count(), 1);
        QCOMPARE(workspace.view->cards().size(), 1);
        // A titled source is not looked up again, and no file was copied.
        QVERIFY(workspace.dialogs.isEmpty());
        // The one file is the copy made by the import into the first project. Both projects share
        // it.
        QCOMPARE(QDir(get_paths().library_dir).entryList(QDir::Files).size(), 1);
        capture(&workspace.window, QStringLiteral("workspace_after_duplicate.png"));
    }
};

// The macro creates the QApplication first and the test object after it, so the storage root and
// the temporary folder are set up with the application already there.
QTEST_MAIN(TestProjectViewImport)
#include "test_project_view_import.moc"
