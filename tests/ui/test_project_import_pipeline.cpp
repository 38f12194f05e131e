/*
 * Runs a ProjectImportPipeline on real PDF files and checks what it leaves in the database, in the
 * library folder and in the calls it makes on its host. TestPage plays that host: it logs calls as
 * strings, keeps the running threads and feeds added sources back into the pipeline for their
 * lookup. A test sets the page's project, hands over paths, lets the event loop run until the
 * pipeline settles, and joins the threads before it reads results. Message boxes are answered from
 * callbacks that fire while they are open. The sample PDFs are made once, while the database and
 * library folder start empty for each test.
 */
#include "ui/pages/project_import_pipeline.h"

#include "core/citation_test_db.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "fixtures/core/hint_pdfs.h"
#include "support/temp_storage.h"
#include "ui/components/metadata_confirm_dialog.h"
#include "ui/components/title_translation_guard.h"
#include "ui/modal_answerer.h"
#include "ui/pages/project_import_workers.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

#include <cstdio>
#include <unistd.h>

using namespace velmoran;
using namespace velmoran::test;
using json::Json;

namespace {

// Gives the button text in the loaded language. Tests that write "Cancel", "Back" or "Skip"
// directly rely on the English load in initTestCase.
QString key_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// Returns the first column of the first row. With no row it gives an invalid QVariant, which
// toInt() turns into 0.
QVariant scalar(const QString& sql, const QVariantList& parameters = {})
{
    const std::optional<Row> row = DatabaseManager::connect()->execute(sql, parameters).fetchone();
    return row ? row->value(0) : QVariant();
}

int links_of(qint64 project)
{
    return scalar(QStringLiteral("SELECT COUNT(*) FROM project_sources WHERE project_id = ?"), {project}).toInt();
}

int source_count()
{
    return scalar(QStringLiteral("SELECT COUNT(*) FROM sources")).toInt();
}

// Counts files on disk rather than rows, so a copy left behind without a source would show.
// Subfolders are not entered.
int library_files()
{
    return int(QDir(get_paths().library_dir).entryList(QDir::Files).size());
}

ProjectRecord project_record(qint64 id)
{
    return ProjectManager::get_project(id).value();
}

// The page around the pipeline: records what the pipeline asks of it.
struct TestPage {
    // Members are destroyed in reverse order, so the pipeline goes before the widget, the event
    // log and the thread list that its callbacks reach through `this`.
    QWidget widget;
    // Empty means that no project is open. The host callback reads it anew on each call, so a test
    // can switch or close the project in mid-batch by assigning here.
    std::optional<ProjectRecord> project;
    bool shutting_down = false;
    // Host calls in the order they came, as plain words or as a prefix with values, such as
    // "index:7". Tests select by prefix or compare by position, so a new kind of entry can shift
    // the positions they expect.
    QStringList events;
    // Threads whose objects still exist. An entry leaves when its object is destroyed, not already
    // when the thread finishes.
    QList<QThread*> threads;
    // Atomic because the import threads change these two through direct connections while the test
    // reads from the main thread.
    std::atomic<int> importing{0};
    std::atomic<int> most_importing{0};
    std::unique_ptr<ProjectImportPipeline> pipeline;
    // What the default runner was asked to show. It stays empty in a test that installs its own
    // runner.
    QList<ProjectImportPipeline::MetadataDialogEntry> dialogs;

