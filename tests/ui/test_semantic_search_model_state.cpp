// The search window's model panel over a real storage root: which state it shows for the installed
// models and the project's semantic record, the install question, the progress of model
// operations, and the cancel button while a component operation holds the model.

#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_state.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "support/https_test_server.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/external_links.h"
#include "ui/modal_answerer.h"
#include "ui/theme.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <thread>

using namespace velmoran;
using namespace velmoran::test;

namespace {

RuntimePaths paths()
{
    return SemanticInstallManager().paths();
}

void remove_models()
{
    QDir(paths().semantic_models_dir).removeRecursively();
    QFile::remove(paths().semantic_state_path);
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
        semantic_install::forget_failed_verification(paths(), code);
}

// Writes the window to $VELMORAN_SEMANTIC_SHOTS/<name>.png when that names a folder.
void capture(QWidget& window, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELMORAN_SEMANTIC_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    window.resize(980, 720);
    window.show();
    QTest::qWait(60);
    window.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// Serves `bytes` with range requests honoured, trickling when `slow` so that a test can act while
// the download runs.
TestResponse serve_file(const TestRequest& request, const QByteArray& bytes, bool slow)
{
    TestResponse response;
    const auto range = request.header("Range");
    qint64 from = 0;
    if (range && range->startsWith("bytes=") && range->endsWith('-'))
        from = range->mid(6, range->size() - 7).toLongLong();
    if (from >= bytes.size() && from > 0) {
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
    if (slow) {
        response.piece_size = 4096;
        response.piece_interval = std::chrono::milliseconds(40);
    }
    return response;
}

// Rewrites one byte of the installed file in place: same size, so only hashing finds it.
void flip_byte(const QString& path, qint64 at)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(at));
    char byte = 0;
    QVERIFY(file.getChar(&byte));
    QVERIFY(file.seek(at));
    QVERIFY(file.putChar(char(byte ^ 0x5a)));
}

// Closes every message box that opens while it lives, keeping the detailed text each showed.
class ErrorBoxes : public QObject {
public:
    ErrorBoxes()
    {
        connect(&_poll, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            details << box->detailedText();
            texts << box->text();
            box->accept();
        });
        _poll.start(5);
    }

    QStringList details;
    QStringList texts;

private:
    QTimer _poll;
};

// Whether a model probe may still be hashing: a window's state check, scope check or poll, or the
// model manager's probe, including one a closed window left behind (it runs to its end and only its
// answer is dropped).
bool model_probe_running()
{
    const QStringList running = shutdown::running_kinds();
    for (const char* kind : {"semantic check", "semantic scope builds", "semantic probe"})
        if (running.contains(QLatin1String(kind)))
            return true;
    return QThreadPool::globalInstance()->activeThreadCount() > 0;
}

QString installed_file(SemanticModelCode code, int index)
{
    return QDir(SemanticInstallManager().model_path(code)).filePath(tiny_semantic_files(code).at(index).relative_path);
}

} // namespace

