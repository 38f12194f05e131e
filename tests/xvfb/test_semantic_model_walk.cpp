// The search window's model panel in the running application on a real X server, from a fresh
// storage root without a model: the beta notice, the first-use state, an install from a loopback
// mirror followed through its download, the index build of the project with the installed model,
// a search made possible by it, and the removal of the model in the model manager.
#include "xvfb/xvfb_app.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_state.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/search_field.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/project_notepad.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/main_window.h"
#include "ui/pages/project_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// The manager step checks its shown model against this code, and the large-set step enables and
// builds the second project with it.
constexpr auto E5 = SemanticModelCode::E5L_QINT8;

// The text is looked up at the time of the call, so expectations follow the language the
// application runs in. The storage root sets English, which the literal button and status texts in
// this test also depend on.
QString t(const char* key)
{
    return I18n::instance().t(QLatin1String(key));
}

// At 72 dots per inch one painter unit is one point, so the page size, the font size and the text
// position share a unit. The sentence holds the words that the search step types later, and the
// page number is what the opened viewer is compared with.
void make_pdf(const QString& path)
{
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10);
    painter.setFont(font);
    for (int page = 0; page < 3; ++page) {
        // The writer starts with its first page open. Asking for a new page at index 0 too would
        // leave a blank first page and shift the page numbers by one.
        if (page > 0)
            writer.newPage();
        painter.drawText(QPointF(40, 80), QStringLiteral("Page %1 describes how the weekly field sessions were planned "
                                                         "and what the volunteers recorded.")
                                              .arg(page + 1));
    }
    painter.end();
}

// One sentence a page sharing the query's words, each told apart by its own pair of place names.
void make_harbour_pdf(const QString& path, int pages)
{
    static const QStringList heads{"Bal", "Cor", "Dun", "Fel", "Gar", "Hol", "Kel", "Lor", "Mar", "Nor", "Pel", "Ros"};
    static const QStringList tails{"wick", "ford", "mouth", "haven", "stead", "combe", "by", "ness", "ton", "moor"};
    // The head changes with each index and the tail after every 12, so 0 gives Balwick, 12 gives
    // Balford and 13 gives Corford. The 12 heads and 10 tails make 120 different names before the
    // first one returns.
    const auto name = [](int i) { return heads[i % heads.size()] + tails[(i / heads.size()) % tails.size()]; };
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10);
    painter.setFont(font);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        // Page p takes the names 2p and 2p + 1: page 0 reads "Balwick near Corwick", and page 59
        // takes 118 and 119, Pelmoor and Rosmoor. Sixty pages therefore use all 120 names once,
        // and a longer document would start to repeat them.
        painter.drawText(QPointF(40, 80), QStringLiteral("Sea walls protect the harbour of %1 near %2.")
                                              .arg(name(2 * page), name(2 * page + 1)));
    }
    painter.end();
}

// The source row stores this path before the file exists, and the drawing step later writes to the
// same path. Both go through this function so that the row and the file cannot drift apart.
QString pdf_path()
{
    return get_paths().library_dir + QStringLiteral("/sessions.pdf");
}

// One project with one source, shown at start; no model installed. The source's PDF is drawn
// once the application exists (the PDF writer needs its font database).
void prepare_storage_root()
{
    prepare_returning_user_root(QStringLiteral("en"));
    auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language, "
                                                      "updated_at) VALUES ('Field notes', 'APA7', 'en', "
                                                      "'2026-12-01 10:00:00')"))
                               .lastrowid();
    const QString pdf = pdf_path();
    const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, "
                                                     "'report', 'Weekly sessions')"),
                                      {pdf})
                              .lastrowid();
    db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"), {project, source});
    // The note step looks for the second line of this text word for word in the editor's
    // selection, so a change here has to be made there as well.
    db->execute(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, ?)"),
                {project, QStringLiteral("Open questions.\nHarbour walls were inspected after the winter storms.")});
    db->commit();
    DatabaseManager::close();
    // The whole record is loaded, one key is changed and the record is written back, so settings
    // stored earlier stay as they were. The active project is what makes the application show this
    // project at start.
    SettingsRecord settings = load_settings();
    settings["active_project_id"] = project;
    save_settings(settings);
}

