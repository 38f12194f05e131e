// The main window's openings beyond a plain one, on the real database, PDFs made here, the real
// viewer and Debian's tesseract: a scan is converted before it is shown and opened when the run
// ends (also, once, after a failed or cancelled run, and after one that kept pages unread), pairs
// open side by side, and semantic results open at their passage.

#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "workspace_indexing_support.h"

#include "core/library_manager.h"
#include "core/ocr_processor.h"
#include "core/project_manager.h"
#include "core/startup_sweep.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_writer.h"
#include "support/event_loop_turns.h"
#include "support/raw_pdf.h"
#include "support/temp_storage.h"
#include "ui/components/delete_project_dialog.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/project_view.h"
#include "ui/pages/project_view_workers.h"
#include "ui/startup.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QMessageBox>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QProcess>
#include <QPointer>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QMutex>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <optional>
#include <tuple>

using namespace velmoran;
using namespace velmoran::test;

namespace {

constexpr int OCR_WAIT_MS = 600000;

QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// What the start-up probe answers; `probe_held` keeps it from answering at all until cleared.
std::atomic<bool> probe_answer{false};
std::atomic<bool> probe_held{false};
// Every scanned-PDF test the window makes, by file; the tests run on a worker of the window.
QMutex scanned_tests_lock;
QStringList scanned_tests;
std::atomic<bool> scanned_test_throws{false};
// Keeps a scanned-PDF test from answering until cleared.
std::atomic<bool> scanned_test_held{false};

qsizetype scanned_test_count()
{
    const QMutexLocker locker(&scanned_tests_lock);
    return scanned_tests.size();
}

qint64 make_project(const QString& name)
{
    return ProjectManager::create_project(name, QString(), QStringLiteral("APA7"), QStringLiteral("en"));
}

void set_last_page(qint64 project_id, qint64 source_id, int page)
{
    LibraryManager::update_last_viewed_page(LibraryManager::get_project_source(project_id, source_id)->id, page);
}

qint64 stored_page(qint64 project_id, qint64 source_id)
{
    return LibraryManager::get_project_source(project_id, source_id)->last_viewed_page;
}

// The text the window's toast shows and the time-out it runs with; empty when it is hidden.
struct Toast {
    QString text;
    int timeout_ms = -1;
};

Toast toast_of(MainWindow& window)
{
    ToastNotification* toast = window.toast();
    if (!toast || !toast->isVisible())
        return {};
    Toast shown{toast->body_label()->text(), -1};
    for (const QTimer* timer : toast->findChildren<QTimer*>())
        if (timer->isActive() && timer->interval() > 1000)
            shown.timeout_ms = timer->interval();
    return shown;
}

void hide_toast(MainWindow& window)
{
    if (window.toast())
        window.toast()->hide();
}

std::unique_ptr<MainWindow> shown_window(bool ocr_available)
{
    probe_answer = ocr_available;
    auto window = std::make_unique<MainWindow>();
    QSignalSpy probed(window.get(), &MainWindow::ocr_probe_completed);
    window->resize(1400, 900);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    if (probe_held)
        return window;
    // The window takes the probe's answer on the turn after the report.
    if (!QTest::qWaitFor([&] { return probed.count() == 1; }, 10000))
        return nullptr;
    QApplication::processEvents();
    if (!QTest::qWaitFor([&] { return window->tesseract_available == ocr_available; }, 5000))
        return nullptr;
    return window;
}

PDFViewer* primary(MainWindow& window)
{
    return window.split_pdf_viewer() ? window.split_pdf_viewer()->primary_viewer : nullptr;
}

bool pane_shows(const PDFViewer* pane, qint64 source_id)
{
    return pane && pane->has_loaded_pdf() && pane->get_source_id() == std::optional<int>(int(source_id));
}

OCRProcessingThread* running_ocr(const ProjectView& view, qint64 source_id)
{
    for (QThread* thread : view._ocr_threads)
        if (auto* ocr = qobject_cast<OCRProcessingThread*>(thread); ocr && ocr->source_id() == source_id)
            return ocr;
    return nullptr;
}

int ocr_runs(const ProjectView& view)
{
    return int(view._ocr_threads.size());
}

// Whether the workspace has let the run's thread go. The thread reports its result and then
// closes its database connection before it ends, so on a busy machine the window can act on the
// result (and show the source) while the thread is still counted among the running ones.
bool let_go(const ProjectView& view, const QPointer<OCRProcessingThread>& run)
{
    return !run || !view._ocr_threads.contains(run.data());
}

SemanticOpenTarget target_of(qint64 project_id, qint64 source_id, int page, const QString& passage)
{
    SemanticOpenTarget target;
    target.project_id = project_id;
    target.source_id = source_id;
    target.page_number = page;
    target.passage = passage;
    return target;
}

// The selected text of the pane's page, once the passage's selection has been made.
QString selection_on(PDFViewer* pane, int page)
{
    PDFPageLabel* canvas = pane ? pane->page_widgets.value(page) : nullptr;
    return canvas && canvas->has_selection() ? canvas->selected_text() : QString();
}

const QList<QStringList> SCAN_PAGES{{QStringLiteral("Lantern harbour ledgers")}, {QStringLiteral("Granary records")}};

QList<QStringList> text_pages(const QString& topic, int count)
{
    QList<QStringList> pages;
    for (int i = 0; i < count; ++i)
        pages.append({QStringLiteral("%1 page %2 opens the chapter").arg(topic).arg(i + 1),
                      QStringLiteral("Harbour ledgers of the northern coast")});
    return pages;
}

// A scan whose first page cannot be drawn within a page budget of a few seconds, followed by the
// two pages of SCAN_PAGES, written to `path`.
bool write_mixed_scan(const QString& path)
{
    QTemporaryDir parts;
    if (!parts.isValid() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QString costly = parts.filePath(QStringLiteral("costly.pdf"));
    {
        QFile file(costly);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(test::doubling_text_forms_pdf(1, 40));
    }
    const QString scans = parts.filePath(QStringLiteral("scans.pdf"));
    make_scan_pdf(scans, SCAN_PAGES);
    pdf::PdfWriter writer;
    writer.append_pages(costly);
    writer.append_pages(scans);
    writer.close_sources();
    writer.save(path);
    return QFileInfo::exists(path);
}

// ---- Later runs of the program on one storage root ---------------------------------------------

// Set in a child process that runs the program's own start on a storage root shared with the
// other children of a test: "first" lays out the returning user's root with the scan and converts
// it on opening, "open" only opens it, "card" opens it and then asks for OCR on its card.
const char* const RERUN_MODE = "VELMORAN_RERUN_MODE";
const char* const RERUN_FIXTURE = "VELMORAN_RERUN_FIXTURE";
const char* const RERUN_SOURCE = "VELMORAN_RERUN_SOURCE";

// What the child saw, printed for the test, and what went wrong in it.
QStringList rerun_report;
QStringList rerun_failures;

bool rerun_check(bool ok, const QString& failure)
{
    if (!ok)
        rerun_failures << failure;
    return ok;
}

QPushButton* card_ocr_button(SourceCard* card)
{
    for (QPushButton* button : card->findChildren<QPushButton*>())
        if (button->property("secondary").toBool())
            return button;
    return nullptr;
}

bool has_special_badge(SourceCard* card, const QString& badge)
{
    for (QLabel* label : card->findChildren<QLabel*>(QStringLiteral("sourceSpecialBadge")))
        if (label->property("badge").toString() == badge)
            return true;
    return false;
}

// Drives the window the program's start has shown, on the first turn of its event loop.
void drive_rerun(MainWindow& window, const QByteArray& mode, qint64 source_id)
{
    if (!rerun_check(QTest::qWaitFor([&] { return window.tesseract_available; }, 60000),
                     QStringLiteral("the start-up probe did not find OCR available")))
        return;
    if (!rerun_check(window.active_project_id.has_value(), QStringLiteral("no project is active")))
        return;
    ProjectView& view = *window.project_view;
    QSignalSpy finished(&view, &ProjectView::ocr_finished);
    Q_EMIT view.source_open_requested(source_id);
    rerun_check(QTest::qWaitFor([&] { return pane_shows(primary(window), source_id) || ocr_runs(view) > 0; }, 60000),
                QStringLiteral("the opening neither showed the source nor started a run"));
    if (mode == "first") {
        rerun_check(ocr_runs(view) == 1, QStringLiteral("the scan's first opening started no OCR run"));
        const QPointer<OCRProcessingThread> first_run = running_ocr(view, source_id);
        rerun_check(QTest::qWaitFor([&] { return finished.count() == 1; }, OCR_WAIT_MS),
                    QStringLiteral("the first OCR run did not end"));
        rerun_check(QTest::qWaitFor([&] { return pane_shows(primary(window), source_id) && let_go(view, first_run); },
                                    60000),
                    QStringLiteral("the source was not opened after its run"));
        rerun_check(ocr_runs(view) == 0, QStringLiteral("the run's end started another run"));
        // Opened again in the same run of the program, it shows at once.
        window._close_pdf_viewer();
        Q_EMIT view.source_open_requested(source_id);
        rerun_check(QTest::qWaitFor([&] { return pane_shows(primary(window), source_id) || ocr_runs(view) > 0; }, 60000)
                        && ocr_runs(view) == 0 && !window.pending_auto_ocr_source_id(),
                    QStringLiteral("the second opening started a run"));
        QTest::qWait(300);
        rerun_check(ocr_runs(view) == 0 && finished.count() == 1, QStringLiteral("an OCR run started after the second opening"));
    } else {
        rerun_check(ocr_runs(view) == 0 && !window.pending_auto_ocr_source_id(),
                    QStringLiteral("opening the converted source converted it again"));
        QTest::qWait(300);
        rerun_check(ocr_runs(view) == 0 && finished.isEmpty(), QStringLiteral("an OCR run started after the opening"));
    }
    const QString stored = LibraryManager::get_source(source_id)->file_path;
    rerun_check(pane_shows(primary(window), source_id) && window.pdf_viewer_is_current(),
                QStringLiteral("the source is not shown"));
    rerun_check(primary(window) && primary(window)->file_path == stored, QStringLiteral("the viewer shows another file"));
    rerun_report << QStringLiteral("shown ") + QFileInfo(stored).fileName();
    if (mode != "card")
        return;

    // The card says one thing: no "OCR needed" beside its index state, and an action to try again.
    window._close_pdf_viewer();
    SourceCard* card = nullptr;
    (void)QTest::qWaitFor([&] { return (card = card_for(view, source_id)) != nullptr; }, 60000);
    if (!rerun_check(card, QStringLiteral("the source has no card")))
        return;
    rerun_check(!has_special_badge(card, QStringLiteral("ocr")), QStringLiteral("the card says OCR is needed"));
    QPushButton* button = card_ocr_button(card);
    if (!rerun_check(button, QStringLiteral("the card offers no OCR")))
        return;
    rerun_check(button->toolTip() == t("apply_ocr_again_tooltip"), QStringLiteral("the card's OCR tooltip is ") + button->toolTip());
    button->click();
    rerun_check(QTest::qWaitFor([&] { return running_ocr(view, source_id) || !finished.isEmpty(); }, 60000),
                QStringLiteral("the card's OCR action started no run"));
    const QPointer<OCRProcessingThread> asked = running_ocr(view, source_id);
    rerun_check(QTest::qWaitFor([&] { return finished.count() == 1 && let_go(view, asked); }, OCR_WAIT_MS),
                QStringLiteral("the card's OCR run did not end"));
    // What the run the user asked for made of the file: a copy, or the file kept as it was.
    rerun_report << (finished.value(0).value(1).toBool() ? QStringLiteral("converted ") : QStringLiteral("kept "))
                        + QFileInfo(LibraryManager::get_source(source_id)->file_path).fileName();
    // The run's end opens nothing by itself: the card's request was not an opening.
    QTest::qWait(300);
    rerun_check(ocr_runs(view) == 0 && !window.pdf_viewer_is_current(), QStringLiteral("the card's run was followed by more"));
}

// Runs of the program, each a child process, on one storage root, with the scan `fixture`
// imported by the first.
class ProgramRuns {
public:
    explicit ProgramRuns(QString fixture, const QString& root = {}) : _fixture(std::move(fixture))
    {
        if (root.isEmpty())
            _own.emplace();
        _root = root.isEmpty() ? _own->path() : root;
    }
    bool valid() const { return !_own || _own->isValid(); }
    QString root() const { return _root; }

    // The exit code (2 when the child reported a failure), the child's report and its failures.
    std::tuple<int, QStringList, QString> run(const char* mode) const
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELMORAN_HOME"), _root);
        environment.insert(QString::fromLatin1(RERUN_MODE), QString::fromLatin1(mode));
        environment.insert(QString::fromLatin1(RERUN_FIXTURE), _fixture);
        environment.insert(QString::fromLatin1(RERUN_SOURCE), QString::number(source_id));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        if (!child.waitForFinished(OCR_WAIT_MS))
            child.kill();
        child.waitForFinished(5000);
        const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
        QStringList report;
        for (const QString& line : QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("RERUN ")))
                report << line.mid(6);
        const QStringList failures = errors.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^FAILED ")));
        // A child that ends its process early exits 0 whatever it saw: its failures count too.
        const int code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        return {failures.isEmpty() ? code : 2, report, failures.isEmpty() ? errors.right(4000) : failures.join(QLatin1Char('\n'))};
    }

