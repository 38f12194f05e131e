/*
 * Runs a semantic model in a child process and exchanges one JSON object per line with it over its
 * standard input and output. Each public action builds its members and goes through request, which
 * starts or reuses the worker, writes the line and polls until a reply with the same id arrives.
 * embed adds a cache in front of embed_array, which sends batches and retries a malformed one
 * once. One lock guards the process, the read buffer and the cache; methods that hold it call
 * others that take it again, so it has to be recursive.
 */
#include "core/semantic_worker_client.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/log.h"
#include "core/semantic_install_manager.h"
#include "core/windows_subprocess.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>

namespace velmoran {

namespace {

const Logger semantic_worker_client_log(QStringLiteral("core.semantic_worker_client"));

constexpr int START_TIMEOUT_MS = 10000;
constexpr int WRITE_TIMEOUT_MS = 5000;
constexpr int KILL_WAIT_MS = 2000;
// An orderly close can hold its caller for about 1000 + 3000 + 2000 ms at worst: sending the
// shutdown, waiting for the exit, then waiting after the kill.
constexpr int SHUTDOWN_WRITE_MS = 1000;
constexpr int SHUTDOWN_WAIT_MS = 3000;
// The longest single wait for output, and so roughly how long a cancellation can go unnoticed
// while a request waits.
constexpr int POLL_MS = 100;
constexpr int MAXIMUM_THREADS = 8;
// The worker's standard error is drained while a request waits; only its end is ever shown.
constexpr qsizetype ERROR_TAIL_BYTES = 64 * 1024;
constexpr qsizetype ERROR_TAIL_CHARACTERS = 1000;

const QString INVALID_EMBEDDINGS = QStringLiteral("Worker returned invalid embeddings.");

// An embedding reply that breaks the wire contract. It only selects the one retry on a fresh
// worker; callers see a SemanticWorkerError with the same message.
class InvalidEmbeddingPayload : public SemanticWorkerError {
public:
    InvalidEmbeddingPayload() : SemanticWorkerError(INVALID_EMBEDDINGS) {}
};

// Function-local statics are built on first use, so the default program can be set or read while
// other globals are still being constructed.
std::mutex& default_program_lock()
{
    static std::mutex lock;
    return lock;
}

QString& default_program_value()
{
    static QString program;
    return program;
}

// Two 64-bit random numbers as 32 hex digits. The zero padding keeps the length fixed, and the
// 33rd byte is only for the terminator that snprintf writes.
std::string new_request_id()
{
    QRandomGenerator* random = QRandomGenerator::global();
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random->generate64()),
                  static_cast<unsigned long long>(random->generate64()));
    return std::string(text, 32);
}

// JSON escapes line breaks inside strings, so the newline added at the end is the only one and
// marks where the message stops. A member called id or action would replace the one set here.
QByteArray request_line(const std::string& id, const char* action, json::Json members)
{
    json::Json message = json::Json::object();
    message["id"] = id;
    message["action"] = action;
    for (auto it = members.begin(); it != members.end(); ++it)
        message[it.key()] = std::move(it.value());
    QByteArray line = json::dump_bytes(message, json::DumpOptions::compact(false));
    line.append('\n');
    return line;
}

json::Json text_array(const QStringList& texts)
{
    json::Json array = json::Json::array();
    for (const QString& text : texts)
        array.push_back(json::to_utf8(text));
    return array;
}

bool is_blank(const QString& text)
{
    return text.isEmpty() || text::is_space(text);
}

// The non-blank texts of one chunk group; anything but text breaks the wire contract.
QStringList chunk_group(const json::Json& group)
{
    if (!group.is_array())
        throw SemanticWorkerError(QStringLiteral("Worker returned an invalid chunk group."));
    QStringList chunks;
    for (const json::Json& item : group) {
        if (!item.is_string())
            throw SemanticWorkerError(QStringLiteral("Worker returned an invalid chunk group."));
        const QString chunk = json::to_qstring(item.get<std::string>());
        // Blank chunks are dropped, so a group can be shorter than what the worker sent, or empty.
        if (!is_blank(chunk))
            chunks << chunk;
    }
    return chunks;
}

