/*
 * Routes failures to the log, the crash report and a dialog on the GUI thread. The thread-body
 * wrappers and the terminate handler turn a caught exception into text through format_failure and
 * pass that text on. Dialog requests from other threads are posted to the GUI thread, where a
 * queue shows them one at a time. The log sink, the crash-report descriptor and the flags that
 * make setup run once live in one mutex-guarded state; release_runtime_file_handles resets it,
 * after which setup can run again.
 */
#include "core/error_handler.h"

#include "app_paths.h"
#include "core/fault_dump.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/log_file.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <utility>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace velmoran::error_handler {

namespace {

const Logger error_handler_log(QStringLiteral("core.error_handler"));

// backtrace stops at this many frames, counted from the innermost, so a deeper stack loses its
// outermost callers. As frame 0 is not printed, a report shows at most 63.
constexpr int STACK_DEPTH = 64;
// The settings file's size beyond which it is damage (as its own reader holds).
constexpr qint64 SETTINGS_READ_LIMIT = 16 * 1024 * 1024;

// `mutex` guards all the other fields; setup and release hold it for their whole change, so two
// threads cannot open the same file twice.
struct RuntimeState {
    QMutex mutex;
    bool logging_set_up = false;
    std::shared_ptr<RotatingLogFile> log_file;
    bool crash_reporting = false;
    // -1 while no report is open. fault_dump is given this number, so it must stay open until the
    // dumps have been disabled.
    int crash_fd = -1;
};

RuntimeState& runtime_state()
{
    // Built on first use, which makes it usable from other static initialisers; the language makes
    // that first call thread-safe.
    static RuntimeState state;
    return state;
}

struct PresenterState {
    QMutex mutex;
    CriticalDialogPresenter presenter;
};

PresenterState& presenter_state()
{
    static PresenterState state;
    return state;
}

// Only touched on the GUI thread.
struct DialogQueue {
    // Message and details of the requests still to be shown, oldest at the front.
    std::deque<std::pair<QString, QString>> pending;
    // True while the loop in present_on_gui_thread runs; a nested call that sees it adds its
    // request and leaves.
    bool showing = false;
};

DialogQueue& dialog_queue()
{
    static DialogQueue queue;
    return queue;
}

std::filesystem::path to_fs_path(const QString& path)
{
    // encodeName gives the bytes Qt itself uses for file names, so both libraries reach the same
    // file for names outside ASCII.
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString error_text(const std::error_code& ec)
{
    return QString::fromLocal8Bit(ec.message().c_str());
}

// Reads the settings file directly. A file that is missing, too large, unparsable or not an object
// yields false, so damaged settings cannot keep logging from starting.
bool debug_logging_requested()
{
    const QString path = get_paths().settings_path;
    try {
        // Never waits on a named pipe or a device in the file's place.
        const std::optional<QByteArray> bytes = fs::read_small_file(path, SETTINGS_READ_LIMIT);
        if (!bytes)
            return false;
        const json::Json settings = json::parse(*bytes);
        if (!settings.is_object())
            return false;
        const auto it = settings.find("debug_logging");
        // The type is tested before get, so a value such as 1 or "true" counts as false.
        return it != settings.end() && it->is_boolean() && it->get<bool>();
    } catch (...) {
        return false;
    }
}

// Shifts the report down a chain of numbered backups. With a backup count of 2, ".2" is removed,
// ".1" becomes ".2" and the report becomes ".1". Failure is logged and the caller carries on with
// the file as it stands.
void rotate_crash_report_if_due(const QString& path)
{
    std::error_code ec;
    const std::filesystem::path file = to_fs_path(path);
    const auto size = std::filesystem::file_size(file, ec);
    // A report that does not exist yet sets `ec` and ends here too. 5242879 bytes are left alone,
    // 5242880 are rotated.
    if (ec || size < static_cast<std::uintmax_t>(CRASH_REPORT_MAX_BYTES))
        return;
    auto backup = [&path](int n) { return to_fs_path(path + QLatin1Char('.') + QString::number(n)); };
    std::filesystem::remove(backup(CRASH_REPORT_BACKUP_COUNT), ec);
    // Runs from the highest number down so that each rename lands on a name already freed. It
    // stops at the first error, because going on would overwrite a backup that has not been moved.
    for (int n = CRASH_REPORT_BACKUP_COUNT - 1; !ec && n >= 1; --n) {
        if (std::filesystem::exists(backup(n), ec))
            std::filesystem::rename(backup(n), backup(n + 1), ec);
    }
    if (!ec)
        std::filesystem::rename(file, backup(1), ec);
    if (ec)
        error_handler_log.log(LogLevel::Error, QStringLiteral("Unable to rotate crash report: ") + path, error_text(ec));
}

// Replaces the mangled name in one backtrace line: "app(_Z3foov+0x1a) [0x4011]" has "(" at 3 and
// "+" at 11, and the 7 characters between become "foo()". A line without a name, or one that does
// not demangle, comes back unchanged.
QString demangled_frame(const char* symbol)
{
    // backtrace_symbols gives "object(mangled+0xoffset) [address]".
    const QByteArray line(symbol);
    const qsizetype open = line.indexOf('(');
    const qsizetype plus = line.indexOf('+', open + 1);
    // A frame without a symbol reads "app(+0x1a)": "+" follows "(" directly and there is nothing
    // to demangle.
    if (open < 0 || plus <= open + 1)
        return QString::fromLocal8Bit(line);
    const QByteArray mangled = line.mid(open + 1, plus - open - 1);
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it has to be released with free and not
    // delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status),
                                                std::free);
    if (status != 0 || !name)
        return QString::fromLocal8Bit(line);
    return QString::fromLocal8Bit(line.left(open + 1)) + QString::fromLocal8Bit(name.get())
        + QString::fromLocal8Bit(line.mid(plus));
}

// The stack of the calling thread, without this function's own frame.
QString current_call_stack()
{
    void* frames[STACK_DEPTH];
    const int count = ::backtrace(frames, STACK_DEPTH);
    // One malloc block holds the pointers and the strings, so a single free releases both. It is
    // null when memory runs out, and the loop then prints raw addresses.
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    QString text;
    // Starts at 1 to leave out this function, while the printed numbers still start at #0.
    for (int i = 1; i < count; ++i) {
        text += QStringLiteral("  #%1 ").arg(i - 1)
            + (symbols ? demangled_frame(symbols.get()[i]) : QStringLiteral("0x%1").arg(quintptr(frames[i]), 0, 16))
            + QLatin1Char('\n');
    }
    return text;
}

QString describe_failure(const std::exception_ptr& failure)
{
    // Rethrowing a null pointer is undefined, and std::terminate can be reached with no exception
    // in flight.
    if (!failure)
        return QStringLiteral("No failure is active.");
    // An exception_ptr cannot be inspected directly; rethrowing it here is how its type and
    // message are recovered.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return logging::describe_exception(e);
    } catch (...) {
        // Gives the thrown type just while a handler is active, so it has to be asked inside this
        // catch. `throw 42` is reported as "int: (not derived from std::exception)".
        const std::type_info* type = abi::__cxa_current_exception_type();
        QString name = QStringLiteral("unknown type");
        if (type) {
            int status = 0;
            std::unique_ptr<char, void (*)(void*)> demangled(
                abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
            name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : type->name());
        }
        return name + QStringLiteral(": (not derived from std::exception)");
    }
}

