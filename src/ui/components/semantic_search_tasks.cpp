// The search window's threads: the one-shot task of model operations and the long-lived search
// thread that keeps one worker client per window between runs.

#include "ui/components/semantic_search_dialog.h"

#include "core/log.h"
#include "core/semantic_worker_client.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "util/errors.h"

#include <cmath>
#include <exception>

namespace velmoran {

namespace {

// Rethrows the stored exception so the catch clauses can sort it by type, and must therefore be
// given a non-null pointer. The Error clause stands first so that its own message() is used even
// where the general clause would also match. Anything not derived from std::exception gets the
// fixed text.
QString error_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

Logger task_log()
{
    return Logger(QStringLiteral("velmoran.ui.semantic_search"));
}

} // namespace

// Turns a raw count into the clamped count, the bar position and the ratio. With 50 of 200 the
// ratio is 0.25 and the bar stands at a quarter of _PROGRESS_BAR_RESOLUTION; 250 of 200 is clamped
// to 200, a full bar. A total of zero or less gives all zeros, which also keeps the division below
// from dividing by zero.
std::tuple<qint64, int, double> _progress_bar_value(qint64 current, qint64 total)
{
    if (total <= 0)
        return {0, 0, 0.0};
    const qint64 clamped = std::clamp<qint64>(current, 0, total);
    const double ratio = static_cast<double>(clamped) / static_cast<double>(total);
    const int value = static_cast<int>(std::clamp<double>(std::round(ratio * _PROGRESS_BAR_RESOLUTION), 0.0,
                                                          _PROGRESS_BAR_RESOLUTION));
    return {clamped, value, ratio};
}

// ---- One-shot task ---------------------------------------------------------------------------------

_SemanticTask::_SemanticTask(Operation operation, QObject* parent, bool cancellable)
    : QThread(parent), _operation(std::move(operation)), _cancellable(cancellable)
{
}

_SemanticTask::~_SemanticTask()
{
    // Owners wait for the thread; this only guards against destroying one that still runs.
    if (isRunning()) {
        // For a task built as not cancellable this call changes nothing, so wait() then blocks
        // until the operation ends by itself.
        cancel();
        wait();
    }
}

// Cancelling is cooperative: it only raises a flag that the operation can poll through
// is_cancelled. The thread is never terminated.
void _SemanticTask::cancel()
{
    if (_cancellable)
        _cancelled.store(true);
}

void _SemanticTask::run()
{
    const SemanticTaskProgress progress = [this](const QString& stage, qint64 current, qint64 total,
                                                 const QString& detail) {
        // Emitted on the worker thread; under Qt's default connection type, a receiver living in
        // another thread gets it through its own event loop.
        Q_EMIT progress_changed(stage, current, total, detail);
    };
    const SemanticTaskCancel is_cancelled = [this] { return _cancelled.load(); };
    try {
        // An empty operation is not an error: it yields an invalid QVariant, reported as a
        // success.
        QVariant value = _operation ? _operation(progress, is_cancelled) : QVariant();
        // Cancelling does not stop an operation that ignores the flag, so a value that arrives
        // after it is dropped here. The catch block treats late errors the same way.
        if (!_cancelled.load())
            Q_EMIT succeeded(value);
    } catch (...) {
        const QString text = error_text(std::current_exception());
        if (!_cancelled.load())
            Q_EMIT failed(text);
    }
    // Has to run on this thread, since it closes what the current thread holds, and it runs after
    // success, failure and cancellation alike.
    DatabaseManager::close_current_thread();
    if (_cancelled.load())
        Q_EMIT cancelled_signal();
}

// ---- Search thread ---------------------------------------------------------------------------------

_PersistentSemanticSearchTask::_PersistentSemanticSearchTask(QObject* parent) : QThread(parent) {}

_PersistentSemanticSearchTask::~_PersistentSemanticSearchTask()
{
    if (isRunning()) {
        // The window only lets go of a running thread at process exit, after its bounded waits.
        cancelled.store(true);
        wait();
    }
    // The thread has stopped by now, so _client can be read here. prepare_shutdown() refuses a
    // running thread, which is why the wait above comes first, and the extra run then takes the
    // shutdown branch of run().
    if (_client) {
        // The client and its process belong to the search thread: close them there.
        prepare_shutdown();
        start();
        wait();
    }
}

// Loads the next run; the caller still has to start the thread. run() reads these fields without a
// lock, so they may change only while no run is going.
void _PersistentSemanticSearchTask::configure(SemanticModelCode code, Operation operation)
{
    if (isRunning())
        throw Error(QStringLiteral("A semantic search is already running."));
    // Refused here rather than on the thread: a run without an operation would fail before its
    // preflight, after the caller already believes a search is under way.
    if (!operation)
        throw Error(QStringLiteral("Semantic search task was not configured."));
    _requested_code = code;
    _operation = std::move(operation);
    // Drops the preflight of an earlier search, so set_preflight() has to be called after
    // configure() and before the start.
    _preflight = {};
    _shutdown_requested = false;
    last_run_was_shutdown = false;
    cancelled.store(false);
}

void _PersistentSemanticSearchTask::set_preflight(Preflight preflight)
{
    if (isRunning())
        throw Error(QStringLiteral("A semantic search is already running."));
    _preflight = std::move(preflight);
}

// Turns the next run into one that only closes the client. The cancel flag is lowered too, so a
// search cancelled earlier leaves no trace in it.
void _PersistentSemanticSearchTask::prepare_shutdown()
{
    if (isRunning())
        throw Error(QStringLiteral("Cannot shut down a running semantic search worker."));
    _operation = {};
    _preflight = {};
    _shutdown_requested = true;
    last_run_was_shutdown = false;
    cancelled.store(false);
}

qint64 _PersistentSemanticSearchTask::client_worker_pid() const
{
    return _client ? _client->worker_pid() : 0;
}

// Called from run(), so the client is closed on the search thread. A failing close is logged and
// the client is dropped regardless; client and code are cleared together so that a code never
// outlives the client it describes.
void _PersistentSemanticSearchTask::_close_client()
{
    if (_client) {
        try {
            _client->close();
        } catch (const std::exception& e) {
            task_log().exception(LogLevel::Warning, QStringLiteral("Closing the semantic search worker failed"), e);
        }
    }
    _client.reset();
    _client_code.reset();
}

void _PersistentSemanticSearchTask::run()
{
    // A run still going when the event loop ends is joined, or reported, by the start sequence.
    const auto registration = shutdown::register_thread(QStringLiteral("semantic search"),
                                                        [this] { cancelled.store(true); });
    // Reads the task's own flag rather than a copy made for this run, so a client kept across runs
    // can go on using the callback after configure() has lowered the flag.
    const SemanticTaskCancel is_cancelled = [this] { return cancelled.load(); };
    bool shutdown_run = false;
    try {
        if (_shutdown_requested) {
            shutdown_run = true;
            // Set before the close, so that whoever handles the end of the thread can tell this
            // run from a search.
            last_run_was_shutdown = true;
            _shutdown_requested = false;
            _close_client();
        } else {
            if (!_requested_code || !_operation)
                throw Error(QStringLiteral("Semantic search task was not configured."));
            const SemanticModelCode code = *_requested_code;
            Operation operation = _operation;
            // The preflight is moved out and serves one run, whereas the operation is copied and
            // stays set.
            Preflight preflight = std::move(_preflight);
            _preflight = {};
            std::optional<QVariant> cached;
            if (preflight) {
                try {
                    cached = preflight(is_cancelled);
                } catch (...) {
                    cached.reset(); // a failing cache lookup is a miss
                }
            }
            // A hit skips the client altogether, so no worker is created for it. An engaged
            // optional counts as a hit even if the QVariant inside is invalid.
            if (cached) {
                if (!cancelled.load())
                    Q_EMIT succeeded(*cached);
            } else {
                // A client is kept while the model code stays the same. A change of code closes
                // the old one before the new one is built, so two are never held at once.
                if (!_client || _client_code != code) {
                    _close_client();
                    _client = std::make_unique<SemanticWorkerClient>(
                        code, QString(), std::nullopt, SemanticWorkerClient::DEFAULT_TIMEOUT_MS, is_cancelled);
                    // Recorded only once construction has succeeded. If it throws, both fields
                    // stay empty and the next run builds a client again.
                    _client_code = code;
                }
                QVariant value = operation(*_client, is_cancelled);
                if (!cancelled.load())
                    Q_EMIT succeeded(value);
            }
        }
    } catch (...) {
        const QString text = error_text(std::current_exception());
        if (!cancelled.load())
            Q_EMIT failed(text);
    }
    DatabaseManager::close_current_thread();
    if (cancelled.load() && !shutdown_run)
        Q_EMIT cancelled_signal();
    // Comes last, so the registration covers the closing of the database connection and the final
    // signals as well.
    registration->finish();
}

} // namespace velmoran
