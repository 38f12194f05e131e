/*
 * Checks what becomes of a running semantic index build when its project is deleted or the window
 * closes. The binary has two roles: without the mode variable it runs the Qt tests, and with it
 * set it runs the application's own start sequence with a build scripted into the main window
 * hook. The deletion test works in this process with its own coordinator. The closing tests start
 * the binary again as a child, wait for it to end, and judge it by its exit status, the lines it
 * printed and its log file. Stopping and resuming are two child runs over one storage root, so the
 * first has to come before the second.
 */
#include "main_window_fixture.h"
#include "offscreen_screens.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"
#include "support/pdf_fixtures.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/project_manager.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "ui/components/delete_project_dialog.h"
#include "ui/startup.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <QDeadlineTimer>

#include <atomic>
#include <cstdio>

using namespace velmoran;
using namespace velmoran::test;

namespace {

const QRect WIDE(0, 0, 2560, 1440);
const QString E5 = QStringLiteral("E5L_QINT8");
// Being set at all is what turns the process into a child. The value then picks the script:
// "resume" and "stubborn" have their own branches, and other values run the plain closing case.
const char* const CHILD_MODE = "VELMORAN_SEMANTIC_BUILD_CHILD";
const char* const CHILD_PROJECT = "VELMORAN_SEMANTIC_BUILD_PROJECT";

// A project of `sources` generated PDFs of `pages` pages each, under `folder`.
qint64 add_indexable_project(const QString& name, const QString& folder, int sources, int pages)
{
    const qint64 project = add_project(name, QStringLiteral("2026-03-01 10:00:00"));
    auto db = DatabaseManager::connect();
    for (int s = 0; s < sources; ++s) {
        // The project id in the name keeps projects that share a folder apart: source 0 of project
        // 3 is 3_0.pdf.
        const QString path = QDir(folder).filePath(QStringLiteral("%1_%2.pdf").arg(project).arg(s));
        QStringList texts;
        for (int p = 0; p < pages; ++p)
            texts << QStringLiteral("Paragraph %1 of report %2 on how the weekly sessions were planned.").arg(p).arg(s);
        make_pdf(path, texts);
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) "
                                                         "VALUES (?, 'report', ?)"),
                                          {path, QStringLiteral("Field report %1").arg(s)})
                                  .lastrowid();
        db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                    {project, source});
    }
    // One commit covers the rows of all sources. Callers submit a build soon after this returns,
    // so the rows must be stored by then.
    db->commit();
    return project;
}

// The tiny model installed, real workers from the application binary, never on battery.
void use_tiny_model_builds(const QString& power_root)
{
    // Callers pass a path inside a temporary directory where nothing has been created, so the
    // machine's own power supplies do not influence the builds.
    semantic_search::power_status::set_power_supply_root(power_root);
    install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
    SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
}