// Accepts an integer, a float without a fraction, or a string that parses as one: 12 and 12.0 both
// give 12, while 12.5 gives nothing.
std::optional<qint64> whole_number(const json::Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The limit stays below 2^63, about 9.22e18, so the cast to qint64 cannot overflow.
        if (std::isfinite(number) && std::trunc(number) == number && std::abs(number) < 9.0e18)
            return qint64(number);
        return std::nullopt;
    }
    if (value.is_string())
        return text::parse_int(json::to_qstring(value.get<std::string>()));
    return std::nullopt;
}

// Checks the reply against the row count and dimensions the caller asked for before it trusts any
// size. Every mismatch throws InvalidEmbeddingPayload, the one error that embed_array answers with
// a retry.
EmbeddingMatrix decode_embeddings(const json::Json& result, qint64 count, int dimensions)
{
    const auto encoding = result.find("embedding_encoding");
    const auto data = result.find("embedding_data");
    if (encoding == result.end() || *encoding != json::Json("f32le-base64") || data == result.end()
        || !data->is_string())
        throw InvalidEmbeddingPayload();
    if (result.value("embedding_count", json::Json()) != json::Json(count)
        || result.value("embedding_dimensions", json::Json()) != json::Json(dimensions))
        throw InvalidEmbeddingPayload();
    const std::string& text = data->get_ref<const std::string&>();
    const qint64 bytes = count * dimensions * 4;
    // Padded base64 turns each started group of 3 bytes into 4 characters. Two rows of 3 floats
    // are 24 bytes, so the text must have 32 characters; a wrong length is refused before
    // decoding.
    if (qint64(text.size()) != 4 * ((bytes + 2) / 3))
        throw InvalidEmbeddingPayload();
    // fromRawData does not copy, so the reply has to outlive the decoding. The decoded size is
    // checked again because padding can make 32 characters stand for 22, 23 or 24 bytes.
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(text.data(), qsizetype(text.size())), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != bytes)
        throw InvalidEmbeddingPayload();
    EmbeddingMatrix matrix;
    matrix.rows = count;
    matrix.columns = dimensions;
    matrix.values.resize(std::size_t(count * dimensions));
    const uchar* raw = reinterpret_cast<const uchar*>(decoded.decoded.constData());
    for (std::size_t i = 0; i < matrix.values.size(); ++i) {
        // Reads each value as little-endian bits whatever the byte order of this machine. A single
        // NaN or infinity rejects the whole matrix.
        const float value = std::bit_cast<float>(qFromLittleEndian<quint32>(raw + 4 * i));
        if (!std::isfinite(value))
            throw InvalidEmbeddingPayload();
        matrix.values[i] = value;
    }
    return matrix;
}

// applicationFilePath needs an application object. Without one, the Linux link to the running
// program is resolved instead.
QString running_executable()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace

// Derives from SemanticWorkerError, so a handler that must tell a cancellation from a failure has
// to catch this type first.
SemanticWorkerCancelled::SemanticWorkerCancelled()
    : SemanticWorkerError(QStringLiteral("Semantic worker request was cancelled."))
{
}

// A QProcess belongs to the thread that made it, and an event loop of that thread would serve its
// pipe notifiers while another thread waits on them. So the object is tied to a thread only while
// a request of that thread runs and is left without thread affinity in between: no event loop
// ever touches it, and whichever thread next holds the client's lock may take it over.
struct SemanticWorkerClient::Process {
    std::unique_ptr<QProcess> process;
    QThread* owner = nullptr; // the thread that started it
    // Stored at the start so that worker_pid can report it without touching a QProcess that
    // another thread may have made.
    qint64 pid = 0;
    QByteArray error_tail;
    // Whether a request has been written to it; until then it may still be loading its model.
    bool asked = false;

