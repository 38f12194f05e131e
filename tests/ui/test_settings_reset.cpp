/*
 * Drives the full reset and the cache clean-up of the settings page, mostly through a real main
 * window over a temporary storage root, and checks which files, settings and windows are left
 * afterwards. Before each case init() fills the root with data to lose and components to keep;
 * cleanup() afterwards takes away the injected hooks and the projects. Message boxes are answered
 * by a BoxScript set up before the click that opens them, and a replaced launcher writes each
 * restart into _launches instead of starting a process. Two small coordinators play a running
 * index build, and what their shutdown() returns decides how long the reset has to wait.
 */
#include "ui/pages/settings_page.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/project_manager.h"
#include "core/ocr_install_manager.h"
#include "core/storage_migration.h"
#include "core/tree_removal.h"
#include "database/db_manager.h"
#include "main_window_fixture.h"
#include "settings_page_support.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/pages/project_import_pipeline.h"
#include "ui/pages/project_view.h"
#include "ui/pages/welcome_page.h"
#include "ui/startup.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Creates missing parent folders and replaces earlier content. A QVERIFY that fails in here marks
// the running case as failed but returns only from this helper, so the caller goes on to its next
// line.
void write_text(const QString& path, const QByteArray& bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A file that is missing or cannot be opened reads as empty, so a contains() check on it fails in
// the test itself.
QByteArray read_text(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below `folder`, relative to it, with its size.
QStringList tree_listing(const QString& folder)
{
    QStringList listing;
    // Hidden and system files are asked for explicitly because the iterator leaves them out
    // otherwise; folders are walked through but not listed, so an empty folder leaves no entry.
    // Seen from ocr_runtimes_dir, the one-byte file of fill_storage_root() reads "5.3/tesseract
    // 1".
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        listing << QDir(folder).relativeFilePath(it.filePath()) + QLatin1Char(' ') + QString::number(it.fileInfo().size());
    }
    // The iterator promises no order, and two listings are compared element by element, so they
    // have to be sorted first.
    listing.sort();
    return listing;
}

// fail_one_path() captures nothing, so the path it has to refuse reaches it through this global.
// Set it before installing the function as failure injector; cleanup() removes the injector but
// leaves this value.
QString g_failing_path;
std::optional<QString> fail_one_path(const QString& path)
{
    // Only the exact path is refused, not the paths below it. The returned text is the reason that
    // the failure box later shows behind the path.
    if (path == g_failing_path)
        return QStringLiteral("Device or resource busy");
    // No value means no injected error, so the removal of every other path goes its normal way.
    return std::nullopt;
}

// A build that is still running when it is first asked to stop; it records what it saw.
class RunningBuild : public SemanticIndexCoordinator {
public:
    // Per request to stop: whether the user's data was still there.
    QList<bool> data_present;
    // Answers false to the first request and true from the second on, so a reset that takes the
    // first answer as final, or removes data between the two, shows up in data_present.
    bool shutdown(int) override
    {
        // The check is made at the moment of the request, because by the end of the reset the file
        // is gone in either case.
        data_present << QFileInfo::exists(get_paths().library_dir + QStringLiteral("/a.pdf"));
        return data_present.size() >= 2;
    }
};

// A build that ignores the request to stop until the test lets it end.
class StubbornBuild : public SemanticIndexCoordinator {
public:
    std::atomic<bool> released{false};
    int asked = 0;
    // Counts the requests, so that a test can see that the page keeps asking, and reports success
    // only after the test has set released.
    bool shutdown(int) override
    {
        ++asked;
        return released.load();
    }
};

// One call of the replaced restart launcher, with the fields in the order of the launcher's
// parameters so that it can be filled as an aggregate.
struct Launch {
    QString program;
    QStringList arguments;
    QString folder;
};

} // namespace

class TestSettingsReset : public QObject {
    Q_OBJECT

    QList<Launch> _launches;
    // What the replaced launcher returns to the page. init() sets it back to true, so a value set
    // in one case does not reach the next.
    bool _launch_result = true;