// Returns a copy so that the lock is free before the presenter runs. A modal presenter may block
// for long, and installing another one meanwhile must not deadlock.
CriticalDialogPresenter current_presenter()
{
    PresenterState& state = presenter_state();
    QMutexLocker lock(&state.mutex);
    return state.presenter;
}

// Must run on the GUI thread, since the queue has no lock. The first call drains the queue in a
// loop; calls nested in its modal dialog add to it and return, so dialogs do not stack.
void present_on_gui_thread(const QString& message, const QString& details)
{
    if (!current_presenter()) {
        // No dialog exists yet: the request at least leaves a trace.
        error_handler_log.log(LogLevel::Error, message, details);
        return;
    }
    // The offscreen platform has no screen and no user to close a modal dialog.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    DialogQueue& queue = dialog_queue();
    queue.pending.emplace_back(message, details);
    // A dialog is open (its modal loop delivered this request): this one follows when it closes.
    if (queue.showing)
        return;
    queue.showing = true;
    while (!queue.pending.empty()) {
        // Copied out before the pop, which destroys the queued pair.
        const auto [next_message, next_details] = queue.pending.front();
        queue.pending.pop_front();
        try {
            // Fetched anew for each request, so a presenter replaced while a dialog is open is
            // used for the next one.
            if (const CriticalDialogPresenter presenter = current_presenter())
                presenter(next_message, next_details);
        } catch (const std::exception& e) {
            // A throwing presenter must not leave the loop: `showing` would stay true and later
            // requests would be queued but not shown.
            error_handler_log.exception(LogLevel::Error, QStringLiteral("Unable to show critical dialog."), e);
        } catch (...) {
            error_handler_log.error(QStringLiteral("Unable to show critical dialog."));
        }
    }
    queue.showing = false;
}