    TestPage()
    {
        ProjectImportHost host;
        host.widget = &widget;
        host.current_project = [this] { return project; };
        host.refresh_sources = [this](bool) { events << QStringLiteral("refresh"); };
        // The message is inserted last because each arg() call replaces the lowest marker in the
        // text so far: a file name containing "%1" would otherwise swallow a later argument. A
        // warning shown for five seconds reads "toast:warning:5000:" and then the message.
        host.show_toast = [this](const QString& message, const QString& kind, int timeout) {
            events << QStringLiteral("toast:%1:%2:%3").arg(kind).arg(timeout).arg(message);
        };
        host.update_processing_label = [] {};
        host.queue_index_for_source = [this](qint64 id) { events << QStringLiteral("index:%1").arg(id); };
        // The widget is the context object, so the removal runs in the widget's thread and the
        // list is not changed from a worker.
        const auto track = [this](QThread* thread) {
            threads << thread;
            QObject::connect(thread, &QObject::destroyed, &widget, [this, thread] { threads.removeAll(thread); });
        };
        // An import's work runs from its thread's start to its answer; the thread itself may still
        // be winding down when the next one starts, which is no overlap of imports.
        host.track_import_thread = [this, track](QThread* thread) {
            track(thread);
            // Other kinds of thread are only listed for joining and leave the import counters
            // alone.
            auto* import = qobject_cast<SourceImportThread*>(thread);
            if (!import)
                return;
            // The thread object lives in the main thread, so a default connection would queue this
            // call there and measure when signals are delivered. The direct connection counts in
            // the emitting thread, at the moment the work begins.
            QObject::connect(import, &QThread::started, import, [this] {
                const int now = ++importing;
                // Raises the maximum without a lock. With now = 2 and most = 1 it stores 2; if
                // another thread stored 3 first, the failed exchange loads 3 into `most` and the
                // loop ends because 2 > 3 is false.
                for (int most = most_importing.load(); now > most && !most_importing.compare_exchange_weak(most, now);) {
                }
            }, Qt::DirectConnection);
            // An import ends in success or in failure, and both paths must take it off the count.
            // If one were left unconnected, the next import would look like an overlap.
            QObject::connect(import, &SourceImportThread::import_ready, import, [this] { --importing; },
                             Qt::DirectConnection);
            QObject::connect(import, &SourceImportThread::import_failed, import, [this] { --importing; },
                             Qt::DirectConnection);
        };
        host.track_processing_thread = track;
        host.shutting_down = [this] { return shutting_down; };
        // Closes the circle from import to lookup: the pipeline reports a new source, and the page
        // answers by starting that source's metadata lookup. The pipeline is reached through
        // `this` at call time, since it does not exist yet while the host is being filled.
        host.emit_source_added = [this](qint64 id) {
            events << QStringLiteral("source_added:%1").arg(id);
            pipeline->_start_metadata_processing(id);
        };
        host.emit_library_changed = [this] { events << QStringLiteral("library_changed"); };
        pipeline = std::make_unique<ProjectImportPipeline>(host);
        // Dialogs are recorded and dismissed unless a test runs the real ones.
        pipeline->set_dialog_runner([this](const ProjectImportPipeline::MetadataDialogEntry& entry, QWidget*,
                                           std::optional<qint64>, const QString&, const QString&) {
            dialogs << entry;
            return false;
        });
    }

    // Joins first, so that a thread still running does not signal into a page that is gone.
    ~TestPage() { wait_for_threads(); }

    // Joining alone does not empty the list, because an entry goes only with the object's
    // destroyed signal. For an object released by deleteLater() that needs the event loop, and
    // QTest::qWait also delivers deferred deletions. The inner loop runs no events, so the list
    // does not change under it. After 200 rounds it gives up without reporting a failure.
    void wait_for_threads()
    {
        for (int i = 0; i < 200 && !threads.isEmpty(); ++i) {
            for (QThread* thread : std::as_const(threads))
                thread->wait(100);
            QCoreApplication::processEvents();
            QTest::qWait(5);
        }
    }

    // The queue and every lookup it started have finished.
    bool idle() const
    {
        // Work moves from the import to the lookup, then to the dialog queue and the open dialog.
        // All four are checked because a file that has left one stage may be waiting in the next.
        return !pipeline->_file_import_active && pipeline->_pending_metadata_jobs == 0
               && !pipeline->_metadata_dialog_active && pipeline->_metadata_dialog_queue.isEmpty();
    }