    // What a user's storage root holds: data to lose and components to keep.
    void fill_storage_root()
    {
        const RuntimePaths& p = get_paths();
        // The tables have to exist before add_project() can store a row; an earlier reset may have
        // removed the whole database.
        DatabaseManager::initialize_schema();
        add_project(QStringLiteral("Thesis"), QStringLiteral("2026-12-01 10:00:00"), 2);
        for (const QString& path : {p.library_dir + QStringLiteral("/a.pdf"), p.index_dir + QStringLiteral("/1/chunks.jsonl"),
                                    p.exports_dir + QStringLiteral("/report.pdf"),
                                    p.semantic_indexes_dir + QStringLiteral("/1/E5L_QINT8/manifest.json"),
                                    p.semantic_staging_dir + QStringLiteral("/op/x"), p.queue_path,
                                    p.ocr_runtimes_dir + QStringLiteral("/5.3/tesseract"),
                                    p.ocr_models_dir + QStringLiteral("/eng.traineddata"),
                                    p.semantic_models_dir + QStringLiteral("/E5L_QINT8/model.onnx"),
                                    p.log_path})
            write_text(path);
        // A regional language code makes the outcomes distinguishable: settings that were left
        // alone still say "de_AT", while a reset reduces the code to "de". The onboarding flag is
        // set so that its return to the default can be checked.
        update_settings([](SettingsRecord& s) {
            s["language"] = "de_AT";
            s["onboarding_done"] = true;
        });
    }

    // Call it after the storage root is filled, since the window is built from the settings stored
    // at that moment. The caller owns the window; its pages are reached through plain pointers
    // that are valid only as long as it lives.
    std::unique_ptr<MainWindow> open_settings()
    {
        auto window = std::make_unique<MainWindow>(load_settings(), false);
        window->show();
        window->settings_button()->click();
        return window;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Several checks compare against literal English text, such as the amount freed by the
        // clean-up, so the language is fixed for the whole run.
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        use_quiet_startup_steps();
        // Without this replacement a confirmed reset would start a second program from inside the
        // test. The lambda keeps a pointer to this object, which main() holds until all cases have
        // run.
        SettingsPage::restart_launcher() = [this](const QString& program, const QStringList& arguments,
                                                  const QString& folder) {
            _launches << Launch{program, arguments, folder};
            return _launch_result;
        };
    }

    // Qt Test calls this before every case, so each one finds the complete set of files again,
    // whatever the previous one removed.
    void init()
    {
        _launches.clear();
        _launch_result = true;
        fill_storage_root();
    }

    void cleanup()
    {
        // The hooks are global and a failing QVERIFY leaves its case at once, so they are taken
        // back here, where Qt Test comes by after a failed case as well.
        tree_removal::set_failure_injector(nullptr);
        set_semantic_model_manager_factory({});
        // A reset leaves no database behind; the next case starts from an empty one.
        DatabaseManager::initialize_schema();
        clear_projects();
    }

    void reset_language()
    {
        // The pairs are stored value and language kept. Blanks and case do not matter and the
        // region is dropped, so " FR-ca " becomes "fr"; "pt-BR" and an empty value both fall back
        // to "en".
        const QList<QPair<QString, QString>> cases = {{QStringLiteral("zh"), QStringLiteral("zh")},
                                                      {QStringLiteral("de_AT"), QStringLiteral("de")},
                                                      {QStringLiteral(" FR-ca "), QStringLiteral("fr")},
                                                      {QStringLiteral("pt-BR"), QStringLiteral("en")},
                                                      {QString(), QStringLiteral("en")}};
        for (const auto& [stored, kept] : cases) {
            QCOMPARE(SettingsPage::_normalize_reset_language(stored), kept);
            const SettingsRecord payload = SettingsPage::_build_reset_settings_payload(stored);
            QCOMPARE(QString::fromStdString(payload["language"].get<std::string>()), kept);
            // Apart from the language, the payload has to hold as many keys as the defaults, so a
            // reset neither loses a setting nor carries an extra one along.
            QCOMPARE(payload.size(), DEFAULT_SETTINGS.size());
        }
    }