// Atomic because std::terminate can be called on a thread other than the one that installed the
// hook.
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

[[noreturn]] void on_terminate()
{
    static std::atomic<bool> entered{false};
    // One pass gets to report. A second thread that terminates, or a failure within the reporting
    // itself, goes straight on to the previous handler instead of recursing.
    if (!entered.exchange(true)) {
        try {
            const QString text = format_failure(std::current_exception());
            error_handler_log.log(LogLevel::Critical, QStringLiteral("Unhandled exception; the process ends:"), text);
            _write_crash_report(QStringLiteral("Unhandled exception"), text);
        } catch (...) {
        }
    }
    // The previous handler (the runtime's own by default) prints the failure and aborts; the
    // abort leaves the fault dump in the crash report.
    if (const std::terminate_handler previous = g_previous_terminate.load())
        previous();
    // Reached when no previous handler is stored or when it returns; a terminate handler must not
    // return.
    std::abort();
}

} // namespace

QString setup_logging()
{
    const QString log_path = get_paths().log_path;
    RuntimeState& state = runtime_state();
    {
        QMutexLocker lock(&state.mutex);
        if (state.logging_set_up)
            return log_path;
        QDir().mkpath(get_paths().logs_dir);
        // Set before the sink is installed, so the first records already obey the level from the
        // settings.
        logging::set_level(debug_logging_requested() ? LogLevel::Debug : LogLevel::Info);
        // A sink for the same file is kept rather than doubled: the log holds one sink at a time.
        if (!state.log_file || state.log_file->path() != log_path)
            state.log_file = std::make_shared<RotatingLogFile>(log_path);
        std::shared_ptr<RotatingLogFile> file = state.log_file;
        // The lambda holds its own reference, so the file object lives as long as the sink even
        // after state.log_file is reset.
        logging::set_sink([file](LogLevel level, const QString& name, const QString& message, const QString& details) {
            file->write(format_log_record(level, name, message, details));
        });
        // Set last: when opening the file throws, the flag stays false and a later call tries
        // again.
        state.logging_set_up = true;
    }
    error_handler_log.info(QStringLiteral("Logging initialized at ") + log_path);
    return log_path;
}

// Unlike setup_logging this does not stop at the flag but replaces the current sink. By setting
// the flag it also makes later setup_logging calls return early until a release.
void setup_standard_error_logging()
{
    RuntimeState& state = runtime_state();
    QMutexLocker lock(&state.mutex);
    logging::set_level(debug_logging_requested() ? LogLevel::Debug : LogLevel::Info);
    state.log_file.reset();
    logging::set_sink([](LogLevel level, const QString& name, const QString& message, const QString& details) {
        const QByteArray record = format_log_record(level, name, message, details);
        std::fwrite(record.constData(), 1, static_cast<size_t>(record.size()), stderr);
        // Flushed per record so that the text is out even if the process aborts right after it.
        std::fflush(stderr);
    });
    state.logging_set_up = true;
}