// One line of the report that the parent reads through number_after, so the wording of each prefix
// must match on both sides. Output to a pipe is buffered in blocks, hence the flush: a line is
// delivered even if the process later ends abruptly.
void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The application's start sequence with a build running when the window closes ("close": the
// real builder, "stubborn": a build that never looks at its cancel flag), or a later start that
// builds the same project again ("resume").
int run_child(int argc, char** argv)
{
    use_quiet_startup_steps();
    update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
    const QString mode = qEnvironmentVariable(CHILD_MODE);
    // The hook is only stored here; startup::main below calls it with the window. It must return
    // quickly, because the builds report back through the event loop, so it just connects handlers
    // and submits.
    startup::_main_window_shown_hook() = [mode](MainWindow& window) {
        // Static, because builds go on after the hook has returned.
        static QTemporaryDir power;
        use_tiny_model_builds(power.filePath(QStringLiteral("none")));
        SemanticIndexCoordinator& coordinator = get_semantic_index_coordinator();
        // Closing is put off to the next turn of the event loop, so the window is not closed from
        // inside a signal of the coordinator that is still being delivered.
        const auto close_now = [&window] {
            QTimer::singleShot(0, &window, [&window] {
                QElapsedTimer clock;
                clock.start();
                // The time is taken around the call itself, so it includes whatever the close
                // spends waiting for the build thread.
                window.close();
                say(QStringLiteral("close took %1").arg(clock.elapsed()));
            });
        };
        if (mode == QLatin1String("resume")) {
            const qint64 project = qEnvironmentVariableIntValue(CHILD_PROJECT);
            // Read before the submit below, since the new job would change the recorded state.
            const QVariantMap before = SemanticStateService::get_project_state(project);
            const QString target = SemanticStateService::index_path(project, E5);
            // The bool prints as 1 or 0. With a checkpoint and three indexed sources the line is
            // "checkpoint 1 sources 3", and the parent reads 3. Without a checkpoint it starts
            // "checkpoint 0", the parent's prefix does not match and it gets -1.
            say(QStringLiteral("checkpoint %1 sources %2")
                    .arg(QFileInfo::exists(semantic_search::SemanticIndexManager::_checkpoint_path(target)))
                    .arg(before.value(QStringLiteral("indexed_source_count")).toInt()));
            // Connected before the submit so that a quick finish is not missed. A failed job also
            // prints its state and error and closes the window, so the parent gets a reason
            // instead of a timeout.
            QObject::connect(&coordinator, &SemanticIndexCoordinator::job_finished, &window,
                             [close_now](const SemanticIndexProgressSnapshot& s) {
                                 say(QStringLiteral("finished %1 %2").arg(to_string(s.state), s.error));
                                 close_now();
                             });
            coordinator.submit(project, E5);
            return;
        }
        if (mode == QLatin1String("stubborn")) {
            // Reports a single step with a total of 1, which is what triggers the close below,
            // then sleeps for 30 seconds. The cancel argument is left unnamed because it is
            // deliberately not consulted.
            coordinator.set_build_function([](qint64, const QString&, const auto& progress, const auto&) {
                progress(QStringLiteral("extracting"), 0, 1, QStringLiteral("Field report 0"));
                QThread::sleep(30);
                return nlohmann::ordered_json::object();
            });
        }
        // Under the storage root, so that the next start finds the same files.
        const QString files = QDir(get_paths().root_dir).filePath(QStringLiteral("pdfs"));
        QDir().mkpath(files);
        // Eight sources leave work over for the next start when the close comes after the second.
        const qint64 project = add_indexable_project(QStringLiteral("Closing"), files, 8, 6);
        // The parent hands this id back to the resuming run in the project variable.
        say(QStringLiteral("project %1").arg(project));
        // The flag lives in the connected lambda and lets only the first matching report schedule
        // a close; further reports can arrive before the window has closed.
        QObject::connect(&coordinator, &SemanticIndexCoordinator::progress_changed, &window,
                         [close_now, closing = false](const SemanticIndexProgressSnapshot& s) mutable {
                             // In the real build the close waits for two extracted sources, so 1
                             // of 8 passes by and 2 of 8 closes. The stubborn build reports 0 of 1
                             // and matches through its total.
                             if (!closing && s.state == SemanticIndexJobState::RUNNING &&
                                 s.stage == QLatin1String("extracting") && (s.current >= 2 || s.total == 1)) {
                                 closing = true;
                                 close_now();
                             }
                         });
        coordinator.submit(project, E5);
    };
    return startup::main(argc, argv);
}

// The defaults describe a failure: a child that cannot be started keeps -1 and CrashExit and fails
// the callers' first checks.
struct ChildRun {
    int exit_code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString output;
    QByteArray log;
};