    // Calls the deletion helper directly with paths that lead out of the storage root in different
    // ways. The file outside must survive each of them.
    void deleting_paths_stays_inside_the_root()
    {
        const RuntimePaths& p = get_paths();
        QTemporaryDir outside;
        write_text(outside.path() + QStringLiteral("/precious.txt"));
        // A data folder that is a link out of the root loses only the link.
        const QString linked_exports = p.data_dir + QStringLiteral("/linked_exports");
        QVERIFY(QFile::link(outside.path(), linked_exports));
        // A folder holding a link out of the root: the folder goes, the link's target stays.
        const QString holder = p.data_dir + QStringLiteral("/holder");
        QDir().mkpath(holder);
        QVERIFY(QFile::link(outside.path(), holder + QStringLiteral("/through")));
        // gone is the expected return value, failure tells whether a message has to be added to
        // the list.
        struct Case {
            QString path;
            bool gone;
            bool failure;
        };
        // A path that never existed counts as gone without a failure. The last entry names a real
        // file outside the root: it has to be refused with a message, not skipped silently.
        const Case cases[] = {{p.data_dir + QStringLiteral("/never_there.json"), true, false},
                              {linked_exports, true, false},
                              {holder, true, false},
                              {outside.path() + QStringLiteral("/precious.txt"), false, true}};
        for (const Case& c : cases) {
            QStringList failures;
            QCOMPARE(SettingsPage::_delete_path(c.path, &failures), c.gone);
            QCOMPARE(!failures.isEmpty(), c.failure);
            // Checked after each path and not once at the end, so that a loss is reported right
            // after the path that caused it.
            QVERIFY(QFileInfo::exists(outside.path() + QStringLiteral("/precious.txt")));
        }
        QVERIFY(!tree_removal::lexists(linked_exports));
        QVERIFY(!tree_removal::lexists(holder));
    }

    // Tries the reset three times on one window: cancelled, during a model install and during an
    // OCR operation. The checks at the end cover all three attempts together, since none of them
    // may touch anything.
    void cancelling_or_a_busy_component_changes_nothing()
    {
        // Overrides nothing but the busy answer, so the reset meets a running model operation
        // without any download taking place.
        struct Installing : SemanticModelManagerDialog {
            bool has_running_operation() const override { return true; }
        };
        const RuntimePaths& p = get_paths();
        auto window = open_settings();
        SettingsPage* page = window->settings_page;
        const QString reset = I18n::instance().t(QStringLiteral("reset_all"));
        {
            BoxScript boxes({I18n::instance().t(QStringLiteral("cancel"))}, {QStringLiteral("reset_confirm_en.png")});
            page->reset_all_button->click();
            // A single answered box shows that cancelling ends the matter; neither a busy box nor
            // a failure box follows.
            QCOMPARE(boxes.answered(), 1);
        }
        // A model install in the shared model manager, then an OCR operation.
        auto* dialog = new Installing;
        set_semantic_model_manager_factory([dialog] { return dialog; });
        // Asking for the dialog once puts the busy one in place as the shared dialog before the
        // button is clicked.
        QVERIFY(get_semantic_model_manager_dialog());
        {
            BoxScript boxes({reset, QStringLiteral("OK")});
            page->reset_all_button->click();
            QCOMPARE(boxes.answered(), 2);
            QCOMPARE(boxes.titles.last(), I18n::instance().t(QStringLiteral("reset_all_busy_title")));
        }
        // The pretended install has to end here. Otherwise the refusal in the next block could
        // come from the dialog and would prove nothing about the OCR lock.
        delete dialog;
        {
            // Entering the lock on the application's own lock path plays an OCR operation in
            // progress. The confirmation is still shown first, so two boxes are expected again.
            ocr_install::OperationLock repair(p.ocr_lock_path);
            repair.enter();
            BoxScript boxes({reset, QStringLiteral("OK")});
            page->reset_all_button->click();
            QCOMPARE(boxes.answered(), 2);
            QCOMPARE(boxes.texts.last(), I18n::instance().t(QStringLiteral("reset_all_busy_message")));
        }
        QVERIFY(QFileInfo::exists(p.db_path));
        QVERIFY(QFileInfo::exists(p.library_dir + QStringLiteral("/a.pdf")));
        // Still the regional code of fill_storage_root(); "de" here would mean that the settings
        // had been rewritten although the reset was refused.
        QCOMPARE(QString::fromStdString(load_settings()["language"].get<std::string>()), QStringLiteral("de_AT"));
        QCOMPARE(window->project_list()->count(), 1);
        QVERIFY(_launches.isEmpty());
        window->close();
    }