    // Qt lets a thread pull an object over only if that object has no thread affinity, so detach
    // must have run before another thread attaches.
    void attach()
    {
        if (process->thread() != QThread::currentThread())
            process->moveToThread(QThread::currentThread());
    }
    // Must be called on the thread the process is attached to, since only that thread may push the
    // object away.
    void detach()
    {
        // Every move makes the pipe notifiers queue a call that enables them again on the thread
        // they move to. No event loop ever runs those calls here (the client only waits), so they
        // would stay on the objects, and each later move walks every one left by the moves before
        // it: a run's requests times its requests. Dropping them leaves the notifiers as idle as
        // this design wants them.
        for (QObject* child : process->findChildren<QObject*>())
            QCoreApplication::removePostedEvents(child, QEvent::MetaCall);
        process->moveToThread(nullptr);
    }
    bool running() const { return process->state() != QProcess::NotRunning; }

    // Kills the process, waits for it and frees the object on the calling thread.
    void kill_and_release()
    {
        attach();
        if (running()) {
            process->kill();
            process->waitForFinished(KILL_WAIT_MS);
        }
        process.reset();
    }
};

SemanticWorkerClient::SemanticWorkerClient(const QString& model_code, const QString& model_path,
                                           std::optional<int> threads, int timeout_ms,
                                           SemanticWorkerCancelCallback cancel,
                                           SemanticWorkerClientEnvironment environment)
    : SemanticWorkerClient(model_spec(model_code).code, model_path, threads, timeout_ms,
                           std::move(cancel), std::move(environment))
{
}

// Settles the model, path, profile and thread count but starts no process; that is left to prepare
// or the first request. An empty path becomes the model's code and revision below the models
// directory.
SemanticWorkerClient::SemanticWorkerClient(SemanticModelCode model_code, const QString& model_path,
                                           std::optional<int> threads, int timeout_ms,
                                           SemanticWorkerCancelCallback cancel,
                                           SemanticWorkerClientEnvironment environment)
    : _spec(&model_spec(model_code)), _model_path(model_path),
      _timeout_ms(std::max(timeout_ms, MINIMUM_TIMEOUT_MS)), _cancel(std::move(cancel)),
      _environment(std::move(environment))
{
    if (_model_path.isEmpty())
        _model_path = QDir(get_paths().semantic_models_dir)
                          .filePath(to_string(_spec->code) + QLatin1Char('/') + _spec->revision);
    // Settings that cannot be read leave this empty, which normalize_resource_profile turns into
    // "balanced", so construction goes on.
    QString profile;
    try {
        const SettingsRecord settings = load_settings();
        const auto value = settings.find("semantic_resource_profile");
        if (value != settings.end() && value->is_string())
            profile = json::to_qstring(value->get<std::string>());
    } catch (const std::exception& error) {
        semantic_worker_client_log.debug(QStringLiteral("Could not read the semantic resource profile: %1")
                      .arg(logging::describe_exception(error)));
    }
    _resource_profile = normalize_resource_profile(profile);
    // An explicit thread count overrides the one from the profile, but the profile itself is still
    // passed to the worker in its environment.
    if (threads) {
        _threads = std::clamp(*threads, 1, MAXIMUM_THREADS);
    } else {
        const int processors = _environment.processor_count ? _environment.processor_count()
                                                            : QThread::idealThreadCount();
        _threads = threads_for_profile(_resource_profile, processors);
    }
}

// An exception leaving a destructor would end the program, so a failed close is only logged.
SemanticWorkerClient::~SemanticWorkerClient()
{
    try {
        close();
    } catch (const std::exception& error) {
        semantic_worker_client_log.debug(QStringLiteral("Closing the semantic worker failed: %1").arg(logging::describe_exception(error)));
    }
}

SemanticWorkerTypeIdentity SemanticWorkerClient::type_identity() const
{
    return {QStringLiteral("core.semantic_worker_client"), QStringLiteral("SemanticWorkerClient")};
}

// Case and outer white space do not matter: " FAST " gives "fast". An empty or unknown value gives
// "balanced".
QString SemanticWorkerClient::normalize_resource_profile(const QString& value)
{
    const QString profile = text::casefold(text::strip(value));
    if (profile == QLatin1String("low") || profile == QLatin1String("fast"))
        return profile;
    return QStringLiteral("balanced");
}