    QStringList library_pdfs() const { return library().entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name); }
    QByteArray digest(const QString& name) const { return digest_of(library().filePath(name)); }
    static QByteArray digest_of(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5) : QByteArray();
    }

    qint64 source_id = 0;

private:
    QDir library() const
    {
        return QDir(QDir(_root).filePath(QDir(get_paths().root_dir).relativeFilePath(get_paths().library_dir)));
    }

    QString _fixture;
    std::optional<QTemporaryDir> _own;
    QString _root;
};

// `pages` photographs without writing (soft shades and shapes, drawn as one picture a page) and
// no text layer, as a PDF at `path`: a scan to the import, in which OCR finds no word.
void write_photo_pages(const QString& path, int pages)
{
    const QSizeF page_pt(360, 260);
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(page_pt, QPageSize::Point));
    QPainter painter(&writer);
    for (int p = 0; p < pages; ++p) {
        if (p > 0)
            writer.newPage();
        QImage image(720, 520, QImage::Format_RGB888);
        QPainter shade(&image);
        QLinearGradient sky(0, 0, 0, image.height());
        sky.setColorAt(0, QColor::fromHsv((40 * p) % 360, 90, 230));
        sky.setColorAt(1, QColor::fromHsv((40 * p + 120) % 360, 140, 90));
        shade.fillRect(image.rect(), sky);
        QRadialGradient sun(QPointF(180 + 150 * p, 160), 120);
        sun.setColorAt(0, QColor(255, 240, 200));
        sun.setColorAt(1, QColor(255, 240, 200, 0));
        shade.setPen(Qt::NoPen);
        shade.setBrush(sun);
        shade.drawEllipse(QPointF(180 + 150 * p, 160), 120, 120);
        shade.end();
        painter.drawImage(QRectF(QPointF(0, 0), page_pt), image);
    }
}