// Answers a download request, whole or resumed. For a file of 5000 bytes, "bytes=2048-" gives
// status 206, the header "bytes 2048-4999/5000" and the last 2952 bytes. Without a range, or with
// "bytes=0-", the whole file goes out with the response's default status.
TestResponse serve_file(const TestRequest& request, const QByteArray& bytes, bool slow)
{
    TestResponse response;
    const auto range = request.header("Range");
    qint64 from = 0;
    // Just the open-ended form is read: six characters are cut from the front and the dash from
    // the end, so "bytes=2048-" leaves "2048". A range with an end, such as "bytes=0-99", keeps
    // the start at 0 and gets the whole file, as does a number that cannot be parsed.
    if (range && range->startsWith("bytes=") && range->endsWith('-'))
        from = range->mid(6, range->size() - 7).toLongLong();
    // A start at or past the end has no byte to send, and that includes a resume at exactly the
    // file's size. An empty file asked for from 0 does not come here and is served as an empty
    // body.
    if (from > 0 && from >= bytes.size()) {
        response.status = 416;
        return response;
    }
    if (from > 0) {
        response.status = 206;
        response.headers.push_back({"Content-Range", "bytes " + QByteArray::number(from) + '-'
                                                         + QByteArray::number(bytes.size() - 1) + '/'
                                                         + QByteArray::number(bytes.size())});
    }
    response.body = bytes.mid(from);
    // Pieces of 2048 bytes every 30 ms come to about 68 KB a second, which stretches the download
    // so that the test can see the progress between its start and its end.
    if (slow) {
        response.piece_size = 2048;
        response.piece_interval = std::chrono::milliseconds(30);
    }
    return response;
}

// Returns null while no search window is shown, so callers can poll it until the window appears. A
// dialog that exists but is hidden does not count.
SemanticSearchDialog* visible_window()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<SemanticSearchDialog*>(top); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// Clicks the button of the message box that opens next with the given text.
std::unique_ptr<xvfb::ModalStep<QMessageBox>> answer_box(const QString& button_text)
{
    // Create the step before the action that opens the box, because a modal box may run its own
    // loop inside that action, and keep the returned pointer until its done flag has been checked.
    // The button text is compared exactly, mnemonic sign included: "&Yes" matches where "Yes"
    // would not. It is captured by value since the lambda outlives this call.
    return std::make_unique<xvfb::ModalStep<QMessageBox>>([button_text](QMessageBox* box) {
        for (QAbstractButton* button : box->buttons())
            if (button->text() == button_text) {
                button->click();
                return;
            }
        // Without a matching button the box is still closed, so its loop ends and the test can go
        // on to its own checks.
        box->reject();
    });
}

} // namespace

// Qt Test runs the slots in the order they are declared, and the steps form one walk: each starts
// from the window, model and index that the previous ones left. Moving or leaving out a step
// changes what the later ones find. The atomic flags are the test's controls over code running
// elsewhere: the mirror's request handler reads the pacing, and the build function, which runs off
// the interface thread, reads the hold and reports back through the other two.
class TestSemanticModelWalk : public QObject {
    Q_OBJECT

public:
    xvfb::LoopbackServices services;
    // Read once for each request. Clearing it speeds up the answers made from then on, while a
    // response already made keeps its pacing.
    std::atomic<bool> slow{true};
    // Starts set so that the first build stops for inspection. The indexing step clears it and
    // nothing sets it again, so later builds run straight through.
    std::atomic<bool> hold_build{true};
    std::atomic<bool> build_held{false};
    // Counts the progress reports of the extracting stage from the first source on. The disabling
    // step compares it before and after to show that no source was read again.
    std::atomic<int> sources_read{0};

