#include "ui/startup.h"

#include "app_info.h"
#include "app_paths.h"
#include "config/config_manager.h"
#include "core/crossref_client.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/language_support.h"
#include "core/ocr_core.h"
#include "core/ocr_search_services.h"
#include "core/search_engine.h"
#include "core/semantic_services.h"
#include "core/semantic_state.h"
#include "core/log.h"
#include "core/shutdown_list.h"
#include "core/single_instance.h"
#include "core/startup_sweep.h"
#include "core/storage_migration.h"
#include "core/windows_subprocess.h"
#include "database/db_file_check.h"
#include "database/db_manager.h"
#include "formats/engine_library.h"
#include "ui/app_icon.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/application.h"
#include "ui/components/critical_error_dialog.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/components/semantic_search_window.h"
#include "ui/main_window.h"
#include "ui/responsive.h"
#include "ui/theme.h"
// The library service asks and warns through these boxes.
#include "ui/library_prompts.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace velmoran::startup {

namespace {

const Logger startup_log(QStringLiteral("main"));

// The exit status of a start that ends through the exception hook.
constexpr int UNHANDLED_FAILURE_EXIT_CODE = 70;

QString filled(const QString& key, const text::Placeholders& values)
{
    const QString pattern = I18n::instance().t(key);
    return text::format_named(pattern, values).value_or(pattern);
}

// The log files in whose place something else stood at start (path, what stands there): the start
// went on without them and tells the user once it can.
std::vector<std::pair<QString, QString>> files_in_the_way;

// Names a file of the program's own in whose place something else stands, and what it is.
QString not_regular_file_text(const QString& path, const QString& reason)
{
    return filled(QStringLiteral("storage_file_not_regular"),
                  {{QStringLiteral("path"), QDir::toNativeSeparators(path)}, {QStringLiteral("reason"), reason}});
}

// Says in words of its own what keeps the database file from being used; the file was left as it
// was. A damaged one is moved aside (renamed, never deleted) only when the user agrees.
void present_database_problem(const database::DatabaseFileError& problem)
{
    using Kind = database::DatabaseFileError::Kind;
    const QString path = QDir::toNativeSeparators(problem.path());
    startup_log.log(LogLevel::Error, QStringLiteral("The database file cannot be used"), problem.message());
    if (problem.kind() == Kind::NotRegular) {
        error_handler::show_critical_dialog(not_regular_file_text(problem.path(), problem.detail()), problem.message());
        return;
    }
    if (problem.kind() != Kind::Damaged) {
        const QString key = problem.kind() == Kind::Foreign ? QStringLiteral("database_foreign_refused")
                            : problem.kind() == Kind::Newer ? QStringLiteral("database_newer_refused")
                                                            : QStringLiteral("database_locked");
        error_handler::show_critical_dialog(filled(key, {{QStringLiteral("path"), path}}), problem.message());
        return;
    }
    const QString copy =
        problem.kept_copy().isEmpty() ? QStringLiteral("—") : QDir::toNativeSeparators(problem.kept_copy());
    const QString report = filled(QStringLiteral("database_damaged"), {{QStringLiteral("path"), path},
                                                                       {QStringLiteral("problem"), problem.detail()},
                                                                       {QStringLiteral("copy"), copy}});
    QMessageBox box(QMessageBox::Critical, I18n::instance().t(QStringLiteral("app_title")),
                    report + QStringLiteral("\n\n") + I18n::instance().t(QStringLiteral("database_damaged_move_aside")),
                    QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes)
        return;
    try {
        const QString aside = database::move_aside(problem.path());
        error_handler::show_critical_dialog(
            filled(QStringLiteral("database_moved_aside"), {{QStringLiteral("aside"), QDir::toNativeSeparators(aside)}}));
    } catch (const Error& failure) {
        error_handler::show_critical_dialog(report, failure.message());
    }
}

QString data_size(qint64 bytes)
{
    constexpr qint64 KB = 1024;
    constexpr qint64 MB = KB * 1024;
    constexpr qint64 GB = MB * 1024;
    if (bytes >= GB)
        return QString::number(double(bytes) / double(GB), 'f', 1) + QStringLiteral(" GB");
    if (bytes >= MB)
        return QString::number(double(bytes) / double(MB), 'f', 1) + QStringLiteral(" MB");
    return QString::number((bytes + KB - 1) / KB) + QStringLiteral(" KB");
}

// Library files the clean-up keeps for a reason that will not pass by itself (they came before
// this database, or a damaged database moved aside may still list them): the user hears of them
// once and decides. True when the clean-up may take them; closing the question keeps them.
bool ask_about_kept_library_files(const startup_sweep::KeptLibraryFiles& kept)
{
    const QString folder = QDir::toNativeSeparators(kept.folder);
    QString text = filled(QStringLiteral("library_kept_files"),
                          {{QStringLiteral("count"), QString::number(kept.names.size())},
                           {QStringLiteral("size"), data_size(kept.bytes)},
                           {QStringLiteral("folder"), folder}});
    // The names themselves, as many as a screen shows; the count above tells how many more.
    constexpr qsizetype SHOWN_NAMES = 8;
    text += QStringLiteral("\n\n") + kept.names.mid(0, SHOWN_NAMES).join(QLatin1Char('\n'));
    if (kept.names.size() > SHOWN_NAMES)
        text += QStringLiteral("\n…");
    if (!kept.damaged.isEmpty()) {
        QStringList damaged;
        for (const QString& path : kept.damaged)
            damaged << QDir::toNativeSeparators(path);
        text += QStringLiteral("\n\n")
                + filled(QStringLiteral("library_kept_damaged"), {{QStringLiteral("paths"), damaged.join(QLatin1Char('\n'))}});
    }
    text += QStringLiteral("\n\n")
            + filled(QStringLiteral("library_kept_choice"),
                     {{QStringLiteral("holding"), QDir::toNativeSeparators(QDir(kept.folder).filePath(QStringLiteral(".unnamed")))}});
    QMessageBox box(QMessageBox::Warning, I18n::instance().t(QStringLiteral("app_title")), text, QMessageBox::NoButton);
    box.setTextFormat(Qt::PlainText);
    QPushButton* keep = box.addButton(I18n::instance().t(QStringLiteral("library_kept_keep")), QMessageBox::RejectRole);
    QPushButton* let_go = box.addButton(I18n::instance().t(QStringLiteral("library_kept_let_go")), QMessageBox::AcceptRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == let_go;
}

// The window's saves run on this thread's connection after a step of the start that failed and
// went on: what the step had written is not left open for them to commit.
void roll_back_failed_step()
{
    try {
        DatabaseManager::connect()->rollback();
    } catch (const std::exception& e) {
        startup_log.exception(LogLevel::Warning, QStringLiteral("Could not roll back after a failed start step"), e);
    }
}

// The damaged-database answer for a failure that escaped the start: SQLite's own check decides
// whether the file is at fault. Returns false when it is not (or the failure is no database one).
bool explain_database_failure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const database::DatabaseFileError& problem) {
        DatabaseManager::discard_pending_error_dialogs();
        present_database_problem(problem);
        return true;
    } catch (const DatabaseError& error) {
        if (!database::is_damage_failure(error))
            return false;
        if (std::optional<database::DatabaseFileError> damaged = database::damage_report(get_paths().db_path)) {
            DatabaseManager::discard_pending_error_dialogs();
            present_database_problem(*damaged);
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

// QApplication keeps references to argc/argv for its whole life.
struct ToolkitArgv {
    explicit ToolkitArgv(const QStringList& arguments)
    {
        for (const QString& arg : arguments)
            storage.push_back(arg.toLocal8Bit());
        for (QByteArray& arg : storage)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        argc = static_cast<int>(storage.size());
    }
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    int argc = 0;
};

// SIGTERM ends the event loop like any explicit quit, so that the release steps after it run and
// the instance lease is given up cleanly. The handler only writes to a pipe; the quit itself
// happens on the GUI thread.
int terminate_pipe[2] = {-1, -1};
// Set on the GUI thread right before the main event loop starts.
bool main_loop_started = false;
// A SIGTERM that arrived before the main event loop started.
bool terminate_requested = false;

void on_terminate_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(terminate_pipe[1], &byte, 1);
}

void quit_on_terminate_signal(QCoreApplication& app)
{
    main_loop_started = false;
    terminate_requested = false;
    if (terminate_pipe[0] < 0 && ::pipe2(terminate_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(terminate_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(terminate_pipe[0], buffer, sizeof buffer) > 0) {
        }
        if (main_loop_started) {
            QCoreApplication::quit();
            return;
        }
        // Before the main loop starts, a quit is ignored: a start-up error dialog would hold the
        // signal off until the user closes it. Every running event loop is left at once instead
        // (dialogs opened later return at once too), and the start ends through its release
        // steps without entering the main loop.
        terminate_requested = true;
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

// Closes the popup menus and modal dialogs that run loops of their own; true when one closed.
bool close_nested_loop_owners()
{
    bool closed = false;
    while (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            break;
        closed = true;
    }
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (!modal->close() || QApplication::activeModalWidget() == modal)
            break;
        closed = true;
    }
    return closed;
}

class QuitThroughClose : public QObject {
public:
    QuitThroughClose(QWidget& window, QObject* parent) : QObject(parent), _window(&window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Quit || watched != QCoreApplication::instance() || !_window)
            return false;
        // Inside a menu's or dialog's own loop the pass would close windows under that loop's
        // frame: those loops end first, and the quit comes back once they have returned.
        if (QThread::currentThread()->loopLevel() > 1 && _retries < MAX_RETRIES
            && (close_nested_loop_owners() || _retries > 0)) {
            ++_retries;
            QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
            return true;
        }
        _retries = 0;
        // The pass runs once; a quit that arrives after it has nothing left to do, as the exit
        // the pass requested is already on its way.
        _window->close();
        return true;
    }

private:
    // A loop whose owner has closed ends within a turn or two; one that does not is not waited
    // for without end.
    static constexpr int MAX_RETRIES = 100;
    QPointer<QWidget> _window;
    int _retries = 0;
};

// Dialogs are laid out for this font and fitted to the screen by the application-wide filter.
void use_application_font_and_dialog_sizing(QApplication& app)
{
    QApplication::setFont(QFont(QStringLiteral("Inter"), 10));
    install_auto_responsive_dialog_filter(&app);
}

// The interface texts for a dialog shown before the start loads them the usual way: the stored
// language when the settings file can be read, else the system's. Nothing is written.
void load_interface_texts_read_only(bool settings_readable)
{
    QString stored;
    try {
        if (settings_readable) {
            const SettingsRecord settings = load_settings();
            stored = json::string_or(settings.contains("language") ? settings["language"] : json::Json());
        }
    } catch (const std::exception&) {
        settings_readable = false;
    }
    try {
        I18n::instance().load(resolve_startup_ui_language(stored, settings_readable, QStringLiteral("en")).code);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The interface texts cannot be loaded: %s\n", e.what());
    }
}

// Without the lease this launch cannot tell whether another process works on the same storage
// root; it says so and ends instead of running beside it.
int report_lease_failure(const QStringList& toolkit_arguments, const SingleInstanceCoordinator& coordinator,
                         const QString& reason)
{
    const QString lock = QDir::toNativeSeparators(coordinator.lock_path());
    std::fprintf(stderr, "Velmoran cannot take its instance lock %s: %s\n", qPrintable(lock), qPrintable(reason));
    ToolkitArgv argv(toolkit_arguments);
    Application app(argv.argc, argv.pointers.data());
    use_application_font_and_dialog_sizing(app);
    const QFileInfo settings(get_paths().settings_path);
    load_interface_texts_read_only(settings.isFile() && settings.isReadable());
    error_handler::show_critical_dialog(
        filled(QStringLiteral("instance_lock_unavailable"), {{QStringLiteral("path"), lock}, {QStringLiteral("reason"), reason}}));
    return 1;
}

// Work that was killed mid-way leaves its temporary files and folders behind for good.
void remove_abandoned_temporaries()
{
    try {
        startup_sweep::remove_leftovers(get_paths());
    } catch (const std::exception& e) {
        startup_log.exception(LogLevel::Warning, QStringLiteral("Removing the leftovers of killed work failed"), e);
    }
}

} // namespace

void route_quit_through_close(QCoreApplication& app, QWidget& window)
{
    app.installEventFilter(new QuitThroughClose(window, &app));
}

std::function<void(MainWindow&)>& _main_window_shown_hook()
{
    static std::function<void(MainWindow&)> hook;
    return hook;
}

DesktopArguments _desktop_arguments(const QStringList& arguments)
{
    DesktopArguments result;
    result.toolkit_arguments << (arguments.isEmpty() ? QStringLiteral("Velmoran") : arguments.first());
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == QLatin1String("--show-window"))
            continue;
        if (arg == QLatin1String("--restart-after-pid")) {
            if (i + 1 < arguments.size()) {
                const std::optional<qint64> pid = text::parse_int(arguments[i + 1]);
                if (pid && *pid > 0)
                    result.restart_pid = *pid;
                ++i;
            }
            continue;
        }
        result.toolkit_arguments << arg;
    }
    return result;
}