QString enable_crash_reporting()
{
    const QString path = get_paths().crash_report_path;
    RuntimeState& state = runtime_state();
    {
        QMutexLocker lock(&state.mutex);
        if (state.crash_reporting)
            return path;
        QDir().mkpath(get_paths().logs_dir);
        // Has to come before the open: a descriptor opened earlier would follow the renamed file,
        // and fault dumps would land in the backup.
        rotate_crash_report_if_due(path);
        // Never waits on a named pipe or a device in the report's place.
        const int fd = fs::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0)
            throw IoError(QStringLiteral("Unable to open crash report %1: %2")
                              .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        state.crash_fd = fd;
        fault_dump::enable(fd);
        state.crash_reporting = true;
    }
    // Written after the state lock is released, through a second descriptor. Both use O_APPEND, so
    // neither overwrites what the other wrote.
    _write_crash_report(QStringLiteral("Crash reporting enabled"),
                        QStringLiteral("Fatal faults of this process will be appended to this file."));
    return path;
}

// Opens the path afresh for each entry instead of using the fault-dump descriptor, so it also
// works before crash reporting is enabled and after it is released.
void _write_crash_report(const QString& title, const QString& details)
{
    // Keeps entries from different threads apart. The entry text is built before the lock is
    // taken, which leaves just the file work under it.
    static QMutex write_mutex;
    try {
        const QString path = get_paths().crash_report_path;
        const QString rule_major(80, QLatin1Char('='));
        const QString rule_minor(80, QLatin1Char('-'));
        const QByteArray entry = '\n' + rule_major.toUtf8() + '\n' + local_timestamp() + " - " + title.toUtf8()
            + '\n' + rule_minor.toUtf8() + '\n' + text::rstrip(details).toUtf8() + '\n';
        QMutexLocker lock(&write_mutex);
        QDir().mkpath(get_paths().logs_dir);
        // Written from the exception hook too, which must never wait on what stands at the path.
        const int fd = fs::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0)
            throw IoError(QString::fromLocal8Bit(std::strerror(errno)));
        QFile file;
        // From here the QFile owns the descriptor, so the throws below close it as well.
        if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle))
            throw IoError(file.errorString());
        if (file.write(entry) != entry.size())
            throw IoError(file.errorString());
        file.close();
        // QFile buffers its writes, so a full disk may show up no earlier than the flush in
        // close().
        if (file.error() != QFileDevice::NoError)
            throw IoError(file.errorString());
    } catch (const std::exception& e) {
        error_handler_log.exception(LogLevel::Error, QStringLiteral("Unable to write crash report."), e);
    } catch (...) {
        error_handler_log.error(QStringLiteral("Unable to write crash report."));
    }
}

// Stops at the first directory that fails; those before it stay created.
void ensure_app_directories()
{
    const RuntimePaths& paths = get_paths();
    for (const QString& dir : {paths.data_dir, paths.library_dir, paths.index_dir, paths.exports_dir, paths.logs_dir}) {
        std::error_code ec;
        const std::filesystem::path target = to_fs_path(dir);
        std::filesystem::create_directories(target, ec);
        // Catches a path that exists but is no directory. The last `!ec` keeps an error set by
        // is_directory itself from being replaced by not_a_directory.
        if (!ec && !std::filesystem::is_directory(target, ec) && !ec)
            ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) {
            error_handler_log.log(LogLevel::Error, QStringLiteral("Unable to create or access application directory: ") + dir,
                       error_text(ec));
            throw Error(QStringLiteral("Unable to create or access the data directory:\n") + dir);
        }
    }
}

