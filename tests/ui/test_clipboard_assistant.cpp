// Drives the clipboard assistant through the viewer's copy signals, with a fake viewer and host
// window, on a real database and PDFs made at test time.

#include "core/citation_resolver.h"
#include "core/i18n.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "fixtures/core/page_number_pdfs.h"
#include "support/raw_pdf.h"
#include "support/temp_storage.h"
#include "support/viewer_opening.h"
#include "ui/clipboard_assistant.h"
#include "ui/clipboard_assistant_host.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/toast_notification.h"
#include "ui/pdf_viewer_interface.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>

using namespace velmoran;

namespace {

// The path doubles as a fixture name: the page-range test puts it into _fixtures under itself on
// first use, and skips the rows that need it when no such file exists.
const QString NOX_PDF = QStringLiteral("/usr/share/doc/texlive-doc/latex/nox/nox.pdf");

// A pane that records requests instead of showing anything, so a test can check where the
// assistant sent the user. Setting source_id and document decides what the pane claims to show.
class FakePane : public PdfViewerPaneInterface {
public:
    using PdfViewerPaneInterface::PdfViewerPaneInterface;
    // Zero stands for a pane that shows no source; the tests set it back to zero to make the
    // lookup in FakeViewer fail for a real source.
    qint64 source_id = 0;
    // The pane owns the document, and get_pdf_document() hands out a pointer into this member, or
    // null while it is empty. A test therefore fills it before the copy that is to be detected on
    // it.
    std::optional<pdf::PdfDocument> document;
    QList<SemanticOpenTarget> focused;
    QList<int> scrolled;

    bool focus_passage(const SemanticOpenTarget& target) override
    {
        // Answering true claims that the passage was found and focused; the real viewer used
        // further down cannot do that yet.
        focused << target;
        return true;
    }
    void scroll_to_page(int page_index) override { scrolled << page_index; }
    const pdf::PdfDocument* get_pdf_document() const override { return document ? &*document : nullptr; }
};

class FakeViewer : public SplitPdfViewerInterface {
public:
    // The pane is parented to the viewer, so Qt deletes it with the viewer and no destructor is
    // needed.
    FakeViewer() { primary = new FakePane(this); }
    FakePane* primary = nullptr;

    PdfViewerPaneInterface* get_viewer_for_source(qint64 source_id) const override
    {
        // Null for any other source is how the tests express that the copied source is not on
        // screen: the assistant then has no open document to read page labels from.
        return primary->source_id == source_id ? primary : nullptr;
    }
    void quote(const QString& text, int page, qint64 source, qint64 project, int last_page = -1)
    {
        // Pages are zero-based, and the signal carries the first and the last page of the passage.
        // With the default last_page of -1, max(2, -1) gives 2, a passage on one page; quote(...,
        // 2, ..., 3) sends 2 and 3.
        Q_EMIT copy_event(text, page, source, project, std::max(page, last_page));
    }
    void paraphrase(const QString& text, int page, qint64 source, qint64 project)
    {
        // A paraphrase is sent with the same page as first and last, so it cannot span pages here.
        Q_EMIT copy_event_paraphrase(text, page, source, project, page);
    }
};

// The host the assistant talks to, and also the widget its prompt and toast belong with. Requests
// to open a result or a source are logged in lists, which keeps the order and number of requests
// checkable.
class FakeMainWindow : public QMainWindow, public ClipboardAssistantHost {
public:
    FakeMainWindow()
    {
        viewer = new FakeViewer;
        // The viewer is created without a parent; setCentralWidget() takes ownership, so the
        // window deletes it.
        setCentralWidget(viewer);
        resize(720, 480);
    }
    FakeViewer* viewer = nullptr;
    // Passed on by offers_open_semantic_result(). Clearing it in the middle of a test makes the
    // assistant take its other route, through the pane that shows the source.
    bool opens_semantic_results = true;
    QList<SemanticOpenTarget> opened_targets;
    QList<QPair<qint64, bool>> opened_sources;

    SplitPdfViewerInterface* pdf_viewer() const override { return viewer; }
    void _open_semantic_result(const SemanticOpenTarget& target) override { opened_targets << target; }
    void _open_pdf_source(qint64 source_id, bool restore_last_page) override
    {
        opened_sources << qMakePair(source_id, restore_last_page);
        // Opening takes effect at once: from here on get_viewer_for_source() finds the pane for
        // this source, which is what lets the assistant focus the passage afterwards.
        viewer->primary->source_id = source_id;
    }
    bool offers_open_semantic_result() const override { return opens_semantic_results; }
};

// A split viewer whose primary pane is the real PDF viewer, in a host that cannot open results
// or sources: going to the copied page is left to that pane.
class RealPaneViewer : public SplitPdfViewerInterface {
public:
    RealPaneViewer()
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // Held as the concrete PDFViewer so that tests can reach its page widgets and signals,
        // which the pane interface does not give them.
        primary = new PDFViewer(this);
        layout->addWidget(primary);
    }
    PDFViewer* primary = nullptr;

    PdfViewerPaneInterface* get_viewer_for_source(qint64 source_id) const override
    {
        return primary->get_source_id() == source_id ? primary : nullptr;
    }
    void quote(const QString& text, int page, qint64 source, qint64 project)
    {
        Q_EMIT copy_event(text, page, source, project, page);
    }
};

// Both offers are declined, so the two open requests have empty bodies, and the go button has to
// work through the pane found by pdf_viewer().
class RealViewerWindow : public QMainWindow, public ClipboardAssistantHost {
public:
    RealViewerWindow()
    {
        viewer = new RealPaneViewer;
        setCentralWidget(viewer);
        resize(900, 700);
    }
    RealPaneViewer* viewer = nullptr;

    SplitPdfViewerInterface* pdf_viewer() const override { return viewer; }
    void _open_semantic_result(const SemanticOpenTarget&) override {}
    void _open_pdf_source(qint64, bool) override {}
    bool offers_open_semantic_result() const override { return false; }
    bool offers_open_pdf_source() const override { return false; }
};

// One host window with its assistant, made fresh for each test.
struct Session {
    // The window has to stay declared before the assistant: members are initialised in declaration
    // order, and the assistant's initialiser takes the window's address.
    FakeMainWindow window;
    ClipboardAssistant* assistant = new ClipboardAssistant(&window);
    FakeViewer* viewer() const { return window.viewer; }
    // The three toast readers go straight through toast(), so tests call them after stored_all(),
    // when the answer to the copy has been shown.
    QString toast_title() const { return assistant->toast()->title_label()->text(); }
    QString toast_body() const { return assistant->toast()->body_label()->text(); }
    QString toast_kind() const { return assistant->toast()->property("kind").toString(); }
};

// The defaults describe a source complete enough for every style tested with them. The metadata
// gate test replaces single fields; add_source() writes an empty title, authors or date as NULL.
struct Metadata {
    QString title = QStringLiteral("Ledgers of the Northern Ports");
    QString authors = QStringLiteral("[{\"last\": \"Marlowe\", \"first\": \"Ada\"}]");
    // A QVariant rather than a number, because the gate also has to be tried with no year (an
    // invalid variant, stored as NULL) and with text such as "n.d.".
    QVariant year = 2021;
    QString publication_date;
    QString citation_details = QStringLiteral("{}");
};

QString clipboard_text()
{
    return QGuiApplication::clipboard()->text();
}

// Gives an empty string both when the clipboard holds nothing and when it holds no HTML, so
// isEmpty() on the result proves that only plain text was offered.
QString clipboard_html()
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data && data->hasHtml() ? data->html() : QString();
}