// With 16 processors low, balanced and fast give 1, 6 and 8 threads; with 4 they give 1, 2 and 4.
// A count of zero or less is treated as one processor.
int SemanticWorkerClient::threads_for_profile(const QString& profile, int processors)
{
    const int c = std::max(1, processors);
    const QString normalized = normalize_resource_profile(profile);
    if (normalized == QLatin1String("low"))
        return 1;
    if (normalized == QLatin1String("fast"))
        return std::min(MAXIMUM_THREADS, c);
    return std::min(6, std::max(1, c / 2));
}

void SemanticWorkerClient::set_default_program(const QString& program)
{
    std::lock_guard guard(default_program_lock());
    default_program_value() = program;
}

QString SemanticWorkerClient::default_program()
{
    std::lock_guard guard(default_program_lock());
    return default_program_value();
}

// Only differences between two readings are used. The steady clock keeps a change of the system
// time from making a worker look idle.
qint64 SemanticWorkerClient::now_ms() const
{
    if (_environment.monotonic_ms)
        return _environment.monotonic_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The callback is asked many times, mostly with the client's lock held, so it should return
// quickly and must not wait for another thread that needs this client.
bool SemanticWorkerClient::cancelled() const
{
    return _cancel && _cancel();
}

// Waits while a request is running, because request holds the lock throughout. Gives 0 if there is
// no worker.
qint64 SemanticWorkerClient::worker_pid() const
{
    std::lock_guard guard(_lock);
    return _process ? _process->pid : 0;
}

// The caller must hold the lock and have no worker. The program comes from the environment, then
// the process-wide default, then the running executable. _process is set only after a successful
// start, so a failure leaves the client without a worker and the next request can try again.
void SemanticWorkerClient::start_worker()
{
    if (!QFileInfo(_model_path).isDir())
        throw SemanticInstallError(QStringLiteral("The selected semantic model is not installed."));
    QString program = _environment.program;
    if (program.isEmpty())
        program = default_program();
    if (program.isEmpty())
        program = running_executable();
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setProgram(resolve_no_console_program(program));
    process->setArguments({QStringLiteral("--semantic-worker"), QStringLiteral("--serve"),
                           to_string(_spec->code), _model_path, QString::number(_threads)});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORAN_SEMANTIC_RESOURCE_PROFILE"), _resource_profile);
    process->setProcessEnvironment(environment);
    prepare_child_process(*process);
    process->start();
    if (!process->waitForStarted(START_TIMEOUT_MS)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(KILL_WAIT_MS);
        }
        throw SemanticWorkerError(QStringLiteral("Could not start the semantic worker process."));
    }
    _process = std::make_unique<Process>();
    _process->pid = process->processId();
    _process->owner = QThread::currentThread();
    _process->process = std::move(process);
    // Half a line left by an earlier worker would otherwise be joined to the first reply of this
    // one.
    _buffer.clear();
    // Idle time counts from the start, so a worker started ahead of time is not closed before its
    // first request.
    _last_used_ms = now_ms();
    semantic_worker_client_log.debug(QStringLiteral("Started semantic worker %1 for %2 with %3 threads (%4 profile)")
                  .arg(_process->pid)
                  .arg(to_string(_spec->code))
                  .arg(_threads)
                  .arg(_resource_profile));
}

// Unlike close, this keeps the embedding cache: the vectors already received stay valid when a
// worker has to be killed.
void SemanticWorkerClient::kill_worker()
{
    std::unique_ptr<Process> process = std::move(_process);
    _buffer.clear();
    if (process)
        process->kill_and_release();
}

// The worker was started by another thread: it is ended by its process id rather than through the
// object. The process cannot have been reaped yet, so its id still names it; the object is then
// taken over only to collect the exit and be freed here.
void SemanticWorkerClient::end_worker_by_pid()
{
    std::unique_ptr<Process> process = std::move(_process);
    _buffer.clear();
    if (!process)
        return;
    semantic_worker_client_log.debug(QStringLiteral("Ending semantic worker %1, started by another thread").arg(process->pid));
    // kill with a process id of 0 would signal this program's own process group.
    if (process->pid > 0)
        ::kill(pid_t(process->pid), SIGKILL);
    process->kill_and_release();
}