int run_rerun_child(int argc, char** argv)
{
    const QByteArray mode = qgetenv(RERUN_MODE);
    MainWindow::update_checker_factory() = offline_update_checker;
    // The scan's first page runs past it in every run, so each run keeps that page unread.
    pdf::set_page_time_budget(std::chrono::milliseconds(2000));
    qint64 source_id = qEnvironmentVariableIntValue(RERUN_SOURCE);
    if (mode == "first") {
        prepare_returning_user_root(QStringLiteral("en"));
        const QFileInfo fixture(qEnvironmentVariable(RERUN_FIXTURE));
        const QString path = library_pdf(fixture.fileName());
        if (!QFile::copy(fixture.filePath(), path))
            return 3;
        const qint64 project = ProjectManager::create_project(QStringLiteral("Harbours"), QString(),
                                                              QStringLiteral("APA7"), QStringLiteral("en"));
        source_id = link_pdf(project, fixture.completeBaseName(), path, true).source_id;
        insert_row(QStringLiteral("UPDATE sources SET file_hash = ? WHERE id = ?"),
                   {startup_sweep::file_digest(path), source_id});
        ProjectManager::set_active_project(project);
        DatabaseManager::close();
        rerun_report << QStringLiteral("source %1").arg(source_id);
    }
    startup::_main_window_shown_hook() = [mode, source_id](MainWindow& window) {
        QTimer::singleShot(0, &window, [&window, mode, source_id] {
            drive_rerun(window, mode, source_id);
            // Said before the close: a page still being read when the window goes (a busy
            // machine) makes the program end its process without returning from its start.
            for (const QString& line : std::as_const(rerun_report))
                std::printf("RERUN %s\n", qPrintable(line));
            for (const QString& failure : std::as_const(rerun_failures))
                std::fprintf(stderr, "FAILED %s\n", qPrintable(failure));
            std::fflush(nullptr);
            window.close();
        });
    };
    const int code = startup::main(argc, argv);
    return rerun_failures.isEmpty() ? code : 2;
}

} // namespace