void _initialize_runtime()
{
    files_in_the_way.clear();
    enable_no_console_subprocess_for_windows();
    bootstrap_runtime_storage();
    try {
        error_handler::setup_logging();
    } catch (const fs::NotRegularFileError& e) {
        // Something else in the log's place is left as it is; the user hears of it once the
        // interface texts are loaded.
        error_handler::setup_standard_error_logging();
        startup_log.exception(LogLevel::Warning,
                              QStringLiteral("The log file cannot be written; logging to standard error only."), e);
        files_in_the_way.push_back({e.path(), e.reason()});
    } catch (const std::exception& e) {
        // A log that cannot be written is no reason to refuse the start.
        error_handler::setup_standard_error_logging();
        startup_log.exception(LogLevel::Warning,
                         QStringLiteral("The log file cannot be written; logging to standard error only."), e);
    }
    try {
        error_handler::enable_crash_reporting();
    } catch (const fs::NotRegularFileError& e) {
        startup_log.exception(LogLevel::Warning,
                              QStringLiteral("The crash report cannot be written; fatal faults will not be recorded."), e);
        files_in_the_way.push_back({e.path(), e.reason()});
    } catch (const std::exception& e) {
        startup_log.exception(LogLevel::Warning,
                         QStringLiteral("The crash report cannot be written; fatal faults will not be recorded."), e);
    }
    error_handler::install_global_exception_hook();
    remove_abandoned_temporaries();
    install_apa7_doi_lookup();
    install_page_ocr_services();
}