void SemanticWorkerClient::drain_standard_error()
{
    QByteArray& tail = _process->error_tail;
    tail += _process->process->readAllStandardError();
    // Keeps the end of the output: of 70000 bytes, the first 4464 are removed and 65536 stay.
    if (tail.size() > ERROR_TAIL_BYTES)
        tail.remove(0, tail.size() - ERROR_TAIL_BYTES);
}

// Always throws. The error output and the exit code are read first, because the object that holds
// them is freed before the throw. The process must be attached to the calling thread.
void SemanticWorkerClient::raise_stopped()
{
    drain_standard_error();
    const QString output = text::strip(QString::fromUtf8(_process->error_tail));
    const int exit_code = _process->process->exitCode();
    semantic_worker_client_log.debug(QStringLiteral("Semantic worker %1 stopped unexpectedly (exit code %2)").arg(_process->pid).arg(exit_code));
    _process->process.reset();
    _process.reset();
    _buffer.clear();
    throw SemanticWorkerError(QStringLiteral("Semantic worker stopped unexpectedly. ")
                              + text::right(output, ERROR_TAIL_CHARACTERS));
}

// Takes whole lines from the buffer until one carries this id; a line that is still incomplete
// stays there for the next read. Replies with another id are dropped, so a late answer cannot be
// taken for this one.
std::optional<json::Json> SemanticWorkerClient::take_reply(const std::string& id)
{
    for (;;) {
        const qsizetype end = _buffer.indexOf('\n');
        if (end < 0)
            return std::nullopt;
        const QByteArray line = _buffer.left(end);
        _buffer.remove(0, end + 1);
        if (line.trimmed().isEmpty())
            continue;
        json::Json message;
        try {
            message = json::parse(line);
        } catch (const std::exception&) {
            throw SemanticWorkerError(QStringLiteral("Worker emitted invalid JSON."));
        }
        if (message.is_object()) {
            const auto found = message.find("id");
            if (found != message.end() && found->is_string() && found->get_ref<const std::string&>() == id)
                return message;
        }
    }
}

