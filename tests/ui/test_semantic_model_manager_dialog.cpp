/*
 * Tests the semantic model manager dialog by clicking its buttons and calling its methods, while a
 * local HTTPS server supplies tiny model files to a real installer. The server and the installer
 * are made once and shared by the tests, so init() resets the pacing flags, the files on disk and
 * the recorded links before each test. Operations run away from the GUI thread, so the usual path
 * is to start one, wait for the dialog to fall idle, and then compare its signals, labels and a
 * fresh probe. Two atomic flags let a test slow the downloads or hold an install at its disk
 * check, which makes short-lived states last long enough to inspect.
 */
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_state.h"
#include "core/single_instance.h"
#include "database/db_manager.h"
#include "modal_answerer.h"
#include "offscreen_screens.h"
#include "support/https_test_server.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/metadata_form_authors.h"
#include "ui/application.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/external_links.h"
#include "ui/responsive.h"
#include "ui/startup.h"
#include "ui/theme.h"
#include "util/json_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// A new dialog opens on E5, as the danger zone test checks, so a test that needs the controls of
// BGE calls select() first.
constexpr auto E5 = SemanticModelCode::E5L_QINT8;
constexpr auto BGE = SemanticModelCode::BGEM3_FP32;

// Expected texts go through the same lookup as the dialog's, so the checks compare keys and don't
// depend on the English wording.
QString t(const char* key)
{
    return I18n::instance().t(QLatin1String(key));
}

// Makes the parent folders too. A failed QVERIFY returns from this helper only, so the calling
// test runs on with the failure recorded.
void write_file(const QString& path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

// Answers a download from its start or from a resume offset. With 10000 bytes and "bytes=4096-",
// the reply is status 206, Content-Range "bytes 4096-9999/10000" and the last 5904 bytes.
TestResponse serve_file(const TestRequest& request, const QByteArray& bytes, bool slow)
{
    TestResponse response;
    const auto range = request.header("Range");
    qint64 from = 0;
    // Only the open-ended form "bytes=N-" counts as a resume. The prefix has 6 characters and the
    // dash is one more, hence size() - 7: "bytes=4096-" has 11 characters and leaves the 4 of
    // "4096". Other forms, and text that isn't a number, leave from at 0, which sends the whole
    // file.
    if (range && range->startsWith("bytes=") && range->endsWith('-'))
        from = range->mid(6, range->size() - 7).toLongLong();
    if (from > 0) {
        // An offset equal to the size already has no byte left to send, since the last valid
        // offset is size - 1.
        if (from >= bytes.size()) {
            response.status = 416;
            return response;
        }
        response.status = 206;
        response.headers.push_back({"Content-Range", "bytes " + QByteArray::number(from) + '-'
                                                         + QByteArray::number(bytes.size() - 1) + '/'
                                                         + QByteArray::number(bytes.size())});
    }
    response.body = bytes.mid(from);
    // 4096 bytes every 40 ms is about 100 KB per second, slow enough for a test to look at an
    // install while it is still downloading.
    if (slow) {
        response.piece_size = 4096;
        response.piece_interval = std::chrono::milliseconds(40);
    }
    return response;
}

} // namespace

class TestSemanticModelManagerDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpsTestServer> _server;
    RuntimePaths _paths;
    // Shared by the dialogs and by the tests themselves, which probe it directly to compare the
    // dialog's labels with the state on disk.
    std::shared_ptr<SemanticInstallManager> _installer;
    // Read when a request arrives, so a change affects later requests, while a response already
    // built keeps its pace.
    std::atomic<bool> _slow{false};
    // Holds installs at their disk-space check, before the installer records "downloading".
    std::atomic<bool> _hold_at_disk_check{false};
    // The handler that was active before init() replaced it; cleanup() puts it back.
    LinkHandler _previous_links;
    QList<QUrl> _opened;
    // What the recording link handler returns. False plays a desktop that can't open the link.
    bool _links_open = true;

    // Hands out a dialog after its first probe, so that buttons and labels show the state on disk
    // instead of the "checking" text. Tests must therefore put their files in place before they
    // call this.
    std::unique_ptr<SemanticModelManagerDialog> make_dialog()
    {
        auto dialog = std::make_unique<SemanticModelManagerDialog>(_installer);
        // The probe answers off the GUI thread.
        QTest::qWaitFor([&] { return !dialog->checking(); }, 20000);
        return dialog;
    }

    // The order matters: the state on disk is checked again once an operation ends, and the labels
    // are only up to date after that. Asking checking() first could succeed while the operation is
    // still running.
    static void wait_idle(SemanticModelManagerDialog& dialog)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.has_running_operation(), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.checking(), 20000);
    }

    // Clicks 4 pixels inside the bottom right corner, so that the card's own surface has to react
    // and not just its radio button.
    void select(SemanticModelManagerDialog& dialog, SemanticModelCode code)
    {
        _SemanticModelChoiceCard* card = code == E5 ? dialog.e5_card : dialog.bge_card;
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(card->width() - 4, card->height() - 4));
        QCOMPARE(dialog.code(), code);
    }