    // Puts the same tiny files under two bases, /hub and /mirror, and then names both addresses as
    // the places to download from. Each route keeps its own copy of the bytes, because the file
    // list is gone once the loop has ended.
    void serve_models()
    {
        for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
            for (const TinySemanticFile& file : tiny_semantic_files(code))
                for (const QString& base : {QStringLiteral("/hub/"), QStringLiteral("/mirror/")}) {
                    const QByteArray bytes = file.bytes;
                    services.server.route((base + to_string(code) + '/' + file.relative_path).toUtf8(),
                                          [this, bytes](const TestRequest& request) {
                                              return serve_file(request, bytes, slow.load());
                                          });
                }
        use_tiny_semantic_artifacts(services.server.url(QStringLiteral("/hub")),
                                    services.server.url(QStringLiteral("/mirror")));
    }

private:
    QTemporaryDir _power;
    // The application owns the window. A guarded pointer turns null if the window is deleted, so
    // the check at the start of the later steps fails cleanly instead of reading freed memory.
    QPointer<SemanticSearchDialog> _window;

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in this slot skips all the steps that follow, since without the runtime library
        // no model could be run.
        if (!QFileInfo::exists(QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_LIBRARY)))
            QSKIP("the ONNX runtime is not in the build folder");
        make_pdf(pdf_path());
        // The application's own installer, pointed at the loopback mirror and its test CA.
        SemanticInstallEnvironment environment;
        environment.https.ca_bundle_path = services.server.ca_file();
        environment.program = QStringLiteral(VELMORAN_TEST_BINARY);
        // The factory's lambda holds the installer by shared pointer, which keeps it alive for the
        // manager dialogs made from it. The factory is set before the first click that could ask
        // for a manager.
        auto installer = std::make_shared<SemanticInstallManager>(get_paths(), environment);
        set_semantic_model_manager_factory([installer] { return new SemanticModelManagerDialog(installer); });
        // Builds run the real builder and real workers of the application binary, never on battery;
        // the first is held after its first source until the test has looked at it.
        semantic_search::power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
        get_semantic_index_coordinator().set_build_function(
            [this](qint64 project_id, const QString& model_code, const auto& progress, const auto& cancel) {
                // Wraps the build's progress callback. The report is passed on before the hold, so
                // the window already shows the stage and source name while the build stands still.
                // Reports of other stages, and an extracting report with current 0, pass through
                // without waiting.
                const auto held = [&](const QString& stage, int current, int total, const QString& detail) {
                    progress(stage, current, total, detail);
                    if (stage == QLatin1String("extracting") && current >= 1)
                        ++sources_read;
                    if (stage != QLatin1String("extracting") || current < 1 || !hold_build)
                        return;
                    build_held = true;
                    // The hold ends when the test releases it, when the build is cancelled, or
                    // after 60 seconds. The limit keeps a failed step from blocking the build
                    // thread for good.
                    QDeadlineTimer limit(60000);
                    while (hold_build && !cancel() && !limit.hasExpired())
                        QThread::msleep(10);
                };
                return semantic_search::SemanticIndexManager::build_project(project_id, model_code, nullptr, held,
                                                                            cancel);
            });
    }

    void notice_then_first_use()
    {
        ProjectView* view = xvfb::main_window()->project_view;
        QTRY_VERIFY_WITH_TIMEOUT(view->semantic_search_button->isVisible(), 10000);
        QTRY_VERIFY(view->semantic_search_button->isEnabled());
        // The step is set up before the click because the notice may run its own loop inside the
        // click handler, and the click would then not return until the notice is answered.
        xvfb::ModalStep<SemanticBetaNoticeDialog> notice(
            [](SemanticBetaNoticeDialog* dialog) { dialog->continue_button->click(); });
        view->semantic_search_button->click();
        QTRY_VERIFY(notice.done);
        QTRY_VERIFY(visible_window());
        _window = visible_window();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        // The state is read after the background check has finished; before that the window could
        // still be showing a passing state.
        QTRY_VERIFY_WITH_TIMEOUT(!_window->state_checking(), 20000);
        QCOMPARE(_window->_view_state, SemanticViewState::FIRST_USE);
        QVERIFY(_window->install_button->isVisible());
        QCOMPARE(_window->install_button->text(), t("semantic_install_model"));
        QVERIFY(!_window->query_field->isEnabled());
        QTest::qWait(150);
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_first_use")).isEmpty());
    }

    void install_downloads_the_model()
    {
        QVERIFY(_window);
        auto ok = answer_box(QStringLiteral("OK"));
        _window->install_button->click();
        QTRY_VERIFY(ok->done);
        QCOMPARE(_window->_view_state, SemanticViewState::COMPONENT_BUSY);
        // Waits for real progress: the label has to hold an amount and a total around " / " and
        // must not begin with "0%". Values such as 10% pass, because just the start of the text is
        // compared.
        QTRY_VERIFY_WITH_TIMEOUT(_window->progress_percent_label->isVisible()
                                     && _window->progress_percent_label->text().contains(QStringLiteral(" / "))
                                     && !_window->progress_percent_label->text().startsWith(QStringLiteral("0%")),
                                 30000);
        QVERIFY(_window->progress_percent_label->text().contains(QStringLiteral("%  ")));
        QVERIFY(_window->cancel_task_button->isVisible());
        QVERIFY(_window->cancel_task_button->isEnabled());
        QVERIFY(!_window->install_button->isEnabled() || _window->install_button->isHidden());
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_component_busy_download")).isEmpty());
        // The paced download has been seen and captured, so the remaining requests are served at
        // full speed. The view then moves on to asking for an index, since an installed model
        // alone does not open the query field.
        slow = false;
        QTRY_COMPARE_WITH_TIMEOUT(_window->_view_state, SemanticViewState::INDEX_REQUIRED, 180000);
        QVERIFY(!get_semantic_model_manager_dialog()->isVisible());
        QCOMPARE(_window->component_state_badge->property("statusKind").toString(), QStringLiteral("ready"));
        QVERIFY(_window->enable_button->isVisible());
        QCOMPARE(_window->enable_button->text(), t("semantic_enable_project"));
        QVERIFY(!_window->query_field->isEnabled());
        QTest::qWait(150);
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_index_required")).isEmpty());
    }

    void enable_builds_the_index()
    {
        QVERIFY(_window);
        _window->enable_button->click();
        QCOMPARE(_window->_view_state, SemanticViewState::INDEXING);
        QTRY_VERIFY_WITH_TIMEOUT(build_held.load(), 60000);
        // The coordinator's progress reaches the window with its stage.
        QTRY_COMPARE(_window->task_status_label->text(), QStringLiteral("Reading sources Weekly sessions"));
        QVERIFY(_window->progress->isVisible());
        QCOMPARE(_window->_view_state, SemanticViewState::INDEXING);
        QVERIFY(_window->cancel_task_button->isVisible());
        QTest::qWait(150);
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_indexing")).isEmpty());
        // Releases the build thread. Everything that needs the window in its indexing state has to
        // stand above this line.
        hold_build = false;

        QTRY_VERIFY_WITH_TIMEOUT(_window->_index_ready && !_window->_scope_index_busy(), 180000);
        QTRY_COMPARE(_window->_view_state, SemanticViewState::READY_EMPTY);
        // The badges follow the model and index check that the build's end starts.
        QTRY_VERIFY(!_window->state_checking());
        QTRY_COMPARE(_window->index_state_badge->property("statusKind").toString(), QStringLiteral("ready"));
        QVERIFY(_window->query_field->isEnabled());
        // The search button needs two characters: it stays disabled for the empty field and for
        // "w", and "we" enables it.
        QVERIFY(!_window->search_button->isEnabled());
        _window->query_input->setFocus();
        QTest::keyClicks(_window->query_input, QStringLiteral("w"));
        QVERIFY(!_window->search_button->isEnabled());
        QTest::keyClicks(_window->query_input, QStringLiteral("e"));
        QVERIFY(_window->search_button->isEnabled());
        QTest::qWait(150);
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_ready")).isEmpty());
        _window->query_input->clear();
    }

    void search_lists_painted_cards_that_copy_and_open()
    {
        QVERIFY(_window);
        _window->query_input->setFocus();
        QTest::keyClicks(_window->query_input, QStringLiteral("weekly field sessions planned"));
        QTest::keyClick(_window->query_input, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!_window->has_active_search() && !_window->_search_task->isRunning(), 60000);
        QVERIFY(!_window->_results.isEmpty());
        QTRY_VERIFY(_window->result_scroll->isVisible());
        QTRY_VERIFY(_window->_result_model->has_hit_regions(0));
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_results")).isEmpty());

        // The painted buttons of the first card, pressed with the pointer.
        QWidget* viewport = _window->result_scroll->viewport();
        const QRect row = _window->result_scroll->visualRect(_window->_result_model->index(0));
        // The stored rectangles are relative to their card, so the card's top left corner is
        // added: a card at (0, 10) with a button centred on (200, 60) is clicked at (200, 70). An
        // unknown action gives (-1, -1), which lies outside the viewport, and the check after the
        // click then fails.
        const auto point_of = [&](const QString& action) {
            for (const auto& [name, rect] : _window->_result_model->state(0)->action_hit_rects)
                if (name == action)
                    return row.topLeft() + rect.center();
            return QPoint(-1, -1);
        };
        // A copy, since the checks below let events run and should not depend on a pointer into
        // the model.
        const QVariantMap first = *_window->_result_model->result_at(0);
        QTest::mouseClick(viewport, Qt::LeftButton, {}, point_of(QStringLiteral("copy")));
        QTRY_COMPARE(QApplication::clipboard()->text(), first.value(QStringLiteral("chunk_text")).toString());

        QTest::mouseClick(viewport, Qt::LeftButton, {}, point_of(QStringLiteral("open")));
        PDFViewer* pane = nullptr;
        // The assignment is part of the polled condition, so the viewer is fetched anew on each
        // try. The split viewer may not exist yet, which is why it is tested before its member is
        // read.
        QTRY_VERIFY_WITH_TIMEOUT((pane = xvfb::main_window()->split_pdf_viewer()
                                             ? xvfb::main_window()->split_pdf_viewer()->primary_viewer
                                             : nullptr) != nullptr,
                                 20000);
        QTRY_COMPARE_WITH_TIMEOUT(pane->get_current_page(), first.value(QStringLiteral("page_number")).toInt(), 20000);
        QTRY_VERIFY(_window->isMinimized());
        QVERIFY(!xvfb::capture(xvfb::main_window(), QStringLiteral("viewer_at_passage")).isEmpty());
        // Opening a passage minimised the search window. It is brought back because the next step
        // types into it and clicks its cards.
        _window->showNormal();
        _window->raise();
        QTRY_VERIFY(!_window->isMinimized());
        _window->query_input->clear();
    }

    void a_note_result_opens_the_notes_tab()
    {
        QVERIFY(_window);
        _window->query_input->setFocus();
        QTest::keyClicks(_window->query_input, QStringLiteral("harbour walls inspected after winter storms"));
        QTest::keyClick(_window->query_input, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!_window->has_active_search() && !_window->_search_task->isRunning(), 60000);
        int note_row = -1;
        for (int row = 0; row < _window->_result_model->rowCount() && note_row < 0; ++row)
            if (_window->_result_model->result_at(row)->value(QStringLiteral("content_type")).toString()
                == QLatin1String("project_note"))
                note_row = row;
        QVERIFY2(note_row >= 0, "the project note is among the results");
        // The note may lie below the visible cards. Scrolling comes first, then the wait for its
        // button areas, and the card's rectangle is read last because scrolling moves it.
        _window->result_scroll->scrollTo(_window->_result_model->index(note_row));
        QTRY_VERIFY(_window->_result_model->has_hit_regions(note_row));

        QPoint open_note(-1, -1);
        const QRect row = _window->result_scroll->visualRect(_window->_result_model->index(note_row));
        for (const auto& [name, rect] : _window->_result_model->state(note_row)->action_hit_rects)
            if (name == QLatin1String("open_note"))
                open_note = row.topLeft() + rect.center();
        QVERIFY(open_note.x() >= 0);
        ProjectView* view = xvfb::main_window()->project_view;
        // The viewer opened by the previous step still hides the project view. Checking this first
        // means that its appearance afterwards comes from the click.
        QVERIFY(!view->isVisible());
        QTest::mouseClick(_window->result_scroll->viewport(), Qt::LeftButton, {}, open_note);
        // The viewer of the previous step gives way to the project with its notes.
        QTRY_VERIFY(view->isVisible());
        QTRY_COMPARE(view->side_panel_tabs->currentIndex(), 2);
        QVERIFY(view->side_panel_frame->isVisible());
        // The sentence is searched for within the selection, so the check holds whether the editor
        // selects that passage alone or more of the note around it.
        QVERIFY(view->project_notes_panel->editor->textCursor().selectedText().contains(
            QStringLiteral("Harbour walls were inspected after the winter storms.")));
        // A note opens beside the search window, which stays as it was.
        QTest::qWait(50);
        QVERIFY(!_window->isMinimized());
        QVERIFY(!xvfb::capture(xvfb::main_window(), QStringLiteral("notes_tab_from_result")).isEmpty());
        _window->query_input->clear();
    }

    // A second project whose one source holds 60 admitted passages, searched with every indexed
    // project in scope: the decision, the first page, one more page, then everything at once.
    void a_large_set_asks_first_and_pages()
    {
        QVERIFY(_window);
        // Has to exceed two pages of 26 results, so that a second page is full and the set is
        // still not exhausted: 60 leaves at least 8 after 52. The drawn document has one sentence
        // a page, and the build below must report one passage for each.
        constexpr int PASSAGES = 60;
        const QString path = get_paths().library_dir + QStringLiteral("/harbours.pdf");
        make_harbour_pdf(path, PASSAGES);
        qint64 project = 0;
        {
            auto db = DatabaseManager::connect();
            project = db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Harbours')")).lastrowid();
            const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) "
                                                             "VALUES (?, 'report', 'Harbour walls')"),
                                              {path})
                                      .lastrowid();
            db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                        {project, source});
            db->commit();
        }
        SemanticStateService::enable_project(project, to_string(E5));
        // This build is called directly with its own worker client, not through the coordinator,
        // so it is neither held nor counted in the sources read.
        SemanticWorkerClient builder(E5);
        QCOMPARE(semantic_search::SemanticIndexManager::build_project(project, to_string(E5), &builder)["chunk_count"]
                     .get<qint64>(),
                 PASSAGES);
        builder.close();
        // The build went past the coordinator, so remembered answers about which indexes can be
        // used are dropped before the window searches all indexed projects.
        semantic_search::clear_index_usability_memo();

        _window->scope_combo->setCurrentIndex(_window->scope_combo->findData(QStringLiteral("all_indexed_projects")));
        _window->query_input->setFocus();
        QTest::keyClicks(_window->query_input, QStringLiteral("walls protect the harbour"));
        const auto run = [this] {
            QTest::keyClick(_window->query_input, Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(!_window->has_active_search() && !_window->_search_task->isRunning(), 60000);
        };
        run();
        // Passages of the first project may be admitted too; the decision counts them all.
        const int total = _window->_total_direct_count;
        QVERIFY2(total >= PASSAGES, qPrintable(QString::number(total)));
        QCOMPARE(_window->_result_status_key, QStringLiteral("semantic_many_results_exact"));
        QVERIFY(_window->empty_prompt_heading->text().contains(QString::number(total)));
        for (QPushButton* choice : {_window->show_first_results_button, _window->show_all_results_button,
                                    _window->customize_search_button})
            QVERIFY(choice->isVisible());
        QCOMPARE(_window->_result_model->rowCount(), 0);
        QTest::qWait(150);
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_many_results")).isEmpty());

        QTest::mouseClick(_window->show_first_results_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!_window->has_active_search() && !_window->_search_task->isRunning(), 60000);
        // The first page holds 26 cards and one more page brings the list to 52, which shows that
        // new cards are added to those already listed.
        QCOMPARE(_window->_result_model->rowCount(), 26);
        QTRY_VERIFY(_window->more_button->isVisible());
        QTRY_VERIFY(_window->_result_model->has_hit_regions(0));
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_first_results")).isEmpty());

        QTest::mouseClick(_window->more_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!_window->has_active_search() && !_window->_search_task->isRunning(), 60000);
        QCOMPARE(_window->_result_model->rowCount(), 52);

        // Sending the same query again leads back to the choice, from which this time the whole
        // set is loaded. With nothing left to fetch, the button for more results disappears.
        run();
        QTRY_VERIFY(_window->show_all_results_button->isVisible());
        QTest::mouseClick(_window->show_all_results_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!_window->has_active_search() && !_window->_search_task->isRunning(), 60000);
        QCOMPARE(_window->_result_model->rowCount(), total);
        QVERIFY(!_window->more_button->isVisible());

        _window->query_input->clear();
        // The scope goes back to the current project so that the following steps see the state of
        // the first project alone.
        _window->scope_combo->setCurrentIndex(_window->scope_combo->findData(QStringLiteral("current_project")));
    }

    void disabling_keeps_the_index()
    {
        QVERIFY(_window);
        QVERIFY(_window->manage_disable_action->isVisible());
        auto yes = answer_box(QStringLiteral("&Yes"));
        _window->manage_disable_action->trigger();
        QTRY_VERIFY(yes->done);
        QTRY_VERIFY_WITH_TIMEOUT(!_window->state_checking(), 20000);
        QCOMPARE(_window->_view_state, SemanticViewState::INDEX_REQUIRED);
        QVERIFY(_window->enable_button->isVisible());
        // The button now offers to activate, not to enable as it did before the first build,
        // because a finished index is already stored. The index badge stays ready for the same
        // reason, although the query field is closed.
        QCOMPARE(_window->enable_button->text(), t("semantic_activate_model"));
        QCOMPARE(_window->index_state_badge->property("statusKind").toString(), QStringLiteral("ready"));
        QVERIFY(!_window->query_field->isEnabled());

        // Enabling again activates the stored index without reading a source.
        const int read_before = sources_read;
        _window->enable_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(_window->_index_ready && !_window->_scope_index_busy(), 60000);
        QTRY_COMPARE(_window->_view_state, SemanticViewState::READY_EMPTY);
        QCOMPARE(sources_read.load(), read_before);
        QVERIFY(_window->query_field->isEnabled());
    }

    void removal_in_the_manager_turns_the_index_badge()
    {
        QVERIFY(_window);
        _window->manage_models_action->trigger();
        SemanticModelManagerDialog* manager = get_semantic_model_manager_dialog();
        QTRY_VERIFY(manager->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(manager));
        QCOMPARE(manager->code(), E5);
        QVERIFY(manager->status_label->text().contains(t("semantic_component_ready")));
        QVERIFY(manager->remove_button->isVisible());
        QTest::qWait(150);
        QVERIFY(!xvfb::capture(manager, QStringLiteral("manager_model_ready")).isEmpty());

        auto yes = answer_box(QStringLiteral("&Yes"));
        manager->remove_button->click();
        QTRY_VERIFY(yes->done);
        // The removal runs on after the box is answered. The waits follow its course: the
        // manager's operation ends, the index badge turns, and the window's own check finishes
        // before its state is read.
        QTRY_VERIFY_WITH_TIMEOUT(!manager->has_running_operation(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(_window->index_state_badge->text().contains(t("semantic_state_component_missing")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!_window->state_checking(), 20000);

        // Without the model the window is back in the state the walk began with, even though an
        // index had been built.
        QCOMPARE(_window->_view_state, SemanticViewState::FIRST_USE);
        QVERIFY(_window->component_state_badge->text().contains(t("semantic_component_missing")));
        QVERIFY(!_window->query_field->isEnabled());
        manager->close();
        QTest::qWait(150);
        QVERIFY(!xvfb::capture(_window, QStringLiteral("window_component_missing")).isEmpty());
    }
};

// The order matters. The temporary root comes first because the storage paths used later lie in
// it, and being declared first it is also destroyed last. The project and settings are written
// before the application starts and reads them, and the mirror's routes and addresses are set
// before the services are installed. Drawing the PDF waits for the first slot, which runs inside
// the application.
int main(int argc, char** argv)
{
    TemporaryStorageRoot root;
    prepare_storage_root();
    TestSemanticModelWalk test;
    test.serve_models();
    test.services.install_before_start();
    return xvfb::run_in_application(test, argc, argv, &test.services);
}

#include "test_semantic_model_walk.moc"