// Storing runs on the assistant's worker: the row, the clipboard and the toast are there once
// the assistant has heard back about every copy handed to it.
bool stored_all(const ClipboardAssistant* assistant)
{
    // qWaitFor() keeps the event loop running while it polls, which is needed for the worker's
    // answers to reach this thread. It gives false after 30 seconds, for instance when a prompt
    // nobody expected is holding a copy back.
    return QTest::qWaitFor([assistant] { return !assistant->is_busy(); }, 30000);
}

// Screenshots go beside the test binary and not into the temporary directory, so they are still
// there after the run. mkpath() also succeeds when the directory exists.
QString capture_dir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/clipboard_gallery");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// The tests share one database and one directory for the whole run, and rows are not removed
// between them. Each test therefore adds its own projects and sources and counts citations by
// project; a count over the whole table would depend on which tests ran before.
class TestClipboardAssistant : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Holds the fixtures in a subdirectory and the library copies beside it; it is deleted with
    // the test object.
    QTemporaryDir _files;
    // Maps a short name to the path of a ready PDF. value() gives an empty path for an unknown
    // name, so a misspelt name shows up as a source without a file.
    QMap<QString, QString> _fixtures;
    // Counts up over the whole run, so no two sources share a library path: the first gets
    // library-1.pdf, the next library-2.pdf, even when both copy the same fixture.
    int _next_file = 0;

    // The helpers call this anew for each statement and count on getting this thread's one
    // connection back: an INSERT and the commit() after it have to act on the same transaction.
    std::shared_ptr<LoggingConnection> db() { return DatabaseManager::connect(); }

    qint64 add_project(const QString& style, const QString& language = QStringLiteral("en"))
    {
        const Cursor cursor =
            db()->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language) VALUES (?, ?, ?)"),
                          {QStringLiteral("Project"), style, language});
        // Without the commit the row would be invisible to the connections of the workers, and
        // this thread would go on holding the write lock they need.
        db()->commit();
        return cursor.lastrowid();
    }

    // A source whose library file is a fresh copy of the fixture; `fixture` empty gives a path
    // that names no file.
    qint64 add_source(const QString& fixture, const Metadata& metadata = {})
    {
        // The path is made up before it is known whether a file goes there. Without a fixture
        // nothing is copied, and the row names a file that does not exist.
        const QString path = QDir(_files.path()).filePath(QStringLiteral("library-%1.pdf").arg(++_next_file));
        if (!fixture.isEmpty())
            QFile::copy(_fixtures.value(fixture), path);
        // Empty strings are bound as NULL so that the gate sees a missing value and not a blank
        // one. The citation details go in unchanged, since their empty form is the JSON object {}.
        const Cursor cursor = db()->execute(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title, authors, year, publication_date, "
                           "citation_details, publisher) VALUES (?, 'book', ?, ?, ?, ?, ?, 'Harbour Press')"),
            {path, metadata.title.isEmpty() ? QVariant() : QVariant(metadata.title),
             metadata.authors.isEmpty() ? QVariant() : QVariant(metadata.authors), metadata.year,
             metadata.publication_date.isEmpty() ? QVariant() : QVariant(metadata.publication_date),
             metadata.citation_details});
        db()->commit();
        return cursor.lastrowid();
    }

    // Kept apart from add_source() because the gate test needs a source that exists but does not
    // belong to the project.
    void link(qint64 project, qint64 source)
    {
        db()->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"), {project, source});
        db()->commit();
    }

    qint64 linked_source(qint64 project, const QString& fixture, const Metadata& metadata = {})
    {
        const qint64 source = add_source(fixture, metadata);
        link(project, source);
        return source;
    }

    // Ordered by id, so rows[n] is the n-th citation stored for the project; the tests on copy
    // order rest on this. The rows are copied out, so a test has to call this again to see later
    // changes.
    std::vector<Row> citations(qint64 project)
    {
        return db()
            ->execute(QStringLiteral("SELECT c.* FROM citations c JOIN project_sources ps ON ps.id = c.project_source_id "
                                     "WHERE ps.project_id = ? ORDER BY c.id"),
                      {project})
            .fetchall();
    }

    // Runs the query afresh on each call, which makes it fit for the QTRY macros that evaluate it
    // repeatedly until it matches.
    int citation_count(qint64 project) { return static_cast<int>(citations(project).size()); }

    // An empty result means that no profile row exists for the source. The tests compare with
    // QString() to show that nothing has been remembered yet.
    QString profile_provenance(qint64 source)
    {
        const std::optional<Row> row =
            db()->execute(QStringLiteral("SELECT provenance FROM pdf_page_number_profiles WHERE source_id = ?"), {source})
                .fetchone();
        return row ? row->value(0).toString() : QString();
    }

    // Joins both page columns into one comparable string. A printed number fills both, as in
    // "215/215"; a label that is no plain number leaves the first empty, as in "null/iv" or
    // "null/S5"; a copy without a page gives "null/null".
    static QString page_of(const Row& row)
    {
        // NULL is spelled out because toLongLong() on it would give 0, which could not be told
        // from a stored zero.
        const QString number = row.is_null(QStringLiteral("page_number"))
                                   ? QStringLiteral("null")
                                   : QString::number(row.value(QStringLiteral("page_number")).toLongLong());
        const QString locator = row.is_null(QStringLiteral("page_locator"))
                                    ? QStringLiteral("null")
                                    : row.value(QStringLiteral("page_locator")).toString();
        return number + QLatin1Char('/') + locator;
    }