    // One folder refuses to go. The reset has to name it, finish the rest, skip the restart and
    // leave a window that can still be worked with, which the import at the end proves.
    void a_failed_deletion_leaves_the_program_running()
    {
        const RuntimePaths& p = get_paths();
        auto window = open_settings();
        SettingsPage* page = window->settings_page;
        g_failing_path = p.library_dir;
        tree_removal::set_failure_injector(&fail_one_path);
        BoxScript boxes({I18n::instance().t(QStringLiteral("reset_all")), QStringLiteral("OK")});
        page->reset_all_button->click();
        // The failure box may come after click() has returned, so the count is polled instead of
        // read once.
        QTRY_COMPARE(boxes.answered(), 2);
        QCOMPARE(boxes.titles.last(), I18n::instance().t(QStringLiteral("reset_all_failed_title")));
        // Each failure is shown as path, colon and reason; the reason is the text returned by
        // fail_one_path().
        QVERIFY2(boxes.texts.last().contains(p.library_dir + QStringLiteral(": Device or resource busy")),
                 qPrintable(boxes.texts.last()));
        QVERIFY(_launches.isEmpty());
        // Everything else went, the folders and the settings are back, and the window carries on
        // without a project over a fresh database.
        QVERIFY(QFileInfo::exists(p.library_dir + QStringLiteral("/a.pdf")));
        for (const QString& gone : {p.exports_dir + QStringLiteral("/report.pdf"), p.semantic_indexes_dir,
                                    p.queue_path, p.index_dir + QStringLiteral("/1")})
            QVERIFY2(!QFileInfo::exists(gone), qPrintable(gone));
        QVERIFY(QFileInfo(p.exports_dir).isDir());
        // The settings are reset even though a deletion failed: "de_AT" has been reduced to "de".
        QCOMPARE(QString::fromStdString(load_settings()["language"].get<std::string>()), QStringLiteral("de"));
        QVERIFY(read_text(p.log_path).contains("Reset all failed."));
        QVERIFY(QFileInfo::exists(p.db_path));
        QCOMPARE(window->project_list()->count(), 0);
        QCOMPARE(window->content_stack()->currentWidget(), static_cast<QWidget*>(window->welcome_page()));
        QVERIFY(!window->active_project_id);

        // The workspace takes work again: a PDF dropped into a new project is imported.
        ProjectView* view = window->project_view;
        // The reset made the view's workers shut down, and an import should not begin while that
        // is still going on.
        QTRY_VERIFY(!view->_workers_shutting_down());
        // Answers the import dialog at once, because nobody is there to operate it and a modal
        // dialog would hold up the test.
        view->_import_pipeline->set_dialog_runner(
            [](const auto&, QWidget*, std::optional<qint64>, const QString&, const QString&) { return false; });
        const qint64 project = ProjectManager::create_project(QStringLiteral("After"), QString(),
                                                              QStringLiteral("APA7"), QStringLiteral("en"));
        window->_activate_project(QVariant::fromValue(project));
        QCOMPARE(window->active_project_id, std::optional<qint64>(project));
        const QString dropped = QDir(p.root_dir).filePath(QStringLiteral("dropped.pdf"));
        // A tiny hand-written document: a catalog, a page tree and one page of 200 by 200 units
        // without content, enough for the import to record a source.
        write_text(dropped, "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                            "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                            "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
                            "trailer<</Root 1 0 R>>\n%%EOF\n");
        view->_process_files({dropped});
        QTRY_VERIFY_WITH_TIMEOUT(LibraryManager::get_project_sources(project).size() == 1, 20000);
        // The source appears in the database before all threads have ended, so both lists are
        // waited for; the window should not be closed over threads that still run.
        QTRY_VERIFY_WITH_TIMEOUT(view->_import_threads.isEmpty() && view->_processing_threads.isEmpty(), 20000);
        window->close();
    }