void _apply_interface_language(SettingsRecord& settings, bool settings_file_exists)
{
    const QString stored = json::string_or(settings.contains("language") ? settings["language"] : json::Json());
    const StartupUiLanguage language =
        resolve_startup_ui_language(stored, settings_file_exists, QStringLiteral("en"));
    if (language.store || text::strip(stored) != language.code) {
        settings["language"] = json::to_utf8(language.code);
        save_settings(settings);
    }
    I18n::instance().load(language.code);
    // Says in the log where the shipped files were found and whether they were usable, since a
    // misplaced installation otherwise shows only as untranslated texts and missing citations.
    const QString engines = formats::engine_library_available()
        ? QStringLiteral("available")
        : QStringLiteral("unavailable (%1)").arg(formats::engine_library_error());
    startup_log.info(QStringLiteral("Shipped files from %1: interface language %2, citation engines %3")
                    .arg(app_info::source_project_root(), I18n::instance().current_language(), engines));
}

int _run_primary(const QStringList& toolkit_arguments, SingleInstanceCoordinator& coordinator)
{
    try {
        _initialize_runtime();
    } catch (const std::exception& e) {
        // Before the exception hook exists there is no dialog and maybe no log: standard error is
        // what is left.
        std::fprintf(stderr, "Velmoran could not start: %s\n", e.what());
        error_handler::release_runtime_file_handles();
        // Said in a window as well: a start from the desktop has no terminal to read it in.
        ToolkitArgv argv(toolkit_arguments);
        Application app(argv.argc, argv.pointers.data());
        error_handler::show_critical_dialog(I18n::instance().t(QStringLiteral("startup_failed")),
                                            QString::fromLocal8Bit(e.what()));
        return 1;
    }
    // However the sequence ends from here on, the log and crash-report files are released last.
    struct ReleaseRuntimeFiles {
        ~ReleaseRuntimeFiles() { error_handler::release_runtime_file_handles(); }
    } release_runtime_files;

    // Before the application object, so that the taskbar groups the first window correctly.
    apply_windows_app_user_model_id();

    ToolkitArgv argv(toolkit_arguments);
    Application app(argv.argc, argv.pointers.data());
    // Decoded while the storage and the window come up. Not before the application object: its
    // construction sets up the image conversions and plugins that the decoding uses. No thread
    // outlives the application object.
    preload_app_icon();
    struct FinishIconPreload {
        ~FinishIconPreload() { finish_app_icon_preload(2000); }
    } finish_icon_preload;
    when_app_icon_ready(&app, [] { QApplication::setWindowIcon(load_app_icon()); });
    QApplication::setApplicationName(QString::fromUtf8(app_info::APP_NAME));
    QApplication::setOrganizationName(QString::fromUtf8(app_info::PUBLISHER_NAME));
    QApplication::setApplicationVersion(QString::fromUtf8(app_info::APP_VERSION));
    // Only an explicit quit ends the event loop: the main window's close pass decides when.
    QApplication::setQuitOnLastWindowClosed(false);
    use_application_font_and_dialog_sizing(app);
    quit_on_terminate_signal(app);

    int exit_code = 0;
    try {
        try {
            error_handler::ensure_app_directories();
        } catch (const Error& e) {
            error_handler::show_critical_dialog(e.message());
            return 1;
        }

        const bool settings_existed = QFileInfo::exists(get_paths().settings_path);
        if (settings_existed) {
            // Defaults in place of a file that cannot be read would show the first-run steps and
            // later be saved over the user's settings. A named pipe or a device in its place is
            // never waited on. The probe reads nothing (a limit of 0 bytes): it opens the file and
            // looks at what it is; its contents are the load's to judge.
            try {
                fs::read_small_file(get_paths().settings_path, 0);
            } catch (const fs::SmallFileError& problem) {
                if (!problem.too_large()) {
                    startup_log.error(QStringLiteral("The settings file %1 cannot be read: %2")
                                          .arg(get_paths().settings_path, problem.reason()));
                    // The interface language is stored in the very file that cannot be read.
                    load_interface_texts_read_only(false);
                    error_handler::show_critical_dialog(
                        filled(QStringLiteral("settings_unreadable"),
                               {{QStringLiteral("path"), QDir::toNativeSeparators(get_paths().settings_path)},
                                {QStringLiteral("reason"), problem.reason()}}));
                    return 1;
                }
            }
        }
        SettingsRecord settings = load_settings();
        _apply_interface_language(settings, settings_existed);

        // The theme comes after the interface language and before the database.
        ThemeManager::initialize_from_settings();
        ThemeManager::apply_theme(app);
        install_library_prompts();
        for (const auto& [path, reason] : std::exchange(files_in_the_way, {}))
            error_handler::show_critical_dialog(filled(QStringLiteral("log_file_not_regular"),
                                                       {{QStringLiteral("path"), QDir::toNativeSeparators(path)},
                                                        {QStringLiteral("reason"), reason}}));

        try {
            DatabaseManager::initialize_schema();
        } catch (const database::DatabaseFileError& problem) {
            // The statements that met the damage asked for dialogs of their own; this question
            // explains them and comes alone.
            DatabaseManager::discard_pending_error_dialogs();
            DatabaseManager::close();
            present_database_problem(problem);
            return 1;
        } catch (const std::exception& e) {
            const auto* error = dynamic_cast<const Error*>(&e);
            const QString details = error ? error->message() : QString::fromLocal8Bit(e.what());
            // A failing statement's own report waits in the event queue; let it go first.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            startup_log.log(LogLevel::Error, QStringLiteral("Velmoran could not initialize its database."), details);
            const auto* database_error = dynamic_cast<const DatabaseError*>(&e);
            if (database_error && database::is_disk_full(*database_error))
                error_handler::show_critical_dialog(
                    filled(QStringLiteral("database_disk_full"),
                           {{QStringLiteral("path"), QDir::toNativeSeparators(get_paths().db_path)}}),
                    details);
            else
                error_handler::show_critical_dialog(QStringLiteral("Velmoran could not initialize its database."),
                                                    details);
            DatabaseManager::close();
            return 1;
        }

        try {
            startup_sweep::remove_library_leftovers(get_paths());
            const startup_sweep::LibrarySweep sweep =
                startup_sweep::sweep_library(get_paths(), startup_sweep::SweepClock::system());
            if (sweep.to_tell) {
                const bool let_sweep_take = ask_about_kept_library_files(*sweep.to_tell);
                // A question closed by a terminate request was not answered: it is asked again.
                if (!terminate_requested)
                    startup_sweep::answer_kept_library_files(get_paths(), *sweep.to_tell, let_sweep_take);
                if (let_sweep_take && !terminate_requested)
                    startup_sweep::sweep_library(get_paths(), startup_sweep::SweepClock::system());
            }
        } catch (const DatabaseError& e) {
            // Its reading of every source row is the first to meet a damaged table page.
            if (database::is_damage_failure(e))
                throw;
            startup_log.exception(LogLevel::Warning, QStringLiteral("Library clean-up failed"), e);
            roll_back_failed_step();
        } catch (const std::exception& e) {
            startup_log.exception(LogLevel::Warning, QStringLiteral("Library clean-up failed"), e);
            roll_back_failed_step();
        }

        // Index files of sources and projects that no longer exist; neither failure stops the start.
        install_exact_search_services();
        install_semantic_state_services();
        install_semantic_model_manager_factory();
        semantic_beta_notice_factory() = [](QWidget* parent) -> QDialog* { return new SemanticBetaNoticeDialog(parent); };
        try {
            ocr_search_services()->cleanup_orphan_indexes();
        } catch (const std::exception& e) {
            startup_log.exception(LogLevel::Warning, QStringLiteral("Exact-search index clean-up failed"), e);
        }
        try {
            semantic_services()->cleanup_orphan_indexes();
        } catch (const std::exception& e) {
            startup_log.exception(LogLevel::Warning, QStringLiteral("Semantic index clean-up failed"), e);
        }

        const auto done = settings.find("onboarding_done");
        const bool show_onboarding = done == settings.end() || !done->is_boolean() || !done->get<bool>();
        install_semantic_search_dialog();
        // The event loop runs once between the parts of the window, so that none of them holds it
        // long (a terminate request is also heard there). The window is shown once it is whole:
        // its first paint shows the project list and the stored project opening.
        const auto run_one_turn = [] {
            QCoreApplication::processEvents();
            return !terminate_requested;
        };
        if (!run_one_turn()) {
            DatabaseManager::close();
            return 0;
        }
        MainWindow window(settings, show_onboarding, nullptr, MainWindow::Construction::InParts);
        do {
            if (!run_one_turn()) {
                DatabaseManager::close();
                return 0;
            }
        } while (window.build_next_part());
        // Queued, so that the loop ends after the close pass has returned to it. An exit, not a
        // quit: a quit asks every window again, and one that hides instead of closing (a search
        // or model download still running) would keep the process alive after the pass.
        QObject::connect(&window, &MainWindow::exit_requested, &app, [] { QCoreApplication::exit(0); },
                         Qt::QueuedConnection);
        route_quit_through_close(app, window);
        window.show();
        coordinator.publish_window(static_cast<qint64>(window.winId()));
        if (_main_window_shown_hook())
            _main_window_shown_hook()(window);
        if (terminate_requested) {
            DatabaseManager::close();
            return 0;
        }
        main_loop_started = true;
        exit_code = QApplication::exec();
        // Joined while the window still exists: its teardown may only run once nothing it owns
        // is still in use, so a thread the close pass left running ends the process here instead
        // of being waited for a second time by the destructors.
        _join_after_event_loop(exit_code, coordinator);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        DatabaseManager::close();
        // The instance is given up before the report: a relaunch while the dialog is open becomes
        // the primary instead of ending as a second launch. The report still finds the
        // application object and the log.
        coordinator.close();
        if (explain_database_failure(failure))
            return 1;
        error_handler::global_exception_handler(failure);
        return UNHANDLED_FAILURE_EXIT_CODE;
    }
    _teardown_after_event_loop();
    return exit_code;
}