// Blocks until the child has ended. Runs given the same root share its storage, which is how a
// resuming run finds the earlier project.
ChildRun run_application(const QString& root, const QString& mode, qint64 project = 0)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORAN_HOME"), root);
    env.insert(QString::fromLatin1(CHILD_MODE), mode);
    env.insert(QString::fromLatin1(CHILD_PROJECT), QString::number(project));
    child.setProcessEnvironment(env);
    // Keeps Qt's messages on standard error out of the lines that number_after parses.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    // The same executable again; the mode variable sends its main into run_child.
    child.start(QCoreApplication::applicationFilePath(), {});
    ChildRun run;
    if (!child.waitForStarted(60000))
        return run;
    // A child that hangs for three minutes is killed, which shows up as CrashExit. The second wait
    // collects the killed process and returns at once if it had already finished.
    if (!child.waitForFinished(180000))
        child.kill();
    child.waitForFinished(5000);
    run.exit_code = child.exitCode();
    run.status = child.exitStatus();
    run.output = QString::fromUtf8(child.readAllStandardOutput());
    QFile log(QDir(root).filePath(QStringLiteral("logs/velmoran.log")));
    if (log.open(QIODevice::ReadOnly))
        run.log = log.readAll();
    return run;
}

// Gives the number directly after the prefix on the first line that starts with it: "close took
// 3120" with the prefix "close took " gives 3120. No such line gives -1, which callers can tell
// from a measured time of 0.
qint64 number_after(const QString& output, const QString& prefix)
{
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
    }
    return -1;
}

} // namespace

// The two directories serve the in-process test; each test that starts children makes its own
// storage root.
class TestMainWindowSemanticBuild : public QObject {
    Q_OBJECT