// Holds the lock from start to end, so requests run one at a time. It first decides whether the
// present worker can be used, then writes the request, then polls. Error replies, an unusable
// result, cancellation and timeout all leave as exceptions, and a returned value is always an
// object.
json::Json SemanticWorkerClient::request(const char* action, json::Json members)
{
    std::lock_guard guard(_lock);
    if (cancelled())
        throw SemanticWorkerCancelled();
    if (_process && _process->owner != QThread::currentThread())
        end_worker_by_pid();
    if (_process && now_ms() - _last_used_ms >= qint64(IDLE_SECONDS) * 1000)
        close();
    if (_process) {
        _process->attach();
        // No event loop updates the state, so a worker that died in between can still look as if
        // it were running. The wait of zero makes QProcess look now; it returns false for a
        // process already known to have ended, hence the first test.
        const bool ended = !_process->running() || _process->process->waitForFinished(0);
        if (ended && !_process->asked) {
            // Started ahead of this request and ended before it: its failure (a model that could
            // not be loaded, say) is this request's, just as if the request had started it.
            raise_stopped();
        }
        // It may have died since the last request; that one was answered, so start afresh.
        if (ended)
            kill_worker();
    }
    if (!_process)
        start_worker();

    // Leaves the process without thread affinity whatever way the request ends.
    struct Detach {
        // Refers to the member rather than to the object, so it finds nothing to detach once
        // kill_worker or raise_stopped has emptied it.
        std::unique_ptr<Process>& process;
        ~Detach()
        {
            if (process && process->process)
                process->detach();
        }
    } detach{_process};

    const std::string id = new_request_id();
    // Not to be used after kill_worker or raise_stopped, which free the object; on each of those
    // paths an exception follows.
    QProcess& process = *_process->process;
    process.write(request_line(id, action, std::move(members)));
    _process->asked = true;
    QDeadlineTimer write_deadline(WRITE_TIMEOUT_MS);
    // write only queues the bytes, and without an event loop these waits are what sends them. If
    // the worker ends meanwhile, the loop below still looks for a last reply.
    while (process.bytesToWrite() > 0 && process.state() != QProcess::NotRunning && !write_deadline.hasExpired())
        process.waitForBytesWritten(int(std::max<qint64>(1, write_deadline.remainingTime())));
    if (process.bytesToWrite() > 0 && process.state() != QProcess::NotRunning)
        throw SemanticWorkerError(QStringLiteral("Could not send a request to the semantic worker."));

    // The reply timeout starts once the request has been written, so the time spent sending does
    // not count.
    QDeadlineTimer deadline(_timeout_ms);
    for (;;) {
        // No cancel message exists in this exchange; killing the worker is what stops the work it
        // is doing.
        if (cancelled()) {
            kill_worker();
            throw SemanticWorkerCancelled();
        }
        if (std::optional<json::Json> reply = take_reply(id)) {
            _last_used_ms = now_ms();
            const auto ok = reply->find("ok");
            // Only the boolean true means success; a missing or different value is treated as a
            // failure.
            if (ok == reply->end() || *ok != json::Json(true)) {
                QString error = json::string_or(reply->value("error", json::Json()));
                if (error.isEmpty())
                    error = QStringLiteral("Worker failed.");
                throw SemanticWorkerError(error);
            }
            const auto result = reply->find("result");
            if (result == reply->end() || !result->is_object())
                throw SemanticWorkerError(QStringLiteral("Worker returned an invalid response."));
            return std::move(*result);
        }
        if (_process->process->state() == QProcess::NotRunning) {
            // Whatever it wrote before it ended is still to be read: a final reply counts.
            _buffer += _process->process->readAllStandardOutput();
            // The next pass takes these lines out of the buffer. If none is the reply, no newline
            // is left and raise_stopped ends the loop.
            if (_buffer.contains('\n'))
                continue;
            raise_stopped();
        }
        // Checked after the buffer has been searched, so a reply that came in during the last wait
        // is still accepted.
        if (deadline.hasExpired())
            break;
        const int wait = int(std::clamp<qint64>(deadline.remainingTime(), 1, POLL_MS));
        process.waitForReadyRead(wait);
        _buffer += process.readAllStandardOutput();
        drain_standard_error();
    }
    semantic_worker_client_log.debug(QStringLiteral("Semantic worker %1 timed out after %2 ms").arg(_process->pid).arg(_timeout_ms));
    // The worker may still be busy with this request, so the next one gets a fresh process instead
    // of queueing behind it.
    kill_worker();
    throw SemanticWorkerError(QStringLiteral("Semantic worker request timed out."));
}

// Ends the worker and empties the embedding cache. The client stays usable, as the next request
// starts a new worker.
void SemanticWorkerClient::close()
{
    std::lock_guard guard(_lock);
    _buffer.clear();
    _cache.clear();
    _cache_order.clear();
    if (!_process)
        return;
    // Another thread's process is killed without the shutdown request.
    if (_process->owner != QThread::currentThread()) {
        end_worker_by_pid();
        return;
    }
    std::unique_ptr<Process> process = std::move(_process);
    process->attach();
    QProcess& child = *process->process;
    // A cancelled owner, such as a build being cancelled for a project deletion, waits on this
    // thread for the close: the worker's orderly exit could hold it for the whole shutdown wait.
    // A worker that was never asked anything may still be loading its model, which it finishes
    // before it reads the shutdown request; it holds nothing an orderly exit would keep.
    if (child.state() != QProcess::NotRunning && (cancelled() || !process->asked)) {
        child.kill();
        child.waitForFinished(KILL_WAIT_MS);
    }
    if (child.state() != QProcess::NotRunning) {
        child.write(request_line(new_request_id(), "shutdown", json::Json::object()));
        child.waitForBytesWritten(SHUTDOWN_WRITE_MS);
        if (!child.waitForFinished(SHUTDOWN_WAIT_MS)) {
            semantic_worker_client_log.debug(QStringLiteral("Semantic worker %1 ignored shutdown; killing it").arg(process->pid));
            child.kill();
            child.waitForFinished(KILL_WAIT_MS);
        }
    }
    process->process.reset();
}

