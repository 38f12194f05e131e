#pragma once

#include "core/semantic_manifest.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QProcess;

// The desktop side of the embedding models: every embedding, chunking and token count of the
// semantic layer goes through a `SemanticWorker`. The real one, `SemanticWorkerClient`, drives a
// `velmoran --semantic-worker --serve` child process; the index and search services take the
// interface, so their tests hand in scripted workers.
namespace velmoran {

// Every failure of a worker request; the message is shown to the user by the callers.
class SemanticWorkerError : public Error {
public:
    using Error::Error;
};

// The cancel callable asked the request to stop.
class SemanticWorkerCancelled : public SemanticWorkerError {
public:
    SemanticWorkerCancelled();
};

// A block of embeddings in single precision: `rows` vectors of `columns` values each, stored row
// after row without padding (`values[r * columns + c]`). Rows are the inputs in order; every row
// has unit length. It maps onto Eigen without a copy:
//   Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
//       m.values.data(), m.rows, m.columns)
// Callers that need double precision widen each float exactly (static_cast<double>).
struct EmbeddingMatrix {
    qint64 rows = 0;
    int columns = 0;
    std::vector<float> values;

    const float* row(qint64 index) const { return values.data() + index * columns; }
    float* row(qint64 index) { return values.data() + index * columns; }
};

// One embedding vector; `embed` returns one per input text.
using EmbeddingVector = std::vector<float>;

struct WorkerQueryTokenStats {
    qint64 characters = 0; // letters and digits of the trimmed text
    qint64 tokens = 0;     // sub-word tokens without special tokens
};

// Tells worker implementations apart where results are cached per worker (the language centres):
// the module that defines the type and the type's own name.
struct SemanticWorkerTypeIdentity {
    QString module;
    QString name;

    bool operator==(const SemanticWorkerTypeIdentity&) const = default;
};

// What the semantic layer asks of a model worker. Every operation may throw SemanticWorkerError
// (SemanticWorkerCancelled when cancelled) or, for a worker that must start a model that is not
// installed, SemanticInstallError. A worker serves one call at a time.
class SemanticWorker {
public:
    virtual ~SemanticWorker() = default;

    // The catalogue record of the worker's model; null for a worker without one (its model code,
    // revision and dimensions then count as empty).
    virtual const SemanticModelSpec* spec() const = 0;
    virtual SemanticWorkerTypeIdentity type_identity() const = 0;

    // One unit-length vector of the model's width per text, in input order.
    virtual std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) = 0;
    // The same as one matrix (texts × embedding dimensions); no texts: zero rows of that width.
    virtual EmbeddingMatrix embed_array(const QStringList& texts, bool query = false) = 0;
    // The non-blank chunks of one text, cut to the model's chunk size and overlap.
    virtual QStringList chunk(const QString& text) = 0;
    // One list of non-blank chunks per text, in input order.
    virtual std::vector<QStringList> chunk_many(const QStringList& texts) = 0;
    // The prefix of the text that its first `maximum` tokens cover.
    virtual QString truncate(const QString& text, int maximum = 64) = 0;
    virtual WorkerQueryTokenStats query_token_stats(const QString& text) = 0;
    // The model's health record (the worker's "health" answer).
    virtual json::Json health() = 0;
    // Ends whatever the worker holds; the worker stays usable.
    virtual void close() = 0;
    // Lets a worker that runs a process begin starting it now, so that loading its model
    // overlaps the caller's own work. Raises nothing: whatever keeps the worker from starting
    // fails the next request, as it would have without this call. By default nothing happens.
    virtual void prepare() {}
};

using SemanticWorkerCancelCallback = std::function<bool()>;

// What the client reads from its machine; tests replace each part.
struct SemanticWorkerClientEnvironment {
    // The worker program; empty: the running executable.
    QString program;
    // Milliseconds of a monotonic clock; empty: the steady clock.
    std::function<qint64()> monotonic_ms;
    // Logical processors; empty: the machine's (at least 1).
    std::function<int()> processor_count;
};

// A handle on one worker process of one installed model. The process starts at the first
// request, lives across requests and is replaced after a crash, a time-out, a cancellation or
// IDLE_SECONDS without use. The process belongs to the thread that started it: a request from
// another thread ends the old worker by its process id and starts a new one on the calling thread.
class SemanticWorkerClient : public SemanticWorker {
public:
    static constexpr int IDLE_SECONDS = 180;
    static constexpr int EMBEDDING_CACHE_ITEMS = 1024;
    static constexpr int DEFAULT_TIMEOUT_MS = 180000;
    static constexpr int MINIMUM_TIMEOUT_MS = 5000;
    static constexpr int EMBED_BATCH = 32;
    static constexpr int CHUNK_BATCH = 64;