    QTemporaryDir _files;
    QTemporaryDir _power;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_files.isValid());
        // A skip in initTestCase skips every test of the class, since the builds need the runtime.
        if (!QFileInfo::exists(QStringLiteral(VELMORAN_TEST_ONNXRUNTIME_LIBRARY)))
            QSKIP("the ONNX runtime is not in the build folder");
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        DatabaseManager::initialize_schema();
        use_quiet_startup_steps();
        use_tiny_model_builds(_power.filePath(QStringLiteral("none")));
    }

    void deleting_a_project_cancels_its_build()
    {
        // A second project has to remain, so that the window has somewhere to go after the
        // deletion.
        const qint64 keep = add_project(QStringLiteral("Keep"), QStringLiteral("2026-01-01 10:00:00"));
        const qint64 doomed = add_indexable_project(QStringLiteral("Doomed"), _files.path(), 8, 6);
        SemanticIndexCoordinator coordinator;
        // The real builder, held after its first source until it is cancelled: on a loaded machine
        // the whole build can otherwise end between two polls, leaving nothing to cancel.
        std::atomic<bool> holding{false};
        // Only the progress callback is wrapped. The builder gets the real cancel function, so
        // stopping is still its own decision once the hold ends.
        coordinator.set_build_function([&holding](qint64 project_id, const QString& model_code,
                                                  const auto& progress, const auto& cancel) {
            const auto held = [&](const QString& stage, int current, int total, const QString& detail) {
                progress(stage, current, total, detail);
                // Reports before the first extracted source pass straight through, so the hold
                // begins with some work already done.
                if (stage != QLatin1String("extracting") || current < 1)
                    return;
                // Set on the build thread and polled by the test, hence the atomic.
                holding = true;
                // Bounds the hold, so a cancel that never arrives cannot block the build thread
                // for good.
                QDeadlineTimer limit(60000);
                while (!cancel() && !limit.hasExpired())
                    QThread::msleep(10);
            };
            return semantic_search::SemanticIndexManager::build_project(project_id, model_code, nullptr, held,
                                                                        cancel);
        });
        // Declared after the coordinator and therefore destroyed before it, so the pointer given
        // to the window stays valid for the window's lifetime.
        MainWindow window;
        window.set_semantic_coordinator(&coordinator);
        // The doomed project is made the active one, so that deleting it also forces the window to
        // switch.
        window._activate_project(doomed);
        QVERIFY(coordinator.submit(doomed, E5));
        QTRY_VERIFY2_WITH_TIMEOUT(holding.load(),
                                  qPrintable(QStringLiteral("%1 %2 %3")
                                                 .arg(to_string(coordinator.snapshot(doomed)->state),
                                                      coordinator.snapshot(doomed)->stage,
                                                      coordinator.snapshot(doomed)->error)),
                                  60000);

        // Has to exist before the dialog is opened below, as it answers the dialog while that call
        // is in progress.
        DialogAnswerer<DeleteProjectDialog> confirm([](DeleteProjectDialog* dialog) {
            dialog->confirm_checkbox()->setChecked(true);
            QTest::mouseClick(dialog->delete_button(), Qt::LeftButton);
        });
        window._open_delete_dialog(*ProjectManager::get_project(doomed));
        QCOMPARE(confirm.opened, 1);
        QTRY_VERIFY(!ProjectManager::get_project(doomed).has_value());
        // The job's snapshot can still be read after its project is gone, and it must say
        // cancelled, not finished or failed.
        QCOMPARE(coordinator.snapshot(doomed)->state, SemanticIndexJobState::CANCELLED);
        QVERIFY(!coordinator.is_busy());
        QCOMPARE(window.active_project_id, keep);
    }

    void closing_during_a_build_and_resuming_at_the_next_start()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const ChildRun closed = run_application(root.path(), QStringLiteral("close"));
        QCOMPARE(closed.status, QProcess::NormalExit);
        QCOMPARE(closed.exit_code, 0);
        const qint64 project = number_after(closed.output, QStringLiteral("project "));
        const qint64 close_ms = number_after(closed.output, QStringLiteral("close took "));
        // A missing line shows up as -1 here. The close time has no upper limit, because the
        // machine may be busy.
        QVERIFY2(project > 0 && close_ms >= 0, qPrintable(closed.output));
        // The real builder looks at its cancel flag, so its thread has ended before the process
        // does; on a busy machine that may come after the close's own wait, which is no fault.
        QVERIFY2(!closed.log.contains("A semantic index build thread was still running at exit"), closed.log.constData());

        const ChildRun resumed = run_application(root.path(), QStringLiteral("resume"), project);
        QCOMPARE(resumed.status, QProcess::NormalExit);
        QCOMPARE(resumed.exit_code, 0);
        // At least two, matching the progress at which the first run closed its window.
        QVERIFY2(number_after(resumed.output, QStringLiteral("checkpoint 1 sources ")) >= 2, qPrintable(resumed.output));
        QVERIFY2(resumed.output.contains(QStringLiteral("finished ready")), qPrintable(resumed.output));
        // The builder either continues a checkpoint or says that it threw it away.
        QVERIFY2(!resumed.log.contains("Discarding an incompatible semantic checkpoint"), resumed.log.constData());
    }

    void a_build_that_ignores_its_cancel_does_not_hold_the_process()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const ChildRun run = run_application(root.path(), QStringLiteral("stubborn"));
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.exit_code, 0);
        const qint64 close_ms = number_after(run.output, QStringLiteral("close took "));
        // The close bound, then the bounded wait after the event loop; never the build's 30 s,
        // which would let the build end before the exit.
        QVERIFY2(close_ms >= 3000, qPrintable(run.output));
        // This message comes from the wait inside the close, the next one from the later wait at
        // exit. Both are needed to show that the thread outlived each of them.
        QVERIFY2(run.log.contains("A semantic index build thread was still running after 3000 ms at close"),
                 run.log.constData());
        QVERIFY2(run.log.contains("A semantic index build thread was still running at exit"), run.log.constData());
        // Qt reports this when a QThread object is destroyed while its thread is running, so the
        // process has to end without destroying it.
        QVERIFY(!run.log.contains("Destroyed while thread"));
    }
};

int main(int argc, char** argv)
{
    // Decided before anything else is created: a child uses the storage root its parent chose and
    // leaves the application setup to startup::main.
    if (qEnvironmentVariableIsSet(CHILD_MODE))
        return run_child(argc, argv);
    velmoran::test::TemporaryStorageRoot storage;
    // Comes before the QApplication, which selects its platform and screens when it is
    // constructed.
    velmoran::test::use_offscreen_screens(storage.path(), {{QStringLiteral("Wide"), WIDE}});
    QApplication app(argc, argv);
    TestMainWindowSemanticBuild test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_semantic_build.moc"