// Starts the worker early so that its model can load before the first request. Call it on the
// thread that will make the requests, since request ends a worker that a different thread started.
void SemanticWorkerClient::prepare()
{
    std::lock_guard guard(_lock);
    if (_process || cancelled())
        return;
    try {
        start_worker();
    } catch (const std::exception& error) {
        // The first request starts the worker again and raises the same failure there.
        semantic_worker_client_log.debug(QStringLiteral("Could not start the semantic worker ahead of its first request: %1")
                      .arg(logging::describe_exception(error)));
        return;
    }
    _process->detach();
}

// Idle time runs from the last reply, or from the start if there was none. Returns true only if a
// worker was closed; the cache is emptied with it.
bool SemanticWorkerClient::close_if_idle()
{
    std::lock_guard guard(_lock);
    if (!_process || now_ms() - _last_used_ms < qint64(IDLE_SECONDS) * 1000)
        return false;
    close();
    return true;
}

// Returns one vector per text in the same order, asking the worker only for texts not in the cache
// and for each of those once. For {a, b, a} with b cached, missing is {a} and positions is {{0,
// 2}}.
std::vector<EmbeddingVector> SemanticWorkerClient::embed(const QStringList& texts, bool query)
{
    if (texts.isEmpty())
        return {};
    if (cancelled())
        throw SemanticWorkerCancelled();
    std::lock_guard guard(_lock);
    std::vector<EmbeddingVector> vectors(std::size_t(texts.size()));
    QStringList missing;
    std::vector<std::vector<qsizetype>> positions;
    QHash<QString, qsizetype> missing_index;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        // query is part of the key because the worker is told whether a text is a query or a
        // passage, so the two vectors must not be mixed up.
        const CacheKey key{query, texts[i]};
        if (const auto hit = _cache.find(key); hit != _cache.end()) {
            // Moves the entry to the end, the most recently used place. A splice keeps list
            // iterators valid, so the map needs no update.
            _cache_order.splice(_cache_order.end(), _cache_order, hit->second);
            // Copied out now because embed_array may close the worker, which empties the cache.
            vectors[std::size_t(i)] = hit->second->second;
        } else if (const auto seen = missing_index.constFind(texts[i]); seen != missing_index.cend()) {
            positions[std::size_t(*seen)].push_back(i);
        } else {
            missing_index.insert(texts[i], missing.size());
            missing << texts[i];
            positions.push_back({i});
        }
    }
    if (!missing.isEmpty()) {
        const EmbeddingMatrix matrix = embed_array(missing, query);
        if (matrix.rows != missing.size())
            throw SemanticWorkerError(INVALID_EMBEDDINGS);
        for (qsizetype j = 0; j < missing.size(); ++j) {
            EmbeddingVector vector(matrix.row(j), matrix.row(j) + matrix.columns);
            for (const qsizetype position : positions[std::size_t(j)])
                vectors[std::size_t(position)] = vector;
            const CacheKey key{query, missing[j]};
            if (const auto old = _cache.find(key); old != _cache.end()) {
                // The list node goes first, as the map entry holds the iterator to it. Map and
                // list must keep the same set of keys.
                _cache_order.erase(old->second);
                _cache.erase(old);
            }
            _cache_order.emplace_back(key, std::move(vector));
            _cache[key] = std::prev(_cache_order.end());
        }
        // Drops the least recently used entries from the front. A call with more new texts than
        // the cache holds evicts some of its own, but their vectors have already been copied to
        // the result.
        while (_cache_order.size() > std::size_t(EMBEDDING_CACHE_ITEMS)) {
            _cache.erase(_cache_order.front().first);
            _cache_order.pop_front();
        }
    }
    for (const EmbeddingVector& vector : vectors)
        if (vector.empty())
            throw SemanticWorkerError(QStringLiteral("Worker returned incomplete embeddings."));
    return vectors;
}

EmbeddingMatrix SemanticWorkerClient::embed_slice(const QStringList& texts, bool query)
{
    json::Json members = json::Json::object();
    members["texts"] = text_array(texts);
    members["kind"] = query ? "query" : "passage";
    return decode_embeddings(request("embed", std::move(members)), texts.size(), _spec->embedding_dimensions);
}