    QStringList filtered(const QString& prefix) const
    {
        QStringList out;
        for (const QString& event : events)
            if (event.startsWith(prefix))
                out << event;
        return out;
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data supplies
// the rows for the test of the same name, and init() runs again before each row.
class TestProjectImportPipeline : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Holds the files that tests pick. init() does not empty it, so a copy made by an earlier test
    // stays until paper_copy replaces it.
    QTemporaryDir _dir;
    QStringList _papers; // distinct readable PDFs without a DOI
    QString _junk;

    // The index (0 to 3) chooses the content and `name` only the file name, so the same index
    // under another name is a duplicate to the library. The old file is removed first because
    // QFile::copy does not overwrite.
    QString paper_copy(int index, const QString& name)
    {
        const QString path = _dir.filePath(name);
        QFile::remove(path);
        QFile::copy(_papers.at(index), path);
        return path;
    }

    // Imports `path` into the shown project and waits for the queue to settle.
    static void import_and_wait(TestPage& page, const QStringList& paths)
    {
        page.pipeline->_process_files(paths);
        // On a timeout the macro records the failure and returns from this helper only; the
        // calling test goes on with its next line.
        QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 30000);
        page.wait_for_threads();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid() && _dir.isValid());
        // Loaded before any test because several of them match buttons by their English text.
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // Lookups never leave the machine; the papers carry no DOI anyway.
        SourceProcessingThread::set_lookup_endpoints(MetadataLookupEndpoints{
            QStringLiteral("https://127.0.0.1:1/c"), QStringLiteral("https://127.0.0.1:1/o"),
            QStringLiteral("https://127.0.0.1:1/d/"), QString()});
        // No suggestion ever comes back, so the translation step has nothing to offer by itself
        // and needs no outside service.
        _TitleTranslationWorker::set_suggester(
            [](const QString&, const QString&, const QString&, const std::function<bool()>&) { return std::nullopt; });
        // The number in each title makes the four files differ in content. With equal content the
        // second import would be taken for a duplicate of the first.
        for (int i = 0; i < 4; ++i) {
            const QString path = make_hint_pdf(_dir.path(), QStringLiteral("paper%1.pdf").arg(i),
                                               {{{{QStringLiteral("Paper number %1 about the river maps").arg(i), 18}}}});
            QVERIFY(!path.isEmpty());
            _papers << path;
        }
        // Has a PDF header but no PDF structure behind it. The QFile goes out of scope at the end
        // of this function, which closes it and writes the bytes out.
        _junk = _dir.filePath(QStringLiteral("broken.pdf"));
        QFile junk(_junk);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("%PDF-1.4\nthis is not really a PDF\n");
    }

    // Rows and stored files go together. The tests share the same four papers, so a source left
    // from an earlier test would turn a plain import into a duplicate question.
    void init()
    {
        reset_citation_database();
        QDir(get_paths().library_dir).removeRecursively();
        QDir().mkpath(get_paths().library_dir);
    }

    // The workers are stopped before the database is removed, so none of them is still using it at
    // that point.
    void cleanupTestCase()
    {
        SourceProcessingThread::set_lookup_endpoints(std::nullopt);
        _TitleTranslationWorker::set_suggester({});
        shutdown_title_translation_workers();
        CitationUpdater::instance().shutdown_workers();
        remove_database();
    }

    void the_queue_imports_pdfs_one_at_a_time_in_order()
    {
        TestPage page;
        const qint64 project = add_project(QStringLiteral("A"), QStringLiteral("APA7"));
        page.project = project_record(project);
        // Mixed-case endings must be accepted and the text file ignored. notes.txt is never
        // created, as its name alone must keep it out.
        const QStringList picked{paper_copy(0, QStringLiteral("a.pdf")), _dir.filePath(QStringLiteral("notes.txt")),
                                 paper_copy(1, QStringLiteral("b.PDF")), paper_copy(2, QStringLiteral("c.Pdf"))};
        page.pipeline->_process_files(picked);
        // A file picked while the batch runs joins it.
        page.pipeline->_process_files({paper_copy(3, QStringLiteral("late.pdf"))});
        // The event loop has not run since the calls, so nothing has left the queue yet: three
        // PDFs from the first call plus the late one make four.
        QCOMPARE(page.pipeline->_pending_file_imports.size(), 4);
        QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 30000);
        page.wait_for_threads();
        // Exactly one also shows that the counters were reached at all; an import that was never
        // tracked would leave 0.
        QCOMPARE(page.most_importing.load(), 1);