void _end_after_event_loop(int exit_code, SingleInstanceCoordinator& coordinator)
{
    _join_after_event_loop(exit_code, coordinator);
    _teardown_after_event_loop();
}

void _teardown_after_event_loop()
{
    // Nothing runs any more: the ordinary teardown follows, in which the toolkit also hands the
    // clipboard (a copied citation) over to the desktop's clipboard keeper. The model manager has
    // no parent; it goes while the application object still exists.
    delete existing_semantic_model_manager_dialog();
    DatabaseManager::close();
}

void _join_after_event_loop(int exit_code, SingleInstanceCoordinator& coordinator)
{
    const QStringList still_running = shutdown::join_all(shutdown::JOIN_BUDGET);
    if (still_running.isEmpty())
        return;
    // A thread still running may be inside a transaction on its own connection and may use the
    // window, the application object or the statics: SQLite's rollback at the end of the process
    // is better than closing or destroying any of them under it.
    coordinator.close();
    startup_log.warning(QStringLiteral("Ending the process with %1 thread(s) still running").arg(still_running.size()));
    error_handler::release_runtime_file_handles();
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

QStringList& launch_arguments()
{
    static QStringList arguments;
    return arguments;
}

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    launch_arguments() = arguments;
    const DesktopArguments desktop = _desktop_arguments(arguments);
    SingleInstanceCoordinator coordinator(get_paths().root_dir);
    const SingleInstanceResult instance = coordinator.acquire(desktop.restart_pid);
    // The widget layer's dialogs behind the core's hooks; they are used only once the toolkit
    // exists.
    install_critical_error_dialog_presenter();
    install_popup_theme_hook();
    if (!instance.is_primary)
        return instance.lease_failure.isEmpty() ? 0 : report_lease_failure(desktop.toolkit_arguments, coordinator,
                                                                            instance.lease_failure);
    int exit_code = 0;
    try {
        exit_code = _run_primary(desktop.toolkit_arguments, coordinator);
    } catch (...) {
        coordinator.close();
        throw;
    }
    coordinator.close();
    return exit_code;
}

} // namespace velmoran::startup

// The executable reaches the desktop through this unmangled name once it has loaded this library.
extern "C" Q_DECL_EXPORT int velmoran_desktop_main(int argc, char** argv)
{
    return velmoran::startup::main(argc, argv);
}