    void a_build_that_does_not_stop_delays_the_reset_without_holding_the_window()
    {
        const RuntimePaths& p = get_paths();
        // Declared before the window, which gets only a pointer to it: locals are destroyed in
        // reverse order, so the build outlives the window.
        StubbornBuild build;
        auto window = open_settings();
        window->set_semantic_coordinator(&build);
        SettingsPage* page = window->settings_page;
        const I18n& i18n = I18n::instance();
        BoxScript boxes({i18n.t(QStringLiteral("reset_all")), QStringLiteral("OK")});
        page->reset_all_button->click();
        // The click returned while the build still runs: nothing is removed yet.
        QCOMPARE(boxes.answered(), 1);
        QVERIFY(build.asked >= 1);
        QVERIFY(_launches.isEmpty());
        // The button stays disabled while the confirmed reset is pending, so a second one cannot
        // be started on top of it.
        QVERIFY(!page->reset_all_button->isEnabled());
        // After a few seconds the user is told that the reset finishes when the work ends; the
        // window went on answering meanwhile (the question was answered from its event loop).
        QTRY_COMPARE_WITH_TIMEOUT(boxes.answered(), 2, 20000);
        QCOMPARE(boxes.titles.last(), i18n.t(QStringLiteral("reset_all_waiting_title")));
        QVERIFY(_launches.isEmpty());
        for (const QString& kept : {p.library_dir + QStringLiteral("/a.pdf"), p.exports_dir + QStringLiteral("/report.pdf"),
                                    p.queue_path, p.db_path})
            QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
        // The count is remembered after the waiting box was answered. A higher one later shows
        // that the page keeps asking the build by itself, without another click.
        const int asked = build.asked;
        QTRY_VERIFY(build.asked > asked);

        // Once the build ends the reset runs as confirmed, and restarts.
        build.released = true;
        // The next request to stop is answered with true, and only then may the removal and the
        // restart follow. The restart comes last, so the files can be checked right after it.
        QTRY_COMPARE_WITH_TIMEOUT(_launches.size(), 1, 20000);
        QVERIFY(!QFileInfo::exists(p.library_dir + QStringLiteral("/a.pdf")));
        QVERIFY(!QFileInfo::exists(p.exports_dir + QStringLiteral("/report.pdf")));
        QVERIFY(!QFileInfo::exists(p.queue_path));
        QCOMPARE(QString::fromStdString(load_settings()["language"].get<std::string>()), QStringLiteral("de"));
        QTRY_VERIFY(!window->isVisible());
    }