// Clears both flags at the end, so logging and crash reporting can be set up anew. The two try
// blocks are separate so that a failure with the dumps does not leave the log open.
void release_runtime_file_handles()
{
    RuntimeState& state = runtime_state();
    QMutexLocker lock(&state.mutex);
    try {
        // Before the close: a fault dump would otherwise write to a closed descriptor, or to
        // another file that has since been given the same number.
        fault_dump::disable();
    } catch (...) {
    }
    if (state.crash_fd >= 0)
        ::close(state.crash_fd);
    state.crash_fd = -1;
    state.crash_reporting = false;
    try {
        // Detached first: once detach_sink returns no record is being written, so closing is safe.
        logging::detach_sink();
        if (state.log_file)
            state.log_file->close();
    } catch (...) {
    }
    state.log_file.reset();
    state.logging_set_up = false;
}

// An empty presenter brings back the state in which requests are logged and not shown.
void set_critical_dialog_presenter(CriticalDialogPresenter presenter)
{
    PresenterState& state = presenter_state();
    QMutexLocker lock(&state.mutex);
    state.presenter = std::move(presenter);
}

// On the GUI thread this returns when the presenter does, unless a dialog is already open; from
// other threads it returns at once. Without an application object the request is dropped.
void show_critical_dialog(const QString& message, const QString& details)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() == app->thread()) {
        present_on_gui_thread(message, details);
        return;
    }
    // `app` as context makes the lambda run in the GUI thread's event loop. The strings are
    // captured by value because the caller's may be gone by then.
    QMetaObject::invokeMethod(
        app, [message, details] { present_on_gui_thread(message, details); }, Qt::QueuedConnection);
}

void notify_database_error(const QString& message, const QString& details)
{
    error_handler_log.log(LogLevel::Error, QStringLiteral("Database error: ") + message, details);
    show_critical_dialog(message, details);
}

QString format_failure(const std::exception_ptr& failure)
{
    return describe_failure(failure)
        + QStringLiteral("\nCall stack where the failure was caught (most recent call first):\n")
        + current_call_stack();
}

QString unexpected_error_message(const I18n& translator)
{
    const QString key = QStringLiteral("unexpected_error_logged_restart");
    try {
        const QString text = translator.t(key);
        // An empty text, or the key itself, counts as a missing translation.
        if (!text.isEmpty() && text != key)
            return text;
    } catch (...) {
    }
    return QStringLiteral("An unexpected error occurred. The error has been logged.\n"
                          "Please restart the application if it is behaving incorrectly.");
}

void global_exception_handler(const std::exception_ptr& failure)
{
    try {
        const QString text = format_failure(failure);
        // The log and the report come before the dialog, which can block until the user closes it.
        error_handler_log.log(LogLevel::Critical, QStringLiteral("Unhandled exception:"), text);
        _write_crash_report(QStringLiteral("Unhandled exception"), text);
        show_critical_dialog(unexpected_error_message(I18n::instance()), text);
    } catch (...) {
        // The handler is the last stop: it must not throw into the event loop that called it.
    }
}

void install_global_exception_hook()
{
    const std::terminate_handler previous = std::set_terminate(on_terminate);
    // On a second installation the previous handler is on_terminate itself; storing it would make
    // it call itself and lose the real one.
    if (previous != on_terminate)
        g_previous_terminate.store(previous);
}

void run_toolkit_thread_body(const std::function<void()>& body) noexcept
{
    try {
        body();
    } catch (...) {
        // Goes through the full report with dialog, whereas run_background_thread_body stops at
        // the log.
        global_exception_handler(std::current_exception());
    }
}

void run_background_thread_body(const std::function<void()>& body) noexcept
{
    try {
        body();
    } catch (...) {
        // The function is noexcept, so an exception from formatting or logging would itself end
        // the process.
        try {
            error_handler_log.log(LogLevel::Error, QStringLiteral("A background thread ended with an unhandled exception:"),
                       format_failure(std::current_exception()));
        } catch (...) {
        }
    }
}

} // namespace velmoran::error_handler