        // Expected order of storage: the PDFs as picked, without picked[1], which is the text
        // file, and the late one last. Row ids grow with insertion, so reading by id gives the
        // order in which the imports were stored.
        QStringList hashes;
        for (const QString& path : {picked[0], picked[2], picked[3], _dir.filePath(QStringLiteral("late.pdf"))})
            hashes << LibraryManager::_compute_md5(path);
        QStringList stored;
        auto cursor = DatabaseManager::connect()->execute(QStringLiteral("SELECT file_hash FROM sources ORDER BY id"));
        while (const std::optional<Row> row = cursor.fetchone())
            stored << row->value(0).toString();
        QCOMPARE(stored, hashes);
        QCOMPARE(links_of(project), 4);
        // Each file: source_added, refresh, library_changed; the batch: one more refresh and library_changed.
        QCOMPARE(page.filtered(QStringLiteral("source_added")).size(), 4);
        // Four files with two events each make the first eight entries, and what follows must be
        // exactly the closing pair. The anchored pattern keeps out the source_added entries
        // between them.
        QCOMPARE(page.events.filter(QRegularExpression(QStringLiteral("^(refresh|library_changed)$"))).mid(8),
                 (QStringList{QStringLiteral("refresh"), QStringLiteral("library_changed")}));
        // Each untitled paper was looked up and offered in the manual form.
        QCOMPARE(page.dialogs.size(), 4);
    }

    // A PDF that names no title of its own is offered the name it was picked under, not its
    // library copy's, which a name too long or not UTF-8 changes.
    void the_title_hint_is_the_picked_name_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("title");
        // The phrase has 35 characters with its trailing space. Seven of them, trimmed, give 244,
        // and ".pdf" makes 248 bytes: still within the usual limit of 255 for a file name, yet
        // long enough for the library to shorten it.
        const QString words = QStringLiteral("River maps of the northern valleys ").repeated(7).trimmed();
        QTest::newRow("shortened in the library") << (words + QStringLiteral(".pdf")).toUtf8() << words;
        // A lone 0xE9 byte is é in Latin-1 but invalid in UTF-8. The expected title also has
        // spaces where the name has underscores.
        QTest::newRow("not UTF-8") << QByteArray("R\xe9sum\xe9_of_river_maps.pdf") << QStringLiteral("Résumé of river maps");
    }
    void the_title_hint_is_the_picked_name()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, title);
        // Each row gets its own folder, named by a hash because the name under test may be too
        // long or unreadable to reuse.
        const QString folder = _dir.filePath(QStringLiteral("named_") + QString::number(qHash(name)));
        QDir().mkpath(folder);
        // Every line names an institution: the title can only come from the name.
        const QString made = make_hint_pdf(folder, QStringLiteral("untitled.pdf"),
                                           {{{{QStringLiteral("Istanbul University"), 16},
                                              {QStringLiteral("Faculty of Letters, Istanbul University")}}}});
        QVERIFY(!made.isEmpty());
        // The path is put together as bytes and renamed with the system call, so the name reaches
        // the disk exactly as given, with no conversion through QString.
        const QByteArray native = QFile::encodeName(folder) + '/' + name;
        QCOMPARE(::rename(QFile::encodeName(made).constData(), native.constData()), 0);

        TestPage page;
        page.project = project_record(add_project(QStringLiteral("Names"), QStringLiteral("APA7")));
        import_and_wait(page, {QFile::decodeName(native)});
        // QTemporaryDir cannot remove a name that is not UTF-8.
        ::unlink(native.constData());
        QCOMPARE(source_count(), 1);
        QCOMPARE(page.dialogs.size(), 1);
        // The library copy's own name would give another title.
        QVERIFY(QFileInfo(LibraryManager::get_source(page.dialogs[0].source_id)->file_path).completeBaseName() != title);
        QCOMPARE(QString::fromStdString(page.dialogs[0].proposal.value("title", std::string())), title);
    }

    void an_import_belongs_to_the_project_it_was_dropped_on()
    {
        TestPage page;
        const qint64 a = add_project(QStringLiteral("A"), QStringLiteral("APA7"));
        const qint64 b = add_project(QStringLiteral("B"), QStringLiteral("MLA9"));
        page.project = project_record(a);
        page.pipeline->_process_files({paper_copy(0, QStringLiteral("a.pdf")), paper_copy(1, QStringLiteral("b.pdf"))});
        // Switched before the event loop has run, so both files are still waiting. They must keep
        // the project that was open when they were dropped.
        page.project = project_record(b);
        QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 30000);
        page.wait_for_threads();
        QCOMPARE(links_of(a), 2);
        QCOMPARE(links_of(b), 0);
        // The cards of B are refreshed only when the batch ends.
        QCOMPARE(page.filtered(QStringLiteral("refresh")).size(), 1);
        // The lookup's dialog works for A.
        QCOMPARE(page.dialogs.size(), 2);
        QCOMPARE(page.dialogs.first().project_id.value_or(0), a);
    }

    void closing_the_project_drops_waiting_files_silently()
    {
        TestPage page;
        const qint64 a = add_project(QStringLiteral("A"), QStringLiteral("APA7"));
        page.project = project_record(a);
        page.pipeline->_process_files({paper_copy(0, QStringLiteral("a.pdf")), paper_copy(1, QStringLiteral("b.pdf"))});
        page.project.reset();
        // Waits for the queue alone, since no source is added and so no lookup or dialog can
        // follow.
        QTRY_VERIFY_WITH_TIMEOUT(!page.pipeline->_file_import_active, 10000);
        page.wait_for_threads();
        QVERIFY(page.pipeline->_pending_file_imports.isEmpty());
        QCOMPARE(links_of(a), 0);
        // Not even the closing refresh is expected: with the project gone there are no cards to
        // update and nobody to tell.
        QCOMPARE(page.events, QStringList{});
        // Without a project nothing joins the queue.
        page.pipeline->_process_files({paper_copy(0, QStringLiteral("a.pdf"))});
        QVERIFY(page.pipeline->_pending_file_imports.isEmpty());
    }

    void a_batch_of_failures_ends_with_one_refresh()
    {
        TestPage page;
        page.project = project_record(add_project(QStringLiteral("A"), QStringLiteral("APA7")));
        // Neither file exists, so both imports fail. The markup in the first name must appear
        // unchanged in the toast.
        import_and_wait(page, {_dir.filePath(QStringLiteral("gone <b>1</b>.pdf")), _dir.filePath(QStringLiteral("gone2.pdf"))});
        const QStringList toasts = page.filtered(QStringLiteral("toast:"));
        QCOMPARE(toasts.size(), 2);
        QVERIFY(toasts[0].startsWith(QStringLiteral("toast:warning:5000:")));
        QVERIFY(toasts[0].contains(QStringLiteral("gone <b>1</b>.pdf")));
        // The first two events are the toasts, so a failed file causes no refresh of its own and
        // the single pair comes from the end of the batch.
        QCOMPARE(page.events.mid(2), (QStringList{QStringLiteral("refresh"), QStringLiteral("library_changed")}));
    }

    // `links_after` and `looked_up` concern the duplicate alone; the new file imported beside it
    // is added in the checks. An answer that matches no button, such as the empty one, closes the
    // question.
    void duplicates_data()
    {
        QTest::addColumn<bool>("titled");
        QTest::addColumn<bool>("linked_here");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("links_after");
        QTest::addColumn<bool>("looked_up");
        QTest::newRow("add, titled, other project") << true << false << "Add to project" << 1 << false;
        QTest::newRow("add, untitled, other project") << false << false << "Add to project" << 1 << true;
        QTest::newRow("add, already linked here") << true << true << "Add to project" << 1 << false;
        // A dismissed form left the source untitled: importing it again looks it up again.
        QTest::newRow("add, untitled, already linked here") << false << true << "Add to project" << 1 << true;
        QTest::newRow("cancel") << true << false << "Cancel" << 0 << false;
        QTest::newRow("closing the question") << true << false << "" << 0 << false;
    }

    void duplicates()
    {
        QFETCH(bool, titled);
        QFETCH(bool, linked_here);
        QFETCH(QString, answer);
        QFETCH(int, links_after);
        QFETCH(bool, looked_up);
        const qint64 a = add_project(QStringLiteral("A"), QStringLiteral("MLA9"));
        const qint64 b = add_project(QStringLiteral("B"), QStringLiteral("MLA9"));
        // Stored directly through the library, without the pipeline, so this first import causes
        // no events and no lookup that the checks below would have to discount.
        const ImportResult first = LibraryManager::import_source_to_project_without_dialog(a, _papers[0]);
        if (titled)
            execute_and_commit(QStringLiteral("UPDATE sources SET title = 'Stored <i>title</i>' WHERE id = ?"),
                               {first.source_id});
        const qint64 target = linked_here ? a : b;
        const int sources = source_count();
        const int files = library_files();

        TestPage page;
        page.project = project_record(target);
        QSignalSpy lookups(page.pipeline.get(), &ProjectImportPipeline::metadata_processing_started);
        // Answers the duplicate question, noting what waits in the queue while it is open.
        int imports_while_asking = -1;
        QStringList asked;
        bool offered_add = false;
        // The open question runs its own event loop while import_and_wait is still on the stack,
        // so only a callback such as this timer can answer it. Each tick does nothing until the
        // box is visible, and nothing more once one has been noted.
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || !asked.isEmpty())
                return;
            // Packs two facts into one number: files waiting, plus 10 if an import thread is
            // active. The expected 1 means next.pdf is queued and not started; had it started, the
            // value would be 10.
            imports_while_asking = int(page.pipeline->_pending_file_imports.size()) + (page.pipeline->_active_import_thread ? 10 : 0);
            asked << box->text();
            // The stored title contains markup that must be shown as typed. The extra entry makes
            // the size check on `asked` fail if the box would render it.
            if (box->textFormat() != Qt::PlainText)
                asked << QStringLiteral("not plain text");
            // Every button is looked at before one is clicked, because the click ends this
            // callback.
            for (QAbstractButton* button : box->buttons())
                offered_add = offered_add || button->text() == key_text("duplicate_pdf_add");
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == answer) {
                    button->click();
                    return;
                }
            }
            box->close();
        });
        answerer.start(5);
        import_and_wait(page, {paper_copy(0, QStringLiteral("renamed.pdf")), paper_copy(1, QStringLiteral("next.pdf"))});

        QCOMPARE(asked.size(), 1);
        // The question names the stored source by its title, or by its library file when it has
        // none, and not by the name just picked.
        const QString shown =
            titled ? QStringLiteral("Stored <i>title</i>") : QFileInfo(LibraryManager::get_source(first.source_id)->file_path).fileName();
        QVERIFY2(asked[0].contains(shown), qPrintable(asked[0]));
        // The next file waited for the answer.
        QCOMPARE(imports_while_asking, 1);
        // A PDF already in the shown project is only reported: there is nothing to add.
        QCOMPARE(offered_add, !linked_here);
        QCOMPARE(source_count(), sources + 1); // only next.pdf was copied
        QCOMPARE(library_files(), files + 1);
        // The extra 1 is next.pdf. For "cancel" that is 0 + 1 = 1, and for a source already linked
        // here 1 + 1 = 2.
        QCOMPARE(links_of(target), (linked_here ? 1 : links_after) + 1);
        // Taken from the row's answer and not from a click. When the source is already linked here
        // no add button exists and the box is just closed, yet source_added is still expected.
        const bool accepted = !answer.isEmpty() && answer != QLatin1String("Cancel");
        QCOMPARE(page.events.contains(QStringLiteral("source_added:%1").arg(first.source_id)), accepted);
        // next.pdf accounts for one start, so a count of two means that the duplicate was looked
        // up as well.
        QCOMPARE(lookups.count() == 2, looked_up);
    }

    // A duplicate whose import ends while a metadata form is open waits for the form to close;
    // the form waits for an open duplicate question the same way. Never two at once.
    // The user completed the source (its card's edit action) while its lookup's form waited: the
    // waiting form, which would offer the guesses again, is not opened, and what they saved stays.
    void a_waiting_proposal_never_replaces_what_the_user_saved()
    {
        TestPage page;
        const qint64 project = add_project(QStringLiteral("A"), QStringLiteral("APA7"));
        page.project = project_record(project);
        // Leaves an untitled source and a recorded proposal with a guessed title, which is queued
        // again below as if it had been waiting all along.
        import_and_wait(page, {paper_copy(0, QStringLiteral("saved.pdf"))});
        QCOMPARE(page.dialogs.size(), 1);
        const qint64 source_id = page.dialogs.constFirst().source_id;
        const json::Json proposal = page.dialogs.constFirst().proposal;
        QVERIFY(proposal.contains("title"));

        json::Json typed = json::Json::object();
        typed["title"] = "What the user typed";
        typed["source_type"] = "report";
        LibraryManager::update_source_metadata(source_id, typed);
        page.pipeline->_enqueue_metadata_dialog(QStringLiteral("manual"), source_id, proposal);
        QTRY_VERIFY(page.pipeline->_metadata_dialog_queue.isEmpty());
        // Gives a form that opens late time to appear before the count is compared.
        QTest::qWait(20);
        QCOMPARE(page.dialogs.size(), 1);
        QCOMPARE(LibraryManager::get_source(source_id)->title.value_or(QString()), QStringLiteral("What the user typed"));

        // An untitled source's waiting form still opens.
        json::Json cleared = json::Json::object();
        cleared["title"] = "";
        LibraryManager::update_source_metadata(source_id, cleared);
        page.pipeline->_enqueue_metadata_dialog(QStringLiteral("manual"), source_id, proposal);
        QTRY_COMPARE(page.dialogs.size(), 2);
    }

    void one_question_at_a_time()
    {
        const qint64 a = add_project(QStringLiteral("A"), QStringLiteral("APA7"));
        const qint64 b = add_project(QStringLiteral("B"), QStringLiteral("APA7"));
        // Makes paper 0 known through the other project, so again.pdf will raise the duplicate
        // question while new.pdf leads to a form.
        LibraryManager::import_source_to_project_without_dialog(b, _papers[0]);
        TestPage page;
        page.project = project_record(a);
        bool form_open = false;
        int overlaps = 0;
        int forms = 0;
        page.pipeline->set_dialog_runner([&](const ProjectImportPipeline::MetadataDialogEntry&, QWidget*,
                                             std::optional<qint64>, const QString&, const QString&) {
            ++forms;
            // Catches a form that opens over a question. The timer below checks the opposite case
            // through `form_open`.
            if (QApplication::activeModalWidget())
                ++overlaps;
            form_open = true;
            // The user reads the form for a while; the nested loop runs meanwhile.
            QTest::qWait(1500);
            form_open = false;
            return false;
        });
        // A QPointer clears itself when its box is destroyed, so a later box at the same address
        // still counts as a new question.
        QPointer<QMessageBox> seen;
        int questions = 0;
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || box == seen)
                return;
            seen = box;
            ++questions;
            if (form_open)
                ++overlaps;
            box->close();
        });
        answerer.start(5);
        import_and_wait(page, {paper_copy(1, QStringLiteral("new.pdf")), paper_copy(0, QStringLiteral("again.pdf"))});
        // Only new.pdf leads to a form; the duplicate's question is closed without adding, so no
        // lookup follows for it.
        QCOMPARE(forms, 1);
        QCOMPARE(questions, 1);
        QCOMPARE(overlaps, 0);
        QVERIFY(!page.pipeline->_import_question_active);
    }

    void a_refused_translation_removes_only_the_new_link_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("links_after");
        QTest::addColumn<QString>("translation");
        QTest::newRow("back") << "Back" << 0 << "<none>";
        QTest::newRow("skip") << "Skip" << 1 << "<none>";
    }

    void a_refused_translation_removes_only_the_new_link()
    {
        QFETCH(QString, answer);
        QFETCH(int, links_after);
        QFETCH(QString, translation);
        const qint64 a = add_project(QStringLiteral("A"), QStringLiteral("MLA9"));
        // This project's language is Turkish and the source is marked English below, which is what
        // brings up the translation question when the source is added.
        const qint64 b = add_project(QStringLiteral("B"), QStringLiteral("APA7"), QStringLiteral("tr"));
        const ImportResult first = LibraryManager::import_source_to_project_without_dialog(a, _papers[0]);
        execute_and_commit(QStringLiteral("UPDATE sources SET title = 'Reading rivers', language = 'en' WHERE id = ?"),
                           {first.source_id});
        TestPage page;
        page.project = project_record(b);
        // The answers are used in order: first the duplicate question, then the translation
        // question. The count of two below shows that both were really asked.
        ModalAnswerer answerer({key_text("duplicate_pdf_add"), answer});
        import_and_wait(page, {paper_copy(0, QStringLiteral("again.pdf"))});
        QCOMPARE(answerer.answered(), 2);
        QCOMPARE(links_of(b), links_after);
        QCOMPARE(links_of(a), 1);
        QVERIFY(LibraryManager::get_source(first.source_id));
        // The link is looked up only where it should exist, because the result is dereferenced at
        // once.
        if (links_after) {
            QCOMPARE(LibraryManager::get_project_source(b, first.source_id)->title_translation.value_or("<none>"),
                     translation);
        }
    }

    void an_unreadable_pdf_is_added_without_lookup()
    {
        TestPage page;
        const qint64 a = add_project(QStringLiteral("A"), QStringLiteral("APA7"));
        page.project = project_record(a);
        QSignalSpy lookups(page.pipeline.get(), &ProjectImportPipeline::metadata_processing_started);
        import_and_wait(page, {_junk});
        // A file that cannot be read is still stored and linked. What sets it apart is the warning
        // that names it and the lookup that never starts.
        QCOMPARE(links_of(a), 1);
        const QStringList toasts = page.filtered(QStringLiteral("toast:"));
        QCOMPARE(toasts.size(), 1);
        QVERIFY(toasts[0].startsWith(QStringLiteral("toast:warning:5000:")));
        QVERIFY(toasts[0].contains(QStringLiteral("broken.pdf")));
        QCOMPARE(lookups.count(), 0);
    }

    void card_actions()
    {
        TestPage page;
        const qint64 a = add_project(QStringLiteral("A"), QStringLiteral("APA7"));
        const qint64 b = add_project(QStringLiteral("B"), QStringLiteral("APA7"));
        page.project = project_record(a);
        const ImportResult shared = LibraryManager::import_source_to_project_without_dialog(a, _papers[0]);
        LibraryManager::add_existing_source_to_project(b, shared.source_id);
        const ImportResult own = LibraryManager::import_source_to_project_without_dialog(a, _papers[1]);
        // Read before the removal, since the source row that holds the path will be gone by the
        // time the file is checked.
        const QString own_file = LibraryManager::get_source(own.source_id)->file_path;
        // The id of the link between project and source, not of the source: reading status is kept
        // for each project separately.
        const qint64 link = LibraryManager::get_project_source(a, shared.source_id)->id;

        // An unknown status becomes "unread"; known ones are matched without regard to case or
        // surrounding spaces, so " Reading " is stored as "reading".
        for (const auto& [status, stored] : {std::pair{"Foo", "unread"}, {" Reading ", "reading"}, {"DONE", "done"}}) {
            page.pipeline->_update_reading_status(link, QString::fromLatin1(status));
            QCOMPARE(LibraryManager::get_project_source(a, shared.source_id)->reading_status, QString::fromLatin1(stored));
        }
        QCOMPARE(page.events.mid(0, 2), (QStringList{QStringLiteral("refresh"), QStringLiteral("library_changed")}));

        // The edit form: accepted re-indexes and refreshes, rejected changes nothing.
        page.events.clear();
        execute_and_commit(QStringLiteral("UPDATE sources SET title = 'Rivers', authors = ?, year = 2001, "
                                          "source_type = 'book', publisher = 'River Press' WHERE id = ?"),
                           {smith(), shared.source_id});
        // The rejected round comes first and must log nothing, so the single set of three events
        // checked after the loop can only come from the accepted one.
        for (const bool accept : {false, true}) {
            // The form first asks whether the book appeared in a periodical.
            ModalAnswerer answerer({key_text("no"), QStringLiteral("first")},
                                   [accept](QWidget* modal, const QString& answer) {
                                       // Only the metadata form is handled here. For another modal
                                       // the callback returns false, leaving that one, such as the
                                       // periodical question, to the answerer itself.
                                       auto* dialog = qobject_cast<MetadataFormDialog*>(modal);
                                       if (!dialog)
                                           return false;
                                       // Clicked from the event loop, so the question it asks is answered too.
                                       if (accept && answer == QLatin1String("first"))
                                           QTimer::singleShot(0, dialog->save_button(), &QPushButton::click);
                                       else
                                           dialog->reject();
                                       return true;
                                   });
            page.pipeline->_show_edit_metadata_placeholder(shared.source_id);
            QCOMPARE(answerer.answered(), 2);
        }
        QCOMPARE(page.events, (QStringList{QStringLiteral("index:%1").arg(shared.source_id), "refresh", "library_changed"}));
        page.events.clear();
        QSignalSpy rerender(&CitationUpdater::instance(), &CitationUpdater::update_started);
        // Has no answers to give and is there to record: an empty `texts` shows that removing a
        // source asks nothing.
        ModalAnswerer no_questions({});
        // The first source is still used by B, so only A's link goes. The second belongs to A
        // alone, so its row and its library file must go with the link.
        page.pipeline->_remove_source(shared.source_id);
        page.pipeline->_remove_source(own.source_id);
        QCOMPARE(no_questions.texts, QStringList{});
        QCOMPARE(links_of(a), 0);
        QVERIFY(LibraryManager::get_source(shared.source_id)); // still in B
        QVERIFY(!LibraryManager::get_source(own.source_id));
        QVERIFY(!QFile::exists(own_file));
        QCOMPARE(page.events, (QStringList{"refresh", "library_changed", "refresh", "library_changed"}));
        // Each removal starts one update of the citations, and these run in the background, hence
        // the wait.
        QTRY_COMPARE(rerender.count(), 2);
        // The re-rendering must not outlive this test's database.
        CitationUpdater::instance().shutdown_workers();
    }
};

// Builds a main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestProjectImportPipeline)
#include "test_project_import_pipeline.moc"