    void a_confirmed_reset_restarts_through_the_close_pass()
    {
        const RuntimePaths& p = get_paths();
        // Plays a program that was itself started by an earlier reset. The first entry is the
        // program name and must not be passed on as an argument, while the old pid pair is
        // expected to be carried along.
        startup::launch_arguments() = {QStringLiteral("velmoran"), QStringLiteral("--restart-after-pid"),
                                       QStringLiteral("77"), QStringLiteral("--show-window")};
        // As in the case before, the build has to be declared ahead of the window that holds a
        // pointer to it.
        RunningBuild build;
        auto window = open_settings();
        window->set_semantic_coordinator(&build);
        SettingsPage* page = window->settings_page;
        QCOMPARE(window->content_stack()->currentWidget(), static_cast<QWidget*>(page));
        // Both component lines are filled by the probe.
        const QString checking = I18n::instance().t(QStringLiteral("checking_for_updates"));
        // The lines start with the checking text and are filled in the background, so both are
        // polled until they show something else.
        QTRY_VERIFY_WITH_TIMEOUT(page->ocr_status_value->text() != checking && page->semantic_status_value->text() != checking,
                                 20000);
        // The clean-up asks, runs and reports what it freed.
        write_text(p.semantic_downloads_dir + QStringLiteral("/E5L_QINT8/model.onnx.part"), QByteArray(5 * 1048576, 'p'));
        // The file was written behind the page's back, so the usage is measured again before the
        // clean-up is clicked.
        page->_refresh_cache_usage();
        {
            BoxScript boxes({I18n::instance().t(QStringLiteral("clear_cache")), QStringLiteral("OK")});
            page->clear_cache_button->click();
            QTRY_COMPARE(boxes.answered(), 2);
            QCOMPARE(boxes.texts.last(), QStringLiteral("5 MB were freed."));
        }
        // Both listings are taken after the cache clean-up, so that only changes made by the reset
        // can appear as differences.
        const QStringList ocr_before = tree_listing(p.ocr_dir);
        const QStringList models_before = tree_listing(p.semantic_models_dir);
        // Guards the later comparison: two empty listings would be equal without saying anything
        // about the models.
        QVERIFY(!models_before.isEmpty());
        QSignalSpy exit(window.get(), &MainWindow::exit_requested);
        BoxScript boxes({I18n::instance().t(QStringLiteral("reset_all"))});
        page->reset_all_button->click();
        QCOMPARE(boxes.answered(), 1);

        // The running build was stopped, and waited for, while the data was still there.
        QTRY_COMPARE(_launches.size(), 1);
        // The first request was answered with false, so a second entry exists only if the reset
        // asked again instead of going ahead.
        QVERIFY(build.data_present.size() >= 2);
        QVERIFY(build.data_present[0] && build.data_present[1]);
        const Launch& launch = _launches.first();
        QCOMPARE(launch.program, QCoreApplication::applicationFilePath());
        QCOMPARE(launch.folder, QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
        // The four launch arguments lose the program name, which leaves three, and the flag with
        // the current process id is appended: five in all. The new pair stands behind the old one
        // with 77.
        QCOMPARE(launch.arguments,
                 (QStringList{QStringLiteral("--restart-after-pid"), QStringLiteral("77"), QStringLiteral("--show-window"),
                              QStringLiteral("--restart-after-pid"), QString::number(QCoreApplication::applicationPid())}));
        QTRY_COMPARE(exit.size(), 1);

        QVERIFY(!QFileInfo::exists(p.library_dir + QStringLiteral("/a.pdf")));
        QVERIFY(!QFileInfo::exists(p.semantic_indexes_dir));
        QVERIFY(!QFileInfo::exists(p.semantic_staging_dir));
        QVERIFY(!QFileInfo::exists(p.exports_dir + QStringLiteral("/report.pdf")));
        QVERIFY(!QFileInfo::exists(p.queue_path));
        // After a successful reset the log file goes too; in the failing case it stays and holds
        // the failure line.
        QVERIFY(!QFileInfo::exists(p.log_path));
        // The installed components are untouched.
        QCOMPARE(tree_listing(p.ocr_dir), ocr_before);
        QCOMPARE(tree_listing(p.semantic_models_dir), models_before);
        const SettingsRecord settings = load_settings();
        QCOMPARE(QString::fromStdString(settings["language"].get<std::string>()), QStringLiteral("de"));
        QVERIFY(settings["onboarding_done"] == DEFAULT_SETTINGS["onboarding_done"]);
        // What the window's close pass stores on the fresh defaults.
        QVERIFY(settings["supporters_joke_seed"] == 1);
        // The reset leaves a marker with its own reason, and the storage start-up below depends on
        // finding it.
        QVERIFY(read_text(p.migration_marker_path).contains("\"reset_all_data\""));

        // The next start of a packaged build finds older data elsewhere and leaves it there.
        QTemporaryDir legacy;
        write_text(legacy.path() + QStringLiteral("/data/velmoran.db"), "old");
        write_text(legacy.path() + QStringLiteral("/config/settings.json"), "{}");
        StorageMigrationContext context;
        // Makes the start-up behave as in a packaged build, with the old data lying next to the
        // executable.
        context.frozen = true;
        context.executable_dir = legacy.path();
        context.program_root = legacy.path();
        const auto report = bootstrap_runtime_storage(p, context);
        // The marker alone stops the migration. Nothing is copied, so data the user has just
        // removed does not come back from an older location.
        QCOMPARE(QString::fromStdString(report["status"].get<std::string>()), QStringLiteral("skipped_marker_exists"));
        QCOMPARE(report["copied_files"].get<int>(), 0);
        QVERIFY(read_text(p.db_path) != "old");
    }
};

int main(int argc, char** argv)
{
    // Created before the application and therefore destroyed after it, so the temporary root is in
    // place for everything that asks for paths in between.
    velmoran::test::TemporaryStorageRoot storage;
    QApplication app(argc, argv);
    TestSettingsReset test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_reset.moc"