    // Starts nothing. `model_code` must be a catalogue code (std::invalid_argument otherwise).
    // `model_path` empty: data/semantic/models/<code>/<revision>/. `threads` absent: from the
    // resource profile setting; given: clamped to 1..8. `timeout_ms` is raised to at least 5000.
    explicit SemanticWorkerClient(const QString& model_code, const QString& model_path = {},
                                  std::optional<int> threads = std::nullopt,
                                  int timeout_ms = DEFAULT_TIMEOUT_MS,
                                  SemanticWorkerCancelCallback cancel = {},
                                  SemanticWorkerClientEnvironment environment = {});
    explicit SemanticWorkerClient(SemanticModelCode model_code, const QString& model_path = {},
                                  std::optional<int> threads = std::nullopt,
                                  int timeout_ms = DEFAULT_TIMEOUT_MS,
                                  SemanticWorkerCancelCallback cancel = {},
                                  SemanticWorkerClientEnvironment environment = {});
    ~SemanticWorkerClient() override;

    SemanticWorkerClient(const SemanticWorkerClient&) = delete;
    SemanticWorkerClient& operator=(const SemanticWorkerClient&) = delete;

    const SemanticModelSpec* spec() const override { return _spec; }
    SemanticWorkerTypeIdentity type_identity() const override;
    const QString& model_path() const { return _model_path; }
    const QString& resource_profile() const { return _resource_profile; }
    int threads() const { return _threads; }
    int timeout_ms() const { return _timeout_ms; }

    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override;
    EmbeddingMatrix embed_array(const QStringList& texts, bool query = false) override;
    QStringList chunk(const QString& text) override;
    std::vector<QStringList> chunk_many(const QStringList& texts) override;
    QString truncate(const QString& text, int maximum = 64) override;
    WorkerQueryTokenStats query_token_stats(const QString& text) override;
    json::Json health() override;
    // Asks the worker to shut down (killing it when it does not), empties the reply buffer and
    // the embedding cache. The next request starts a new worker. A worker that has not been
    // asked anything yet, or whose owner has cancelled, is killed at once.
    void close() override;
    // Starts the worker process when none runs, without waiting for its model to load. Nothing
    // starts once the cancel callable says stop.
    void prepare() override;
    // Closes a worker that has been idle for at least IDLE_SECONDS; true when it did.
    bool close_if_idle();

    // The process id of the running worker, or 0.
    qint64 worker_pid() const;

    // "low", "balanced" or "fast": the setting trimmed and compared without letter case; anything
    // else (or nothing) is "balanced".
    static QString normalize_resource_profile(const QString& value);
    // Inference threads of a profile on a machine with `processors` logical processors.
    static int threads_for_profile(const QString& profile, int processors);

    // The worker program of every client whose environment names none; empty (the default): the
    // running executable. Test programs are not `velmoran`, so they set the built one here.
    static void set_default_program(const QString& program);
    static QString default_program();

private:
    struct Process;

    void start_worker();
    void kill_worker();
    void end_worker_by_pid();
    json::Json request(const char* action, json::Json members);
    std::optional<json::Json> take_reply(const std::string& id);
    [[noreturn]] void raise_stopped();
    void drain_standard_error();
    EmbeddingMatrix embed_slice(const QStringList& texts, bool query);
    qint64 now_ms() const;
    bool cancelled() const;

    const SemanticModelSpec* _spec = nullptr;
    QString _model_path;
    QString _resource_profile;
    int _threads = 1;
    int _timeout_ms = DEFAULT_TIMEOUT_MS;
    SemanticWorkerCancelCallback _cancel;
    SemanticWorkerClientEnvironment _environment;

    mutable std::recursive_mutex _lock;
    std::unique_ptr<Process> _process;
    QByteArray _buffer;
    qint64 _last_used_ms = 0;

    // Least recently used first; the map points into the list.
    using CacheKey = std::pair<bool, QString>;
    std::list<std::pair<CacheKey, EmbeddingVector>> _cache_order;
    std::map<CacheKey, std::list<std::pair<CacheKey, EmbeddingVector>>::iterator> _cache;
};

} // namespace velmoran