// Embeds in batches of EMBED_BATCH without using the cache and appends the rows in input order.
// Each batch may be retried once; a second invalid payload, or any other error, goes to the
// caller.
EmbeddingMatrix SemanticWorkerClient::embed_array(const QStringList& texts, bool query)
{
    // Held across all batches: a request from another thread in between would end this thread's
    // worker and start its own.
    std::lock_guard guard(_lock);
    EmbeddingMatrix matrix;
    matrix.columns = _spec->embedding_dimensions;
    for (qsizetype start = 0; start < texts.size(); start += EMBED_BATCH) {
        const QStringList slice = texts.mid(start, EMBED_BATCH);
        EmbeddingMatrix part;
        try {
            part = embed_slice(slice, query);
        } catch (const InvalidEmbeddingPayload&) {
            semantic_worker_client_log.debug(QStringLiteral("Semantic worker returned an invalid embedding payload; retrying on a fresh worker"));
            close();
            part = embed_slice(slice, query);
        }
        matrix.values.insert(matrix.values.end(), part.values.begin(), part.values.end());
        matrix.rows += part.rows;
    }
    return matrix;
}

QStringList SemanticWorkerClient::chunk(const QString& text)
{
    json::Json members = json::Json::object();
    members["text"] = json::to_utf8(text);
    members["maximum"] = _spec->chunk_tokens;
    members["overlap"] = _spec->chunk_overlap;
    const json::Json result = request("chunk", std::move(members));
    const auto chunks = result.find("chunks");
    // A reply without chunks counts as no chunks here, whereas chunk_many rejects it.
    if (chunks == result.end())
        return {};
    return chunk_group(*chunks);
}

std::vector<QStringList> SemanticWorkerClient::chunk_many(const QStringList& texts)
{
    std::vector<QStringList> groups;
    if (texts.isEmpty())
        return groups;
    std::lock_guard guard(_lock);
    groups.reserve(std::size_t(texts.size()));
    for (qsizetype start = 0; start < texts.size(); start += CHUNK_BATCH) {
        const QStringList slice = texts.mid(start, CHUNK_BATCH);
        json::Json members = json::Json::object();
        members["texts"] = text_array(slice);
        members["maximum"] = _spec->chunk_tokens;
        members["overlap"] = _spec->chunk_overlap;
        const json::Json result = request("chunk_many", std::move(members));
        const auto chunks = result.find("chunks");
        // Groups are matched to texts by position, so each batch must bring exactly one group per
        // text. A group may end up empty but keeps its place.
        if (chunks == result.end() || !chunks->is_array() || qsizetype(chunks->size()) != slice.size())
            throw SemanticWorkerError(QStringLiteral("Worker returned an invalid chunk batch."));
        for (const json::Json& group : *chunks)
            groups.push_back(chunk_group(group));
    }
    return groups;
}

QString SemanticWorkerClient::truncate(const QString& text, int maximum)
{
    json::Json members = json::Json::object();
    members["text"] = json::to_utf8(text);
    // Clamped before sending, so the worker gets at least 1 and at most the model's limit: 0
    // becomes 1.
    members["maximum"] = std::clamp(maximum, 1, std::max(1, _spec->max_tokens));
    const json::Json result = request("truncate", std::move(members));
    const auto truncated = result.find("text");
    if (truncated == result.end() || !truncated->is_string())
        throw SemanticWorkerError(QStringLiteral("Worker returned invalid truncated text."));
    return json::to_qstring(truncated->get<std::string>());
}

WorkerQueryTokenStats SemanticWorkerClient::query_token_stats(const QString& text)
{
    json::Json members = json::Json::object();
    members["text"] = json::to_utf8(text);
    const json::Json result = request("query_token_stats", std::move(members));
    // A missing member reads as null, for which whole_number gives nothing, so it ends in the same
    // error as a malformed number.
    const std::optional<qint64> characters = whole_number(result.value("characters", json::Json()));
    const std::optional<qint64> tokens = whole_number(result.value("tokens", json::Json()));
    if (!characters || !tokens)
        throw SemanticWorkerError(QStringLiteral("Worker returned invalid query token statistics."));
    return {*characters, *tokens};
}

// Goes through request like the other actions, so it starts a worker if none is running and
// restarts the idle time.
json::Json SemanticWorkerClient::health()
{
    return request("health", json::Json::object());
}

} // namespace velmoran