private Q_SLOTS:
    void initTestCase()
    {
        _paths = get_paths();
        DatabaseManager::initialize_schema();
        install_semantic_state_services();
        I18n::instance().load(QStringLiteral("en"));
        _server = std::make_unique<HttpsTestServer>(100000);
        // Both download addresses of the model files now lead to the local server. The test of the
        // unreachable hub changes them for a while and puts them back.
        use_tiny_semantic_artifacts(_server->url("/hub"), _server->url("/mirror"));
        // Each file gets one route under the hub and one under the mirror, both with the same
        // bytes, so a download works from either address.
        for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
            for (const TinySemanticFile& file : tiny_semantic_files(code))
                for (const QString& base : {QStringLiteral("/hub/"), QStringLiteral("/mirror/")}) {
                    // The handler keeps its own copy because it runs long after this loop has
                    // moved on.
                    const QByteArray bytes = file.bytes;
                    _server->route((base + to_string(code) + '/' + file.relative_path).toUtf8(),
                                   [this, bytes](const TestRequest& request) {
                                       return serve_file(request, bytes, _slow.load());
                                   });
                }
        SemanticInstallEnvironment environment;
        // The installer has to know the test server's certificate authority, or its HTTPS
        // connections would be refused as unverified.
        environment.https.ca_bundle_path = _server->ca_file();
        environment.program = QStringLiteral(VELMORAN_TEST_BINARY);
        environment.free_disk_space = [this](const QString&) {
            // The hold ends after 30 seconds even if a test fails before it clears the flag, so
            // the installer can't hang for good. The loop blocks its thread, which works because
            // the test clears the flag from the GUI thread.
            QDeadlineTimer limit(30000);
            while (_hold_at_disk_check && !limit.hasExpired())
                QThread::msleep(5);
            // Reports 1 TiB free whatever the real disk holds, so the outcome doesn't depend on
            // the machine.
            return qint64(1) << 40;
        };
        _installer = std::make_shared<SemanticInstallManager>(_paths, environment);
    }

    // Qt Test calls this before each test and each data row. It undoes what an earlier one may
    // have left, even one that stopped halfway with a flag still set.
    void init()
    {
        _slow = false;
        _hold_at_disk_check = false;
        QDir(_paths.semantic_dir).removeRecursively();
        QDir().mkpath(_paths.semantic_dir);
        // Removing the folder isn't relied on to drop remembered verification failures, so they
        // are forgotten model by model. Otherwise one test's broken files could colour the next
        // test's probe.
        for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
            semantic_install::forget_failed_verification(_paths, code);
        _opened.clear();
        _links_open = true;
        // Links are recorded instead of being opened, so no browser starts during a run.
        _previous_links = set_link_handler([this](const QUrl& url) {
            _opened << url;
            return _links_open;
        });
    }

    // Qt Test runs this after a failed test as well, so the handler that captures this object is
    // replaced each time.
    void cleanup() { set_link_handler(_previous_links); }

    void the_probe_answers_off_the_gui_thread()
    {
        install_tiny_semantic_models(_paths, {E5});
        // A verification record the files no longer match: the probe hashes the model again.
        const SemanticArtifactSpec& artifact = model_spec(E5).artifacts.front();
        QFile file(QDir(_installer->model_path(E5)).filePath(artifact.relative_path()));
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Moving the modification time back by 60 seconds leaves the content intact but breaks the
        // match with the record, which forces a full hash with a good result.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        file.close();
        // These counters keep growing across tests, so only the difference from the values taken
        // here means anything.
        const qint64 hashed = semantic_install::hashed_bytes();
        const qint64 on_gui_thread = semantic_install::hashed_bytes_on_main_thread();
        // Built directly and not through make_dialog(), which would wait until the "checking"
        // state under test is over. No event loop runs before the next two checks, so the answer
        // can't arrive in between.
        SemanticModelManagerDialog dialog(_installer);
        QVERIFY(dialog.checking());
        QCOMPARE(dialog.e5_card->status->text(), t("checking"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.checking(), 20000);
        QVERIFY(dialog.e5_card->status->text() != t("checking"));
        QVERIFY(semantic_install::hashed_bytes() > hashed);
        // This has to come before the last check, whose direct probe runs on the GUI thread and
        // may hash there itself.
        QCOMPARE(semantic_install::hashed_bytes_on_main_thread(), on_gui_thread);
        // The answer is what a probe on the spot gives: the intact model is ready.
        QCOMPARE(dialog.e5_card->status->text(), I18n::instance().t(_component_state_key(_installer->probe(E5).state)));
    }

    void formatting_functions()
    {
        // The unit is chosen before rounding, so 1048575 bytes stay in KB and print as 1024.0 KB.
        // 1280 / 1024 is 1.25 and prints as 1.2, a tie that goes to the even digit. GB is the
        // largest unit, so 5 TiB becomes 5120.0 GB.
        const QList<QPair<qint64, QString>> bytes{
            {0, "0.0 B"},          {1023, "1023.0 B"},           {1024, "1.0 KB"},
            {1280, "1.2 KB"},      {1048575, "1024.0 KB"},       {5LL << 40, "5120.0 GB"},
            {245891072, "234.5 MB"}, {583951974, "556.9 MB"}};
        for (const auto& [value, text] : bytes)
            QCOMPARE(_human_bytes(value), text);

        // Below a minute the fraction is cut, so 59.9 gives 59s, and negative values give 0s. From
        // there minutes are rounded with ties to the even number: 90 s is 1.5 and gives 2m, 150 s
        // is 2.5 and also gives 2m, 210 s is 3.5 and gives 4m.
        const QList<QPair<double, QString>> durations{{0, "0s"},    {59, "59s"},  {60, "1m"}, {89, "1m"},
                                                      {90, "2m"},   {150, "2m"},  {151, "3m"}, {210, "4m"},
                                                      {-5, "0s"},   {59.9, "59s"}};
        for (const auto& [seconds, text] : durations)
            QCOMPARE(_short_duration(seconds), text);

        for (const QString state : {"missing", "downloading", "verifying", "ready", "repair_required", "cancelled", "failed"})
            QCOMPARE(_component_state_key(state), "semantic_component_" + state);
        // A state outside the known list falls back to the text for a missing model, so no lookup
        // is made with an unknown key.
        QCOMPARE(_component_state_key(QStringLiteral("queued")), QStringLiteral("semantic_component_missing"));
        QCOMPARE(_component_state_key(SemanticInstallState::REPAIR_REQUIRED),
                 QStringLiteral("semantic_component_repair_required"));
    }

    void index_bytes_count_only_the_model_folders()
    {
        // With no index written yet, both sums are 0 and not an error.
        QCOMPARE(_semantic_index_bytes(_paths, E5), qint64(0));
        QCOMPARE(_semantic_index_bytes(_paths), qint64(0));
        const QString root = _paths.semantic_indexes_dir;
        write_file(root + "/1/E5L_QINT8/v1/passages.bin", 100);
        write_file(root + "/1/E5L_QINT8/v2/manifest.json", 20);
        write_file(root + "/1/BGEM3_FP32/v1/passages.bin", 7);
        write_file(root + "/2/E5L_QINT8/passages.bin", 3);
        write_file(root + "/loose.bin", 1000);
        write_file(root + "/E5L_QINT8", 500);  // a loose file named like a model
        // 100 + 20 + 3: the model's folder counts under every numbered folder, with or without a
        // version folder inside it. The loose file of 500 bytes with the model's name is left out.
        QCOMPARE(_semantic_index_bytes(_paths, E5), qint64(123));
        QCOMPARE(_semantic_index_bytes(_paths, BGE), qint64(7));
        // Without a model the sum covers everything under the root, including loose files: 123 + 7
        // + 1000 + 500.
        QCOMPARE(_semantic_index_bytes(_paths), qint64(1630));
        QCOMPARE(_directory_bytes(root + "/missing"), qint64(0));
    }

    // The bar counts in hundredths of a percent: 245891072 / 583951974 is 0.42108, which gives
    // 4211 on the bar and 42% in the label. A current value above the total is cut to it, so 6 TiB
    // of 5 TiB shows as 5120.0 GB on both sides. Verification shows the percentage without sizes.
    void progress_drawing_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("bar");
        QTest::newRow("download") << "downloading" << qint64(245891072) << qint64(583951974)
                                  << "42%   234.5 MB / 556.9 MB" << 4211;
        QTest::newRow("verification") << "verifying" << qint64(3) << qint64(4) << "75%" << 7500;
        QTest::newRow("beyond 2^31 and clamped") << "downloading" << (qint64(6) << 40) << (qint64(5) << 40)
                                                 << "100%   5120.0 GB / 5120.0 GB" << 10000;
        QTest::newRow("no total") << "downloading" << qint64(10) << qint64(0) << "" << 0;
    }

    void progress_drawing()
    {
        QFETCH(QString, stage);
        QFETCH(qint64, current);
        QFETCH(qint64, total);
        QFETCH(QString, value);
        QFETCH(int, bar);
        const auto dialog = make_dialog();
        // The blanks around the file name are deliberate: the status line is expected to show it
        // trimmed, after a single space.
        dialog->_draw_progress({stage, current, total, QStringLiteral("  model.onnx ")});
        QVERIFY(!dialog->progress_bar->isHidden());
        QCOMPARE(dialog->value_label->isHidden(), value.isEmpty());
        if (!value.isEmpty())
            QCOMPARE(dialog->value_label->text(), value);
        // A QProgressBar whose minimum and maximum are both 0 shows a busy animation, which is the
        // right picture when the total is unknown. The range is fixed at 10000 otherwise, so large
        // byte counts never reach the bar's int values.
        QCOMPARE(dialog->progress_bar->maximum(), total > 0 ? 10000 : 0);
        QCOMPARE(dialog->progress_bar->value(), total > 0 ? bar : dialog->progress_bar->value());
        QCOMPARE(dialog->task_status->text(), t(("semantic_progress_" + stage).toUtf8().constData()) + " model.onnx");
    }

    // Takes one model through its whole life by the buttons alone. The spies live across all three
    // steps, so their counts add up to 3 at the end.
    void install_repair_and_remove_through_the_buttons()
    {
        const auto dialog = make_dialog();
        QSignalSpy finished(dialog.get(), &SemanticModelManagerDialog::operation_finished);
        QSignalSpy changed(dialog.get(), &SemanticModelManagerDialog::state_changed);
        QSignalSpy progress(dialog.get(), &SemanticModelManagerDialog::operation_progress);
        QVERIFY(dialog->danger_zone->isHidden());
        QVERIFY(!dialog->install_button->isHidden());
        QVERIFY(dialog->repair_button->isHidden());
        const SemanticModelSpec& spec = model_spec(E5);
        {
            // In place before the click, because a box that runs modally would keep click() from
            // returning until something answers it. The block ends its life before the next step
            // brings its own answerer.
            ModalAnswerer answers({QStringLiteral("OK")});
            dialog->install_button->click();
            QTRY_COMPARE(answers.answered(), 1);
            QVERIFY(answers.texts.first().contains(_human_bytes(spec.download_size())));
            // The shift by 30 turns bytes into whole GiB; 8589934592 becomes 8, for example.
            QVERIFY(answers.texts.first().contains(QString::number(spec.recommended_system_ram >> 30)));
            QCOMPARE(answers.informative.first(), t("semantic_install_license"));
            // These checks need the operation to be still running, so they come before wait_idle()
            // lets the event loop deliver its end.
            QVERIFY(dialog->has_running_operation());
            QVERIFY(!dialog->install_button->isEnabled());
            QVERIFY(!dialog->profile_combo->isEnabled());
            wait_idle(*dialog);
        }
        QCOMPARE(finished.count(), 1);
        // Argument 0 of the signal is the model and argument 1 the result. An install hands back a
        // record, whose error text is printed if the check below fails.
        const auto result = finished.first().at(1).value<SemanticOperationResult>();
        QCOMPARE(int(result.kind), int(SemanticOperationResult::Kind::Record));
        QVERIFY2(result.record.success, qPrintable(result.record.error));
        QCOMPARE(dialog->task_status->text(), t("semantic_progress_ready"));
        QCOMPARE(_installer->probe(E5).state, SemanticInstallState::READY);
        QVERIFY(dialog->install_button->isHidden());
        QVERIFY(!dialog->repair_button->isHidden());
        QVERIFY(!dialog->remove_button->isHidden());
        QVERIFY(!dialog->danger_zone->isHidden());
        QVERIFY(dialog->status_label->text().contains(t("semantic_component_ready")));
        // One finished operation announces one change, so the count rises to 3 after the repair
        // and the removal.
        QCOMPARE(changed.count(), 1);
        // Both stages came through, with whole numbers beyond the bar's own range untouched.
        QStringList stages;
        for (const QList<QVariant>& report : progress)
            stages << report.at(1).toString();
        QVERIFY(stages.contains("downloading") && stages.contains("verifying"));

        {
            ModalAnswerer answers({QStringLiteral("OK")});
            dialog->repair_button->click();
            QTRY_COMPARE(answers.answered(), 1);
            wait_idle(*dialog);
        }
        QCOMPARE(finished.count(), 2);
        QVERIFY(finished.last().at(1).value<SemanticOperationResult>().record.success);

        {
            // The button is matched by its full text, including the ampersand that marks its
            // shortcut key.
            ModalAnswerer answers({QStringLiteral("&Yes")});
            dialog->remove_button->click();
            QTRY_COMPARE(answers.answered(), 1);
            // A removal reports no progress, so there is neither a bar nor a snapshot for it,
            // although it counts as a running operation.
            QVERIFY(dialog->progress_bar->isHidden());
            QVERIFY(!dialog->operation_snapshot(E5));
            wait_idle(*dialog);
        }
        // A removal has no install record to pass on and ends with Kind::None. A cancelled install
        // ends with the same kind, so the status line is what tells the two apart.
        QCOMPARE(finished.count(), 3);
        QCOMPARE(int(finished.last().at(1).value<SemanticOperationResult>().kind),
                 int(SemanticOperationResult::Kind::None));
        QCOMPARE(dialog->task_status->text(), t("semantic_progress_ready"));
        QCOMPARE(_installer->probe(E5).state, SemanticInstallState::MISSING);
        QVERIFY(dialog->remove_button->isHidden());
        QCOMPARE(changed.count(), 3);
    }

    void operations_of_one_model_exclude_each_other()
    {
        // The download has to outlast the checks on the other card further down, which rely on E5
        // still being busy.
        _slow = true;
        const auto dialog = make_dialog();
        QSignalSpy finished(dialog.get(), &SemanticModelManagerDialog::operation_finished);
        // A whole cached file seeds the first progress.
        const TinySemanticFile& cached = tiny_semantic_files(E5).front();
        const QString cache = _paths.semantic_downloads_dir + '/' + to_string(E5) + '/' + model_spec(E5).revision;
        QDir().mkpath(cache);
        QFile file(cache + '/' + cached.relative_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(cached.bytes);
        file.close();
        // The bytes the installer finds in its download folder. The dialog should start its
        // progress here and not at zero.
        const qint64 seed = _installer->probe(E5).downloaded_bytes;
        QVERIFY(seed > 0);

        // Set before the start. Otherwise the installer could go on and record its own state, and
        // the probe below would no longer say missing.
        _hold_at_disk_check = true;
        QVERIFY(dialog->start_install(E5));
        // Available as soon as start_install() returns, without waiting for a report from the
        // installer.
        const auto snapshot = dialog->operation_snapshot(E5);
        QVERIFY(snapshot);
        QCOMPARE(snapshot->stage, QStringLiteral("downloading"));
        QCOMPARE(snapshot->current, seed);
        QCOMPARE(snapshot->total, model_spec(E5).download_size());
        // The label starts with the rounded percentage and three spaces; a seed of 30 in a total
        // of 120 would give "25%   ".
        QVERIFY(dialog->value_label->text().startsWith(
            QString::number(std::lround(100.0 * seed / model_spec(E5).download_size())) + "%   "));
        // The probe still says missing; the card and the status line follow the operation.
        QCOMPARE(_installer->probe(E5).state, SemanticInstallState::MISSING);
        QCOMPARE(dialog->operation_state(E5), SemanticInstallState::DOWNLOADING);
        QCOMPARE(dialog->e5_card->status->text(), t("semantic_component_downloading"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->checking(), 20000);
        QVERIFY(dialog->status_label->text().contains(t("semantic_component_downloading")));

        // Refused without a trace: a second start of the model, and the removal of all data.
        QVERIFY(!dialog->start_install(E5));
        QVERIFY(!dialog->start_install(E5, true));
        QVERIFY(!dialog->start_remove_all());
        // The refused calls must not have replaced the running operation's snapshot, so its
        // progress still stands at the seed.
        QCOMPARE(dialog->operation_snapshot(E5)->current, seed);
        QVERIFY(!dialog->cancel_button->isHidden());
        // Released only now, since the checks above need the progress to stay at its starting
        // value.
        _hold_at_disk_check = false;

        // The other model's card: free controls, no bar; the removal there runs alongside.
        select(*dialog, BGE);
        QVERIFY(dialog->progress_bar->isHidden());
        QVERIFY(dialog->cancel_button->isHidden());
        QVERIFY(dialog->install_button->isEnabled());
        // The exclusion works per model: BGE can be removed while E5 downloads, even though the
        // removal of all data was refused.
        QVERIFY(dialog->start_remove(BGE));
        QVERIFY(!dialog->operation_snapshot(BGE));
        QVERIFY(dialog->progress_bar->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 1, 30000);
        QCOMPARE(finished.first().at(0).value<SemanticModelCode>(), BGE);
        // The one finished signal came from BGE, so E5 must still be running. The slow server
        // makes sure of that.
        QVERIFY(dialog->has_running_operation());

        // Back to the busy card: its last progress shows again.
        select(*dialog, E5);
        QVERIFY(!dialog->progress_bar->isHidden());
        QVERIFY(!dialog->install_button->isEnabled());

        // Closing hides the window; the download goes on and is heard when it ends.
        QSignalSpy changed(dialog.get(), &SemanticModelManagerDialog::state_changed);
        dialog->show();
        dialog->close();
        QVERIFY(!dialog->isVisible());
        QVERIFY(dialog->has_running_operation());
        // Lets the remaining files come at full speed, so that the wait below stays short.
        _slow = false;
        wait_idle(*dialog);
        QCOMPARE(finished.count(), 2);
        QVERIFY(finished.last().at(1).value<SemanticOperationResult>().record.success);
        QCOMPARE(changed.count(), 1);
        QVERIFY(!dialog->operation_snapshot(E5));
        // Without an operation there is no state to override the probe's answer, and the card goes
        // back to showing what is on disk.
        QVERIFY(!dialog->operation_state(E5));

        // An install of a model that already verifies ends at once without progress.
        QSignalSpy progress(dialog.get(), &SemanticModelManagerDialog::operation_progress);
        QVERIFY(dialog->start_install(E5));
        wait_idle(*dialog);
        QCOMPARE(progress.count(), 0);
        QCOMPARE(dialog->task_status->text(), t("semantic_progress_ready"));
    }

    void a_cancelled_install_has_no_result_and_no_warning()
    {
        _slow = true;
        const auto dialog = make_dialog();
        QSignalSpy finished(dialog.get(), &SemanticModelManagerDialog::operation_finished);
        // No box is expected. The answerer is here to count one if it appears, and to close it so
        // that the test can't hang.
        ModalAnswerer boxes({QStringLiteral("OK")});
        QVERIFY(dialog->start_install(BGE));
        // Cancelling a model that has nothing running is refused and leaves the other model's
        // install alone.
        QVERIFY(!dialog->cancel_install(E5));
        QVERIFY(dialog->cancel_install(BGE));
        wait_idle(*dialog);
        // A warning might open slightly after the operation ends, so the event loop gets another
        // 50 ms before the count is taken.
        QTest::qWait(50);
        QCOMPARE(boxes.answered(), 0);
        QCOMPARE(int(finished.first().at(1).value<SemanticOperationResult>().kind),
                 int(SemanticOperationResult::Kind::None));

        // A cancel that comes after the installer's last check: the install completes, the
        // dialog still counts it as cancelled, and the refresh shows the model ready.
        _slow = false;
        // The status label describes the selected card, so BGE has to be selected for the last
        // check.
        select(*dialog, BGE);
        QVERIFY(dialog->start_install(BGE));
        connect(dialog.get(), &SemanticModelManagerDialog::operation_progress, dialog.get(),
                [&](SemanticModelCode, const QString& stage, qint64 current, qint64 total) {
                    // The final verification report is the latest moment that can be caught from
                    // outside, when the files are already complete.
                    if (stage == QLatin1String("verifying") && current == total)
                        dialog->cancel_install(BGE);
                });
        wait_idle(*dialog);
        QCOMPARE(boxes.answered(), 0);
        QCOMPARE(int(finished.last().at(1).value<SemanticOperationResult>().kind),
                 int(SemanticOperationResult::Kind::None));
        QCOMPARE(dialog->task_status->text(), t("semantic_operation_cancelled"));
        // Whether the cancel arrives before or after the installer's last check is a matter of
        // timing. Both endings are accepted, and the ready text is required only if the install
        // went through.
        if (_installer->probe(BGE).state == SemanticInstallState::READY)
            QVERIFY(dialog->status_label->text().contains(t("semantic_component_ready")));
    }

    void a_removal_blocked_by_a_lock_reports_the_busy_text()
    {
        install_tiny_semantic_models(_paths, {E5});
        const auto dialog = make_dialog();
        QSignalSpy finished(dialog.get(), &SemanticModelManagerDialog::operation_finished);
        // The test itself holds the lock that guards changes to this model, which plays another
        // user of the model at the moment of removal.
        SemanticComponentLock lock = semantic_component_lifecycle_lock(_paths, E5);
        lock.acquire();
        ModalAnswerer boxes({QStringLiteral("OK")});
        QVERIFY(dialog->start_remove(E5));
        wait_idle(*dialog);
        QTRY_COMPARE(boxes.answered(), 1);
        QCOMPARE(boxes.texts.first(), t("semantic_component_busy_error"));
        const auto result = finished.first().at(1).value<SemanticOperationResult>();
        QCOMPARE(int(result.kind), int(SemanticOperationResult::Kind::Error));
        QCOMPARE(result.error, t("semantic_component_busy_error"));
        // The status line says what the box said.
        QCOMPARE(dialog->task_status->text(), t("semantic_component_busy_error"));

        // An install that the search window started and reports itself fails the same way and
        // opens no box here: one failure, one message.
        QVERIFY(dialog->start_install(E5, false, false));
        wait_idle(*dialog);
        QTest::qWait(50);
        // The count is still 1 from the removal, so the second failure opened no box. It still
        // reaches the status line, with the text the shared failure function gives.
        QCOMPARE(boxes.answered(), 1);
        QCOMPARE(dialog->task_status->text(),
                 _semantic_failure_message(finished.last().at(1).value<SemanticOperationResult>()).text);
        lock.release();
        // Both blocked operations left the installed files as they were.
        QCOMPARE(_installer->probe(E5).state, SemanticInstallState::READY);
    }

    // Offline: the manager's one box leads with the plain cause, keeps the file and address as
    // details, and marks the failure as shown so the search window opens no second one.
    void an_unreachable_hub_fails_with_one_plain_message()
    {
        // Nothing is expected to listen on this local port, so the connection fails quickly and
        // without any outside network.
        use_tiny_semantic_artifacts(QStringLiteral("https://127.0.0.1:9/hub"), QStringLiteral("https://127.0.0.1:9/mirror"));
        const auto dialog = make_dialog();
        QSignalSpy finished(dialog.get(), &SemanticModelManagerDialog::operation_finished);
        ModalAnswerer boxes({QStringLiteral("OK")});
        QVERIFY(dialog->start_install(E5));
        wait_idle(*dialog);
        QTRY_COMPARE(boxes.answered(), 1);
        // The working addresses return before the detailed checks, because a failed check leaves
        // the test at once and would hand the dead ones to the tests after it.
        use_tiny_semantic_artifacts(_server->url("/hub"), _server->url("/mirror"));
        QCOMPARE(boxes.texts.first(), t("semantic_install_unreachable"));
        QCOMPARE(finished.count(), 1);
        const auto result = finished.first().at(1).value<SemanticOperationResult>();
        QVERIFY(result.record.unreachable);
        QVERIFY(result.reported);
        QVERIFY2(result.record.error.contains(QStringLiteral("127.0.0.1:9")), qPrintable(result.record.error));
        // The user reads the plain sentence first, and the technical error with file and address
        // is kept for the details.
        QCOMPARE(_semantic_failure_message(result).details, result.record.error);
        QTest::qWait(50);
        QCOMPARE(boxes.answered(), 1);
        // The status lines say the box's plain sentence; the address stays in the details.
        QCOMPARE(dialog->task_status->text(), t("semantic_install_unreachable"));
        // A refresh fills the labels again from a new probe, and the raw address must not come
        // back that way. The details label is filled later, hence the wait on the next line.
        dialog->refresh();
        QTRY_VERIFY(!dialog->details_label->text().isEmpty());
        for (const QLabel* line : {dialog->task_status, dialog->status_label, dialog->details_label})
            QVERIFY2(!line->text().contains(QStringLiteral("127.0.0.1")), qPrintable(line->text()));
    }

    // Qt's own "Show Details..." button speaks the interface language.
    void the_details_button_of_a_box_is_translated()
    {
        install_toolkit_texts(*qApp);
        I18n::instance().load(QStringLiteral("de"));
        QMessageBox box(QMessageBox::Warning, QStringLiteral("t"), QStringLiteral("text"));
        box.setDetailedText(QStringLiteral("details"));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // Collected while German is still loaded and the box is open; the comparison itself can
        // wait.
        QStringList texts;
        for (const QAbstractButton* button : box.findChildren<QAbstractButton*>())
            texts << button->text();
        // English returns before the check, since a failure there would leave the test with German
        // still active for the later ones.
        I18n::instance().load(QStringLiteral("en"));
        box.close();
        QVERIFY2(texts.contains(QStringLiteral("Details anzeigen\u2026")), qPrintable(texts.join(QStringLiteral(" | "))));
    }

    void the_danger_zone_shows_while_any_semantic_data_exists()
    {
        {
            // Each step builds a new dialog after changing the files, so what it shows comes from
            // its own first probe and not from an earlier state.
            const auto dialog = make_dialog();
            QVERIFY(dialog->danger_zone->isHidden());
        }
        // Only the other model installed: remove all, but no remove for the selected one.
        install_tiny_semantic_models(_paths, {BGE});
        {
            const auto dialog = make_dialog();
            QCOMPARE(dialog->code(), E5);
            QVERIFY(!dialog->danger_zone->isHidden());
            QVERIFY(!dialog->remove_all_button->isHidden());
            QVERIFY(dialog->remove_button->isHidden());
        }
        QDir(_paths.semantic_dir).removeRecursively();
        // One byte of index data is enough, even with no model on disk. It belongs to the data
        // that can be removed as a whole, but there is no model to remove.
        write_file(_paths.semantic_indexes_dir + "/7/E5L_QINT8/v1/passages.bin", 1);
        {
            const auto dialog = make_dialog();
            QVERIFY(!dialog->danger_zone->isHidden());
            QVERIFY(dialog->remove_button->isHidden());
        }
    }

    void the_layout_turns_wide_with_hysteresis()
    {
        const auto dialog = make_dialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // Going up, the layout turns wide at 880; coming down, it stays wide at 845 and is stacked
        // at 839. The last step, 879 after 839, shows that a stacked dialog needs the full 880
        // again. The gap keeps the layout from flickering when the width hovers around one value.
        const QList<QPair<int, QString>> steps{{760, "stacked"}, {870, "stacked"}, {880, "wide"},
                                               {845, "wide"},    {839, "stacked"}, {879, "stacked"}};
        for (const auto& [width, mode] : steps) {
            dialog->resize(width, 640);
            QTRY_COMPARE(dialog->layout_mode(), mode);
            // A new layout can change sizes and cause another resize. The second comparison, after
            // a few more events, catches a mode that flips back.
            QTest::qWait(5);
            QCOMPARE(dialog->layout_mode(), mode);
        }
    }

    void the_licence_button_opens_or_copies_the_model_page()
    {
        const auto dialog = make_dialog();
        QCOMPARE(dialog->license_button->property("licenseUrl").toString(), _semantic_license_url(E5).toString());
        QVERIFY(dialog->license_button->text().contains(model_spec(E5).display_name));
        dialog->license_button->click();
        QCOMPARE(_opened, QList<QUrl>{_semantic_license_url(E5)});

        select(*dialog, BGE);
        QVERIFY(!dialog->e5_card->radio->isChecked());
        QCOMPARE(dialog->e5_card->property("selected").toBool(), false);
        QCOMPARE(dialog->license_button->property("licenseUrl").toString(), _semantic_license_url(BGE).toString());
        // A click on the selected card's own radio keeps exactly one card selected.
        QTest::mouseClick(dialog->bge_card->radio, Qt::LeftButton);
        QVERIFY(dialog->bge_card->radio->isChecked());
        QCOMPARE(dialog->code(), BGE);
        // From here the handler still records the address but reports failure, which makes the
        // dialog copy the address to the clipboard instead.
        _links_open = false;
        dialog->license_button->click();
        QCOMPARE(_opened.last(), _semantic_license_url(BGE));
        QCOMPARE(QGuiApplication::clipboard()->text(), _semantic_license_url(BGE).toString());
        QCOMPARE(dialog->task_status->text(), t("copied_to_clipboard"));
        QVERIFY(!dialog->task_status->isHidden());
        // The notice about the copy is temporary and has to vanish by itself within 5 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->task_status->isHidden(), 5000);
    }

    // Stored text is trimmed and compared without regard to case, so " FAST " counts as fast. A
    // missing entry, an unknown word and a number all show as balanced.
    void resource_settings_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("missing") << QVariant() << "balanced";
        QTest::newRow("low") << QVariant("low") << "low";
        QTest::newRow("padded upper case") << QVariant(" FAST ") << "fast";
        QTest::newRow("unknown") << QVariant("turbo") << "balanced";
        QTest::newRow("not text") << QVariant(3) << "balanced";
    }

    void resource_settings()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, shown);
        update_settings([&](SettingsRecord& settings) {
            // The entry is erased first, so the row with an invalid QVariant tests a settings file
            // without the key. The row with the number 3 stores a real integer and not its text.
            settings.erase("semantic_resource_profile");
            if (stored.typeId() == QMetaType::QString)
                settings["semantic_resource_profile"] = stored.toString().toStdString();
            else if (stored.isValid())
                settings["semantic_resource_profile"] = stored.toInt();
            // Starts as false so that ticking the box later is a real change; setting a check box
            // to its current value sends no signal.
            settings["semantic_pause_on_battery"] = false;
        });
        QFile file(get_paths().settings_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Opening the dialog must not write anything, even when it shows a corrected value for a
        // bad entry. Comparing the raw bytes would also reveal a rewrite with equal content but
        // another layout.
        const QByteArray before = file.readAll();
        file.close();

        const auto dialog = make_dialog();
        QCOMPARE(dialog->profile_combo->currentData().toString(), shown);
        QVERIFY(!dialog->battery_check->isChecked());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        file.close();

        // Either control writes both settings.
        dialog->battery_check->setChecked(true);
        SettingsRecord saved = load_settings();
        // Ticking the battery box also saves the profile as shown, so an unknown "turbo" becomes
        // "balanced" on disk at this point.
        QCOMPARE(json::to_qstring(saved["semantic_resource_profile"].get<std::string>()), shown);
        QCOMPARE(saved["semantic_pause_on_battery"].get<bool>(), true);
        // Index 0 is low. In the row that starts with low this changes nothing and sends no
        // signal, but the battery change has already saved that value.
        dialog->profile_combo->setCurrentIndex(0);
        saved = load_settings();
        QCOMPARE(json::to_qstring(saved["semantic_resource_profile"].get<std::string>()), QStringLiteral("low"));
        QCOMPARE(saved["semantic_pause_on_battery"].get<bool>(), true);
    }

    void the_end_of_the_process_stops_installs_and_deletes_the_dialog()
    {
        _slow = true;
        set_semantic_model_manager_factory([this] { return new SemanticModelManagerDialog(_installer); });
        SemanticModelManagerDialog* dialog = get_semantic_model_manager_dialog();
        QVERIFY(dialog);
        // The getter creates the dialog on the first call and returns the same one afterwards, so
        // there is one manager per process.
        QCOMPARE(get_semantic_model_manager_dialog(), dialog);
        QVERIFY(dialog->start_install(BGE));
        // Waits for real progress, so that the shutdown meets a download under way and not one
        // that is about to begin.
        QTRY_VERIFY(dialog->operation_snapshot(BGE)->current > 0);
        // After the event loop: installs are asked to stop and waited for within the budget.
        SingleInstanceCoordinator coordinator(get_paths().root_dir);
        startup::_end_after_event_loop(0, coordinator);
        // The dialog has been deleted by now, so the local pointer must not be used any more.
        QVERIFY(!existing_semantic_model_manager_dialog());
        // The factory is still set, so asking again builds a new dialog. The test owns this one
        // and deletes it.
        QVERIFY(get_semantic_model_manager_dialog() != nullptr);
        delete existing_semantic_model_manager_dialog();
        set_semantic_model_manager_factory({});
        // Null needs both steps above: an existing dialog would be returned, and a factory that is
        // still set would make another.
        QVERIFY(!get_semantic_model_manager_dialog());
        _slow = false;
    }

    // Not a check: the manager wide and stacked with a download running.
    void captures()
    {
        // Runs only when the environment variable names a folder, so a normal test run skips the
        // pictures.
        const QString folder = QString::fromLocal8Bit(qgetenv("VELMORAN_SHOTS_DIR"));
        if (folder.isEmpty())
            QSKIP("VELMORAN_SHOTS_DIR is not set");
        QDir().mkpath(folder);
        ThemeManager::initialize_from_settings();
        ThemeManager::apply_theme(*qApp);
        // With BGE installed and E5 downloading, one picture shows both a ready card and a busy
        // one.
        install_tiny_semantic_models(_paths, {BGE});
        _slow = true;
        const auto dialog = make_dialog();
        dialog->show();
        QVERIFY(dialog->start_install(E5));
        // Waits until the numbers are visible, since a picture taken earlier would show an empty
        // progress area.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->operation_snapshot(E5) && dialog->operation_snapshot(E5)->current > 0
                                     && !dialog->value_label->text().isEmpty(),
                                 20000);
        // The two widths lie well outside the range of 839 to 880 where the mode depends on the
        // previous one: 960 is wide and 600 is stacked.
        for (const auto& [size, name] : {std::pair{QSize(960, 820), "manager_wide_download"},
                                         std::pair{QSize(600, 820), "manager_stacked_download"}}) {
            dialog->resize(size);
            QTRY_COMPARE(dialog->layout_mode(), QString(size.width() > 880 ? "wide" : "stacked"));
            QTest::qWait(150);
            dialog->grab().save(QDir(folder).filePath(QLatin1String(name) + QStringLiteral(".png")));
        }
        // Cancelling spares the wait for a slow download whose end is of no interest here.
        dialog->cancel_install(E5);
        _slow = false;
        wait_idle(*dialog);

        // As the application opens it on this screen (the window filter's share of the screen),
        // idle after a failed operation, scrolled to the top and to the bottom.
        install_auto_responsive_dialog_filter();
        const auto opened = make_dialog();
        opened->show();
        QVERIFY(QTest::qWaitForWindowExposed(opened.get()));
        // The failure text is put in by hand; no operation runs or fails for this picture.
        opened->task_status->setText(I18n::instance().t(QStringLiteral("semantic_operation_failed")));
        opened->task_status->show();
        QTest::qWait(200);
        // The screen size goes into the file name, so runs on different screens don't overwrite
        // each other's pictures.
        const QString tag = shot_size_tag(opened->screen()->geometry());
        opened->grab().save(QDir(folder).filePath(QStringLiteral("manager_opened_%1_top.png").arg(tag)));
        opened->scroll->verticalScrollBar()->setValue(opened->scroll->verticalScrollBar()->maximum());
        QTest::qWait(100);
        opened->grab().save(QDir(folder).filePath(QStringLiteral("manager_opened_%1_bottom.png").arg(tag)));
    }
};

int main(int argc, char** argv)
{
    // Comes first and, as the first local object, is destroyed last, so the application and the
    // tests have the temporary folder for their whole life.
    TemporaryStorageRoot storage;
    // Has to run before QApplication is created, because Qt's offscreen platform sets up its
    // screens at that moment. The screen is 1600 by 1000 unless another one is requested for the
    // pictures.
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), shot_screen_or(QRect(0, 0, 1600, 1000))}});
    QApplication app(argc, argv);
    TestSemanticModelManagerDialog test;
    // The return value becomes the exit code, which is 0 only if no test failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_semantic_model_manager_dialog.moc"