class TestMainWindowResults : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // A text PDF of `pages` pages linked to the project as `title`.
    LinkedPdf text_source(qint64 project_id, const QString& title, int pages = 4, const QString& file = {})
    {
        const QString path = library_pdf((file.isEmpty() ? title : file) + QStringLiteral(".pdf"));
        make_text_pdf(path, text_pages(title, pages));
        return link_pdf(project_id, title, path);
    }

    LinkedPdf scan_source(qint64 project_id, const QString& name, bool marked)
    {
        const QString path = library_pdf(name + QStringLiteral(".pdf"));
        make_scan_pdf(path, SCAN_PAGES);
        return link_pdf(project_id, name, path, marked);
    }

    // Ends a run the test left going, so that the next test starts without one.
    static void end_runs(MainWindow& window)
    {
        QSignalSpy finished(window.project_view, &ProjectView::ocr_finished);
        const int running = ocr_runs(*window.project_view);
        for (QThread* thread : window.project_view->_ocr_threads)
            if (auto* ocr = qobject_cast<OCRProcessingThread*>(thread))
                ocr->cancel();
        if (!QTest::qWaitFor([&] { return finished.count() >= running; }, 60000))
            qWarning("An OCR run did not end within 60 s.");
        QTest::qWait(50);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        if (!QFileInfo(QStringLiteral("/usr/bin/tesseract")).isExecutable())
            QSKIP("Debian's tesseract is needed");
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        qRegisterMetaType<qint64>("qint64");
        MainWindow::update_checker_factory() = offline_update_checker;
        MainWindow::startup_steps_factory() = [] {
            return StartupMaintenanceThread::Steps{[] {}, [] {
                                                       while (probe_held)
                                                           QThread::msleep(5);
                                                       return probe_answer.load();
                                                   }};
        };
        MainWindow::scanned_pdf_test() = [](const QString& path) {
            {
                const QMutexLocker locker(&scanned_tests_lock);
                scanned_tests << path;
            }
            while (scanned_test_held)
                QThread::msleep(5);
            if (scanned_test_throws)
                throw std::runtime_error("unreadable for the test");
            return is_scanned_pdf(path);
        };
    }

    void init()
    {
        reset_citation_database();
        update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
        ProjectManager::set_active_project(std::nullopt);
        {
            const QMutexLocker locker(&scanned_tests_lock);
            scanned_tests.clear();
        }
        scanned_test_throws = false;
        scanned_test_held = false;
        probe_held = false;
    }

    void cleanup() { PDFViewer::clear_runtime_caches(); }

    // ---- The OCR gate ----------------------------------------------------------------------------

    void gate_decides_whether_a_source_opens_at_once_data()
    {
        QTest::addColumn<QString>("ocr");   // "available", "unavailable" or "probe pending"
        QTest::addColumn<QString>("kind");  // "marked scan", "unmarked scan", "text", "processed"
        QTest::addColumn<bool>("test_throws");
        QTest::addColumn<bool>("held_for_ocr");
        QTest::addColumn<int>("scanned_tests_made");
        QTest::newRow("marked scan, OCR available") << "available" << "marked scan" << false << true << 0;
        QTest::newRow("unmarked scan, OCR available: found scanned") << "available" << "unmarked scan" << false << true << 1;
        QTest::newRow("text PDF, OCR available: tested, opens") << "available" << "text" << false << false << 1;
        QTest::newRow("failing test counts as not scanned") << "available" << "unmarked scan" << true << false << 1;
        QTest::newRow("already converted: no test") << "available" << "processed" << false << false << 0;
        QTest::newRow("marked scan, OCR unavailable") << "unavailable" << "marked scan" << false << false << 0;
        QTest::newRow("unmarked scan, OCR unavailable") << "unavailable" << "unmarked scan" << false << false << 0;
        QTest::newRow("marked scan, probe not answered yet") << "probe pending" << "marked scan" << false << false << 0;
        QTest::newRow("unmarked scan, probe not answered yet") << "probe pending" << "unmarked scan" << false << false << 0;
    }
    void gate_decides_whether_a_source_opens_at_once()
    {
        QFETCH(QString, ocr);
        QFETCH(QString, kind);
        QFETCH(bool, test_throws);
        QFETCH(bool, held_for_ocr);
        QFETCH(int, scanned_tests_made);
        const qint64 project = make_project(QStringLiteral("Harbours"));
        LinkedPdf source;
        if (kind == QLatin1String("text")) {
            source = text_source(project, QStringLiteral("Ledgers"));
        } else {
            source = scan_source(project, QStringLiteral("Scan"), kind != QLatin1String("unmarked scan"));
            if (kind == QLatin1String("processed"))
                insert_row(QStringLiteral("UPDATE sources SET ocr_processed = 1 WHERE id = ?"), {source.source_id});
        }
        ProjectManager::set_active_project(project);
        scanned_test_throws = test_throws;
        probe_held = ocr == QLatin1String("probe pending");
        auto window = shown_window(ocr == QLatin1String("available"));
        QVERIFY(window);
        QCOMPARE(window->tesseract_available, ocr == QLatin1String("available"));

        Q_EMIT window->project_view->source_open_requested(source.source_id);
        // A file's test answers on a worker: the source opens, or waits for OCR, after that.
        QTRY_VERIFY(held_for_ocr ? window->pending_auto_ocr_source_id().has_value()
                                 : pane_shows(primary(*window), source.source_id));
        QCOMPARE(scanned_test_count(), scanned_tests_made);
        if (held_for_ocr) {
            QVERIFY(!window->pdf_viewer_is_current());
            QCOMPARE(window->content_stack()->currentWidget(), window->project_view);
            QVERIFY(running_ocr(*window->project_view, source.source_id));
            QCOMPARE(window->pending_auto_ocr_source_id(), std::optional<qint64>(source.source_id));
            const Toast toast = toast_of(*window);
            QCOMPARE(toast.text, t("ocr_running_open_when_ready"));
            QCOMPARE(toast.timeout_ms, 3500);
            end_runs(*window);
        } else {
            QVERIFY(window->pdf_viewer_is_current());
            QTRY_VERIFY(pane_shows(primary(*window), source.source_id));
            QCOMPARE(ocr_runs(*window->project_view), 0);
            QVERIFY(!window->pending_auto_ocr_source_id());
        }
        probe_held = false;
        QVERIFY(QTest::qWaitFor([&] { return !window->startup_thread() || window->startup_thread()->isFinished(); }, 5000));
    }

    // The file's test opens the file and reads its first pages; held inside it, the window's loop
    // goes on turning, and the source opens once it answers. An opening asked for meanwhile wins.
    void the_scanned_test_leaves_the_loop_running()
    {
        const qint64 project = make_project(QStringLiteral("Harbours"));
        const LinkedPdf first = text_source(project, QStringLiteral("Ledgers"));
        const LinkedPdf second = text_source(project, QStringLiteral("Charts"));
        ProjectManager::set_active_project(project);
        auto window = shown_window(true);
        QVERIFY(window);
        scanned_test_held = true;
        Q_EMIT window->project_view->source_open_requested(first.source_id);
        QTRY_COMPARE(scanned_test_count(), 1);
        QVERIFY(test::event_loop_turns(20));
        QVERIFY(!window->pdf_viewer_is_current());
        QVERIFY(!pane_shows(primary(*window), first.source_id));

        // The second source asked for while the first one's test is held is the one shown.
        Q_EMIT window->project_view->source_open_requested(second.source_id);
        QTRY_COMPARE(scanned_test_count(), 2);
        scanned_test_held = false;
        QTRY_VERIFY(pane_shows(primary(*window), second.source_id));
        QVERIFY(window->pdf_viewer_is_current());
        QTest::qWait(100);
        QTRY_VERIFY(pane_shows(primary(*window), second.source_id));
        QCOMPARE(ocr_runs(*window->project_view), 0);
    }

    // A second opening while the run goes, and a search hit for the scan, start nothing more and
    // leave the viewer as it is; the run's end shows the scan's text layer at its last page.
    void a_scan_opens_at_its_last_page_once_its_run_succeeds()
    {
        const qint64 project = make_project(QStringLiteral("Harbours"));
        const LinkedPdf other = text_source(project, QStringLiteral("Ledgers"), 6);
        const LinkedPdf scan = scan_source(project, QStringLiteral("Scan"), true);
        set_last_page(project, scan.source_id, 1);
        set_last_page(project, other.source_id, 3);
        ProjectManager::set_active_project(project);
        auto window = shown_window(true);
        QVERIFY(window);

        Q_EMIT window->project_view->source_open_requested(other.source_id);
        QTRY_VERIFY(pane_shows(primary(*window), other.source_id));
        PDFViewer* pane = primary(*window);
        QTRY_COMPARE(pane->get_current_page(), 3);
        window->_close_pdf_viewer();

        QSignalSpy finished(window->project_view, &ProjectView::ocr_finished);
        Q_EMIT window->project_view->source_open_requested(scan.source_id);
        const QPointer<OCRProcessingThread> run = running_ocr(*window->project_view, scan.source_id);
        QVERIFY(run);
        hide_toast(*window);
        Q_EMIT window->project_view->source_open_requested(scan.source_id);
        Q_EMIT window->project_view->search_result_requested(scan.source_id, 0);
        QCOMPARE(ocr_runs(*window->project_view), 1);
        QCOMPARE(toast_of(*window).text, t("ocr_running_open_when_ready"));
        QCOMPARE(window->content_stack()->currentWidget(), window->project_view);
        QTRY_VERIFY(pane_shows(pane, other.source_id));
        QCOMPARE(pane->get_current_page(), 3);

        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, OCR_WAIT_MS);
        QCOMPARE(finished.front().at(1).toBool(), true);
        QTRY_VERIFY(pane_shows(pane, scan.source_id));
        QVERIFY(window->pdf_viewer_is_current());
        const std::optional<SourceRecord> converted = LibraryManager::get_source(scan.source_id);
        QVERIFY(converted->ocr_processed);
        QCOMPARE(pane->file_path, converted->file_path);
        QVERIFY(pane->file_path != scan.path);
        // The hit's page 0 was not shown: the reopened scan stands on its last viewed page.
        QTRY_COMPARE(pane->get_current_page(), 1);
        QTest::qWait(100);
        QCOMPARE(pane->get_current_page(), 1);
        QVERIFY(!window->pending_auto_ocr_source_id());
        QTRY_VERIFY(let_go(*window->project_view, run));
        QCOMPARE(ocr_runs(*window->project_view), 0);
        QCOMPARE(finished.count(), 1);
    }

    // A run that ends without a searchable file opens the original once, past the gate, with a
    // waiting semantic target tried on it; the source still asks for OCR next time.
    void a_failed_or_cancelled_run_opens_the_original_once_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("with_target");
        QTest::newRow("cancelled: the last viewed page") << true << false;
        QTest::newRow("cancelled: the waiting passage is tried") << true << true;
        QTest::newRow("failed") << false << true;
    }
    void a_failed_or_cancelled_run_opens_the_original_once()
    {
        QFETCH(bool, cancel);
        QFETCH(bool, with_target);
        const qint64 project = make_project(QStringLiteral("Harbours"));
        LinkedPdf scan = scan_source(project, QStringLiteral("Scan"), true);
        if (!cancel) {
            // Not a PDF at all: the conversion fails on reading it, with tesseract answering.
            QFile file(scan.path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("no pdf here");
        }
        set_last_page(project, scan.source_id, 1);
        ProjectManager::set_active_project(project);
        auto window = shown_window(true);
        QVERIFY(window);
        QSignalSpy finished(window->project_view, &ProjectView::ocr_finished);
        // The viewer's own warning about a file it cannot read.
        DialogAnswerer<QMessageBox> viewer_warnings([](QMessageBox* box) { box->accept(); });

        if (with_target) {
            window->_open_semantic_result(target_of(project, scan.source_id, 0, QStringLiteral("Lantern harbour")));
            QVERIFY(window->pending_semantic_open_target());
        } else {
            Q_EMIT window->project_view->source_open_requested(scan.source_id);
        }
        QVERIFY(!window->pdf_viewer_is_current());
        const QPointer<OCRProcessingThread> run = running_ocr(*window->project_view, scan.source_id);
        QVERIFY(run);
        if (cancel) {
            QProgressDialog* dialog = window->project_view->_ocr_progress_dialog;
            QVERIFY(dialog);
            Q_EMIT dialog->canceled();
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, OCR_WAIT_MS);
        QCOMPARE(finished.front().at(1).toBool(), false);
        // The viewer is made when the file is shown, which may come a turn after the run's end.
        QTRY_VERIFY(window->pdf_viewer_is_current());
        PDFViewer* pane = primary(*window);
        QVERIFY(pane);
        QCOMPARE(pane->file_path, scan.path);
        QCOMPARE(pane->get_source_id(), std::optional<int>(int(scan.source_id)));
        QVERIFY(!window->pending_semantic_open_target());
        QTRY_VERIFY(let_go(*window->project_view, run));
        QTest::qWait(200);
        QCOMPARE(ocr_runs(*window->project_view), 0);
        QCOMPARE(finished.count(), 1);
        QVERIFY(!window->pending_auto_ocr_source_id());
        if (cancel && !with_target) {
            QTRY_COMPARE(pane->get_current_page(), 1);
        } else if (cancel) {
            // The passage's page wins over the last viewed one; the scan has no text layer, so
            // the passage is either read from the page's own OCR or reported as not found.
            QTRY_COMPARE(pane->get_current_page(), 0);
            const QString not_found = text::format_named(t("semantic_pdf_focus_failed"), {{"page", "1"}}).value();
            QTRY_VERIFY_WITH_TIMEOUT(toast_of(*window).text == not_found
                                         || selection_on(pane, 0).contains(QStringLiteral("harbour"), Qt::CaseInsensitive),
                                     10000);
        }
        QCOMPARE(viewer_warnings.opened, cancel ? 0 : 1);
        const std::optional<SourceRecord> source = LibraryManager::get_source(scan.source_id);
        QVERIFY(source->ocr_required);
        QVERIFY(!source->ocr_processed);

        // The next opening asks for OCR again.
        window->_close_pdf_viewer();
        Q_EMIT window->project_view->source_open_requested(scan.source_id);
        QVERIFY(!window->pdf_viewer_is_current());
        QVERIFY(running_ocr(*window->project_view, scan.source_id));
        end_runs(*window);
    }

    // A scan whose first page cannot be drawn within its budget: the run keeps that page as it is
    // and converts the others. Its end opens the copy once, saying which page was kept; neither
    // that opening nor a later one starts another run. A run the user asks for still converts the
    // copy, under a name that does not grow another "_ocr".
    void a_run_that_keeps_a_page_unread_opens_its_source_once()
    {
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        pdf::set_page_time_budget(std::chrono::milliseconds(2000));
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        const QString path = library_pdf(QStringLiteral("Mixed.pdf"));
        QVERIFY(write_mixed_scan(path));
        const qint64 project = make_project(QStringLiteral("Harbours"));
        const LinkedPdf scan = link_pdf(project, QStringLiteral("Mixed"), path, true);
        ProjectManager::set_active_project(project);
        auto window = shown_window(true);
        QVERIFY(window);
        ProjectView& view = *window->project_view;
        QSignalSpy finished(&view, &ProjectView::ocr_finished);

        Q_EMIT view.source_open_requested(scan.source_id);
        const QPointer<OCRProcessingThread> run = running_ocr(view, scan.source_id);
        QVERIFY(run);
        hide_toast(*window);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, OCR_WAIT_MS);
        QCOMPARE(finished.front().at(1).toBool(), true);
        // The run's end opens the source, and its thread is let go once it has closed its
        // database connection; a run started unasked meanwhile would still be counted then.
        QTRY_VERIFY(pane_shows(primary(*window), scan.source_id) && let_go(view, run));
        QCOMPARE(ocr_runs(view), 0);
        QCOMPARE(finished.count(), 1);
        QVERIFY(window->pdf_viewer_is_current());
        std::optional<SourceRecord> source = LibraryManager::get_source(scan.source_id);
        QCOMPARE(QFileInfo(source->file_path).fileName(), QStringLiteral("Mixed_ocr.pdf"));
        QCOMPARE(primary(*window)->file_path, source->file_path);
        QVERIFY(source->ocr_required);
        QVERIFY(source->ocr_processed);
        QVERIFY(!QFileInfo::exists(path));
        const QString notice = text::format_named(t("ocr_pages_kept_unread"),
                                                  {{"kept", "1"}, {"total", "3"}, {"pages", "1"}})
                                   .value();
        QVERIFY(view._toast_notification && view._toast_notification->isVisible());
        QCOMPARE(view._toast_notification->body_label()->text(), notice);
        // The window's own notice of a run to wait for is not repeated.
        QCOMPARE(toast_of(*window).text, QString());

        // Opened again, from the card and from a search hit, the copy shows at once.
        for (const bool hit : {false, true}) {
            window->_close_pdf_viewer();
            if (hit)
                Q_EMIT view.search_result_requested(scan.source_id, 2);
            else
                Q_EMIT view.source_open_requested(scan.source_id);
            QTRY_VERIFY(pane_shows(primary(*window), scan.source_id));
            QVERIFY(window->pdf_viewer_is_current());
            QCOMPARE(ocr_runs(view), 0);
            QVERIFY(!window->pending_auto_ocr_source_id());
        }
        QTest::qWait(200);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(ocr_runs(view), 0);
        QCOMPARE(LibraryManager::get_source(scan.source_id)->file_path, source->file_path);

        // The card's OCR action is the user asking: the copy is converted again, and replaced.
        QTRY_VERIFY(card_for(view, scan.source_id));
        Q_EMIT card_for(view, scan.source_id)->ocr_requested(scan.source_id);
        QTRY_VERIFY(running_ocr(view, scan.source_id));
        const QPointer<OCRProcessingThread> asked = running_ocr(view, scan.source_id);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, OCR_WAIT_MS);
        QCOMPARE(finished.at(1).at(1).toBool(), true);
        const QString replaced = source->file_path;
        source = LibraryManager::get_source(scan.source_id);
        QCOMPARE(QFileInfo(source->file_path).fileName(), QStringLiteral("Mixed_ocr_2.pdf"));
        QVERIFY(!QFileInfo::exists(replaced));
        QTRY_VERIFY(let_go(view, asked));
        QTest::qWait(200);
        QCOMPARE(finished.count(), 2);
        QCOMPARE(ocr_runs(view), 0);
    }

    // The same scan in three runs of the program on one storage root. The first converts it and
    // keeps its first page unread; the next runs open the copy as it is, converting nothing and
    // renaming nothing, until the user asks on the card, which converts it once more under the
    // next number of the copy's name.
    void a_partly_converted_scan_stays_converted_in_later_runs()
    {
        QTemporaryDir parts;
        QVERIFY(parts.isValid());
        const QString fixture = parts.filePath(QStringLiteral("Mixed.pdf"));
        QVERIFY(write_mixed_scan(fixture));
        ProgramRuns runs(fixture);
        QVERIFY(runs.valid());
        {
            const auto [code, report, errors] = runs.run("first");
            QVERIFY2(code == 0, qPrintable(errors));
            QCOMPARE(report.size(), 2);
            runs.source_id = report.at(0).section(QLatin1Char(' '), 1).toLongLong();
            QVERIFY(runs.source_id > 0);
            QCOMPARE(report.at(1), QStringLiteral("shown Mixed_ocr.pdf"));
            QCOMPARE(runs.library_pdfs(), QStringList{QStringLiteral("Mixed_ocr.pdf")});
        }
        const QByteArray converted = runs.digest(QStringLiteral("Mixed_ocr.pdf"));
        {
            const auto [code, report, errors] = runs.run("open");
            QVERIFY2(code == 0, qPrintable(errors));
            QCOMPARE(report, QStringList{QStringLiteral("shown Mixed_ocr.pdf")});
            QCOMPARE(runs.library_pdfs(), QStringList{QStringLiteral("Mixed_ocr.pdf")});
            QCOMPARE(runs.digest(QStringLiteral("Mixed_ocr.pdf")), converted);
        }
        {
            const auto [code, report, errors] = runs.run("card");
            QVERIFY2(code == 0, qPrintable(errors));
            QCOMPARE(report, (QStringList{QStringLiteral("shown Mixed_ocr.pdf"), QStringLiteral("converted Mixed_ocr_2.pdf")}));
            QCOMPARE(runs.library_pdfs(), QStringList{QStringLiteral("Mixed_ocr_2.pdf")});
        }
    }

    // Photographs without writing: the first opening runs OCR, which reads no word and keeps the
    // file, and shows the file. Every later opening shows it at once, in that run of the program,
    // in the next one and in a copy of the storage root, the file byte for byte as imported. The
    // card still offers OCR, and the run it asks for runs.
    void a_picture_only_file_is_run_through_ocr_once()
    {
        QTemporaryDir parts;
        QVERIFY(parts.isValid());
        const QString fixture = parts.filePath(QStringLiteral("Photos.pdf"));
        write_photo_pages(fixture, 3);
        const QByteArray imported = ProgramRuns::digest_of(fixture);
        ProgramRuns runs(fixture);
        QVERIFY(runs.valid());
        const QStringList kept{QStringLiteral("Photos.pdf")};
        {
            const auto [code, report, errors] = runs.run("first");
            QVERIFY2(code == 0, qPrintable(errors));
            QCOMPARE(report.size(), 2);
            runs.source_id = report.at(0).section(QLatin1Char(' '), 1).toLongLong();
            QCOMPARE(report.at(1), QStringLiteral("shown Photos.pdf"));
        }
        QCOMPARE(runs.library_pdfs(), kept);
        QCOMPARE(runs.digest(kept.front()), imported);
        {
            const auto [code, report, errors] = runs.run("open");
            QVERIFY2(code == 0, qPrintable(errors));
            QCOMPARE(report, QStringList{QStringLiteral("shown Photos.pdf")});
        }
        {
            QTemporaryDir copy;
            QVERIFY(copy.isValid());
            QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), runs.root() + QStringLiteral("/."), copy.path()}), 0);
            ProgramRuns copied(fixture, copy.path());
            copied.source_id = runs.source_id;
            const auto [code, report, errors] = copied.run("open");
            QVERIFY2(code == 0, qPrintable(errors));
            QCOMPARE(report, QStringList{QStringLiteral("shown Photos.pdf")});
            QCOMPARE(copied.library_pdfs(), kept);
            QCOMPARE(copied.digest(kept.front()), imported);
        }
        {
            const auto [code, report, errors] = runs.run("card");
            QVERIFY2(code == 0, qPrintable(errors));
            QCOMPARE(report, (QStringList{QStringLiteral("shown Photos.pdf"), QStringLiteral("kept Photos.pdf")}));
        }
        QCOMPARE(runs.library_pdfs(), kept);
        QCOMPARE(runs.digest(kept.front()), imported);
    }

    void a_run_reported_for_another_source_or_without_a_project_opens_nothing()
    {
        const qint64 project = make_project(QStringLiteral("Harbours"));
        const LinkedPdf scan = scan_source(project, QStringLiteral("Scan"), true);
        const LinkedPdf text = text_source(project, QStringLiteral("Ledgers"));
        ProjectManager::set_active_project(project);
        auto window = shown_window(true);
        QVERIFY(window);
        Q_EMIT window->project_view->source_open_requested(scan.source_id);
        QVERIFY(window->pending_auto_ocr_source_id());
        window->_handle_project_ocr_finished(text.source_id, true);
        QTest::qWait(50);
        QVERIFY(!window->pdf_viewer());
        QCOMPARE(window->pending_auto_ocr_source_id(), std::optional<qint64>(scan.source_id));

        window->_show_welcome_page();
        window->_handle_project_ocr_finished(scan.source_id, true);
        QTest::qWait(50);
        QVERIFY(!window->pdf_viewer());
        QVERIFY(!window->pending_auto_ocr_source_id());
        end_runs(*window);
    }

    void a_run_that_outlives_its_project_opens_nothing_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("success");
        QTest::newRow("another project shown, run succeeded") << QStringLiteral("switch") << true;
        QTest::newRow("another project shown, run failed") << QStringLiteral("switch") << false;
        QTest::newRow("removed from the project, run succeeded") << QStringLiteral("unlink") << true;
        QTest::newRow("removed from the project, run failed") << QStringLiteral("unlink") << false;
    }
    void a_run_that_outlives_its_project_opens_nothing()
    {
        QFETCH(QString, change);
        QFETCH(bool, success);
        const qint64 harbours = make_project(QStringLiteral("Harbours"));
        const qint64 ledgers = make_project(QStringLiteral("Ledgers"));
        const LinkedPdf scan = scan_source(harbours, QStringLiteral("Scan"), true);
        text_source(ledgers, QStringLiteral("Accounts"));
        ProjectManager::set_active_project(harbours);
        auto window = shown_window(true);
        QVERIFY(window);
        Q_EMIT window->project_view->source_open_requested(scan.source_id);
        QCOMPARE(window->pending_auto_ocr_source_id(), std::optional<qint64>(scan.source_id));

        if (change == QLatin1String("switch")) {
            window->_activate_project(QVariant::fromValue(ledgers));
            QCOMPARE(window->active_project_id, std::optional<qint64>(ledgers));
        } else {
            insert_row(QStringLiteral("DELETE FROM project_sources WHERE project_id = ? AND source_id = ?"),
                       {harbours, scan.source_id});
        }
        // As the run's end would leave it: a successful run marks the source converted.
        if (success)
            insert_row(QStringLiteral("UPDATE sources SET ocr_processed = 1 WHERE id = ?"), {scan.source_id});
        window->_handle_project_ocr_finished(scan.source_id, success);
        QTest::qWait(50);
        QVERIFY(!window->pdf_viewer_is_current());
        QVERIFY(!pane_shows(primary(*window), scan.source_id));
        QVERIFY(!window->pending_auto_ocr_source_id());
        end_runs(*window);
    }

    // ---- Side by side -----------------------------------------------------------------------------

    void without_a_second_readable_source_nothing_opens()
    {
        const qint64 project = make_project(QStringLiteral("Harbours"));
        const LinkedPdf first = text_source(project, QStringLiteral("Ledgers"));
        const LinkedPdf broken = text_source(project, QStringLiteral("Broken"));
        insert_row(QStringLiteral("UPDATE sources SET unreadable = 1 WHERE id = ?"), {broken.source_id});
        const LinkedPdf fileless = text_source(project, QStringLiteral("Fileless"));
        insert_row(QStringLiteral("UPDATE sources SET file_path = '  ' WHERE id = ?"), {fileless.source_id});
        // Readable, but of another project.
        text_source(make_project(QStringLiteral("Other")), QStringLiteral("Elsewhere"));
        ProjectManager::set_active_project(project);
        auto window = shown_window(false);
        QVERIFY(window);
        DialogAnswerer<SideBySideSourceDialog> answerer([](SideBySideSourceDialog* dialog) { dialog->reject(); });

        Q_EMIT window->project_view->side_by_side_requested(first.source_id);
        QApplication::processEvents();
        const Toast toast = toast_of(*window);
        QCOMPARE(toast.text, t("no_second_readable_source"));
        QCOMPARE(toast.timeout_ms, 3000);
        QTest::qWait(50);
        QCOMPARE(answerer.opened, 0);
        QCOMPARE(window->content_stack()->currentWidget(), window->project_view);
        QVERIFY(!primary(*window) || !primary(*window)->has_loaded_pdf());

        // An unreadable first source stops before anything is asked.
        hide_toast(*window);
        Q_EMIT window->project_view->side_by_side_requested(broken.source_id);
        QApplication::processEvents();
        QCOMPARE(toast_of(*window).text, t("unreadable_pdf_open"));
        QCOMPARE(toast_of(*window).timeout_ms, 5000);
        QCOMPARE(answerer.opened, 0);
    }

    void a_pair_opens_each_source_at_its_page()
    {
        const qint64 project = make_project(QStringLiteral("Harbours"));
        const LinkedPdf first = text_source(project, QStringLiteral("Ledgers"), 6);
        const LinkedPdf untitled = text_source(project, QStringLiteral("  "), 6, QStringLiteral("untitled_scan"));
        const LinkedPdf broken = text_source(project, QStringLiteral("Broken"));
        insert_row(QStringLiteral("UPDATE sources SET unreadable = 1 WHERE id = ?"), {broken.source_id});
        const LinkedPdf atlas = text_source(project, QStringLiteral("  Atlas of ports "), 6, QStringLiteral("atlas"));
        set_last_page(project, first.source_id, 2);
        set_last_page(project, atlas.source_id, 4);
        ProjectManager::set_active_project(project);
        auto window = shown_window(false);
        QVERIFY(window);

        QStringList labels;
        QList<qint64> ids;
        int current = -1;
        {
            DialogAnswerer<SideBySideSourceDialog> answerer([&](SideBySideSourceDialog* dialog) {
                QComboBox* combo = dialog->source_combo();
                for (int i = 0; i < combo->count(); ++i) {
                    labels << combo->itemText(i);
                    ids << combo->itemData(i).toLongLong();
                }
                current = combo->currentIndex();
                save_shot(dialog, QStringLiteral("side_by_side_dialog.png"));
                dialog->accept();
            });
            Q_EMIT window->project_view->side_by_side_requested(first.source_id);
            QApplication::processEvents();
            QCOMPARE(answerer.opened, 1);
        }
        // Newest link first; the first source and the unreadable one are not offered.
        QCOMPARE(labels, (QStringList{QStringLiteral("Atlas of ports"), QStringLiteral("untitled_scan.pdf")}));
        QCOMPARE(ids, (QList<qint64>{atlas.source_id, untitled.source_id}));
        QCOMPARE(current, 0);

        SplitPDFViewer* split = window->split_pdf_viewer();
        QVERIFY(split);
        QVERIFY(window->pdf_viewer_is_current());
        QTRY_VERIFY(pane_shows(split->primary_viewer, first.source_id));
        QTRY_VERIFY(pane_shows(split->secondary_viewer, atlas.source_id));
        QVERIFY(split->secondary_pane->isVisible());
        QTRY_COMPARE(split->primary_viewer->get_current_page(), 2);
        QTRY_COMPARE(split->secondary_viewer->get_current_page(), 4);
        QTRY_VERIFY_WITH_TIMEOUT(split->secondary_viewer->page_widgets.value(4)
                                     && split->secondary_viewer->page_widgets[4]->has_rendered_pixmap(),
                                 20000);
        QTest::qWait(300);
        save_shot(window.get(), QStringLiteral("side_by_side_pair.png"));
        QTest::qWait(600);
        QCOMPARE(stored_page(project, first.source_id), qint64(2));
        QCOMPARE(stored_page(project, atlas.source_id), qint64(4));

        // Cancelling the choice opens nothing new.
        window->_close_pdf_viewer();
        DialogAnswerer<SideBySideSourceDialog> cancel([](SideBySideSourceDialog* dialog) { dialog->reject(); });
        Q_EMIT window->project_view->side_by_side_requested(atlas.source_id);
        QApplication::processEvents();
        QCOMPARE(cancel.opened, 1);
        QCOMPARE(window->content_stack()->currentWidget(), window->project_view);
        QTRY_VERIFY(pane_shows(split->primary_viewer, first.source_id));
    }

    // The second source turns unreadable (or loses its file) while the dialog is open: the first
    // one is loaded, the workspace stays in front.
    void a_second_source_that_cannot_open_keeps_the_first_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("toast");
        QTest::newRow("unreadable") << "UPDATE sources SET unreadable = 1 WHERE id = ?" << "unreadable_pdf_open";
        QTest::newRow("no file") << "UPDATE sources SET file_path = '' WHERE id = ?" << QString();
    }
    void a_second_source_that_cannot_open_keeps_the_first()
    {
        QFETCH(QString, change);
        QFETCH(QString, toast);
        const qint64 project = make_project(QStringLiteral("Harbours"));
        const LinkedPdf first = text_source(project, QStringLiteral("Ledgers"), 6);
        const LinkedPdf second = text_source(project, QStringLiteral("Atlas"));
        set_last_page(project, first.source_id, 3);
        ProjectManager::set_active_project(project);
        auto window = shown_window(false);
        QVERIFY(window);
        DialogAnswerer<SideBySideSourceDialog> answerer([&](SideBySideSourceDialog* dialog) {
            insert_row(change, {second.source_id});
            dialog->accept();
        });
        Q_EMIT window->project_view->side_by_side_requested(first.source_id);
        QApplication::processEvents();
        QCOMPARE(answerer.opened, 1);
        QCOMPARE(toast_of(*window).text, toast.isEmpty() ? QString() : t(toast.toLatin1().constData()));
        if (!toast.isEmpty())
            QCOMPARE(toast_of(*window).timeout_ms, 5000);
        QCOMPARE(window->content_stack()->currentWidget(), window->project_view);
        SplitPDFViewer* split = window->split_pdf_viewer();
        QTRY_VERIFY(pane_shows(split->primary_viewer, first.source_id));
        QTRY_COMPARE(split->primary_viewer->get_current_page(), 3);
        QVERIFY(!split->secondary_viewer->has_loaded_pdf());
    }

    // ---- Semantic results -------------------------------------------------------------------------

    void a_result_of_another_project_activates_it_and_selects_the_passage()
    {
        const qint64 home = make_project(QStringLiteral("Home"));
        const LinkedPdf home_source = text_source(home, QStringLiteral("Home ledgers"));
        const qint64 away = make_project(QStringLiteral("Away"));
        const LinkedPdf away_source = text_source(away, QStringLiteral("Atlas"), 5);
        set_last_page(away, away_source.source_id, 4);
        ProjectManager::set_active_project(home);
        auto window = shown_window(false);
        QVERIFY(window);
        Q_EMIT window->project_view->source_open_requested(home_source.source_id);
        window->showMinimized();
        QTRY_VERIFY(window->isMinimized());

        Q_EMIT window->project_view->semantic_result_requested(
            target_of(away, away_source.source_id, 2, QStringLiteral("Atlas page 3 opens the chapter")));
        QCOMPARE(window->active_project_id, std::optional<qint64>(away));
        QCOMPARE(window->project_view->current_project->id, away);
        QVERIFY(!window->isMinimized());
        QVERIFY(window->isVisible());
        QTRY_VERIFY(pane_shows(primary(*window), away_source.source_id));
        PDFViewer* pane = primary(*window);
        QCOMPARE(pane->get_project_id(), std::optional<int>(int(away)));
        QVERIFY(window->pdf_viewer_is_current());
        QTRY_VERIFY(!window->pending_semantic_open_target());
        QTRY_VERIFY_WITH_TIMEOUT(selection_on(pane, 2).contains(QStringLiteral("page 3 opens the chapter")), 10000);
        // Not restored to the stored page 4: the passage's page is shown.
        QTest::qWait(200);
        QCOMPARE(pane->get_current_page(), 2);
    }

    void a_passage_that_is_not_there_names_its_page()
    {
        const qint64 project = make_project(QStringLiteral("Home"));
        const LinkedPdf source = text_source(project, QStringLiteral("Ledgers"), 5);
        ProjectManager::set_active_project(project);
        auto window = shown_window(false);
        QVERIFY(window);
        window->_open_semantic_result(target_of(project, source.source_id, 3, QStringLiteral("Words nowhere in it")));
        QTRY_VERIFY(pane_shows(primary(*window), source.source_id));
        QTRY_COMPARE_WITH_TIMEOUT(toast_of(*window).text, QStringLiteral("The passage could not be found on page 4. The page is shown instead."),
                                  10000);
        QCOMPARE(toast_of(*window).timeout_ms, 4200);

        // A report of a page below 0 still names page 1.
        window->_handle_semantic_passage_focus_failed(-3);
        QCOMPARE(toast_of(*window).text, text::format_named(t("semantic_pdf_focus_failed"), {{"page", "1"}}).value());
    }

    void unusable_targets_are_ignored_data()
    {
        QTest::addColumn<qint64>("project_shift");
        QTest::addColumn<qint64>("source_shift");
        QTest::newRow("no project") << qint64(-1) << qint64(0);
        QTest::newRow("no source") << qint64(0) << qint64(-1);
    }
    void unusable_targets_are_ignored()
    {
        QFETCH(qint64, project_shift);
        QFETCH(qint64, source_shift);
        const qint64 project = make_project(QStringLiteral("Home"));
        const LinkedPdf source = text_source(project, QStringLiteral("Ledgers"));
        auto window = shown_window(false);
        QVERIFY(window);
        SemanticOpenTarget target = target_of(project, source.source_id, 0, QStringLiteral("Ledgers page 1"));
        if (project_shift < 0)
            target.project_id = 0;
        if (source_shift < 0)
            target.source_id = -4;
        window->_open_semantic_result(target);
        QVERIFY(!window->active_project_id);
        QVERIFY(!window->pdf_viewer());
        QVERIFY(!window->pending_semantic_open_target());
    }

    void a_target_waiting_for_ocr_is_selected_after_the_run()
    {
        const qint64 project = make_project(QStringLiteral("Harbours"));
        const LinkedPdf scan = scan_source(project, QStringLiteral("Scan"), true);
        set_last_page(project, scan.source_id, 1);
        ProjectManager::set_active_project(project);
        auto window = shown_window(true);
        QVERIFY(window);
        QSignalSpy finished(window->project_view, &ProjectView::ocr_finished);
        window->_open_semantic_result(target_of(project, scan.source_id, 0, QStringLiteral("Lantern harbour ledgers")));
        QVERIFY(window->pending_semantic_open_target());
        QVERIFY(!window->pdf_viewer_is_current());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, OCR_WAIT_MS);
        QCOMPARE(finished.front().at(1).toBool(), true);
        QTRY_VERIFY(pane_shows(primary(*window), scan.source_id));
        PDFViewer* pane = primary(*window);
        QVERIFY(!window->pending_semantic_open_target());
        QTRY_VERIFY_WITH_TIMEOUT(selection_on(pane, 0).contains(QStringLiteral("harbour"), Qt::CaseInsensitive), 10000);
        QCOMPARE(pane->get_current_page(), 0);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(RERUN_MODE))
        return run_rerun_child(argc, argv);
    TemporaryStorageRoot storage;
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestMainWindowResults test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_results.moc"