private Q_SLOTS:
    // The storage root has to be checked before the schema is created in it. A failure in this
    // method makes Qt Test skip the test methods, so none of them runs on half-made fixtures.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(_files.isValid());
        DatabaseManager::initialize_schema();
        // The tests compare toast titles and bodies with the English wording, so the language is
        // fixed here and not taken from the system.
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);

        // Printed numbers 213.. in the footer of every page: a sure detection.
        std::vector<test::FixturePage> footers;
        for (int i = 0; i < 12; ++i) {
            test::FixturePage page;
            page.texts = test::body_text();
            // The page at index i prints 213 + i: a copy from index 0 is expected as page 213, one
            // from index 2 as 215, and one from index 4 as 217.
            page.texts.push_back({290.0, 810.0, QString::number(213 + i), 10.0});
            footers.push_back(page);
        }
        // Body text without any number: detection finds nothing.
        std::vector<test::FixturePage> plain(8);
        // Eight pages, a count the scrolling test checks after opening this file. Copies from it
        // bring up the prompt, as there is no number to detect.
        for (test::FixturePage& page : plain)
            page.texts = test::body_text();
        // A directory of their own keeps the originals apart from the numbered library copies that
        // add_source() writes one level up.
        const QString made = _files.path() + QStringLiteral("/fixtures");
        QDir().mkpath(made);
        _fixtures[QStringLiteral("footers")] = test::make_pdf(made, QStringLiteral("footers.pdf"), footers);
        _fixtures[QStringLiteral("plain")] = test::make_pdf(made, QStringLiteral("plain.pdf"), plain);
        // Lower-case Roman page labels from the first page.
        _fixtures[QStringLiteral("roman")] =
            test::make_labelled_pdf(made, QStringLiteral("roman.pdf"), 8, QStringLiteral("0 << /S /r >>"));
        // Front matter into the body: pages labelled i..xii, then 1, 2.
        _fixtures[QStringLiteral("front")] = test::make_labelled_pdf(made, QStringLiteral("front.pdf"), 14,
                                                                     QStringLiteral("0 << /S /r >> 12 << /S /D >>"));
        // Pages labelled 1..22, an unnumbered plate, then 23..26.
        _fixtures[QStringLiteral("plate_labels")] = test::make_labelled_pdf(
            made, QStringLiteral("plate_labels.pdf"), 26,
            QStringLiteral("0 << /S /D >> 22 << /P (Plate) >> 23 << /S /D /St 23 >>"));
        // The same printed at the foot of the pages: 1..22, a plate that prints nothing, 23..30.
        std::vector<test::FixturePage> plate_printed;
        for (int i = 0; i < 30; ++i) {
            test::FixturePage page;
            // The plate is left without any text but is still added below, so it takes up a page
            // index while printing no number.
            if (i != 22) {
                page.texts = test::body_text();
                // Before the plate the number is the index plus one, after it the index itself:
                // index 21 prints 22 and index 23 prints 23.
                page.texts.push_back({290.0, 810.0, QString::number(i < 22 ? i + 1 : i), 10.0});
            }
            plate_printed.push_back(page);
        }
        _fixtures[QStringLiteral("plate_printed")] = test::make_pdf(made, QStringLiteral("plate_printed.pdf"), plate_printed);
        // A first page holding a contents list above its folio, numbered 1 to 5 at the foot.
        _fixtures[QStringLiteral("contents")] =
            test::make_pdf(made, QStringLiteral("contents.pdf"), test::contents_first_page_pages());
        // A page with icons drawn by a glyph that has no character.
        _fixtures[QStringLiteral("icon")] = made + QStringLiteral("/icon.pdf");
        // Written byte by byte from the helper's data, because this PDF is not built by
        // make_pdf(). The later tests open it by path like the others.
        QFile icon(_fixtures.value(QStringLiteral("icon")));
        QVERIFY(icon.open(QIODevice::WriteOnly));
        icon.write(test::icon_glyph_pdf());
        icon.close();
        // A file that MuPDF cannot open.
        _fixtures[QStringLiteral("broken")] = made + QStringLiteral("/broken.pdf");
        QFile broken(_fixtures.value(QStringLiteral("broken")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // The file exists, so a copy from it goes through detection and fails there; a missing
        // file would take the other route, without the library file.
        broken.write("not a PDF at all");
        broken.close();
        // Stops the run here when a helper has given back no path, instead of letting a later test
        // fail with a puzzling page number.
        for (const QString& path : _fixtures)
            QVERIFY(!path.isEmpty());
    }

    void cleanup()
    {
        // Runs after every test. A detection may still be at work on the pool when a test ends
        // early; waiting for it, and then handling the events it posted, keeps its result out of
        // the next test.
        QThreadPool::globalInstance()->waitForDone(60000);
        QCoreApplication::processEvents();
    }

    void detection_runs_on_the_pool_and_copies_keep_their_order()
    {
        Session s;
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 first = linked_source(project, QStringLiteral("footers"));
        const qint64 second = linked_source(project, QStringLiteral("roman"));

        s.viewer()->quote(QStringLiteral("First passage."), 2, first, project);
        s.viewer()->quote(QStringLiteral("Second passage."), 3, second, project);
        // Only the copy that has to wait is counted. The first one is already being detected and
        // has left the queue.
        QCOMPARE(s.assistant->queued_copy_count(), 1);

        // The GUI thread does nothing while the pool works: the first detection finishes (and
        // saves its profile) there, and nothing is stored before the GUI thread takes over.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
        // The read works although no event has been handled since the copy: the profile was
        // written by the pool job itself, not by its answer to this thread.
        QCOMPARE(profile_provenance(first), QStringLiteral("visual-sequence"));
        QCOMPARE(citation_count(project), 0);
        // The second copy is still queued, because the next detection starts only when this thread
        // has taken in the first one's result.
        QCOMPARE(s.assistant->queued_copy_count(), 1);

        // QTRY runs the event loop while it polls. That delivers the first detection, lets the
        // second start, and brings both citations into the database.
        QTRY_COMPARE_WITH_TIMEOUT(citation_count(project), 2, 30000);
        const std::vector<Row> rows = citations(project);
        QCOMPARE(rows[0].value(QStringLiteral("copied_text")).toString(), QStringLiteral("First passage."));
        // Index 2 of the footers file prints 213 + 2 = 215.
        QCOMPARE(page_of(rows[0]), QStringLiteral("215/215"));
        QCOMPARE(rows[1].value(QStringLiteral("copied_text")).toString(), QStringLiteral("Second passage."));
        // Index 3 of the Roman file is iv. It is no plain number, so only the locator column is
        // filled.
        QCOMPARE(page_of(rows[1]), QStringLiteral("null/iv"));
        QVERIFY(rows[1].value(QStringLiteral("apa7_inline")).toString().contains(QStringLiteral("iv")));
        QVERIFY(!s.assistant->page_number_dialog());
        // The rows can be seen before the assistant has been told about them, so this waits for
        // the last answer before the session goes away.
        QVERIFY(stored_all(s.assistant));
    }

    void copies_wait_behind_an_open_prompt()
    {
        Session s;
        QSignalSpy added(s.assistant, &ClipboardAssistant::citation_added);
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 unsure = linked_source(project, QStringLiteral("plain"));
        const qint64 sure = linked_source(project, QStringLiteral("footers"));

        s.viewer()->quote(QStringLiteral("Asked about."), 1, unsure, project);
        // The file prints no numbers, so detection comes back empty and the assistant has to ask.
        QTRY_VERIFY_WITH_TIMEOUT(s.assistant->page_number_dialog(), 30000);
        PageNumberDialog* dialog = s.assistant->page_number_dialog();
        QVERIFY(dialog->isVisible());
        // Because the prompt is not modal, the viewer stays usable and a further copy can arrive
        // while it is open, as the next one does.
        QVERIFY(!dialog->isModal());
        QVERIFY(dialog->input()->text().isEmpty());

        s.viewer()->quote(QStringLiteral("Waits."), 0, sure, project);
        // Leaves time for a wrong early store to happen; without the pause the two checks below
        // could pass merely because nothing had run yet.
        QTest::qWait(300);
        QCOMPARE(s.assistant->queued_copy_count(), 1);
        QCOMPARE(citation_count(project), 0);

        dialog->input()->setText(QStringLiteral("17"));
        // Return in the input field accepts the typed page and closes the prompt, which also lets
        // the waiting copy go on.
        QTest::keyClick(dialog->input(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(citation_count(project), 2, 30000);
        QVERIFY(stored_all(s.assistant));
        const std::vector<Row> rows = citations(project);
        // The copy that was asked about comes first, although the page of the second could be
        // detected without help. Order of copying decides, not order of readiness.
        QCOMPARE(page_of(rows[0]), QStringLiteral("17/17"));
        QCOMPARE(page_of(rows[1]), QStringLiteral("213/213"));
        QCOMPARE(profile_provenance(unsure), QStringLiteral("user-confirmed"));
        QCOMPARE(added.count(), 2);
        // The signal carries the project, the source and the id of the new citation, in that
        // order.
        QCOMPARE(added.at(0), (QVariantList{project, unsure, rows[0].value(QStringLiteral("id"))}));

        // The confirmed label is used without asking: the copy is stored with nobody answering.
        s.viewer()->quote(QStringLiteral("Asked about again."), 1, unsure, project);
        QTRY_COMPARE_WITH_TIMEOUT(citation_count(project), 3, 30000);
        QCOMPARE(page_of(citations(project)[2]), QStringLiteral("17/17"));
    }

    // The answer to the prompt is remembered off this thread: while this thread's connection
    // holds the write lock nothing is written (remembering here would write into that open
    // transaction at once) and the copy waits; it is stored with the answer once the lock goes.
    void the_prompts_answer_is_remembered_off_the_gui_thread_data()
    {
        // An empty typed value selects the skip button in the test below; anything else is typed
        // and confirmed with Return.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("provenance");
        QTest::addColumn<QString>("page");
        QTest::newRow("confirmed") << QStringLiteral("17") << QStringLiteral("user-confirmed") << QStringLiteral("17/17");
        QTest::newRow("declined") << QString() << QStringLiteral("user-declined") << QStringLiteral("null/null");
    }
    void the_prompts_answer_is_remembered_off_the_gui_thread()
    {
        QFETCH(QString, typed);
        QFETCH(QString, provenance);
        QFETCH(QString, page);
        Session s;
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 source = linked_source(project, QStringLiteral("plain"));
        s.viewer()->quote(QStringLiteral("Asked about."), 1, source, project);
        QTRY_VERIFY_WITH_TIMEOUT(s.assistant->page_number_dialog(), 30000);
        PageNumberDialog* dialog = s.assistant->page_number_dialog();

        // The uncommitted UPDATE is there only to take SQLite's write lock for this thread's
        // connection. What it writes does not matter to the test.
        db()->execute(QStringLiteral("UPDATE projects SET description = 'held' WHERE id = ?"), {project});
        // Guards the premise of the test: without an open transaction the worker would not be
        // blocked, and the checks below would prove nothing.
        QVERIFY(db()->in_transaction());
        if (typed.isEmpty()) {
            dialog->skip_button()->click();
        } else {
            dialog->input()->setText(typed);
            QTest::keyClick(dialog->input(), Qt::Key_Return);
        }
        // The prompt goes away at once, although its answer cannot be written yet. The user is not
        // kept waiting for the database.
        QVERIFY(!s.assistant->page_number_dialog());
        // Running the event loop here gives a write on this thread its chance to happen; it would
        // land in the open transaction and be seen by the two checks that follow.
        QTest::qWait(200);
        QCOMPARE(profile_provenance(source), QString());
        QCOMPARE(citation_count(project), 0);
        // A copy whose answer is still being remembered counts as busy, so stored_all() can be
        // trusted to wait for this stage too.
        QVERIFY(s.assistant->is_busy());

        // Releases the write lock. From here the worker can save the answer and then the citation.
        db()->commit();
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(profile_provenance(source), provenance);
        QCOMPARE(citation_count(project), 1);
        QCOMPARE(page_of(citations(project)[0]), page);
    }

    void a_declined_file_is_not_asked_again()
    {
        Session s;
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 source = linked_source(project, QStringLiteral("plain"));

        s.viewer()->quote(QStringLiteral("No page here."), 1, source, project);
        QTRY_VERIFY_WITH_TIMEOUT(s.assistant->page_number_dialog(), 30000);
        // Skipping stores the copy without a page and records the refusal for the source; it does
        // not cancel the copy.
        s.assistant->page_number_dialog()->skip_button()->click();
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(citation_count(project), 1);
        QCOMPARE(page_of(citations(project)[0]), QStringLiteral("null/null"));
        QCOMPARE(profile_provenance(source), QStringLiteral("user-declined"));
        QCOMPARE(s.toast_kind(), QStringLiteral("success"));

        // Uses page index 4 after the refusal on index 1: the answer holds for the file as a
        // whole, not just for the page that was asked about.
        s.viewer()->quote(QStringLiteral("Nor here."), 4, source, project);
        QTRY_COMPARE_WITH_TIMEOUT(citation_count(project), 2, 30000);
        QCOMPARE(page_of(citations(project)[1]), QStringLiteral("null/null"));
        QVERIFY(!s.assistant->page_number_dialog());
    }

    // A detection that fails is treated like one that finds nothing: the user is asked, with the
    // input left empty, and the copy is not lost.
    void a_failed_detection_asks_without_a_suggestion()
    {
        Session s;
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 source = linked_source(project, QStringLiteral("broken"));
        s.viewer()->quote(QStringLiteral("Unreadable file."), 0, source, project);
        QTRY_VERIFY_WITH_TIMEOUT(s.assistant->page_number_dialog(), 30000);
        PageNumberDialog* dialog = s.assistant->page_number_dialog();
        QVERIFY(dialog->input()->text().isEmpty());
        // Remembering the answer fails on the same file; the typed page is stored all the same.
        dialog->input()->setText(QStringLiteral("S5"));
        QTest::keyClick(dialog->input(), Qt::Key_Return);
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(citation_count(project), 1);
        // "S5" is kept as the locator as typed; since it is no plain number, the numeric column
        // stays NULL.
        QCOMPARE(page_of(citations(project)[0]), QStringLiteral("null/S5"));
    }

    // Covers the three outcomes when the library file is missing: a label read from the open
    // document, no page when the source is not on screen, and a prompt when the open document has
    // no numbers.
    void a_copy_whose_file_is_gone_is_resolved_at_once()
    {
        Session s;
        const qint64 project = add_project(QStringLiteral("MLA9"));
        const qint64 shown = linked_source(project, QString());
        const qint64 hidden = linked_source(project, QString());
        // Only this source counts as being on screen. The other one has neither a file nor a pane,
        // so there is nothing to detect its page on.
        s.viewer()->primary->source_id = shown;
        s.viewer()->primary->document = pdf::PdfDocument::open(_fixtures.value(QStringLiteral("roman")));

        // Detected on the viewer's document before the signal returns (no pool, no queue); the
        // store follows on its worker.
        s.viewer()->quote(QStringLiteral("Still on screen."), 3, shown, project);
        // Checked before any event is handled, which proves that the copy did not pass through the
        // queue.
        QCOMPARE(s.assistant->queued_copy_count(), 0);
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(citation_count(project), 1);
        QCOMPARE(page_of(citations(project)[0]), QStringLiteral("null/iv"));

        // The viewer shows another source: no page.
        s.viewer()->quote(QStringLiteral("Not on screen."), 3, hidden, project);
        // This returns true with nobody answering a prompt, so a source without file and pane is
        // stored without asking.
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(citation_count(project), 2);
        QCOMPARE(page_of(citations(project)[1]), QStringLiteral("null/null"));

        // Nothing detected on the viewer's document: the prompt is modal.
        s.viewer()->primary->document = pdf::PdfDocument::open(_fixtures.value(QStringLiteral("plain")));
        // The modal prompt runs its own event loop inside quote(), which does not return until the
        // prompt is closed. The answer therefore has to come from a timer set up beforehand.
        bool asked_modally = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            // The cast gives null while no modal widget is up or another kind is, and the timer
            // then simply tries again.
            auto* dialog = qobject_cast<PageNumberDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            // Stopped before the key is sent, so that a further tick cannot answer a second time
            // while the dialog is closing.
            poll.stop();
            asked_modally = true;
            dialog->input()->setText(QStringLiteral("88"));
            QTest::keyClick(dialog->input(), Qt::Key_Return);
        });
        poll.start(20);
        s.viewer()->quote(QStringLiteral("Asked modally."), 2, shown, project);
        // Can be checked without waiting: quote() has returned, so the prompt was already answered
        // or was not shown as a modal one.
        QVERIFY(asked_modally);
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(citation_count(project), 3);
        QCOMPARE(page_of(citations(project)[2]), QStringLiteral("88/88"));
        QCOMPARE(s.assistant->queued_copy_count(), 0);
    }

    // Each row gives a source's metadata, the project's style and whether a citation may be
    // stored. Empty strings end up as NULL in the database.
    void metadata_gate_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("authors");
        QTest::addColumn<QVariant>("year");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("details");
        QTest::addColumn<bool>("linked");
        QTest::addColumn<bool>("stored");
        const QString ada = QStringLiteral("[{\"last\": \"Marlowe\", \"first\": \"Ada\"}]");
        // Together with the IEEE row below this shows that the gate depends on the style: the same
        // title without a year is refused for APA 7 and accepted for IEEE.
        QTest::newRow("APA 7, title without a year") << "APA7" << "Ledgers" << "" << QVariant() << "" << "{}" << true << false;
        QTest::newRow("IEEE, title without a year") << "IEEE" << "Ledgers" << "" << QVariant() << "" << "{}" << true << true;
        // The year column is NULL, and the year 2019 in the publication date is enough to pass.
        QTest::newRow("APA 7, year from the date") << "APA7" << "Ledgers" << "" << QVariant() << "2019-05-01" << "{}" << true << true;
        // A year that is present but not numeric counts as missing, so this is refused like the
        // first row.
        QTest::newRow("APA 7, year text that is no number") << "APA7" << "Ledgers" << "" << QVariant(QStringLiteral("n.d."))
                                                            << "" << "{}" << true << false;
        QTest::newRow("MLA 9, author and year, no title") << "MLA9" << "" << ada << QVariant(2020) << "" << "{}" << true << true;
        // The list has two entries, but the first holds only blank names and the second is a
        // string and not an object. Neither counts as an author.
        QTest::newRow("MLA 9, blank author names") << "MLA9" << "" << "[{\"last\": \" \", \"first\": \"\"}, \"x\"]"
                                                   << QVariant(2020) << "" << "{}" << true << false;
        // There is no title, author list or year; the corporate author inside the citation details
        // suffices on its own.
        QTest::newRow("Chicago AD, corporate author only") << "CHICAGO18AD" << "" << "" << QVariant() << ""
                                                           << "{\"corporate_author\": \"Harbour Board\"}" << true << true;
        // Author text that cannot be parsed counts as no author, and a year alone is not enough.
        QTest::newRow("Chicago NB, nothing") << "CHICAGO18NB" << "" << "not json" << QVariant(2020) << "" << "{}" << true << false;
        // Complete metadata does not help when the source is not part of the project. Such a copy
        // is refused with the same toast.
        QTest::newRow("not linked") << "IEEE" << "Ledgers" << ada << QVariant(2020) << "" << "{}" << false << false;
    }

    void metadata_gate()
    {
        QFETCH(QString, style);
        QFETCH(QString, title);
        QFETCH(QString, authors);
        QFETCH(QVariant, year);
        QFETCH(QString, date);
        QFETCH(QString, details);
        QFETCH(bool, linked);
        QFETCH(bool, stored);
        Session s;
        QSignalSpy added(s.assistant, &ClipboardAssistant::citation_added);
        const qint64 project = add_project(style);
        Metadata metadata{title, authors, year, date, details};
        // The source is given no library file and the pane shows nothing, so no detection or
        // prompt gets in the way of the metadata check.
        const qint64 source = add_source(QString(), metadata);
        if (linked)
            link(project, source);

        s.viewer()->quote(QStringLiteral("A passage."), 0, source, project);
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(citation_count(project), stored ? 1 : 0);
        QCOMPARE(added.count(), stored ? 1 : 0);
        if (!stored) {
            // A refused copy still leaves the plain passage on the clipboard, so the user can
            // paste what was copied.
            QCOMPARE(clipboard_text(), QStringLiteral("A passage."));
            QCOMPARE(s.toast_title(), QStringLiteral("Metadata incomplete"));
            QCOMPARE(s.toast_body(), QStringLiteral("Edit metadata"));
            QCOMPARE(s.toast_kind(), QStringLiteral("warning"));
        }
    }

    // The last column says where the citation goes in a passage ending in a full stop and a
    // closing quotation mark: before the full stop when true, after the whole passage when false.
    void clipboard_per_style_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("column");
        QTest::addColumn<bool>("before_punctuation");
        QTest::newRow("APA 7") << "APA7" << "apa7_inline" << false;
        QTest::newRow("MLA 9") << "MLA9" << "mla9_inline" << true;
        QTest::newRow("Chicago author-date") << "CHICAGO18AD" << "chicago18ad_inline" << true;
        QTest::newRow("IEEE") << "IEEE" << "ieee_inline" << true;
    }

    void clipboard_per_style()
    {
        QFETCH(QString, style);
        QFETCH(QString, column);
        QFETCH(bool, before_punctuation);
        Session s;
        QSignalSpy added(s.assistant, &ClipboardAssistant::citation_added);
        const qint64 project = add_project(style);
        const qint64 source = linked_source(project, QString());
        // The source has no file, so its page comes from the pane's document: index 2 of the Roman
        // file is iii, which the citation has to contain.
        s.viewer()->primary->source_id = source;
        s.viewer()->primary->document = pdf::PdfDocument::open(_fixtures.value(QStringLiteral("roman")));

        const QString passage = QStringLiteral("He wrote that the ledger \"was closed.\"");
        // The two leading spaces must be gone from the clipboard; the expected text below is built
        // from the bare passage.
        s.viewer()->quote(QStringLiteral("  ") + passage, 2, source, project);
        QVERIFY(stored_all(s.assistant));
        const std::vector<Row> rows = citations(project);
        QCOMPARE(rows.size(), std::size_t(1));
        const QString citation = rows[0].value(column).toString();
        QVERIFY(citation.contains(QStringLiteral("iii")));
        // The final full stop and quotation mark are moved behind the citation for the styles that
        // want it there, giving: was closed, the citation, then the full stop and the mark. APA 7
        // keeps the passage whole and adds a space and the citation.
        const QString expected = before_punctuation
                                     ? QStringLiteral("He wrote that the ledger \"was closed ") + citation + QStringLiteral(".\"")
                                     : passage + QLatin1Char(' ') + citation;
        QCOMPARE(clipboard_text(), expected);
        // An in-text citation needs no formatting, so no HTML is offered; only the notes style
        // puts a superscript there.
        QVERIFY(clipboard_html().isEmpty());
        QCOMPARE(s.toast_title(), QStringLiteral("Citation added"));
        QCOMPARE(s.toast_body(), citation);
        QCOMPARE(s.toast_kind(), QStringLiteral("success"));
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.at(0), (QVariantList{project, source, rows[0].value(QStringLiteral("id"))}));
        // The engines' forms of every style are stored whatever the project's style.
        for (const char* name : {"apa7_inline", "apa7_bibliography", "mla9_inline", "mla9_bibliography",
                                 "chicago18ad_inline", "chicago18nb_note", "ieee_inline", "ieee_bibliography"})
            QVERIFY2(!rows[0].value(QString::fromLatin1(name)).toString().isEmpty(), name);
    }

    // A passage copied across two pages is cited with the printed labels of both, in each style's
    // own form, and keeps its range when the project's citations are rendered again.
    void a_passage_over_two_pages_cites_their_range_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("locator");
        // The printed labels of page indexes 2 and 3, joined by an en dash.
        const QString range = QStringLiteral("iii\u2013iv");
        // Each locator is the expected end of the stored citation, with its closing bracket or
        // full stop. The clipboard check drops that last character, leaving the range and what
        // introduces it.
        QTest::newRow("APA 7") << "APA7" << "apa7_inline" << QStringLiteral(", pp. ") + range + QLatin1Char(')');
        QTest::newRow("MLA 9") << "MLA9" << "mla9_inline" << QStringLiteral("Marlowe ") + range + QLatin1Char(')');
        QTest::newRow("Chicago author-date") << "CHICAGO18AD" << "chicago18ad_inline" << QStringLiteral(", ") + range + QLatin1Char(')');
        QTest::newRow("Chicago notes") << "CHICAGO18NB" << "chicago18nb_note" << QLatin1Char(' ') + range + QLatin1Char('.');
        QTest::newRow("IEEE") << "IEEE" << "ieee_inline" << QStringLiteral(", pp. ") + range + QLatin1Char(']');
    }

    void a_passage_over_two_pages_cites_their_range()
    {
        QFETCH(QString, style);
        QFETCH(QString, column);
        QFETCH(QString, locator);
        Session s;
        const qint64 project = add_project(style);
        const qint64 source = linked_source(project, QString());
        s.viewer()->primary->source_id = source;
        s.viewer()->primary->document = pdf::PdfDocument::open(_fixtures.value(QStringLiteral("roman")));

        // First page index 2 and last page index 3, which the Roman file labels iii and iv.
        s.viewer()->quote(QStringLiteral("The ledger ran on over the page."), 2, source, project, 3);
        QVERIFY(stored_all(s.assistant));
        std::vector<Row> rows = citations(project);
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0].value(QStringLiteral("page_locator")).toString(), QStringLiteral("iii\u2013iv"));
        QVERIFY2(rows[0].value(column).toString().endsWith(locator), qPrintable(rows[0].value(column).toString()));
        // The notes style puts a note marker beside the passage; the others, the citation.
        if (style != QStringLiteral("CHICAGO18NB"))
            QVERIFY2(clipboard_text().contains(locator.chopped(1)), qPrintable(clipboard_text()));

        // Rendered again with the whole project, the range stays.
        ProjectCitationResolver::resolve_project(project, db(), true);
        // Read again because the earlier rows are copies taken before the project was rendered
        // anew.
        rows = citations(project);
        QVERIFY2(rows[0].value(column).toString().endsWith(locator), qPrintable(rows[0].value(column).toString()));

        // A copy from one page keeps its single page.
        s.viewer()->quote(QStringLiteral("The ledger closed on this page."), 2, source, project);
        QVERIFY(stored_all(s.assistant));
        rows = citations(project);
        QCOMPARE(rows.size(), std::size_t(2));
        QCOMPARE(rows[1].value(QStringLiteral("page_locator")).toString(), QStringLiteral("iii"));
    }

    // The range of a passage over several pages ends with the last page's own label, found as
    // the first page's is: from front matter into the body, and over a plate that has no number,
    // whether the labels are the PDF's own or printed on the pages, and whether detection reads
    // the library file or, the file gone, the viewer's document.
    void a_passage_range_ends_with_the_last_pages_own_label_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("library_file");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<QString>("locator");
        QTest::addColumn<QString>("cited");
        // Index 11 is xii and index 12 is 1. With no library file the labels come from the
        // document in the pane.
        QTest::newRow("front matter into the body") << "front" << false << 11 << 12 << "xii\u20131" << ", pp. xii\u20131)";
        QTest::newRow("front matter, library file") << "front" << true << 10 << 13 << "xi\u20132" << ", pp. xi\u20132)";
        // Counting two pages on from 22 would give 24. The last page's own label is 23, because
        // the plate between them takes an index but no number.
        QTest::newRow("over a plate, page labels") << "plate_labels" << true << 21 << 23 << "22\u201323" << ", pp. 22\u201323)";
        // The same pages and the same result as in the row above, but with the numbers found in
        // the printed text instead of the PDF's page labels.
        QTest::newRow("over a plate, printed numbers") << "plate_printed" << true << 21 << 23 << "22\u201323" << ", pp. 22\u201323)";
        QTest::newRow("printed numbers in one run") << "footers" << true << 2 << 4 << "215\u2013217" << ", pp. 215\u2013217)";
        // First and last are the same page, so the citation reads "p." and the locator holds one
        // label. The numbers of the contents list must not be taken for the page number.
        QTest::newRow("a first page with a contents list") << "contents" << true << 0 << 0 << "1" << ", p. 1)";
        QTest::newRow("from it onto the next page") << "contents" << true << 0 << 1 << "1\u20132" << ", pp. 1\u20132)";
        // nox's manual, where installed: its pages print 1 to 5 at the foot.
        QTest::newRow("nox, p. 1") << NOX_PDF << true << 0 << 0 << "1" << ", p. 1)";
        QTest::newRow("nox, pp. 2-3") << NOX_PDF << true << 1 << 2 << "2\u20133" << ", pp. 2\u20133)";
    }

    void a_passage_range_ends_with_the_last_pages_own_label()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, library_file);
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(QString, locator);
        QFETCH(QString, cited);
        // This file is not made by initTestCase(), so it is added to the map only when a row asks
        // for it. The skip ends that row and leaves the others to run.
        if (fixture == NOX_PDF) {
            if (!QFile::exists(NOX_PDF))
                QSKIP("nox's documentation is not installed");
            _fixtures[fixture] = NOX_PDF;
        }
        Session s;
        const qint64 project = add_project(QStringLiteral("APA7"));
        // An empty fixture name gives the source a path without a file, which sends detection to
        // the pane's document.
        const qint64 source = linked_source(project, library_file ? fixture : QString());
        s.viewer()->primary->source_id = source;
        s.viewer()->primary->document = pdf::PdfDocument::open(_fixtures.value(fixture));

        s.viewer()->quote(QStringLiteral("The ledger ran on over the pages."), first, source, project, last);
        // No prompt is answered in this test, so a detection that is not sure of its labels would
        // keep the assistant busy and fail here.
        QVERIFY(stored_all(s.assistant));
        const std::vector<Row> rows = citations(project);
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0].value(QStringLiteral("page_locator")).toString(), locator);
        QVERIFY2(rows[0].value(QStringLiteral("apa7_inline")).toString().endsWith(cited),
                 qPrintable(rows[0].value(QStringLiteral("apa7_inline")).toString()));
        // Read back and rendered again with the whole project, the range stays.
        ProjectCitationResolver::resolve_project(project, db(), true);
        // Fetched anew, since rendering has rewritten the stored citations and the rows above
        // still hold the first rendering.
        QVERIFY(citations(project)[0].value(QStringLiteral("apa7_inline")).toString().endsWith(cited));
    }

    // What the viewer copies is what is stored: a glyph without a character (a symbol font's icon
    // over the end of a margin note, which the copy's line reads into the note's last word)
    // reaches neither the clipboard nor the quote.
    void a_copy_from_the_viewer_stores_no_glyph_without_a_character()
    {
        RealViewerWindow window;
        auto* assistant = new ClipboardAssistant(&window);
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 source = linked_source(project, QStringLiteral("icon"));
        // add_source() gives back only the id, so the path of the library copy is read from the
        // row.
        const QString path =
            db()->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {source}).fetchone()->value(0).toString();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        PDFViewer* pane = window.viewer->primary;
        RealPaneViewer* relay = window.viewer;
        // The assistant listens to the split viewer's signal, not to the pane's. This passes the
        // pane's copies on unchanged, which lets a real selection and key press reach the
        // assistant.
        connect(pane, &PDFViewer::copy_event, relay, [relay](const QString& text, int page, int from, int in, int last) {
            Q_EMIT relay->copy_event(text, page, from, in, last);
        });
        QVERIFY(test::open_in_viewer(*pane, path, static_cast<int>(source), static_cast<int>(project)));
        // Asks for the first page explicitly; its words arrive later, so the loop below waits for
        // them before anything is selected.
        pane->_request_page_render(0);
        PDFPageLabel* canvas = pane->page_widgets[0];
        QTRY_VERIFY_WITH_TIMEOUT(!canvas->words.isEmpty(), 20000);
        window.activateWindow();
        // Key presses go to the focused widget of the active window, so the copy keys need the
        // window to be active and not merely visible.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // A drag from the page's first character to its last, then the copy keys.
        const TextUnits& units = canvas->_ordered_units();
        const QPoint from = units.front().rect.center();
        const QPoint to = units.back().rect.center();
        QTest::mousePress(canvas, Qt::LeftButton, {}, from);
        QTest::mouseMove(canvas, to);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
        QVERIFY(canvas->has_selection());
        QTest::keyClick(canvas, Qt::Key_C, Qt::ControlModifier);

        // The page prints no number: the user is asked, and says so.
        QTRY_VERIFY_WITH_TIMEOUT(assistant->page_number_dialog(), 30000);
        // Declining stores the copy without a page, which is enough here: the test is about the
        // text.
        assistant->page_number_dialog()->skip_button()->click();
        QVERIFY(stored_all(assistant));
        const std::vector<Row> rows = citations(project);
        QCOMPARE(rows.size(), std::size_t(1));
        const QString quote = QStringLiteral("New description Please note that the icon marks a change made in this version.");
        // The whole string is compared, so a stray replacement character or a missing space where
        // the icon sits would fail the test.
        QCOMPARE(rows[0].value(QStringLiteral("copied_text")).toString(), quote);
        // Only the start is compared, because the citation follows the passage on the clipboard.
        QVERIFY2(clipboard_text().startsWith(quote), qPrintable(clipboard_text()));
    }

    void notes_bibliography_quotations()
    {
        Session s;
        const qint64 project = add_project(QStringLiteral("CHICAGO18NB"));
        const qint64 source = linked_source(project, QString());
        // A date is set so that the test can see it being cleared: a new citation makes the
        // bibliography generated earlier out of date.
        db()->execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = CURRENT_TIMESTAMP WHERE id = ?"),
                      {project});
        db()->commit();

        s.viewer()->quote(QStringLiteral("Trust was <built> & kept."), 0, source, project);
        QVERIFY(stored_all(s.assistant));
        // The note marker goes after the full stop. In plain text it is a superscript character,
        // here the one for note 1.
        QCOMPARE(clipboard_text(), QStringLiteral("Trust was <built> & kept.\u00B9"));
        // The HTML form has to escape the passage's own angle brackets and ampersand; otherwise
        // <built> would be read as a tag and vanish when pasted.
        QCOMPARE(clipboard_html(), QStringLiteral("Trust was &lt;built&gt; &amp; kept.<sup>1</sup>"));
        QVERIFY(db()->execute(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"), {project})
                    .fetchone()
                    ->is_null(QStringLiteral("bibliography_last_generated")));

        s.viewer()->quote(QStringLiteral("The partners never met."), 0, source, project);
        QVERIFY(stored_all(s.assistant));
        const std::vector<Row> rows = citations(project);
        QCOMPARE(rows.size(), std::size_t(2));
        // The first citation of a source gets the full note, and the next one of the same source
        // the short form. Their numbers run on within the project, 1 and then 2.
        QCOMPARE(rows[0].value(QStringLiteral("chicago18nb_note_form")).toString(), QStringLiteral("full"));
        QCOMPARE(rows[1].value(QStringLiteral("chicago18nb_note_number")).toLongLong(), 2);
        QCOMPARE(rows[1].value(QStringLiteral("chicago18nb_note_form")).toString(), QStringLiteral("short"));
        QCOMPARE(clipboard_text(), QStringLiteral("The partners never met.\u00B2"));
        QCOMPARE(clipboard_html(), QStringLiteral("The partners never met.<sup>2</sup>"));
        QCOMPARE(s.toast_title(), QStringLiteral("Citation added"));
        // The clipboard holds only a marker in this style, so the toast shows the marker and tells
        // the user where the note's text is to be found.
        QCOMPARE(s.toast_body(), QStringLiteral("\u00B2. The note text is in the citation history; paste it as a footnote."));

        s.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s.window));
        // The toast fades in, so the picture is taken only once it is fully opaque.
        QTRY_COMPARE(s.assistant->toast()->opacity(), 1.0);
        QVERIFY(s.window.grab().save(capture_dir() + QStringLiteral("/assistant_note_toast.png")));
    }

    // For a paraphrase the passage is stored but kept off the clipboard: the user pastes the
    // citation beside their own words. The toast uses the warning kind although the store
    // succeeded.
    void paraphrases_carry_only_the_citation()
    {
        Session s;
        const qint64 apa = add_project(QStringLiteral("APA7"));
        const qint64 apa_source = linked_source(apa, QString());
        s.viewer()->paraphrase(QStringLiteral("In other words."), 0, apa_source, apa);
        QVERIFY(stored_all(s.assistant));
        std::vector<Row> rows = citations(apa);
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0].value(QStringLiteral("is_paraphrase")).toLongLong(), 1);
        const QString apa_inline = rows[0].value(QStringLiteral("apa7_inline")).toString();
        QCOMPARE(clipboard_text(), apa_inline);
        QVERIFY(clipboard_html().isEmpty());
        QCOMPARE(s.toast_title(), QStringLiteral("Citation copied for paraphrase"));
        QCOMPARE(s.toast_body(), apa_inline);
        QCOMPARE(s.toast_kind(), QStringLiteral("warning"));

        const qint64 notes = add_project(QStringLiteral("CHICAGO18NB"));
        const qint64 notes_source = linked_source(notes, QString());
        s.viewer()->paraphrase(QStringLiteral("Put differently."), 0, notes_source, notes);
        QVERIFY(stored_all(s.assistant));
        rows = citations(notes);
        const QString note = rows[0].value(QStringLiteral("chicago18nb_note")).toString();
        // In the notes style a paraphrase puts the whole note on the clipboard, not a superscript
        // marker as a quotation does.
        QCOMPARE(clipboard_text(), note);
        // The note needs its italics, so here HTML is offered as well; the check after it makes
        // sure the passage does not slip in that way.
        QVERIFY(clipboard_html().contains(QStringLiteral("<i>")));
        QVERIFY(!clipboard_html().contains(QStringLiteral("Put differently")));
        QCOMPARE(s.toast_body(), note);
    }

    void a_failed_commit_is_reported_and_stores_nothing()
    {
        // A deferred foreign key that the trigger breaks only fails at COMMIT.
        db()->executescript(QStringLiteral(
            "CREATE TABLE commit_guard (project_id INTEGER REFERENCES projects(id) DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TRIGGER fail_commit AFTER INSERT ON citations WHEN NEW.copied_text = 'Breaks the commit.' "
            "BEGIN INSERT INTO commit_guard VALUES (-1); END;"));
        Session s;
        QSignalSpy added(s.assistant, &ClipboardAssistant::citation_added);
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 source = linked_source(project, QString());
        // A known text on the clipboard, so that the test can tell whether a store that failed
        // touched it.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        s.viewer()->quote(QStringLiteral("Breaks the commit."), 0, source, project);
        QVERIFY(stored_all(s.assistant));
        // The INSERT itself went through; it is the failing COMMIT that must take the row away
        // again, together with the signal and the clipboard change.
        QCOMPARE(citation_count(project), 0);
        QCOMPARE(added.count(), 0);
        QCOMPARE(clipboard_text(), QStringLiteral("before"));
        QCOMPARE(s.toast_title(), QStringLiteral("Citation not saved"));
        QCOMPARE(s.toast_kind(), QStringLiteral("error"));
        // Speaks for this thread's connection. That the worker's connection was left usable is
        // shown by the next copy, which is stored normally.
        QVERIFY(!db()->in_transaction());

        s.viewer()->quote(QStringLiteral("Stored after all."), 0, source, project);
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(citation_count(project), 1);
        QCOMPARE(added.count(), 1);
        // The schema is shared with the other tests, so both objects are removed again; the
        // trigger goes first because it writes into the table.
        db()->executescript(QStringLiteral("DROP TRIGGER fail_commit; DROP TABLE commit_guard;"));
    }

    void copies_are_stored_off_the_gui_thread_in_order_and_outlive_the_window()
    {
        // This thread's connection holds the write lock. A store on this thread would write into
        // that open transaction at once; the store's own connection has to wait for the commit.
        auto s = std::make_unique<Session>();
        // Each argument list is kept by the spy, so the signals can be compared with the rows once
        // all three stores are done.
        QSignalSpy added(s->assistant, &ClipboardAssistant::citation_added);
        const qint64 project = add_project(QStringLiteral("IEEE"));
        const qint64 source = linked_source(project, QString());
        db()->execute(QStringLiteral("UPDATE projects SET description = 'held' WHERE id = ?"), {project});
        QVERIFY(db()->in_transaction());
        const QStringList texts{QStringLiteral("First held."), QStringLiteral("Second held."), QStringLiteral("Third held.")};
        for (const QString& text : texts)
            s->viewer()->quote(text, 0, source, project);
        // The source has no file, so each copy is resolved before quote() returns and goes
        // straight to the store, where all three now wait for the lock.
        QCOMPARE(s->assistant->pending_store_count(), 3);
        // Lets the event loop run while the lock is held. A row or a signal showing up in this
        // time would mean that a store had not waited.
        QTest::qWait(200);
        QCOMPARE(citation_count(project), 0);
        QCOMPARE(added.count(), 0);
        QVERIFY(s->assistant->is_busy());

        db()->commit();
        QVERIFY(stored_all(s->assistant));
        const std::vector<Row> rows = citations(project);
        QCOMPARE(rows.size(), std::size_t(3));
        QCOMPARE(added.count(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(rows[i].value(QStringLiteral("copied_text")).toString(), texts[i]);
            // The n-th signal names the n-th row, so the answers come back in the order of copying
            // too.
            QCOMPARE(added.at(i).at(2), rows[i].value(QStringLiteral("id")));
        }
        // Each store replaces the clipboard, so the last copy made has to be the last one written
        // there.
        QVERIFY(clipboard_text().startsWith(QStringLiteral("Third held")));

        // The window closes with copies still waiting: they are stored all the same, and their
        // answers, which nobody is left to hear, are dropped.
        db()->execute(QStringLiteral("UPDATE projects SET description = 'held again' WHERE id = ?"), {project});
        s->viewer()->quote(QStringLiteral("Fourth held."), 0, source, project);
        s->viewer()->quote(QStringLiteral("Fifth held."), 0, source, project);
        // The store has to be listed as running work here, since the test follows it through this
        // list once the assistant is gone.
        QVERIFY(shutdown::running_kinds().contains(QStringLiteral("citation store")));
        // The session ends before the commit on purpose: both copies are still blocked by the
        // lock, so they can only be stored after the window and its assistant are destroyed.
        s.reset();
        db()->commit();
        QTRY_VERIFY_WITH_TIMEOUT(!shutdown::running_kinds().contains(QStringLiteral("citation store")), 30000);
        // Handles whatever the finished stores have posted to this thread, so an answer that
        // reached for the destroyed assistant would show up here.
        QCoreApplication::processEvents();
        const std::vector<Row> after = citations(project);
        QCOMPARE(after.size(), std::size_t(5));
        QCOMPARE(after[3].value(QStringLiteral("copied_text")).toString(), QStringLiteral("Fourth held."));
        QCOMPARE(after[4].value(QStringLiteral("copied_text")).toString(), QStringLiteral("Fifth held."));
    }

    void going_to_the_copied_page()
    {
        Session s;
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 source = linked_source(project, QStringLiteral("plain"));
        // The spaces around the passage are there to be trimmed: the target checked below holds
        // the bare text, which is what gets searched for on the page.
        s.viewer()->quote(QStringLiteral("  Where was this?  "), 5, source, project);
        QTRY_VERIFY_WITH_TIMEOUT(s.assistant->page_number_dialog(), 30000);
        PageNumberDialog* dialog = s.assistant->page_number_dialog();

        dialog->go_button()->click();
        QCOMPARE(s.window.opened_targets.size(), 1);
        const SemanticOpenTarget target = s.window.opened_targets.at(0);
        QCOMPARE(target.project_id, project);
        QCOMPARE(target.source_id, source);
        // The target uses the zero-based page index of the copy, not a printed page number.
        QCOMPARE(target.page_number, 5);
        QCOMPARE(target.passage, QStringLiteral("Where was this?"));
        // The fields that describe a search result stay unset, because this target comes from a
        // copy and from no search.
        QVERIFY(!target.end_page_number && !target.row_id && target.model_code.isEmpty());

        // A host that cannot open results: the pane showing the source is focused.
        s.window.opens_semantic_results = false;
        s.viewer()->primary->source_id = source;
        dialog->go_button()->click();
        // The pane is scrolled to the page as well as asked to focus the passage, so the page is
        // shown even by a pane that cannot focus.
        QCOMPARE(s.viewer()->primary->scrolled, QList<int>{5});
        QCOMPARE(s.viewer()->primary->focused.size(), 1);
        QCOMPARE(s.viewer()->primary->focused.at(0), target);

        // No pane shows it: the source is opened, and its pane focused on the next turn.
        s.viewer()->primary->source_id = 0;
        dialog->go_button()->click();
        // The second value is false: the source must not return to its last reading position,
        // which would compete with going to the copied page.
        QCOMPARE(s.window.opened_sources, (QList<QPair<qint64, bool>>{{source, false}}));
        // Needs the retrying form, because the focus follows on a later turn of the event loop. It
        // succeeds since the fake host has by then given the pane the source's id.
        QTRY_COMPARE(s.viewer()->primary->focused.size(), 2);

        // Going to the page does not answer the question. The prompt stays open through all three
        // clicks, and the copy is stored only when it is skipped.
        QVERIFY(dialog->isVisible());
        dialog->skip_button()->click();
        QVERIFY(stored_all(s.assistant));
        QCOMPARE(citation_count(project), 1);
    }

    void going_to_the_copied_page_scrolls_the_real_viewer()
    {
        RealViewerWindow window;
        auto* assistant = new ClipboardAssistant(&window);
        const qint64 project = add_project(QStringLiteral("APA7"));
        const qint64 source = linked_source(project, QStringLiteral("plain"));
        const QString path =
            db()->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {source}).fetchone()->value(0).toString();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        PDFViewer* pane = window.viewer->primary;
        QVERIFY(test::open_in_viewer(*pane, path, static_cast<int>(source), static_cast<int>(project)));
        QCOMPARE(pane->page_count, 8);
        // The starting page has to differ from the target, or the jump to index 5 would prove
        // nothing.
        QCOMPARE(pane->get_current_page(), 0);

        window.viewer->quote(QStringLiteral("Where was this?"), 5, source, project);
        QTRY_VERIFY_WITH_TIMEOUT(assistant->page_number_dialog(), 30000);
        PageNumberDialog* dialog = assistant->page_number_dialog();
        // Set up after the file was opened, so it records only what the go button causes.
        QSignalSpy positions(pane, &PDFViewer::reading_position_changed);
        dialog->go_button()->click();
        // The viewer cannot focus passages yet; the copied page is shown all the same.
        QCOMPARE(pane->get_current_page(), 5);
        QCOMPARE(pane->page_input->text(), QStringLiteral("6"));
        QVERIFY(!positions.isEmpty());
        // The ids are cast to int because the viewer's signal carries ints, and variants are
        // compared with their types in mind.
        QCOMPARE(positions.last(), (QList<QVariant>{int(source), int(project), 5}));
        // The page is loaded after the jump, so the picture has to wait for it or it would show an
        // empty page.
        QTRY_VERIFY_WITH_TIMEOUT(pane->loaded_page_indexes().contains(5), 20000);
        window.grab().save(capture_dir() + QStringLiteral("/go_to_copied_page.png"));
        QVERIFY(dialog->isVisible());
        dialog->skip_button()->click();
        QVERIFY(stored_all(assistant));
        QCOMPARE(citation_count(project), 1);
    }
};

// Supplies main() with an application object for the widgets and the clipboard. The moc output is
// included below it because a class with Q_OBJECT that is defined in a source file needs its
// generated code in the same unit.
QTEST_MAIN(TestClipboardAssistant)
#include "test_clipboard_assistant.moc"