class TestSemanticSearchModelState : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    std::unique_ptr<HttpsTestServer> _server;
    std::atomic<bool> _slow{false};
    // Holds installs at their disk-space check, before the installer records "downloading".
    std::atomic<bool> _hold_at_disk_check{false};
    QTemporaryDir _power;

    // Model installs from a loopback mirror through the process-wide manager, as the running
    // program does; set up after the first test, which needs the built-in download sizes.
    SemanticModelManagerDialog* loopback_manager()
    {
        if (!_server) {
            _server = std::make_unique<HttpsTestServer>(100000);
            use_tiny_semantic_artifacts(_server->url(QStringLiteral("/hub")), _server->url(QStringLiteral("/mirror")));
            for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
                for (const TinySemanticFile& file : tiny_semantic_files(code))
                    for (const QString& base : {QStringLiteral("/hub/"), QStringLiteral("/mirror/")}) {
                        const QByteArray bytes = file.bytes;
                        _server->route((base + to_string(code) + '/' + file.relative_path).toUtf8(),
                                       [this, bytes](const TestRequest& request) {
                                           return serve_file(request, bytes, _slow.load());
                                       });
                    }
            SemanticInstallEnvironment environment;
            environment.https.ca_bundle_path = _server->ca_file();
            environment.program = QStringLiteral(VELMORAN_TEST_BINARY);
            environment.free_disk_space = [this](const QString&) {
                QDeadlineTimer limit(30000);
                while (_hold_at_disk_check && !limit.hasExpired())
                    QThread::msleep(5);
                return qint64(1) << 40;
            };
            auto installer = std::make_shared<SemanticInstallManager>(paths(), environment);
            set_semantic_model_manager_factory([installer] { return new SemanticModelManagerDialog(installer); });
        }
        return get_semantic_model_manager_dialog();
    }

    qint64 project_in_state(const QString& model, const QString& state)
    {
        const qint64 id = new_project();
        auto db = DatabaseManager::connect();
        db->execute(QStringLiteral("INSERT INTO semantic_project_state (project_id, enabled, model_code, state, "
                                   "index_schema_version) VALUES (?, 1, ?, ?, ?)"),
                    {id, model, state, INDEX_SCHEMA_VERSION});
        db->commit();
        return id;
    }

    qint64 new_project(const QString& enabled_with = {})
    {
        const qint64 id = ProjectManager::create_project(QStringLiteral("Field notes"), QString(), QStringLiteral("apa7"));
        if (!enabled_with.isEmpty())
            SemanticStateService::enable_project(id, enabled_with);
        return id;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void init()
    {
        update_settings([](SettingsRecord& record) { record.erase("semantic_last_model_code"); });
    }

    // Runs first, while the catalogue still holds the built-in models' sizes.
    void the_model_and_index_checks_answer_off_the_gui_thread()
    {
        SemanticSearchDialog dialog(new_project());
        // Until the check has answered, the badges say "checking…" and nothing is ready.
        const QString checking = I18n::instance().t(QStringLiteral("checking"));
        QVERIFY(dialog.state_checking());
        QVERIFY(dialog.property("checking").toBool());
        QVERIFY2(dialog.component_state_badge->text().contains(checking), qPrintable(dialog.component_state_badge->text()));
        QVERIFY(dialog.index_state_badge->text().contains(checking));
        QVERIFY(!dialog._index_ready);
        // Refreshes asked for meanwhile come down to one more check after it.
        dialog._refresh_state();
        dialog._refresh_state();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QVERIFY(!dialog.property("checking").toBool());
        QVERIFY(!dialog.component_state_badge->text().contains(checking));
    }

    void install_question_names_size_and_memory_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("ram");
        QTest::newRow("balanced") << "E5L_QINT8" << "556.9 MB" << "8";
        QTest::newRow("maximum") << "BGEM3_FP32" << "2.1 GB" << "16";
    }

    void install_question_names_size_and_memory()
    {
        QFETCH(QString, code);
        QFETCH(QString, size);
        QFETCH(QString, ram);
        update_settings([&](SettingsRecord& record) { record["semantic_last_model_code"] = code.toStdString(); });
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(to_string(dialog.selected_code()), code);
        ModalAnswerer answerer({QStringLiteral("Cancel")});
        dialog._install_selected();
        QCOMPARE(answerer.answered(), 1);
        QCOMPARE(answerer.texts.size(), 1);
        QVERIFY2(answerer.texts.first().contains(size), qPrintable(answerer.texts.first()));
        QVERIFY2(answerer.texts.first().contains(QStringLiteral(" %1 ").arg(ram)), qPrintable(answerer.texts.first()));
        // Cancelled: nothing started.
        QVERIFY(!dialog._component_operation_active);
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);
    }

    void panel_follows_model_and_project_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<QString>("enabled_with");
        QTest::addColumn<QString>("view_state");
        QTest::addColumn<QString>("install_text");  // empty: hidden
        QTest::addColumn<QString>("enable_text");   // empty: hidden
        QTest::addColumn<QString>("component_kind");
        QTest::addColumn<QString>("index_kind");
        QTest::addColumn<QString>("status_prefix");
        QTest::newRow("no model") << false << false << "" << "first_use" << "semantic_install_model" << ""
                                  << "warning" << "warning" << "semantic_model_label";
        QTest::newRow("model, no index") << true << false << "" << "index_required" << "" << "semantic_enable_project"
                                         << "ready" << "warning" << "semantic_model_label";
        QTest::newRow("enabled with the other model")
            << true << false << "BGEM3_FP32" << "model_mismatch" << "" << "semantic_enable_project" << "ready"
            << "warning" << "semantic_active_model";
        QTest::newRow("files fail verification") << true << true << "" << "error" << "semantic_repair_model" << ""
                                                 << "error" << "warning" << "semantic_model_label";
    }

    void panel_follows_model_and_project()
    {
        QFETCH(bool, installed);
        QFETCH(bool, corrupt);
        QFETCH(QString, enabled_with);
        QFETCH(QString, view_state);
        QFETCH(QString, install_text);
        QFETCH(QString, enable_text);
        QFETCH(QString, component_kind);
        QFETCH(QString, index_kind);
        QFETCH(QString, status_prefix);
        remove_models();
        if (installed)
            install_tiny_semantic_models(paths());
        if (corrupt) {
            const auto& files = tiny_semantic_files(SemanticModelCode::E5L_QINT8);
            const QString model_dir = SemanticInstallManager().probe(SemanticModelCode::E5L_QINT8).path.value();
            QFile file(QDir(model_dir).filePath(files.back().relative_path));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
            file.write("x");
        }
        // The last model chosen in any window wins over the project's own.
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        SemanticSearchDialog dialog(new_project(enabled_with));
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog.selected_code(), SemanticModelCode::E5L_QINT8);
        QCOMPARE(to_string(dialog._view_state), view_state);
        QCOMPARE(dialog.install_button->isHidden(), install_text.isEmpty());
        if (!install_text.isEmpty())
            QCOMPARE(dialog.install_button->text(), I18n::instance().t(install_text));
        QCOMPARE(dialog.enable_button->isHidden(), enable_text.isEmpty());
        if (!enable_text.isEmpty())
            QCOMPARE(dialog.enable_button->text(), I18n::instance().t(enable_text));
        QVERIFY(dialog.rebuild_button->isHidden());
        QCOMPARE(dialog.component_state_badge->property("statusKind").toString(), component_kind);
        QCOMPARE(dialog.index_state_badge->property("statusKind").toString(), index_kind);
        QVERIFY2(dialog.status_label->text().startsWith(I18n::instance().t(status_prefix) + QStringLiteral(": ")),
                 qPrintable(dialog.status_label->text()));
        if (!enabled_with.isEmpty())
            QVERIFY(dialog.status_label->text().endsWith(model_spec(enabled_with).display_name));
        QVERIFY(dialog.manage_disable_action->isVisible() == false);
        capture(dialog, QStringLiteral("window_") + view_state);
    }

    void model_operation_progress_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("component_state");
        QTest::newRow("downloading") << "downloading" << qint64(245891072) << qint64(583952000)
                                     << "42%  234.5 MB / 556.9 MB" << "downloading";
        QTest::newRow("verifying third of four") << "verifying" << qint64(3) << qint64(4) << "75%" << "verifying";
        QTest::newRow("past the total") << "verifying" << qint64(9) << qint64(4) << "100%" << "verifying";
    }

    void model_operation_progress()
    {
        QFETCH(QString, stage);
        QFETCH(qint64, current);
        QFETCH(qint64, total);
        QFETCH(QString, label);
        QFETCH(QString, component_state);
        remove_models();
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        // Another model's progress leaves the window alone.
        dialog._model_operation_progress(SemanticModelCode::BGEM3_FP32, stage, current, total, QString());
        QVERIFY(!dialog._component_operation_active);
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);

        dialog._model_operation_progress(SemanticModelCode::E5L_QINT8, stage, current, total, QString());
        QCOMPARE(dialog.progress_percent_label->text(), label);
        QVERIFY(!dialog.progress_percent_label->isHidden());
        QCOMPARE(dialog._last_component_state, component_state);
        QCOMPARE(dialog._view_state, SemanticViewState::COMPONENT_BUSY);
        // No running install in the manager: the cancel button shows but cannot stop anything.
        QVERIFY(!dialog.cancel_task_button->isHidden());
        QVERIFY(!dialog.cancel_task_button->isEnabled());
        QVERIFY(!dialog.install_button->isEnabled());
        if (stage == QLatin1String("downloading"))
            capture(dialog, QStringLiteral("window_component_busy_download"));

        // An operation that ends without a record (a cancel, a removal) opens no box.
        ModalAnswerer answerer({QStringLiteral("OK")});
        dialog._model_operation_finished(SemanticModelCode::E5L_QINT8, SemanticOperationResult{});
        QCOMPARE(answerer.answered(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);
        QVERIFY(dialog.progress_percent_label->isHidden());
    }

    void failed_install_opens_the_error_box()
    {
        remove_models();
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        SemanticOperationResult result;
        result.kind = SemanticOperationResult::Kind::Record;
        result.record.error = QStringLiteral("checksum mismatch");
        ErrorBoxes boxes;
        dialog._model_operation_finished(SemanticModelCode::E5L_QINT8, result);
        // The installer's message is the box's text, not a detail behind a generic one.
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("checksum mismatch")});

        // An unreachable hub leads in plain words; the installer's file and address are details.
        result.record.unreachable = true;
        result.record.error = QStringLiteral("Verification failed for model.onnx: https://hub.example/x (refused).");
        dialog._model_operation_finished(SemanticModelCode::E5L_QINT8, result);
        QCOMPARE(boxes.texts.size(), 2);
        QCOMPARE(boxes.texts.last(), I18n::instance().t(QStringLiteral("semantic_install_unreachable")));
        QCOMPARE(boxes.details.last(), result.record.error);

        // The model manager started it and has shown the failure: the window stays silent.
        result.reported = true;
        dialog._model_operation_finished(SemanticModelCode::E5L_QINT8, result);
        QCOMPARE(boxes.texts.size(), 2);

        // A cancelled record opens nothing.
        result.reported = false;
        result.record.cancelled = true;
        dialog._model_operation_finished(SemanticModelCode::E5L_QINT8, result);
        QCOMPARE(boxes.texts.size(), 2);
    }

    void poll_answers_from_a_pool_thread()
    {
        remove_models();
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 60000));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog._poll_in_flight, 60000);
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);

        // A model installed behind the window's back is seen by the next poll, whose answer
        // arrives later on the GUI thread; polls do not pile up meanwhile. The window's own poll,
        // every 900 ms, is held for this step: on a busy machine it would start again while the
        // refresh that the answer asked for still runs.
        dialog._component_state_timer->stop();
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        dialog._poll_component_state();
        QVERIFY(dialog._poll_in_flight);
        dialog._poll_component_state();
        QTRY_COMPARE_WITH_TIMEOUT(dialog._view_state, SemanticViewState::INDEX_REQUIRED, 60000);
        QVERIFY(!dialog._poll_in_flight);
        dialog._component_state_timer->start();

        // A hidden or minimised window does not poll; showing or restoring it polls at once. A
        // poll on its way when the window goes (the window's own, on a busy machine) is dropped,
        // so that it cannot hold back the one that showing or restoring starts.
        dialog._poll_component_state();
        QVERIFY(dialog._poll_in_flight);
        dialog.hide();
        QVERIFY(!dialog._poll_in_flight);
        remove_models();
        dialog._poll_component_state();
        QVERIFY(!dialog._poll_in_flight);
        QVERIFY(!dialog._component_state_timer->isActive());
        QTest::qWait(50);
        QCOMPARE(dialog._view_state, SemanticViewState::INDEX_REQUIRED);
        dialog.show();
        QVERIFY(dialog._poll_in_flight);
        QTRY_COMPARE_WITH_TIMEOUT(dialog._view_state, SemanticViewState::FIRST_USE, 60000);

        dialog._poll_component_state();
        QVERIFY(dialog._poll_in_flight);
        dialog.setWindowState(Qt::WindowMinimized);
        QVERIFY(!dialog._component_state_timer->isActive());
        QVERIFY(!dialog._poll_in_flight);
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        dialog._poll_component_state();
        QVERIFY(!dialog._poll_in_flight);
        dialog.setWindowState(Qt::WindowNoState);
        QVERIFY(dialog._component_state_timer->isActive());
        QVERIFY(dialog._poll_in_flight);
        QTRY_COMPARE_WITH_TIMEOUT(dialog._view_state, SemanticViewState::INDEX_REQUIRED, 60000);

        // A poll's answer that comes while a check runs leaves that check to draw what it finds:
        // throwing its answer away for another would, where each check outlasts the polls'
        // interval, never draw one.
        dialog._component_state_timer->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog._poll_in_flight && !dialog.state_checking(), 60000);
        dialog._refresh_state();
        QVERIFY(dialog.state_checking());
        dialog._apply_component_poll(dialog.selected_code(), QStringLiteral("missing"), false);
        QVERIFY(!dialog._state_check_again);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 60000);
        QCOMPARE(dialog._view_state, SemanticViewState::INDEX_REQUIRED);

        // Stopping the window's workers drops a poll already on its way.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog._poll_in_flight, 60000);
        remove_models();
        dialog._poll_component_state();
        QVERIFY(dialog._poll_in_flight);
        QVERIFY(dialog.shutdown_workers(1000));
        QVERIFY(!dialog._poll_in_flight);
        QTest::qWait(300);
        QCOMPARE(dialog._view_state, SemanticViewState::INDEX_REQUIRED);
        QVERIFY(!dialog._component_state_timer->isActive());
    }

    // Between polls a shown window does no work: its layout passes settle instead of scheduling
    // one another.
    void shown_window_settles()
    {
        remove_models();
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(300);
        QSignalSpy passes(dialog._config_geometry_timer, &QTimer::timeout);
        QTest::qWait(500);
        QVERIFY2(passes.count() <= 1, qPrintable(QString::number(passes.count())));
    }

    void model_change_collapses_details()
    {
        remove_models();
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        // Not installed: details are worth showing, and the menu's action expands them.
        QVERIFY(dialog.manage_details_action->isVisible());
        QVERIFY(dialog.model_description->isHidden());
        dialog.manage_details_action->trigger();
        QVERIFY(dialog._model_details_expanded);
        QVERIFY(dialog.manage_details_action->isChecked());
        QCOMPARE(dialog.manage_details_action->text(), I18n::instance().t(QStringLiteral("hide_details")));
        QVERIFY(!dialog.model_description->isHidden());
        QVERIFY(!dialog.status_details_label->isHidden());
        dialog.model_combo->setCurrentIndex(1);
        QCOMPARE(dialog.selected_code(), SemanticModelCode::BGEM3_FP32);
        QVERIFY(!dialog._model_details_expanded);
        QVERIFY(!dialog.manage_details_action->isChecked());
        QCOMPARE(dialog.manage_details_action->text(), I18n::instance().t(QStringLiteral("show_details")));
        QCOMPARE(QString::fromStdString(load_settings()["semantic_last_model_code"].get<std::string>()),
                 QStringLiteral("BGEM3_FP32"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QVERIFY(dialog.model_description->isHidden());
    }

    void disabling_asks_first_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("disabled");
        QTest::newRow("no") << "&No" << false;
        QTest::newRow("yes") << "&Yes" << true;
    }

    void disabling_asks_first()
    {
        QFETCH(QString, answer);
        QFETCH(bool, disabled);
        remove_models();
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        const qint64 project = project_in_state(QStringLiteral("E5L_QINT8"), QStringLiteral("stale"));
        SemanticSearchDialog dialog(project);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QVERIFY(dialog.manage_disable_action->isVisible());
        ModalAnswerer answers({answer});
        dialog.manage_disable_action->trigger();
        QCOMPARE(answers.answered(), 1);
        QCOMPARE(answers.texts.first(), I18n::instance().t(QStringLiteral("semantic_disable_project_confirm")));
        const QVariantMap record = SemanticStateService::get_project_state(project);
        QCOMPARE(record.value(QStringLiteral("enabled")).toLongLong() == 0, disabled);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QCOMPARE(dialog.manage_disable_action->isVisible(), !disabled);
        QCOMPARE(dialog.enable_button->isHidden(), !disabled);
        QCOMPARE(dialog.rebuild_button->isHidden(), disabled);
        if (disabled) {
            QCOMPARE(record.value(QStringLiteral("state")).toString(), QStringLiteral("disabled"));
            QCOMPARE(dialog._view_state, SemanticViewState::INDEX_REQUIRED);
        }
    }

    // The feedback link opens the mail composer, or copies the address and says so for 3500 ms.
    void feedback_link_reports_a_copied_address()
    {
        remove_models();
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QList<QUrl> opened;
        bool opens = true;
        const LinkHandler previous = set_link_handler([&](const QUrl& url) {
            opened << url;
            return opens;
        });
        dialog._open_feedback_email();
        QCOMPARE(opened, QList<QUrl>{build_semantic_feedback_url()});
        QVERIFY(dialog.feedback_status_label->isHidden());

        opens = false;
        QApplication::clipboard()->clear();
        dialog._open_feedback_email();
        const QString copied = I18n::instance().t(QStringLiteral("semantic_beta_feedback_copied"));
        QVERIFY(!dialog.feedback_status_label->isHidden());
        QCOMPARE(dialog.feedback_status_label->text(), copied);
        QCOMPARE(dialog.feedback_status_label->accessibleName(), copied);
        QCOMPARE(QApplication::clipboard()->text(), build_semantic_feedback_url().path());
        // A second copy 2 s later keeps the status until its own 3500 ms have passed.
        QTest::qWait(2000);
        dialog._open_feedback_email();
        QTest::qWait(2000);
        QVERIFY(!dialog.feedback_status_label->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.feedback_status_label->isHidden(), 3000);
        set_link_handler(previous);
    }

    void first_window_of_a_project_takes_its_model()
    {
        remove_models();
        update_settings([](SettingsRecord& record) { record.erase("semantic_last_model_code"); });
        SemanticSearchDialog dialog(new_project(QStringLiteral("BGEM3_FP32")));
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog.selected_code(), SemanticModelCode::BGEM3_FP32);
        QCOMPARE(QString::fromStdString(load_settings()["semantic_last_model_code"].get<std::string>()),
                 QStringLiteral("BGEM3_FP32"));
    }

    void index_badge_follows_the_project_state_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("kind");
        QTest::newRow("ready") << "ready" << "ready";
        QTest::newRow("indexing") << "indexing" << "working";
        QTest::newRow("partial") << "partial" << "warning";
        QTest::newRow("stale") << "stale" << "warning";
        QTest::newRow("failed") << "failed" << "error";
        QTest::newRow("not built") << "not_built" << "warning";
        QTest::newRow("cancelled") << "cancelled" << "warning";
        QTest::newRow("component missing") << "component_missing" << "warning";
    }

    void index_badge_follows_the_project_state()
    {
        QFETCH(QString, state);
        QFETCH(QString, kind);
        remove_models();
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        SemanticSearchDialog dialog(project_in_state(QStringLiteral("E5L_QINT8"), state));
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog.index_state_badge->property("statusKind").toString(), kind);
        QVERIFY(dialog.index_state_badge->text().contains(I18n::instance().t(QStringLiteral("semantic_state_") + state)));
        // Active for the selected model: rebuild, not enable.
        QVERIFY(dialog.enable_button->isHidden());
        QVERIFY(!dialog.rebuild_button->isHidden());
    }

    void build_progress_line_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<qint64>("eta_min");  // -1: absent
        QTest::addColumn<qint64>("eta_max");
        QTest::addColumn<QString>("line");
        QTest::newRow("extracting") << "running" << "extracting" << " Weekly sessions " << qint64(-1) << qint64(-1)
                                    << "Reading sources Weekly sessions";
        QTest::newRow("stage without a text") << "running" << "compacting" << "Weekly sessions" << qint64(-1)
                                              << qint64(-1) << "Weekly sessions";
        QTest::newRow("queued") << "queued" << "" << "" << qint64(-1) << qint64(-1)
                                << I18n::instance().t(QStringLiteral("semantic_background_queued"));
        QTest::newRow("both bounds") << "running" << "writing" << "" << qint64(45) << qint64(150)
                                     << "Writing the index · "
                                            + I18n::instance()
                                                  .t(QStringLiteral("semantic_background_eta"))
                                                  .replace(QStringLiteral("{minimum}"), QStringLiteral("45s"))
                                                  .replace(QStringLiteral("{maximum}"), QStringLiteral("2m"));
        QTest::newRow("one bound") << "running" << "writing" << "" << qint64(45) << qint64(-1) << "Writing the index";
    }

    void build_progress_line()
    {
        QFETCH(QString, state);
        QFETCH(QString, stage);
        QFETCH(QString, detail);
        QFETCH(qint64, eta_min);
        QFETCH(qint64, eta_max);
        QFETCH(QString, line);
        remove_models();
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        const qint64 project = new_project();
        SemanticSearchDialog dialog(project);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        SemanticIndexProgressSnapshot snapshot;
        snapshot.project_id = project;
        snapshot.state = state == QLatin1String("queued") ? SemanticIndexJobState::QUEUED : SemanticIndexJobState::RUNNING;
        snapshot.stage = stage;
        snapshot.current = 2;
        snapshot.total = 4;
        snapshot.detail = detail;
        if (eta_min >= 0)
            snapshot.eta_min_seconds = eta_min;
        if (eta_max >= 0)
            snapshot.eta_max_seconds = eta_max;
        dialog._index_progress_changed(snapshot);
        QCOMPARE(dialog.task_status_label->text(), line);
        QVERIFY(!dialog.task_status_label->isHidden());
        QVERIFY(!dialog.progress->isHidden());
        // Another model's build leaves the line alone.
        snapshot.model_code = SemanticModelCode::BGEM3_FP32;
        snapshot.detail = QStringLiteral("other");
        dialog._index_progress_changed(snapshot);
        QCOMPARE(dialog.task_status_label->text(), line);
    }

    // Opening a window makes no model manager (that would build a second window and probe every
    // model); a manager made later, by this window or elsewhere, is followed from then on, and a
    // window opened while it exists follows it at once.
    void a_window_follows_the_model_manager_without_making_it()
    {
        int made = 0;
        set_semantic_model_manager_factory([&made] {
            ++made;
            return new SemanticModelManagerDialog;
        });
        const auto restore = qScopeGuard([] {
            delete existing_semantic_model_manager_dialog();
            set_semantic_model_manager_factory({});
        });
        const qint64 project = new_project();
        SemanticSearchDialog first(project);
        first.show();
        QVERIFY(QTest::qWaitForWindowExposed(&first));
        QVERIFY(QTest::qWaitFor([&] { return !first.state_checking(); }, 20000));
        first._poll_component_state();
        QTRY_VERIFY(!first._poll_in_flight);
        QCOMPARE(made, 0);
        QVERIFY(!existing_semantic_model_manager_dialog());

        SemanticModelManagerDialog* shared = get_semantic_model_manager_dialog();
        QVERIFY(shared);
        SemanticSearchDialog second(project);
        QCOMPARE(made, 1);
        QVERIFY(QTest::qWaitFor([&] { return !second.state_checking(); }, 20000));
        QCOMPARE(first._followed_model_manager.data(), shared);
        const SemanticModelCode code = first.selected_code();
        Q_EMIT shared->operation_progress(code, QStringLiteral("downloading"), 25, 100, QString());
        for (SemanticSearchDialog* window : {&first, &second}) {
            QCOMPARE(window->_last_component_state, QStringLiteral("downloading"));
            QVERIFY(window->_component_operation_active);
            QVERIFY2(window->progress_percent_label->text().startsWith(QStringLiteral("25%")),
                     qPrintable(window->progress_percent_label->text()));
        }
    }

    // A damaged file is hashed by the first probe; polls and refreshes answer from the
    // remembered failure until the file changes again.
    void a_failed_verification_is_hashed_once()
    {
        remove_models();
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        const QString file = installed_file(SemanticModelCode::E5L_QINT8, 0);
        flip_byte(file, 10);
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        const qint64 before = semantic_install::hashed_bytes();
        const qint64 on_gui_thread = semantic_install::hashed_bytes_on_main_thread();
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog._view_state, SemanticViewState::ERROR);
        QCOMPARE(dialog.install_button->text(), I18n::instance().t(QStringLiteral("semantic_repair_model")));
        const qint64 first = semantic_install::hashed_bytes();
        QVERIFY(first > before);

        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (int i = 0; i < 3; ++i) {
            QTRY_VERIFY(!dialog._poll_in_flight);
            dialog._poll_component_state();
        }
        QTRY_VERIFY(!dialog._poll_in_flight);
        dialog._refresh_state();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.state_checking(), 20000);
        QCOMPARE(semantic_install::hashed_bytes(), first);

        // Another change of the file is checked again.
        QTest::qWait(20);
        flip_byte(file, 11);
        dialog._poll_component_state();
        QTRY_VERIFY(!dialog._poll_in_flight);
        QVERIFY(semantic_install::hashed_bytes() > first);
        QCOMPARE(dialog._view_state, SemanticViewState::ERROR);
        // The repair question asks nothing of the installer. Any probe still on its way would
        // check the file changed below, however late a busy machine runs it, so the window's poll
        // is held and every probe asked for so far has answered before the file changes.
        dialog._component_state_timer->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog._poll_in_flight && !dialog.state_checking() && !model_probe_running(), 20000);
        const qint64 hashed = semantic_install::hashed_bytes();
        flip_byte(file, 12);
        {
            ModalAnswerer answerer({QStringLiteral("Cancel")});
            dialog._install_selected();
        }
        QCOMPARE(semantic_install::hashed_bytes(), hashed);
        dialog._component_state_timer->start();

        // A search click asks again whether the model is busy and the scope can answer: off the
        // GUI thread as well, its button saying so until the answer.
        const qint64 checks_on_gui_thread = semantic_search::usability_checks_on_main_thread();
        dialog.query_input->setText(QStringLiteral("harbour ledgers"));
        dialog._search();
        QVERIFY(dialog.search_checking());
        QVERIFY(dialog.has_active_search());
        QCOMPARE(dialog.search_button->text(), I18n::instance().t(QStringLiteral("checking")));
        QVERIFY(!dialog.search_button->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.search_checking(), 20000);
        QVERIFY(semantic_install::hashed_bytes() > hashed);
        // The project has no index: the answer redraws the state and searches nothing.
        QVERIFY(!dialog._search_task->isRunning());
        QCOMPARE(dialog.search_button->text(), I18n::instance().t(QStringLiteral("semantic_search_button")));
        QCOMPARE(semantic_search::usability_checks_on_main_thread(), checks_on_gui_thread);
        // Not one byte of all that was hashed on the GUI thread.
        QCOMPARE(semantic_install::hashed_bytes_on_main_thread(), on_gui_thread);
    }

    // Another thread hashes a large model under the installer's verification lock; the poll
    // waits for it on a pool thread while the window keeps handling events.
    void poll_during_another_verification_keeps_the_window_responsive()
    {
        remove_models();
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(!dialog._poll_in_flight);

        // The other model as one large file with a digest it does not have: hashed to the end.
        const qint64 size = qint64(768) << 20;
        const QString folder = SemanticInstallManager().model_path(SemanticModelCode::BGEM3_FP32);
        QVERIFY(QDir().mkpath(folder));
        QFile big(QDir(folder).filePath(QStringLiteral("model.onnx")));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(size));
        big.close();
        replace_model_artifacts_for_testing(
            SemanticModelCode::BGEM3_FP32,
            {SemanticArtifactSpec(QStringLiteral("model.onnx"), QStringLiteral("model.onnx"),
                                  {QStringLiteral("https://127.0.0.1:9/large/model.onnx")}, size, QString(64, 'A'))});
        const qint64 hashed = semantic_install::hashed_bytes();
        std::atomic<bool> verifying{true};
        std::thread other([&verifying] {
            SemanticInstallManager().verify_model(SemanticModelCode::BGEM3_FP32);
            verifying = false;
        });
        QTRY_VERIFY(semantic_install::hashed_bytes() > hashed || !verifying);

        // Turns of the event loop while the other thread still hashes: five of them, however long
        // a busy machine takes to run a 5 ms timer five times.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&ticks, &verifying] {
            if (verifying)
                ++ticks;
        });
        ticker.start(5);
        dialog._poll_component_state();
        const bool returned_while_verifying = verifying;
        QTest::qWaitFor([&] { return ticks >= 5 || !verifying; }, 60000);
        const bool still_verifying = verifying;
        const bool waiting = dialog._poll_in_flight;
        other.join();
        QTRY_VERIFY(!dialog._poll_in_flight);
        ticker.stop();
        use_tiny_semantic_artifacts(_server ? _server->url(QStringLiteral("/hub")) : QStringLiteral("https://127.0.0.1:9/hub"),
                                    _server ? _server->url(QStringLiteral("/mirror")) : QStringLiteral("https://127.0.0.1:9/mirror"));
        QDir(QFileInfo(folder).path()).removeRecursively();
        if (!still_verifying)
            QSKIP("The other thread's verification ended before the poll could meet it");
        QVERIFY(returned_while_verifying);
        QVERIFY(waiting);
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        QCOMPARE(dialog._view_state, SemanticViewState::INDEX_REQUIRED);
    }

    // Install started in the window: a second window follows it at once, the cancel button
    // stops it, and the cancellation opens no box but leaves its message in the details.
    void install_started_in_the_window_is_cancelled_from_it()
    {
        remove_models();
        SemanticModelManagerDialog* shared = loopback_manager();
        QVERIFY(shared);
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        const qint64 project = new_project();
        SemanticSearchDialog dialog(project);
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog._view_state, SemanticViewState::FIRST_USE);
        QVERIFY(dialog.cancel_task_button->isHidden());
        _slow = true;
        _hold_at_disk_check = true;
        ModalAnswerer answers({QStringLiteral("OK")});
        dialog.install_button->click();
        QCOMPARE(answers.answered(), 1);
        QCOMPARE(dialog._view_state, SemanticViewState::COMPONENT_BUSY);
        // Before the installer records its state the probe still says missing; the window takes
        // the state from the running operation, in a refresh and in a poll alike.
        QCOMPARE(SemanticInstallManager().probe(SemanticModelCode::E5L_QINT8).state, SemanticInstallState::MISSING);
        dialog._refresh_state();
        QCOMPARE(dialog._view_state, SemanticViewState::COMPONENT_BUSY);
        QCOMPARE(dialog._last_component_state, QStringLiteral("downloading"));
        QTRY_VERIFY(!dialog._poll_in_flight);
        dialog._poll_component_state();
        QTRY_VERIFY(!dialog._poll_in_flight);
        QCOMPARE(dialog._view_state, SemanticViewState::COMPONENT_BUSY);
        _hold_at_disk_check = false;
        QVERIFY(shared->isHidden());
        QVERIFY(!dialog.cancel_task_button->isHidden());
        QVERIFY(dialog.cancel_task_button->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.progress_percent_label->text().contains(QStringLiteral(" / ")), 20000);

        {
            SemanticSearchDialog later(project);
            QCOMPARE(later._view_state, SemanticViewState::COMPONENT_BUSY);
            QVERIFY(!later.progress_percent_label->isHidden());
            QVERIFY(later.progress_percent_label->text().contains(QStringLiteral(" / ")));
        }

        dialog.cancel_task_button->click();
        QVERIFY(!dialog.cancel_task_button->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!shared->has_running_operation(), 60000);
        _slow = false;
        QTRY_COMPARE(dialog._view_state, SemanticViewState::FIRST_USE);
        QCOMPARE(answers.answered(), 1);
        QVERIFY(!dialog.install_button->isHidden());
        QVERIFY(dialog.install_button->isEnabled());
        QVERIFY(dialog.cancel_task_button->isHidden());
        QCOMPARE(dialog.component_state_badge->property("statusKind").toString(), QStringLiteral("error"));
        const QString message = SemanticInstallManager().probe(SemanticModelCode::E5L_QINT8).last_error;
        QVERIFY(!message.isEmpty());
        QVERIFY2(dialog.status_details_label->text().contains(message), qPrintable(dialog.status_details_label->text()));
    }

    // Removing the model in the manager: no box in the window, the component missing and the
    // project that used the model waiting for it.
    void removal_in_the_manager_reaches_the_window()
    {
        remove_models();
        SemanticModelManagerDialog* shared = loopback_manager();
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        update_settings([](SettingsRecord& record) { record["semantic_last_model_code"] = "E5L_QINT8"; });
        SemanticSearchDialog dialog(project_in_state(QStringLiteral("E5L_QINT8"), QStringLiteral("ready")));
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog.component_state_badge->property("statusKind").toString(), QStringLiteral("ready"));
        ModalAnswerer answers({QStringLiteral("OK")});
        QVERIFY(shared->start_remove(SemanticModelCode::E5L_QINT8));
        QTRY_VERIFY_WITH_TIMEOUT(!shared->has_running_operation(), 30000);
        QTRY_COMPARE(dialog._view_state, SemanticViewState::FIRST_USE);
        QTest::qWait(50);
        QCOMPARE(answers.answered(), 0);
        QCOMPARE(dialog.component_state_badge->property("statusKind").toString(), QStringLiteral("warning"));
        QVERIFY(dialog.component_state_badge->text().contains(I18n::instance().t(QStringLiteral("semantic_component_missing"))));
        QVERIFY(dialog.index_state_badge->text().contains(I18n::instance().t(QStringLiteral("semantic_state_component_missing"))));
    }

    // The index builder refuses to run on battery with the pause on; the window shows why.
    void battery_pause_opens_the_error_box()
    {
        remove_models();
        install_tiny_semantic_models(paths(), {SemanticModelCode::E5L_QINT8});
        update_settings([](SettingsRecord& record) {
            record["semantic_last_model_code"] = "E5L_QINT8";
            record["semantic_pause_on_battery"] = true;
        });
        QDir().mkpath(_power.filePath(QStringLiteral("AC")));
        for (const auto& [name, value] : {std::pair{"AC/type", "Mains\n"}, std::pair{"AC/online", "0\n"}}) {
            QFile file(_power.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(value);
        }
        semantic_search::power_status::set_power_supply_root(_power.path());
        SemanticSearchDialog dialog(new_project());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.state_checking(); }, 20000));
        QCOMPARE(dialog._view_state, SemanticViewState::INDEX_REQUIRED);
        ErrorBoxes boxes;
        dialog.enable_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.details.size(), 1, 30000);
        semantic_search::power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        QVERIFY2(boxes.details.first().contains(QStringLiteral("battery")), qPrintable(boxes.details.first()));
        QCOMPARE(dialog.task_status_label->text(), I18n::instance().t(QStringLiteral("semantic_operation_failed")));
    }
};

QTEST_MAIN(TestSemanticSearchModelState)
#include "test_semantic_search_model_state.moc"
